/*
 * Pins down integers whose bytes lie in memory most significant first, whatever the byte order of
 * the host. Values go in through a constructor, valueIs() or the per-byte setters, and are checked
 * through raw memory, the per-byte readers and value(). The same types are laid over a packet
 * buffer at odd offsets, and their comparisons must follow the number and not the stored image.
 */
#include <Orvan/NetU.h>

#include "ValueTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ValueTest::printed;
using Orvan::NetU16;
using Orvan::NetU32;
using Orvan::NetU64;
using Orvan::NetU8;

TEST(NetU, BytesAreInWireOrder) {
  NetU16 a;
  a.valueIs(0x0102);
  EXPECT_EQ(a.v0(), 1);
  EXPECT_EQ(a.v1(), 2);
  EXPECT_EQ(a.value(), 0x0102);
  U8 image[2];
  std::memcpy(image, &a, sizeof a);
  EXPECT_EQ(image[0], 1);
  EXPECT_EQ(image[1], 2);

  NetU32 b(0xC0A80001);
  U8 const expected32[] = {0xC0, 0xA8, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(&b, expected32, 4), 0);
  EXPECT_EQ(b.v0(), 0xC0);
  EXPECT_EQ(b.v3(), 0x01);

  NetU64 c;
  c.valueIs(0x0102030405060708ull);
  U8 const expected64[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(&c, expected64, 8), 0);
  EXPECT_EQ(c.v0(), 1);
  EXPECT_EQ(c.v7(), 8);
  EXPECT_EQ(c.value(), 0x0102030405060708ull);
}

// A header overlay places fields at any offset: an odd address reads the same value.
TEST(NetU, ReadsAtAnyOffset) {
  // The aligned start makes offsets 1 to 7 truly misaligned for an eight-byte value. The furthest
  // byte touched is 7 + 7 = 14, well inside the buffer.
  alignas(8) U8 packet[32] = {};
  U8 const bytes[] = {0xC0, 0xA8, 0x00, 0x01, 0x55, 0x66, 0x77, 0x88};
  for (unsigned offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    // Copied afresh in each pass, because the 0xBEEF written by the previous pass lies where this
    // pass starts reading.
    std::memcpy(packet + offset, bytes, sizeof bytes);
    EXPECT_EQ(reinterpret_cast<NetU32 const*>(packet + offset)->value(), 0xC0A80001u);
    EXPECT_EQ(reinterpret_cast<NetU16 const*>(packet + offset)->value(), 0xC0A8u);
    EXPECT_EQ(reinterpret_cast<NetU64 const*>(packet + offset)->value(), 0xC0A8000155667788ull);
    reinterpret_cast<NetU16*>(packet + offset + 1)->valueIs(0xBEEF);
    EXPECT_EQ(packet[offset + 1], 0xBE);
    EXPECT_EQ(packet[offset + 2], 0xEF);
    EXPECT_EQ(packet[offset], 0xC0);  // nothing else changes
    EXPECT_EQ(packet[offset + 3], 0x01);
  }
}

TEST(NetU, OrderFollowsTheValueNotTheMemoryImage) {
  // Stored as 00 FF and 01 00. Loaded unswapped on a little-endian host these would be 0xFF00 and
  // 0x0001, which reverses the order.
  EXPECT_LT(NetU16(0x00FF), NetU16(0x0100));
  EXPECT_GT(NetU32(0x01000000), NetU32(0x00FFFFFF));
  EXPECT_LT(NetU64(0x00000000FFFFFFFFull), NetU64(0x0000000100000000ull));
  EXPECT_LT(NetU8(1), NetU8(200));
  // Every operator against the numeric order, over values whose bytes differ in each place.
  U32 const values[] = {0, 1, 0xFF, 0x100, 0xFFFF, 0x10000, 0x00FFFFFF, 0x01000000, 0x80000000, 0xFFFFFFFF};
  // Pairs each value with itself too, so the equal case of <= and >= is covered.
  for (U32 x : values) {
    for (U32 y : values) {
      NetU32 const a(x), b(y);
      SCOPED_TRACE(testing::Message() << x << " vs " << y);
      EXPECT_EQ(a == b, x == y);
      EXPECT_EQ(a != b, x != y);
      EXPECT_EQ(a < b, x < y);
      EXPECT_EQ(a <= b, x <= y);
      EXPECT_EQ(a > b, x > y);
      EXPECT_EQ(a >= b, x >= y);
    }
  }
}

TEST(NetU, EqualBytesAreEqualHoweverBuilt) {
  // v0 is the most significant byte, so 12, 34, 56, 78 must build 0x12345678.
  NetU32 bySetters;
  bySetters.v0Is(0x12);
  bySetters.v1Is(0x34);
  bySetters.v2Is(0x56);
  bySetters.v3Is(0x78);
  NetU32 byValueIs;
  byValueIs.valueIs(0x12345678);
  EXPECT_EQ(bySetters, NetU32(0x12345678));
  EXPECT_EQ(bySetters, byValueIs);
  EXPECT_EQ(bySetters.value(), 0x12345678u);
  EXPECT_EQ(NetU64(), NetU64(0));
}

// The constructor argument lives on only in the bytes: ctorValue() reads 0 afterwards while
// value() still gives 7.
TEST(NetU, CtorValueIsNotKept) {
  NetU16 const a(7);
  EXPECT_EQ(a.ctorValue(), 0);
  EXPECT_EQ(a.value(), 7);
  EXPECT_EQ(NetU32(9).ctorValue(), 0u);
  EXPECT_EQ(NetU64(9).ctorValue(), 0u);
}

TEST(NetU, Texts) {
  EXPECT_EQ(printed(NetU8(255)), "255");
  // The bytes are printed in decimal and in wire order: 0x12 is 18 and 0x34 is 52.
  EXPECT_EQ(printed(NetU16(0x1234)), "Value('Orvan::NetU16', ** {'v0': 18, 'v1': 52})");
  EXPECT_EQ(printed(NetU32(0xC0A80001)), "Value('Orvan::NetU32', ** {'v0': 192, 'v1': 168, 'v2': 0, 'v3': 1})");
  EXPECT_EQ(printed(NetU64()),
            "Value('Orvan::NetU64', ** {'v0': 0, 'v1': 0, 'v2': 0, 'v3': 0, 'v4': 0, 'v5': 0, 'v6': 0, 'v7': 0})");
  EXPECT_EQ(valueToStrep(NetU16(0xFFFF)), "Value('Orvan::NetU16', ** {'v0': 255, 'v1': 255})");
}

}  // namespace
