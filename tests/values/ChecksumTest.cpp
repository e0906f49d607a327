/*
 * Compares the Internet checksum routines and the CRC with slow, plain references and with zlib.
 * referenceChunk and referenceCalc add big-endian words into a 32-bit sum that may wrap, and stand
 * beside ipChecksumChunk and ipChecksumCalc; referenceNative adds words in host order into 64 bits
 * and stands beside ipChksum. Known values come first, then sweeps over lengths and alignments.
 * The random data uses fixed seeds, so a failure repeats on the next run.
 */
#include <Orvan/Checksum.h>
#include <Orvan/Crc32.h>
#include <Orvan/OrvanUtils.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Orvan::Crc32;
using Orvan::ipChecksumCalc;
using Orvan::ipChecksumChunk;
using Orvan::ipChksum;

// RFC 1071 as written: one big-endian word at a time into a 32-bit sum.
U32 referenceChunk(U8 const* p, size_t len, U32 sum) {
  // The bound i + 1 < len leaves out the last byte of an odd length, which referenceCalc adds by
  // itself. The sum wraps modulo 2^32, and the tested routine must wrap alike.
  for (size_t i = 0; i + 1 < len; i += 2) sum += U32(p[i]) << 8 | p[i + 1];
  return sum;
}

U16 referenceCalc(U8 const* p, size_t len, U32 sum) {
  sum = referenceChunk(p, len, sum);
  // An odd last byte counts as the high half of a word padded with zero: 0x01 adds 0x0100.
  if (len % 2) sum += U32(p[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // By now the carries are folded into 16 bits, and the checksum is the complement: a sum of
  // 0x2DDF0 folds to 0xDDF2 and gives 0x220D.
  return U16(~sum);
}

// Native-order words, every carry kept.
U16 referenceNative(U8 const* p, size_t len) {
  // 64 bits, because 300001 bytes of 0xFF sum to more than 32 bits can hold.
  U64 sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    U16 w;
    // memcpy keeps the host's byte order and works at odd addresses, which the alignment sweep
    // uses.
    std::memcpy(&w, p + i, 2);
    sum += w;
  }
  if (len % 2) {
    // The last byte stays first in memory with zero after it, so the padding is right in either
    // byte order.
    U8 last[2] = {p[len - 1], 0};
    U16 w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return U16(~sum);
}

TEST(Checksum, KnownValues) {
  U8 const rfcExample[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(ipChecksumCalc(rfcExample, sizeof rfcExample, 0).value(), 0x220D);
  // No data leaves the sum at 0, whose complement is 0xFFFF.
  EXPECT_EQ(ipChecksumCalc(rfcExample, 0, 0).value(), 0xFFFF);
  U8 const one = 0x01;
  EXPECT_EQ(ipChecksumCalc(&one, 1, 0).value(), 0xFEFF);
  // The result is kept in wire order.
  Orvan::IpChecksum const c = ipChecksumCalc(rfcExample, sizeof rfcExample, 0);
  EXPECT_EQ(c.v0(), 0x22);
  EXPECT_EQ(c.v1(), 0x0D);
}

TEST(Checksum, DataHoldingItsOwnChecksumSumsToZero) {
  // An IPv4 header with its checksum field zeroed, then filled in.
  U8 header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                   0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  Orvan::IpChecksum const c = ipChecksumCalc(header, sizeof header, 0);
  EXPECT_EQ(c.value(), 0xB861);
  // The object can be copied raw into the header because its two bytes already lie in wire order.
  std::memcpy(header + 10, &c, 2);
  EXPECT_EQ(ipChecksumCalc(header, sizeof header, 0).value(), 0);
}

TEST(Checksum, ChunksCarryTheSumUnfolded) {
  std::vector<U8> data(1000);
  std::mt19937 rng(7);
  for (auto& b : data) b = U8(rng());
  // The split at 400 is even, so the second part pairs its bytes into the same words as one pass
  // over all 1000.
  U32 const first = ipChecksumChunk(data.data(), 400, 0);
  U32 const both = ipChecksumChunk(data.data() + 400, 600, first);
  EXPECT_EQ(both, referenceChunk(data.data(), 1000, 0));
  EXPECT_GT(both, 0xFFFFu);  // not folded
  // With length 0 no data is read and the call just folds and complements the sum it is given.
  EXPECT_EQ(ipChecksumCalc(nullptr, 0, both), ipChecksumCalc(data.data(), 1000, 0));
  // A pseudo-header sum enters the same way.
  EXPECT_EQ(ipChecksumCalc(data.data() + 400, 600, first), ipChecksumCalc(data.data(), 1000, 0));
}

// Every length and alignment, with all-ones data (a carry out of every lane) and a maximal
// initial sum, then random data: the exact 32-bit sum and the checksum of the reference.
TEST(Checksum, EveryLengthAndAlignmentMatchesTheReference) {
  // The 8 spare bytes keep the longest length, 600, inside the buffer at the largest offset, 7.
  std::vector<U8> ones(600 + 8, 0xFF);
  std::vector<U8> random(600 + 8);
  std::mt19937 rng(1071);
  for (auto& b : random) b = U8(rng());
  for (auto const* data : {&ones, &random}) {
    for (U32 initial : {0u, 0xFFFFu, 0xFFFFFFFFu, 0x80000000u}) {
      for (size_t align = 0; align < 8; ++align) {
        U8 const* p = data->data() + align;
        for (U32 len = 0; len <= 600; ++len) {
          SCOPED_TRACE(testing::Message() << "data " << (data == &ones ? "ones" : "random") << " initial " << initial
                                          << " align " << align << " len " << len);
          // ipChecksumChunk stops the process on an odd length, so odd lengths go to
          // ipChecksumCalc alone.
          if (len % 2 == 0) {
            ASSERT_EQ(ipChecksumChunk(p, U16(len), initial), referenceChunk(p, len, initial));
          }
          ASSERT_EQ(ipChecksumCalc(p, U16(len), initial).value(), referenceCalc(p, len, initial));
        }
      }
    }
  }
}

TEST(Checksum, LongestChunkKeepsTheExactSum) {
  std::vector<U8> ones(65536, 0xFF);
  // Starting one byte in gives an odd address and leaves exactly 65535 bytes, the most a U16
  // length can express; 65534 is the longest even chunk.
  U8 const* p = ones.data() + 1;
  EXPECT_EQ(ipChecksumChunk(p, 65534, 0xFFFFFFFF), referenceChunk(p, 65534, 0xFFFFFFFF));
  EXPECT_EQ(ipChecksumCalc(p, 65534, 0xFFFFFFFF).value(), referenceCalc(p, 65534, 0xFFFFFFFF));
  EXPECT_EQ(ipChecksumCalc(p, 65535, 0xFFFFFFFF).value(), referenceCalc(p, 65535, 0xFFFFFFFF));
}

TEST(ChecksumDeathTest, OddChunkLengthStops) {
  U8 const data[3] = {};
  // The pattern is a regular expression, hence the escaped parentheses around the condition.
  EXPECT_DEATH(ipChecksumChunk(data, 3, 0), "Checksum: \\(len % 2\\) == 0");
}

TEST(IpChksum, NativeOrderWordsAtEveryLength) {
  std::vector<U8> data(600 + 8);
  std::mt19937 rng(3);
  for (auto& b : data) b = U8(rng());
  for (size_t align = 0; align < 8; ++align) {
    for (U32 len = 0; len <= 600; ++len) {
      SCOPED_TRACE(testing::Message() << "align " << align << " len " << len);
      ASSERT_EQ(ipChksum(data.data() + align, len), referenceNative(data.data() + align, len));
    }
  }
  // Stored back in native order over the data, the sum checks to zero.
  U8 header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                   0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  U16 const c = ipChksum(header, sizeof header);
  std::memcpy(header + 10, &c, 2);
  EXPECT_EQ(ipChksum(header, sizeof header), 0);
  // The bytes match the big-endian result 0xB861 above: swapping the bytes of each word only swaps
  // those of the sum, so storing it natively gives the same header.
  EXPECT_EQ(header[10], 0xB8);
  EXPECT_EQ(header[11], 0x61);
}

// A 32-bit sum of all-ones words would lose its carries above 128 KiB; no carry is lost.
TEST(IpChksum, LongDataKeepsEveryCarry) {
  std::vector<U8> data(300001, 0xFF);
  // Words of 0xFFFF alone fold to 0xFFFF however many there are, so even lengths would all give 0;
  // one different byte makes the result depend on the data.
  data[5] = 0x12;
  for (U32 len : {131072u, 131074u, 200001u, 300001u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(ipChksum(data.data(), len), referenceNative(data.data(), len));
  }
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(Crc32::crc("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32::crc(nullptr, 0), 0u);
  EXPECT_EQ(Crc32::crc("", 0), 0u);
  U8 const zero = 0;
  // A single zero byte does not give 0, so zero bytes count towards the result too.
  EXPECT_EQ(Crc32::crc(&zero, 1), 0xD202EF8Du);
}

TEST(Crc32, MatchesZlibOverRandomLengthsAndAlignments) {
  std::mt19937 rng(802);
  std::vector<U8> data(70000 + 16);
  for (auto& b : data) b = U8(rng());
  std::uniform_int_distribution<U32> anyLength(0, 70000);
  for (int i = 0; i < 2000; ++i) {
    // The first 300 rounds take each length from 0 to 299 in turn, where short-input handling
    // matters; the rest draw lengths up to 70000.
    U32 const len = i < 300 ? U32(i) : anyLength(rng);
    // Offsets cycle through 0 to 15, which the 16 spare bytes allow for; round 37 checks length 37
    // at offset 5.
    size_t const align = size_t(i) % 16;
    SCOPED_TRACE(testing::Message() << "len " << len << " align " << align);
    U8 const* p = data.data() + align;
    ASSERT_EQ(Crc32::crc(p, len), U32(crc32(0, p, len)));
  }
}

}  // namespace
