// The hostile reactor on the tap, raw IPv4 and Ethernet-device modules: at every notification
// of a drive through enable, receive, transmit, error and disable, a reactor drops the module,
// disables it or opens it anew, and the drive goes on.
#include "PamHostile.h"

#include <KelTest/Sandbox.h>
#include <Orvan/EthDevPam.h>
#include <Orvan/IpSocketPam.h>
#include <Orvan/PamConnector.h>
#include <Orvan/TapPam.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {

using namespace PamHostile;
using Orvan::EthDevPam;
using Orvan::IpAddr;
using Orvan::IpSocketPam;
using Orvan::PamConnector;
using Orvan::PamConnectorPam;
using Orvan::TapPam;

// --- the tap module -------------------------------------------------------------------------

constexpr char tapDev[] = "orvh0";

struct TapReactor : Reactor<TapPam::NotifieeConst> {
  using Reactor::Reactor;
  void onMode() override { hit(TapPam::modeId); }
  void onFileDesc() override { hit(TapPam::fileDescId); }
};

class TapHostileTest : public Test<TapPam, TapReactor> {
 protected:
  void describe(H::Subject& s) override {
    s.make = [] { return Orvan::tapPamFactory("tap", tapDev); };
    s.phases[U32(Phase::enable)] = [](H& h) { h.subject()->modeIs(TapPam::enabled); };
    s.phases[U32(Phase::receive)] = [this](H& h) {
      if (h.subject()->fileDesc()) sendFrameOut(tapDev, frame(0x88B5));
      receive(h);
    };
    s.phases[U32(Phase::transmit)] = [](H& h) { h.subject()->txPktIs(pktOf(frame(0x88B5))); };
    s.phases[U32(Phase::disable)] = [](H& h) { h.subject()->modeIs(TapPam::disabled); };
    s.disable = [](TapPam& t) { t.modeIs(TapPam::disabled); };
    s.enabled = [](TapPam const& t) { return t.mode() == TapPam::enabled || t.fileDesc(); };
    // Opened anew: the device goes and comes back under the same name.
    s.reconfigure = [](TapPam& t) {
      t.modeIs(TapPam::disabled);
      t.modeIs(TapPam::enabled);
    };
  }
};

// --- the raw IPv4 module --------------------------------------------------------------------

constexpr int rawProtocol = 253;  // for experiments

struct IpSocketReactor : Reactor<IpSocketPam::NotifieeConst> {
  using Reactor::Reactor;
  void onOptions() override { hit(IpSocketPam::optionsId); }
  void onEnabled() override { hit(IpSocketPam::enabledId); }
  void onTxIfName() override { hit(IpSocketPam::txIfNameId); }
  void onTxIfIndex() override { hit(IpSocketPam::txIfIndexId); }
  void onTxSrcIpAddr() override { hit(IpSocketPam::txSrcIpAddrId); }
  void onTxDstIpAddr() override { hit(IpSocketPam::txDstIpAddrId); }
  void onTxPktCount() override { hit(IpSocketPam::txPktCountId); }
  void onRxIfIndex() override { hit(IpSocketPam::rxIfIndexId); }
  void onRxDstIpAddr() override { hit(IpSocketPam::rxDstIpAddrId); }
  void onRxTOS() override { hit(IpSocketPam::rxTOSId); }
  void onRxTTL() override { hit(IpSocketPam::rxTTLId); }
  void onRxSrcIpAddr() override { hit(IpSocketPam::rxSrcIpAddrId); }
  void onRxPktCount() override { hit(IpSocketPam::rxPktCountId); }
  void onRxFilter(U8) override { hit(IpSocketPam::rxFilterId); }
  void onFileDesc() override { hit(IpSocketPam::fileDescId); }
};

class IpSocketHostileTest : public Test<IpSocketPam, IpSocketReactor> {
 protected:
  void describe(H::Subject& s) override {
    s.make = [] {
      Kel::Ptr<IpSocketPam> const p =
          Orvan::ipSocketPamFactory("raw", Orvan::IpProtocolNumber(rawProtocol), Orvan::NamespaceName::defaultNamespace());
      using O = Orvan::IpSocketOptions;
      p->optionsIs(U32(O::ipPktInfo) | U32(O::ipRecvTTL) | U32(O::ipRecvTOS));
      return p;
    };
    enabledSwitch<IpSocketPam>(s);
    s.phases[U32(Phase::receive)] = [this](H& h) {
      if (h.subject()->enabled()) sendLoopback(SOCK_RAW, rawProtocol, 0, "datagram");
      receive(h);
    };
    s.phases[U32(Phase::transmit)] = [](H& h) {
      IpSocketPam* p = h.subject();
      p->txDstIpAddrIs(IpAddr::ipAddrLoopback);
      if (!(p = h.subject()) || !p->enabled()) return;
      p->txSrcIpAddrIs(IpAddr::ipAddrLoopback);
      if (!(p = h.subject()) || !p->enabled()) return;
      p->txIfNameIs("lo");
      if (!(p = h.subject()) || !p->enabled()) return;
      p->txPktIs(pktOf("payload"));
    };
    // Nothing queued: the read fails with EAGAIN, counted.
    s.phases[U32(Phase::error)] = [](H& h) {
      if (h.subject()->enabled()) h.subject()->rxPkt();
    };
  }
};

// --- the Ethernet-device module, its own socket on lo ---------------------------------------

constexpr U16 ethType = 0x88B5;  // local experimental

struct EthDevReactor : Reactor<EthDevPam::NotifieeConst> {
  using Reactor::Reactor;
  void onEnabled() override { hit(EthDevPam::enabledId); }
  void onSd() override { hit(EthDevPam::sdId); }
  void onKelFileDescDesired() override { hit(EthDevPam::kelFileDescDesiredId); }
  void onFileDesc() override { hit(EthDevPam::fileDescId); }
  void onSavedPkt() override { hit(EthDevPam::savedPktId); }
};

class EthDevHostileTest : public Test<EthDevPam, EthDevReactor> {
 protected:
  void describe(H::Subject& s) override {
    s.make = [] {
      Kel::Ptr<EthDevPam> const m = Orvan::ethDevPamFactory("lo");
      m->ethProtocolIs(ethType);
      return m;
    };
    enabledSwitch<EthDevPam>(s);
    s.phases[U32(Phase::receive)] = [this](H& h) {
      if (h.subject()->enabled()) sendFrameOut("lo", frame(ethType));
      receive(h);
    };
    s.phases[U32(Phase::transmit)] = [](H& h) { h.subject()->txPktIs(pktOf(frame(ethType))); };
  }
};

// The cases each module above plays: the readiness machine's first report, where an owner
// drops the module, and the sweep.
template <class F>
class ModuleHostileTest : public F {};
struct ModuleName {
  template <class F>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<F, TapHostileTest>) return "Tap";
    if constexpr (std::is_same_v<F, IpSocketHostileTest>) return "IpSocket";
    return "EthDev";
  }
};
using Modules = ::testing::Types<TapHostileTest, IpSocketHostileTest, EthDevHostileTest>;
TYPED_TEST_SUITE(ModuleHostileTest, Modules, ModuleName);

TYPED_TEST(ModuleHostileTest, DroppedAtTheFirstReadableReport) {
  this->hostile_->run({Phase::enable, Orvan::Pam::readableCountId, Action::drop});
}

TYPED_TEST(ModuleHostileTest, EveryNotificationSurvivesEveryAction) { this->hostile_->sweep(); }

// --- the in-process connector: its end pam0, fed by pam1 -----------------------------------

struct ConnectorEndReactor : Reactor<PamConnectorPam::NotifieeConst> {
  using Reactor::Reactor;
  void onOtherEnd() override { hit(PamConnectorPam::otherEndId); }
  void onInputQueue(U32) override { hit(PamConnectorPam::inputQueueId); }
  void onMaxBuffer() override { hit(PamConnectorPam::maxBufferId); }
  void onRxDrops() override { hit(PamConnectorPam::rxDropsId); }
};

// The connector holds its ends: dropping every outside reference to pam0 drops the connector.
class ConnectorHostileTest : public Test<PamConnectorPam, ConnectorEndReactor> {
 protected:
  bool sandboxed() const override { return false; }
  void describe(H::Subject& s) override {
    s.make = [this] {
      connector_ = Orvan::pamConnectorFactory(nullptr, Kel::activityManager()->clock());
      connector_->pam("pam0")->maxBufferIs(1);
      return connector_->pam("pam0");
    };
    // A packet from pam1 reaches pam0 at the connector's clock event, 1/1024 s later.
    auto const send = [this](H& h, int packets) {
      for (int i = 0; i < packets && h.subject(); ++i)
        if (connector_) connector_->pam("pam1")->txPktIs(pktOf("packet"));
      KelTest::ManualTime::advance(0.01);
    };
    s.phases[U32(Phase::receive)] = [this, send](H& h) {
      receive(h, [&] { send(h, 1); });
    };
    // More than the queue takes: pam0 refuses the rest and counts them.
    s.phases[U32(Phase::error)] = [send](H& h) { send(h, 4); };
    s.dropOthers = [this] { connector_ = nullptr; };
    s.disable = [this](PamConnectorPam&) { connector_ = nullptr; };
    s.enabled = [this](PamConnectorPam const&) { return bool(connector_); };
    s.reconfigure = [](PamConnectorPam& p) { p.maxBufferIs(p.maxBuffer() + 4); };
    s.end = [this] { connector_ = nullptr; };
  }
  Kel::Ptr<PamConnector> connector_;
};

TEST_F(ConnectorHostileTest, EveryNotificationSurvivesEveryAction) { hostile_->sweep(); }

}  // namespace
