// ARP over Ethernet: the validity test, opcodes received and written, address fields.
#include <Orvan/ArpWrapper.h>
#include <gtest/gtest.h>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;

// Builds a 28-byte ARP request for Ethernet and IPv4, which the tests read and write through a
// wrapper placed at offset 0 of a packet. Each test starts from fresh bytes, so a changed field
// never carries over to another test. Setters are checked on the packet's bytes, not only through
// the getters.
Bytes request() {
  return bytes({0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01}) + bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 10, 0, 0, 1}) +
         bytes({0, 0, 0, 0, 0, 0, 10, 0, 0, 2});
}

TEST(ArpWrapper, Valid) {
  struct Case {
    char const* name;
    size_t at;
    U8 byte;
    bool valid;
  } const cases[] = {
      {"request", 0, 0x00, true},
      {"opcode 3 is not looked at", 7, 0x03, true},
      {"hardware space 0x0101", 0, 0x01, false},
      {"protocol space 0x86DD", 2, 0x86, false},
      {"hardware length 8", 4, 8, false},
      {"protocol length 16", 5, 16, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = request();
    // One byte is replaced in each case: 0x01 at position 0 turns hardware space 0x0001 into
    // 0x0101. The first case writes the value already there, so it tests the request unchanged.
    b[c.at] = char(c.byte);
    EXPECT_EQ(ethArpIpHdrWrapperFactory(pktOf(b), 0)->valid(), c.valid);
  }
}

TEST(ArpWrapper, Fields) {
  Bytes b = request();
  // The low byte of the opcode, which lies at 6..7 with the high byte first.
  b[7] = 3;
  Pkt::Ptr const p = pktOf(b);
  auto w = ethArpIpHdrWrapperFactory(p, 0);
  EXPECT_EQ(w->opcode(), 3) << "a received opcode is returned as it is";
  EXPECT_EQ(w->hardwareAddrSpace(), EthArpIpHdrWrapper::hardwareAddrSpaceEthernet());
  EXPECT_EQ(w->protocolAddrSpace(), 0x0800);
  EXPECT_EQ(w->hardwareAddrLen(), 6);
  EXPECT_EQ(w->protocolAddrLen(), 4);
  EXPECT_EQ(w->senderEthAddr(), EthAddr(0x0011, 0x2233, 0x4455));
  EXPECT_EQ(w->senderIpAddr(), IpAddr(0x0A000001));
  EXPECT_EQ(w->targetIpAddr(), IpAddr(0x0A000002));
  EXPECT_EQ(w->pkt(), p);

  w->opcodeIs(EthArpIpHdrWrapper::opcodeReply);
  w->senderIpAddrIs(IpAddr(0x0A000003));
  w->targetEthAddrIs(EthAddr(0x0011, 0x2233, 0x4455));
  w->senderEthAddrIs(EthAddr(0xAABB, 0xCCDD, 0xEEFF));
  w->targetIpAddrIs(IpAddr(0x0A000001));
  w->hardwareAddrSpaceIs(6);
  w->protocolAddrSpaceIs(0x86DD);
  w->hardwareAddrLenIs(8);
  w->protocolAddrLenIs(16);
  // The lengths now read 8 and 16, yet the addresses keep their places for lengths 6 and 4: sender
  // at 8..13 and 14..17, target at 18..23 and 24..27.
  EXPECT_EQ(HdrTest::hex(p->stringValue()), "000686dd08100002aabbccddeeff0a0000030011223344550a000001");
  EXPECT_EQ(HdrTest::hex(p->stringValue().substr(14, 4)), "0a000003") << "the sender address at 14..17";
}

TEST(ArpWrapperDeathTest, OnlyRequestOrReplyIsWritten) {
  auto w = ethArpIpHdrWrapperFactory(pktOf(request()), 0);
  w->opcodeIs(1);
  // The statement runs in a child process, so the abort does not end the test and the next check
  // can use the same wrapper.
  EXPECT_DEATH(w->opcodeIs(3), HdrTest::assertPattern("ArpWrapper", "false && \"Invalid opcode value\""));
  EXPECT_DEATH(w->opcodeIs(0), "Invalid opcode value");
}

}  // namespace
