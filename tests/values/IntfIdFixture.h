#pragma once
// Interface-type registries for the identifier tests. The registry is one per process and
// holds the test plug-in's types from the start; a scope switches it to test mode, takes
// those types out for its length and puts them back afterwards.
#include <Orvan/IntfIdDesc.h>
#include <Orvan/IntfIdTrie.h>

#include <KelTest/Fixture.h>

#include <vector>

namespace IntfIdTestSupport {

inline Kel::Ptr<Orvan::IntfIdMgr> registry() { return Kel::Entity::singleton<Orvan::IntfIdMgr>(); }
inline Orvan::IntfIdTrie const& trie() { return *Orvan::IntfIdTrie::trie(); }

class RegistryScope {
 public:
  // keepTypes: leave the plug-in's types in place and only add to them.
  explicit RegistryScope(bool keepTypes = false)
      : mgr_(registry()), testMode_(mgr_->testMode()), keepTypes_(keepTypes) {
    mgr_->testModeIs(true);
    if (keepTypes_) return;
    for (auto it = mgr_->intfIdDescIter(); it.valid(); ++it) saved_.push_back(it.value());
    mgr_->intfIdDescDelAll();
  }
  ~RegistryScope() {
    if (keepTypes_) {
      for (U8 t : added_) mgr_->intfIdDescDel(t);
    } else {
      mgr_->intfIdDescDelAll();
      for (auto const& d : saved_) mgr_->intfIdDescIs(d);
    }
    mgr_->testModeIs(testMode_);
  }
  RegistryScope(RegistryScope const&) = delete;
  RegistryScope& operator=(RegistryScope const&) = delete;

  // Registered now, removed again when the scope ends.
  void add(Kel::Ptr<Orvan::IntfIdDesc> const& d) {
    mgr_->intfIdDescIs(d);
    added_.push_back(d->typeId());
  }
  Orvan::IntfIdMgr& mgr() const { return *mgr_; }

 private:
  Kel::Ptr<Orvan::IntfIdMgr> mgr_;
  bool testMode_;
  bool keepTypes_;
  std::vector<Kel::Ptr<Orvan::IntfIdDesc>> saved_;
  std::vector<U8> added_;
};

// Type 1, Pa: part 0 a dot part of 16 bits, parts 1 and 2 slash parts of 8 bits, none
// zero-based, at least one part.
inline Kel::Ptr<Orvan::IntfIdDesc> typePa(char const* shortPrefix = nullptr) {
  Kel::Ptr<Orvan::IntfIdDesc> d = new Orvan::IntfIdDesc(1, "Pa", 1);
  if (shortPrefix) d->shortPrefixIs(shortPrefix);
  d->partIs(0, Orvan::IntfIdPart(16, false, "."));
  d->partIs(1, Orvan::IntfIdPart(8, false, "/"));
  d->partIs(2, Orvan::IntfIdPart(8, false, "/"));
  return d;
}

// Type 2, Pb: one zero-based slash part of 12 bits, no part needed.
inline Kel::Ptr<Orvan::IntfIdDesc> typePb() {
  Kel::Ptr<Orvan::IntfIdDesc> d = new Orvan::IntfIdDesc(2, "Pb", 0);
  d->partIs(0, Orvan::IntfIdPart(12, true, "/"));
  return d;
}

// The registry holds exactly the two types Pa and Pb.
class TwoTypeTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    scope_ = std::make_unique<RegistryScope>();
    scope_->add(typePa());
    scope_->add(typePb());
  }
  void TearDown() override {
    scope_.reset();
    PlatformTest::TearDown();
  }
  std::unique_ptr<RegistryScope> scope_;
};

}  // namespace IntfIdTestSupport
