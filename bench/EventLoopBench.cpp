// Readable notifications through the event loop against a bare epoll loop doing the same
// work, the two in turn within every iteration: each round writes one byte into each of N
// socket pairs and reads every byte back from the other end, one read per readiness event.
// With the second argument 1 our handler also switches reading off and on again around its
// read, as a reader holding one message until it is taken does. `ratio` is our rate over
// the bare loop's.
#include "Paired.h"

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

struct Reader : Kel::FileDescriptor::Notifiee {
  using NotifieeConst::NotifieeConst;
  U64* bytes = nullptr;
  bool toggle = false;
  void onReadableCount() override {
    Kel::FileDescriptor* a = const_cast<Kel::FileDescriptor*>(notifier());
    if (toggle) a->notifyOnReadableIs(false);
    if (readOne(a->descriptor())) ++*bytes;
    if (toggle) a->notifyOnReadableIs(true);
  }
};

constexpr int roundsPerSide = 16;

void ReadableVsBareEpoll(benchmark::State& state) {
  int const n = int(state.range(0));
  bool const toggle = state.range(1) != 0;

  Pairs barePairs(n);
  int const ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < barePairs.fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, barePairs.fds[i][1], &ev);
  }
  auto bare = [&] {
    return BenchPaired::secondsOf([&] {
      epoll_event events[256];
      for (int round = 0; round < roundsPerSide; ++round) {
        barePairs.sendAll();
        for (int left = n; left > 0;) {
          int k = ::epoll_wait(ep, events, 256, 1000);
          for (int j = 0; j < k; ++j)
            if (readOne(barePairs.fds[events[j].data.u64][1])) --left;
        }
      }
    });
  };

  Pairs ourPairs(n);
  auto m = Kel::activityManager();
  U64 bytes = 0;
  std::vector<Kel::Ptr<Kel::FileDescriptor>> activities;
  std::vector<Kel::Ptr<Reader>> readers;
  for (auto& p : ourPairs.fds) {
    Kel::Ptr<Kel::FileDescriptor> a = new Kel::FileDescriptor("bench");
    a->descriptorIs(p[1]);
    Kel::Ptr<Reader> r = new Reader(a);
    r->bytes = &bytes;
    r->toggle = toggle;
    activities.push_back(a);
    readers.push_back(r);
  }
  U64 expected = 0;
  auto ours = [&] {
    return BenchPaired::secondsOf([&] {
      for (int round = 0; round < roundsPerSide; ++round) {
        ourPairs.sendAll();
        expected += U64(n);
        while (bytes < expected) m->runOnce(1.0);
      }
    });
  };

  BenchPaired::paired(state, double(n) * roundsPerSide, bare, ours);
  for (auto& a : activities) a->descriptorIs(-1);
  ::close(ep);
}

BENCHMARK(ReadableVsBareEpoll)->Args({1, 0})->Args({64, 0})->Args({64, 1})->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
