// Packet access modules beside the bare system calls doing the same work, both sides in turn
// within every iteration (a shared machine's load drifts more between two benchmarks than
// the difference measured); each `ratio` counter is our rate over the bare one's, and
// `allocs/op` counts heap allocations per event or frame on our side.
// - Readiness: N loopback UDP sockets, each a descriptor activity with a PamFdSm driving a
//   module whose receive step reads one datagram into a new packet, drained by a notifiee
//   calling rxPkt() until null; against epoll_wait and recv-until-EAGAIN into one static
//   buffer. One datagram per socket per round, sent untimed. Two layers beneath stand beside
//   it to show where the time goes: a reactor on the activity reading into the static
//   buffer, and one receiving into new packets.
// - Tap: a queue of 256 frames injected untimed into a tap, drained with rxPkt() against a
//   read loop on a tap set up alike; 256 sends with txPktIs of a two-segment packet against
//   writev of the same segments.
// The program runs in a private network namespace of its own.
#include "Paired.h"
#include "SandboxMain.h"

#include <Orvan/PamFdSm.h>
#include <Orvan/TapPam.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>


namespace {

using Orvan::Pkt;

using BenchPaired::paired;
using BenchPaired::secondsOf;

// --- Readiness ------------------------------------------------------------------------

struct UdpSockets {
  std::vector<int> rx;
  std::vector<sockaddr_in> to;
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit UdpSockets(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
      rx.push_back(fd);
      to.push_back(a);
    }
  }
  ~UdpSockets() {
    for (int fd : rx) ::close(fd);
    ::close(tx);
  }
  void sendRound() const {
    static char const payload[64] = {};
    for (auto const& a : to)
      if (::sendto(tx, payload, sizeof payload, 0, reinterpret_cast<sockaddr const*>(&a), sizeof a) < 0) std::abort();
  }
};

// Receives one datagram into a new packet per receive step; owns its machine, as modules do.
class DatagramPam : public Orvan::Pam {
 public:
  DatagramPam(Kel::Ptr<Kel::FileDescriptor> const& activity)
      : Pam("bench"), fd_(activity->descriptor()), fdSm_(Orvan::PamFdSm::PamFdSmIs(nullptr, activity, this)) {}
  void doGetRxPkt() override {
    Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
    U32 const room = pkt->maxSharedData();
    pkt->newSharedHeadData(room);
    ssize_t const got = ::recv(fd_, pkt->sharedBuffer()->data(), room, 0);
    if (got < 0) return;
    pkt->delSharedTailData(room - U32(got));
    rxPktHolderIs(pkt);
  }

 private:
  int fd_;
  Kel::Ptr<Orvan::PamFdSm> fdSm_;
};

struct Drainer : Orvan::Pam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  U64* received = nullptr;
  void onReadableCount() override {
    while (Pkt::Ptr p = notifier()->rxPkt()) ++*received;
  }
};

struct StaticReader : Kel::FileDescriptor::Notifiee {
  using NotifieeConst::NotifieeConst;
  U64* received = nullptr;
  void onReadableCount() override {
    static char buffer[1536];
    while (::recv(notifier()->descriptor(), buffer, sizeof buffer, 0) >= 0) ++*received;
  }
};

struct PacketReader : Kel::FileDescriptor::Notifiee {
  using NotifieeConst::NotifieeConst;
  U64* received = nullptr;
  void onReadableCount() override {
    for (;;) {
      Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
      U32 const room = pkt->maxSharedData();
      pkt->newSharedHeadData(room);
      if (::recv(notifier()->descriptor(), pkt->sharedBuffer()->data(), room, 0) < 0) return;
      ++*received;
    }
  }
};

// Our side reads through what attach(activity, &received) puts on each socket's activity.
using Attach = std::function<Kel::Ptr<Kel::PtrInterface>(Kel::Ptr<Kel::FileDescriptor> const&, U64*)>;

void readinessPaired(benchmark::State& state, Attach const& attach) {
  int const n = int(state.range(0));
  UdpSockets bareSockets(n);
  UdpSockets ourSockets(n);

  int const ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = U32(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, bareSockets.rx[size_t(i)], &ev);
  }
  auto const bare = [&] {
    bareSockets.sendRound();
    return secondsOf([&] {
      static char buffer[1536];
      epoll_event events[64];
      for (int left = n; left > 0;) {
        int const k = ::epoll_wait(ep, events, 64, 1000);
        for (int j = 0; j < k; ++j)
          while (::recv(bareSockets.rx[events[j].data.u32], buffer, sizeof buffer, 0) >= 0) --left;
      }
    });
  };

  U64 received = 0;
  std::vector<Kel::Ptr<Kel::FileDescriptor>> activities;
  std::vector<Kel::Ptr<Kel::PtrInterface>> readers;
  for (int fd : ourSockets.rx) {
    Kel::Ptr<Kel::FileDescriptor> activity = new Kel::FileDescriptor("bench");
    activity->descriptorIs(fd);
    activity->nonBlockingIs(true);
    readers.push_back(attach(activity, &received));
    activities.push_back(activity);
  }
  auto const manager = Kel::activityManager();
  auto const ours = [&] {
    ourSockets.sendRound();
    U64 const expected = received + U64(n);
    return secondsOf([&] {
      while (received < expected) manager->runOnce(1.0);
    });
  };

  paired(state, n, bare, ours);
  readers.clear();
  for (auto const& a : activities) a->descriptorIs(-1);
  ::close(ep);
}

void BM_ReadinessPaired(benchmark::State& state) {
  readinessPaired(state, [](Kel::Ptr<Kel::FileDescriptor> const& activity, U64* received) {
    Kel::Ptr<Drainer> drainer = new Drainer(Kel::Ptr<DatagramPam>(new DatagramPam(activity)));
    drainer->received = received;
    return Kel::Ptr<Kel::PtrInterface>(drainer);
  });
}
BENCHMARK(BM_ReadinessPaired)->UseManualTime()->Arg(1)->Arg(64);

template <class Reader>
void BM_ReadinessLayerPaired(benchmark::State& state) {
  readinessPaired(state, [](Kel::Ptr<Kel::FileDescriptor> const& activity, U64* received) {
    Kel::Ptr<Reader> reader = new Reader(activity);
    reader->received = received;
    return Kel::Ptr<Kel::PtrInterface>(reader);
  });
}
BENCHMARK_TEMPLATE(BM_ReadinessLayerPaired, StaticReader)->UseManualTime()->Arg(1)->Arg(64);
BENCHMARK_TEMPLATE(BM_ReadinessLayerPaired, PacketReader)->UseManualTime()->Arg(1)->Arg(64);

// --- Tap --------------------------------------------------------------------------------

constexpr int frames = 256;

// A tap made and brought up by a module, and a packet socket on it that hands frames to the
// device for the kernel to send out of it, straight to the driver.
struct Tap {
  Kel::Ptr<Orvan::TapPam> pam;
  int injector = -1;
  explicit Tap(char const* dev) : pam(Orvan::tapPamFactory(dev, dev)) {
    pam->modeIs(Orvan::TapPam::enabled);
    injector = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = int(::if_nametoindex(dev));
    if (injector < 0 || ::setsockopt(injector, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0 ||
        ::bind(injector, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
      std::abort();
  }
  ~Tap() {
    ::close(injector);
    pam->modeIs(Orvan::TapPam::disabled);
  }
  int fd() const { return pam->fileDesc()->descriptor(); }
  void fill(std::vector<char> const& frame) const {
    for (int i = 0; i < frames; ++i)
      if (::send(injector, frame.data(), frame.size(), 0) != ssize_t(frame.size())) std::abort();
  }
};

// A frame of the local experimental EtherType, which no protocol of the kernel takes up.
std::vector<char> testFrame(size_t bytes) {
  std::vector<char> f(bytes, 0);
  char const header[] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, char(0x88), char(0xB5)};
  std::memcpy(f.data(), header, sizeof header);
  return f;
}

void BM_TapReceivePaired(benchmark::State& state) {
  Tap bareTap("orvbare0");
  Tap ourTap("orvpam0");
  std::vector<char> const frame = testFrame(size_t(state.range(0)));
  bool lost = false;
  auto const bare = [&] {
    bareTap.fill(frame);
    int got = 0;
    double const t = secondsOf([&] {
      // On a cache line, as a packet's storage is: where a destination sits in its page
      // changes the kernel's copy, which the linker's placement would otherwise decide.
      alignas(64) static char buffer[1536];
      while (::read(bareTap.fd(), buffer, sizeof buffer) >= 0) ++got;
    });
    lost = lost || got < frames;
    return t;
  };
  auto const ours = [&] {
    ourTap.fill(frame);
    int got = 0;
    double const t = secondsOf([&] {
      while (Pkt::Ptr p = ourTap.pam->rxPkt()) ++got;
    });
    lost = lost || got < frames;
    return t;
  };
  paired(state, frames, bare, ours);
  if (lost) state.SkipWithError("frames were lost on the tap");
}
BENCHMARK(BM_TapReceivePaired)->UseManualTime()->Arg(64)->Arg(1500);

void BM_TapTransmitPaired(benchmark::State& state) {
  Tap bareTap("orvbare1");
  Tap ourTap("orvpam1");
  std::vector<char> const frame = testFrame(size_t(state.range(0)));
  // The Ethernet header in the packet's private head, the rest in its shared window.
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(U32(frame.size() - 14));
  std::memcpy(pkt->sharedBuffer()->data(), frame.data() + 14, frame.size() - 14);
  pkt->newPrivateHeadData(14);
  std::memcpy(pkt->front(), frame.data(), 14);
  iovec segments[2];
  std::memcpy(segments, pkt->ioVec(), sizeof segments);
  bool failed = false;
  auto const bare = [&] {
    return secondsOf([&] {
      for (int i = 0; i < frames; ++i) failed = failed || ::writev(bareTap.fd(), segments, 2) != ssize_t(frame.size());
    });
  };
  auto const ours = [&] {
    return secondsOf([&] {
      for (int i = 0; i < frames; ++i) ourTap.pam->txPktIs(pkt);
    });
  };
  paired(state, frames, bare, ours);
  if (failed) state.SkipWithError("a write to the tap failed");
}
BENCHMARK(BM_TapTransmitPaired)->UseManualTime()->Arg(64)->Arg(1500);

}  // namespace

int main(int argc, char** argv) { return BenchSandbox::main(argc, argv, "PamBench"); }
