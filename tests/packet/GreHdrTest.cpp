// GRE: optional fields found by the presence bits, the read-only switch, and presence bits
// that claim more bytes than the packet holds; and the AH overlay.
#include <Orvan/AhHdr.h>
#include <Orvan/GreHdr.h>
#include <gtest/gtest.h>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;

Bytes word(U32 w) { return bytes({int(w >> 24), int(w >> 16 & 0xFF), int(w >> 8 & 0xFF), int(w & 0xFF)}); }

TEST(GreHdr, OptionalFieldsFollowThePresenceBits) {
  auto plain = greHdrWrapperFactory(pktOf(word(0x00000800)), 0);
  EXPECT_EQ(plain->greHeaderSize(), 4u);
  EXPECT_EQ(plain->protocolType(), 0x0800);
  EXPECT_EQ(plain->checksum(), 0);
  EXPECT_EQ(plain->key(), 0u);
  EXPECT_EQ(plain->sequenceNumber(), 0u);

  struct Case {
    U32 word;
    U32 size;
    U16 checksum;
    U32 key;
    U32 seq;
  } const cases[] = {
      {0xB0000800, 16, 0x1111, 0x33333333, 0x44444444},
      {0x80000800, 8, 0x1111, 0, 0},
      {0x20000800, 8, 0, 0x11112222, 0},
      {0x10000800, 8, 0, 0, 0x11112222},
      {0x30000800, 12, 0, 0x11112222, 0x33333333},
      {0x90000800, 12, 0x1111, 0, 0x33333333},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.word);
    Bytes const b = word(c.word) + word(0x11112222) + word(0x33333333) + word(0x44444444);
    auto w = greHdrWrapperFactory(pktOf(b.substr(0, c.size)), 0);
    EXPECT_EQ(w->greHeaderSize(), c.size);
    EXPECT_EQ(w->checksum(), c.checksum);
    EXPECT_EQ(w->key(), c.key);
    EXPECT_EQ(w->sequenceNumber(), c.seq);
  }
  EXPECT_EQ(GreHdrOptionProtoField(0x00010800).ver(), 1u);
}

TEST(GreHdr, ReadOnlyUntilToldOtherwise) {
  Pkt::Ptr const p = pktOf(word(0x00000800) + word(0));
  auto w = greHdrWrapperFactory(p, 0);
  EXPECT_TRUE(w->readOnly());
  Bytes const before = p->stringValue();
  w->keyIs(5);
  w->checksumIs(1);
  w->sequenceNumberIs(2);
  w->keyPresentIs(true);
  w->checksumPresentIs(true);
  w->seqNumPresentIs(true);
  EXPECT_EQ(p->stringValue(), before);
  EXPECT_EQ(w->key(), 0u);
  w->protocolTypeIs(0x86DD);  // the one write a read-only wrapper makes
  EXPECT_EQ(p->stringValue(), word(0x000086DD) + word(0));

  w->readOnlyIs(false);
  w->keyIs(5);
  EXPECT_EQ(p->stringValue(), word(0x200086DD) + word(5));
  EXPECT_EQ(w->key(), 5u);
  w->keyPresentIs(false);
  EXPECT_EQ(w->key(), 0u);
  EXPECT_EQ(p->rawByte(7), 5) << "clearing a bit leaves the field's bytes";
}

TEST(GreHdr, FieldsAreNeverMoved) {
  Pkt::Ptr const p = pktOf(word(0x20000800) + word(7) + word(0xAAAAAAAA));
  auto w = greHdrWrapperFactory(p, 0);
  w->readOnlyIs(false);
  EXPECT_EQ(w->key(), 7u);
  w->checksumIs(0x1234);  // over the first half of the key
  EXPECT_EQ(p->stringValue(), word(0xA0000800) + word(0x12340007) + word(0xAAAAAAAA));
  EXPECT_EQ(w->checksum(), 0x1234);
  EXPECT_EQ(w->key(), 0xAAAAAAAAu) << "looked for after the checksum now";
  w->sequenceNumberIs(9);  // would end at 16: only 12 bytes held
  EXPECT_FALSE(w->seqNumPresent());

  GreHdrOptionProtoField f(0x10000000);
  f.reserved0Is(0x3FF);
  EXPECT_EQ(f.reserved0(), 0x1FFu);
  EXPECT_TRUE(f.seqNumPresent());
  EXPECT_EQ(f.value(), 0x10000000u | 0x1FFu << 19);
}

TEST(GreHdr, PresenceBitsBeyondTheBytesHeld) {
  // Hostile bits: all three fields claimed, fewer bytes held. The buffers are exactly as
  // long as shown, so a read past them would be caught under ASan.
  for (size_t held = 4; held < 16; held += 4) {
    SCOPED_TRACE(held);
    Bytes const b = (word(0xB0000800) + word(0x11112222) + word(0x33333333)).substr(0, held);
    Pkt::Ptr const p = pktOf(b);
    auto w = greHdrWrapperFactory(p, 0);
    EXPECT_EQ(w->greHeaderSize(), 16u);
    EXPECT_EQ(w->checksum(), 0);
    EXPECT_EQ(w->key(), 0u);
    EXPECT_EQ(w->sequenceNumber(), 0u);
    w->readOnlyIs(false);
    w->checksumIs(1);
    w->keyIs(2);
    w->sequenceNumberIs(3);
    EXPECT_EQ(p->stringValue(), b) << "writes that need bytes the packet lacks are refused";
  }
  // A write is measured by the header it would leave: the key fits 8 bytes, the checksum
  // in front of it would not.
  Pkt::Ptr const p = pktOf(word(0x00000800) + word(0));
  auto w = greHdrWrapperFactory(p, 0);
  w->readOnlyIs(false);
  w->keyIs(0x01020304);
  EXPECT_EQ(p->stringValue(), word(0x20000800) + word(0x01020304));
  w->checksumIs(0xFFFF);
  EXPECT_EQ(p->stringValue(), word(0x20000800) + word(0x01020304));
  EXPECT_FALSE(w->checksumPresent());
  // Presence bits alone change only the first word, so they are allowed.
  w->seqNumPresentIs(true);
  EXPECT_EQ(w->greHeaderSize(), 12u);
  EXPECT_EQ(w->key(), 0u) << "the whole header is no longer held";
}

TEST(AhHdr, Fields) {
  Bytes b = HdrTest::zeros(6) + bytes({0x01, 0x02, 0, 0, 0, 9});
  b[0] = 6;
  b[1] = 4;
  AhHdr const* h = reinterpret_cast<AhHdr const*>(b.data());
  EXPECT_EQ(h->nextHdr(), 6);
  EXPECT_EQ(h->length(), 4);
  EXPECT_EQ(h->spi().value(), 0x0102u);
  EXPECT_EQ(h->seqNum().value(), 9u);
  AhHdr a;
  a.spiIs(NetU32(0xDEADBEEF));
  a.reservedIs(NetU16(1));
  EXPECT_EQ(HdrTest::hex(HdrTest::image(a)), "00000001deadbeef00000000");
}

}  // namespace
