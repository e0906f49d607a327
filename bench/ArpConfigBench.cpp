// The one guard of the ARP configuration types: destroying an ArpVirtualSubnetStatusDir is a
// notified cascade (each interface deleted and told, each of its subnets deleted and told,
// the addresses dropped), and its cost per member must not grow with the directory. The goal:
// a directory of 1,000 interfaces x 10 subnets x 10 addresses costs at most 1.3 times per
// member what one of 100 interfaces costs, so the DelAll walks stay linear.
//
// The two sizes are built afresh and destroyed in turn within every iteration (building is
// not timed), so the drifting load of a shared machine weighs on both alike; `ratio` is the
// time per member of the large tree over that of the small one. The same cascade over bare
// standard containers (nested unordered_maps, each level's removal told through one virtual
// call) shows what this machine's caches alone make of the tenfold size.
#include <Orvan/ArpVirtualSubnet.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <unordered_map>

namespace {

constexpr U32 subnetsPerIntf = 10;
constexpr U32 addrsPerSubnet = 10;

U64 membersOf(U32 intfs) { return U64(intfs) * (1 + subnetsPerIntf * (1 + addrsPerSubnet)); }

Orvan::Prefix subnet(U32 s) { return Orvan::Prefix(Orvan::IpAddr(0x0A000000u + (s << 16)), 16); }
Orvan::IpAddr address(U32 s, U32 a) { return Orvan::IpAddr(0x0A000000u + (s << 16) + a + 1); }

// A reader of the tree: it counts what it hears, as a replica's writer would look at it.
U64 heard = 0;
struct DirReactor : Arp::ArpVirtualSubnetStatusDir::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onVirtualSubnetIntfStatus(Orvan::IntfId) override { ++heard; }
};
struct IntfReactor : Arp::ArpVirtualSubnetIntfStatus::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onVirtualSubnet(Orvan::Prefix const&) override { ++heard; }
};

struct OurTree {
  Kel::Ptr<Arp::ArpVirtualSubnetStatusDir> dir = Arp::arpVirtualSubnetStatusDirFactory("vs");
  std::vector<Kel::Ptr<Kel::NotifieeBase>> reactors;

  explicit OurTree(U32 intfs) {
    reactors.push_back(new DirReactor(dir.ptr(), Kel::Hold::weak));
    for (U32 i = 0; i < intfs; ++i) {
      Kel::Ptr<Arp::ArpVirtualSubnetIntfStatus> intf = dir->virtualSubnetIntfStatusIs(Orvan::IntfId(0x10000000ull + i));
      reactors.push_back(new IntfReactor(intf.ptr(), Kel::Hold::weak));
      for (U32 s = 0; s < subnetsPerIntf; ++s) {
        Kel::Ptr<Arp::VirtualSubnetStatus> sub = intf->virtualSubnetIs(subnet(s));
        for (U32 a = 0; a < addrsPerSubnet; ++a) sub->ipAddrsIs(address(s, a), true);
      }
    }
  }
  void destroy() { dir = nullptr; }
};

// The bare cascade: the same three levels in standard containers, each removal told.
struct Listener {
  virtual ~Listener() = default;
  virtual void removed(U64 key) = 0;
};
struct Counting : Listener {
  void removed(U64) override { ++heard; }
};
struct BareSubnet {
  std::unordered_map<U32, bool> addrs;
};
struct BareIntf {
  std::unordered_map<U32, std::unique_ptr<BareSubnet>> subnets;
  Listener* listener;
  ~BareIntf() {
    while (!subnets.empty()) {
      auto it = subnets.begin();
      U32 const k = it->first;
      subnets.erase(it);
      listener->removed(k);
    }
  }
};
struct BareTree {
  std::unordered_map<U64, std::unique_ptr<BareIntf>> intfs;
  std::unique_ptr<Listener> listener = std::make_unique<Counting>();

  explicit BareTree(U32 n) {
    for (U32 i = 0; i < n; ++i) {
      auto intf = std::make_unique<BareIntf>();
      intf->listener = listener.get();
      for (U32 s = 0; s < subnetsPerIntf; ++s) {
        auto sub = std::make_unique<BareSubnet>();
        for (U32 a = 0; a < addrsPerSubnet; ++a) sub->addrs.emplace(address(s, a).valueNbo(), true);
        intf->subnets.emplace(subnet(s).hash(), std::move(sub));
      }
      intfs.emplace(0x10000000ull + i, std::move(intf));
    }
  }
  void destroy() {
    while (!intfs.empty()) {
      auto it = intfs.begin();
      U64 const k = it->first;
      std::unique_ptr<BareIntf> gone = std::move(it->second);
      intfs.erase(it);
      listener->removed(k);
    }
  }
};

template <class Tree>
double destroyTime(U32 intfs) {
  Tree tree(intfs);
  auto const start = std::chrono::steady_clock::now();
  tree.destroy();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ratio: time per member destroying 1,000 interfaces over that destroying 100; the goal is
// at most 1.3 for the directory (OurTree). The bare containers' ratio is the machine's share.
template <class Tree>
void BM_DestroyPairedRatio(benchmark::State& state) {
  constexpr U32 small = 100;
  constexpr U32 large = 1000;
  constexpr int smallRounds = 10;  // the same number of members on both sides
  double smallTime = 0, largeTime = 0;
  bool smallFirst = false;
  for (auto _ : state) {
    smallFirst = !smallFirst;
    if (smallFirst)
      for (int r = 0; r < smallRounds; ++r) smallTime += destroyTime<Tree>(small);
    double const l = destroyTime<Tree>(large);
    largeTime += l;
    if (!smallFirst)
      for (int r = 0; r < smallRounds; ++r) smallTime += destroyTime<Tree>(small);
    state.SetIterationTime(l);
  }
  double const perSmall = smallTime / double(membersOf(small) * smallRounds * state.iterations());
  double const perLarge = largeTime / double(membersOf(large) * state.iterations());
  state.counters["ns/member@100"] = perSmall * 1e9;
  state.counters["ns/member@1000"] = perLarge * 1e9;
  state.counters["ratio"] = perLarge / perSmall;
  state.SetItemsProcessed(S64(membersOf(large) * state.iterations()));
}
BENCHMARK(BM_DestroyPairedRatio<OurTree>)->Name("BM_VirtualSubnetDirDestroyPairedRatio")->UseManualTime();
BENCHMARK(BM_DestroyPairedRatio<BareTree>)->Name("BM_BareTreeDestroyPairedRatio")->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
