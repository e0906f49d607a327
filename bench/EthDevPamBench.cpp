// The Ethernet-device module beside the bare system calls doing the same work, both sides in
// turn within every iteration; `ratio` is our rate over the bare one's, `allocs/op` heap
// allocations per frame on our side.
// - Receive: a batch of frames injected untimed from the far end of a veth pair, then only
//   the drain timed. Single receive (rxPkt() until null, with and without pktReuse) against
//   recv into one static buffer until EAGAIN; bulk receive (rxPktBulk() with socketReadLimit
//   15 and 64, slots made by one batch before the timing) against recvmmsg of the same
//   batch into static buffers. Each side has its own EtherType, so neither queue fills the
//   other's.
// - Transmit: a 60-byte frame with a VLAN tag kept beside it, sent with txPktIs, against
//   sendmsg of the same three-entry vector.
// The program runs in a private network namespace of its own.
#include "Paired.h"
#include "SandboxMain.h"

#include <Orvan/EthDevPam.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using BenchPaired::paired;
using BenchPaired::secondsOf;
using Orvan::EthDevPam;
using Orvan::Pkt;

constexpr char const* rxDev = "orvbva";
constexpr char const* txDev = "orvbvb";
constexpr U16 ourType = 0x88B5;
constexpr U16 bareType = 0x88B6;
// Well inside what the receive buffers below hold.
constexpr int batch = 256;
constexpr int rcvBuf = 4 << 20;

bool sh(std::string const& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The veth pair, up; the far end injects.
struct Link {
  bool ok = sh(std::string("ip link add ") + rxDev + " type veth peer name " + txDev) &&
            sh(std::string("ip link set ") + rxDev + " up") && sh(std::string("ip link set ") + txDev + " up");
  ~Link() { sh(std::string("ip link del ") + rxDev); }
};

// A packet socket bound to one EtherType on a device.
int boundSocket(char const* dev, U16 type) {
  int const fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(type));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(type);
  sll.sll_ifindex = int(::if_nametoindex(dev));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) std::abort();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvBuf, sizeof rcvBuf);
  return fd;
}

std::string frameOf(U16 type) {
  std::string f = {'\x02', 0, 0, 0, 0, '\x02', '\x02', 0, 0, 0, 0, '\x01', char(type >> 8), char(type)};
  f.resize(60, '\xA5');
  return f;
}

struct Injector {
  int fd = boundSocket(txDev, 0x88B7);  // a type nothing sends it: it receives nothing
  ~Injector() { ::close(fd); }
  void inject(std::string const& frame) const {
    for (int i = 0; i < batch; ++i)
      if (::send(fd, frame.data(), frame.size(), 0) != ssize_t(frame.size())) std::abort();
  }
};

Kel::Ptr<EthDevPam> receiver(bool reuse, S32 readLimit) {
  Kel::Ptr<EthDevPam> m = Orvan::ethDevPamFactory(rxDev);
  m->ethProtocolIs(ourType);
  m->pktReuseIs(reuse);
  m->socketReadLimitIs(readLimit);
  m->createKelFileDescOnEnabledIs(false);  // drained by the loop alone, no event loop
  m->enabledIs(true);
  ::setsockopt(m->sd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvBuf, sizeof rcvBuf);
  return m;
}

// Each side injects a batch of its own frames untimed, then times its drain. A drain that
// comes up short means frames were lost: the figure would mean nothing.
void drainPaired(benchmark::State& state, Injector const& in, std::function<int()> const& bare,
                 std::function<int()> const& ours) {
  std::string const bareFrame = frameOf(bareType);
  std::string const ourFrame = frameOf(ourType);
  auto side = [&](std::string const& frame, std::function<int()> const& drain) {
    in.inject(frame);
    int got = 0;
    double const t = secondsOf([&] { got = drain(); });
    if (got != batch) state.SkipWithError(("drained " + std::to_string(got) + " of a batch").c_str());
    return t;
  };
  paired(state, batch, [&] { return side(bareFrame, bare); }, [&] { return side(ourFrame, ours); });
}

void BM_SingleReceivePaired(benchmark::State& state) {
  Link link;
  if (!link.ok) return state.SkipWithError("no veth pair");
  Injector const in;
  int const bare = boundSocket(rxDev, bareType);
  Kel::Ptr<EthDevPam> const m = receiver(state.range(0) != 0, 15);
  static char buffer[2048];
  drainPaired(
      state, in,
      [&] {
        int got = 0;
        while (::recv(bare, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++got;
        return got;
      },
      [&] {
        int got = 0;
        while (Pkt::Ptr const p = m->rxPkt()) ++got;
        return got;
      });
  m->enabledIs(false);
  ::close(bare);
}
BENCHMARK(BM_SingleReceivePaired)->ArgName("pktReuse")->Arg(1)->Arg(0)->UseManualTime();

void BM_BulkReceivePaired(benchmark::State& state) {
  Link link;
  if (!link.ok) return state.SkipWithError("no veth pair");
  Injector const in;
  int const limit = int(state.range(0));
  int const bare = boundSocket(rxDev, bareType);
  Kel::Ptr<EthDevPam> const m = receiver(false, limit);
  // The first batch makes the slots' packets and marks.
  in.inject(frameOf(ourType));
  while (m->rxPktBulk()) {
  }
  static char buffers[64][2048];
  static iovec iov[64];
  static mmsghdr msgs[64];
  for (int i = 0; i < limit; ++i) {
    iov[i] = {buffers[i], sizeof buffers[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  drainPaired(
      state, in,
      [&] {
        int got = 0;
        for (int n; (n = ::recvmmsg(bare, msgs, unsigned(limit), MSG_DONTWAIT, nullptr)) > 0;) got += n;
        return got;
      },
      [&] {
        int got = 0;
        while (int const n = m->rxPktBulk()) got += n;
        return got;
      });
  m->enabledIs(false);
  ::close(bare);
}
BENCHMARK(BM_BulkReceivePaired)->ArgName("socketReadLimit")->Arg(15)->Arg(64)->UseManualTime();

void BM_TaggedTransmitPaired(benchmark::State& state) {
  Link link;
  if (!link.ok) return state.SkipWithError("no veth pair");
  int const bare = boundSocket(rxDev, ourType);
  Kel::Ptr<EthDevPam> const m = Orvan::ethDevPamFactory(rxDev);
  m->ethProtocolIs(ourType);
  m->createKelFileDescOnEnabledIs(false);
  m->enabledIs(true);
  std::string frame = frameOf(ourType);
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->stringValueIs(frame);
  pkt->newSeparateVlanTag(0x6064, 0x8100);
  U8 tag[4] = {0x81, 0x00, 0x60, 0x64};
  iovec vec[3] = {{frame.data(), 12}, {tag, 4}, {frame.data() + 12, frame.size() - 12}};
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = 3;
  bool failed = false;
  paired(
      state, batch,
      [&] {
        return secondsOf([&] {
          for (int i = 0; i < batch; ++i) failed |= ::sendmsg(bare, &msg, MSG_DONTWAIT) < 0;
        });
      },
      [&] {
        return secondsOf([&] {
          for (int i = 0; i < batch; ++i) m->txPktIs(pkt);
        });
      });
  if (failed || m->txDrops() + m->txErrors() != 0) state.SkipWithError("a send failed");
  m->enabledIs(false);
  ::close(bare);
}
BENCHMARK(BM_TaggedTransmitPaired)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return BenchSandbox::main(argc, argv, "EthDevPamBench"); }
