#pragma once
// What every unit of the kernel mirror shares: one trace facility, the trace macros that keep
// the traced paths small, and the bounded readers of a message's fixed header and attributes.
// Kept in one place so that no unit reads kernel bytes with looser checks than another.
// Internal to the library; not installed.
#include <Orvan/KernelNetworkInfo.h>

#include "KernelNetworkInfoInternal.h"
#include "netns/NetlinkReader.h"

#include <Orvan/NetlinkUtils.h>

#include <Flikker/Flikker.h>
#include <Flikker/TraceLine.h>
#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>

#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <iostream>
#include <iterator>
#include <ostream>
#include <string_view>
#include <utility>

// Every unit asserts and records as the one mirror its tests and ring readers know.
#undef KEL_UNIT_FILE
#define KEL_UNIT_FILE "KernelNetworkInfo"

namespace KernelNetworkInfo {

namespace {

Kel::TraceHandle const trace("KernelNetworkInfo");
char const* const traceName = "<unknown>";

constexpr double parked = Kel::infinity;

// The kernel's message layouts the mirror reads, as this build sees them.
static_assert(sizeof(nlmsghdr) == 16 && NLMSG_HDRLEN == 16);
static_assert(sizeof(ifinfomsg) == 16);
static_assert(sizeof(ifaddrmsg) == 8);
static_assert(sizeof(ndmsg) == 12);
static_assert(sizeof(rtattr) == 4 && RTA_LENGTH(0) == 4);
static_assert(sizeof(sockaddr_nl) == 12);
// A dump request: the header and an unspecified family padded to 4 bytes; an error reply's code.
static_assert(NLMSG_LENGTH(sizeof(S32)) == 20 && NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtgenmsg))) == 20);

}  // namespace

// The text is built out of line, so that the paths that trace stay small enough to inline.
#define KNI_TRACE(level, expr)                                                   \
  do {                                                                           \
    if (trace.enabled(level))                                                    \
      [&]() __attribute__((cold, noinline)) { KTRACE(trace, level, traceName, expr); }(); \
  } while (0)
// A line the facility and the Flikker ring say alike, at the same level: the ring's format
// with its values in place for the facility. Where the two say it differently, KNI_TRACE and
// FLIKKER stand apart.
#define KNI_TRACE_RING(level, ...) FLIKKER_TRACE(trace, level, traceName, __VA_ARGS__)

// The readers of a message's payload. The handlers of links, addresses and neighbours read it
// themselves: the walk guarantees only a whole header and a length within the datagram.
namespace {

// The fixed header after the netlink header; null, traced, when the message cannot hold it.
template <class Header>
Header const* fixedHeader(nlmsghdr* msg, char const* what) {
  if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(Header))) return static_cast<Header const*>(NLMSG_DATA(msg));
  KNI_TRACE(1, "Ignoring " << what << " message of " << msg->nlmsg_len << " bytes, shorter than its header");
  return nullptr;
}

// f(rta) for each attribute after the fixed header, walked as RTA_OK and RTA_NEXT do: the walk
// ends silently at the first attribute that does not fit the rest of the message, or when f
// returns false. The caller checked that the message holds the header.
template <class Header, class F>
void forEachAttribute(nlmsghdr* msg, F&& f) {
  static_assert(NLMSG_ALIGN(sizeof(Header)) == sizeof(Header));  // the attributes follow at once
  int left = int(msg->nlmsg_len - NLMSG_LENGTH(sizeof(Header)));
  auto* rta = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(msg)) + sizeof(Header));
  for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
    KNI_TRACE(9, "rtattr:" << std::hex << " len: 0x" << rta->rta_len << " type: 0x" << rta->rta_type);
    if (!f(rta)) return;
  }
}

// A payload too short for what its type carries is not read.
inline void traceShort(rtattr const* rta, char const* name, int level) {
  KNI_TRACE(level, name << " of " << RTA_PAYLOAD(rta) << " bytes is too short, not read");
}
template <class Addr>
bool readAddr(rtattr* rta, Addr* a) {
  if (RTA_PAYLOAD(rta) < Addr::size) return false;
  Orvan::getRtaAddr(rta, a);
  return true;
}
template <class Number>
bool readNumber(rtattr const* rta, Number* n) {
  if (RTA_PAYLOAD(rta) < sizeof *n) return false;
  std::memcpy(n, RTA_DATA(rta), sizeof *n);
  return true;
}
// A text attribute: up to its first NUL, never past the attribute.
inline std::string_view textOf(rtattr const* rta) {
  char const* const p = static_cast<char const*>(RTA_DATA(rta));
  return {p, ::strnlen(p, RTA_PAYLOAD(rta))};
}

}  // namespace

}  // namespace KernelNetworkInfo
