// The raw transmit module and the multiplexer beside the bare loops doing the same work, both
// sides in turn within every iteration; `ratio` is our rate over the bare one's.
// - RawTxSend: bursts of 256 frames through RawTxPam::sendPkt out of one end of a veth pair,
//   against sendmsg of the same segments on an AF_PACKET socket set up alike (same protocol,
//   receive buffer, flags), its message header built once. 64- and 1514-byte frames, in one
//   and in two segments (the Ethernet header in the packet's private head).
// - Mux / Demux: N connector ends (N = 1, 16, 256) each holding a burst of 64 packets of 64
//   bytes, a subclass writing a 4-byte key in front, a connector end as the one PAM; against
//   a loop draining the same ends with rxPkt() and the same prefixing (Demux: the one end
//   holding the keyed packets, the bare loop finding the target by index). The connector
//   allocates a queue entry per packet it takes, on both sides alike: `mux allocs/pkt` is what
//   the multiplexer allocates beyond the bare loop.
// The program runs in a private network namespace of its own.
#include "AllocationCount.h"

#include <KelTest/Sandbox.h>
#include <Orvan/PamConnector.h>
#include <Orvan/PamMuxDemux.h>
#include <Orvan/RawTxPam.h>

#include <benchmark/benchmark.h>

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Orvan::Pkt;

struct Side {
  double seconds = 0;
  U64 allocations = 0;
};

// One side's timed part: body() returns the seconds of its timed section.
Side measured(std::function<double()> const& body) {
  U64 const before = BenchAllocation::made();
  double const t = body();
  return {t, BenchAllocation::made() - before};
}

void pairedRun(benchmark::State& state, double items, std::function<double()> const& bare,
               std::function<double()> const& ours) {
  Side b, o;
  bool bareFirst = false;
  for (auto _ : state) {
    bareFirst = !bareFirst;
    Side const x = measured(bareFirst ? bare : ours);
    Side const y = measured(bareFirst ? ours : bare);
    Side const& thisBare = bareFirst ? x : y;
    Side const& thisOurs = bareFirst ? y : x;
    b.seconds += thisBare.seconds;
    b.allocations += thisBare.allocations;
    o.seconds += thisOurs.seconds;
    o.allocations += thisOurs.allocations;
    state.SetIterationTime(thisOurs.seconds);
  }
  double const n = double(state.iterations()) * items;
  state.counters["ratio"] = o.seconds > 0 ? b.seconds / o.seconds : 0;
  state.counters["allocs/pkt"] = double(o.allocations) / n;
  state.counters["mux allocs/pkt"] = (double(o.allocations) - double(b.allocations)) / n;
  state.SetItemsProcessed(S64(n));
}

template <class Body>
double timed(Body&& body) {
  auto const start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool sh(std::string const& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// --- Raw transmit -----------------------------------------------------------------------

constexpr int burst = 256;

struct Veth {
  U32 ifIndex = 0;
  Veth() {
    if (!sh("ip link add orvbt0 type veth peer name orvbt1") || !sh("ip link set orvbt0 up") ||
        !sh("ip link set orvbt1 up"))
      std::abort();
    ifIndex = ::if_nametoindex("orvbt0");
  }
  ~Veth() { sh("ip link del orvbt0"); }
};

Pkt::Ptr framePkt(size_t bytes, bool twoSegments) {
  std::vector<U8> frame(bytes, 0x5A);
  U8 const header[] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x88, 0xB5};
  std::memcpy(frame.data(), header, sizeof header);
  U32 const head = twoSegments ? sizeof header : 0;
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(U32(bytes) - head);
  std::memcpy(pkt->sharedBuffer()->data(), frame.data() + head, bytes - head);
  if (head) {
    pkt->newPrivateHeadData(head);
    std::memcpy(pkt->front(), frame.data(), head);
  }
  return pkt;
}

void BM_RawTxSendPaired(benchmark::State& state) {
  Veth veth;
  Pkt::Ptr const pkt = framePkt(size_t(state.range(0)), state.range(1) == 2);

  int const fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, Orvan::RawTxPam::socketProtocol);
  int zero = 0;
  int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero) != 0)
    std::abort();
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(0x88B5);
  to.sll_ifindex = int(veth.ifIndex);
  to.sll_pkttype = PACKET_OUTGOING;
  iovec segments[2];
  std::memcpy(segments, pkt->ioVec(), sizeof(iovec) * pkt->numIovecs());
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = segments;
  msg.msg_iovlen = pkt->numIovecs();

  Kel::Ptr<Orvan::RawTxPam> const pam = Orvan::rawTxPamFactory("bench");
  pam->ethProtocolIs(0x88B5);
  pam->enabledIs(true);

  U64 failed = 0;
  auto const bare = [&] {
    return timed([&] {
      for (int i = 0; i < burst; ++i) failed += ::sendmsg(fd, &msg, MSG_DONTWAIT) < 0;
    });
  };
  auto const ours = [&] {
    return timed([&] {
      for (int i = 0; i < burst; ++i) failed += !pam->sendPkt(pkt, veth.ifIndex);
    });
  };
  pairedRun(state, burst, bare, ours);
  pam->enabledIs(false);
  ::close(fd);
  if (failed) state.SkipWithError("the kernel refused frames");
}
BENCHMARK(BM_RawTxSendPaired)->UseManualTime()->Args({64, 1})->Args({64, 2})->Args({1514, 1})->Args({1514, 2});

// --- Multiplexer --------------------------------------------------------------------------

constexpr int perPam = 64;

void prefix(Pkt::Ptr const& pkt, U32 key) {
  pkt->newSharedHeadData(4);
  U8* const d = pkt->sharedBuffer()->data();
  d[0] = U8(key >> 24);
  d[1] = U8(key >> 16);
  d[2] = U8(key >> 8);
  d[3] = U8(key);
}

U32 strip(Pkt::Ptr const& pkt) {
  if (pkt->bytes() < 4) return Orvan::PamMuxDemux::invalidPacket;
  U8 const* const d = pkt->sharedBuffer()->data();
  U32 const key = U32(d[0]) << 24 | U32(d[1]) << 16 | U32(d[2]) << 8 | d[3];
  pkt->delSharedHeadData(4);
  return key;
}

class KeyMux : public Orvan::PamMuxDemux {
 public:
  explicit KeyMux(Kel::Ptr<Orvan::Pam> const& one) : PamMuxDemux(one) {}
  void doEncapsulate(Kel::Ptr<Pkt> const& pkt, U32 from) override { prefix(pkt, from); }
  U32 decapsulate(Kel::Ptr<Pkt> const& pkt) override { return strip(pkt); }

 protected:
  ~KeyMux() override = default;
};

// N connector ends as the many PAMs (their peers collect what they are sent), one more
// connector's end as the one PAM, and the packets, each end's burst in turn.
struct MuxRig {
  using End = Kel::Ptr<Orvan::PamConnectorPam>;
  std::vector<Kel::Ptr<Orvan::PamConnector>> connectors;
  std::vector<End> many, manyPeer;
  End one, onePeer;
  std::vector<Pkt::Ptr> pool;
  Kel::Ptr<KeyMux> mux;

  explicit MuxRig(int n) {
    auto const clock = Kel::activityManager()->clock();
    for (int i = 0; i <= n; ++i) connectors.push_back(Orvan::pamConnectorFactory(nullptr, clock));
    for (int i = 0; i < n; ++i) {
      many.push_back(connectors[size_t(i)]->pam("pam1"));
      manyPeer.push_back(connectors[size_t(i)]->pam("pam0"));
      manyPeer.back()->maxBufferIs(1u << 30);
    }
    one = connectors[size_t(n)]->pam("pam0");
    onePeer = connectors[size_t(n)]->pam("pam1");
    onePeer->maxBufferIs(1u << 30);
    for (int i = 0; i < n * perPam; ++i) pool.push_back(framePkt(64, false));
    mux = new KeyMux(one);
    mux->hasNotificationActiveIs(true);
    mux->modeIs(Orvan::PamMuxDemux::both);
    for (int i = 0; i < n; ++i) mux->manyPamIs(U32(i), many[size_t(i)]);
  }
  ~MuxRig() {
    mux = nullptr;
    pool.clear();
  }
  size_t packets() const { return pool.size(); }

  void fillMany() {
    for (size_t i = 0; i < pool.size(); ++i) many[i / perPam]->inputQueueEnq(pool[i]);
  }
  void fillOne() {
    for (size_t i = 0; i < pool.size(); ++i) {
      prefix(pool[i], U32(i % many.size()));
      one->inputQueueEnq(pool[i]);
    }
  }
  // Everything the one PAM or the many PAMs sent comes back unwrapped; false when some is
  // missing.
  bool collect(bool fromOne) {
    size_t got = 0;
    auto const take = [&](End const& end) {
      while (Pkt::Ptr const p = end->inputQueueDeq()) {
        if (fromOne) strip(p);
        ++got;
      }
    };
    if (fromOne)
      take(onePeer);
    else
      for (auto const& end : manyPeer) take(end);
    return got == pool.size();
  }
};

void BM_MuxPaired(benchmark::State& state) {
  MuxRig rig(int(state.range(0)));
  bool lost = false;
  auto const bare = [&] {
    rig.fillMany();
    double const t = timed([&] {
      for (size_t k = 0; k < rig.many.size(); ++k)
        while (Pkt::Ptr const p = rig.many[k]->rxPkt()) {
          prefix(p, U32(k));
          rig.one->txPktIs(p);
        }
    });
    lost = !rig.collect(true) || lost;
    return t;
  };
  auto const ours = [&] {
    rig.fillMany();
    double const t = timed([&] {
      for (auto const& end : rig.many) end->readableCountInc(1);
    });
    lost = !rig.collect(true) || lost;
    return t;
  };
  pairedRun(state, double(rig.packets()), bare, ours);
  if (lost) state.SkipWithError("packets were lost");
}
BENCHMARK(BM_MuxPaired)->UseManualTime()->Arg(1)->Arg(16)->Arg(256);

void BM_DemuxPaired(benchmark::State& state) {
  MuxRig rig(int(state.range(0)));
  bool lost = false;
  auto const bare = [&] {
    rig.fillOne();
    double const t = timed([&] {
      while (Pkt::Ptr const p = rig.one->rxPkt()) {
        U32 const key = strip(p);
        if (key < rig.many.size()) rig.many[key]->txPktIs(p);
      }
    });
    lost = !rig.collect(false) || lost;
    return t;
  };
  auto const ours = [&] {
    rig.fillOne();
    double const t = timed([&] { rig.one->readableCountInc(1); });
    lost = !rig.collect(false) || lost;
    return t;
  };
  pairedRun(state, double(rig.packets()), bare, ours);
  if (lost) state.SkipWithError("packets were lost");
}
BENCHMARK(BM_DemuxPaired)->UseManualTime()->Arg(1)->Arg(16)->Arg(256);

}  // namespace

int main(int argc, char** argv) {
  if (!KelTest::enterNetSandbox()) {
    std::fprintf(stderr, "RawTxMuxBench: cannot enter a private network namespace\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
