// The UDP module beside the bare system calls doing the same work, both in turn within every
// iteration; `ratio` is our rate over the bare one's and `allocs/op` the heap allocations per
// datagram on our side.
// - Receive: a queue of 128 datagrams, sent untimed, drained with rxPkt() until null (a
//   reactor registered, as a user has one) against recvmsg with IP_PKTINFO into one static
//   buffer until EAGAIN, reading the same fields. On loopback, and across a veth pair fed
//   from a peer namespace. Goal: ratio at least 0.9.
// - Transmit: 256 sends with txPktIs of one reused packet against sendmsg of the same bytes,
//   without and with a one-shot source address. Goal: ratio at least 0.95.
// The program runs in a private network namespace of its own; the veth runs are skipped
// when it may not make one.
#include "Paired.h"

#include <KelTest/Sandbox.h>
#include <Nemvo/Nemvo.h>
#include <Orvan/NetnsUtils.h>
#include <Orvan/UdpPam.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using BenchPaired::paired;
using BenchPaired::secondsOf;
using Orvan::IpAddr;
using Orvan::Pkt;
using Orvan::UdpPam;

constexpr int batch = 128;
constexpr int sends = 256;
constexpr char peerNs[] = "orvudpbench";
bool vethMade = false;

bool sh(std::string const& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// va (10.1.0.1) here, vb (10.1.0.2) in peerNs.
bool makeVeth() {
  return sh(std::string("ip netns add ") + peerNs) &&
         sh(std::string("ip link add va type veth peer name vb netns ") + peerNs) && sh("ip addr add 10.1.0.1/24 dev va") &&
         sh(std::string("ip -n ") + peerNs + " addr add 10.1.0.2/24 dev vb") && sh("ip link set va up") &&
         sh(std::string("ip -n ") + peerNs + " link set vb up");
}

sockaddr_in inet(char const* addr, U16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

U16 portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A sender in the peer namespace for the veth runs, here for loopback.
int senderSocket(bool veth) {
  return veth ? netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, peerNs)
              : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void fill(int tx, sockaddr_in const& to, size_t bytes) {
  static char const payload[1400] = {};
  // Across the veth too, the kernel delivers each datagram within its send on this CPU.
  for (int i = 0; i < batch; ++i) ::sendto(tx, payload, bytes, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to);
}

// What a user reads of each datagram.
struct Fields {
  U32 src = 0, dst = 0, ifIndex = 0;
  U16 srcPort = 0;
};

int bareDrain(int fd, Fields& f) {
  static unsigned char buffer[1536];
  int n = 0;
  for (;;) {
    sockaddr_in from{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, 0) < 0) return n;
    f.src = from.sin_addr.s_addr;
    f.srcPort = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        f.ifIndex = U32(info.ipi_ifindex);
        f.dst = info.ipi_addr.s_addr;
      }
    ++n;
  }
}

int ourDrain(UdpPam& pam, Fields& f) {
  int n = 0;
  while (Pkt::Ptr p = pam.rxPkt()) {
    benchmark::DoNotOptimize(p->bytes());
    f.src = pam.rxSrcIpAddr().valueNbo();
    f.srcPort = pam.rxSrcPort();
    f.dst = pam.rxDstIpAddr().valueNbo();
    f.ifIndex = pam.rxIfIndex();
    ++n;
  }
  return n;
}

struct Reactor : UdpPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
};

Kel::Ptr<UdpPam> receiver(char const* addr) {
  Kel::Ptr<UdpPam> pam = Orvan::udpPamFactory("bench");
  pam->rxIpAddrIs(IpAddr(Kel::String8(addr)));
  pam->modeIs(UdpPam::receive);
  pam->incSockBufSize(4 << 20);
  return pam;
}

// Arguments: datagram size, then 0 for loopback or 1 for the veth pair.
void BM_ReceivePaired(benchmark::State& state) {
  bool const veth = state.range(1) != 0;
  if (veth && !vethMade) {
    state.SkipWithError("no veth pair (needs privilege)");
    return;
  }
  char const* const local = veth ? "10.1.0.1" : "127.0.0.1";
  size_t const bytes = size_t(state.range(0));

  int const bare = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int const on = 1, big = 4 << 20;
  ::setsockopt(bare, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  ::setsockopt(bare, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in bareAt = inet(local, 0);
  ::bind(bare, reinterpret_cast<sockaddr*>(&bareAt), sizeof bareAt);
  bareAt.sin_port = htons(portOf(bare));

  Kel::Ptr<UdpPam> const pam = receiver(local);
  Kel::Ptr<Reactor> const reactor = new Reactor(pam);
  sockaddr_in const ourAt = inet(local, pam->rxPort());
  int const tx = senderSocket(veth);

  Fields f;
  bool lost = false;
  auto const bareSide = [&] {
    fill(tx, bareAt, bytes);
    int got = 0;
    double const t = secondsOf([&] { got = bareDrain(bare, f); });
    lost = lost || got != batch;
    return t;
  };
  auto const ourSide = [&] {
    fill(tx, ourAt, bytes);
    int got = 0;
    double const t = secondsOf([&] { got = ourDrain(*pam, f); });
    lost = lost || got != batch;
    return t;
  };
  paired(state, batch, bareSide, ourSide);
  benchmark::DoNotOptimize(f);
  if (lost) state.SkipWithError("datagrams were lost before the drain");
  pam->modeIs(UdpPam::disabled);
  ::close(tx);
  ::close(bare);
}
BENCHMARK(BM_ReceivePaired)->UseManualTime()->Args({64, 0})->Args({1400, 0})->Args({64, 1})->Args({1400, 1});

// Argument: 1 for a one-shot source address on every datagram.
void BM_TransmitPaired(benchmark::State& state) {
  bool const withSource = state.range(0) != 0;
  int const sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int const big = 4 << 20;
  ::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in to = inet("127.0.0.1", 0);
  ::bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to);
  to.sin_port = htons(portOf(sink));
  auto const drainSink = [&] {
    static char buffer[2048];
    while (::recv(sink, buffer, sizeof buffer, 0) >= 0) {
    }
  };

  static char const payload[64] = {};
  int const bare = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  Kel::Ptr<UdpPam> const pam = Orvan::udpPamFactory("bench");
  pam->txDstIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
  pam->txPortIs(ntohs(to.sin_port));
  pam->modeIs(UdpPam::send);
  Kel::Ptr<Reactor> const reactor = new Reactor(pam);
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(sizeof payload);
  std::memcpy(pkt->sharedBuffer()->data(), payload, sizeof payload);
  IpAddr const source(Kel::String8("127.0.0.1"));

  bool failed = false;
  auto const bareSide = [&] {
    double const t = secondsOf([&] {
      for (int i = 0; i < sends; ++i) {
        iovec iov{const_cast<char*>(payload), sizeof payload};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (withSource) {
          cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
          c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
          c->cmsg_level = IPPROTO_IP;
          c->cmsg_type = IP_PKTINFO;
          in_pktinfo info{};
          info.ipi_spec_dst.s_addr = source.valueNbo();
          std::memcpy(CMSG_DATA(c), &info, sizeof info);
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
        }
        failed = failed || ::sendmsg(bare, &msg, 0) != ssize_t(sizeof payload);
      }
    });
    drainSink();
    return t;
  };
  auto const ourSide = [&] {
    double const t = secondsOf([&] {
      for (int i = 0; i < sends; ++i) {
        if (withSource) pam->txSrcIpAddrIs(source);
        pam->txPktIs(pkt);
      }
    });
    drainSink();
    return t;
  };
  paired(state, sends, bareSide, ourSide);
  if (failed || pam->txPkts() != U64(state.iterations()) * sends) state.SkipWithError("a send failed");
  pam->modeIs(UdpPam::disabled);
  ::close(bare);
  ::close(sink);
}
BENCHMARK(BM_TransmitPaired)->UseManualTime()->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  if (!KelTest::enterNetSandbox()) {
    std::fprintf(stderr, "UdpPamBench: cannot enter a private network namespace\n");
    return 1;
  }
  vethMade = makeVeth();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (vethMade) sh(std::string("ip netns del ") + peerNs);
  return 0;
}
