// The hostile reactor on the UDP, raw IPv6 and raw transmit modules: at every notification
// of a drive through enable, receive, transmit, error and disable, a reactor drops the module,
// disables it or changes its configuration, and the drive goes on.
#include "../pam/PamHostile.h"

#include <KelTest/Sandbox.h>
#include <Orvan/Ip6Pam.h>
#include <Orvan/ReqResponseRawTxPam.h>
#include <Orvan/UdpPam.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

using namespace PamHostile;
using Orvan::Ip6Pam;
using Orvan::IpAddr;
using Orvan::RawTxPam;
using Orvan::ReqResponseRawTxPam;
using Orvan::UdpPam;

// --- the UDP module, opened for receiving on a port of its own ----------------------------

constexpr U16 udpPort = 40001;
constexpr U16 otherPort = 40002;

struct UdpReactor : Reactor<UdpPam::NotifieeConst> {
  using Reactor::Reactor;
  void onMode() override { hit(UdpPam::modeId); }
  void onTxSrcIpAddr() override { hit(UdpPam::txSrcIpAddrId); }
  void onTxDstIpAddr() override { hit(UdpPam::txDstIpAddrId); }
  void onTxPort() override { hit(UdpPam::txPortId); }
  void onTxIfIndex() override { hit(UdpPam::txIfIndexId); }
  void onTxPkts() override { hit(UdpPam::txPktsId); }
  void onRxIfIndex() override { hit(UdpPam::rxIfIndexId); }
  void onRxDstIpAddr() override { hit(UdpPam::rxDstIpAddrId); }
  void onRxSrcIpAddr() override { hit(UdpPam::rxSrcIpAddrId); }
  void onRxSrcPort() override { hit(UdpPam::rxSrcPortId); }
  void onRxPkts() override { hit(UdpPam::rxPktsId); }
  void onFileDesc() override { hit(UdpPam::fileDescId); }
};

class UdpHostileTest : public Test<UdpPam, UdpReactor> {
 protected:
  void describe(H::Subject& s) override {
    // No destination yet: opened for receiving, the module needs none. The one-shot source
    // and interface are set before the reactor watches, so that what it is told of them in the
    // transmit phase is their clearing by the send.
    s.make = [] {
      Kel::Ptr<UdpPam> const u = Orvan::udpPamFactory("udp");
      u->rxIpAddrIs(IpAddr::ipAddrLoopback);
      u->rxPortLocalIs(udpPort);
      u->txSrcIpAddrIs(IpAddr::ipAddrLoopback);
      u->txIfIndexIs(1);
      return u;
    };
    s.phases[U32(Phase::enable)] = [](H& h) { h.subject()->modeIs(UdpPam::receive); };
    s.phases[U32(Phase::receive)] = [this](H& h) {
      if (h.subject()->mode() != UdpPam::disabled) sendLoopback(SOCK_DGRAM, 0, udpPort, "datagram");
      receive(h);
    };
    // To itself, from the one-shot source through the one-shot interface.
    s.phases[U32(Phase::transmit)] = [this](H& h) {
      UdpPam* u = h.subject();
      u->txDstIpAddrIs(IpAddr::ipAddrLoopback);
      if (!(u = h.subject())) return;
      u->txPortIs(udpPort);
      if (!(u = h.subject()) || u->mode() == UdpPam::disabled) return;
      u->txPktIs(pktOf("datagram"));
      receive(h);
    };
    s.phases[U32(Phase::disable)] = [](H& h) { h.subject()->modeIs(UdpPam::disabled); };
    s.disable = [](UdpPam& u) { u.modeIs(UdpPam::disabled); };
    s.enabled = [](UdpPam const& u) { return u.mode() != UdpPam::disabled; };
    // Another port: the socket is opened anew.
    s.reconfigure = [](UdpPam& u) {
      u.modeIs(UdpPam::disabled);
      u.rxPortLocalIs(otherPort);
      u.modeIs(UdpPam::receive);
    };
  }
};

TEST_F(UdpHostileTest, DroppedByAnObserverOfTheSender) {
  hostile_->run({Phase::receive, UdpPam::rxSrcIpAddrId, Action::drop});
}

TEST_F(UdpHostileTest, DroppedByAnObserverOfTheClearedOneShotSource) {
  hostile_->run({Phase::transmit, UdpPam::txSrcIpAddrId, Action::drop});
}

// Opened for receiving, disabled at the first writable report: the opening stops there
// instead of going on as a sending one.
TEST_F(UdpHostileTest, DisabledAtTheFirstWritableReportOfAReceivingSocket) {
  hostile_->run({Phase::enable, Orvan::Pam::writableCountId, Action::disable});
}

TEST_F(UdpHostileTest, EveryNotificationSurvivesEveryAction) { hostile_->sweep(); }

// --- the raw transmit modules ---------------------------------------------------------------

constexpr U16 ethType = 0x88B5;  // local experimental

template <class N>
struct RawTxReactorOf : Reactor<N> {
  using Reactor<N>::Reactor;
  void onEnabled() override { this->hit(RawTxPam::enabledId); }
  void onTxIfIndex() override { this->hit(RawTxPam::txIfIndexId); }
  void onFileDesc() override { this->hit(RawTxPam::fileDescId); }
};
using RawTxReactor = RawTxReactorOf<RawTxPam::NotifieeConst>;
struct ReqResponseReactor : RawTxReactorOf<ReqResponseRawTxPam::NotifieeConst> {
  using RawTxReactorOf::RawTxReactorOf;
  void onRetryPkt() override { hit(ReqResponseRawTxPam::retryPktId); }
};

// A plain module or a request/response one, sending on lo.
class RawTxHostileTest : public Test<RawTxPam, RawTxReactor> {
 protected:
  void make(bool reqResponse) {
    H::Subject s;
    // The request/response module holds a frame an earlier send had refused, set before the
    // reactor watches: what it is told of it is the send that goes out clearing it.
    s.make = [reqResponse] {
      Kel::Ptr<RawTxPam> r;
      if (reqResponse) {
        Kel::Ptr<ReqResponseRawTxPam> const rr = Orvan::reqResponseRawTxPamFactory("rr");
        rr->retryPktIs(pktOf(frame(ethType)));
        r = rr;
      } else {
        r = Orvan::rawTxPamFactory("raw");
      }
      r->ethProtocolIs(ethType);
      return r;
    };
    if (reqResponse) {
      s.watch = [this](RawTxPam* r, KelTest::HostileRun& run) -> Kel::Ptr<Kel::NotifieeBase> {
        return new ReqResponseReactor(static_cast<ReqResponseRawTxPam*>(r), run, &counts_);
      };
    }
    enabledSwitch<RawTxPam>(s, [](RawTxPam& r) { r.ethProtocolIs(ethType + 1); });
    s.phases[U32(Phase::transmit)] = [](H& h) {
      h.subject()->txIfIndexIs(1);
      if (RawTxPam* const r = h.subject(); r && r->enabled()) r->txPktIs(pktOf(frame(ethType)));
    };
    // An interface index of 0 is refused and counted.
    s.phases[U32(Phase::error)] = [](H& h) {
      if (h.subject()->enabled()) h.subject()->sendPkt(pktOf(frame(ethType)), 0);
    };
    hostileIs(std::move(s));
  }
};

// The socket's first report disables the module: the socket is closed, not kept open.
TEST_F(RawTxHostileTest, DisabledAtTheFirstReport) {
  make(false);
  hostile_->run({Phase::enable, Orvan::Pam::readableCountId, Action::disable});
}

TEST_F(RawTxHostileTest, EveryNotificationOfThePlainModuleSurvivesEveryAction) {
  make(false);
  hostile_->sweep();
}

// A send that goes out clears the frame kept for a retry: an observer of that drops the
// module, which goes on to clear the one-shot interface.
TEST_F(RawTxHostileTest, DroppedByAnObserverOfTheClearedRetry) {
  make(true);
  hostile_->run({Phase::transmit, ReqResponseRawTxPam::retryPktId, Action::drop});
}

// Every send refused with EAGAIN (in a child of its own: the refusal cannot be undone): an
// observer of txDrops drops the module, which goes on to keep the frame for a retry.
TEST_F(RawTxHostileTest, DroppedByAnObserverOfARefusedSend) {
  make(true);
  if (IsSkipped()) return;
  EXPECT_EXIT(
      {
        if (!KelTest::refuseSyscall(SYS_sendmsg, EAGAIN)) std::exit(2);
        hostile_->run({Phase::transmit, Orvan::Pam::txDropsId, Action::drop});
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RawTxHostileTest, EveryNotificationOfTheRequestResponseModuleSurvivesEveryAction) {
  make(true);
  hostile_->sweep();
}

// --- the raw IPv6 module --------------------------------------------------------------------

constexpr U32 raw6Protocol = 253;

struct Ip6Reactor : Reactor<Ip6Pam::NotifieeConst> {
  using Reactor::Reactor;
  // The module's own receive: doRecvPktInfo until it returns null.
  void onReadableCount() override {
    if (hit(Orvan::Pam::readableCountId)) return;
    for (int i = 0; i < 16; ++i) {
      Ip6Pam* const p = const_cast<Ip6Pam*>(notifier());
      if (!p || !p->doRecvPktInfo(0)) break;
    }
  }
  void onTxPkts() override { hit(Ip6Pam::txPktsId); }
  void onRxPkts() override { hit(Ip6Pam::rxPktsId); }
  void onNumRecvMsgErrors() override { hit(Ip6Pam::numRecvMsgErrorsId); }
  void onNumCmsgDataErrors() override { hit(Ip6Pam::numCmsgDataErrorsId); }
  void onSocket() override { hit(Ip6Pam::socketId); }
  void onFileDesc() override { hit(Ip6Pam::fileDescId); }
  void onProto() override { hit(Ip6Pam::protoId); }
};

class Ip6HostileTest : public Test<Ip6Pam, Ip6Reactor> {
 protected:
  void describe(H::Subject& s) override {
    s.make = [] { return Orvan::ip6PamFactory("ip6", Ip6Pam::modeSocket, Orvan::NamespaceName::defaultNamespace()); };
    s.phases[U32(Phase::enable)] = [](H& h) { h.subject()->doCreateSocket(raw6Protocol); };
    s.phases[U32(Phase::transmit)] = [](H& h) {
      char text[] = "datagram";
      h.subject()->doSendBuffer(Orvan::ip6AddrLoopback, Orvan::ip6AddrLoopback, 1, text, sizeof text);
      h.waitFor([&] { return h.subject()->rxPkts() > 0; });
    };
    s.phases[U32(Phase::disable)] = [](H& h) { h.subject()->doDelSocket(); };
    s.disable = [](Ip6Pam& p) { p.doDelSocket(); };
    s.enabled = [](Ip6Pam const& p) { return p.socket() >= 0; };
    s.reconfigure = [](Ip6Pam& p) {
      p.doDelSocket();
      p.doCreateSocket(raw6Protocol);
    };
  }
};

TEST_F(Ip6HostileTest, EveryNotificationSurvivesEveryAction) { hostile_->sweep(); }

}  // namespace
