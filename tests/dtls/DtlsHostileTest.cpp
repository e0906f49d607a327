// The DTLS client and server under the hostile reactor: at each notification of a drive
// (enable, a record received, one sent, the peer's close and a hello at a live session,
// disable), a reactor on the endpoint releases it (as an owner does: disabled, then let go),
// disables it or changes its configuration; the drive goes on with what is left.
#include "DtlsHello.h"
#include "DtlsTestSupport.h"

#include <KelTest/Hostile.h>
#include <Orvan/UdpPamDtlsServer.h>

#include <gtest/gtest.h>

#include <functional>

namespace DtlsTest {
namespace {

using KelTest::HostilePhase;
using Orvan::Pam;
using Orvan::UdpPamDtlsServer;

// Every notification of an endpoint, each hit first; a plain user reads every record it is
// told of.
template <class N>
class EndpointReactor : public KelTest::HostileReactor<N> {
 public:
  template <class S>
  EndpointReactor(S const* endpoint, KelTest::HostileRun& run, std::vector<std::string>& got)
      : KelTest::HostileReactor<N>(endpoint, run), got_(got) {}
  void onReadableCount() override { this->hit(Pam::readableCountId); }
  void onWritableCount() override { this->hit(Pam::writableCountId); }
  void onTxDrops() override { this->hit(Pam::txDropsId); }
  void onTxErrors() override { this->hit(Pam::txErrorsId); }
  void onRxErrors() override { this->hit(Pam::rxErrorsId); }
  void onIpv6En() override { this->hit(UdpPam::ipv6EnId); }
  void onMode() override { this->hit(UdpPam::modeId); }
  void onNetNs() override { this->hit(UdpPam::netNsId); }
  void onTxDstIpAddr() override { this->hit(UdpPam::txDstIpAddrId); }
  void onTxSrcIpAddr() override { this->hit(UdpPam::txSrcIpAddrId); }
  void onTxPort() override { this->hit(UdpPam::txPortId); }
  void onTxPkts() override { this->hit(UdpPam::txPktsId); }
  void onMaxRxPktData() override { this->hit(UdpPam::maxRxPktDataId); }
  void onRxIpAddr() override { this->hit(UdpPam::rxIpAddrId); }
  void onRxPortLocal() override { this->hit(UdpPam::rxPortLocalId); }
  void onRxIfIndex() override { this->hit(UdpPam::rxIfIndexId); }
  void onTxIfIndex() override { this->hit(UdpPam::txIfIndexId); }
  void onRxDstIpAddr() override { this->hit(UdpPam::rxDstIpAddrId); }
  void onRxSrcIpAddr() override { this->hit(UdpPam::rxSrcIpAddrId); }
  void onRxSrcPort() override { this->hit(UdpPam::rxSrcPortId); }
  void onRxPkts() override { this->hit(UdpPam::rxPktsId); }
  void onFileDesc() override { this->hit(UdpPam::fileDescId); }
  void onTerminatedPeer() override { this->hit(UdpPamDtls::terminatedPeerId); }
  void onErrorPeer() override { this->hit(UdpPamDtls::errorPeerId); }
  void onCtx() override { this->hit(UdpPamDtls::ctxId); }
  void onSsl() override { this->hit(UdpPamDtls::sslId); }
  void onBio() override { this->hit(UdpPamDtls::bioId); }
  void onActiveSession(Kel::String8 const&) override { this->hit(UdpPamDtls::activeSessionId); }
  void onUdpPamDtlsSession(Kel::Name const&) override { this->hit(UdpPamDtls::udpPamDtlsSessionId); }
  void onReadableDataCount() override {
    if (this->hit(UdpPamDtls::readableDataCountId)) return;
    if (auto const* e = this->notifier())
      while (Pkt::Ptr const p = e->rxPkt()) got_.push_back(p->stringValue());
  }

 protected:
  std::vector<std::string>& got_;
};

class ClientReactor : public EndpointReactor<UdpPamDtlsClient::NotifieeConst> {
 public:
  using EndpointReactor::EndpointReactor;
  void onInitialized() override { hit(UdpPamDtlsClient::initializedId); }
};

class ServerReactor : public EndpointReactor<UdpPamDtlsServer::NotifieeConst> {
 public:
  using EndpointReactor::EndpointReactor;
  void onCookieInitialized() override { hit(UdpPamDtlsServer::cookieInitializedId); }
  void onCookieSecret() override { hit(UdpPamDtlsServer::cookieSecretId); }
  void onInitialized() override { hit(UdpPamDtlsServer::initializedId); }
  void onMaxHandshakes() override { hit(UdpPamDtlsServer::maxHandshakesId); }
  void onMaxSessions() override { hit(UdpPamDtlsServer::maxSessionsId); }
  void onSessionsEvicted() override { hit(UdpPamDtlsServer::sessionsEvictedId); }
  void onSessionsRefused() override { hit(UdpPamDtlsServer::sessionsRefusedId); }
};

bool saw(std::vector<std::string> const& got, std::string const& text) {
  return std::find(got.begin(), got.end(), text) != got.end();
}

// A wait's condition that reads what it waits for: it holds from the first read that gave it,
// as the wait asks once more at its end.
template <class Read>
auto latched(std::string const& text, Read read) {
  return [text, read, seen = false]() mutable { return seen || (seen = read() == text); };
}

class HostileDtlsTest : public DtlsNetTest {
 protected:
  // What the three actions do to an endpoint: an owner disables an endpoint before it lets it
  // go (its sessions hold it); the configuration changed is the peer's port and the mode.
  template <class T>
  void actions(typename KelTest::Hostile<T>::Subject& s, KelTest::Hostile<T> const* const& h) {
    s.disable = [](T& e) { e.modeIs(UdpPam::disabled); };
    s.reconfigure = [](T& e) {
      e.txPortIs(U16(e.txPort() + 1000));
      e.modeIs(e.mode() == UdpPam::both ? UdpPam::receive : UdpPam::both);
    };
    s.dropOthers = [&h] {
      if (h && h->subject()) h->subject()->modeIs(UdpPam::disabled);
    };
  }
  void playClient(std::function<void(KelTest::Hostile<UdpPamDtlsClient>&)> const& play) {
  using H = KelTest::Hostile<UdpPamDtlsClient>;
  U16 next = 7000;
  std::unique_ptr<BarePeer> peer;
  H const* self = nullptr;
  H::Subject s;
  s.make = [&] {
    port_ = next++;
    got_.clear();
    peer = std::make_unique<BarePeer>(net().b(), port_);
    Kel::Ptr<UdpPamDtlsClient> const c = Orvan::udpPamDtlsClientFactory("client", 1, "DEFAULT", certs().client, certs().ca);
    c->netNsIs(net().a().c_str());
    c->rxIpAddrIs(IpAddr(Kel::String8(clientAddr)));
    c->txDstIpAddrIs(IpAddr(Kel::String8(peerAddr)));
    c->txPortIs(port_);
    return c;
  };
  s.watch = [&](UdpPamDtlsClient* c, KelTest::HostileRun& run) {
    return Kel::Ptr<Kel::NotifieeBase>(new ClientReactor(c, run, got_));
  };
  auto const sendIfOpen = [](H& h, std::string const& text) {
    if (h.subject() && h.subject()->mode() != UdpPam::disabled) h.subject()->txPktIs(packetOf(text));
  };
  s.phases[U32(HostilePhase::enable)] = [](H& h) { h.subject()->modeIs(UdpPam::both); };
  s.phases[U32(HostilePhase::receive)] = [&](H& h) {
    sendIfOpen(h, "hello");
    if (!h.waitFor(latched("hello", [&] { return peer->step() ? peer->read() : std::string(); }))) return;
    peer->write("first");
    h.waitFor([&] { return saw(got_, "first"); });
  };
  s.phases[U32(HostilePhase::transmit)] = [&](H& h) {
    sendIfOpen(h, "second");
    h.waitFor(latched("second", [&] { return peer->done() ? peer->read() : std::string(); }));
  };
  s.phases[U32(HostilePhase::error)] = [&](H& h) {
    if (!peer->done()) return;
    peer->shutdown();
    // Closed: disabled, or removed already when its reader was told inside its readable event.
    h.waitFor([&] {
      auto const it = h.subject()->udpPamDtlsSessionIter();
      return h.subject()->activeSessions() == 0 && (!it.valid() || it.value()->mode() == UdpPam::disabled);
    });
    sendIfOpen(h, "again");
  };
  s.phases[U32(HostilePhase::disable)] = [](H& h) { h.subject()->modeIs(UdpPam::disabled); };
  s.end = [&] { peer.reset(); };
  actions<UdpPamDtlsClient>(s, self);
  H hostile(std::move(s));
  self = &hostile;
  play(hostile);
  }

  void playServer(std::function<void(KelTest::Hostile<UdpPamDtlsServer>&)> const& play) {
  using H = KelTest::Hostile<UdpPamDtlsServer>;
  U16 next = 7500;
  std::unique_ptr<BareClient> peer;
  H const* self = nullptr;
  SSL_CTX* const helloCtx = bareContext(false);
  std::string const hello = DtlsHello::helloOf(helloCtx);
  SSL_CTX_free(helloCtx);
  ASSERT_FALSE(hello.empty());
  auto const session = [&](H& h) {
    return h.subject()->udpPamDtlsSession(UdpPamDtls::sessionIndex(IpAddr(Kel::String8(clientAddr)), peer->port()));
  };
  H::Subject s;
  s.make = [&] {
    port_ = next++;
    got_.clear();
    peer = std::make_unique<BareClient>(net().a(), port_);
    Kel::Ptr<UdpPamDtlsServer> const v =
        Orvan::udpPamDtlsServerFactory("server", 1, "DEFAULT", certs().server, certs().ca, "");
    v->netNsIs(net().b().c_str());
    v->rxPortLocalIs(port_);
    v->txDstIpAddrIs(IpAddr(Kel::String8(clientAddr)));
    v->txPortIs(port_);
    return v;
  };
  s.watch = [&](UdpPamDtlsServer* v, KelTest::HostileRun& run) {
    return Kel::Ptr<Kel::NotifieeBase>(new ServerReactor(v, run, got_));
  };
  s.phases[U32(HostilePhase::enable)] = [](H& h) { h.subject()->modeIs(UdpPam::both); };
  s.phases[U32(HostilePhase::receive)] = [&](H& h) {
    if (!h.waitFor([&] {
          Kel::Ptr<UdpPamDtlsSession> const s = session(h);
          return peer->step() && s && s->state() == SslState::connected;
        }))
      return;
    peer->write("from the peer");
    h.waitFor([&] { return saw(got_, "from the peer"); });
  };
  s.phases[U32(HostilePhase::transmit)] = [&](H& h) {
    if (h.subject()->mode() == UdpPam::disabled) return;
    h.subject()->txPortIs(peer->port());
    if (!h.subject() || h.subject()->mode() == UdpPam::disabled) return;
    h.subject()->txPktIs(packetOf("to the peer"));
    h.waitFor(latched("to the peer", [&] { return peer->read(); }));
  };
  s.phases[U32(HostilePhase::error)] = [&](H& h) {
    // A hello of a new association at the live session, then the peer's close.
    peer->sendRaw(hello);
    U64 const replies = h.subject()->txPkts();
    h.waitFor([&] {
      drain(h);
      return h.subject() && h.subject()->txPkts() > replies;
    });
    if (!h.subject()) return;
    peer->shutdown();
    h.waitFor([&] {
      drain(h);
      Kel::Ptr<UdpPamDtlsSession> const s = h.subject() ? session(h) : nullptr;
      return !s || s->mode() == UdpPam::disabled;
    });
  };
  s.phases[U32(HostilePhase::disable)] = [](H& h) { h.subject()->modeIs(UdpPam::disabled); };
  s.end = [&] { peer.reset(); };
  actions<UdpPamDtlsServer>(s, self);
  H hostile(std::move(s));
  self = &hostile;
  play(hostile);
  }

  // Every record the subject has, as a user reads them; it may go meanwhile.
  template <class H>
  void drain(H& h) {
    while (h.subject())
      if (Pkt::Ptr const p = h.subject()->rxPkt())
        got_.push_back(p->stringValue());
      else
        break;
  }
  U16 port_ = 0;
  std::vector<std::string> got_;
};



TEST_F(HostileDtlsTest, ClientAtEveryNotification) {
  playClient([](KelTest::Hostile<UdpPamDtlsClient>& h) { EXPECT_GT(h.sweep(), 0u); });
}

// Its new session's SSL object in the slot, the client released by an observer of the slot:
// the object was freed with the client's disabling and the session was made on nothing.
TEST_F(HostileDtlsTest, ClientReleasedWhileItsSessionIsMade) {
  playClient([](KelTest::Hostile<UdpPamDtlsClient>& h) {
    h.run({HostilePhase::receive, UdpPamDtls::sslId, KelTest::HostileAction::drop});
  });
}

TEST_F(HostileDtlsTest, ServerAtEveryNotification) {
  playServer([](KelTest::Hostile<UdpPamDtlsServer>& h) { EXPECT_GT(h.sweep(), 0u); });
}

// The cookie secret drawn inside the listen step, the server released by its observer: the
// listening object was freed under DTLSv1_listen.
TEST_F(HostileDtlsTest, ServerReleasedWhileItDrawsItsCookieSecret) {
  playServer([](KelTest::Hostile<UdpPamDtlsServer>& h) {
    h.run({HostilePhase::receive, UdpPamDtlsServer::cookieSecretId, KelTest::HostileAction::drop});
  });
}

}  // namespace
}  // namespace DtlsTest
