#pragma once
// The option types of the raw IPv4 socket module: the socket options it can switch on, the
// IP header option it can put on every packet, the DSCP code points of the TOS byte, and one
// classic BPF instruction of its receive filter. The UDP and TCP socket settings take their
// TOS as an IpDscp too, so this header stands alone, without any packet access module.
#include <Orvan/ValueType.h>

#include <iosfwd>

namespace Orvan {

// One bit per option; the module keeps a combination of bits in its own U32 attribute, and
// such a combination is not itself a value of this enumeration.
enum class IpSocketOptions : U32 {
  none = 0,
  ipFreeBind = 1,
  ipHdrIncl = 2,
  ipMulticastLoop = 4,
  ipPktInfo = 8,
  ipRecvErr = 16,
  ipRecvOrigDstAddr = 32,
  ipRecvTOS = 64,
  ipRecvTTL = 128,
  ipRouterAlert = 256,
  ipTransparent = 512,
  ipAttachFilter = 1024,
  ipRcvBuf = 2048,
};
ORVAN_ENUM(IpSocketOptions, "IpSocketOptions", {"none", 0}, {"ipFreeBind", 1}, {"ipHdrIncl", 2},
           {"ipMulticastLoop", 4}, {"ipPktInfo", 8}, {"ipRecvErr", 16}, {"ipRecvOrigDstAddr", 32},
           {"ipRecvTOS", 64}, {"ipRecvTTL", 128}, {"ipRouterAlert", 256}, {"ipTransparent", 512},
           {"ipAttachFilter", 1024}, {"ipRcvBuf", 2048})

enum class IpPktOption : U32 { ipPktRouterAlert = 0 };
ORVAN_ENUM(IpPktOption, "IpPktOption", {"ipPktRouterAlert", 0})

// Whole TOS bytes: the code point shifted left by two, the ECN bits zero. The code point
// itself (46 for EF) is no member.
enum class IpDscp : U32 {
  ipDscpCS0 = 0,
  ipDscpCS1 = 32,
  ipDscpAF11 = 40,
  ipDscpAF12 = 48,
  ipDscpAF13 = 56,
  ipDscpCS2 = 64,
  ipDscpAF21 = 72,
  ipDscpAF22 = 80,
  ipDscpAF23 = 88,
  ipDscpCS3 = 96,
  ipDscpAF31 = 104,
  ipDscpAF32 = 112,
  ipDscpAF33 = 120,
  ipDscpCS4 = 128,
  ipDscpAF41 = 136,
  ipDscpAF42 = 144,
  ipDscpAF43 = 152,
  ipDscpCS5 = 160,
  ipDscpEF = 184,
  ipDscpCS6 = 192,
  ipDscpCS7 = 224,
};
ORVAN_ENUM(IpDscp, "IpDscp", {"ipDscpCS0", 0}, {"ipDscpCS1", 32}, {"ipDscpAF11", 40}, {"ipDscpAF12", 48},
           {"ipDscpAF13", 56}, {"ipDscpCS2", 64}, {"ipDscpAF21", 72}, {"ipDscpAF22", 80},
           {"ipDscpAF23", 88}, {"ipDscpCS3", 96}, {"ipDscpAF31", 104}, {"ipDscpAF32", 112},
           {"ipDscpAF33", 120}, {"ipDscpCS4", 128}, {"ipDscpAF41", 136}, {"ipDscpAF42", 144},
           {"ipDscpAF43", 152}, {"ipDscpCS5", 160}, {"ipDscpEF", 184}, {"ipDscpCS6", 192},
           {"ipDscpCS7", 224})

// One classic BPF instruction as the configuration holds it; the module copies it field by
// field into the kernel's sock_filter. No condition on the values, no ordering, no hash.
class IpFilter {
 public:
  constexpr IpFilter() noexcept = default;
  constexpr IpFilter(U16 code, U8 jt, U8 jf, U32 k) noexcept : code_(code), jt_(jt), jf_(jf), k_(k) {}
  constexpr U16 code() const noexcept { return code_; }
  constexpr void codeIs(U16 v) noexcept { code_ = v; }
  constexpr U8 jt() const noexcept { return jt_; }
  constexpr void jtIs(U8 v) noexcept { jt_ = v; }
  constexpr U8 jf() const noexcept { return jf_; }
  constexpr void jfIs(U8 v) noexcept { jf_ = v; }
  constexpr U32 k() const noexcept { return k_; }
  constexpr void kIs(U32 v) noexcept { k_ = v; }
  friend constexpr bool operator==(IpFilter const&, IpFilter const&) noexcept = default;

 private:
  U16 code_ = 0;
  U8 jt_ = 0;
  U8 jf_ = 0;
  U32 k_ = 0;
};

// The generic value text: Value('Orvan::IpFilter', ** {'code': 0, 'jt': 0, 'jf': 0, 'k': 0}).
Kel::String8 valueToStrep(IpFilter const& f);
std::ostream& operator<<(std::ostream& os, IpFilter const& f);

}  // namespace Orvan
