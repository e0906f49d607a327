#pragma once
// What the TCP client and server state machines share: the reactor that follows the TcpFd a
// machine owns into its descriptor activity, the rule that binds nested reactors, socket
// addresses of a family, the two ends of a socket, and the "this=" text.
#include <Kel/Activity.h>
#include <Kel/NestedReactor.h>
#include <Orvan/IpGenAddr.h>
#include <Orvan/TcpFd.h>
#include <Orvan/TcpSmBase.h>

#include "TcpTrace.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <type_traits>

namespace Orvan::TcpSm {

// KelFd: follows the TcpFd's descriptor activity into the machine's fileDesc.
template <class Sm>
class FdReactor : public TcpFd::Notifiee {
 public:
  FdReactor(TcpFd* fd, Sm* sm) : TcpFd::Notifiee(fd), sm_(sm) {}
  void ownerIs(Sm* sm) noexcept { sm_ = sm; }
  void onFileDesc() override {
    if (sm_ && notifier()) sm_->fileDescIs(notifier()->fileDesc());
  }
  void onNotifier() override { onFileDesc(); }

 private:
  Sm* sm_;  // plain back pointer, cleared by the machine's destructor
};

// Disables the machine's descriptor and lets it go, after tracing why, then forgets what
// was applied: the next socket starts from none, and so does a machine without one. True
// when there was a descriptor.
template <class Sm>
bool fdReleased(Sm& sm, Kel::TraceHandle const& trace, int level, char const* why) {
  bool const had = bool(sm.fd());
  if (had) {
    TCP_TRACE_AT(trace, level, &sm, why);
    // No reference of ours outlives the machine's: fdIs(nullptr) lets the descriptor go.
    sm.fd()->enabledIs(false);
    sm.fdIs(nullptr);
  }
  sm.lastOptionsAppliedIs(TcpSocketOptions::none);
  return had;
}

// The object a nested reactor is bound to, or null.
template <class R>
auto notifierOf(Kel::Ptr<R> const& reactor) -> Kel::Ptr<std::remove_const_t<std::remove_pointer_t<decltype(reactor->notifier())>>> {
  using T = std::remove_const_t<std::remove_pointer_t<decltype(reactor->notifier())>>;
  return reactor ? const_cast<T*>(reactor->notifier()) : nullptr;
}

// Retires the reactor, clears its back pointer and lets its object go, which it returns: a
// notification pass that still holds the reactor delivers nothing more through it.
template <class R>
auto drop(Kel::Ptr<R>& reactor) {
  auto was = TcpSm::notifierOf(reactor);
  Kel::Ptr<R> const held = reactor;
  Kel::retire(reactor);
  if (held) held->notifierIs(nullptr);
  return was;
}

// The object already bound changes nothing; null drops the reactor; otherwise the reactor
// moves (its handler runs once) or a new one, R(object, sm), is made (no handler runs) with
// the machine's notification state.
template <class R, class T, class Sm>
void bind(Kel::Ptr<R>& reactor, T* object, Sm* sm) {
  if (reactor && reactor->notifier() == object) return;
  if (!object) {
    drop(reactor);
    return;
  }
  if (reactor) return reactor->notifierIs(object);
  reactor = new R(object, sm);
  reactor->hasNotificationActiveIs(sm->hasNotificationActive());
}

// The machine's switch and retirement passed on to its nested reactors.
template <class... R>
void activeIs(bool b, Kel::Ptr<R> const&... reactors) {
  ((reactors ? reactors->hasNotificationActiveIs(b) : void()), ...);
}
template <class... R>
void zombieIs(bool b, Kel::Ptr<R> const&... reactors) {
  ((reactors ? reactors->zombieIs(b) : void()), ...);
}

// A socket address of ip's family with the port in network order, zero-filled otherwise;
// returns its length. ipv4 or ipv6 only.
inline socklen_t sockAddrIs(sockaddr_in6* storage, IpGenAddr const& ip, Port port) {
  *storage = sockaddr_in6{};
  constructSockAddr(reinterpret_cast<sockaddr*>(storage), ip);
  if (ip.af() == AddressFamily::ipv4) {
    reinterpret_cast<sockaddr_in*>(storage)->sin_port = htons(port.value());
    return sizeof(sockaddr_in);
  }
  storage->sin6_port = htons(port.value());
  return sizeof(sockaddr_in6);
}

// One end of a socket, read in the family af: the local end (getsockname) or the peer
// (getpeername). False with errno kept when the call fails. An IPv4 peer of an IPv6 socket
// reads as its IPv4-mapped address.
inline bool socketEnd(int sd, AddressFamily af, bool peer, IpGenAddr* addr, Port* port) {
  sockaddr_in6 a{};
  socklen_t len = af == AddressFamily::ipv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(sd, sa, &len) : ::getsockname(sd, sa, &len)) != 0) return false;
  if (af == AddressFamily::ipv4) {
    auto const* a4 = reinterpret_cast<sockaddr_in const*>(&a);
    *addr = IpAddr::fromNbo(a4->sin_addr.s_addr);
    *port = Port(ntohs(a4->sin_port));
  } else {
    Ip6Addr a6;
    a6.copyFromBuffer(a.sin6_addr.s6_addr);
    *addr = a6;
    *port = Port(ntohs(a.sin6_port));
  }
  return true;
}

// "0x" and at least eight lower-case hexadecimal digits: a 64-bit address prints whole.
inline Kel::String8 thisText(void const* p) {
  char buf[2 + 2 * sizeof(void*) + 1];
  std::snprintf(buf, sizeof buf, "0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

}  // namespace Orvan::TcpSm
