// The client against real peers: openssl s_server in the peer namespace, an in-process bare
// OpenSSL server, and a silent socket.
#include "DtlsTestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace DtlsTest {
namespace {

U64 nsInode(std::string const& name) { return NetnsTest::inodeOf(NetnsTest::nsPath(name)); }

class ClientServerTest : public DtlsNetTest {};

TEST_F(ClientServerTest, SServerTable) {
  enum class Row { ping, secondSendAfterCookie, foreignCaServer, missingCaFile };
  struct Case {
    char const* name;
    Row row;
  } const cases[] = {
      {"ping-1 printed, a typed line returned, the close sent", Row::ping},
      {"a send during the handshake keeps the session, only its payload printed", Row::secondSendAfterCookie},
      {"a server of a foreign CA: removed inside its readable event", Row::foreignCaServer},
      {"no caFile: removed inside its readable event", Row::missingCaFile},
  };
  U16 port = 4444;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    bool const foreign = c.row == Row::foreignCaServer;
    SServer server(net().b(), port, foreign ? certs().foreignServer : certs().server, certs().ca);
    ASSERT_TRUE(server.waitFor("ACCEPT")) << server.output();
    std::unique_ptr<Capture> capture;
    if (c.row == Row::ping) {
      capture = std::make_unique<Capture>(net().b(), "vb", "udp port " + std::to_string(port));
      ASSERT_TRUE(capture->ready());
    }
    makeClient(port, c.row == Row::missingCaFile ? certs().dir + "/absent.pem" : certs().ca);
    std::string const index = "10.88.0.2:" + std::to_string(port);

    switch (c.row) {
      case Row::ping: {
        send("ping-1\n");
        ASSERT_TRUE(server.waitFor("ping-1")) << server.output();
        EXPECT_TRUE(connected(port));
        ASSERT_TRUE(session(port));
        EXPECT_EQ(session(port)->name(), index);
        EXPECT_EQ(NetnsTest::socketNs(session(port)->fileDesc()->descriptor()), nsInode(net().a()));
        EXPECT_EQ(client_->ssl(), nullptr);
        EXPECT_EQ(client_->bio(), nullptr);

        ASSERT_TRUE(server.type("pong-1"));
        EXPECT_EQ(receive(), "pong-1\n");
        EXPECT_EQ(client_->rxSrcIpAddr(), IpAddr(Kel::String8(peerAddr)));
        EXPECT_EQ(client_->rxSrcPort(), port);
        EXPECT_GE(watch_->reports, 1u);

        // The session ends with its last reference, which the registry held.
        client_->modeIs(UdpPam::disabled);
        EXPECT_EQ(client_->udpPamDtlsSessions(), 0u);
        ASSERT_TRUE(server.waitFor("DONE")) << server.output();
        // One alert record from the client: its close-notify.
        std::string const alerts = capture->tshark("-d udp.port==" + std::to_string(port) +
                                                   ",dtls -Y 'ip.src==10.88.0.1&&dtls.record.content_type==21' -T fields -e "
                                                   "dtls.record.content_type");
        EXPECT_EQ(alerts, "21\n");
        break;
      }
      case Row::secondSendAfterCookie: {
        // The server is held while each of the client's steps goes out, so that the second
        // send surely finds the handshake unfinished: the first step's ClientHello, then the
        // step that answers the cookie request.
        server.hold(true);
        send("first\n");
        Kel::Ptr<UdpPamDtlsSession> const s = session(port);
        ASSERT_TRUE(s);
        server.hold(false);
        pollfd p{s->fileDesc()->descriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        server.hold(true);
        ASSERT_TRUE(turnUntil([&] { return s->handshakeErrCount() >= 2; }));
        send("second\n");
        EXPECT_EQ(session(port), s);
        ASSERT_TRUE(s->txPktHolder());
        EXPECT_EQ(s->txPktHolder()->stringValue(), "second\n");
        server.hold(false);
        ASSERT_TRUE(server.waitFor("second")) << server.output();
        EXPECT_EQ(session(port), s);
        EXPECT_FALSE(server.saw("first")) << server.output();
        EXPECT_EQ(s->txPktHolder(), nullptr);
        // The first, replaced while it waited, was never sent.
        EXPECT_EQ(client_->txDrops(), 1u);
        break;
      }
      case Row::foreignCaServer:
      case Row::missingCaFile: {
        KelTest::LiveObjects live;
        // Held while the first step goes out, so that the refusal comes in a readable event.
        server.hold(true);
        send("lost\n");
        server.hold(false);
        ASSERT_EQ(client_->udpPamDtlsSessions(), 1u) << traced();
        EXPECT_TRUE(spinUntil([&] { return client_->udpPamDtlsSessions() == 0; })) << server.output();
        EXPECT_EQ(watch_->sessionNames, (std::vector<std::string>{index, index}));
        EXPECT_GE(traces_->count("UdpPamDtls", 2, "handleSslControlData mode is disabled for sessionIndex: " + index),
                  1u);
        EXPECT_TRUE(client_->errorPeer().empty());
        break;
      }
    }
    client_->modeIs(UdpPam::disabled);
    watch_ = nullptr;
    client_ = nullptr;
    ++port;
  }
}

// The client's own datagram BIO goes with its SSL object; 20 waiting steps are allowed.
TEST_F(ClientServerTest, SilentPeerTwentyOneSendsThenANewSession) {
  constexpr U16 port = 4500;
  int const fd = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, net().b().c_str());
  ASSERT_GE(fd, 0);
  sockaddr_in at = BarePeer::inet(peerAddr, port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  makeClient(port);

  for (int i = 1; i <= 21; ++i) {
    send("packet " + std::to_string(i));
    if (i < 21) {
      ASSERT_EQ(client_->udpPamDtlsSessions(), 1u) << "after send " << i;
    }
  }
  EXPECT_EQ(client_->udpPamDtlsSessions(), 0u);
  EXPECT_EQ(traces_->count("UdpPamDtls", 6, "UdpPamDtlsSession::doSslControl: SSL_connect/SSL_accept failed more than 20/6"),
            1u);
  send("packet 22");
  ASSERT_EQ(client_->udpPamDtlsSessions(), 1u);
  EXPECT_EQ(session(port)->handshakeErrCount(), 1u);

  // Every ClientHello the silent peer got: record type 22, handshake type 1; its random
  // follows the 13-byte record header, the 12-byte handshake header and the version.
  std::set<std::string> randoms;
  int hellos = 0;
  char buf[2048];
  while (true) {
    ssize_t const n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    if (n < 13 + 12 + 2 + 32 || buf[0] != 22 || buf[13] != 1) continue;
    ++hellos;
    randoms.insert(std::string(buf + 27, 32));
  }
  ::close(fd);
  EXPECT_GE(hellos, 2);
  EXPECT_EQ(randoms.size(), 2u);
}

// The first datagram of the handshake is lost on the way (an nftables rule of the peer's
// namespace drops the first one that comes for the port, and only that): the retransmission timer sends
// the flight again and the handshake completes, with no other datagram or send to drive it.
// Real time: OpenSSL's timer reads the real clock.
TEST_F(ClientServerTest, FirstFlightLost) {
  time_.reset();
  constexpr U16 port = 4520;
  std::string const p = std::to_string(port);
  std::string const rules = "table inet orvanloss {\n"
                            "  set once { type ipv4_addr; flags dynamic; }\n"
                            "  chain in {\n"
                            "    type filter hook input priority 0;\n"
                            "    udp dport " + p + " ip saddr @once accept\n"
                            "    udp dport " + p + " add @once { ip saddr } counter drop\n"
                            "  }\n"
                            "}\n";
  ASSERT_EQ(run("printf '%s' '" + rules + "' | ip netns exec " + net().b() + " nft -f -").status, 0);
  struct Rules {
    std::string ns;
    ~Rules() { run("ip netns exec " + ns + " nft delete table inet orvanloss"); }
  } const remove{net().b()};
  SServer server(net().b(), port, certs().server, certs().ca);
  ASSERT_TRUE(server.waitFor("ACCEPT")) << server.output();
  makeClient(port);
  send("after a loss\n");
  EXPECT_TRUE(server.waitFor("after a loss", 10.0)) << server.output() << traced();
  EXPECT_TRUE(connected(port));
  EXPECT_GE(traces_->count("UdpPamDtls", 2, "UdpPamDtlsSession::handleRetransmit Flight sent again"), 1u);
  std::string const counted = run("ip netns exec " + net().b() + " nft list table inet orvanloss").out;
  EXPECT_NE(counted.find("counter packets 1 "), std::string::npos) << counted;
}

// Nobody listens at the peer's port yet: the port-unreachable answer ends the handshake, and
// the packet that waited for it counts as dropped.
TEST_F(ClientServerTest, FirstSendToAPeerNotUp) {
  constexpr U16 port = 4530;
  makeClient(port);
  send("nobody listens");
  EXPECT_TRUE(spinUntil([&] { return client_->udpPamDtlsSessions() == 0; })) << traced();
  EXPECT_EQ(client_->txDrops(), 1u);
}

class BarePeerTest : public DtlsNetTest {
 protected:
  // A connected session to a bare peer on port, checked with one record each way.
  void connect(BarePeer& peer, U16 port) {
    ASSERT_TRUE(peer.ok());
    makeClient(port);
    send("hello");
    ASSERT_TRUE(spinUntil([&] { return peer.step() && connected(port); })) << "no handshake";
    std::string got;
    ASSERT_TRUE(spinUntil([&] { return (got = peer.read()) == "hello"; }));
    ASSERT_TRUE(peer.write("first"));
    ASSERT_EQ(receive(), "first");
  }
};

// An epoch-0 handshake record: a ServerHelloDone, message sequence 1, of a flight long done.
std::string epochZeroHandshakeRecord() {
  unsigned char const record[] = {22, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 9, 0, 12, 14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return std::string(reinterpret_cast<char const*>(record), sizeof record);
}

TEST_F(BarePeerTest, WhatThePeerSendsAfterTheHandshake) {
  enum class Row { junk, epochZero, staleErrorThenJunk, closeNotify, sendAfterPeerClosed };
  struct Case {
    char const* name;
    Row row;
  } const cases[] = {
      {"junk from the peer's address: nothing, the session kept", Row::junk},
      {"an epoch-0 handshake record: nothing, the session kept", Row::epochZero},
      {"junk with a stale entry on the error queue: the session kept", Row::staleErrorThenJunk},
      {"close-notify: disabled", Row::closeNotify},
      {"a send after the peer's socket closed: disabled and removed", Row::sendAfterPeerClosed},
  };
  U16 port = 4600;
  for (bool traced : {true, false}) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (traced ? ", traces captured" : ", traces off"));
      if (!traced) traces_.reset();
      KelTest::LiveObjects live;
      {
        BarePeer peer(net().b(), port);
        ASSERT_NO_FATAL_FAILURE(connect(peer, port));
        Kel::Ptr<UdpPamDtlsSession> const s = session(port);
        U32 const reports = watch_->reports;
        switch (c.row) {
          case Row::junk:
          case Row::epochZero:
          case Row::staleErrorThenJunk:
            if (c.row == Row::staleErrorThenJunk) ERR_raise(ERR_LIB_SSL, SSL_R_SHUTDOWN_WHILE_IN_INIT);
            ASSERT_TRUE(peer.sendRaw(c.row == Row::epochZero ? epochZeroHandshakeRecord() : std::string("junk!junk!")));
            ASSERT_TRUE(spinUntil([&] { return watch_->reports > reports; }));
            EXPECT_EQ(client_->rxPkt(), nullptr);
            EXPECT_EQ(s->mode(), UdpPam::both);
            EXPECT_EQ(s->state(), SslState::connected);
            EXPECT_EQ(client_->activeSessions(), 0u);
            ASSERT_TRUE(peer.write("after"));
            EXPECT_EQ(receive(), "after");
            break;
          case Row::closeNotify:
            peer.shutdown();
            ASSERT_TRUE(spinUntil([&] { return watch_->reports > reports; }));
            EXPECT_EQ(client_->rxPkt(), nullptr);
            EXPECT_EQ(s->mode(), UdpPam::disabled);
            EXPECT_EQ(s->ssl(), nullptr);
            // Kept until the next send for that peer replaces it.
            EXPECT_EQ(session(port), s);
            break;
          case Row::sendAfterPeerClosed: {
            peer.closeSocket();
            // The first send draws the port-unreachable answer; a later one is refused.
            bool const removed = spinUntil(
                [&] {
                  send("into the void");
                  return client_->udpPamDtlsSessions() == 0;
                },
                5.0);
            EXPECT_TRUE(removed);
            EXPECT_EQ(s->mode(), UdpPam::disabled);
            break;
          }
        }
        client_->modeIs(UdpPam::disabled);
        watch_ = nullptr;
        client_ = nullptr;
      }
      ++port;
    }
  }
}

// A mark left by a session the client no longer has, under the name of a new session that
// is still handshaking: the receive drops it without reading that session.
TEST_F(BarePeerTest, StaleMarkOfARemovedSession) {
  constexpr U16 port = 4700;
  BarePeer peer(net().b(), port);
  ASSERT_NO_FATAL_FAILURE(connect(peer, port));
  U32 const reports = watch_->reports;
  ASSERT_TRUE(peer.write("waiting"));
  ASSERT_TRUE(spinUntil([&] { return watch_->reports > reports; }));
  std::string const index = session(port)->name();
  ASSERT_TRUE(client_->activeSession(index));

  client_->terminatedPeerIs(Orvan::SessionPeer(IpAddr(Kel::String8(peerAddr)), port));
  EXPECT_EQ(client_->udpPamDtlsSessions(), 0u);
  send("again");
  ASSERT_TRUE(session(port));
  ASSERT_NE(session(port)->state(), SslState::connected);
  EXPECT_EQ(client_->rxPkt(), nullptr);
  EXPECT_FALSE(client_->activeSession(index));
  EXPECT_EQ(client_->activeSessions(), 0u);
}

// Two sessions with a record each: one per receive, then nothing; the endpoint's source is
// that of the session that gave the record.
TEST_F(BarePeerTest, TwoMarkedSessionsOneRecordEach) {
  BarePeer first(net().b(), 4800);
  BarePeer second(net().b(), 4801);
  ASSERT_NO_FATAL_FAILURE(connect(first, 4800));
  client_->txPortIs(4801);
  send("hello");
  ASSERT_TRUE(spinUntil([&] { return second.step() && connected(4801); }));
  ASSERT_TRUE(spinUntil([&] { return second.read() == "hello"; }));

  U32 const reports = watch_->reports;
  ASSERT_TRUE(first.write("from 4800"));
  ASSERT_TRUE(second.write("from 4801"));
  ASSERT_TRUE(spinUntil([&] { return client_->activeSessions() == 2; }));
  EXPECT_GE(watch_->reports, reports + 2);
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    Pkt::Ptr const p = client_->rxPkt();
    ASSERT_TRUE(p);
    std::string const text = p->stringValue();
    got.insert(text);
    EXPECT_EQ(text, "from " + std::to_string(client_->rxSrcPort()));
    EXPECT_EQ(client_->rxSrcIpAddr(), IpAddr(Kel::String8(peerAddr)));
    EXPECT_EQ(client_->activeSessions(), U32(1 - i));
  }
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(client_->rxPkt(), nullptr);
}

// A record's packet: exactly its bytes, the peer as source, the local address as destination;
// an empty packet sent costs nothing.
TEST_F(BarePeerTest, RecordFieldsOnTheSession) {
  constexpr U16 port = 4900;
  BarePeer peer(net().b(), port);
  ASSERT_NO_FATAL_FAILURE(connect(peer, port));
  Kel::Ptr<UdpPamDtlsSession> const s = session(port);
  U64 const before = s->rxPkts();
  std::string const record(1200, 'r');
  ASSERT_TRUE(peer.write(record));
  EXPECT_EQ(receive(), record);
  EXPECT_EQ(s->rxPkts(), before + 1);
  EXPECT_EQ(s->rxSrcIpAddr(), IpAddr(Kel::String8(peerAddr)));
  EXPECT_EQ(s->rxSrcPort(), port);
  EXPECT_EQ(s->rxDstIpAddr(), IpAddr(Kel::String8(clientAddr)));

  // An empty packet is no record, and no failure of the association.
  send("");
  EXPECT_EQ(s->state(), SslState::connected);
  EXPECT_EQ(session(port), s);
  send("still");
  std::string got;
  EXPECT_TRUE(spinUntil([&] { return (got = peer.read()) == "still"; }));
}

}  // namespace
}  // namespace DtlsTest
