// Packets against the C library and the bare system calls:
// - making and releasing a packet must cost at most 0.35 of a malloc and free of its
//   buffer's size (a per-thread LIFO of whole packets with their buffers);
// - receiving datagrams into new packets through a packet socket must keep at least 0.9 of
//   the rate of a bare recv loop into one static buffer.
// Each comparison also runs paired, both sides in turn within every iteration, because the
// load of a shared machine drifts more between two benchmarks than the difference measured;
// the paired benchmarks' `ratio` counters are the figures to read.
#include <Orvan/Pkt.h>
#include <Orvan/PktSocket.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>

namespace {

void BM_MallocFree1536(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(1536);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree1536);

void BM_NewPktRelease(benchmark::State& state) {
  for (auto _ : state) {
    Orvan::Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
    benchmark::DoNotOptimize(p.ptr());
  }
}
BENCHMARK(BM_NewPktRelease);

// Blocks of both in turn within each iteration, so that the machine's drifting load weighs
// on both alike: the counter `ratio` is the packet's time over malloc's.
void BM_NewPktPairedRatio(benchmark::State& state) {
  constexpr int block = 1000;
  double mallocTime = 0;
  double pktTime = 0;
  auto timed = [](auto&& body) {
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < block; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    double const m = timed([] {
      void* p = std::malloc(1536);
      benchmark::DoNotOptimize(p);
      std::free(p);
    });
    double const k = timed([] {
      Orvan::Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
      benchmark::DoNotOptimize(p.ptr());
    });
    mallocTime += m;
    pktTime += k;
    state.SetIterationTime(m + k);
  }
  state.counters["ratio"] = mallocTime > 0 ? pktTime / mallocTime : 0;
}
BENCHMARK(BM_NewPktPairedRatio)->UseManualTime();

// A loopback UDP pair. Each iteration queues a batch of datagrams untimed, then times
// receiving all of them. The argument is the datagram size: the smallest datagrams show the
// packet's own cost most.
constexpr int batch = 128;

struct Loopback {
  int rx = -1;
  int tx = -1;
  sockaddr_in to{};
  Loopback() {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  }
  ~Loopback() {
    if (rx >= 0) ::close(rx);
    ::close(tx);
  }
  void fill(size_t bytes) {
    static char const payload[1400] = {};
    for (int i = 0; i < batch; ++i)
      ::sendto(tx, payload, bytes, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to);
  }
};

// The loops compared, each receiving until nothing is left.
int bareLoop(int fd) {
  static char buffer[1536];
  int n = 0;
  while (::recv(fd, buffer, sizeof buffer, 0) >= 0) ++n;
  return n;
}

int pktSocketLoop(Orvan::PktSocket& sock) {
  int n = 0;
  while (Orvan::Pkt::Ptr p = sock.recvPkt(nullptr)) {
    benchmark::DoNotOptimize(p->bytes());
    ++n;
  }
  return n;
}

Orvan::PktSocket::Ptr pktSocketOn(Loopback& lo) {
  Orvan::PktSocket::Ptr sock = new Orvan::PktSocket("bench");
  sock->descriptorIs(lo.rx);
  lo.rx = -1;
  sock->fileDescriptor()->nonBlockingIs(true);
  return sock;
}

// Fills the queue, then receives it all: datagrams received and seconds taken.
std::pair<int, double> timedBatch(Loopback& lo, size_t bytes, std::function<int()> const& receiveAll) {
  lo.fill(bytes);
  auto const start = std::chrono::steady_clock::now();
  int const got = receiveAll();
  return {got, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

void timedBatches(benchmark::State& state, Loopback& lo, std::function<int()> const& receiveAll) {
  for (auto _ : state) {
    auto [got, seconds] = timedBatch(lo, size_t(state.range(0)), receiveAll);
    if (got != batch) {
      state.SkipWithError("datagrams were lost on loopback");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_RecvBareStaticBuffer(benchmark::State& state) {
  Loopback lo;
  timedBatches(state, lo, [&] { return bareLoop(lo.rx); });
}
BENCHMARK(BM_RecvBareStaticBuffer)->UseManualTime()->Arg(64)->Arg(1400);

void BM_RecvPktSocket(benchmark::State& state) {
  Loopback lo;
  Orvan::PktSocket::Ptr sock = pktSocketOn(lo);
  timedBatches(state, lo, [&] { return pktSocketLoop(*sock); });
}
BENCHMARK(BM_RecvPktSocket)->UseManualTime()->Arg(64)->Arg(1400);

// Both loops inside each iteration, in alternating order, so that the machine's load, which
// drifts between benchmarks, weighs on both alike: the counter `ratio` is the packet socket's
// rate over the bare loop's.
void BM_RecvPairedRatio(benchmark::State& state) {
  Loopback bareLo;
  Loopback pktLo;
  Orvan::PktSocket::Ptr sock = pktSocketOn(pktLo);
  size_t const bytes = size_t(state.range(0));
  double bare = 0;
  double pkt = 0;
  bool bareFirst = false;
  for (auto _ : state) {
    bareFirst = !bareFirst;
    std::pair<int, double> b, p;
    if (bareFirst) b = timedBatch(bareLo, bytes, [&] { return bareLoop(bareLo.rx); });
    p = timedBatch(pktLo, bytes, [&] { return pktSocketLoop(*sock); });
    if (!bareFirst) b = timedBatch(bareLo, bytes, [&] { return bareLoop(bareLo.rx); });
    if (b.first != batch || p.first != batch) {
      state.SkipWithError("datagrams were lost on loopback");
      break;
    }
    bare += b.second;
    pkt += p.second;
    state.SetIterationTime(b.second + p.second);
  }
  state.counters["ratio"] = pkt > 0 ? bare / pkt : 0;
}
BENCHMARK(BM_RecvPairedRatio)->UseManualTime()->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
