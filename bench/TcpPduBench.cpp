// The simple TCP PDU PAM beside bare blocking socket loops doing the same work on loopback
// connections of their own, both sides in turn within every iteration; `ratio` is our rate
// over the bare one's, `allocs/op` counts heap allocations per PDU on our side.
// - Receive: a peer thread writes back-to-back PDUs in writes of about 64 KiB. Ours: the
//   enabled PAM driven by the event loop, its owner calling rxPkt() from onReadableCount.
//   Bare: recv(20, MSG_WAITALL) and recv(body, MSG_WAITALL) per PDU. Beneath it, as the
//   floor of any reader that waits for readiness before each of its two reads: a bare
//   epoll_wait and a non-blocking recv per stage, against the same blocking loop.
// - Transmit: a peer thread drains with 1 MiB reads. Ours: txPktIs of a ready PDU whenever
//   the PAM is writable again, the loop turned while it is not. Bare: a blocking send loop.
// Sizes: 64 bytes and 65535, the largest a 16-bit length field allows.
// The program runs in a private network namespace of its own.
#include "Paired.h"
#include "SandboxMain.h"

#include <Kel/Activity.h>
#include <Orvan/SimpleTcpPduPam.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Orvan::Pkt;

using BenchPaired::secondsOf;

// The module pairing, on `pdus` PDUs of `bytes` bytes a side, with both sides' rates.
void paired(benchmark::State& state, U64 pdus, U64 bytes, std::function<double()> const& bare,
            std::function<double()> const& ours) {
  double bareTime = 0;
  double ourTime = 0;
  BenchPaired::paired(
      state, double(pdus),
      [&] {
        double const t = bare();
        bareTime += t;
        return t;
      },
      [&] {
        double const t = ours();
        ourTime += t;
        return t;
      });
  double const all = double(state.iterations()) * double(pdus);
  state.counters["PDUs/s"] = ourTime > 0 ? all / ourTime : 0;
  state.counters["bare PDUs/s"] = bareTime > 0 ? all / bareTime : 0;
  state.counters["MB/s"] = ourTime > 0 ? all * double(bytes) / ourTime / 1e6 : 0;
  state.counters["bare MB/s"] = bareTime > 0 ? all * double(bytes) / bareTime / 1e6 : 0;
}

// Both ends of a loopback TCP connection, blocking.
struct Connection {
  int near = -1;
  int far = -1;
  Connection() {
    int const l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0 || near < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(near, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      std::abort();
    far = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (far < 0) std::abort();
    ::close(l);
  }
  ~Connection() {
    if (near >= 0) ::close(near);
    ::close(far);
  }
};

// A stream of back-to-back PDUs of `bytes` bytes, each with its length in the header.
std::vector<char> pduStream(U32 bytes, U32 pdus) {
  std::vector<char> s(size_t(bytes) * pdus, 'x');
  for (U32 i = 0; i < pdus; ++i) {
    auto* hdr = reinterpret_cast<Orvan::SimpleTcpPduHdr*>(s.data() + size_t(i) * bytes);
    hdr->length.valueIs(U16(bytes));
  }
  return s;
}

// The peer: writes the stream again and again, or drains, until its end is shut down.
class PeerThread {
 public:
  PeerThread(int fd, std::vector<char> stream) : fd_(fd), stream_(std::move(stream)) {
    thread_ = std::thread([this] { stream_.empty() ? drain() : write(); });
  }
  ~PeerThread() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

 private:
  void write() {
    while (::send(fd_, stream_.data(), stream_.size(), MSG_NOSIGNAL) > 0) {
    }
  }
  void drain() {
    std::vector<char> buffer(1 << 20);
    while (::recv(fd_, buffer.data(), buffer.size(), 0) > 0) {
    }
  }
  int fd_;
  std::vector<char> stream_;
  std::thread thread_;
};

U64 batchOf(U32 bytes) { return bytes <= 64 ? 4096 : 64; }

// The PAM on the near end of a connection of its own, enabled, taking PDUs of `bytes`.
Kel::Ptr<Orvan::SimpleTcpPduPam> pamOn(Connection& c, U32 bytes) {
  Kel::Ptr<Orvan::TcpFd> fd = Orvan::tcpFdFactory();
  fd->sdIs(c.near);
  c.near = -1;  // the TcpFd closes it
  Kel::Ptr<Orvan::SimpleTcpPduPam> pam = Orvan::simpleTcpPduPamFactory(fd);
  if (bytes > pam->maxPduLength()) pam->maxPduLengthIs(U16(bytes));
  pam->enabledIs(true);
  return pam;
}

// The stream a peer writes again and again: back-to-back PDUs in about 64 KiB.
std::vector<char> receiveStream(U32 bytes) { return pduStream(bytes, bytes <= 64 ? 65536 / bytes : 1); }

// The blocking baseline on a connection of its own: both reads of each PDU wait for all
// their bytes.
struct BlockingReceiver {
  Connection conn;
  PeerThread writer;
  U32 bytes;
  std::vector<char> buffer = std::vector<char>(65536);
  bool failed = false;
  explicit BlockingReceiver(U32 pduBytes) : writer(conn.far, receiveStream(pduBytes)), bytes(pduBytes) {}
  double operator()(U64 pdus) {
    return secondsOf([&] {
      for (U64 i = 0; i < pdus; ++i) {
        if (::recv(conn.near, buffer.data(), 20, MSG_WAITALL) != 20) failed = true;
        U32 const body = bytes - 20;
        if (body && ::recv(conn.near, buffer.data() + 20, body, MSG_WAITALL) != ssize_t(body)) failed = true;
      }
    });
  }
};

struct Taker : Orvan::TcpPduPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  U64 received = 0;
  void onReadableCount() override {
    if (Pkt::Ptr p = notifier()->rxPkt()) ++received;
  }
};

void BM_ReceivePaired(benchmark::State& state) {
  U32 const bytes = U32(state.range(0));
  U64 const batch = batchOf(bytes);
  BlockingReceiver bare(bytes);

  Connection ourConn;
  Kel::Ptr<Orvan::SimpleTcpPduPam> pam = pamOn(ourConn, bytes);
  Kel::Ptr<Taker> taker = new Taker(pam);
  PeerThread ourWriter(ourConn.far, receiveStream(bytes));
  auto const manager = Kel::activityManager();
  auto const ours = [&] {
    U64 const target = taker->received + batch;
    return secondsOf([&] {
      while (taker->received < target && pam->rxErrors() == 0) manager->runOnce(Kel::infinity);
    });
  };

  paired(state, batch, bytes, [&] { return bare(batch); }, ours);
  if (bare.failed || pam->rxErrors() != 0) state.SkipWithError("a receive failed");
}
BENCHMARK(BM_ReceivePaired)->UseManualTime()->Arg(64)->Arg(65535);

void BM_ReceiveEpollFloorPaired(benchmark::State& state) {
  U32 const bytes = U32(state.range(0));
  U64 const batch = batchOf(bytes);
  BlockingReceiver bare(bytes);

  Connection floorConn;
  PeerThread floorWriter(floorConn.far, receiveStream(bytes));
  int const ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, floorConn.near, &ev) != 0) std::abort();
  std::vector<char> buffer(65536);
  bool failed = false;
  auto const floor = [&] {
    return secondsOf([&] {
      for (U64 i = 0; i < batch && !failed; ++i) {
        for (U32 held = 0; held < bytes;) {
          U32 const stage = held < 20 ? 20 : bytes;
          epoll_event events[256];
          if (::epoll_wait(ep, events, 256, -1) < 0) failed = true;
          ssize_t const n = ::recv(floorConn.near, buffer.data() + held, stage - held, MSG_DONTWAIT);
          if (n > 0) held += U32(n);
          if (n == 0 || (n < 0 && errno != EAGAIN)) failed = true;
          if (failed) break;
        }
      }
    });
  };

  paired(state, batch, bytes, [&] { return bare(batch); }, floor);
  if (bare.failed || failed) state.SkipWithError("a receive failed");
  ::close(ep);
}
BENCHMARK(BM_ReceiveEpollFloorPaired)->UseManualTime()->Arg(64)->Arg(65535);

void BM_TransmitPaired(benchmark::State& state) {
  U32 const bytes = U32(state.range(0));
  U64 const batch = batchOf(bytes);
  std::vector<char> const pdu = pduStream(bytes, 1);

  Connection bareConn;
  PeerThread bareDrainer(bareConn.far, {});
  bool failed = false;
  auto const bare = [&] {
    return secondsOf([&] {
      for (U64 i = 0; i < batch; ++i)
        if (::send(bareConn.near, pdu.data(), pdu.size(), MSG_NOSIGNAL) != ssize_t(pdu.size())) failed = true;
    });
  };

  Connection ourConn;
  Kel::Ptr<Orvan::SimpleTcpPduPam> pam = pamOn(ourConn, bytes);
  PeerThread ourDrainer(ourConn.far, {});
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(bytes);
  std::memcpy(pkt->front(), pdu.data(), bytes);
  auto const manager = Kel::activityManager();
  auto const ours = [&] {
    return secondsOf([&] {
      for (U64 i = 0; i < batch && pam->txErrors() == 0;) {
        if (pam->writable()) {
          pam->txPktIs(pkt);
          ++i;
        } else {
          manager->runOnce(Kel::infinity);
        }
      }
      while (!pam->writable() && pam->txErrors() == 0) manager->runOnce(Kel::infinity);
    });
  };

  paired(state, batch, bytes, bare, ours);
  if (failed || pam->txErrors() != 0) state.SkipWithError("a send failed");
}
BENCHMARK(BM_TransmitPaired)->UseManualTime()->Arg(64)->Arg(65535);

}  // namespace

int main(int argc, char** argv) { return BenchSandbox::main(argc, argv, "TcpPduBench"); }
