#pragma once
// The shared ARP table's tests: rows from their texts, and a fixture with a Quib root of the
// test's own, the writer's tables at "proc/arp" and "proc/vrf" (mounted write) and readers as
// second bindings of those paths.
#include "ArpTestSupport.h"

#include <KelDrumo/DrumoMap.h>
#include <KelTest/Fixture.h>
#include <KelTest/Shm.h>
#include <Orvan/ArpShimSm.h>
#include <Orvan/ArpTable.h>
#include <Orvan/NeighborDir.h>
#include <Orvan/VrfIdMap.h>
#include <Orvan/VrfIdMapTypes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ArpTest {

using Arp::Table::ArpKey;
using Row = Arp::Table::ArpEntry;
using ArpStatus = Arp::Table::Status;
using Vrf::VrfIdMap::VrfId;

// An interface the test plug-in does not register (type 40).
constexpr U64 unnamedIntf = (U64(40) << 25) | 7;

inline ArpKey key(U32 vrf, char const* intfName, char const* addr) {
  return ArpKey(VrfId(vrf), intf(intfName), gen(addr));
}
inline Row row(U32 vrf, char const* intfName, char const* addr, char const* macText, bool isStatic = false,
               bool isHostRoute = false) {
  return Row(key(vrf, intfName, addr), mac(macText), isStatic, isHostRoute);
}

class ArpTableFixture : public KelTest::PlatformTest {
 protected:
  Kel::Ptr<ArpStatus> arpWriter(U32 capacity = 1024) {
    KelDrumo::mountIs("proc/arp", KelDrumo::Mode::write, capacity);
    Kel::Ptr<ArpStatus> s = Arp::Table::statusFactory("arp");
    s->parentIs(proc_.ptr());
    return s;
  }
  Kel::Ptr<ArpStatus> arpReader() {
    Kel::Ptr<ArpStatus> s = Arp::Table::statusFactory("arp");
    s->parentIs(readerProc_.ptr());
    return s;
  }
  Kel::Ptr<Vrf::VrfIdMap::Status> vrfWriterStatus() {
    KelDrumo::mountIs("proc/vrf", KelDrumo::Mode::write, 2048);
    Kel::Ptr<Vrf::VrfIdMap::Status> s = Vrf::VrfIdMap::statusFactory("vrf");
    s->parentIs(proc_.ptr());
    return s;
  }
  Kel::Ptr<Vrf::VrfIdMap::Status> vrfReader() {
    Kel::Ptr<Vrf::VrfIdMap::Status> s = Vrf::VrfIdMap::statusFactory("vrf");
    s->parentIs(readerProc_.ptr());
    return s;
  }
  KelTest::ShmSandbox shm_;
  Kel::Ptr<Kel::Entity> proc_ = new Kel::Entity("proc");
  Kel::Ptr<Kel::Entity> readerProc_ = new Kel::Entity("proc");
};

// One shim's world below an entity path of its own: the ARP and VRF tables at "<root>/arp" and
// "<root>/vrf" with their writer (unless another process writes them), reader bindings of
// both, the two directories, and the shim on the readers once made.
struct ShimWorld {
  explicit ShimWorld(std::string const& root, bool writes = true)
      : proc(new Kel::Entity(root)), readerProc(new Kel::Entity(root)) {
    if (writes) {
      KelDrumo::mountIs(root + "/arp", KelDrumo::Mode::write, 1024);
      KelDrumo::mountIs(root + "/vrf", KelDrumo::Mode::write, 2048);
      arp = Arp::Table::statusFactory("arp");
      arp->parentIs(proc.ptr());
      vrf = Vrf::VrfIdMap::statusFactory("vrf");
      vrf->parentIs(proc.ptr());
      names = Vrf::VrfIdMap::writerFactory(vrf, "writer-" + root);
    }
    arpR = Arp::Table::statusFactory("arp");
    arpR->parentIs(readerProc.ptr());
    vrfR = Vrf::VrfIdMap::statusFactory("vrf");
    vrfR->parentIs(readerProc.ptr());
  }
  Kel::Ptr<Arp::ArpShimSm> shimIs(Kel::String8 const& vrfOfInterest = "", bool v4 = true, bool v6 = true) {
    shim = Arp::arpShimSmFactory(arpR, vrfR, vrfOfInterest, v4, v6, dflt, vrfs);
    return shim;
  }

  Kel::Ptr<Kel::Entity> proc, readerProc;
  Kel::Ptr<ArpStatus> arp, arpR;
  Kel::Ptr<Vrf::VrfIdMap::Status> vrf, vrfR;
  Kel::Ptr<Vrf::VrfIdMap::Writer> names;
  Kel::Ptr<Arp::NeighborDir> dflt = Arp::neighborDirFactory("default");
  Kel::Ptr<Arp::ArpVrfStatusDir> vrfs = Arp::arpVrfStatusDirFactory("vrfs");
  Kel::Ptr<Arp::ArpShimSm> shim;

  ShimWorld(ShimWorld const&) = delete;
  ShimWorld& operator=(ShimWorld const&) = delete;
};

// "Ethernet1[10.0.0.1=0000.0000.0001 2001:db8::1=0000.0000.0002S]": interfaces and entries in
// name order, S for a static entry.
inline std::string dirText(Arp::NeighborDir const& d) {
  std::vector<std::string> intfs;
  for (auto it = d.arpIntfStatusIter(); it.valid(); ++it) {
    std::vector<std::string> entries;
    for (auto e = it.value()->arpEntryIter(); e.valid(); ++e)
      entries.push_back(e.key().stringValue() + "=" + e.value().ethAddr().displayString() +
                        (e.value().isStatic() ? "S" : ""));
    for (auto e = it.value()->ip6NeighborEntryIter(); e.valid(); ++e)
      entries.push_back(e.key().stringValue() + "=" + e.value().ethAddr().displayString() +
                        (e.value().isStatic() ? "S" : ""));
    std::sort(entries.begin(), entries.end());
    std::string text = it.key() + "[";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? " " : "") + entries[i];
    intfs.push_back(text + "]");
  }
  std::sort(intfs.begin(), intfs.end());
  std::string out;
  for (size_t i = 0; i < intfs.size(); ++i) out += (i ? " " : "") + intfs[i];
  return out;
}

// "default{...} red{...}": the default directory (when given), then each VRF's in name order.
inline std::string dirsText(Arp::NeighborDir const* dflt, Arp::ArpVrfStatusDir const* vrfs) {
  std::vector<std::string> parts;
  if (vrfs)
    for (auto it = vrfs->vrfStatusIter(); it.valid(); ++it) parts.push_back(it.key() + "{" + dirText(*it.value()) + "}");
  std::sort(parts.begin(), parts.end());
  std::string out = dflt ? "default{" + dirText(*dflt) + "}" : "";
  for (std::string const& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

}  // namespace ArpTest
