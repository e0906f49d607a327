// Included first and alone: the option types stand without any packet access module.
#include <Orvan/IpSocketTypes.h>

#include <gtest/gtest.h>

#include <string>

#include "../values/ValueTestUtil.h"

namespace {

using namespace Orvan;
using ValueTest::printed;
using ValueTest::rangeText;

// Every member by name and number, both ways; the members are written out here, apart from
// the library's table.
TEST(IpSocketTypes, MembersConvertBothWays) {
  // A row holds only the name and number, so one row type serves both tables below and each loop
  // picks the type under test.
  struct Member {
    char const* name;
    U32 value;
  };
  // The values are whole TOS bytes, with the code point in the upper six bits and the two ECN bits
  // zero. A class selector CSn is n * 32, and AFxy is x * 32 + y * 8, so AF43 is 128 + 24 = 152.
  // EF is code point 46 shifted left by two, 184.
  Member const dscps[] = {{"ipDscpCS0", 0},    {"ipDscpCS1", 32},   {"ipDscpAF11", 40},  {"ipDscpAF12", 48},
                          {"ipDscpAF13", 56},  {"ipDscpCS2", 64},   {"ipDscpAF21", 72},  {"ipDscpAF22", 80},
                          {"ipDscpAF23", 88},  {"ipDscpCS3", 96},   {"ipDscpAF31", 104}, {"ipDscpAF32", 112},
                          {"ipDscpAF33", 120}, {"ipDscpCS4", 128},  {"ipDscpAF41", 136}, {"ipDscpAF42", 144},
                          {"ipDscpAF43", 152}, {"ipDscpCS5", 160},  {"ipDscpEF", 184},   {"ipDscpCS6", 192},
                          {"ipDscpCS7", 224}};
  for (auto const& m : dscps) {
    SCOPED_TRACE(m.name);
    // The Instance functions are the checked way in, from a number or from a name. The plain
    // IpDscp(m.value) conversions further down do no such check, so those lines test only the
    // printing.
    EXPECT_EQ(U32(IpDscpInstance(m.value)), m.value);
    EXPECT_EQ(U32(IpDscpInstance(Kel::String8(m.name))), m.value);
    EXPECT_EQ(stringValue(IpDscp(m.value)), m.name);
    EXPECT_EQ(printed(IpDscp(m.value)), m.name);
  }
  // Apart from none, each option is a single bit, from 1 doubling up to 2048, so options can be
  // combined in one word. A new member would take the next free bit and need its own row here.
  Member const options[] = {{"none", 0},
                            {"ipFreeBind", 1},
                            {"ipHdrIncl", 2},
                            {"ipMulticastLoop", 4},
                            {"ipPktInfo", 8},
                            {"ipRecvErr", 16},
                            {"ipRecvOrigDstAddr", 32},
                            {"ipRecvTOS", 64},
                            {"ipRecvTTL", 128},
                            {"ipRouterAlert", 256},
                            {"ipTransparent", 512},
                            {"ipAttachFilter", 1024},
                            {"ipRcvBuf", 2048}};
  for (auto const& m : options) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(U32(IpSocketOptionsInstance(m.value)), m.value);
    EXPECT_EQ(U32(IpSocketOptionsInstance(Kel::String8(m.name))), m.value);
    EXPECT_EQ(printed(IpSocketOptions(m.value)), m.name);
  }
  EXPECT_EQ(IpPktOptionInstance(0u), IpPktOption::ipPktRouterAlert);
  EXPECT_EQ(IpPktOptionInstance(Kel::String8("ipPktRouterAlert")), IpPktOption::ipPktRouterAlert);
  EXPECT_EQ(printed(IpPktOption::ipPktRouterAlert), "ipPktRouterAlert");
  // A default-constructed value has to be a real member, the one numbered 0.
  EXPECT_EQ(IpDscp(), IpDscp::ipDscpCS0);
}

// What is no member: the code point instead of its TOS byte, a TOS byte with ECN bits, a
// combination of option bits, a name in the wrong case or of the wrong type. Stored anyway,
// such a number prints as "<type>(<signed decimal>)".
TEST(IpSocketTypes, NonMembersAreRefusedAndPrintTheirNumber) {
  // The strings are computed while the array is built, before the loop runs, so an exception that
  // escapes there is reported without the row's name.
  struct Case {
    char const* name;
    std::string refusal;  // from the number, then from the text
    std::string byText;
    std::string expected;
    std::string printedNumber;
    std::string expectedPrint;
  };
  // The number and the text in a row are separate bad inputs for the same type. 46 fails because
  // the table holds 184 for EF, 185 is 184 with the lowest ECN bit set, and 3 is options 1 and 2
  // together. The text must match exactly: a changed case, a missing prefix, or a leading or
  // trailing space is refused. All ones prints as -1 because the number is shown as signed 32-bit.
  Case const cases[] = {
      {"dscp 46 (EF's code point)", rangeText([] { IpDscpInstance(46u); }), rangeText([] { IpDscpInstance(Kel::String8("ipDscpef")); }),
       "IpDscp", printed(IpDscp(46)), "IpDscp(46)"},
      {"dscp 185 (EF with ECN)", rangeText([] { IpDscpInstance(185u); }), rangeText([] { IpDscpInstance(Kel::String8("EF")); }),
       "IpDscp", stringValue(IpDscp(185)), "IpDscp(185)"},
      {"dscp all ones", rangeText([] { IpDscpInstance(0xFFFFFFFFu); }), rangeText([] { IpDscpInstance(Kel::String8(" ipDscpEF")); }),
       "IpDscp", stringValue(IpDscp(0xFFFFFFFFu)), "IpDscp(-1)"},
      {"options 3 (two bits)", rangeText([] { IpSocketOptionsInstance(3u); }),
       rangeText([] { IpSocketOptionsInstance(Kel::String8("iprcvbuf")); }), "IpSocketOptions",
       stringValue(IpSocketOptions(3)), "IpSocketOptions(3)"},
      {"options 4096", rangeText([] { IpSocketOptionsInstance(4096u); }),
       rangeText([] { IpSocketOptionsInstance(Kel::String8("ipRcvBuf ")); }), "IpSocketOptions",
       printed(IpSocketOptions(4096)), "IpSocketOptions(4096)"},
      {"pkt option 1", rangeText([] { IpPktOptionInstance(1u); }),
       rangeText([] { IpPktOptionInstance(Kel::String8("ipRouterAlert")); }), "IpPktOption",
       printed(IpPktOption(1)), "IpPktOption(1)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Both refusals must yield the bare type name, without the offending input.
    EXPECT_EQ(c.refusal, c.expected);
    EXPECT_EQ(c.byText, c.expected);
    EXPECT_EQ(c.printedNumber, c.expectedPrint);
  }
  // The exact spelling and the full TOS byte are accepted, so the near misses above were refused
  // for their small differences and not because the lookup always fails.
  EXPECT_EQ(IpSocketOptionsInstance(Kel::String8("ipRcvBuf")), IpSocketOptions::ipRcvBuf);
  EXPECT_EQ(IpDscpInstance(184u), IpDscp::ipDscpEF);
}

TEST(IpSocketTypes, FilterComparesEveryFieldAndPrintsTheGenericText) {
  // The arguments are code, jt, jf and k, in that order; 0x0000000C is the 12 used in the rows
  // below.
  IpFilter const base(0x28, 0, 1, 0x0000000C);
  struct Case {
    char const* name;
    IpFilter other;
  };
  // Each row differs from base in one field only, so a comparison that skipped that field would
  // fail under its name.
  Case const differing[] = {{"code", IpFilter(0x30, 0, 1, 12)},
                            {"jt", IpFilter(0x28, 1, 1, 12)},
                            {"jf", IpFilter(0x28, 0, 0, 12)},
                            {"k", IpFilter(0x28, 0, 1, 13)}};
  for (auto const& c : differing) {
    SCOPED_TRACE(c.name);
    // Both operators are checked, since one could be wrong while the other is right.
    EXPECT_FALSE(base == c.other);
    EXPECT_TRUE(base != c.other);
  }
  EXPECT_EQ(base, IpFilter(0x28, 0, 1, 12));
  // A default filter has all four fields zero. In the print after this one, jf is 65, which would
  // come out as the letter A if the byte were streamed as a character, and k at all ones must read
  // 4294967295, unlike the signed -1 of the option types.
  EXPECT_EQ(printed(IpFilter()), "Value('Orvan::IpFilter', ** {'code': 0, 'jt': 0, 'jf': 0, 'k': 0})");
  // Unsigned decimals at every width, a byte never as a character.
  EXPECT_EQ(printed(IpFilter(0xFFFF, 255, 65, 0xFFFFFFFF)),
            "Value('Orvan::IpFilter', ** {'code': 65535, 'jt': 255, 'jf': 65, 'k': 4294967295})");
}

}  // namespace
