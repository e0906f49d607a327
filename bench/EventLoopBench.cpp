// Readable notifications through the event loop against a bare epoll loop doing the same
// work: each iteration writes one byte into each of N socket pairs and reads every byte
// back from the other end, one read per readiness event. items_per_second counts events.
#include <Kel/Activity.h>

#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

struct Pairs {
  std::vector<std::array<int, 2>> fds;
  explicit Pairs(int n) : fds(size_t(n)) {
    for (auto& p : fds)
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p.data()) != 0) std::abort();
  }
  ~Pairs() {
    for (auto& p : fds) {
      ::close(p[0]);
      ::close(p[1]);
    }
  }
  void sendAll() const {
    for (auto& p : fds)
      if (::write(p[0], "x", 1) != 1) std::abort();
  }
};

bool readOne(int fd) {
  char c;
  return ::read(fd, &c, 1) == 1;
}

void BareEpollReadable(benchmark::State& state) {
  int n = int(state.range(0));
  Pairs pairs(n);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < pairs.fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, pairs.fds[i][1], &ev);
  }
  epoll_event events[256];
  for (auto _ : state) {
    pairs.sendAll();
    for (int left = n; left > 0;) {
      int k = ::epoll_wait(ep, events, 256, 1000);
      for (int j = 0; j < k; ++j)
        if (readOne(pairs.fds[events[j].data.u64][1])) --left;
    }
  }
  ::close(ep);
  state.SetItemsProcessed(state.iterations() * n);
}

struct Reader : Kel::FileDescriptor::Notifiee {
  using NotifieeConst::NotifieeConst;
  U64* bytes = nullptr;
  void onReadableCount() override {
    if (readOne(notifier()->descriptor())) ++*bytes;
  }
};

void ActivityReadable(benchmark::State& state) {
  int n = int(state.range(0));
  Pairs pairs(n);
  auto m = Kel::activityManager();
  U64 bytes = 0;
  std::vector<Kel::Ptr<Kel::FileDescriptor>> activities;
  std::vector<Kel::Ptr<Reader>> readers;
  for (auto& p : pairs.fds) {
    Kel::Ptr<Kel::FileDescriptor> a = new Kel::FileDescriptor("bench");
    a->descriptorIs(p[1]);
    Kel::Ptr<Reader> r = new Reader(a);
    r->bytes = &bytes;
    activities.push_back(a);
    readers.push_back(r);
  }
  U64 expected = 0;
  for (auto _ : state) {
    pairs.sendAll();
    expected += U64(n);
    while (bytes < expected) m->runOnce(1.0);
  }
  for (auto& a : activities) a->descriptorIs(-1);
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BareEpollReadable)->Arg(1)->Arg(64);
BENCHMARK(ActivityReadable)->Arg(1)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
