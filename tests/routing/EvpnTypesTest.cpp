#include <Orvan/EvpnTypes.h>

#include <Kel/Exception.h>

#include "RoutingTest.h"

#include <array>

using RoutingTest::rangeError;
using RoutingTest::streamed;
using namespace Evpn;

namespace {

using Words = std::array<U16, Esid::words>;

Esid esid(Words const& w) {
  Esid e;
  for (U32 i = 0; i < Esid::words; ++i) e.wordIs(i, w[i]);
  return e;
}

TEST(Esid, Texts) {
  struct Case {
    char const* text;
    Words words;
    char const* printed;
  };
  Case const accepted[] = {
      {"01:02:03:04:05:06:07:08:09:0a", {0x0102, 0x0304, 0x0506, 0x0708, 0x090a}, "0102:0304:0506:0708:090a"},
      {"01-02-03-04-05-06-07-08-09-0A", {0x0102, 0x0304, 0x0506, 0x0708, 0x090a}, "0102:0304:0506:0708:090a"},
      {"0102.0304.0506.0708.090a", {0x0102, 0x0304, 0x0506, 0x0708, 0x090a}, "0102:0304:0506:0708:090a"},
      {"1:2:3:4:5", {1, 2, 3, 4, 5}, "0001:0002:0003:0004:0005"},
      {"0:0:0:0:0", {0, 0, 0, 0, 0}, "0000:0000:0000:0000:0000"},
      {"000000001:2:3:4:5", {1, 2, 3, 4, 5}, "0001:0002:0003:0004:0005"},
      {"ffff:FFFF:ffff:ffff:ffff", {0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, "ffff:ffff:ffff:ffff:ffff"},
      {"ff:ff:ff:ff:ff:ff:ff:ff:ff:ff", {0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, "ffff:ffff:ffff:ffff:ffff"},
      {"1:2:3:4:5:6:7:8:9:a", {0x0102, 0x0304, 0x0506, 0x0708, 0x090a}, "0102:0304:0506:0708:090a"},
  };
  for (auto const& c : accepted) {
    SCOPED_TRACE(c.text);
    Esid e = Esid::max;
    e.stringValueIs(c.text);
    EXPECT_EQ(e, esid(c.words));
    EXPECT_EQ(e.stringValue(), c.printed);
    EXPECT_EQ(streamed(e), c.printed);
    Esid back;
    back.stringValueIs(e.stringValue());
    EXPECT_EQ(back, e);
    Kel::String8 const text(c.text);
    auto it = text.cbegin();
    Esid seq;
    sequenceToValue(it, text.cend(), &seq);
    EXPECT_EQ(seq, e);
    EXPECT_EQ(it, text.cend());
  }
  char const* const refused[] = {
      "",
      "1",
      "1:",
      "1:2:3:4",
      "1:2:3:4:5:6",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8:9:a:b",
      "1:2:3:4:5:",
      "01:02-03:04:05",
      "1/2/3/4/5",
      "1::2:3:4:5",
      ":1:2:3:4:5",
      "10000:2:3:4:5",
      "000010000:2:3:4:5",
      "1:2:3:4:5:6:7:8:9:100",  // ten groups hold octets only
      "1:2:3:4:5:6:7:100:9:a",
      "100:2:3:4:5:6:7:8:9:a",
      "g:2:3:4:5",
      " 1:2:3:4:5",
      "1:2:3:4:5 ",
      "1:2:3:4:-5",
  };
  Esid const before = esid({9, 8, 7, 6, 5});
  for (auto text : refused) {
    SCOPED_TRACE(text);
    Esid e = before;
    EXPECT_EQ(rangeError([&] { e.stringValueIs(text); }), "Invalid ESI");
    EXPECT_EQ(e, before);
    Kel::String8 const t(text);
    auto it = t.cbegin();
    EXPECT_EQ(rangeError([&] { sequenceToValue(it, t.cend(), &e); }), "Invalid ESI");
    EXPECT_EQ(e, before);
    EXPECT_EQ(it, t.cbegin());
    EsiOrNone n;
    EXPECT_EQ(rangeError([&] { n.stringValueIs(text); }), "Invalid ESI");
    EXPECT_EQ(n, EsiOrNone());
  }
}

TEST(Esid, OctetsWordsAndTheirErrors) {
  Esid e;
  e.stringValueIs("01:02:03:04:05:06:07:08:09:0a");
  EXPECT_EQ(e.type(), 1);
  EXPECT_EQ(e.byte(9), 0x0a);
  e.byteIs(9, 0xff);
  EXPECT_EQ(e.word(4), 0x09ff);
  e.typeIs(3);
  EXPECT_EQ(e.word(0), 0x0302);
  EXPECT_EQ(rangeError([&] { e.byte(10); }), "Esid::byte: index out of range");
  EXPECT_EQ(rangeError([&] { e.byteIs(10, 0); }), "Esid::byteIs: index out of range");
  EXPECT_EQ(rangeError([&] { e.word(5); }), "Esid::word: index out of range");
  EXPECT_EQ(rangeError([&] { e.wordIs(5, 0); }), "Esid::wordIs: index out of range");
  Esid const kept = e;
  try {
    e.wordDel(0);
    FAIL();
  } catch (Kel::NondeletableAttrException const& x) {
    EXPECT_EQ(x.message(), "Esid::word");
  }
  try {
    e.byteDel(0);
    FAIL();
  } catch (Kel::NondeletableAttrException const& x) {
    EXPECT_EQ(x.message(), "Esid::byte");
  }
  EXPECT_EQ(e, kept);
  EXPECT_EQ(Esid(), Esid::zero);
  EXPECT_EQ(Esid::max.stringValue(), "ffff:ffff:ffff:ffff:ffff");
}

TEST(Esid, OrdersFromOctetZero) {
  Esid const a = esid({0x0001, 0xffff, 0xffff, 0xffff, 0xffff});
  Esid const b = esid({0x0100, 0, 0, 0, 0});
  EXPECT_LT(a, b);
  EXPECT_LE(a, b);
  EXPECT_GT(b, a);
  EXPECT_GE(b, a);
  EXPECT_LT(Esid::zero, a);
  EXPECT_LT(b, Esid::max);
  EXPECT_LE(a, a);
  EXPECT_FALSE(a < a);
}

// One-at-a-time over octets 1, 0, 3, 2, ..., written out independently.
U32 referenceHash(Esid const& e) {
  U32 h = 0;
  for (U32 w = 0; w < Esid::words; ++w) {
    for (U8 b : {U8(e.word(w)), U8(e.word(w) >> 8)}) {
      h += b;
      h += h << 10;
      h ^= h >> 6;
    }
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

TEST(Esid, Hash) {
  EXPECT_EQ(Esid::zero.hash(), 0u);
  for (Words const& w : {Words{1, 2, 3, 4, 5}, Words{0x0102, 0x0304, 0x0506, 0x0708, 0x090a},
                         Words{0xffff, 0, 0xffff, 0, 0xabcd}}) {
    EXPECT_EQ(esid(w).hash(), referenceHash(esid(w)));
  }
  EXPECT_NE(esid({0x0102, 0, 0, 0, 0}).hash(), esid({0x0201, 0, 0, 0, 0}).hash());
}

TEST(EsiOrNone, NoneUntilSet) {
  EsiOrNone n;
  EXPECT_TRUE(n.none());
  EXPECT_EQ(n.value(), Esid::zero);
  EXPECT_EQ(streamed(n), "Value('Evpn::EsiOrNone', ** {'value': 0000:0000:0000:0000:0000, 'none': True})");
  n.stringValueIs("0:0:0:0:0");
  EXPECT_FALSE(n.none());
  EXPECT_EQ(n.value(), Esid::zero);
  EXPECT_NE(n, EsiOrNone());
  EXPECT_EQ(streamed(n), "Value('Evpn::EsiOrNone', ** {'value': 0000:0000:0000:0000:0000, 'none': False})");
  EXPECT_EQ(rangeError([&] { n.stringValueIs("none"); }), "Invalid ESI");
  EsiOrNone m;
  m.valueIs(esid({1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.none());
  EXPECT_EQ(streamed(m), "Value('Evpn::EsiOrNone', ** {'value': 0001:0002:0003:0004:0005, 'none': False})");
  // The ESI decides first, then none: the order agrees with equality.
  EXPECT_LT(n, EsiOrNone());
  EXPECT_LT(EsiOrNone(), m);
  EXPECT_LT(n, m);
  EXPECT_FALSE(m < m);
}

TEST(DFElectionHoldTime, RangeAndTexts) {
  char const* const rangeText =
      "DFElectionHoldTime::value < DFElectionHoldTime::min or > DFElectionHoldTime::max not allowed";
  DFElectionHoldTime t;
  EXPECT_EQ(t.value(), 3);
  EXPECT_EQ(streamed(t), "3");
  EXPECT_EQ(DFElectionHoldTime(1).value(), 1);
  EXPECT_EQ(DFElectionHoldTime(1800).value(), 1800);
  EXPECT_EQ(rangeError([] { DFElectionHoldTime(0); }), rangeText);
  EXPECT_EQ(rangeError([] { DFElectionHoldTime(1801); }), rangeText);
  struct Case {
    char const* text;
    U16 value;
  };
  for (Case const& c : {Case{"1", 1}, Case{"1800", 1800}, Case{"0003", 3}, Case{"900", 900}}) {
    SCOPED_TRACE(c.text);
    t.stringValueIs(c.text);
    EXPECT_EQ(t.value(), c.value);
    EXPECT_EQ(streamed(t), std::to_string(c.value));
  }
  struct Refused {
    char const* text;
    char const* error;
  };
  for (Refused const& c : {Refused{"0", rangeText}, Refused{"1801", rangeText}, Refused{"4294967297", rangeText},
                           Refused{"", "Invalid DFElectionHoldTime"}, Refused{"x", "Invalid DFElectionHoldTime"},
                           Refused{"5 ", "Invalid DFElectionHoldTime"}, Refused{"-5", "Invalid DFElectionHoldTime"}}) {
    SCOPED_TRACE(c.text);
    DFElectionHoldTime kept(900);
    EXPECT_EQ(rangeError([&] { kept.stringValueIs(c.text); }), c.error);
    EXPECT_EQ(kept.value(), 900);
  }
  Kel::String8 const text("17,rest");
  auto it = text.cbegin();
  sequenceToValue(it, text.cend(), &t);
  EXPECT_EQ(t.value(), 17);
  EXPECT_EQ(Kel::String8(it, text.cend()), ",rest");
}

TEST(Etid, DefaultIsMaxAndTexts) {
  EXPECT_EQ(Etid(), Etid(Etid::max));
  EXPECT_EQ(streamed(Etid()), "4294967295");
  EXPECT_EQ(Etid(7).hash(), 7u);
  EXPECT_LT(Etid(Etid::zero), Etid());
  Etid e;
  for (auto text : {"0", "4294967295", "00042"}) {
    SCOPED_TRACE(text);
    e.stringValueIs(text);
    Etid back;
    back.stringValueIs(streamed(e));
    EXPECT_EQ(back, e);
  }
  EXPECT_EQ(e.value(), 42u);
  for (auto text : {"", "4294967296", "99999999999999999999", "1x", " 1", "+1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rangeError([&] { e.stringValueIs(text); }), "Invalid Etid");
    EXPECT_EQ(e.value(), 42u);
  }
}

TEST(EvpnEnumerations, ConvertMembersOnly) {
  using enum MultihomeMode;
  using enum EncapType;
  for (auto name : {"multihomeModeUnknown", "multihomeModeAllActive", "multihomeModeSingleActive"}) {
    SCOPED_TRACE(name);
    MultihomeMode const m = MultihomeModeInstance(Kel::String8(name));
    EXPECT_EQ(stringValue(m), name);
    EXPECT_EQ(MultihomeModeInstance(U32(m)), m);
  }
  for (auto name : {"encapUnknown", "encapVxlan", "encapMpls"}) {
    SCOPED_TRACE(name);
    EncapType const t = EncapTypeInstance(Kel::String8(name));
    EXPECT_EQ(stringValue(t), name);
    EXPECT_EQ(EncapTypeInstance(U32(t)), t);
  }
  EXPECT_EQ(rangeError([] { MultihomeModeInstance(3u); }), "MultihomeMode");
  EXPECT_EQ(rangeError([] { MultihomeModeInstance(Kel::String8("multihomemodeallactive")); }), "MultihomeMode");
  EXPECT_EQ(rangeError([] { EncapTypeInstance(3u); }), "EncapType");
  EXPECT_EQ(rangeError([] { EncapTypeInstance(Kel::String8("encapvxlan")); }), "EncapType");
  EXPECT_EQ(stringValue(EncapType(7)), "EncapType(7)");
  EXPECT_EQ(stringValue(MultihomeMode(9)), "MultihomeMode(9)");
  EXPECT_EQ(streamed(encapMpls), "encapMpls");
  EXPECT_EQ(streamed(multihomeModeAllActive), "multihomeModeAllActive");
}

using Orvan::MplsLabel;
using Vxlan::VniOrNone;

std::string octets(Kel::String8 const& s) {
  std::string out;
  for (unsigned char c : s) out += Kel::format("%02x ", c);
  return out;
}

TEST(EncapTypeLabel, Texts) {
  struct Case {
    char const* name;
    EncapTypeLabel label;
    U32 storage;
    char const* text;
    char const* dotted;
    char const* noSpace;
    char const* wire;
  };
  EncapTypeLabel vni100, vniMax, label16, labelMax, unknown;
  vni100.vxlanVniIs(VniOrNone(100));
  vniMax.vxlanVniIs(VniOrNone(0xFFFFFF));
  label16.mplsLabelIs(MplsLabel(16));
  labelMax.mplsLabelIs(MplsLabel(MplsLabel::max));
  unknown.storageIs(0x03000001);
  Case const cases[] = {
      {"vni 100", vni100, 0x01000064, "VNI: 100", "VNI: 0.0.100", "vni=100", "00 00 64 "},
      {"largest vni", vniMax, 0x01FFFFFF, "VNI: 16777215", "VNI: 255.255.255", "vni=16777215", "ff ff ff "},
      {"label 16", label16, 0x02000100, "MplsLabel: 16", "MplsLabel: 16", "mplsLabel=16", "00 01 00 "},
      {"largest label", labelMax, 0x02FFFFF0, "MplsLabel: 1048575", "MplsLabel: 1048575", "mplsLabel=1048575",
       "ff ff f0 "},
      {"invalid", EncapTypeLabel(), 0, "Invalid", "Invalid", "invalid", "00 00 00 "},
      {"type code 3", unknown, 0x03000001, "", "", "", "00 00 01 "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.label.storage(), c.storage);
    EXPECT_EQ(c.label.stringValue(false), c.text);
    EXPECT_EQ(c.label.stringValue(), c.text);
    EXPECT_EQ(c.label.toStrep(), c.text);
    EXPECT_EQ(c.label.stringValue(true), c.dotted);
    EXPECT_EQ(c.label.toStrepNoSpace(), c.noSpace);
    EXPECT_EQ(c.label.serialize().size(), 3u);
    EXPECT_EQ(octets(c.label.serialize()), c.wire);
    EXPECT_EQ(streamed(c.label), std::to_string(c.storage));
  }
}

TEST(EncapTypeLabel, EmptyValuesGiveTheInvalidLabel) {
  EncapTypeLabel label(0x01000064);
  label.vxlanVniIs(VniOrNone());
  EXPECT_EQ(label.storage(), 0u);
  EXPECT_TRUE(label.isInvalid());
  label.storageIs(0x02000100);
  label.mplsLabelIs(MplsLabel(MplsLabel::null));
  EXPECT_EQ(label.storage(), 0u);
  EXPECT_EQ(label.vxlanVni(), VniOrNone());
  EXPECT_EQ(label.mplsLabel(), MplsLabel(MplsLabel::null));
  EXPECT_EQ(label.encapType(), EncapType::encapUnknown);
}

TEST(EncapTypeLabel, RefusesALabelBeyondTwentyBits) {
  EncapTypeLabel label;
  label.mplsLabelIs(MplsLabel(16));
  // The wildcard shifted by 4 would turn the type code from 2 into 0x12.
  EXPECT_EQ(rangeError([&] { label.mplsLabelIs(MplsLabel(MplsLabel::any)); }),
            "EncapTypeLabel::mplsLabelIs: label does not fit 20 bits");
  EXPECT_EQ(label.storage(), 0x02000100u);
  EXPECT_EQ(label.encapType(), EncapType::encapMpls);
  EXPECT_EQ(label.mplsLabel(), MplsLabel(16));
}

TEST(EncapTypeLabel, FieldsOrderAndHash) {
  EncapTypeLabel label;
  label.vxlanVniIs(VniOrNone(5000));
  EXPECT_EQ(label.encapTypeRaw(), 1);
  EXPECT_EQ(label.encapType(), EncapType::encapVxlan);
  EXPECT_EQ(label.value(), 5000u);
  EXPECT_EQ(label.vxlanVni(), VniOrNone(5000));
  EXPECT_FALSE(label.isInvalid());
  label.valueIs(0xAB123456);  // only the low 24 bits
  EXPECT_EQ(label.storage(), 0x01123456u);
  label.encapTypeRawIs(3);
  EXPECT_EQ(label.storage(), 0x03123456u);
  EXPECT_EQ(label.stringValue(), "");
  label.encapTypeRawIs(2);
  EXPECT_EQ(label.mplsLabel(), MplsLabel(0x12345));

  // By type first, then by the 24-bit field.
  EXPECT_LT(EncapTypeLabel(0x01FFFFFF), EncapTypeLabel(0x02000000));
  EXPECT_LE(EncapTypeLabel(0x01000001), EncapTypeLabel(0x01000002));
  EXPECT_GT(EncapTypeLabel(0x02000000), EncapTypeLabel(0x01FFFFFF));
  EXPECT_GE(EncapTypeLabel(7), EncapTypeLabel(7));
  EXPECT_EQ(EncapTypeLabel(7), EncapTypeLabel(7));
  EXPECT_NE(EncapTypeLabel(7), EncapTypeLabel(8));

  // One-at-a-time over the storage, least significant octet first, written out here.
  for (U32 storage : {0u, 0x01000064u, 0x02FFFFF0u, 0xFFFFFFFFu}) {
    U32 h = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      h += (storage >> shift) & 0xFF;
      h += h << 10;
      h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    EXPECT_EQ(EncapTypeLabel(storage).hash(), h) << storage;
  }
}

using EncapTypeLabelDeathTest = ::testing::Test;

TEST_F(EncapTypeLabelDeathTest, AskingForTheOtherKindStops) {
  EncapTypeLabel vxlan;
  vxlan.vxlanVniIs(VniOrNone(100));
  EncapTypeLabel mpls;
  mpls.mplsLabelIs(MplsLabel(16));
  EXPECT_DEATH(vxlan.mplsLabel(), "EvpnTypes: encapType\\(\\) == encapMpls\\(\\)");
  EXPECT_DEATH(mpls.vxlanVni(), "EvpnTypes: encapType\\(\\) == encapVxlan\\(\\)");
  EncapTypeLabel const other(0x03000000);
  EXPECT_DEATH(other.vxlanVni(), "EvpnTypes: encapType\\(\\) == encapVxlan\\(\\)");
  EXPECT_DEATH(other.mplsLabel(), "EvpnTypes: encapType\\(\\) == encapMpls\\(\\)");
}

}  // namespace
