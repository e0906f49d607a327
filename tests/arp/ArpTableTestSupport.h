#pragma once
// The shared ARP table's tests: rows from their texts, and a fixture with a Quib root of the
// test's own, the writer's tables at "proc/arp" and "proc/vrf" (mounted write) and readers as
// second bindings of those paths.
#include "ArpTestSupport.h"

#include <KelDrumo/DrumoMap.h>
#include <KelTest/Fixture.h>
#include <KelTest/Shm.h>
#include <Orvan/ArpTable.h>
#include <Orvan/VrfIdMap.h>
#include <Orvan/VrfIdMapTypes.h>

#include <gtest/gtest.h>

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

}  // namespace ArpTest
