// Interface-type descriptors, the registry with its plug-in and test-mode paths, and the
// generic field access.
#include "IntfIdFixture.h"

#include "../plugins/IntfIdTestTypes.h"

#include <Orvan/IntfIdDesc.h>
#include <Orvan/IntfIdTrie.h>

#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace IntfIdTestSupport;
using Orvan::GenericIntfId;
using Orvan::IntfId;
using Orvan::IntfIdDesc;
using Orvan::IntfIdPart;

namespace {

// Returns the message of a Kel::RangeException, or a fixed text if nothing was thrown, so a
// missing exception shows up as a text mismatch. Other exception types pass through and fail the
// test.
template <class F>
std::string rangeError(F&& f) {
  try {
    f();
  } catch (Kel::RangeException const& e) {
    return e.message();
  }
  return "no exception";
}

// Leaves the plug-in's types registered, unlike TwoTypeTest. The base class supplies traces_,
// which the registration test reads.
class IntfIdDescTest : public KelTest::PlatformTest {};

TEST_F(IntfIdDescTest, KeysAndSmallTypes) {
  EXPECT_EQ(Orvan::SubIntfIdKey(2).value(), 2);
  EXPECT_EQ(Orvan::IntfIdPartKey(3).value(), 3);
  char const* const subText = "SubIntfIdKey::value < SubIntfIdKey::min or > SubIntfIdKey::max not allowed";
  char const* const partText = "IntfIdPartKey::value < IntfIdPartKey::min or > IntfIdPartKey::max not allowed";
  EXPECT_EQ(rangeError([] { Orvan::SubIntfIdKey k(3); }), subText);
  // A wide number cannot wrap into a valid key.
  EXPECT_EQ(rangeError([] { Orvan::SubIntfIdKey k(256); }), subText);
  EXPECT_EQ(rangeError([] { Orvan::IntfIdPartKey k(4); }), partText);
  // 259 is 0x103 and would become the valid key 3 if cut to eight bits before the check.
  EXPECT_EQ(rangeError([] { Orvan::IntfIdPartKey k(259); }), partText);
  EXPECT_EQ(valueToStrep(Orvan::SubIntfIdKey(1)), "1");  // found by argument-dependent lookup
  EXPECT_EQ(valueToStrep(Orvan::IntfIdPartKey(3)), "3");

  EXPECT_EQ(Orvan::ShortPrefix("Et123").text(), "Et123");
  EXPECT_EQ(rangeError([] { Orvan::ShortPrefix p("Et1234"); }), "ShortPrefix::bytes > 5 not allowed");
  std::ostringstream os;
  os << Orvan::ShortPrefix("Po");
  EXPECT_EQ(os.str(), "Po");

  IntfIdPart dot(16, false, ".");
  EXPECT_EQ(Orvan::valueToStrep(dot), "Value('Orvan::IntfIdPart', ** {'size': 16, 'zeroBased': False, 'separator': '.'})");
  EXPECT_EQ(Orvan::valueToStrep(IntfIdPart()), "Value('Orvan::IntfIdPart', ** {'size': 0, 'zeroBased': False, 'separator': ''})");
  EXPECT_TRUE(dot.isDot());
  // Only the first character of the separator counts: ".x" is a dot part, "-." is not.
  EXPECT_TRUE(IntfIdPart(1, true, ".x").isDot());
  EXPECT_FALSE(IntfIdPart(1, true, "").isDot());
  EXPECT_FALSE(IntfIdPart(1, true, "-.").isDot());
  EXPECT_EQ(dot, IntfIdPart(16, false, "."));
  // Each of these three parts differs from dot in one field, so equality has to look at all three.
  EXPECT_NE(dot, IntfIdPart(16, true, "."));
  EXPECT_NE(dot, IntfIdPart(15, false, "."));
  EXPECT_NE(dot, IntfIdPart(16, false, ".x"));

  EXPECT_EQ(Orvan::IntfIdDescConstantsInstance(126), Orvan::intfIdDescMaxTypeId);
  EXPECT_EQ(Orvan::IntfIdDescConstantsInstance(Kel::String8("intfIdDescMaxTypeId")), Orvan::intfIdDescMaxTypeId);
  EXPECT_EQ(rangeError([] { Orvan::IntfIdDescConstantsInstance(125); }), "IntfIdDescConstants");
  EXPECT_EQ(rangeError([] { Orvan::IntfIdDescConstantsInstance(Kel::String8("max")); }), "IntfIdDescConstants");
  EXPECT_EQ(Orvan::stringValue(Orvan::intfIdDescMaxTypeId), "intfIdDescMaxTypeId");
  // A cast can hold a number without a name. It prints with the number, while
  // IntfIdDescConstantsInstance refuses such a value.
  EXPECT_EQ(Orvan::stringValue(Orvan::IntfIdDescConstants(5)), "IntfIdDescConstants(5)");
  std::ostringstream constants;
  constants << Orvan::intfIdDescMaxTypeId;
  EXPECT_EQ(constants.str(), "intfIdDescMaxTypeId");
}

TEST_F(IntfIdDescTest, Descriptor) {
  // The arguments are the type id, the prefix of subtype 0 and the least number of parts.
  Kel::Ptr<IntfIdDesc> d = new IntfIdDesc(5, "Xy", 1);
  EXPECT_EQ(d->typeId(), 5);
  EXPECT_EQ(d->firstPrefix(), "Xy");
  EXPECT_EQ(d->minPart(), 1);
  EXPECT_EQ(d->prefix(0), "Xy");
  // A prefix that was not set reads as empty and does not throw.
  EXPECT_EQ(d->prefix(1), "");
  EXPECT_FALSE(d->hasPrefix(1));
  for (U8 i = 0; i < 4; ++i) EXPECT_EQ(d->part(i), IntfIdPart());

  // Shorthand for subtype 0, as the read through shortPrefixSubType(0) shows.
  d->shortPrefixIs("X");
  EXPECT_EQ(d->shortPrefix(), Orvan::ShortPrefix("X"));
  EXPECT_EQ(d->shortPrefixSubType(0), Orvan::ShortPrefix("X"));
  d->shortPrefixIs("Xz");
  EXPECT_EQ(d->shortPrefixSubType(0), Orvan::ShortPrefix("Xz"));
  // The asserted condition, with its parentheses escaped because death tests match a regular
  // expression. A short prefix may be as long as the prefix, so "Xz" passes for "Xy" and "Xyz"
  // aborts.
  char const* const tooLong = "shortPrefixSubType\\( subintfId \\).bytes\\(\\) <= prefix\\( subintfId \\).bytes\\(\\)";
  EXPECT_DEATH(d->shortPrefixIs("Xyz"), tooLong);
  // Without a prefix for the subtype, any short prefix is too long.
  EXPECT_DEATH(d->shortPrefixSubTypeIs(1, "M"), tooLong);
  // The order matters: the prefix has to be there before its short prefix is set.
  d->prefixIs(1, "Mgmt");
  d->shortPrefixSubTypeIs(1, "M");
  EXPECT_EQ(d->shortPrefixSubType(1), Orvan::ShortPrefix("M"));
  EXPECT_EQ(d->shortPrefixSubTypeDel(1), Orvan::ShortPrefix("M"));
  // Deleting returns what was there, and a second delete returns an empty value instead of
  // failing.
  EXPECT_EQ(d->shortPrefixSubTypeDel(1), Orvan::ShortPrefix());
  EXPECT_EQ(d->prefixDel(1), "Mgmt");
  EXPECT_EQ(d->prefixDel(1), "");
  // Without its prefix a subtype takes no short prefix; removing one is always allowed.
  d->prefixDel(0);
  EXPECT_DEATH(d->shortPrefixSubTypeIs(0, "Q"), tooLong);
  // The short prefix outlived its prefix, because the length is checked on setting and not when
  // the prefix goes. The aborted setter above ran in a child process and changed nothing here.
  EXPECT_EQ(d->shortPrefixSubTypeDel(0), Orvan::ShortPrefix("Xz"));

  d->partIs(2, IntfIdPart(8, true, "/"));
  EXPECT_EQ(d->partDel(2), IntfIdPart(8, true, "/"));
  EXPECT_EQ(d->part(2), IntfIdPart());

  char const* const typeIdText = "IntfIdDesc::typeId > Expr @IntfIdDesc:66 not allowed";
  EXPECT_EQ(rangeError([] { Kel::Ptr<IntfIdDesc>(new IntfIdDesc(127, "Z", 0)); }), typeIdText);
  // 126 is the highest id accepted, although the seven bits from bit 25 up could hold 127.
  EXPECT_EQ(rangeError([] { Kel::Ptr<IntfIdDesc>(new IntfIdDesc(255, "Z", 0)); }), typeIdText);
  EXPECT_EQ(Kel::Ptr<IntfIdDesc>(new IntfIdDesc(126, "Top", 0))->typeId(), 126);
}

// Types from the plug-in, loaded with the library before main().
TEST_F(IntfIdDescTest, PluginTypesAreThereAtLoad) {
  Kel::Ptr<Orvan::IntfIdMgr> mgr = registry();
  EXPECT_TRUE(mgr->initialized());
  EXPECT_FALSE(mgr->testMode());
  EXPECT_EQ(Orvan::IntfIdDescModvaneLoader::DefaultModvaneLoader()->kind(), "IntfIdModvane");
  // The context is the registry only while the plug-ins load.
  EXPECT_EQ(Orvan::IntfIdDescModvaneLoader::DefaultModvaneLoader()->context(), nullptr);
  for (U8 t : IntfIdTestTypes::types) {
    SCOPED_TRACE(unsigned(t));
    // Must be an ASSERT, so that a plug-in that was not loaded ends the test with this hint.
    ASSERT_NE(mgr->intfIdDesc(t), nullptr) << "the test plug-in was not loaded: MODVANE_PATH must name the "
                                              "build's modvane directory";
    EXPECT_NE(trie().typeIdPrefix(t), nullptr);
  }
  EXPECT_STREQ(trie().typeIdPrefix(IntfIdTestTypes::portChannel), "Port-Channel");
  // Type 1 is not among the plug-in's types, and an unregistered id gives null rather than an
  // error.
  EXPECT_EQ(trie().typeIdPrefix(1), nullptr);
  // Type id 10 starts at bit 25. Below it 3 and 1 fill one byte each, giving 0x0301.
  EXPECT_EQ(IntfId("Ethernet3/1").intfId(), (U64(10) << 25) | 0x0301u);
  // After start-up nothing may change outside test mode.
  EXPECT_DEATH(mgr->intfIdDescIs(new IntfIdDesc(40, "Late", 0)), "!initialized\\(\\) \\|\\| testMode\\(\\)");
  // Death tests run in a child process, so the registry of this process keeps its types for later
  // tests.
  EXPECT_DEATH(mgr->intfIdDescDel(IntfIdTestTypes::cpu), "!initialized\\(\\) \\|\\| testMode\\(\\)");
  // A second registry in the process.
  EXPECT_DEATH(new Orvan::IntfIdMgr("second"), "!trie");
}

struct Counter : Orvan::IntfIdMgr::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  using NotifieeConst::onIntfIdDesc;
  // Type ids in order of notification. Adding and removing both append, so one add and one removal
  // of type 40 give 40, 40.
  std::vector<U8> changed;
  int testModes = 0;
  void onIntfIdDesc(U8 typeId) override { changed.push_back(typeId); }
  void onTestMode() override { ++testModes; }
};

// Types registered at run time in test mode, beside the plug-in's.
TEST_F(IntfIdDescTest, RunTimeRegistrationInTestMode) {
  Kel::Ptr<Orvan::IntfIdMgr> mgr = registry();
  // Must exist before the scope below, or it would miss the switch to test mode that is counted
  // next.
  Kel::Ptr<Counter> counter = new Counter(mgr.ptr());
  // Keeping the plug-in's types lets Ethernet1 still convert and leaves Vlan in place for the
  // conflict at the end.
  RegistryScope scope(/*keepTypes=*/true);
  EXPECT_EQ(counter->testModes, 1);

  Kel::Ptr<IntfIdDesc> d = new IntfIdDesc(40, "Runtime", 1);
  d->partIs(0, IntfIdPart(10, false, "/"));
  // Taken just before the registration, to show that one added type causes exactly one rebuild.
  U64 generation = trie().generation();
  scope.add(d);
  EXPECT_EQ(trie().generation(), generation + 1);
  EXPECT_EQ(counter->changed, std::vector<U8>{40});
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "Registering " + Kel::valueToStrepOfRawPtr(d.ptr()) + " with typeId 40"));
  EXPECT_EQ(mgr->intfIdDesc(40), d);
  // 1023 is the largest value of the ten-bit part, and it lands in the lowest bits.
  EXPECT_EQ(IntfId("Runtime1023").intfId(), (U64(40) << 25) | 1023u);
  EXPECT_EQ(IntfId("Ethernet1").intfId(), (U64(10) << 25) | 1u);

  // The same object again: nothing, not even a rebuild.
  U64 version = mgr->version();
  mgr->intfIdDescIs(d);
  EXPECT_EQ(trie().generation(), generation + 1);
  EXPECT_EQ(mgr->version(), version);
  EXPECT_EQ(counter->changed.size(), 1u);

  // Removing a type that has none: null, no rebuild, no notification.
  EXPECT_EQ(mgr->intfIdDescDel(41), nullptr);
  EXPECT_EQ(trie().generation(), generation + 1);
  EXPECT_EQ(counter->changed.size(), 1u);

  // Removed, its names no longer convert; registered again, they do.
  EXPECT_EQ(mgr->intfIdDescDel(40), d);
  EXPECT_EQ(counter->changed, (std::vector<U8>{40, 40}));
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "Removing 0x0 with typeId 40"));
  EXPECT_THROW(IntfId("Runtime1"), Kel::RangeException);
  EXPECT_THROW((void)IntfId((U64(40) << 25) | 1u).stringValue(), Kel::RangeException);
  scope.add(d);
  EXPECT_EQ(IntfId("Runtime1").intfId(), (U64(40) << 25) | 1u);

  // A null descriptor is refused with an exception, while a conflicting one below aborts the
  // process.
  EXPECT_EQ(rangeError([&] { mgr->intfIdDescIs(nullptr); }),
            "null _intfIdDesc parameter to mutator for Orvan::IntfIdMgr::intfIdDesc not allowed\"");

  // A different descriptor under a type id in use is a plug-in's error.
  EXPECT_DEATH(mgr->intfIdDescIs(new IntfIdDesc(40, "Other", 1)),
               "typeId 40 prefix Other already in use with prefix Runtime(.|\n)*Assertion failed: IntfIdDesc: 0 ");
  // The conflict check also protects types that came from the plug-in, not just those added at run
  // time.
  EXPECT_DEATH(mgr->intfIdDescIs(new IntfIdDesc(IntfIdTestTypes::vlan, "Vl", 1)),
               "typeId 12 prefix Vl already in use with prefix Vlan");
}

// Only Pa and Pb are registered here, so the ids below follow from their descriptors.
class GenericIntfIdTest : public TwoTypeTest {};

TEST_F(GenericIntfIdTest, FieldAccess) {
  // The text runs from the highest part to the lowest: 2 is part 2, 3 is part 1, and 4 after the
  // dot is part 0.
  IntfId id("Pa2/3.4");
  EXPECT_EQ(GenericIntfId::typeId(id), 1);
  EXPECT_EQ(GenericIntfId::subType(id), 0);
  // The subtype is the top two bits, read as they are, so 3 can come back although SubIntfIdKey
  // refuses it.
  EXPECT_EQ(GenericIntfId::subType(IntfId(0xC000000000000000ull)), 3);
  EXPECT_EQ(GenericIntfId::part(id, 0), 4u);
  EXPECT_EQ(GenericIntfId::part(id, 2), 2u);
  EXPECT_EQ(GenericIntfId::parts(id), 3);
  // Counts the parts present in this id, not the three that the descriptor allows.
  EXPECT_EQ(GenericIntfId::parts(IntfId("Pa3")), 1);
  EXPECT_EQ(GenericIntfId::partIs(id, 1, 9), IntfId("Pa2/9.4"));
  EXPECT_EQ(GenericIntfId::part(GenericIntfId::partIs(id, 0, 65535), 0), 65535u);
  // Not masked: the spill changes part 2 as well.
  EXPECT_EQ(GenericIntfId::partIs(id, 1, 0x105), IntfId("Pa3/5.4"));
  // 0x12000000 holds type id 9, which is not registered. Counting parts needs the descriptor,
  // whereas the plain field reads above do not.
  EXPECT_DEATH(GenericIntfId::parts(IntfId(0x0000000012000000ull)), "r != nullptr");

  GenericIntfId g(id);
  // Prints the raw number instead of the name: 4 << 32, plus 1 << 25, plus 0x0203 is 17213424131.
  EXPECT_EQ(Orvan::valueToStrep(g), "17213424131");
  EXPECT_EQ(g, GenericIntfId(IntfId("Pa2/3.4")));
  EXPECT_LT(GenericIntfId(IntfId(1)), g);
  EXPECT_EQ(g.hash(), id.hash());
}

TEST_F(GenericIntfIdTest, TypeIdIsKeepsTheSlashPartsOnly) {
  // Slash parts in bits 0..24, a dot part and subtype 1; no type needs to be registered.
  U64 const id = 0x4000ABCD1FFFFFFFull;
  for (unsigned t = 0; t <= 126; ++t) {
    SCOPED_TRACE(t);
    IntfId out = GenericIntfId::typeIdIs(IntfId(id), U8(t));
    // The low 25 bits stay. The old type id 15, the dot part 0xABCD and the subtype are all
    // dropped.
    EXPECT_EQ(out.intfId(), 0x1FFFFFFull | (U64(t) << 25));
    EXPECT_EQ(GenericIntfId::typeId(out), t);
    EXPECT_EQ(GenericIntfId::subType(out), 0);
  }
  traces_->clear();
  IntfId pa("Pa2/3.4");
  // The slash parts 2/3 are the bits 0x0203, which Pb reads as its single part 515. The .4 is
  // lost, so converting back cannot restore the name.
  EXPECT_EQ(GenericIntfId::typeIdIs(pa, 2), IntfId("Pb515"));
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "Converting Pa2/3.4"));
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "Converted Pa2/3.4"));
}

}  // namespace
