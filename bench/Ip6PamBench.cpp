// The raw IPv6 module beside the bare system calls doing the same work, both in turn within
// every iteration; `ratio` is our rate over the bare one's and `allocs/op` the heap
// allocations per datagram on our side. Everything runs over loopback in the program's own
// network namespace.
// - Receive: a queue of 128 datagrams of protocol 253 (ours) or 254 (the bare socket's),
//   sent untimed by a second raw socket, drained with doRecvPktInfo until null against
//   recvmsg with IPV6_PKTINFO and IPV6_HOPLIMIT into one static buffer until EAGAIN, reading
//   the same fields. Goal: ratio at least 0.85, at most one allocation (the Ip6PktInfo) per
//   datagram.
// - Send: 256 sends with doSendPktInfo of one reused one-segment packet against sendmsg of
//   the same bytes with an IPV6_PKTINFO message, to loopback, where the two sending raw
//   sockets, never read, take the protocol (once their buffers are full the kernel drops
//   what comes). Goal: ratio at least 0.95.
#include "Paired.h"

#include <KelTest/Sandbox.h>
#include <Orvan/Ip6Pam.h>
#include <Orvan/NetnsUtils.h>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using BenchPaired::paired;
using BenchPaired::secondsOf;
using Orvan::Ip6Addr;
using Orvan::Ip6Pam;
using Orvan::Ip6PktInfo;
using Orvan::Pkt;

constexpr int batch = 128;
constexpr int sends = 256;
constexpr int ourProto = 253;
constexpr int bareProto = 254;

sockaddr_in6 loopback() {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return a;
}

int rawSocket(int proto) { return ::socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto); }

void fill(int tx, size_t bytes) {
  static char const payload[1400] = {};
  sockaddr_in6 const to = loopback();
  for (int i = 0; i < batch; ++i) ::sendto(tx, payload, bytes, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to);
}

// What a user reads of each datagram.
struct Fields {
  in6_addr src{}, dst{};
  U32 ifIndex = 0, hopLimit = 0, bytes = 0;
};

int bareDrain(int fd, Fields& f) {
  static unsigned char buffer[1536];
  int n = 0;
  for (;;) {
    sockaddr_in6 from{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t const got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (got < 0) return n;
    f.bytes = U32(got);
    f.src = from.sin6_addr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IPV6) continue;
      if (c->cmsg_type == IPV6_PKTINFO && c->cmsg_len == CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        f.ifIndex = info.ipi6_ifindex;
        f.dst = info.ipi6_addr;
      } else if (c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        std::memcpy(&f.hopLimit, CMSG_DATA(c), sizeof f.hopLimit);
      }
    }
    ++n;
  }
}

int ourDrain(Ip6Pam& pam, Fields& f) {
  int n = 0;
  while (Ip6PktInfo::Ptr const info = pam.doRecvPktInfo(0)) {
    f.bytes = info->pkt()->bytes();
    info->srcIp6Addr().copyToBuffer(f.src.s6_addr);
    info->dstIp6Addr().copyToBuffer(f.dst.s6_addr);
    f.ifIndex = info->ifIndex();
    f.hopLimit = info->hopLimit();
    ++n;
  }
  return n;
}

struct Reactor : Ip6Pam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
};

void bigReceiveBuffer(int fd) {
  int const big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

// Argument: datagram size.
void BM_ReceivePaired(benchmark::State& state) {
  size_t const bytes = size_t(state.range(0));
  int const bare = rawSocket(bareProto);
  int const on = 1;
  ::setsockopt(bare, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  ::setsockopt(bare, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
  bigReceiveBuffer(bare);
  Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("bench", Ip6Pam::modeSocket, Orvan::DEFAULT_NS);
  pam->doCreateSocket(ourProto);
  bigReceiveBuffer(pam->socket());
  Kel::Ptr<Reactor> const reactor = new Reactor(pam);
  int const toBare = rawSocket(bareProto);
  int const toOurs = rawSocket(ourProto);

  Fields f;
  bool lost = false;
  auto const bareSide = [&] {
    fill(toBare, bytes);
    int got = 0;
    double const t = secondsOf([&] { got = bareDrain(bare, f); });
    lost = lost || got != batch;
    return t;
  };
  auto const ourSide = [&] {
    fill(toOurs, bytes);
    int got = 0;
    double const t = secondsOf([&] { got = ourDrain(*pam, f); });
    lost = lost || got != batch;
    return t;
  };
  paired(state, batch, bareSide, ourSide);
  benchmark::DoNotOptimize(f);
  if (lost) state.SkipWithError("datagrams were lost before the drain");
  pam->doDelSocket();
  ::close(toOurs);
  ::close(toBare);
  ::close(bare);
}
BENCHMARK(BM_ReceivePaired)->UseManualTime()->Arg(64)->Arg(1400);

void BM_SendPaired(benchmark::State& state) {
  static char payload[64] = {};
  int const bare = rawSocket(ourProto);
  Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("bench", Ip6Pam::modeSocket, Orvan::DEFAULT_NS);
  pam->doCreateSocket(ourProto);
  Kel::Ptr<Reactor> const reactor = new Reactor(pam);
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(sizeof payload);
  Ip6PktInfo::Ptr const info = Orvan::ip6PktInfoFactory();
  info->pktIs(pkt);
  Ip6Addr const local(Kel::String8("::1"));
  info->srcIp6AddrIs(local);
  info->dstIp6AddrIs(local);

  bool failed = false;
  auto const bareSide = [&] {
    return secondsOf([&] {
      for (int i = 0; i < sends; ++i) {
        sockaddr_in6 to = loopback();
        to.sin6_port = htons(ourProto);
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        cmsghdr* const c = reinterpret_cast<cmsghdr*>(control);
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        in6_pktinfo pi{};
        pi.ipi6_addr = in6addr_loopback;
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        iovec iov{payload, sizeof payload};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        failed = failed || ::sendmsg(bare, &msg, 0) != ssize_t(sizeof payload);
      }
    });
  };
  auto const ourSide = [&] {
    return secondsOf([&] {
      for (int i = 0; i < sends; ++i) failed = failed || pam->doSendPktInfo(info) != 0;
    });
  };
  paired(state, sends, bareSide, ourSide);
  if (failed || pam->txPkts() != U64(state.iterations()) * sends) state.SkipWithError("a send failed");
  pam->doDelSocket();
  ::close(bare);
}
BENCHMARK(BM_SendPaired)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (!KelTest::enterNetSandbox()) {
    std::fprintf(stderr, "Ip6PamBench: cannot enter a private network namespace\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
