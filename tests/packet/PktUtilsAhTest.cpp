// The Authentication Header check and HMAC-MD5-96: the lengths the check refuses, HMAC-MD5
// against RFC 2202 and Python's hmac, the integrity-check image, and packets that scapy
// protected with a known key.
#include <Orvan/PktUtils.h>

#include <KelTest/Capture.h>
#include <Orvan/Checksum.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "HdrTestSupport.h"
#include "PktUtilsTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::hex;
using HdrTest::unhex;

// Describes an IPv4 packet by the fields the tests vary; the defaults give an AH packet without
// options.
struct Ipv4 {
  U8 protocol = 51;
  U8 tos = 0;
  U8 ttl = 64;
  U16 fragment = 0;  // flags and offset
  // Must be a multiple of 4 bytes, as the header length is counted in 32-bit words, and 40 at
  // most, which makes a 60-byte header.
  Bytes options = {};
  Bytes payload = {};

  // The header with a right checksum, then the payload.
  Bytes build() const {
    IpHdr h;
    h.versionIs(IpVersion(4));
    h.headerBytesIs(U16(20 + options.size()));
    h.tosIs(IpTos(tos));
    h.totalLenU16Is(U16(20 + options.size() + payload.size()));
    h.idU16Is(0x4242);
    h.fragmentOffsetAndFlagsIs(IpFragmentOffsetAndFlags(fragment));
    h.ttlIs(IpTtl(ttl));
    h.protocolIs(IpProto(protocol));
    h.srcIs(IpAddr(0x0A000001));
    h.dstIs(IpAddr(0x0A000002));
    Bytes b(reinterpret_cast<char const*>(&h), sizeof h);
    b += options;
    // The checksum is computed with its own field at zero, and before the payload is appended,
    // since it covers only the header and its options.
    b[10] = b[11] = 0;
    U16 const sum = ipChecksumCalc(b.data(), U16(b.size())).value();
    // Stored high byte first, as the header is in network order.
    b[10] = char(sum >> 8);
    b[11] = char(sum);
    return b + payload;
  }
};

// An AH with `length` (words minus 2): next header, length, reserved, SPI, sequence number
// and (length * 4 + 8 - 12) bytes of authentication data.
Bytes ah(U8 length, U32 spi = 0x1234, U32 seq = 1, char icv = '\x5a') {
  // Next header 17 is UDP. SPI and sequence number are written high byte first, which makes up the
  // 12 fixed bytes.
  Bytes b = bytes({17, length, 0, 0, int(spi >> 24), int(spi >> 16 & 0xFF), int(spi >> 8 & 0xFF), int(spi & 0xFF),
                   int(seq >> 24), int(seq >> 16 & 0xFF), int(seq >> 8 & 0xFF), int(seq & 0xFF)});
  // The length field counts words less two: 4 gives 24 bytes, of which 12 are authentication data,
  // and 6 gives 32 bytes with 20.
  U32 const total = U32(length) * 4 + 8;
  if (total > 12) b += Bytes(total - 12, icv);
  // Lengths 0 and 1 still yield the 12 fixed bytes, so a header can claim 8 bytes and yet be long
  // enough to be read.
  return b.substr(0, total > 12 ? total : 12);
}

// A view into b, not a copy: it is valid only as long as b lives and its storage does not move.
IpHdr* ipOf(Bytes& b) { return reinterpret_cast<IpHdr*>(b.data()); }

TEST(PktUtilsAh, CheckRefusesWhatCannotHoldTheHeaderOrItsData) {
  KelTest::TraceCapture trace;
  // A non-null address outside the packets, never read through. If it is still there after the
  // call, the check did not set the pointer.
  AhHdr* const untouched = reinterpret_cast<AhHdr*>(&trace);
  struct Case {
    char const* name;
    Ipv4 packet;
    PktErrors expected;
    // Whether the AH pointer is set, which can be so on a refusal too: once the 12 fixed bytes are
    // there, the pointer is given out before the remaining lengths are judged.
    bool ahSet;
    // The one trace line expected, or null where the trace is not looked at.
    char const* line;
  } const cases[] = {
      {"esp", {.protocol = 50, .payload = ah(4) + "data"}, PktErrors::nextHdrIsNotAh, false, "Next header is not AH"},
      {"11 bytes", {.payload = ah(4).substr(0, 11)}, PktErrors::badAhLen, false,
       "packet is too short to contain an AH header."},
      {"24 bytes", {.payload = ah(4)}, PktErrors::badAhLen, true, "packet is too short to contain Authentication Data."},
      {"25 bytes", {.payload = ah(4) + "x"}, PktErrors::noError, true, nullptr},
      {"12 bytes, length 1", {.payload = ah(1)}, PktErrors::badAhLen, true,
       "packet is too short to contain Authentication Data."},
      {"length 0, 9 bytes after", {.payload = ah(0) + "x"}, PktErrors::noError, true, nullptr},
      {"options", {.options = bytes({1, 1, 1, 0}), .payload = ah(4) + "payload"}, PktErrors::noError, true, nullptr},
      {"1500 bytes", {.payload = ah(4) + Bytes(1500 - 20 - 24, 'p')}, PktErrors::noError, true, nullptr},
      {"1501 bytes", {.payload = ah(4) + Bytes(1501 - 20 - 24, 'p')}, PktErrors::badAhLen, true,
       "AH packet of 1501 bytes is larger than the 1500 bytes that can be authenticated"},
      {"jumbo", {.payload = ah(4) + Bytes(9000 - 20 - 24, 'p')}, PktErrors::badAhLen, true, nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the previous row, as the count below must be this row's alone.
    trace.clear();
    Bytes b = c.packet.build();
    AhHdr* a = untouched;
    EXPECT_EQ(checkIpAhHdr(ipOf(b), a), c.expected);
    // The header sits behind the options, so its place is taken from the header length: 20
    // normally, 24 in the row with options.
    EXPECT_EQ(a, c.ahSet ? reinterpret_cast<AhHdr*>(b.data() + ipOf(b)->headerBytes()) : untouched);
    if (c.line) {
      // Fatal, because the next lines read the first record.
      ASSERT_EQ(trace.records("PktUtils").size(), 1u);
      EXPECT_EQ(trace.records("PktUtils")[0].text, c.line);
      EXPECT_EQ(trace.records("PktUtils")[0].level, 3);
    }
    AhHdr* bounded = untouched;
    // With the exact size of the packet as its bound, the second form has nothing extra to refuse
    // and must give the same result and pointer.
    EXPECT_EQ(checkIpAhHdr(ipOf(b), U32(b.size()), bounded), c.expected) << "the bounded form agrees";
    EXPECT_EQ(bounded, a);
  }
}

TEST(PktUtilsAh, BoundedCheckRefusesWhatIsNotHeld) {
  Bytes b = Ipv4{.payload = ah(4) + "payload"}.build();
  AhHdr* a = nullptr;
  // 19 bytes cannot hold the smallest IPv4 header of 20, so this is refused before any length in
  // the header counts.
  EXPECT_EQ(checkIpAhHdr(ipOf(b), 19, a), PktErrors::pktTooShort);
  // The packet's total length now promises one byte more than the caller holds.
  EXPECT_EQ(checkIpAhHdr(ipOf(b), U32(b.size()) - 1, a), PktErrors::badIpPayloadLen);
  // Neither refusal above may have set the pointer.
  EXPECT_EQ(a, nullptr);
  b[0] = 0x44;  // a header length of 4 words
  EXPECT_EQ(checkIpAhHdr(ipOf(b), U32(b.size()), a), PktErrors::nonIpHdr);
  // Putting the byte back makes the packet pass, which shows that the header length alone caused
  // the refusal.
  b[0] = 0x45;
  EXPECT_EQ(checkIpAhHdr(ipOf(b), U32(b.size()), a), PktErrors::noError);
}

Bytes digestOf(U8 const* d) { return Bytes(reinterpret_cast<char const*>(d), 16); }

// Shorter keys are filled up with zeros to 16 bytes. HMAC pads short keys with zeros itself, so
// "Jefe" gives the same digest as its padded form. The key must not exceed 16 bytes, the size of
// k.
Bytes hmac(Bytes const& data, Bytes const& key) {
  U8 k[16] = {};
  std::memcpy(k, key.data(), key.size());
  // The full 16 bytes are written, although an AH of this kind carries only the first 12.
  U8 d[16];
  computeHmac96(reinterpret_cast<U8 const*>(data.data()), S32(data.size()), k, d);
  return digestOf(d);
}

TEST(PktUtilsAh, HmacMd5OfRfc2202) {
  // The digests are written out in full, so these rows also check the 4 bytes that are cut off in
  // a packet.
  struct Vector {
    Bytes key;
    Bytes data;
    char const* digest;
  } const vectors[] = {
      {Bytes(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {Bytes(16, '\xaa'), Bytes(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {Bytes(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
  };
  for (Vector const& v : vectors) {
    SCOPED_TRACE(v.digest);
    EXPECT_EQ(hex(hmac(v.data, v.key)), v.digest);
  }
  // No data at all, and a count below zero, which reads none.
  U8 key[16] = {1};
  U8 none[16], negative[16];
  // A null pointer is allowed with a count of 0. The call with -5 must give the same digest, that
  // of empty data, which shows that its "x" was not read.
  computeHmac96(nullptr, 0, key, none);
  computeHmac96(reinterpret_cast<U8 const*>("x"), -5, key, negative);
  EXPECT_EQ(digestOf(none), digestOf(negative));
}

// Random keys of 0 to 16 bytes and data of every length up to 200, against Python's hmac;
// one of them against the openssl command too.
TEST(PktUtilsAh, HmacMd5AgainstPython) {
  // The fixed seed gives the same keys and data on every run. Lengths 0 to 199 and the four larger
  // ones make the 204 frames asked for; 511 to 513 lie around a multiple of the 64-byte block.
  auto const cases = PktUtilsTest::scapyFrames(R"(
import hmac, hashlib, random
r = random.Random(2403)
for n in list(range(0, 200)) + [511, 512, 513, 1500]:
    key = bytes(r.randrange(256) for _ in range(r.randrange(17)))
    data = bytes(r.randrange(256) for _ in range(n))
    # A leading byte that is not data, so that no line has empty bytes.
    out("hmac", b"\x00" + data, key=key.hex() or "-", digest=hmac.new(key, data, hashlib.md5).hexdigest())
)",
                                               204);
  for (HdrTest::Frame const& c : cases) {
    // Removes the leading zero byte that the script puts before the data.
    Bytes const data = c.bytes.substr(1);
    SCOPED_TRACE(data.size());
    // The script writes an empty key as "-", which has to be turned back before the hex is read.
    Bytes const key = c.text("key") == "-" ? Bytes() : unhex(c.text("key"));
    EXPECT_EQ(hex(hmac(data, key)), c.text("digest"));
  }
  // Fatal, since back() needs at least one element.
  ASSERT_FALSE(cases.empty());
  HdrTest::Frame const& last = cases.back();
  // The data goes in as hex on standard input and the key on the command line. openssl prints a
  // label before the digest, so only the last word is kept; with check=True a failing command
  // raises an error in the script.
  std::string const shell = "import subprocess, sys\n"
                            "data = bytes.fromhex(sys.stdin.read().strip())\n"
                            "r = subprocess.run(['openssl', 'dgst', '-md5', '-mac', 'HMAC', '-macopt', 'hexkey:" +
                            last.text("key") +
                            "'], input=data, capture_output=True, check=True)\n"
                            "print(r.stdout.decode().split()[-1])\n";
  std::string const fromOpenssl = HdrTest::python(shell, hex(last.bytes.substr(1)));
  // The newline is the one added by Python's print.
  EXPECT_EQ(fromOpenssl, last.text("digest") + "\n");
}

// The digest of an AH packet laid out in b: the payload is what follows the whole AH.
Bytes packetDigest(Bytes& b, U8 const* key, PktErrors* result = nullptr) {
  IpHdr* const ip = ipOf(b);
  AhHdr* a = nullptr;
  EXPECT_EQ(checkIpAhHdr(ip, U32(b.size()), a), PktErrors::noError);
  // The whole AH including its authentication data: length 4 gives 24 bytes, and the payload
  // starts behind them.
  U32 const ahBytes = a->length() * 4u + 8u;
  U8 const* data = reinterpret_cast<U8 const*>(a) + ahBytes;
  U32 const len = U32(b.data() + b.size() - reinterpret_cast<char const*>(data));
  // Starts at zero, so a refused packet gives sixteen zero bytes rather than leftovers from the
  // stack.
  U8 d[16] = {};
  PktErrors const e = ahHmac96FromPkt(ip, a, data, len, key, d);
  if (result) *result = e;
  return digestOf(d);
}

// Changes one thing at a time and sees whether the digest moves. Fields that routers may alter on
// the way must not count; the rest must.
TEST(PktUtilsAh, TheImageZeroesTheMutableFieldsOnly) {
  U8 const key[16] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF};
  // With 4 bytes of options the IPv4 header is 24 bytes long, so byte n of the AH is at 24 + n. In
  // the rows below, 24 + 7 ends the SPI, 24 + 11 ends the sequence number and 24 + 12 starts the
  // authentication data.
  Ipv4 const base{.options = bytes({1, 1, 1, 0}), .payload = ah(4) + "the protected payload"};
  Bytes b = base.build();
  Bytes const reference = packetDigest(b, key);
  struct Change {
    char const* name;
    // Changes made here are covered by a correct checksum, as build() computes it afterwards;
    // those in bytes leave the packet as it is otherwise.
    std::function<void(Ipv4&)> fields;  // before the packet is built
    std::function<void(Bytes&)> bytes;  // after
    bool same;
  } const changes[] = {
      {"tos", [](Ipv4& p) { p.tos = 0xB8; }, nullptr, true},
      {"ttl", [](Ipv4& p) { p.ttl = 1; }, nullptr, true},
      {"fragment offset", [](Ipv4& p) { p.fragment = 0x1ABC; }, nullptr, true},
      {"checksum", nullptr, [](Bytes& b) { b[10] = char(b[10] ^ 0xFF); }, true},
      {"authentication data", nullptr, [](Bytes& b) { b[24 + 12] = char(b[24 + 12] ^ 1); }, true},
      {"DF flag", [](Ipv4& p) { p.fragment = 0x4000; }, nullptr, false},
      {"MF flag", [](Ipv4& p) { p.fragment = 0x2000; }, nullptr, false},
      {"option", [](Ipv4& p) { p.options[2] = 0; }, nullptr, false},
      {"spi", nullptr, [](Bytes& b) { b[24 + 7] = char(b[24 + 7] ^ 1); }, false},
      {"sequence number", nullptr, [](Bytes& b) { b[24 + 11] = char(b[24 + 11] ^ 1); }, false},
      {"payload", nullptr, [](Bytes& b) { b.back() = char(b.back() ^ 1); }, false},
  };
  for (Change const& c : changes) {
    SCOPED_TRACE(c.name);
    // A copy for each row, so that the changes do not add up.
    Ipv4 fields = base;
    if (c.fields) c.fields(fields);
    Bytes changed = fields.build();
    if (c.bytes) c.bytes(changed);
    // Goes through the packet check again, so the changed packets, the one with the altered
    // checksum included, must still be accepted there.
    Bytes const digest = packetDigest(changed, key);
    if (c.same) {
      EXPECT_EQ(hex(digest), hex(reference));
    } else {
      EXPECT_NE(hex(digest), hex(reference));
    }
  }
  // The image is header, AH with zeroed data, then payload: HMAC-MD5 of exactly those bytes.
  Bytes image = b;
  // Type of service, at byte 1; the lines below clear the time to live at 8, the fragment offset
  // in 6 and 7, and the checksum at 10 and 11.
  image[1] = 0;
  image[8] = 0;
  // The mask 0xE0 keeps the top three bits, the flags. They are part of the digest, as the DF and
  // MF rows show.
  image[6] = char(image[6] & 0xE0);
  image[7] = 0;
  image[10] = image[11] = 0;
  // Clears the 12 bytes of authentication data, which cannot cover themselves, and leaves the 12
  // fixed bytes of the AH in place.
  std::memset(image.data() + 24 + 12, 0, 12);
  EXPECT_EQ(hex(hmac(image, Bytes(reinterpret_cast<char const*>(key), 16))), hex(reference));
}

TEST(PktUtilsAh, ALargerImageIsRefusedNotAsserted) {
  U8 const key[16] = {7};
  // 20 bytes of header, 24 of AH and 1456 of payload come to exactly 1500, the most the image
  // holds.
  Bytes fits = Ipv4{.payload = ah(4) + Bytes(1500 - 20 - 24, 'p')}.build();
  PktErrors e;
  packetDigest(fits, key, &e);
  EXPECT_EQ(e, PktErrors::noError);
  // One byte more than the image holds: refused, the digest left as it was.
  Bytes b = Ipv4{.payload = ah(4) + "x"}.build();
  // The payload is passed separately from the packet, so one large block can stand behind any pair
  // of headers.
  Bytes big(1500, 'q');
  U8 digest[16];
  // A fill that a real digest will not match, so that a write before the refusal would be seen.
  std::memset(digest, 0xEE, sizeof digest);
  KelTest::TraceCapture trace;
  // 20 + 24 + 1457 = 1501, one byte too many.
  EXPECT_EQ(ahHmac96FromPkt(ipOf(b), reinterpret_cast<AhHdr*>(b.data() + 20), reinterpret_cast<U8*>(big.data()),
                            1500 - 24 - 20 + 1, key, digest),
            PktErrors::badAhLen);
  EXPECT_EQ(digestOf(digest), Bytes(16, '\xEE'));
  EXPECT_EQ(trace.count("PktUtils", 3, "AH packet of 1501 bytes is larger"), 1u);
  EXPECT_EQ(ahHmac96FromPkt(ipOf(b), reinterpret_cast<AhHdr*>(b.data() + 20), reinterpret_cast<U8*>(big.data()),
                            1500 - 24 - 20, key, digest),
            PktErrors::noError);
  // The packet itself is only 20 + 24 + 1 = 45 bytes long. The mismatch is traced but not refused:
  // the digest is still computed over the 1500 bytes given.
  EXPECT_EQ(trace.count("PktUtils", 3, "1500 vs 45"), 1u) << "the image's length, then the packet's";
  // The largest AH and IPv4 header leave 412 bytes.
  Bytes longest = Ipv4{.options = Bytes(40, '\1'), .payload = ah(255) + "x"}.build();
  EXPECT_EQ(ahHmac96FromPkt(ipOf(longest), reinterpret_cast<AhHdr*>(longest.data() + 60),
                            reinterpret_cast<U8*>(big.data()), 413, key, digest),
            PktErrors::badAhLen);
  EXPECT_EQ(ahHmac96FromPkt(ipOf(longest), reinterpret_cast<AhHdr*>(longest.data() + 60),
                            reinterpret_cast<U8*>(big.data()), 412, key, digest),
            PktErrors::noError);
}

TEST(PktUtilsAh, PacketsProtectedByScapy) {
  // The packets vary what enters the image: a type of service, a low time to live, a large SPI and
  // sequence number, IPv4 options and a payload of 1400 bytes.
  auto const packets = PktUtilsTest::scapyFrames(R"(
from scapy.layers.ipsec import SecurityAssociation, AH
key = bytes(range(1, 17))
def protect(kind, p, spi=0x1234, seq=1):
    sa = SecurityAssociation(AH, spi=spi, seq_num=seq, auth_algo="HMAC-MD5-96", auth_key=key)
    out(kind, sa.encrypt(p), key=key.hex())
protect("udp", IP(src="10.0.0.1", dst="10.0.0.2", ttl=64, tos=0x10) / UDP(sport=1, dport=2) / Raw(b"payload"))
protect("tcp", IP(src="192.0.2.1", dst="192.0.2.2", ttl=3, id=99) / TCP(sport=179, dport=1234, flags="S"), spi=7,
        seq=0x01020304)
protect("options", IP(src="10.1.1.1", dst="224.0.0.5", ttl=1, options=[IPOption_Router_Alert()]) /
        Raw(b"ospf-ish" * 20), spi=0xdeadbeef, seq=9)
protect("large", IP(src="10.0.0.1", dst="10.0.0.2") / Raw(b"L" * 1400), seq=77)
)",
                                                 4);
  for (HdrTest::Frame const& f : packets) {
    SCOPED_TRACE(f.kind + " " + hex(f.bytes));
    Bytes b = f.bytes;
    Bytes const key = unhex(f.text("key"));
    Bytes const digest = packetDigest(b, reinterpret_cast<U8 const*>(key.data()));
    // Points into b, which keeps the authentication data scapy wrote. The digests of altered
    // copies below are compared with that.
    AhHdr const* const a = reinterpret_cast<AhHdr const*>(b.data() + ipOf(b)->headerBytes());
    EXPECT_TRUE(ahHmac96IcvMatches(a, reinterpret_cast<U8 const*>(digest.data())));
    // Any change to what is protected makes the check fail.
    Bytes tampered = b;
    // Flips a bit in the last byte, which is payload, so the packet still passes the length
    // checks.
    tampered.back() = char(tampered.back() ^ 0x40);
    Bytes const other = packetDigest(tampered, reinterpret_cast<U8 const*>(key.data()));
    EXPECT_FALSE(ahHmac96IcvMatches(a, reinterpret_cast<U8 const*>(other.data())));
    Bytes wrongKey = key;
    wrongKey[0] = char(wrongKey[0] ^ 1);
    // The temporary digest lives until the end of the full expression, long enough for the
    // comparison.
    EXPECT_FALSE(ahHmac96IcvMatches(a, reinterpret_cast<U8 const*>(
                                           packetDigest(b, reinterpret_cast<U8 const*>(wrongKey.data())).data())));
  }
}

TEST(PktUtilsAh, OnlyA96BitIcvMatches) {
  // The authentication data is zero like the digest, so only its length of 20 bytes can be the
  // reason for the refusal.
  Bytes const a6 = ah(6, 1, 1, '\0');  // 32 bytes, 20 of authentication data
  U8 const zeros[16] = {};
  EXPECT_FALSE(ahHmac96IcvMatches(reinterpret_cast<AhHdr const*>(a6.data()), zeros));
  // 4 * 4 + 8 - 12 = 12 bytes, or 96 bits: with the right length the same zeros match, and the
  // last 4 bytes of the digest play no part.
  Bytes const a4 = ah(4, 1, 1, '\0');
  EXPECT_TRUE(ahHmac96IcvMatches(reinterpret_cast<AhHdr const*>(a4.data()), zeros));
}

}  // namespace
