// The endpoint's registry, marks, requests and teardown with real SSL objects and no peer; the
// client's construction, its set-up failures and its preconditions; the value types.
#include "DtlsTestSupport.h"

#include <KelTest/Sandbox.h>

#include <gtest/gtest.h>

namespace DtlsTest {
namespace {

using Orvan::DtlsConstants;
using Orvan::SessionPeer;

// Every test gets a fresh endpoint that starts disabled and without an SSL context of its own, a
// Watch that counts its session notifications, and a client context from which the tests make SSL
// objects. Nothing is sent or received on the endpoint: the tests set its attributes directly and
// read back the registry, the marks, the traces and the counters. An SSL object given to a session
// belongs to that session from then on, while ctx_ stays with the fixture.
class EndpointTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ctx_ = SSL_CTX_new(DTLS_client_method());
    ASSERT_NE(ctx_, nullptr);
    endpoint_ = Orvan::udpPamDtlsFactory("endpoint", 1, "DEFAULT", "", "");
    watch_ = new Watch(endpoint_);
  }
  void TearDown() override {
    // Sessions put in while the endpoint is disabled hold it until destroy().
    endpoint_->destroy();
    watch_ = nullptr;
    endpoint_ = nullptr;
    // Gives up only the fixture's reference. An SSL object holds its own reference to the context
    // it was made from, so one that is still alive keeps the context alive too.
    SSL_CTX_free(ctx_);
    PlatformTest::TearDown();
  }
  // Finds or creates a session with no DH parameter file and endpoint_ as its endpoint. The
  // session takes ssl over on success; if the call throws, ssl is still the caller's to free.
  Kel::Ptr<UdpPamDtlsSession> sessionIs(char const* name, SSL* ssl, bool isServer = false) {
    return endpoint_->udpPamDtlsSessionIs(name, "", ssl, endpoint_, isServer);
  }
  U32 traced(int level, std::string const& prefix) const { return traces_->count("UdpPamDtls", level, prefix); }

  SSL_CTX* ctx_ = nullptr;
  Kel::Ptr<UdpPamDtls> endpoint_;
  Kel::Ptr<Watch> watch_;
};

// The empty errorPeer and the default SessionPeer with port 0 are the resting values of the two
// removal requests, to which they return once a request is handled.
TEST_F(EndpointTest, NewEndpoint) {
  EXPECT_EQ(endpoint_->terminatedPeer(), SessionPeer());
  EXPECT_EQ(endpoint_->terminatedPeer().peerPort(), 0u);
  EXPECT_TRUE(endpoint_->errorPeer().empty());
  EXPECT_EQ(endpoint_->ctx(), nullptr);
  EXPECT_EQ(endpoint_->ssl(), nullptr);
  EXPECT_EQ(endpoint_->bio(), nullptr);
  EXPECT_EQ(endpoint_->activeSessions(), 0u);
  EXPECT_EQ(endpoint_->udpPamDtlsSessions(), 0u);
  EXPECT_EQ(endpoint_->readableDataCount(), 0u);
  EXPECT_EQ(endpoint_->mode(), UdpPam::disabled);
  EXPECT_EQ(endpoint_->dtlsVersion(), 1u);
  EXPECT_EQ(endpoint_->cipherSuite(), "DEFAULT");
  // The base's own hook is reached when it is enabled, and does nothing.
  endpoint_->modeIs(UdpPam::receive);
  EXPECT_EQ(endpoint_->readableCount(), 1u);
  // No session is marked active, so there is nothing to read from and the result is null.
  EXPECT_EQ(endpoint_->rxPkt(), nullptr);
}

// The name is the registry's key. The watch counts 1 for the creation and 2 after the deletion;
// finding the session again, swapping its SSL object, a refused call and a second deletion add
// nothing.
TEST_F(EndpointTest, RegistryFindOrCreate) {
  SSL* const ssl = SSL_new(ctx_);
  Kel::Ptr<UdpPamDtlsSession> const s = sessionIs("192.0.2.7:443", ssl);
  EXPECT_EQ(watch_->sessionChanges, 1u);
  EXPECT_EQ(s->parent(), endpoint_.ptr());
  EXPECT_EQ(s->udpPamDtls(), endpoint_);
  EXPECT_EQ(s->ssl(), ssl);
  EXPECT_EQ(s->state(), SslState::disconnected);
  EXPECT_EQ(s->mode(), UdpPam::disabled);

  // The same five values: the same session, nobody told.
  EXPECT_EQ(sessionIs("192.0.2.7:443", ssl), s);
  EXPECT_EQ(watch_->sessionChanges, 1u);
  // Another SSL object: taken, the one before freed (LeakSanitizer would tell).
  SSL* const other = SSL_new(ctx_);
  // From here on ssl is a dangling pointer, because the session freed it when it took the new
  // object.
  EXPECT_EQ(sessionIs("192.0.2.7:443", other), s);
  EXPECT_EQ(s->ssl(), other);
  EXPECT_EQ(watch_->sessionChanges, 1u);

  // Another value: refused, before the SSL object is touched.
  struct Case {
    char const* name;
    char const* dh;
    bool otherEndpoint;
    bool isServer;
    char const* attr;
  } const refused[] = {
      {"isServer", "", false, true, "_isServer"},
      {"dhparamsFile", "dh.pem", false, false, "_dhparamsFile"},
      {"endpoint", "", true, false, "_udpPamDtls"},
  };
  Kel::Ptr<UdpPamDtls> const elsewhere = Orvan::udpPamDtlsFactory("elsewhere", 1, "", "", "");
  // Each row differs from the stored session in just one value, so only that attribute can be
  // named in the exception. The name stays the same, since another name would simply create a
  // second session.
  for (Case const& c : refused) {
    SCOPED_TRACE(c.name);
    SSL* const third = SSL_new(ctx_);
    try {
      endpoint_->udpPamDtlsSessionIs("192.0.2.7:443", c.dh, third, c.otherEndpoint ? elsewhere : endpoint_, c.isServer);
      ADD_FAILURE() << "no exception";
    } catch (Kel::NameInUseException const& e) {
      std::string const text = e.what();
      // Searching backwards from position 0 makes rfind a test for "starts with". The two values
      // printed inside the message are not compared, only the text around them.
      EXPECT_EQ(text.rfind("Reinstantiating the entity with name '192.0.2.7:443' where constructor parameter attribute " +
                               std::string(c.attr) + " has a different value of ",
                           0),
                0u)
          << text;
      EXPECT_NE(text.find(" than the current value of "), std::string::npos);
      // The ending is 12 characters long, counting its leading space.
      EXPECT_EQ(text.substr(text.size() - 12), " not allowed");
    }
    EXPECT_EQ(s->ssl(), other);
    // The refused call did not take the object, so it is freed here; after an accepted call this
    // would free it twice.
    SSL_free(third);
  }
  // Deletion hands back the session it removed. The pointer s keeps that session alive, which is
  // why its cleared parent can still be read.
  EXPECT_EQ(endpoint_->udpPamDtlsSessionDel("192.0.2.7:443"), s);
  EXPECT_EQ(s->parent(), nullptr);
  // Deleting an absent name returns null and notifies nobody, so the count below is 2 and not 3.
  EXPECT_EQ(endpoint_->udpPamDtlsSessionDel("192.0.2.7:443"), nullptr);
  EXPECT_EQ(watch_->sessionChanges, 2u);
}

TEST_F(EndpointTest, ReceiveWithoutARecord) {
  // This address and port are recognisable values that no row uses. A receive that finds no record
  // has to leave them as they are, and each row checks that.
  endpoint_->rxSrcIpAddrIs(IpAddr(Kel::String8("198.51.100.1")));
  endpoint_->rxSrcPortIs(99);
  struct Case {
    char const* name;
    char const* mark;
    bool value;
    bool withSession;
    bool markStays;
  } const cases[] = {
      {"no marks", nullptr, true, false, false},
      {"a mark without a session: gone", "192.0.2.7:443", true, false, false},
      {"a mark of a session not connected: gone, the session not read", "192.0.2.8:443", true, true, false},
      {"a mark written false: skipped, kept", "192.0.2.9:443", false, false, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session is disconnected, so the endpoint has to drop its mark without calling rxPkt on
    // it; a session that is not connected treats that call as a broken precondition.
    if (c.withSession) sessionIs(c.mark, SSL_new(ctx_));
    if (c.mark) endpoint_->activeSessionIs(c.mark, c.value);
    EXPECT_EQ(endpoint_->rxPkt(), nullptr);
    if (c.mark) {
      // At most one mark exists at a time, so a valid iterator means that this row's mark is still
      // there.
      EXPECT_EQ(endpoint_->activeSessionIter().valid(), c.markStays);
    }
    EXPECT_EQ(endpoint_->rxSrcIpAddr(), IpAddr(Kel::String8("198.51.100.1")));
    EXPECT_EQ(endpoint_->rxSrcPort(), 99u);
    // Only the mark written false is still present here. For the other rows this deletes a name
    // that is already gone, which is harmless.
    if (c.mark) endpoint_->activeSessionDel(c.mark);
  }
}

TEST_F(EndpointTest, RemovalRequests) {
  struct Case {
    char const* name;
    bool error;  // errorPeer, else terminatedPeer
    char const* address;
    U16 port;
    bool deletes;
  } const cases[] = {
      {"errorPeer of a session", true, "192.0.2.7", 443, true},
      {"errorPeer of no session", true, "192.0.2.7", 444, false},
      {"terminatedPeer of a session", false, "192.0.2.7", 443, true},
      {"terminatedPeer 0.0.0.0: nothing deleted", false, "0.0.0.0", 443, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<UdpPamDtlsSession> const s = sessionIs("192.0.2.7:443", SSL_new(ctx_));
    // Taken after the session is created, because the creation is counted as well.
    U32 const changes = watch_->sessionChanges;
    IpAddr const address{Kel::String8(c.address)};
    if (c.error)
      endpoint_->errorPeerIs(UdpPamDtls::sessionIndex(address, c.port));
    else
      endpoint_->terminatedPeerIs(SessionPeer(address, c.port));
    EXPECT_EQ(endpoint_->udpPamDtlsSessions(), c.deletes ? 0u : 1u);
    EXPECT_EQ(watch_->sessionChanges, changes + (c.deletes ? 1u : 0u));
    EXPECT_TRUE(endpoint_->errorPeer().empty());
    EXPECT_EQ(endpoint_->terminatedPeer(), SessionPeer());
    // Rows that delete nothing leave their session behind. Emptying the registry makes the next
    // row start with a newly created one.
    endpoint_->udpPamDtlsSessionDelAll();
  }
  // Only the third row asks to terminate this peer. The first row removes the same session through
  // errorPeer and does not write this text.
  EXPECT_EQ(traced(2, "UdpPamDtls::terminateSessionPeer Deleting terminatedPeer:192.0.2.7:443 from active connections"),
            1u);
}

TEST_F(EndpointTest, DisablingTearsDownSessionsMarksAndSsl) {
  endpoint_->modeIs(UdpPam::receive);
  SSL_CTX* const ctx = SSL_CTX_new(DTLS_client_method());
  // The context is left to the endpoint and is not freed by the test. Disabling keeps it, so that
  // the endpoint could be enabled again; only destroy() clears it.
  endpoint_->ctxIs(ctx);
  sessionIs("192.0.2.7:443", SSL_new(ctx_));
  sessionIs("192.0.2.8:443", SSL_new(ctx_));
  endpoint_->activeSessionIs("192.0.2.7:443", true);
  endpoint_->sslIs(SSL_new(ctx_));
  // Makes the trace counts below cover the teardown alone.
  traces_->clear();

  endpoint_->modeIs(UdpPam::disabled);
  EXPECT_EQ(endpoint_->udpPamDtlsSessions(), 0u);
  EXPECT_EQ(endpoint_->activeSessions(), 0u);
  EXPECT_EQ(endpoint_->ssl(), nullptr);
  EXPECT_EQ(endpoint_->readableCount(), 0u);
  EXPECT_EQ(endpoint_->ctx(), ctx);
  EXPECT_EQ(traced(2, "UdpPamDtls::destroy index="), 3u);

  endpoint_->destroy();
  EXPECT_EQ(endpoint_->ctx(), nullptr);
  endpoint_->destroy();
  // Each of the two destroy() calls writes this once, although the mode was already disabled, and
  // the modeIs() call before them does not. The second call finds the context gone and still has
  // to succeed, as does the one made later by TearDown.
  EXPECT_EQ(traced(1, "UdpPamDtls::destroy Setting mode to disabled"), 2u);
}

// These sessions come straight from the factory and are never entered in the endpoint's registry,
// so the local pointers decide how long they live.
TEST_F(EndpointTest, SessionSetUpFailuresAndTeardown) {
  // Declared first so that it is destroyed last, after bare and s have released their sessions.
  KelTest::LiveObjects live;
  // Enabled with no SSL object: a set-up failure, back to disabled.
  Kel::Ptr<UdpPamDtlsSession> const bare = Orvan::udpPamDtlsSessionFactory("192.0.2.7:443", "", nullptr, endpoint_, false);
  bare->txDstIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
  bare->txPortIs(9);
  // The failure is not thrown to the caller. The mode is set back within this call and no
  // descriptor remains, so a caller has to read mode() to learn whether enabling worked.
  bare->modeIs(UdpPam::both);
  EXPECT_EQ(bare->mode(), UdpPam::disabled);
  EXPECT_EQ(bare->fileDesc(), nullptr);

  // A session never enabled frees its SSL object with itself (LeakSanitizer would tell).
  Orvan::udpPamDtlsSessionFactory("192.0.2.8:443", "", SSL_new(ctx_), endpoint_, false);

  // A new namespace disables an enabled session.
  Kel::Ptr<UdpPamDtlsSession> const s = Orvan::udpPamDtlsSessionFactory("127.0.0.1:9", "", SSL_new(ctx_), endpoint_, false);
  s->txDstIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
  s->txPortIs(9);
  s->rxIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
  s->modeIs(UdpPam::both);
  ASSERT_EQ(s->mode(), UdpPam::both);
  EXPECT_EQ(s->readableCount(), 1u);
  EXPECT_EQ(s->handshakeErrCount(), 0u) << "a client session takes no step before its first packet";
  // The SSL object and the descriptor go with the mode. Enabling s again without a new SSL object
  // would therefore meet the same condition that turned bare back to disabled.
  s->netNsIs("elsewhere");
  EXPECT_EQ(s->mode(), UdpPam::disabled);
  EXPECT_EQ(s->ssl(), nullptr);
  EXPECT_EQ(s->fileDesc(), nullptr);
}

TEST_F(EndpointTest, ValueTypes) {
  // Printing tolerates a value outside the enumeration and shows its number, while
  // SslStateInstance below throws for one.
  EXPECT_EQ(Orvan::stringValue(static_cast<SslState>(7)), "SslState(7)");
  EXPECT_EQ(Orvan::stringValue(SslState::connected), "connected");
  EXPECT_EQ(Orvan::SslStateInstance(0u), SslState::disconnected);
  EXPECT_EQ(Orvan::SslStateInstance(Kel::String8("connected")), SslState::connected);
  // The match is exact: a capital letter, an empty text and a trailing space are each refused.
  for (char const* bad : {"Connected", "", "connected "}) {
    SCOPED_TRACE(bad);
    try {
      Orvan::SslStateInstance(Kel::String8(bad));
      ADD_FAILURE() << "accepted";
    } catch (Kel::RangeException const& e) {
      EXPECT_STREQ(e.what(), "SslState");
    }
  }
  EXPECT_THROW(Orvan::SslStateInstance(2u), Kel::RangeException);

  IpAddr const a{Kel::String8("192.0.2.7")};
  EXPECT_FALSE(SessionPeer(a, 443) == SessionPeer(a, 444));
  EXPECT_TRUE(SessionPeer(a, 443) == SessionPeer(a, 443));
  EXPECT_EQ(SessionPeer(a, 443).stringValue(), "Value('Orvan::SessionPeer', ** {'peerIp': 192.0.2.7, 'peerPort': 443})");
  // The longest index an IPv4 peer can have: 15 characters of address, a colon and 5 digits, 21 in
  // all.
  EXPECT_EQ(UdpPamDtls::sessionIndex(IpAddr(Kel::String8("255.255.255.255")), 65535), "255.255.255.255:65535");
  EXPECT_EQ(UdpPamDtls::sessionIndex(a, 7), "192.0.2.7:7");
  EXPECT_TRUE(DtlsConstants() == DtlsConstants());
  EXPECT_EQ(DtlsConstants::dtlsV1(), 1u);
}

class ClientSetUpTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // Called for its effect only. Whatever it creates exists before a test body constructs its
    // LiveObjects.
    Orvan::globalPktManager();
  }
};

TEST_F(ClientSetUpTest, ConstructionTexts) {
  ASSERT_TRUE(certs().ok);
  struct Case {
    char const* name;
    std::string certKeyFile;
    // Has to be applied before the certificate is loaded, because OpenSSL checks the key against
    // the security level at that moment. A 1024-bit key counts as 80 bits of security, below the
    // 112 that level 2 asks for, while level 0 sets no minimum. So the same weakClient file is
    // refused with @SECLEVEL=2 and accepted with @SECLEVEL=0.
    std::string cipher;
    // A file that does not exist is no reason to refuse construction, as the last row shows.
    std::string caFile;
    char const* thrown;  // nullptr: constructed
  } const cases[] = {
      {"no certificate", certs().keyOnly, "DEFAULT", certs().ca, "SSL_CTX_use_certificate_file error"},
      {"no key", certs().certOnly, "DEFAULT", certs().ca, "SSL_CTX_use_PrivateKey_file error"},
      {"a key not the certificate's", certs().mismatched, "DEFAULT", certs().ca, "SSL_CTX_check_private_key error"},
      {"a cipher list OpenSSL rejects", certs().client, "NO-SUCH-CIPHER", certs().ca, "SSL_CTX_set_cipher_list error"},
      {"a 1024-bit key at the system's level", certs().weakClient, "DEFAULT", certs().ca,
       "SSL_CTX_use_certificate_file error"},
      {"a 1024-bit key at @SECLEVEL=2", certs().weakClient, "DEFAULT:@SECLEVEL=2", certs().ca,
       "SSL_CTX_use_certificate_file error"},
      {"a 1024-bit key at @SECLEVEL=0", certs().weakClient, "DEFAULT:@SECLEVEL=0", certs().ca, nullptr},
      {"no CA file", certs().client, "DEFAULT", certs().dir + "/absent.pem", nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    KelTest::LiveObjects live;
    try {
      Kel::Ptr<UdpPamDtlsClient> const client =
          Orvan::udpPamDtlsClientFactory("client", 1, c.cipher, c.certKeyFile, c.caFile);
      // Reached only when nothing was thrown, so it fails a row that expected a text. The catch
      // block makes the opposite check.
      EXPECT_EQ(c.thrown, nullptr) << "constructed";
      EXPECT_TRUE(client->initialized());
      EXPECT_NE(client->ctx(), nullptr);
      // Construction makes the context only.
      EXPECT_EQ(client->ssl(), nullptr);
    } catch (Kel::Exception const& e) {
      ASSERT_NE(c.thrown, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.thrown);
    }
    // Nothing left on the queue for the next session's SSL_get_error.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// A client in mode send has an unbound socket: its sessions bind and connect themselves.
TEST_F(ClientSetUpTest, SessionSetUpFailuresRemoveTheSession) {
  ASSERT_TRUE(certs().ok);
  KelTest::LiveObjects live;
  Kel::Ptr<UdpPamDtlsClient> const client =
      Orvan::udpPamDtlsClientFactory("client", 1, "DEFAULT", certs().client, certs().ca);
  Kel::Ptr<Watch> const watch = new Watch(client);
  struct Case {
    char const* name;
    char const* local;
    char const* peer;
    char const* trace;
  } const cases[] = {
      {"bind refused: the set-up threw", "192.0.2.1", "127.0.0.1", "UdpPamDtlsClient::txPktIs set-up failed"},
      {"connect refused: no route", "0.0.0.0", "192.0.2.1", "doInitSsl Connect error:"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    client->rxIpAddrIs(IpAddr(Kel::String8(c.local)));
    client->txDstIpAddrIs(IpAddr(Kel::String8(c.peer)));
    client->txPortIs(443);
    client->modeIs(UdpPam::send);
    // The source address and interface index apply to one packet. They are set here to show that
    // txPktIs clears them even when the packet is lost.
    client->txSrcIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
    client->txIfIndexIs(1);
    U32 const changes = watch->sessionChanges;
    // A packet for a peer without a session creates one and sets it up inside this call. When the
    // set-up fails, the session is removed again before the call returns, and the packet is lost
    // with it.
    client->txPktIs(packetOf("lost"));
    EXPECT_EQ(client->udpPamDtlsSessions(), 0u);
    // One notification for the creation and one for the removal.
    EXPECT_EQ(watch->sessionChanges, changes + 2);
    EXPECT_TRUE(client->errorPeer().empty());
    EXPECT_EQ(client->ssl(), nullptr);
    EXPECT_EQ(client->txSrcIpAddr(), IpAddr::ipAddrZero);
    EXPECT_EQ(client->txIfIndex(), 0u);
    EXPECT_GE(traces_->count("UdpPamDtls", 2, c.trace), 1u);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // The next row sets its addresses on a disabled client and opens a new socket with them.
    client->modeIs(UdpPam::disabled);
  }
}

// A datagram to the client's own socket is no session's: read, counted and dropped, so that
// the loop does not report it again.
TEST_F(ClientSetUpTest, DatagramToTheClientsOwnPortIsDropped) {
  ASSERT_TRUE(certs().ok);
  Kel::Ptr<UdpPamDtlsClient> const client =
      Orvan::udpPamDtlsClientFactory("client", 1, "DEFAULT", certs().client, certs().ca);
  client->rxIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
  client->txDstIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
  client->txPortIs(9);
  client->modeIs(UdpPam::both);
  KelTest::settle();
  int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // No receive port was chosen, so the port is known only once enabling has bound the socket.
  sockaddr_in to = BarePeer::inet("127.0.0.1", client->rxPort());
  ASSERT_EQ(::sendto(fd, "stray", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  ::close(fd);
  // The datagram counts as received although no session gets it and rxPkt() below returns null.
  EXPECT_TRUE(KelTest::runUntil([&] { return client->rxPkts() == 1; }));
  EXPECT_FALSE(KelTest::turn());
  EXPECT_EQ(client->rxPkt(), nullptr);
  EXPECT_EQ(traces_->count("UdpPamDtls", 2, "UdpPamDtlsClient::handleNewConnections Dropping a datagram from 127.0.0.1:"),
            1u);
  client->modeIs(UdpPam::disabled);
}

using ClientDeathTest = ClientSetUpTest;

// EXPECT_DEATH runs its statement in a child process. The client of this process is unchanged
// after each one and can be used for the next.
TEST_F(ClientDeathTest, Preconditions) {
  ASSERT_TRUE(certs().ok);
  // Version 1 is the only one accepted; the values on both sides of it, 2 and 0, end the process.
  EXPECT_DEATH(Orvan::udpPamDtlsClientFactory("client", 2, "DEFAULT", certs().client, certs().ca),
               "UdpPamDtls: dtlsVersion\\(\\) == DtlsConstants::dtlsV1\\(\\)");
  EXPECT_DEATH(Orvan::udpPamDtlsClientFactory("client", 0, "DEFAULT", certs().client, certs().ca),
               "UdpPamDtls: dtlsVersion\\(\\) == DtlsConstants::dtlsV1\\(\\)");
  Kel::Ptr<UdpPamDtlsClient> const client =
      Orvan::udpPamDtlsClientFactory("client", 1, "DEFAULT", certs().client, certs().ca);
  EXPECT_DEATH(client->txPktIs(packetOf("x")), "UdpPamDtls: mode\\(\\) != disabled\\(\\)");
  client->txDstIpAddrIs(IpAddr(Kel::String8("127.0.0.1")));
  client->txPortIs(9);
  client->modeIs(UdpPam::send);
  // Set only after the client is enabled, so that the mode precondition holds and the IPv6 one is
  // what fails.
  client->ipv6EnIs(true);
  EXPECT_DEATH(client->txPktIs(packetOf("x")), "UdpPamDtls: ipv6En\\(\\) = true, not supported yet");
  client->ipv6EnIs(false);
  client->modeIs(UdpPam::disabled);

  Kel::Ptr<UdpPamDtlsSession> const s = Orvan::udpPamDtlsSessionFactory("192.0.2.7:443", "", nullptr, client, false);
  // Calling this on a disconnected session is an error of the caller and not an empty read. The
  // endpoint's own rxPkt returns null in the similar case, because it checks the state first.
  EXPECT_DEATH(s->rxPkt(), "UdpPamDtls: Session not connected");
}

}  // namespace
}  // namespace DtlsTest
