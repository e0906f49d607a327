// The server without a peer: its construction, its cookies and their callbacks, the
// listening object on loopback, a send without a session, and its preconditions.
#include "DtlsHello.h"
#include "DtlsTestSupport.h"

#include <Orvan/UdpPamDtlsServer.h>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace DtlsTest {
namespace {

using Orvan::UdpPamDtlsServer;

IpAddr addr(char const* text) { return IpAddr(Kel::String8(text)); }

// Each test makes its own server from the test certificates and plays the event loop by hand:
// raising readableCount runs the server's receive step before the call returns, and the test then
// looks at ssl(), the counters and the traces. If the certificates are not available, the
// assertion in SetUp keeps the test body from running.
class ServerSetUpTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    Orvan::globalPktManager();
    ASSERT_TRUE(certs().ok);
  }
  static Kel::Ptr<UdpPamDtlsServer> newServer(std::string const& cipher = "DEFAULT") {
    return Orvan::udpPamDtlsServerFactory("server", 1, cipher, certs().server, certs().ca, "");
  }
  // Enabled on loopback in mode receive; the count raised by hand makes the listening
  // object, with no datagram to read.
  static Kel::Ptr<UdpPamDtlsServer> listeningServer() {
    Kel::Ptr<UdpPamDtlsServer> const server = newServer();
    server->rxIpAddrIs(addr("127.0.0.1"));
    server->modeIs(UdpPam::receive);
    // Enabling has already raised the count once, and that first count makes no object. This
    // second one does, so ssl() is set on return.
    server->readableCountInc(1);
    return server;
  }
  U32 traced(int level, std::string const& prefix) const { return traces_->count("UdpPamDtls", level, prefix); }
};

TEST_F(ServerSetUpTest, ConstructionTexts) {
  // With the trace of each refusal.
  std::pair<ConstructionCase, char const*> const cases[] = {
      {{"no certificate", certs().keyOnly, "DEFAULT", certs().ca, "SSL_CTX_use_certificate_file error"},
       "No certificate found!"},
      {{"no key", certs().certOnly, "DEFAULT", certs().ca, "SSL_CTX_use_PrivateKey_file error"},
       "No private key found!"},
      {{"a key not the certificate's", certs().mismatched, "DEFAULT", certs().ca, "SSL_CTX_check_private_key error"},
       "ERROR: Invalid private key!"},
      {{"a cipher list OpenSSL rejects", certs().server, "NO-SUCH-CIPHER", certs().ca,
        "SSL_CTX_set_cipher_list error"},
       "ERROR: SSL_CTX_set_cipher_list"},
      {{"no CA file", certs().server, "DEFAULT", certs().dir + "/absent.pem", nullptr}, nullptr},
  };
  for (auto const& [c, refusal] : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal trace must appear once for its own row, so the records of the rows before are
    // removed.
    traces_->clear();
    KelTest::LiveObjects live;
    try {
      Kel::Ptr<UdpPamDtlsServer> const server =
          Orvan::udpPamDtlsServerFactory("server", 1, c.cipher, c.certKeyFile, c.caFile, "");
      EXPECT_EQ(c.thrown, nullptr) << "constructed";
      EXPECT_TRUE(server->initialized());
      EXPECT_NE(server->ctx(), nullptr);
      EXPECT_EQ(server->ssl(), nullptr);
      // The cookie secret is not drawn at construction but with the first cookie.
      EXPECT_EQ(server->cookieInitialized(), 0u);
      EXPECT_TRUE(server->cookieSecret().empty());
    } catch (Kel::Exception const& e) {
      ASSERT_NE(c.thrown, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.thrown);
      // The row that constructs has a null refusal, which must not be appended to a string. The
      // assertion on c.thrown leaves the test before that could happen.
      EXPECT_EQ(traced(2, std::string("UdpPamDtlsServer::handleInitialized Server: ") + refusal), 1u);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// Computes the expected value directly with OpenSSL, so that the server's cookie is compared with
// something it did not produce itself.
std::string hmacSha1(std::string const& key, std::string const& input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<unsigned char const*>(input.data()), input.size(),
       out, &n);
  return std::string(reinterpret_cast<char const*>(out), n);
}

// Returns an empty string when the server refuses to make a cookie. The server is const here, so
// unlike generate_cookie this cannot draw a secret.
std::string cookieOf(UdpPamDtlsServer const& server, char const* peer, U16 port) {
  unsigned char cookie[UdpPamDtlsServer::cookieBytes];
  return server.cookieOf(addr(peer), port, cookie) ? std::string(reinterpret_cast<char*>(cookie), sizeof cookie) : "";
}

// The cookies the callbacks make and accept, with the peer of the datagram being listened to
// as the server's receive attributes hold it.
TEST_F(ServerSetUpTest, Cookies) {
  Kel::Ptr<UdpPamDtlsServer> const server = listeningServer();
  SSL* const ssl = server->ssl();
  ASSERT_NE(ssl, nullptr);
  // Sixteen bytes, a size the server accepts; the three bytes set further down are not.
  std::string const secret = "0123456789abcdef";
  server->cookieSecretIs(secret);
  // Marks the secret as present, so that generate_cookie uses it instead of drawing another. The
  // check on cookieSecret() below confirms that it was kept.
  server->cookieInitializedIs(1);
  server->rxSrcIpAddrIs(addr("192.0.2.7"));
  server->rxSrcPortIs(443);

  // The extra byte lets the row "one byte more" pass a length that still lies inside the array.
  unsigned char made[UdpPamDtlsServer::cookieBytes + 1] = {};
  unsigned int length = 0;
  ASSERT_EQ(Orvan::generate_cookie(ssl, made, &length), 1);
  ASSERT_EQ(length, UdpPamDtlsServer::cookieBytes);
  std::string const cookie(reinterpret_cast<char*>(made), length);
  EXPECT_EQ(cookie, hmacSha1(secret, std::string("\x01\xBB\xC0\x00\x02\x07", 6)));
  EXPECT_EQ(cookieOf(*server, "192.0.2.7", 443), cookie);
  EXPECT_NE(cookieOf(*server, "192.0.2.7", 444), cookie);
  EXPECT_EQ(server->cookieSecret(), secret);

  struct Case {
    char const* name;
    char const* peer;
    U16 port;
    unsigned int bytes;
    int verified;
  } const cases[] = {
      {"the same address and port", "192.0.2.7", 443, UdpPamDtlsServer::cookieBytes, 1},
      {"another port", "192.0.2.7", 444, UdpPamDtlsServer::cookieBytes, 0},
      {"another address", "192.0.2.8", 443, UdpPamDtlsServer::cookieBytes, 0},
      {"one byte short", "192.0.2.7", 443, UdpPamDtlsServer::cookieBytes - 1, 0},
      {"one byte more", "192.0.2.7", 443, UdpPamDtlsServer::cookieBytes + 1, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    server->rxSrcIpAddrIs(addr(c.peer));
    server->rxSrcPortIs(c.port);
    // The cookie bytes stay the same in every row. Verification computes the cookie again from the
    // current receive address and port, and also refuses a length that differs even if the leading
    // bytes agree.
    EXPECT_EQ(Orvan::verify_cookie(ssl, made, c.bytes), c.verified);
  }
  server->rxSrcIpAddrIs(addr("192.0.2.7"));
  server->rxSrcPortIs(443);

  // A secret of another size is never used: the check fails, a new cookie draws a new one.
  server->cookieSecretIs("abc");
  // cookieInitialized is still 1 here, so the flag alone does not make a secret usable; its size
  // counts too.
  EXPECT_EQ(cookieOf(*server, "192.0.2.7", 443), "");
  EXPECT_EQ(Orvan::verify_cookie(ssl, made, length), 0);
  ASSERT_EQ(Orvan::generate_cookie(ssl, made, &length), 1);
  EXPECT_EQ(server->cookieSecret().size(), UdpPamDtlsServer::cookieSecretBytes);
  EXPECT_NE(server->cookieSecret(), secret);
  EXPECT_EQ(Orvan::verify_cookie(ssl, made, length), 1);

  // Without a secret nothing verifies; the first cookie draws one.
  Kel::Ptr<UdpPamDtlsServer> const fresh = listeningServer();
  fresh->rxSrcIpAddrIs(addr("192.0.2.7"));
  fresh->rxSrcPortIs(443);
  // made holds a cookie that the other server accepts for this same peer. The fresh server refuses
  // it and draws no secret while doing so, as the next line shows.
  EXPECT_EQ(Orvan::verify_cookie(fresh->ssl(), made, length), 0);
  EXPECT_EQ(cookieOf(*fresh, "192.0.2.7", 443), "");
  ASSERT_EQ(Orvan::generate_cookie(fresh->ssl(), made, &length), 1);
  EXPECT_EQ(fresh->cookieInitialized(), 1u);
  EXPECT_EQ(fresh->cookieSecret().size(), UdpPamDtlsServer::cookieSecretBytes);
  EXPECT_EQ(Orvan::verify_cookie(fresh->ssl(), made, length), 1);

  EXPECT_GE(traced(6, "generate cookie peer IP:port is 192.0.2.7:443"), 1u);
  EXPECT_GE(traced(6, "verify cookie peer IP:port is192.0.2.8:443"), 1u);
  // The traces may name the peer but not the secret, from which cookies can be computed. Both
  // servers have drawn one by now; an empty secret would be found at position 0 of every text.
  for (Kel::Ptr<UdpPamDtlsServer> const& s : {server, fresh})
    for (auto const& r : traces_->records("UdpPamDtls"))
      EXPECT_EQ(r.text.find(s->cookieSecret()), std::string::npos) << r.text;
  server->modeIs(UdpPam::disabled);
  fresh->modeIs(UdpPam::disabled);
}

// The count raised when the socket opens reads nothing; the next makes the listening
// object, which serves until the server is disabled. A send without a session is dropped.
TEST_F(ServerSetUpTest, ListeningObjectAndSendWithoutASession) {
  KelTest::LiveObjects live;
  Kel::Ptr<UdpPamDtlsServer> const server = newServer();
  server->rxIpAddrIs(addr("127.0.0.1"));
  server->modeIs(UdpPam::receive);
  EXPECT_EQ(server->readableCount(), 1u);
  EXPECT_EQ(server->ssl(), nullptr);
  EXPECT_EQ(traced(2, "handleNewConnections Ignoring initial readable count:1"), 1u);
  server->readableCountInc(1);
  SSL* const listening = server->ssl();
  ASSERT_NE(listening, nullptr);
  EXPECT_EQ(traced(2, "handleNewConnections No rxpkt returning"), 1u);
  server->readableCountInc(1);
  // Later counts reuse the same object instead of making one for each datagram.
  EXPECT_EQ(server->ssl(), listening);

  server->txDstIpAddrIs(addr("192.0.2.7"));
  server->txPortIs(443);
  server->txSrcIpAddrIs(addr("127.0.0.1"));
  server->txIfIndexIs(1);
  server->txPktIs(packetOf("lost"));
  EXPECT_EQ(traced(2, "UdpPamDtlsServer::txPktIs Object for sessionIndex:192.0.2.7:443 not found."), 1u);
  // The values meant for this one packet are cleared although it was dropped, so they cannot carry
  // over to the next.
  EXPECT_EQ(server->txSrcIpAddr(), IpAddr::ipAddrZero);
  EXPECT_EQ(server->txIfIndex(), 0u);
  EXPECT_EQ(server->txPkts(), 0u);
  // Unlike the client, the server does not create a session in order to send.
  EXPECT_EQ(server->udpPamDtlsSessions(), 0u);

  server->modeIs(UdpPam::disabled);
  EXPECT_EQ(server->ssl(), nullptr);
  // The context outlives disabling, while the listening object does not.
  EXPECT_NE(server->ctx(), nullptr);
}

// OpenSSL makes no listening object (here for want of a context): the datagram is read
// and dropped, and the next one tries again.
TEST_F(ServerSetUpTest, NoListeningObject) {
  Kel::Ptr<UdpPamDtlsServer> const server = newServer();
  server->rxIpAddrIs(addr("127.0.0.1"));
  server->modeIs(UdpPam::receive);
  int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in const to = BarePeer::inet("127.0.0.1", server->rxPort());
  auto const hello = [&] {
    return ::sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to) == 5;
  };
  SSL_CTX* const ctx = server->ctx();
  // The setter does not free the context it replaces, which is why the saved pointer can be put
  // back below.
  server->ctxIs(nullptr);
  EXPECT_TRUE(hello());
  // SSL_new fails on a null context and leaves an entry on OpenSSL's error queue. The step has to
  // clear it, as the ERR_peek_error check confirms.
  server->readableCountInc(1);
  server->ctxIs(ctx);
  EXPECT_EQ(server->ssl(), nullptr);
  // The datagram was read even though nothing could handle it; left in the socket, it would keep
  // the descriptor readable.
  EXPECT_EQ(server->rxPkts(), 1u);
  EXPECT_EQ(traced(2, "handleNewConnections Server: SSL_new error:"), 1u);
  EXPECT_EQ(traced(2, "handleNewConnections Dropping a datagram from 127.0.0.1:"), 1u);
  EXPECT_EQ(ERR_peek_error(), 0u);

  EXPECT_TRUE(hello());
  // With the context back, one step both makes the object and reads the second datagram, bringing
  // the count to 2.
  server->readableCountInc(1);
  EXPECT_NE(server->ssl(), nullptr);
  EXPECT_EQ(server->rxPkts(), 2u);
  ::close(fd);
  server->modeIs(UdpPam::disabled);
}

// An observer told of the datagram, or of the reply, may disable the server, which frees
// the listening object: the step stops there instead of using it.
TEST_F(ServerSetUpTest, AnObserverThatDisablesTheServerEndsTheStep) {
  struct Disabler : UdpPamDtls::NotifieeConst {
    using NotifieeConst::NotifieeConst;
    Kel::Ptr<UdpPamDtlsServer> server;
    bool onReceive = true;
    // Runs inside the server's receive step, so ssl() is already null when control returns to that
    // step.
    void onRxPkts() override {
      if (onReceive) server->modeIs(UdpPam::disabled);
    }
    void onTxPkts() override {
      if (!onReceive) server->modeIs(UdpPam::disabled);
    }
  };
  for (bool const onReceive : {true, false}) {
    SCOPED_TRACE(onReceive ? "on receive" : "on reply");
    Kel::Ptr<UdpPamDtlsServer> const server = newServer();
    server->rxIpAddrIs(addr("127.0.0.1"));
    server->modeIs(UdpPam::receive);
    server->readableCountInc(1);  // makes the listening object
    ASSERT_NE(server->ssl(), nullptr);
    Kel::Ptr<Disabler> const disabler = new Disabler(server.ptr());
    disabler->server = server;
    disabler->onReceive = onReceive;
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in const to = BarePeer::inet("127.0.0.1", server->rxPort());
    SSL_CTX* const ctx = SSL_CTX_new(DTLS_client_method());
    // OpenSSL 3 permits DTLS 1.0 only at security level 0, so the version limit and the cipher
    // string below belong together.
    SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    std::string const hello = DtlsHello::helloOf(ctx);  // cookie-less: a reply is sent
    SSL_CTX_free(ctx);
    ASSERT_FALSE(hello.empty());
    ASSERT_EQ(::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof to),
              ssize_t(hello.size()));
    // This one step reads the hello and, if the server is still enabled, answers it. The first row
    // stops it after the read and the second after the reply.
    server->readableCountInc(1);
    EXPECT_EQ(server->mode(), UdpPam::disabled);
    EXPECT_EQ(server->ssl(), nullptr);
    EXPECT_EQ(server->udpPamDtlsSessions(), 0u);
    // The observer holds the server that it observes; this releases its reference at the end of
    // the row.
    disabler->server = nullptr;
    ::close(fd);
  }
}

using ServerDeathTest = ServerSetUpTest;

TEST_F(ServerDeathTest, Preconditions) {
  for (U8 version : {U8(0), U8(2)})
    EXPECT_DEATH(Orvan::udpPamDtlsServerFactory("server", version, "DEFAULT", certs().server, certs().ca, ""),
                 "UdpPamDtls: dtlsVersion\\(\\) == DtlsConstants::dtlsV1\\(\\)");
  Kel::Ptr<UdpPamDtlsServer> const server = newServer();
  EXPECT_DEATH(server->txPktIs(packetOf("x")), "UdpPamDtls: mode\\(\\) != disabled\\(\\)");
  server->rxIpAddrIs(addr("127.0.0.1"));
  server->modeIs(UdpPam::receive);
  server->ipv6EnIs(true);
  EXPECT_DEATH(server->txPktIs(packetOf("x")), "UdpPamDtls: ipv6En\\(\\) = true, not supported yet");
  server->ipv6EnIs(false);
  server->modeIs(UdpPam::disabled);

  // An SSL object the server did not make.
  SSL_CTX* const ctx = SSL_CTX_new(DTLS_server_method());
  SSL* const ssl = SSL_new(ctx);
  unsigned char cookie[UdpPamDtlsServer::cookieBytes];
  unsigned int length = 0;
  // The callbacks receive nothing but the SSL object and have to find their server through it. One
  // made from a plain context leads to no server, so all three end the process.
  EXPECT_DEATH(Orvan::generate_cookie(ssl, cookie, &length), "UdpPamDtls: UdpPamDtls object not set in SSL context");
  EXPECT_DEATH(Orvan::verify_cookie(ssl, cookie, sizeof cookie), "UdpPamDtls: UdpPamDtls object not set in SSL context");
  EXPECT_DEATH(Orvan::tmp_dh_callback(ssl, 0, 2048), "UdpPamDtls: UdpPamDtls object not set in SSL context");
  // The callbacks died in child processes, so this process still owns both objects.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace DtlsTest
