#pragma once
// The VRF tests' fixture: a Quib root of the test's own, the writer's Status at "proc/vrf"
// (mounted write) and readers as second bindings of that path.
#include <KelDrumo/DrumoMap.h>
#include <KelTest/Fixture.h>
#include <KelTest/Shm.h>
#include <KelTest/Time.h>
#include <Orvan/VrfIdMap.h>
#include <Orvan/VrfIdMapTypes.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace VrfTest {

using namespace Vrf::VrfIdMap;

class VrfFixture : public KelTest::PlatformTest {
 protected:
  // The Status of the table's writer.
  Kel::Ptr<Status> writerStatus(U32 capacity = 2048) {
    KelDrumo::mountIs("proc/vrf", KelDrumo::Mode::write, capacity);
    Kel::Ptr<Status> s = statusFactory("vrf");
    s->parentIs(proc_.ptr());
    return s;
  }
  // Another binding of the same table: a reader, fed at later loop turns.
  Kel::Ptr<Status> readerStatus() {
    Kel::Ptr<Status> s = statusFactory("vrf");
    s->parentIs(readerProc_.ptr());
    return s;
  }
  KelTest::ShmSandbox shm_;
  Kel::Ptr<Kel::Entity> proc_ = new Kel::Entity("proc");
  Kel::Ptr<Kel::Entity> readerProc_ = new Kel::Entity("proc");
};

// The rows of a table as identifier -> name.
inline std::map<U32, std::string> rowsOf(Status const& s) {
  std::map<U32, std::string> out;
  for (auto it = s.vrfIdToNameIter(); it.valid(); s.vrfIdToNameIterInc(it)) out[it.key().value()] = it.row().nameString();
  return out;
}

// A name map as name -> identifier.
inline std::map<std::string, U32> namesOf(NameToIdMap const& m) {
  std::map<std::string, U32> out;
  for (auto it = m.vrfNameToIdIter(); it.valid(); ++it) out[it.key()] = it.value().value();
  return out;
}

}  // namespace VrfTest
