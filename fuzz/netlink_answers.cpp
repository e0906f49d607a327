// What the kernel hands the netlink helpers, as arbitrary bytes:
// - a queue of datagrams (each a length byte, then up to that many bytes) on an AF_UNIX
//   datagram pair, read by getNetlinkResponse for the sequence number 1000 until it finds
//   its answer or the queue runs dry (EAGAIN);
// - the whole input as a run of route attributes, walked as callers do (RTA_OK), every
//   reader called on every attribute. The input's own allocation is the bound ASan checks.
#include <Orvan/NetlinkUtils.h>
#include <Orvan/NetnsUtils.h>

#include <Kel/Trace.h>

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

// Every trace level on, into nothing: the traced paths run too.
bool const tracesOn = [] {
  Kel::Trace::sinkIs(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Kel::Trace::enabledIs("*/0-9");
  return true;
}();

void answers(uint8_t const* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
  size_t at = 0;
  for (int n = 0; at < size && n < 16; ++n) {
    size_t len = data[at++];
    if (len > size - at) len = size - at;
    ::send(sv[1], data + at, len, 0);
    at += len;
  }
  Orvan::getNetlinkResponse(sv[0], 1000);
  ::close(sv[0]);
  ::close(sv[1]);
}

void attributes(uint8_t const* data, size_t size) {
  Orvan::IpAddr ip;
  Orvan::EthAddr eth;
  Orvan::Ip6Addr ip6;
  Orvan::IpGenAddr gen;
  U8 v4[4] = {};
  int left = int(size);
  // The input is malloc'd, so aligned for rtattr; RTA_NEXT keeps 4-byte steps.
  auto* rta = reinterpret_cast<rtattr*>(const_cast<uint8_t*>(data));
  for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
    Orvan::getRtaAddr(rta, &ip);
    Orvan::getRtaAddr(rta, &eth);
    Orvan::getRtaAddr(rta, &ip6);
    Orvan::getGenAddr(rta, rta->rta_type & 1 ? AF_INET6 : AF_INET, &gen, v4);
    Orvan::getCacheInfo(rta);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  (void)tracesOn;
  answers(data, size);
  attributes(data, size);
  return 0;
}
