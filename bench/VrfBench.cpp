// The shared VRF table against the map a process would otherwise keep, and the raw table
// against the physical limit:
// - a reader's Status::vrfIdToName of present identifiers (2048 rows) must cost no more than
//   std::unordered_map<U32, VrfEntry>::find plus the copy (ratio <= 1.0);
// - the raw table's lookup (Drumo::Table, a reader), within 1.5x of a bare memcpy of the row
//   out of the mapping;
// - the writer's Status::vrfIdToNameIs replacing rows in bursts of 1000, the doorbell's loop
//   turn included, within 3x of the map's insert_or_assign;
// - allocateVrfId after prepareVrfIdWrapAround past 2047 used identifiers, within 1.5x of the
//   same probes on the map (a store to a plain U32 and a lookup per candidate).
// Each pair runs in turn within every iteration; the `ratio` counters are the figures to read.
#include <Drumo/Table.h>
#include <Kel/Activity.h>
#include <KelDrumo/DrumoMap.h>
#include <Orvan/VrfIdMap.h>
#include <Orvan/VrfIdMapTypes.h>
#include <Quib/Shared.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace Vrf::VrfIdMap;

constexpr U32 rows = 2048;

int removeOne(char const* path, struct stat const*, int, struct FTW*) { return ::remove(path); }

// One table of 2048 rows with a writer and a reader binding, a writer-only table for the
// writes, a Writer with 2047 names, and the maps beside them.
struct Tables {
  std::string root;
  Kel::Ptr<Kel::Entity> proc = new Kel::Entity("proc");
  Kel::Ptr<Kel::Entity> readerProc = new Kel::Entity("proc");
  Kel::Ptr<Kel::Entity> writes = new Kel::Entity("writes");
  Kel::Ptr<Kel::Entity> alloc = new Kel::Entity("alloc");
  Kel::Ptr<Status> writer, reader, writeOnly, allocStatus;
  Kel::Ptr<Writer> allocWriter;
  std::unordered_map<U32, VrfEntry> map;
  std::vector<VrfEntry> entries;  // the rows the writes take
  U8 const* mapping = nullptr;  // the reader table's file, mapped here for the memcpy baseline
  size_t mappingBytes = 0;
  std::unique_ptr<Drumo::Table> raw;  // the same file through the untyped table

  Tables() {
    char tmpl[] = "/dev/shm/orvan-vrfbench-XXXXXX";
    root = ::mkdtemp(tmpl);
    Quib::rootDirIs(root);
    for (char const* path : {"proc/vrf", "writes/vrf", "alloc/vrf"}) KelDrumo::mountIs(path, KelDrumo::Mode::write, rows);
    writer = statusFactory("vrf");
    writer->parentIs(proc.ptr());
    reader = statusFactory("vrf");
    reader->parentIs(readerProc.ptr());
    writeOnly = statusFactory("vrf");
    writeOnly->parentIs(writes.ptr());
    allocStatus = statusFactory("vrf");
    allocStatus->parentIs(alloc.ptr());
    for (U32 id = 0; id < rows; ++id) {
      VrfEntry e(VrfId(id), "vrf-name-" + std::to_string(id));
      writer->vrfIdToNameIs(e);
      writeOnly->vrfIdToNameIs(e);
      map.emplace(id, e);
      entries.push_back(e);
    }
    allocWriter = writerFactory(allocStatus, "allocWriter");
    for (U32 i = 1; i < rows; ++i) allocWriter->vrfIs("v" + std::to_string(i));
    int fd = Quib::openFile("drumo/proc/vrf/vrfIdToName", O_RDONLY);
    mappingBytes = size_t(::lseek(fd, 0, SEEK_END));
    mapping = static_cast<U8 const*>(::mmap(nullptr, mappingBytes, PROT_READ, MAP_SHARED, fd, 0));
    ::close(fd);
    raw = Drumo::Table::openReader("drumo/proc/vrf/vrfIdToName", sizeof(VrfId), sizeof(VrfEntry),
                                   {[](void const* k) {
                                      U32 v;
                                      std::memcpy(&v, k, sizeof v);
                                      return v;
                                    },
                                    [](void const* a, void const* b) { return std::memcmp(a, b, sizeof(VrfId)) == 0; }});
    Drumo::Table::Changes ch;
    raw->scan(ch, true);
    while (Kel::activityManager()->runOnce(0.0)) {
    }
  }
  ~Tables() {
    raw.reset();
    ::munmap(const_cast<U8*>(mapping), mappingBytes);
    allocWriter = nullptr;
    writer = reader = writeOnly = allocStatus = nullptr;
    ::nftw(root.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  }
  // Keys of 4 bytes and rows of 112 make slots of 128 bytes after a header of 256; the
  // identifiers 0..2047 sit in the slots of their own number.
  U8 const* rowInMapping(U32 id) const { return mapping + 256 + size_t(id) * 128 + 12; }
  // The baseline of the raw lookups: the row's bytes copied out of the mapping.
  void copyRow(int id) const {
    alignas(VrfEntry) unsigned char row[sizeof(VrfEntry)];
    std::memcpy(row, rowInMapping(U32(id)), sizeof row);
    benchmark::DoNotOptimize(row);
  }
};

Tables* made = nullptr;

Tables& tables() {
  if (!made) made = new Tables;
  return *made;
}

template <class F>
double timed(int n, F&& body) {
  auto const start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) body(i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Two sides in turn within each iteration; `ratio` is ours over the baseline's.
template <class Ours, class Base>
void paired(benchmark::State& state, int block, Ours&& ours, Base&& base) {
  double oursTime = 0, baseTime = 0;
  for (auto _ : state) {
    double const b = timed(block, base);
    double const o = timed(block, ours);
    baseTime += b;
    oursTime += o;
    state.SetIterationTime(b + o);
  }
  state.counters["ratio"] = baseTime > 0 ? oursTime / baseTime : 0;
  state.counters["ns_ours"] = oursTime * 1e9 / (double(state.iterations()) * block);
  state.counters["ns_base"] = baseTime * 1e9 / (double(state.iterations()) * block);
}

void BM_ReaderLookupVsMapFind(benchmark::State& state) {
  Tables& t = tables();
  paired(
      state, int(rows),
      [&](int i) {
        VrfEntry e = t.reader->vrfIdToName(VrfId(U32(i)));
        benchmark::DoNotOptimize(e);
      },
      [&](int i) {
        auto it = t.map.find(U32(i));
        VrfEntry e = it->second;
        benchmark::DoNotOptimize(e);
      });
}
BENCHMARK(BM_ReaderLookupVsMapFind)->UseManualTime();

// The raw table: Drumo::Table::lookup of the binding's sizes through a reader of its own,
// into a buffer, as the typed binding calls it.
void BM_RawLookupVsMemcpy(benchmark::State& state) {
  Tables& t = tables();
  Drumo::Table const& raw = *t.raw;
  paired(
      state, int(rows),
      [&](int i) {
        alignas(VrfEntry) unsigned char row[sizeof(VrfEntry)];
        U32 const key = U32(i);
        bool found = raw.lookup<sizeof(VrfId), sizeof(VrfEntry)>(
            key,
            [key](U8 const* p) {
              U32 k;
              std::memcpy(&k, p, sizeof k);
              return k == key;
            },
            [&](U8 const* p) { std::memcpy(row, p, sizeof row); });
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(row);
      },
      [&](int i) { t.copyRow(i); });
}
BENCHMARK(BM_RawLookupVsMemcpy)->UseManualTime();

// For reference: a bare seqlock probe of the same slots, with the geometry fixed at compile
// time. It costs what the memcpy costs: the bracket is free, the rest is the table's own.
void BM_BareSeqlockProbeVsMemcpy(benchmark::State& state) {
  Tables& t = tables();
  U8 const* base = t.mapping;
  U32 const* seq = reinterpret_cast<U32 const*>(base + 24);
  paired(
      state, int(rows),
      [&](int i) {
        alignas(VrfEntry) unsigned char row[sizeof(VrfEntry)];
        for (;;) {
          U32 s1 = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
          U8 const* s = base + 256 + size_t(U32(i) & 4095) * 128;
          U32 k;
          std::memcpy(&k, s + 8, 4);
          if (s[4] == 1 && k == U32(i)) std::memcpy(row, s + 12, sizeof row);
          __atomic_thread_fence(__ATOMIC_ACQUIRE);
          if (__atomic_load_n(seq, __ATOMIC_RELAXED) == s1) break;
        }
        benchmark::DoNotOptimize(row);
      },
      [&](int i) { t.copyRow(i); });
}
BENCHMARK(BM_BareSeqlockProbeVsMemcpy)->UseManualTime();

// Bursts of 1000 replacements; each burst of ours ends with the loop turn that rings the
// readers' doorbell.
void BM_WriterReplaceVsMapInsert(benchmark::State& state) {
  Tables& t = tables();
  constexpr int burst = 1000;
  U32 next = 0;
  paired(
      state, 1,
      [&](int) {
        for (int i = 0; i < burst; ++i) {
          U32 id = (next + U32(i)) % rows;
          t.writeOnly->vrfIdToNameIs(t.entries[id]);
        }
        Kel::activityManager()->runOnce(0.0);
        next += burst;
      },
      [&](int) {
        for (int i = 0; i < burst; ++i) {
          U32 id = (next + U32(i)) % rows;
          t.map.insert_or_assign(id, t.entries[id]);
        }
      });
  state.counters["ns_ours"] = state.counters["ns_ours"] / burst;
  state.counters["ns_base"] = state.counters["ns_base"] / burst;
}
BENCHMARK(BM_WriterReplaceVsMapInsert)->UseManualTime();

// 2047 identifiers in use: every allocation after the wrap probes 1..2048.
void BM_AllocateAfterWrapVsMapProbes(benchmark::State& state) {
  Tables& t = tables();
  static U32 region;  // where the baseline stores each candidate, as the writer does
  U32* last = &region;
  std::unordered_map<U32, VrfEntry> used;
  for (U32 id = 0; id < rows; ++id) used.emplace(id, VrfEntry(VrfId(id), "v"));
  paired(
      state, 1,
      [&](int) {
        t.allocWriter->prepareVrfIdWrapAround();
        benchmark::DoNotOptimize(t.allocWriter->allocateVrfId());
      },
      [&](int) {
        *last = 0xFFFFFFFF;
        U32 candidate;
        for (;;) {
          candidate = *last + 1;
          *last = candidate;
          benchmark::DoNotOptimize(last);
          if (candidate != 0 && candidate != 0xFFFFFFFF && used.find(candidate) == used.end()) break;
        }
        benchmark::DoNotOptimize(candidate);
      });
  state.counters["ns_ours"] = state.counters["ns_ours"] / rows;
  state.counters["ns_base"] = state.counters["ns_base"] / rows;
}
BENCHMARK(BM_AllocateAfterWrapVsMapProbes)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  delete made;  // its folder in /dev/shm goes with it
  benchmark::Shutdown();
  return 0;
}
