// The hostile reactor on the PDU PAM over a loopback connection: at every notification of a
// drive through enable, receive, transmit, error and disable, a reactor drops the PAM,
// disables it or enables it anew, and the drive goes on.
#include "../pam/PamHostile.h"
#include "TcpPduTestSupport.h"

#include <Orvan/TcpClientSm.h>
#include <Orvan/TcpServerSm.h>
#include <Ost/TimerWheel.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace PamHostile;
using Orvan::IpGenAddr;
using Orvan::Port;
using Orvan::TcpClientSm;
using Orvan::TcpClientStatus;
using Orvan::TcpPduPam;
using Orvan::TcpServerSm;
using Orvan::TcpServerStatus;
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

class PduHostileTest : public Test<TcpPduPam, PduReactor> {
 protected:
  void SetUp() override {
    savedSize_ = Orvan::globalPktManager()->sharedBufferSize();
    Test::SetUp();
  }
  void describe(H::Subject& s) override {
    s.make = [this] {
      conn_ = std::make_unique<Loopback>();
      return Kel::Ptr<TcpPduPam>(Orvan::simpleTcpPduPamFactory(conn_->fd()));
    };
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

// --- the client and server machines, whose owner watches their status -----------------------

namespace {

using Orvan::tcpClientConfigFactory;
using Orvan::tcpClientSmFactory;
using Orvan::tcpClientStatusFactory;
using Orvan::TcpClientConfig;
using Orvan::tcpServerConfigFactory;
using Orvan::tcpServerSmFactory;
using Orvan::tcpServerStatusFactory;
using Orvan::TcpServerConfig;

// On the status the owner keeps: a machine that tells it something from its destructor is
// caught while that runs (the machine is held by nobody then).
template <class Status, class Sm>
struct StatusReactor : KelTest::HostileReactor<typename Status::NotifieeConst> {
  StatusReactor(Status const* status, Sm const* sm, KelTest::HostileRun& run)
      : KelTest::HostileReactor<typename Status::NotifieeConst>(status, run), sm_(sm) {}
  bool hitBy(Kel::AttributeId id) {
    if (sm_ && sm_->references() == 0) {
      ADD_FAILURE() << "told of attribute " << id << " by a machine being destroyed";
      return true;
    }
    return this->hit(id);
  }
  void forget() { sm_ = nullptr; }
  Sm const* sm_;  // plain: read only while the machine can still reach its status
};

// What a machine's cases keep: the wheel, configuration and status the owner holds, and the
// reactor on the status.
template <class Sm, class Config, class Status, class R>
class MachineHostileTest : public KelTest::PlatformTest {
 protected:
  using H = KelTest::Hostile<Sm>;
  void TearDown() override {
    hostile_.reset();
    PlatformTest::TearDown();
  }
  Kel::Ptr<Kel::NotifieeBase> watch(Sm* sm, KelTest::HostileRun& run) {
    reactor_ = new R(status_.ptr(), sm, run);
    return reactor_.ptr();
  }
  // The end of a run: what the owner holds goes.
  void end() {
    if (reactor_) reactor_->forget();
    reactor_ = nullptr;
    status_ = nullptr;
    config_ = nullptr;
    wheel_ = nullptr;
  }
  Kel::Ptr<Ost::TimerWheel> wheel_;
  Kel::Ptr<Config> config_;
  Kel::Ptr<Status> status_;
  Kel::Ptr<R> reactor_;
  std::unique_ptr<H> hostile_;
};

struct ClientStatusReactor : StatusReactor<TcpClientStatus, TcpClientSm> {
  using StatusReactor::StatusReactor;
  void onReason() override { hitBy(TcpClientStatus::reasonId); }
  void onConnectionAttemptCount() override { hitBy(TcpClientStatus::connectionAttemptCountId); }
  void onConnectionErrorCount() override { hitBy(TcpClientStatus::connectionErrorCountId); }
  void onConnectionStatus() override { hitBy(TcpClientStatus::connectionStatusId); }
  void onRetryTimerNext() override { hitBy(TcpClientStatus::retryTimerNextId); }
  void onRetryTimerInterval() override { hitBy(TcpClientStatus::retryTimerIntervalId); }
  void onConnSocket() override { hitBy(TcpClientStatus::connSocketId); }
};

// A client toward a port of 127.0.0.1 where nothing listens: each attempt is refused at once.
class ClientHostileTest
    : public MachineHostileTest<TcpClientSm, TcpClientConfig, TcpClientStatus, ClientStatusReactor> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    KELTEST_NEED_SANDBOX();
    H::Subject s;
    s.make = [this] {
      wheel_ = Ost::TimerWheel::TimerWheelIs();
      config_ = tcpClientConfigFactory(IpGenAddr(Kel::String8("127.0.0.1")), Port(7102));
      status_ = tcpClientStatusFactory();
      return tcpClientSmFactory(wheel_, 1, config_, status_);
    };
    s.watch = [this](TcpClientSm* sm, KelTest::HostileRun& run) { return watch(sm, run); };
    s.phases[U32(Phase::enable)] = [this](H& h) {
      h.waitFor([&] { return status_->connectionStatus() == TcpClientStatus::ConnectionStatus::failed; });
    };
    // The retry, a second of the wheel's time later.
    s.phases[U32(Phase::error)] = [this](H& h) {
      U32 const had = status_->connectionAttemptCount();
      KelTest::ManualTime::advance(2.0);
      h.waitFor([&] { return status_->connectionAttemptCount() > had; });
    };
    s.phases[U32(Phase::disable)] = [](H& h) { h.subject()->stopConnection(); };
    s.disable = [](TcpClientSm& sm) { sm.stopConnection(); };
    s.reconfigure = [](TcpClientSm& sm) {
      sm.stopConnection();
      sm.startConnection();
    };
    s.end = [this] { end(); };
    hostile_ = std::make_unique<H>(std::move(s));
  }
};

// The owner lets the machine go when the refused attempt is reported: the machine finishes
// the attempt it is in and ends without telling the owner anything more.
TEST_F(ClientHostileTest, DroppedWhenTheAttemptFailsTellsNothingFromItsEnd) {
  hostile_->run({Phase::enable, TcpClientStatus::connectionStatusId, Action::drop});
}

TEST_F(ClientHostileTest, EveryNotificationSurvivesEveryAction) { hostile_->sweep(); }

struct ServerStatusReactor : StatusReactor<TcpServerStatus, TcpServerSm> {
  using StatusReactor::StatusReactor;
  void onListening() override { hitBy(TcpServerStatus::listeningId); }
  void onReason() override { hitBy(TcpServerStatus::reasonId); }
  void onServerStartTimes() override { hitBy(TcpServerStatus::serverStartTimesId); }
  void onConnSocket(U32) override { hitBy(TcpServerStatus::connSocketId); }
};

// A server on 127.0.0.1 that a client of the test's own connects to.
class ServerHostileTest
    : public MachineHostileTest<TcpServerSm, TcpServerConfig, TcpServerStatus, ServerStatusReactor> {
 protected:
  static constexpr U16 port = 7103;
  void SetUp() override {
    PlatformTest::SetUp();
    KELTEST_NEED_SANDBOX();
    H::Subject s;
    s.make = [this] {
      wheel_ = Ost::TimerWheel::TimerWheelIs();
      config_ = tcpServerConfigFactory(IpGenAddr(Kel::String8("127.0.0.1")), Port(port));
      status_ = tcpServerStatusFactory();
      return tcpServerSmFactory(wheel_, config_, status_);
    };
    s.watch = [this](TcpServerSm* sm, KelTest::HostileRun& run) { return watch(sm, run); };
    s.phases[U32(Phase::enable)] = [this](H& h) { h.waitFor([&] { return status_->listening(); }); };
    s.phases[U32(Phase::receive)] = [this](H& h) {
      if (!status_->listening()) return;
      client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      h.waitFor([&] { return status_->connSockets() > 0; });
    };
    s.phases[U32(Phase::disable)] = [](H& h) { h.subject()->stopListener(); };
    s.disable = [](TcpServerSm& sm) { sm.stopListener(); };
    s.reconfigure = [](TcpServerSm& sm) { sm.restartListener(); };
    s.end = [this] {
      end();
      if (client_ >= 0) ::close(client_);
      client_ = -1;
    };
    hostile_ = std::make_unique<H>(std::move(s));
  }
  int client_ = -1;
};

// The owner lets the server go when it reports a new connection: the server finishes the
// accept it is in and ends without telling the owner anything more.
TEST_F(ServerHostileTest, DroppedAtAnAcceptedConnectionTellsNothingFromItsEnd) {
  hostile_->run({Phase::receive, TcpServerStatus::connSocketId, Action::drop});
}

TEST_F(ServerHostileTest, EveryNotificationSurvivesEveryAction) { hostile_->sweep(); }

}  // namespace
