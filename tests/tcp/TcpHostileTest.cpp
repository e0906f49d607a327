// The hostile reactor on the PDU PAM over a loopback connection: at every notification of a
// drive through enable, receive, transmit, error and disable, a reactor drops the PAM,
// disables it or enables it anew, and the drive goes on.
#include "../pam/PamHostile.h"
#include "TcpPduTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace PamHostile;
using Orvan::TcpPduPam;
using TcpPduTest::Loopback;
using TcpPduTest::pdu;

struct PduReactor : Reactor<TcpPduPam::NotifieeConst> {
  using Reactor::Reactor;
  void onFileDesc() override { hit(TcpPduPam::fileDescId); }
  void onTcpPduFdSm() override { hit(TcpPduPam::tcpPduFdSmId); }
  void onSocketReadableCount() override { hit(TcpPduPam::socketReadableCountId); }
  void onSocketWritableCount() override { hit(TcpPduPam::socketWritableCountId); }
  void onReadable() override { hit(TcpPduPam::readableId); }
  void onWritable() override { hit(TcpPduPam::writableId); }
  void onRxErrorReason() override { hit(TcpPduPam::rxErrorReasonId); }
  void onTxErrorReason() override { hit(TcpPduPam::txErrorReasonId); }
  void onTxPktHolderShadow() override { hit(TcpPduPam::txPktHolderShadowId); }
  void onRxPktHolderShadow() override { hit(TcpPduPam::rxPktHolderShadowId); }
  void onTxRemainingLength() override { hit(TcpPduPam::txRemainingLengthId); }
  void onRxRemainingLength() override { hit(TcpPduPam::rxRemainingLengthId); }
  void onWriteLength() override { hit(TcpPduPam::writeLengthId); }
  void onEnabled() override { hit(TcpPduPam::enabledId); }
  void onInitialized() override { hit(TcpPduPam::initializedId); }
};

class PduHostileTest : public Test<TcpPduPam> {
 protected:
  void SetUp() override {
    Test::SetUp();
    KELTEST_NEED_SANDBOX();
    savedSize_ = Orvan::globalPktManager()->sharedBufferSize();
    H::Subject s;
    s.make = [this] {
      conn_ = std::make_unique<Loopback>();
      return Kel::Ptr<TcpPduPam>(Orvan::simpleTcpPduPamFactory(conn_->fd()));
    };
    s.watch = [this](TcpPduPam* p, KelTest::HostileRun& run) { return watch<PduReactor>(p, run); };
    enabledSwitch<TcpPduPam>(s);
    s.phases[U32(Phase::receive)] = [this](H& h) {
      if (h.subject()->enabled()) conn_->write(pdu(40));
      receive(h);
    };
    s.phases[U32(Phase::transmit)] = [this](H& h) {
      if (!h.subject()->enabled()) return;
      h.subject()->txPktIs(pktOf(pdu(40)));
      conn_->read(40);
    };
    // The peer goes: the read that meets the end of the stream fails and is counted.
    s.phases[U32(Phase::error)] = [this](H& h) {
      U32 const had = h.subject()->rxErrors();
      if (h.subject()->enabled()) conn_->closeFar();
      h.waitFor([&] { return h.subject()->rxErrors() > had; });
    };
    s.end = [this] { conn_.reset(); };
    hostile_ = std::make_unique<H>(std::move(s));
  }
  void TearDown() override {
    Test::TearDown();
    Orvan::globalPktManager()->sharedBufferSizeIs(savedSize_);
  }
  std::unique_ptr<Loopback> conn_;
  U32 savedSize_ = 0;
};

// The owner drops the PAM when a PDU is reported: the PAM's end tells nobody, so the owner is
// not called again on a PAM being destroyed.
TEST_F(PduHostileTest, DroppedAtAReportedPduIsNotToldAgainFromItsDestructor) {
  hostile_->run({Phase::receive, Orvan::Pam::readableCountId, Action::drop});
}

TEST_F(PduHostileTest, EveryNotificationSurvivesEveryAction) { hostile_->sweep(); }

}  // namespace
