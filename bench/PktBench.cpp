// Packets against the C library and the bare system calls:
// - making and releasing a packet must cost no more than a malloc and free of its buffer's
//   size;
// - receiving datagrams into new packets through a packet socket must keep at least 0.9 of
//   the rate of a bare recv loop into one static buffer.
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

void timedBatches(benchmark::State& state, Loopback& lo, std::function<int()> const& receiveAll) {
  for (auto _ : state) {
    lo.fill(size_t(state.range(0)));
    auto const start = std::chrono::steady_clock::now();
    int const got = receiveAll();
    auto const stop = std::chrono::steady_clock::now();
    if (got != batch) {
      state.SkipWithError("datagrams were lost on loopback");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_RecvBareStaticBuffer(benchmark::State& state) {
  Loopback lo;
  static char buffer[1536];
  timedBatches(state, lo, [&] {
    int n = 0;
    while (::recv(lo.rx, buffer, sizeof buffer, 0) >= 0) ++n;
    return n;
  });
}
BENCHMARK(BM_RecvBareStaticBuffer)->UseManualTime()->Arg(64)->Arg(1400);

void BM_RecvPktSocket(benchmark::State& state) {
  Loopback lo;
  Orvan::PktSocket::Ptr sock = new Orvan::PktSocket("bench");
  sock->descriptorIs(lo.rx);
  lo.rx = -1;
  sock->fileDescriptor()->nonBlockingIs(true);
  timedBatches(state, lo, [&] {
    int n = 0;
    while (Orvan::Pkt::Ptr p = sock->recvPkt(nullptr)) {
      benchmark::DoNotOptimize(p->bytes());
      ++n;
    }
    return n;
  });
}
BENCHMARK(BM_RecvPktSocket)->UseManualTime()->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
