#include <Orvan/PktUtils.h>

#include <Kel/Trace.h>
#include <Orvan/Checksum.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <ios>

namespace Orvan {

namespace {

__attribute__((always_inline)) inline Kel::TraceHandle const& traceHandle() {
  static Kel::TraceHandle const handle("PktUtils");
  return handle;
}

// A trace line is built in a cold function of its own that takes copies of what it prints.
#define PKT_TRACE(level, expr)                                                                     \
  do {                                                                                             \
    if (traceHandle().enabled(level)) {                                                            \
      [=]() __attribute__((noinline, cold)) { KTRACE(traceHandle(), level, "<unknown>", expr); }(); \
    }                                                                                              \
  } while (0)

// The checks that sit on the receive path are each built twice from one source: with their
// trace lines, taken while this unit traces at level 3 or 8, and without them, the usual
// path, whose code is then the tests alone. `traced` is the template parameter of both.
#define CHECK_TRACE(level, expr)                  \
  do {                                            \
    if constexpr (traced) PKT_TRACE(level, expr); \
  } while (0)

inline bool tracing() noexcept {
  Kel::TraceHandle const& t = traceHandle();
  return t.enabled(3) || t.enabled(8);
}

constexpr U32 ethHdrBytes = sizeof(EthHdr);
constexpr U32 minIpFrame = ethHdrBytes + sizeof(IpHdr);
constexpr U32 minIp6Frame = ethHdrBytes + sizeof(Ip6Hdr);
constexpr U8 icmp6NextHeader = U8(IpProtocolNumber::ipProtoIcmpv6);
// Source then destination, behind the first word, payload length, next header and hop limit.
constexpr U32 ip6AddressesAt = sizeof(IpVersionTrafficClassAndFlowLabel) + sizeof(NetU16) + 2;

U8* bytesOf(void const* p) noexcept { return static_cast<U8*>(const_cast<void*>(p)); }

// What a frame check reads of the packet, read once: the stores through the caller's
// pointers could alias the packet's byte-sized fields and force them to be read again.
struct Held {
  explicit Held(Pkt const& p) noexcept : front(p.front()), bytes(p.bytes()), frontBytes(p.frontBytes()) {}
  U8* const front;
  U32 const bytes;
  U32 const frontBytes;
};

// The frame's tests that both frame checks make before the IP version: the whole packet and
// its first segment each hold `needed` bytes, and the type is the one expected.
template <bool traced>
__attribute__((always_inline)) inline PktErrors checkEthFrame(Held const& held, U32 needed, EthType expected,
                                                              EthHdr*& ethHdr) {
  EthHdr* const eth = reinterpret_cast<EthHdr*>(held.front);
  ethHdr = eth;
  if (held.bytes < needed) {
    CHECK_TRACE(3, "Packet has " << held.bytes << " bytes which is less than needed");
    return PktErrors::pktTooShort;
  }
  if (held.frontBytes < needed) {
    CHECK_TRACE(3, "Packet has " << held.frontBytes << " bytes in its first segment which is less than needed");
    return PktErrors::pktTooShort;
  }
  U16 const type = eth->typeOrLen();
  if (type != U16(expected)) {
    CHECK_TRACE(3, "Type: " << std::hex << type);
    return PktErrors::wrongEthType;
  }
  CHECK_TRACE(8, "Got required Type: " << std::hex << type);
  CHECK_TRACE(8, "Type: " << std::hex << type << " src MAC: " << eth->src() << " dst MAC: " << eth->dst());
  return PktErrors::noError;
}

// The announced IP packet of ipLen bytes after the Ethernet header, which the packet holds,
// must also lie in the first segment, where the handed-back pointers lead.
template <bool traced>
__attribute__((always_inline)) inline bool inFirstSegment(Held const& held, U32 ipLen) {
  if (ethHdrBytes + ipLen <= held.frontBytes) return true;
  CHECK_TRACE(3, "IP packet of " << ipLen << " bytes runs past the first segment of " << held.frontBytes << " bytes");
  return false;
}

template <bool traced>
__attribute__((always_inline)) inline PktErrors checkEthIp(Held const& held, EthHdr*& ethHdr, IpHdr*& ipHdr) {
  CHECK_TRACE(8, "Orvan::PktErrors Orvan::checkEthIpHdr(const Ptr&, Orvan::EthHdr*&, Orvan::IpHdr*&)");
  if (PktErrors const e = checkEthFrame<traced>(held, minIpFrame, EthType::ethTypeIp, ethHdr);
      e != PktErrors::noError) {
    return e;
  }
  S64 const avail = S64(held.bytes) - ethHdrBytes;
  IpHdr* const ip = reinterpret_cast<IpHdr*>(held.front + ethHdrBytes);
  ipHdr = ip;
  if (ip->version() != IpHdr::ipVersion4()) {
    CHECK_TRACE(3, "Ip hdr is not IPv4");
    return PktErrors::nonIpHdr;
  }
  U32 const headerBytes = ip->headerBytes();
  // A shorter header would overlap its own fixed fields and checksum over nothing.
  if (headerBytes < sizeof(IpHdr)) {
    CHECK_TRACE(3, "Ip hdr length of " << headerBytes << " bytes is below its fixed 20 bytes");
    return PktErrors::nonIpHdr;
  }
  // The total length, or that plus 65536 when it is below the header's own length.
  U32 const ipLen = U32(ip->payloadLen()) + headerBytes;
  if (S64(ipLen) > avail) {
    CHECK_TRACE(3, "IPv4 payload length is larger than the actual packet size" << avail << " vs. " << ipLen);
    return PktErrors::badIpPayloadLen;
  }
  if (!inFirstSegment<traced>(held, ipLen)) return PktErrors::pktTooShort;
  // The checksum as if the field were zero, without writing the packet: the five words in
  // front of it, too few to be worth a call, then the rest of the header.
  U8 const* const h = bytesOf(ip);
  auto word = [h](U32 i) { return U32(h[i]) << 8 | h[i + 1]; };
  U32 const sum = word(0) + word(2) + word(4) + word(6) + word(8);
  if (ipChecksumCalc(h + 12, U16(headerBytes - 12), sum) != ip->checksum()) {
    CHECK_TRACE(3, "IPv4 header checksum is invalid");
    return PktErrors::badIpHdrChecksum;
  }
  return PktErrors::noError;
}

__attribute__((noinline)) PktErrors checkEthIpTraced(Held held, EthHdr*& ethHdr, IpHdr*& ipHdr) {
  return checkEthIp<true>(held, ethHdr, ipHdr);
}

}  // namespace

PktErrors checkEthIpHdr(Kel::Ptr<Pkt> const& pkt, EthHdr*& ethHdr, IpHdr*& ipHdr) {
  Held const held(*pkt);
  return tracing() ? checkEthIpTraced(held, ethHdr, ipHdr) : checkEthIp<false>(held, ethHdr, ipHdr);
}

namespace {

template <bool traced>
__attribute__((always_inline)) inline PktErrors checkEthIp6(Held const& held, EthHdr*& ethHdr, Ip6Hdr*& ip6Hdr) {
  CHECK_TRACE(8, "Orvan::PktErrors Orvan::checkEthIp6Hdr(const Ptr&, Orvan::EthHdr*&, Orvan::Ip6Hdr*&)");
  if (PktErrors const e = checkEthFrame<traced>(held, minIp6Frame, EthType::ethTypeIp6, ethHdr);
      e != PktErrors::noError) {
    return e;
  }
  S64 const avail = S64(held.bytes) - minIp6Frame;
  Ip6Hdr* const ip6 = reinterpret_cast<Ip6Hdr*>(held.front + ethHdrBytes);
  ip6Hdr = ip6;
  // The version is the first byte's high half: no need to assemble the whole first word.
  if ((ip6->versionTrafficClassAndFlowLabel().v0() >> 4) != Ip6Hdr::ipVersion6().value()) {
    CHECK_TRACE(3, "Ip hdr is not IPv6");
    return PktErrors::nonIp6Hdr;
  }
  U32 const payloadLen = ip6->payloadLen();
  if (S64(payloadLen) > avail) {
    CHECK_TRACE(3, "IPv6 payload length is larger than the actual packet size. " << avail << " vs. " << payloadLen);
    return PktErrors::badIp6PayloadLen;
  }
  if (!inFirstSegment<traced>(held, sizeof(Ip6Hdr) + payloadLen)) return PktErrors::pktTooShort;
  return PktErrors::noError;
}

__attribute__((noinline)) PktErrors checkEthIp6Traced(Held held, EthHdr*& ethHdr, Ip6Hdr*& ip6Hdr) {
  return checkEthIp6<true>(held, ethHdr, ip6Hdr);
}

}  // namespace

PktErrors checkEthIp6Hdr(Kel::Ptr<Pkt> const& pkt, EthHdr*& ethHdr, Ip6Hdr*& ip6Hdr) {
  Held const held(*pkt);
  return tracing() ? checkEthIp6Traced(held, ethHdr, ip6Hdr) : checkEthIp6<false>(held, ethHdr, ip6Hdr);
}

namespace {

// The ICMPv6 message of payloadLen() bytes at icmp6Hdr is held and can carry its header.
template <bool traced>
__attribute__((always_inline)) inline bool icmp6LengthFits(Ip6Hdr const* ip6Hdr, U32 icmp6Bytes) {
  U32 const payloadLen = ip6Hdr->payloadLen();
  if (payloadLen < sizeof(Icmp6Hdr)) {
    CHECK_TRACE(3, "IP6 payload is too small to contain Icmp6");
    return false;
  }
  if (payloadLen > icmp6Bytes) {
    CHECK_TRACE(3, "IPv6 payload length " << payloadLen << " is larger than the " << icmp6Bytes << " bytes held");
    return false;
  }
  return true;
}

template <bool traced>
__attribute__((always_inline)) inline bool nextHeaderIsIcmp6(Ip6Hdr const* ip6Hdr) {
  if (ip6Hdr->nextHeader() == icmp6NextHeader) return true;
  CHECK_TRACE(3, "Next header is not Icmp6");
  return false;
}

Icmp6PseudoHdr pseudoHdrOf(Ip6Hdr const* ip6Hdr) noexcept {
  return Icmp6PseudoHdr(ip6Hdr->src(), ip6Hdr->dst(), ip6Hdr->payloadLen());
}

template <bool traced>
__attribute__((always_inline)) inline PktErrors checkIcmp6(Ip6Hdr* ip6Hdr, U32 ip6Bytes, Icmp6Hdr*& icmp6Hdr) {
  if (ip6Bytes < sizeof(Ip6Hdr)) {
    CHECK_TRACE(3, "IPv6 header runs past the " << ip6Bytes << " bytes held");
    return PktErrors::pktTooShort;
  }
  if (!nextHeaderIsIcmp6<traced>(ip6Hdr)) return PktErrors::nextHdrIsNotIcmp6;
  if (!icmp6LengthFits<traced>(ip6Hdr, ip6Bytes - U32(sizeof(Ip6Hdr)))) return PktErrors::badIp6PayloadLen;
  Icmp6Hdr* const icmp6 = reinterpret_cast<Icmp6Hdr*>(bytesOf(ip6Hdr) + sizeof(Ip6Hdr));
  icmp6Hdr = icmp6;
  // The checksum as if the field were zero, without writing the packet. The pseudo-header's
  // words are the addresses as they lie in the IPv6 header, the length and the next header;
  // then type and code, and everything after the field.
  U32 const payloadLen = ip6Hdr->payloadLen();
  U8 const* const m = bytesOf(icmp6);
  U32 sum = payloadLen + icmp6NextHeader + (U32(m[0]) << 8 | m[1]);
  sum = ipChecksumChunk(bytesOf(ip6Hdr) + ip6AddressesAt, 2 * Ip6Addr::size, sum);
  if (ipChecksumCalc(m + 4, U16(payloadLen - 4), sum) != icmp6->checksum()) {
    CHECK_TRACE(3, "Icmp6 checksum is invalid");
    return PktErrors::badIcmp6Checksum;
  }
  return PktErrors::noError;
}

__attribute__((noinline)) PktErrors checkIcmp6Traced(Ip6Hdr* ip6Hdr, U32 ip6Bytes, Icmp6Hdr*& icmp6Hdr) {
  return checkIcmp6<true>(ip6Hdr, ip6Bytes, icmp6Hdr);
}

__attribute__((always_inline)) inline PktErrors checkIcmp6Either(Ip6Hdr* ip6Hdr, U32 ip6Bytes, Icmp6Hdr*& icmp6Hdr) {
  return traceHandle().enabled(3) ? checkIcmp6Traced(ip6Hdr, ip6Bytes, icmp6Hdr)
                                  : checkIcmp6<false>(ip6Hdr, ip6Bytes, icmp6Hdr);
}

}  // namespace

PktErrors checkIcmp6CheckSum(Ip6Hdr* ip6Hdr, Icmp6Hdr*& icmp6Hdr) {
  return checkIcmp6Either(ip6Hdr, U32(sizeof(Ip6Hdr)) + ip6Hdr->payloadLen(), icmp6Hdr);
}

PktErrors checkIcmp6CheckSum(Ip6Hdr* ip6Hdr, U32 ip6Bytes, Icmp6Hdr*& icmp6Hdr) {
  return checkIcmp6Either(ip6Hdr, ip6Bytes, icmp6Hdr);
}

PktErrors setIcmp6CheckSum(Ip6Hdr* ip6Hdr, Icmp6Hdr* icmp6Hdr) {
  return setIcmp6CheckSum(ip6Hdr, icmp6Hdr, ip6Hdr->payloadLen());
}

PktErrors setIcmp6CheckSum(Ip6Hdr* ip6Hdr, Icmp6Hdr* icmp6Hdr, U32 icmp6Bytes) {
  if (!nextHeaderIsIcmp6<true>(ip6Hdr)) return PktErrors::nextHdrIsNotIcmp6;
  if (!icmp6LengthFits<true>(ip6Hdr, icmp6Bytes)) return PktErrors::badIp6PayloadLen;
  icmp6Hdr->checksumIs(IpChecksum());
  icmp6Hdr->checksumIs(icmp6Hdr->computedChecksum(pseudoHdrOf(ip6Hdr)));
  return PktErrors::noError;
}

PktErrors getIcmp6Opt(Ip6Hdr* ip6Hdr, Icmp6Hdr* icmp6Hdr, Icmp6OptionCommonHdr*& option,
                      Icmp6OptionTypeNumber optionType) {
  return getIcmp6Opt(ip6Hdr, icmp6Hdr, ip6Hdr->payloadLen(), option, optionType);
}

PktErrors getIcmp6Opt(Ip6Hdr* ip6Hdr, Icmp6Hdr* icmp6Hdr, U32 icmp6Bytes, Icmp6OptionCommonHdr*& option,
                      Icmp6OptionTypeNumber optionType) {
  if (!icmp6LengthFits<true>(ip6Hdr, icmp6Bytes)) return PktErrors::badIp6PayloadLen;
  S32 start;
  switch (icmp6Hdr->typeNum()) {
    case Icmp6TypeNumber::icmp6TypeRouterSolicitation:
      start = 8;
      break;
    case Icmp6TypeNumber::icmp6TypeNeighborSolicitation:
    case Icmp6TypeNumber::icmp6TypeNeighborAdvertisement:
      start = 24;
      break;
    default:
      return PktErrors::icmp6TypeNotSupported;
  }
  // Every option read lies within `remaining` bytes of the payload, which are held.
  S32 remaining = S32(ip6Hdr->payloadLen()) - start;
  if (remaining < 2) return PktErrors::noError;
  U8* at = bytesOf(icmp6Hdr) + start;
  for (;;) {
    auto* const opt = reinterpret_cast<Icmp6OptionCommonHdr*>(at);
    PKT_TRACE(8, "Found option: " << unsigned(opt->type()));
    S32 const len = S32(opt->length()) * S32(Icmp6OptionCommonHdr::lengthUnit);
    if (len > remaining) {
      PKT_TRACE(3, "Option length exceeds pkt length.");
      return PktErrors::icmp6OptLenExceedPayloadLen;
    }
    if (len == 0) {
      PKT_TRACE(3, "Option length cannot be zero.");
      return PktErrors::icmp6OptLenZero;
    }
    if (opt->type() == U8(optionType)) option = opt;
    remaining -= len;
    // Two bytes left are no option: the same one is looked at again and, at least 8 bytes
    // long, found to run past them.
    if (remaining >= 3) {
      at += len;
    } else if (remaining < 2) {
      return PktErrors::noError;
    }
  }
}

// Authentication Header.

namespace {

constexpr U32 ahFixedBytes = sizeof(AhHdr);
constexpr U32 hmacKeyBytes = 16;
constexpr U32 hmacBlockBytes = 64;
constexpr U32 md5Bytes = 16;
constexpr U32 ahIcvBytes = 12;
constexpr U32 maxAhBytes = 255 * 4 + 8;
constexpr U8 zeros[maxAhBytes] = {};

U32 ahBytesOf(AhHdr const* ahHdr) noexcept { return U32(ahHdr->length()) * 4 + 8; }

// HMAC-MD5 with a 16-byte key over pieces of data fed in turn; the digest context of each
// thread is kept, so that no call allocates.
class HmacMd5 {
 public:
  struct Piece {
    U8 const* data;
    size_t bytes;
  };

  // False when the crypto library gives no MD5.
  static bool compute(U8 const* key, std::initializer_list<Piece> pieces, U8* digest) noexcept {
    EVP_MD const* const md5 = digestType();
    EVP_MD_CTX* const ctx = context().ctx;
    if (md5 == nullptr || ctx == nullptr) return false;
    U8 pad[hmacBlockBytes];
    U8 inner[md5Bytes];
    padOf(key, 0x36, pad);
    bool ok = EVP_DigestInit_ex(ctx, md5, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, sizeof pad) == 1;
    for (Piece const& p : pieces) ok = ok && (p.bytes == 0 || EVP_DigestUpdate(ctx, p.data, p.bytes) == 1);
    ok = ok && EVP_DigestFinal_ex(ctx, inner, nullptr) == 1;
    padOf(key, 0x5C, pad);
    ok = ok && EVP_DigestInit_ex(ctx, md5, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, sizeof pad) == 1 &&
         EVP_DigestUpdate(ctx, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
    return ok;
  }

 private:
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  static Context& context() noexcept {
    thread_local Context c;
    return c;
  }
  // Fetched once for the process, not at every initialisation.
  static EVP_MD const* digestType() noexcept {
    static EVP_MD const* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
  }
  static void padOf(U8 const* key, U8 fill, U8* pad) noexcept {
    std::memset(pad, fill, hmacBlockBytes);
    for (U32 i = 0; i < hmacKeyBytes; ++i) pad[i] ^= key[i];
  }
};

}  // namespace

PktErrors checkIpAhHdr(IpHdr* ipHdr, AhHdr*& ahHdr) {
  if (ipHdr->protocolNum() != IpProtocolNumber::ipProtoAh) {
    PKT_TRACE(3, "Next header is not AH");
    return PktErrors::nextHdrIsNotAh;
  }
  U32 const payloadLen = ipHdr->payloadLen();
  if (payloadLen < ahFixedBytes) {
    PKT_TRACE(3, "packet is too short to contain an AH header.");
    return PktErrors::badAhLen;
  }
  AhHdr* const ah = reinterpret_cast<AhHdr*>(bytesOf(ipHdr) + ipHdr->headerBytes());
  ahHdr = ah;
  if (ahBytesOf(ah) >= payloadLen) {
    PKT_TRACE(3, "packet is too short to contain Authentication Data.");
    return PktErrors::badAhLen;
  }
  U32 const total = ipHdr->headerBytes() + payloadLen;
  if (total > ahImageBytes) {
    PKT_TRACE(3, "AH packet of " << total << " bytes is larger than the " << ahImageBytes
                                 << " bytes that can be authenticated");
    return PktErrors::badAhLen;
  }
  return PktErrors::noError;
}

PktErrors checkIpAhHdr(IpHdr* ipHdr, U32 ipBytes, AhHdr*& ahHdr) {
  if (ipBytes < sizeof(IpHdr)) {
    PKT_TRACE(3, "IPv4 header runs past the " << ipBytes << " bytes held");
    return PktErrors::pktTooShort;
  }
  U32 const headerBytes = ipHdr->headerBytes();
  if (headerBytes < sizeof(IpHdr)) {
    PKT_TRACE(3, "Ip hdr length of " << headerBytes << " bytes is below its fixed 20 bytes");
    return PktErrors::nonIpHdr;
  }
  if (headerBytes + ipHdr->payloadLen() > ipBytes) {
    PKT_TRACE(3, "IPv4 length " << headerBytes + ipHdr->payloadLen() << " is larger than the " << ipBytes
                                << " bytes held");
    return PktErrors::badIpPayloadLen;
  }
  return checkIpAhHdr(ipHdr, ahHdr);
}

PktErrors ahHmac96FromPkt(IpHdr const* ipHdr, AhHdr const* ahHdr, U8 const* data, U32 len, U8 const* key,
                          U8* digest) {
  U32 const headerBytes = ipHdr->headerBytes();
  U32 const ahBytes = ahBytesOf(ahHdr);
  // At most 60 + 1028 bytes of headers: the difference cannot wrap.
  if (len > ahImageBytes - ahBytes - headerBytes) {
    PKT_TRACE(3, "AH packet of " << U64(headerBytes) + ahBytes + len << " bytes is larger than the "
                                 << ahImageBytes << " bytes that can be authenticated");
    return PktErrors::badAhLen;
  }
  // The header with its mutable fields zeroed; a header length below 5 words covers only
  // the bytes it names, as the image would.
  U8 header[15 * 4] = {};
  std::memcpy(header, ipHdr, headerBytes);
  IpHdr* const copy = reinterpret_cast<IpHdr*>(header);
  copy->tosIs(IpTos(0));
  copy->ttlIs(IpTtl(0));
  copy->fragmentOffsetIs(IpFragmentOffset(0));
  copy->checksumIs(IpChecksum());
  PKT_TRACE(3, headerBytes + ahBytes + len << " vs " << headerBytes + ipHdr->payloadLen());
  // An AH of 8 bytes (length 0) ends inside its fixed part: the payload follows it there.
  U32 const ahCopied = std::min(ahBytes, ahFixedBytes);
  bool const ok = HmacMd5::compute(key,
                                   {{header, headerBytes},
                                    {reinterpret_cast<U8 const*>(ahHdr), ahCopied},
                                    {zeros, ahBytes - ahCopied},
                                    {data, len}},
                                   digest);
  if (!ok) {
    std::memset(digest, 0, md5Bytes);
    PKT_TRACE(3, "MD5 is not available");
    return PktErrors::nonAhHmac96;
  }
  return PktErrors::noError;
}

void computeHmac96(U8 const* data, S32 len, U8 const* key, U8* digest) {
  if (!HmacMd5::compute(key, {{data, len > 0 ? size_t(len) : 0}}, digest)) std::memset(digest, 0, md5Bytes);
}

bool ahHmac96IcvMatches(AhHdr const* ahHdr, U8 const* digest) noexcept {
  if (ahBytesOf(ahHdr) != ahFixedBytes + ahIcvBytes) return false;
  return CRYPTO_memcmp(reinterpret_cast<U8 const*>(ahHdr) + ahFixedBytes, digest, ahIcvBytes) == 0;
}

// Utilities.

bool routerAlertOptionSet(Kel::Ptr<Pkt> pkt) {
  PKT_TRACE(8, "routerAlertOptionSet( " << static_cast<void const*>(pkt.ptr()) << " )");
  if (!pkt) return false;
  U8 const* const h = pkt->offsetFront();
  U32 const held = pkt->offsetBytes();
  if (h == nullptr || held < sizeof(IpHdr)) return false;
  U32 const end = std::min<U32>(reinterpret_cast<IpHdr const*>(h)->headerBytes(), held);
  constexpr U8 endOfOptions = 0, noOperation = 1, routerAlert = 20, routerAlertBytes = 4;
  S32 remaining = S32(end) - S32(sizeof(IpHdr));
  U8 const* o = h + sizeof(IpHdr);
  while (remaining > 0) {
    U8 const number = o[0] & 0x1F;
    S32 step = 1;
    if (number != endOfOptions && number != noOperation) {
      if (remaining == 1) return false;
      step = o[1];
      if (step > remaining || step == 0) return false;
      if (number == routerAlert && step == routerAlertBytes) {
        if ((U16(o[2]) << 8 | o[3]) == 0) return true;
      }
    }
    o += step;
    remaining -= step;
  }
  return false;
}

Ip6Addr ip6LinkLocalFromMac(EthAddr const& mac) noexcept {
  U32 const b0 = mac.word0() >> 8, b1 = mac.word0() & 0xFF;
  U32 const b2 = mac.word1() >> 8, b3 = mac.word1() & 0xFF;
  U32 const b4 = mac.word2() >> 8, b5 = mac.word2() & 0xFF;
  return Ip6Addr(0xFE800000u, 0, (b0 ^ 0x02) << 24 | b1 << 16 | b2 << 8 | 0xFF, 0xFEu << 24 | b3 << 16 | b4 << 8 | b5);
}

S32 getNextProtoHdr(Ip6Hdr* ip6Hdr, U32 protocol, U8** nextProtoHdr) {
  return getNextProtoHdr(ip6Hdr, U32(sizeof(Ip6Hdr)) + ip6Hdr->payloadLen(), protocol, nextProtoHdr);
}

S32 getNextProtoHdr(Ip6Hdr* ip6Hdr, U32 ip6Bytes, U32 protocol, U8** nextProtoHdr) {
  if (ip6Bytes < sizeof(Ip6Hdr)) return nextProtoHdrNotFound;
  U32 next = ip6Hdr->nextHeader();
  if (next == protocol) return nextProtoHdrFound;
  U8* const start = bytesOf(ip6Hdr);
  U32 const end = std::min<U32>(ip6Bytes, U32(sizeof(Ip6Hdr)) + ip6Hdr->payloadLen());
  constexpr U32 extensionUnit = 8;
  U32 at = sizeof(Ip6Hdr);
  for (;;) {
    // Each extension header is at least 8 bytes: the walk ends within end / 8 steps.
    if (end - at < extensionUnit) return nextProtoHdrNotFound;
    U8 const* const ext = start + at;
    U32 bytes;
    switch (IpProtocolNumber(next)) {
      case IpProtocolNumber::ipProtoIpv6HopByHop:
      case IpProtocolNumber::ipProtoIpv6Route:
      case IpProtocolNumber::ipProtoIpv6Opts:
        bytes = (U32(ext[1]) + 1) * extensionUnit;
        break;
      case IpProtocolNumber::ipProtoIpv6Frag:
        bytes = extensionUnit;
        break;
      default:
        return nextProtoHdrNotFound;
    }
    if (bytes > end - at) return nextProtoHdrNotFound;
    next = ext[0];
    at += bytes;
    if (next == protocol) {
      if (nextProtoHdr != nullptr) *nextProtoHdr = start + at;
      return nextProtoHdrFound;
    }
  }
}

}  // namespace Orvan
