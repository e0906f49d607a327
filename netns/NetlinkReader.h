#pragma once
// What every routing-netlink reader of the library repeats (the netlink client state machine
// and the kernel mirror): opening its sockets inside a namespace, forcing their receive
// buffers, the receive buffer of one activation and the bounded walk over the messages of
// one datagram. Nothing here traces: each reader traces in its own words and to its own rings.
// Internal to the library; not installed.
#include <Kel/Types.h>

#include <linux/netlink.h>

#include <cstddef>
#include <sys/types.h>
#include <memory>

namespace Orvan::NetlinkReader {

// One datagram per receive; a reader that met a longer one receives into more from then on.
constexpr size_t recvBufferBytes = 16384;

// A routing-netlink datagram socket made inside the namespace, blocking: the descriptor, or a
// negative value with errno kept (ENOENT: no such namespace; EINVAL: a name that cannot be
// entered).
int openRouteSocket(char const* ns);
// Joins the multicast groups (RTMGRP_* bits): 0, or -1 with errno of bind.
int bindGroups(int fd, U32 groups);

// The receive-buffer size to force: DOZI_RCVBUFSIZE when it holds a whole decimal number in
// 1..INT_MAX, else `fallback`; *refused tells that the variable is set to anything else.
S32 rcvBufSizeWanted(U32 fallback, bool* refused);
// SO_RCVBUF as the kernel reports it (twice the size asked for), -1 when it cannot be read.
S32 rcvBufSize(int fd);
// SO_RCVBUFFORCE, beyond the system's maximum: 0, or -1 (EPERM without CAP_NET_ADMIN).
int rcvBufSizeForce(int fd, S32 size);

// The buffer of one receive activation: recvBufferBytes in place, or `size` bytes from the
// heap for a reader that needs more. Local to the activation, so that a callback that starts
// a nested activation never overwrites the message it was handed.
class RecvBuffer {
 public:
  explicit RecvBuffer(size_t size);
  RecvBuffer(RecvBuffer const&) = delete;
  RecvBuffer& operator=(RecvBuffer const&) = delete;
  char* data() noexcept { return big_ ? big_.get() : small_; }
  size_t size() const noexcept { return size_; }

 private:
  alignas(nlmsghdr) char small_[recvBufferBytes];
  std::unique_ptr<char[]> big_;
  size_t size_;
};
// What a reader receives into after a datagram of `len` bytes did not fit (whole pages).
size_t recvSizeFor(size_t len);

// The messages of one received datagram, front to back. A message is handed out only when the
// bytes hold it whole: a header, and a length from the header's size up to what is left.
class MsgWalk {
 public:
  MsgWalk(char* data, size_t len) noexcept : at_(data), left_(len) {}
  nlmsghdr* front() const noexcept {
    if (left_ < sizeof(nlmsghdr)) return nullptr;
    auto* msg = reinterpret_cast<nlmsghdr*>(at_);
    return msg->nlmsg_len >= sizeof(nlmsghdr) && msg->nlmsg_len <= left_ ? msg : nullptr;
  }
  // Past the front message (only after front() gave one) and its padding; the padding of the
  // last one may be missing.
  void pop() noexcept {
    size_t const step = NLMSG_ALIGN(reinterpret_cast<nlmsghdr*>(at_)->nlmsg_len);
    // A branch, not a clamp: the advance is the walk's chain of dependent loads.
    if (step <= left_) [[likely]] {
      at_ += step;
      left_ -= step;
    } else {
      at_ += left_;
      left_ = 0;
    }
  }
  // Bytes not yet walked past: after the walk, those that form no message.
  size_t left() const noexcept { return left_; }

 private:
  char* at_;
  size_t left_;
};

// The code of an NLMSG_ERROR message, when it is long enough to hold one.
bool errorCode(nlmsghdr const* msg, S32* code) noexcept;

// One datagram, as recv(2) gives it, and whether its sender may be believed. Any process with
// the privilege over the namespace can send to a netlink socket of it; only what the kernel
// sent (port 0) is applied. A datagram from elsewhere is counted (netlinkForeignCount) and left to
// the caller to trace and drop.
ssize_t receive(int fd, void* buf, size_t len, int flags, bool* fromKernel) noexcept;

}  // namespace Orvan::NetlinkReader
