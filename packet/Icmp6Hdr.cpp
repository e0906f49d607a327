/*
 * Computes ICMPv6 checksums, prints the headers, converts DNS search lists between text and bytes,
 * and creates the ICMPv6 wrappers. The checksum is chained: the pseudo header's sum is the
 * starting value for the sum over the message. In text, a search list has its names separated by
 * spaces and their labels by dots; in bytes, each label follows its length and a zero ends the
 * name. The factories just pass the packet and offset to a new wrapper.
 */
#include <Orvan/Icmp6Hdr.h>

#include <Kel/ValueText.h>
#include <Orvan/Checksum.h>

#include <cstring>
#include <ostream>

namespace Orvan {

U32 Icmp6PseudoHdr::checksumSum() const noexcept { return ipChecksumChunk(this, sizeof(*this), 0); }

Kel::String8 valueToStrep(Icmp6PseudoHdr const& h) {
  return Kel::ValueText("Orvan::Icmp6PseudoHdr")
      .field("src", h.src())
      .field("dst", h.dst())
      .field("icmp6Len", h.icmp6Len())
      .field("zeros16", h.zeros16())
      .field("zeros8", h.zeros8())
      .field("nextHeader", h.nextHeader())
      .str();
}

std::ostream& operator<<(std::ostream& os, Icmp6PseudoHdr const& h) { return os << valueToStrep(h); }

IpChecksum Icmp6Hdr::computedChecksum(Icmp6PseudoHdr const& pseudo) const noexcept {
  // Sums from this header on for the length the pseudo header gives, so that many bytes must be
  // readable behind it. The header's own checksum field lies in that range, and its current value
  // enters the sum.
  return ipChecksumCalc(this, U16(pseudo.icmp6LenU32()), pseudo.checksumSum());
}

std::ostream& operator<<(std::ostream& os, Icmp6Hdr const* h) {
  // The casts make type and code print as numbers. The pointer is followed without a test, so h
  // must not be null.
  return os << "type: " << unsigned(h->type()) << ", code: " << unsigned(h->code()) << ", checksum: " << h->checksum()
            << std::endl;
}

namespace {

// The DNS limit for one label; a larger length byte does not introduce a plain label.
constexpr U32 maxLabelBytes = 63;

// Walks the names of `text` (separated by spaces) and their labels (separated by dots),
// calling label(start, bytes) for each label and endOfName() after each name. False at an
// empty or overlong label.
template <class Label, class EndOfName>
bool forEachLabel(Kel::String8 const& text, Label label, EndOfName endOfName) noexcept {
  // For "a.bc d" the calls are label a, label bc, endOfName, label d, endOfName. Text that is
  // empty or all spaces makes no call and succeeds.
  size_t i = 0;
  size_t const n = text.size();
  while (i < n) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    for (;;) {
      size_t end = i;
      while (end < n && text[end] != '.' && text[end] != ' ') ++end;
      U32 const bytes = U32(end - i);
      // A dot must be followed by a label, so "a..b", ".a" and "a." all fail here with 0 bytes.
      if (bytes == 0 || bytes > maxLabelBytes) return false;
      // Either callback can stop the walk by returning false, which the caller sees as a failure.
      if (!label(text.data() + i, bytes)) return false;
      i = end;
      if (i < n && text[i] == '.') {
        ++i;
        continue;
      }
      break;
    }
    if (!endOfName()) return false;
  }
  return true;
}

}  // namespace

Kel::String8 dnsSearchListText(U8 const* bytes, U32 n) {
  // The bytes 1 a 2 b c 0 1 d 0 give "a.bc d". A name joins the result only at its zero byte, so
  // one cut short is left out while the complete names before it are kept.
  Kel::String8 out;
  Kel::String8 name;
  U32 i = 0;
  while (i < n) {
    U32 const len = bytes[i];
    if (len == 0) {
      // The end of a name, or padding.
      if (!name.empty()) {
        if (!out.empty()) out.push_back(' ');
        out += name;
        name.clear();
      }
      ++i;
      continue;
    }
    // i is below n, so n - i - 1 cannot go below zero; it is the number of bytes left after the
    // length byte.
    if (len > maxLabelBytes || len > n - i - 1) break;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<char const*>(bytes + i + 1), len);
    i += 1 + len;
  }
  return out;
}

bool dnsSearchListIs(Kel::String8 const& text, U8* bytes, U32 n) noexcept {
  // A first pass only counts, so text that is malformed or too long returns false with the bytes
  // untouched. Each label takes 1 + len and each name one more for its zero: "a.bc d" needs 2 + 3
  // + 1 + 2 + 1 = 9, and fails with n 8 at the last zero.
  U32 need = 0;
  bool const fits = forEachLabel(
      text, [&](char const*, U32 len) { return (need += 1 + len) <= n; }, [&] { return ++need <= n; });
  if (!fits) return false;
  U32 at = 0;
  // The same walk has just succeeded on this text and fits in n, so the writes need no bounds test
  // and the result is ignored.
  forEachLabel(
      text,
      [&](char const* label, U32 len) {
        bytes[at++] = U8(len);
        std::memcpy(bytes + at, label, len);
        at += len;
        return true;
      },
      [&] {
        bytes[at++] = 0;
        return true;
      });
  // The rest is zeroed, which dnsSearchListText skips as padding; empty text therefore clears the
  // whole field.
  std::memset(bytes + at, 0, n - at);
  return true;
}

Kel::Ptr<Icmp6HdrWrapper> icmp6HdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Icmp6HdrWrapper(pkt, offset);
}
Kel::Ptr<Icmp6RouterAdvertisementHdrWrapper> icmp6RouterAdvertisementHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                         U32 offset) {
  return new Icmp6RouterAdvertisementHdrWrapper(pkt, offset);
}
Kel::Ptr<Icmp6RouterSolicitationHdrWrapper> icmp6RouterSolicitationHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                       U32 offset) {
  return new Icmp6RouterSolicitationHdrWrapper(pkt, offset);
}
Kel::Ptr<Icmp6NeighborSolicitationHdrWrapper> icmp6NeighborSolicitationHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                           U32 offset) {
  return new Icmp6NeighborSolicitationHdrWrapper(pkt, offset);
}
Kel::Ptr<Icmp6NeighborAdvertisementHdrWrapper> icmp6NeighborAdvertisementHdrWrapperFactory(
    Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Icmp6NeighborAdvertisementHdrWrapper(pkt, offset);
}
Kel::Ptr<Icmp6PacketTooBigHdrWrapper> icmp6PacketTooBigHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Icmp6PacketTooBigHdrWrapper(pkt, offset);
}
Kel::Ptr<Icmp6HdrSrcLinkLayerAddrOptionWrapper> icmp6HdrSrcLinkLayerAddrOptionWrapperFactory(
    Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Icmp6HdrSrcLinkLayerAddrOptionWrapper(pkt, offset);
}
Kel::Ptr<Icmp6HdrTgtLinkLayerAddrOptionWrapper> icmp6HdrTgtLinkLayerAddrOptionWrapperFactory(
    Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Icmp6HdrTgtLinkLayerAddrOptionWrapper(pkt, offset);
}
Kel::Ptr<Icmp6HdrPrefixInfoOptionWrapper> icmp6HdrPrefixInfoOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                 U32 offset) {
  return new Icmp6HdrPrefixInfoOptionWrapper(pkt, offset);
}
Kel::Ptr<Icmp6HdrMtuOptionWrapper> icmp6HdrMtuOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset) {
  return new Icmp6HdrMtuOptionWrapper(pkt, offset);
}
Kel::Ptr<Icmp6HdrDnsServerInfoOptionWrapper> icmp6HdrDnsServerInfoOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                       U32 offset) {
  return new Icmp6HdrDnsServerInfoOptionWrapper(pkt, offset);
}
Kel::Ptr<Icmp6HdrDnsSuffixInfoOptionWrapper> icmp6HdrDnsSuffixInfoOptionWrapperFactory(Kel::Ptr<Pkt> const& pkt,
                                                                                       U32 offset) {
  return new Icmp6HdrDnsSuffixInfoOptionWrapper(pkt, offset);
}

}  // namespace Orvan
