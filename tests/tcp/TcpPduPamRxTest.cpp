// The PDU PAM's receive side on loopback connections: the simple framing driven byte by
// byte from the far end, refusals that leave the stream in the kernel, the packet handed
// out, and the packet manager's buffer size.
#include <Orvan/SimpleTcpPduPam.h>
#include <Orvan/TcpPduPam.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "TcpPduTestSupport.h"

namespace {

using namespace Orvan;
using TcpPduTest::Loopback;
using TcpPduTest::Owner;
using TcpPduTest::pdu;

class TcpPduRxTest : public TcpPduTest::PduTest {};

std::string const junk(20000, 'j');

// One step of a script: bytes the far end writes (then the loop is turned until idle), or
// a take: rxPkt() with what it found.
struct Step {
  std::string bytes;
  bool take = false;
};
Step take() { return {"", true}; }

struct Taken {
  U32 length;  // of the packet rxPkt() returned, 0 for none
  U32 held;    // bytes of the PDU under way or waiting, before the take
  int queued;  // bytes in the kernel, before the take
  bool operator==(Taken const&) const = default;
};
std::ostream& operator<<(std::ostream& os, Taken const& t) {
  return os << "{" << t.length << ", " << t.held << ", " << t.queued << "}";
}

TEST_F(TcpPduRxTest, ByteScriptsGiveThePdusTheFramingAnnounces) {
  std::string const twoPieces = pdu(30);
  std::string const midPdu = pdu(100);
  struct Case {
    char const* name;
    U16 maxPduLength;
    std::vector<Step> script;
    bool closeAtEnd;
    std::vector<Taken> taken;
    std::string held;  // the complete PDU waiting at the end
    int queued;        // bytes left in the kernel at the end
    char const* reason;
    U32 rxErrors;
    char const* trace;  // a line of the run
  };
  Case const cases[] = {
      {"header alone, 20", 9600, {{pdu(20) + junk}}, false, {}, pdu(20), 20000, "", 0, "PDU size: 20 Remaining: 0"},
      {"21: a body read of one byte", 9600, {{pdu(21) + junk}}, false, {}, pdu(21), 20000, "", 0, "Read 1 bytes"},
      {"bytes 0x01 0x00: 256, the other header bytes ignored", 9600, {{pdu(256, 'b', '\xff') + junk}}, false, {},
       pdu(256, 'b', '\xff'), 20000, "", 0, "PDU size: 256 Remaining: 236"},
      {"maxPduLength", 9600, {{pdu(9600) + junk}}, false, {}, pdu(9600), 20000, "", 0, "PDU size: 9600 Remaining: 9580"},
      {"maxPduLength + 1", 9600, {{pdu(9601).substr(0, 20) + junk}}, false, {}, "", 20000, "PDU length too big", 1,
       "Clear remainingLength0"},
      {"19", 9600, {{pdu(19) + junk}}, false, {}, "", 20000, "PDU length too small", 1, "Clear remainingLength0"},
      {"0", 9600, {{pdu(0) + junk}}, false, {}, "", 20000, "PDU length too small", 1, "Clear remainingLength0"},
      {"maxPduLength below the header: nothing read", 19, {{pdu(20) + junk}}, false, {}, "", 20020,
       "PDU length too big", 1, "Clear remainingLength"},
      {"the header in pieces of 7 and 13", 9600, {{twoPieces.substr(0, 7)}, {twoPieces.substr(7, 13)}, {twoPieces.substr(20) + junk}},
       false, {}, twoPieces, 20000, "", 0, "Read 13 bytes"},
      {"two PDUs in one write: the second waits for the take", 9600, {{pdu(30) + pdu(40, 'c')}, take()}, false,
       {{30, 30, 40}}, pdu(40, 'c'), 0, "", 0, "PDU size: 40 Remaining: 20"},
      {"a take mid-PDU: nothing, the PDU intact", 9600, {{midPdu.substr(0, 50)}, take(), {midPdu.substr(50) + junk}},
       false, {{0, 50, 0}}, midPdu, 20000, "", 0, "Read 50 bytes"},
      {"the peer closes mid-PDU", 9600, {{midPdu.substr(0, 70)}}, true, {}, "", 0, "Connection closed by peer", 1,
       "Clear remainingLength30"},
      {"40000 of 65535", 65535, {{pdu(40000) + junk}}, false, {}, pdu(40000), 20000, "", 0, "PDU size: 40000"},
      {"65535 of 65535", 65535, {{pdu(65535) + junk}}, false, {}, pdu(65535), 20000, "", 0, "PDU size: 65535"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    Loopback conn;
    Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn, c.maxPduLength);
    std::vector<Taken> taken;
    for (Step const& s : c.script) {
      if (s.take) {
        Kel::Ptr<Pkt> const& shadow = pam->rxPktHolderShadow();
        U32 const held = shadow ? shadow->sharedBuffer()->dataBytes() : 0;
        int const queued = conn.queued();
        Kel::Ptr<Pkt> p = pam->rxPkt();
        taken.push_back({p ? p->sharedBuffer()->dataBytes() : 0, held, queued});
      } else {
        ASSERT_TRUE(conn.write(s.bytes));
      }
      KelTest::settle();
    }
    if (c.closeAtEnd) {
      ASSERT_TRUE(conn.closeFar());
      KelTest::settle();
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(conn.queued(), c.queued);
    EXPECT_EQ(pam->rxErrorReason(), c.reason);
    EXPECT_EQ(pam->rxErrors(), c.rxErrors);
    EXPECT_TRUE(traces_->contains("TcpPduPam", c.trace)) << c.trace;
    U32 const delivered = U32(c.held.empty() ? 0 : 1) + U32(std::count_if(taken.begin(), taken.end(), [](Taken t) {
                                                            return t.length != 0;
                                                          }));
    EXPECT_EQ(pam->readableCount(), delivered);
    EXPECT_EQ(pam->readable(), !c.held.empty());
    EXPECT_EQ(pam->enabled(), true) << "a refusal does not disable";
    if (c.held.empty()) {
      EXPECT_FALSE(pam->rxPktHolderShadow());
      EXPECT_EQ(pam->rxRemainingLength(), 0u);
      EXPECT_FALSE(conn.fd()->notifyOnReadable()) << "reading stops";
      continue;
    }
    // The packet handed out: the PDU in its shared segment, begin offset at its end.
    Kel::Ptr<Pkt> p = pam->rxPkt();
    ASSERT_TRUE(p);
    U32 const length = U32(c.held.size());
    EXPECT_EQ(p->sharedBuffer()->dataBytes(), length);
    EXPECT_EQ(p->numIovecs(), 1u);
    EXPECT_EQ(p->beginOffset(), U16(length));
    EXPECT_EQ(p->endOffset(), 0u);
    EXPECT_EQ(p->offsetBytes(), 0u);
    EXPECT_TRUE(p->stringValue() == c.held) << "the bytes of the PDU";
    EXPECT_FALSE(pam->readable());
    EXPECT_TRUE(conn.fd()->notifyOnReadable()) << "reading resumes with the take";
  }
}

// The 16-bit offsets of a PDU the size of a 16-bit length: an advance above 32767 lands on
// the exact byte.
TEST_F(TcpPduRxTest, OffsetAdvancesAbove32767LandExactly) {
  Kel::Ptr<Pkt> p = globalPktManager()->newPkt();
  p->newSharedHeadData(65535);
  p->beginOffsetInc(S16(U16(40000)));
  EXPECT_EQ(p->beginOffset(), 40000u);
  p->beginOffsetInc(S16(U16(25535)));
  EXPECT_EQ(p->beginOffset(), 65535u);
  EXPECT_EQ(p->offsetBytes(), 0u);
}

// A readable step with nothing to read: EAGAIN, traced at level 5, nothing else changes.
TEST_F(TcpPduRxTest, AReadableStepWithNothingThereChangesNothing) {
  Loopback conn;
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn);
  KelTest::settle();
  traces_->clear();
  pam->socketReadableCountInc(1);
  std::string const eagain =
      "Recv failed with " + std::to_string(EAGAIN) + " (" + std::strerror(EAGAIN) + ")";
  U32 level5 = 0;
  for (auto const& r : traces_->records("TcpPduPam"))
    if (r.level == 5 && r.text.find(eagain) != std::string::npos) ++level5;
  EXPECT_EQ(level5, 1u);
  EXPECT_EQ(pam->rxErrors(), 0u);
  EXPECT_EQ(pam->rxErrorReason(), "");
  EXPECT_EQ(pam->rxRemainingLength(), 20u);
  EXPECT_TRUE(conn.fd()->notifyOnReadable());
  ASSERT_TRUE(conn.write(pdu(25)));
  KelTest::settle();
  ASSERT_TRUE(pam->readable()) << "the same PDU goes on";
  Kel::Ptr<Pkt> const p = pam->rxPkt();
  EXPECT_EQ(p->stringValue(), pdu(25));

  // Sent back as delivered, its window is empty; from offset 0 it is the whole PDU.
  pam->txPktIs(p);
  EXPECT_EQ(pam->writeLength(), 0u);
  EXPECT_EQ(pam->writableCount(), 2u);
  p->beginOffsetIs(0);
  pam->txPktIs(p);
  EXPECT_EQ(conn.read(25), pdu(25));
}

// The base PAM has no framing: its first received byte is refused, left in the kernel, and
// the PAM still sends.
TEST_F(TcpPduRxTest, ThePamWithoutFramingRefusesItsFirstByteAndStillSends) {
  Loopback conn;
  Kel::Ptr<TcpPduPam> pam = tcpPduPamFactory(conn.fd());
  pam->enabledIs(true);
  ASSERT_TRUE(conn.write("x"));
  KelTest::settle();
  EXPECT_TRUE(pam->enabled());
  EXPECT_EQ(pam->rxErrorReason(), "PDU framing not implemented");
  EXPECT_EQ(pam->rxErrors(), 1u);
  EXPECT_EQ(conn.queued(), 1);
  EXPECT_FALSE(pam->rxPkt());
  Kel::Ptr<Pkt> out = globalPktManager()->newPkt();
  out->stringValueIs("hello");
  pam->txPktIs(out);
  EXPECT_EQ(conn.read(5), "hello");
  EXPECT_EQ(pam->writableCount(), 2u);
}

// Construction sets the manager's default size to maxPduLength; a PDU still fits a buffer
// that was made smaller since, and a limit raised in the middle of a PDU does not widen the
// room that PDU was given.
TEST_F(TcpPduRxTest, BufferSizesAndLimitsChangedByOthers) {
  globalPktManager()->sharedBufferSizeIs(1000);
  Loopback conn;
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn);
  EXPECT_EQ(globalPktManager()->sharedBufferSize(), 9600u);
  EXPECT_EQ(globalPktManager()->newPkt()->maxSharedData(), 9600u);

  globalPktManager()->sharedBufferSizeIs(1536);
  ASSERT_TRUE(conn.write(pdu(9600, 'q')));
  KelTest::settle();
  ASSERT_TRUE(pam->readable());
  EXPECT_EQ(pam->rxPkt()->stringValue(), pdu(9600, 'q'));

  std::string const big = pdu(12000, 'r');
  ASSERT_TRUE(conn.write(big.substr(0, 7)));
  KelTest::settle();
  pam->maxPduLengthIs(20000);
  ASSERT_TRUE(conn.write(big.substr(7)));
  KelTest::settle();
  EXPECT_EQ(pam->rxErrorReason(), "PDU length too big");
  EXPECT_EQ(pam->rxErrors(), 1u);
  EXPECT_EQ(conn.queued(), 12000 - 20);

  // Enabled again on a drained stream, the next PDU is given the raised room.
  pam->enabledIs(false);
  std::string rest(12000, '\0');
  EXPECT_EQ(::recv(conn.near(), rest.data(), rest.size(), MSG_DONTWAIT), 12000 - 20);
  pam->enabledIs(true);
  ASSERT_TRUE(conn.write(big));
  KelTest::settle();
  ASSERT_TRUE(pam->readable());
  EXPECT_EQ(pam->rxPkt()->stringValue(), big);
}

}  // namespace
