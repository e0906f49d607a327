// The packet-check result codes: their texts, both conversions, and that the set holds
// exactly the published codes.
#include <Orvan/PktErrors.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

namespace {

using Orvan::PktErrors;
using Orvan::PktErrorsInstance;

// The value is signed, whereas the conversion from a number takes a U32, so a negative code goes
// in as its two's complement.
struct Code {
  S32 value;
  char const* name;
};

// The published set, in declaration order.
Code const codes[] = {
    {-1, "pktTooShort"},
    {-2, "wrongEthType"},
    {-3, "badArpPkt"},
    {-4, "nonOnLink"},
    {-50, "badIpHdrChecksum"},
    {-51, "badIpPayloadLen"},
    {-52, "nonIpHdr"},
    {-101, "nonIp6Hdr"},
    {-102, "badIp6PayloadLen"},
    {-200, "nextHdrIsNotIcmp6"},
    {-201, "badIcmp6Checksum"},
    {-202, "unspecifiedSrcAddrAndNotSolicitedNodeDst"},
    {-203, "icmp6PayloadLenTooShortForHdr"},
    {-204, "notIcmp6NsType"},
    {-205, "icmp6NsTgtMcast"},
    {-206, "icmp6OptLenExceedPayloadLen"},
    {-207, "icmp6OptLenZero"},
    {-208, "icmp6TypeNotSupported"},
    {-209, "unspecSrcAddrSrcLinkLayerAddr"},
    {-210, "noSrcLinkLayerOptInMcastNs"},
    {-211, "notIcmp6NaType"},
    {-212, "icmp6NaTgtMcast"},
    {-213, "icmp6McastDstIpAndNonZeroSolicitation"},
    {-300, "nonVrrpMac"},
    {-301, "nonVrrpDstAddr"},
    {-302, "nonVrrpProto"},
    {-303, "badVrrpLen"},
    {-304, "badVrrpVersion"},
    {-305, "badVrrpChecksum"},
    {-306, "vrrpVridMacMismatch"},
    {-307, "badVrrpAuth"},
    {-308, "badVrrpLinkLocal"},
    {-400, "nextHdrIsNotAh"},
    {-401, "badAhLen"},
    {-402, "nonAhHmac96"},
    {0, "noError"},
};

TEST(PktErrors, EveryCodeConvertsBothWaysAndNothingElseIsACode) {
  for (Code const& c : codes) {
    SCOPED_TRACE(c.name);
    PktErrors const e = PktErrors(c.value);
    EXPECT_EQ(stringValue(e), c.name);
    EXPECT_EQ(PktErrorsInstance(Kel::String8(c.name)), e);
    // For -50 the argument is 0xFFFFFFCE, which has to come back as the negative code.
    EXPECT_EQ(PktErrorsInstance(U32(c.value)), e);
    // Goes from value to text, back to a value and to text again, so the two directions cannot
    // disagree.
    EXPECT_EQ(stringValue(PktErrorsInstance(stringValue(e))), c.name);
    // This form puts the name in quotes, unlike stringValue and the stream output.
    EXPECT_EQ(valueToStrep(e), std::string("'") + c.name + "'");
    std::ostringstream os;
    os << e;
    EXPECT_EQ(os.str(), c.name);
  }
  // The loop shows that each listed code exists; the equal count shows that the enum has no member
  // the list lacks.
  EXPECT_EQ(enumInfo(PktErrors{}).members().size(), std::size(codes));
  // No other value converts, whether in a block, between blocks or positive.
  for (S32 v = -1000; v <= 1000; ++v) {
    // Listed codes were checked above, so just the gaps and the values outside the blocks go on to
    // the throw.
    bool const member = std::any_of(std::begin(codes), std::end(codes), [v](Code const& c) { return c.value == v; });
    if (member) continue;
    EXPECT_THROW(PktErrorsInstance(U32(v)), Kel::RangeException) << v;
  }
}

TEST(PktErrors, OtherNumbersPrintAsSignedDecimalAndAreRefused) {
  // A cast can make a value that has no name. Printing it must not throw, so it gives the type and
  // the signed number.
  EXPECT_EQ(stringValue(PktErrors(-5)), "PktErrors(-5)");
  EXPECT_EQ(stringValue(PktErrors(1)), "PktErrors(1)");
  EXPECT_EQ(stringValue(PktErrors(-150)), "PktErrors(-150)");
  // Written as a subtraction because 2147483648 does not fit an int, so negating it directly would
  // start from a wider type.
  EXPECT_EQ(stringValue(PktErrors(-2147483647 - 1)), "PktErrors(-2147483648)");
  EXPECT_EQ(PktErrorsInstance(U32(-50)), PktErrors::badIpHdrChecksum);
  // 0xFFFFFFCD is 2^32 - 51, hence the code -51.
  EXPECT_EQ(PktErrorsInstance(0xFFFFFFCDu), PktErrors::badIpPayloadLen);
  // Neighbours of real codes: -5 and -49 are the two ends of the gap between -4 and -50, and -103
  // comes right after -102.
  for (U32 bad : {1u, U32(-5), U32(-49), U32(-103), 0x7FFFFFFFu}) {
    SCOPED_TRACE(bad);
    try {
      PktErrorsInstance(bad);
      ADD_FAILURE() << "no exception";
    } catch (Kel::RangeException const& e) {
      // The message names the type alone, not the refused value.
      EXPECT_EQ(e.message(), "PktErrors");
    }
  }
  // Names must match exactly: other case, a trailing blank or newline and the printed fallback are
  // refused. So are "-1" and "0", although both are codes when given as numbers.
  for (char const* bad : {"NoError", "", "PktErrors(-1)", "noError ", "pktTooShort\n", "-1", "0"}) {
    SCOPED_TRACE(bad);
    try {
      PktErrorsInstance(Kel::String8(bad));
      ADD_FAILURE() << "no exception";
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), "PktErrors");
    }
  }
}

}  // namespace
