#pragma once
// The check every test of a message checksummed over a length the caller gives runs on a
// message that an independent tool built: its stored checksum verifies, the value computed
// with the field at 0 is the one stored, and one byte more than the packet holds is refused.
#include <Kel/Types.h>
#include <gtest/gtest.h>

namespace ChecksumTest {

// W is a wrapper of ChecksumHdrWrapper's shape bound to a packet that holds exactly len
// bytes from the header on. The stored checksum is left as it was.
template <class W>
void expectToolsChecksum(W& w, U16 len) {
  U16 const sent = w.checksum();
  EXPECT_EQ(w.computedChecksum(len), 0);
  w.checksumIs(0);
  EXPECT_EQ(w.computedChecksum(len), sent);
  EXPECT_EQ(w.computedChecksum(U16(len + 1)), W::truncatedChecksum);
  w.checksumIs(sent);
}

}  // namespace ChecksumTest
