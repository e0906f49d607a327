#include "NetlinkReader.h"

#include <Orvan/NetnsUtils.h>

#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Orvan::NetlinkReader {

namespace {
std::atomic<U64> foreignCount_{0};
}  // namespace

// Close-on-exec, as every descriptor of the library: a program the process starts must not
// keep reading the namespace's netlink traffic.
int openRouteSocket(char const* ns) { return socketAt(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE, ns); }

int bindGroups(int fd, U32 groups) {
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  return ::bind(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr);
}

S32 rcvBufSizeWanted(U32 fallback, bool* refused) {
  *refused = false;
  char const* text = ::secure_getenv("DOZI_RCVBUFSIZE");
  if (!text) return S32(fallback);
  // Digits only: a sign, blanks, a suffix, 0 or a number beyond the 4-byte option would each
  // force a size nobody asked for.
  S64 v = 0;
  char const* p = text;
  for (; *p >= '0' && *p <= '9' && v <= INT_MAX; ++p) v = v * 10 + (*p - '0');
  if (p == text || *p != '\0' || v < 1 || v > INT_MAX) {
    *refused = true;
    return S32(fallback);
  }
  return S32(v);
}

S32 rcvBufSize(int fd) {
  S32 size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
}

int rcvBufSizeForce(int fd, S32 size) { return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size); }

RecvBuffer::RecvBuffer(size_t size) : size_(size > sizeof small_ ? size : sizeof small_) {
  if (size_ > sizeof small_) big_.reset(new char[size_]);
}

size_t recvSizeFor(size_t len) {
  constexpr size_t page = 4096;
  return (len + page - 1) / page * page;
}

bool errorCode(nlmsghdr const* msg, S32* code) noexcept {
  if (msg->nlmsg_len < NLMSG_LENGTH(sizeof *code)) return false;
  std::memcpy(code, NLMSG_DATA(msg), sizeof *code);
  return true;
}

ssize_t receive(int fd, void* buf, size_t len, int flags, bool* fromKernel) noexcept {
  sockaddr_nl from{};
  socklen_t fromLen = sizeof from;
  ssize_t const got = ::recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&from), &fromLen);
  // A netlink socket always names the sender; a descriptor of another family (a test's stand-in
  // for the kernel) names none and has no other process behind it.
  *fromKernel = got < 0 || fromLen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid == 0;
  if (!*fromKernel) foreignCount_.fetch_add(1, std::memory_order_relaxed);
  return got;
}

}  // namespace Orvan::NetlinkReader

namespace Orvan {
U64 netlinkForeignCount() noexcept { return NetlinkReader::foreignCount_.load(std::memory_order_relaxed); }
}  // namespace Orvan
