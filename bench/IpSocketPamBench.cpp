// The raw IPv4 module beside the bare system calls doing the same work, on raw sockets of
// protocol 253 in namespace "A", the peer across a veth pair in "B". Within every iteration
// both sides run in turn, the first one alternating; `ratio` is our rate over the bare one's
// and `allocs/op` counts heap allocations per packet on our side.
// - Receive: a batch of datagrams sent untimed from B reaches both receivers at once (every
//   raw socket of the protocol gets its copy); then each is drained until EAGAIN, timed: ours
//   with rxPkt() (IP_PKTINFO, IP_RECVTTL and IP_RECVTOS on), the bare one with recvmsg of the
//   same options and control buffer into one static buffer. The batch fits the receive
//   buffers, forced large on both. With a notifiee watching every receive attribute, or none;
//   the TTL alternates so that those attributes change from packet to packet.
// - Transmit: txPktIs of a two-segment packet against sendmsg of the same segments to the
//   same destination, with and without a source address for every packet (IP_PKTINFO).
// The program runs in a private network namespace of its own.
#include "AllocationCount.h"

#include <KelTest/Sandbox.h>
#include <Nemvo/Nemvo.h>
#include <Orvan/IpSocketPam.h>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Orvan::IpAddr;
using Orvan::IpSocketOptions;
using Orvan::IpSocketPam;
using Orvan::Pkt;

constexpr int batch = 256;
constexpr int rcvBuf = 8 << 20;
constexpr char const nsA[] = "orvbenchA";
constexpr char const nsB[] = "orvbenchB";
IpAddr const addrA(0xC0000201);   // 192.0.2.1
IpAddr const addrA2(0xC0000203);  // 192.0.2.3
IpAddr const addrB(0xC0000202);   // 192.0.2.2

bool sh(std::string const& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Made once for the program: the two namespaces and the veth pair between them.
bool netsReady() {
  static bool const ready =
      sh(std::string("ip netns add ") + nsA) && sh(std::string("ip netns add ") + nsB) &&
      sh(std::string("ip -n ") + nsA + " link add benchA type veth peer name benchB netns " + nsB) &&
      sh(std::string("ip -n ") + nsA + " addr add 192.0.2.1/24 dev benchA") &&
      sh(std::string("ip -n ") + nsA + " addr add 192.0.2.3/24 dev benchA") &&
      sh(std::string("ip -n ") + nsB + " addr add 192.0.2.2/24 dev benchB") &&
      sh(std::string("ip -n ") + nsA + " link set benchA up") && sh(std::string("ip -n ") + nsB + " link set benchB up");
  return ready;
}

int rawSocketIn(char const* ns) {
  int const fd = netnsSocketAt(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 253, ns);
  int const size = rcvBuf;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) std::abort();
  return fd;
}

void setOn(int fd, int option) {
  int const one = 1;
  if (::setsockopt(fd, IPPROTO_IP, option, &one, sizeof one) != 0) std::abort();
}

sockaddr_in addressOf(IpAddr a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = a.valueNbo();
  return s;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reports the two sides' accumulated times and our allocations.
void report(benchmark::State& state, double bareTime, double ourTime, U64 ourAllocations) {
  state.counters["ratio"] = ourTime > 0 ? bareTime / ourTime : 0;
  state.counters["allocs/op"] = double(ourAllocations) / (double(state.iterations()) * batch);
  state.SetItemsProcessed(S64(state.iterations()) * batch);
}

Kel::Ptr<IpSocketPam> moduleInA(U32 options) {
  Kel::Ptr<IpSocketPam> m =
      Orvan::ipSocketPamFactory("bench", Orvan::IpProtocolNumber::ipProtoExperimental1, Orvan::NamespaceName(nsA));
  m->rxBufIs(rcvBuf);
  m->optionsIs(options | U32(IpSocketOptions::ipRcvBuf));
  m->txDstIpAddrIs(addrB);
  m->enabledIs(true);
  return m;
}

// Every receive attribute watched.
struct Watcher : IpSocketPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  U64 told = 0;
  void onRxIfIndex() override { ++told; }
  void onRxDstIpAddr() override { ++told; }
  void onRxOrigDstIpAddr() override { ++told; }
  void onRxTOS() override { ++told; }
  void onRxTTL() override { ++told; }
  void onRxSrcIpAddr() override { ++told; }
  void onRxPktCount() override { ++told; }
  void onRxErrors() override { ++told; }
};

void BM_ReceivePaired(benchmark::State& state) {
  if (!netsReady()) {
    state.SkipWithError("no namespaces");
    return;
  }
  U32 const options = U32(IpSocketOptions::ipPktInfo) | U32(IpSocketOptions::ipRecvTTL) |
                      U32(IpSocketOptions::ipRecvTOS);
  Kel::Ptr<IpSocketPam> const pam = moduleInA(options);
  Kel::Ptr<Watcher> const watcher = state.range(0) ? new Watcher(pam) : nullptr;
  int const bare = rawSocketIn(nsA);
  setOn(bare, IP_PKTINFO);
  setOn(bare, IP_RECVTTL);
  setOn(bare, IP_RECVTOS);
  int const sender = rawSocketIn(nsB);
  sockaddr_in const to = addressOf(addrA);
  char const payload[64] = {};

  auto const sendBatch = [&] {
    for (int i = 0; i < batch; ++i) {
      int const ttl = 64 - (i & 1);
      if (::setsockopt(sender, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
          ::sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to) < 0)
        std::abort();
    }
  };
  auto const bareDrain = [&] {
    static char buffer[1500];
    alignas(cmsghdr) static unsigned char control[Orvan::ipRxControlBytes];
    sockaddr_in from;
    iovec iov{buffer, sizeof buffer};
    int got = 0;
    for (;;) {
      msghdr msg{&from, sizeof from, &iov, 1, control, sizeof control, 0};
      if (::recvmsg(bare, &msg, 0) < 0) return got;
      ++got;
    }
  };
  auto const ourDrain = [&] {
    int got = 0;
    while (Pkt::Ptr p = pam->rxPkt()) ++got;
    return got;
  };

  double bareTime = 0, ourTime = 0;
  U64 allocations = 0;
  bool lost = false;
  bool bareFirst = false;
  for (auto _ : state) {
    sendBatch();
    bareFirst = !bareFirst;
    for (int side = 0; side < 2; ++side) {
      auto const start = std::chrono::steady_clock::now();
      if ((side == 0) == bareFirst) {
        lost = lost || bareDrain() != batch;
        bareTime += since(start);
      } else {
        U64 const before = BenchAllocation::made();
        lost = lost || ourDrain() != batch;
        double const t = since(start);
        allocations += BenchAllocation::made() - before;
        ourTime += t;
        state.SetIterationTime(t);
      }
    }
  }
  report(state, bareTime, ourTime, allocations);
  if (watcher && watcher->told == 0) state.SkipWithError("the watcher was told nothing");
  if (lost) state.SkipWithError("datagrams were lost");
  ::close(bare);
  ::close(sender);
  pam->enabledIs(false);
}
BENCHMARK(BM_ReceivePaired)->UseManualTime()->ArgName("watched")->Arg(0)->Arg(1);

void BM_TransmitPaired(benchmark::State& state) {
  if (!netsReady()) {
    state.SkipWithError("no namespaces");
    return;
  }
  bool const perPacketSource = state.range(0);
  Kel::Ptr<IpSocketPam> const pam = moduleInA(0);
  int const bare = rawSocketIn(nsA);
  int const sink = rawSocketIn(nsB);  // a listener: no protocol-unreachable answers
  // Eight bytes in the packet's private head, the rest in its shared window.
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(56);
  std::memset(pkt->sharedBuffer()->data(), 'x', 56);
  pkt->newPrivateHeadData(8);
  std::memset(pkt->front(), 'h', 8);
  iovec segments[2];
  std::memcpy(segments, pkt->ioVec(), sizeof segments);
  sockaddr_in dst = addressOf(addrB);
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{&dst, sizeof dst, segments, 2, nullptr, 0, 0};
  if (perPacketSource) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* const c = CMSG_FIRSTHDR(&msg);
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = addrA2.valueNbo();
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  auto const drainSink = [&] {
    static char buffer[1500];
    while (::recv(sink, buffer, sizeof buffer, 0) >= 0) {
    }
  };
  double bareTime = 0, ourTime = 0;
  U64 allocations = 0;
  bool failed = false;
  bool bareFirst = false;
  for (auto _ : state) {
    bareFirst = !bareFirst;
    for (int side = 0; side < 2; ++side) {
      auto const start = std::chrono::steady_clock::now();
      if ((side == 0) == bareFirst) {
        for (int i = 0; i < batch; ++i) failed = failed || ::sendmsg(bare, &msg, 0) != 64;
        bareTime += since(start);
      } else {
        U64 const before = BenchAllocation::made();
        for (int i = 0; i < batch; ++i) {
          if (perPacketSource) pam->txSrcIpAddrIs(addrA2);
          pam->txPktIs(pkt);
        }
        double const t = since(start);
        allocations += BenchAllocation::made() - before;
        ourTime += t;
        state.SetIterationTime(t);
      }
      drainSink();
    }
  }
  report(state, bareTime, ourTime, allocations);
  if (failed || pam->txErrors() != 0) state.SkipWithError("a send failed");
  ::close(bare);
  ::close(sink);
  pam->enabledIs(false);
}
BENCHMARK(BM_TransmitPaired)->UseManualTime()->ArgName("perPacketSource")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  if (!KelTest::enterNetSandbox()) {
    std::fprintf(stderr, "IpSocketPamBench: cannot enter a private network namespace\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
