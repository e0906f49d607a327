// The server in namespace b against real peers in namespace a: openssl s_client, our own
// client, and hand-made datagrams (a recorded ClientHello, then the same with the cookie of
// the reply put in, as a peer that proves its address and goes silent sends them), with
// tshark, python's hmac and scapy as the independent readers and writers of the wire.
#include "DtlsHello.h"
#include "DtlsTestSupport.h"

#include <Orvan/UdpPamDtlsServer.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace DtlsTest {
namespace {

using Orvan::UdpPamDtlsServer;

IpAddr addr(char const* text) { return IpAddr(Kel::String8(text)); }

int openDescriptors() {
  int n = 0;
  if (DIR* const d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A cookie-less DTLS 1.0 ClientHello of a bare OpenSSL client, recorded once.
std::string const& recordedHello() {
  static std::string const hello = [] {
    SSL_CTX* const ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    std::string const recorded = DtlsHello::helloOf(ctx);
    SSL_CTX_free(ctx);
    return recorded;
  }();
  return hello;
}

// A record's header is 13 bytes (type, version, epoch, number, length), a handshake
// message's 12 (type, length, sequence, fragment offset, fragment length). A ClientHello
// goes on with the version (2), the random (32), the session id and the cookie, each after
// its length; a HelloVerifyRequest with the version and the cookie.
constexpr size_t headers = 13 + 12;

void grow(std::string& bytes, size_t at, size_t width, size_t n) {
  size_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | U8(bytes[at + i]);
  v += n;
  for (size_t i = width; i-- > 0; v >>= 8) bytes[at + i] = char(v & 0xFF);
}

// The hello with `cookie` in its cookie field, numbered as a client's second hello is.
std::string withCookie(std::string hello, std::string const& cookie) {
  size_t const sessionId = headers + 2 + 32;
  size_t const at = sessionId + 1 + U8(hello[sessionId]);
  hello[at] = char(cookie.size());
  hello.insert(at + 1, cookie);
  grow(hello, 11, 2, cookie.size());
  grow(hello, 14, 3, cookie.size());
  grow(hello, 22, 3, cookie.size());
  hello[18] = 1;  // message sequence
  hello[10] = 1;  // record number
  return hello;
}

// The cookie of a HelloVerifyRequest; "" for anything else.
std::string cookieIn(std::string const& reply) {
  size_t const at = headers + 2;
  if (reply.size() <= at || reply[0] != 22 || reply[13] != 3) return "";
  size_t const n = U8(reply[at]);
  return reply.size() < at + 1 + n ? "" : reply.substr(at + 1, n);
}

// A UDP socket of namespace a on 10.88.0.1, connected to the server: the hand-made peer.
class HelloPeer {
 public:
  HelloPeer(std::string const& ns, U16 serverPort, U16 port = 0) : fd_(connectedSocket(ns, port, serverPort)) {}
  ~HelloPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  HelloPeer(HelloPeer const&) = delete;
  HelloPeer& operator=(HelloPeer const&) = delete;

  bool ok() const { return fd_ >= 0; }
  U16 port() const { return localPortOf(fd_); }
  bool send(std::string const& bytes) const { return ::send(fd_, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()); }
  // The next datagram, "" when none came in time; the loop runs while it waits.
  std::string next(double seconds = 5.0) const {
    std::string got;
    spinUntil(
        [&] {
          char buf[4096];
          ssize_t const n = ::recv(fd_, buf, sizeof buf, 0);
          if (n >= 0) got.assign(buf, size_t(n));
          return n >= 0;
        },
        seconds);
    return got;
  }
  // The cookie of the reply to the recorded hello; "" when none came.
  std::string requestCookie() const { return send(recordedHello()) ? cookieIn(next()) : std::string(); }
  // The recorded hello, then, once its reply has come, the hello with the reply's cookie.
  bool prove() {
    cookie_ = requestCookie();
    return !cookie_.empty() && send(withCookie(recordedHello(), cookie_));
  }
  std::string const& cookie() const { return cookie_; }

 private:
  int fd_ = -1;
  std::string cookie_;
};

// `openssl s_client` from 10.88.0.1 (on bindPort, 0: the kernel's) to 10.88.0.2:port.
class SClient : public OpenSslTool {
 public:
  SClient(std::string const& ns, U16 port, U16 bindPort, std::string const& certFile,
          std::string const& cipher = "DEFAULT:@SECLEVEL=0")
      : OpenSslTool(ns, "s_client -4 -dtls1 -cipher '" + cipher + "' -connect " + peerAddr + ":" +
                            std::to_string(port) +
                            (bindPort ? " -bind " + std::string(clientAddr) + ":" + std::to_string(bindPort) : "") +
                            (certFile.empty() ? "" : " -cert " + certFile) + " -CAfile " + certs().ca) {}
};

class ServerTest : public DtlsNetTest {
 protected:
  void TearDown() override {
    if (server_) server_->modeIs(UdpPam::disabled);
    serverWatch_ = nullptr;
    server_ = nullptr;
    DtlsNetTest::TearDown();
  }

  // The server in namespace b on every address at port; txPort is the port too.
  Kel::Ptr<UdpPamDtlsServer> const& makeServer(U16 port, std::string const& cipher = "DEFAULT",
                                               std::string const& dhFile = "") {
    server_ = Orvan::udpPamDtlsServerFactory("server", 1, cipher, certs().server, certs().ca, dhFile);
    server_->netNsIs(net().b().c_str());
    server_->rxPortLocalIs(port);
    server_->txDstIpAddrIs(addr(clientAddr));
    server_->txPortIs(port);
    server_->modeIs(UdpPam::both);
    serverWatch_ = new Watch(server_);
    return server_;
  }
  Kel::Ptr<UdpPamDtlsSession> serverSession(U16 peerPort) const {
    return server_->udpPamDtlsSession(UdpPamDtls::sessionIndex(addr(clientAddr), peerPort));
  }
  bool connectedFrom(U16 peerPort) const {
    Kel::Ptr<UdpPamDtlsSession> const s = serverSession(peerPort);
    return s && s->state() == SslState::connected;
  }
  // Every record the server has, read as a user told of readableDataCount reads them.
  void drain() {
    while (Pkt::Ptr const p = server_->rxPkt()) records_.push_back(p->stringValue());
  }
  std::function<void()> draining() {
    return [this] { drain(); };
  }
  bool received(std::string const& record) {
    return spinUntil([&] {
      drain();
      for (auto const& r : records_)
        if (r == record) return true;
      return false;
    });
  }
  void say(U16 peerPort, std::string const& text) {
    server_->txPortIs(peerPort);
    server_->txPktIs(packetOf(text));
  }
  // The server's session of an s_client bound to port, once its handshake is done.
  Kel::Ptr<UdpPamDtlsSession> sessionOf(SClient& c, U16 port) {
    return handshakeDone(c) ? serverSession(port) : Kel::Ptr<UdpPamDtlsSession>();
  }
  // s_client's handshake done, the server's records read meanwhile.
  ::testing::AssertionResult handshakeDone(SClient& c) {
    if (!c.waitFor("Verify return code", 10.0, draining())) return ::testing::AssertionFailure() << c.output() << traced();
    if (!c.saw("Protocol  : DTLSv1") || !c.saw("Verify return code: 0 (ok)"))
      return ::testing::AssertionFailure() << c.output();
    return ::testing::AssertionSuccess();
  }
  U32 traced(int level, std::string const& prefix) const { return traces_->count("UdpPamDtls", level, prefix); }
  using DtlsNetTest::traced;

  Kel::Ptr<UdpPamDtlsServer> server_;
  Kel::Ptr<Watch> serverWatch_;
  std::vector<std::string> records_;
};

U64 nsInode(std::string const& name) { return NetnsTest::inodeOf(NetnsTest::nsPath(name)); }

TEST_F(ServerTest, SClientTable) {
  enum class Row { boundToTxPort, kernelsPort, noCertificate, killedAndRunAgain };
  struct Case {
    char const* name;
    Row row;
  } const cases[] = {
      {"-bind on txPort: records both ways, closed, a second run from that port", Row::boundToTxPort},
      {"the kernel's port: the replies and the session go to it", Row::kernelsPort},
      {"no client certificate: the session made for it goes", Row::noCertificate},
      {"-bind, killed, run again on its port: the restarted peer connects", Row::killedAndRunAgain},
  };
  U16 port = 5000;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    makeServer(port);
    records_.clear();
    std::string const index = std::string(clientAddr) + ":" + std::to_string(port);
    switch (c.row) {
      case Row::boundToTxPort: {
        Kel::Ptr<UdpPamDtlsSession> first;
        {
          SClient client(net().a(), port, port, certs().client);
          ASSERT_TRUE(handshakeDone(client));
          first = serverSession(port);
          ASSERT_TRUE(first);
          EXPECT_EQ(first->name(), index);
          EXPECT_EQ(first->state(), SslState::connected);
          EXPECT_EQ(first->txPort(), port);
          EXPECT_EQ(first->rxIpAddr(), addr(peerAddr));
          EXPECT_EQ(NetnsTest::socketNs(first->fileDesc()->descriptor()), nsInode(net().b()));
          EXPECT_EQ(server_->ssl(), nullptr);
          EXPECT_EQ(server_->txDstIpAddr(), addr(clientAddr));

          ASSERT_TRUE(client.type("typed at the client"));
          EXPECT_TRUE(received("typed at the client\n"));
          EXPECT_EQ(server_->rxSrcIpAddr(), addr(clientAddr));
          EXPECT_EQ(server_->rxSrcPort(), port);
          say(port, "from the server\n");
          EXPECT_TRUE(client.waitFor("from the server", 5.0, draining())) << client.output();

          // Its close-notify uses the session up; it stays until the peer comes again.
          ASSERT_TRUE(client.type("Q"));
          EXPECT_TRUE(spinUntil([&] {
            drain();
            return first->mode() == UdpPam::disabled;
          }));
          EXPECT_EQ(serverSession(port), first);
        }
        SClient again(net().a(), port, port, certs().client);
        ASSERT_TRUE(handshakeDone(again));
        ASSERT_TRUE(connectedFrom(port));
        EXPECT_NE(serverSession(port), first);
        EXPECT_EQ(server_->udpPamDtlsSessions(), 1u);
        EXPECT_EQ(server_->sessionsEvicted(), 0u);
        break;
      }
      case Row::kernelsPort: {
        SClient client(net().a(), port, 0, certs().client);
        ASSERT_TRUE(handshakeDone(client));
        ASSERT_EQ(server_->udpPamDtlsSessions(), 1u);
        Kel::Ptr<UdpPamDtlsSession> const s = server_->udpPamDtlsSessionIter().value();
        U16 const peerPort = s->txPort();
        EXPECT_NE(peerPort, port);
        EXPECT_EQ(s->name(), std::string(clientAddr) + ":" + std::to_string(peerPort));
        ASSERT_TRUE(client.type("from a port of its own"));
        EXPECT_TRUE(received("from a port of its own\n"));
        EXPECT_EQ(server_->rxSrcPort(), peerPort);
        say(peerPort, "back to that port\n");
        EXPECT_TRUE(client.waitFor("back to that port", 5.0, draining())) << client.output();
        // No session of txPort: dropped.
        say(port, "to nobody\n");
        EXPECT_EQ(traced(2, "UdpPamDtlsServer::txPktIs Object for sessionIndex:" + index + " not found."), 1u);
        break;
      }
      case Row::noCertificate: {
        SClient client(net().a(), port, port, "");
        EXPECT_TRUE(spinUntil([&] { return serverWatch_->sessionChanges >= 2; }, 10.0)) << client.output();
        EXPECT_EQ(server_->udpPamDtlsSessions(), 0u);
        EXPECT_EQ(serverWatch_->sessionNames, (std::vector<std::string>{index, index}));
        // Refused in a readable event, or in the first step already when the peer answers
        // the server's flight before that step has ended.
        std::string const removed = " mode is disabled for sessionIndex: " + index + " Removing session";
        EXPECT_EQ(traced(2, "handleSslControlData" + removed) + traced(2, "handleNewConnections" + removed), 1u);
        EXPECT_FALSE(client.saw("Verify return code: 0 (ok)")) << client.output();
        break;
      }
      case Row::killedAndRunAgain: {
        Kel::Ptr<UdpPamDtlsSession> first;
        {
          SClient client(net().a(), port, port, certs().client);
          ASSERT_TRUE(handshakeDone(client));
          first = serverSession(port);
          ASSERT_TRUE(client.type("before"));
          EXPECT_TRUE(received("before\n"));
          client.kill();
        }
        ASSERT_TRUE(first);
        EXPECT_EQ(first->state(), SslState::connected);
        // Its new ClientHello reaches the old session's socket and goes to the cookie
        // exchange; its hello with the cookie replaces the old session.
        SClient again(net().a(), port, port, certs().client);
        ASSERT_TRUE(handshakeDone(again));
        EXPECT_EQ(first->mode(), UdpPam::disabled);
        ASSERT_TRUE(connectedFrom(port));
        EXPECT_NE(serverSession(port), first);
        // Answered through the shared socket, and replaced once its cookie came back.
        EXPECT_EQ(traced(2, "handleNewConnections Replacing the live session " + index), 1u);
        ASSERT_TRUE(again.type("after"));
        EXPECT_TRUE(received("after\n"));
        break;
      }
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
    server_->modeIs(UdpPam::disabled);
    serverWatch_ = nullptr;
    server_ = nullptr;
    ++port;
  }
}

// One HelloVerifyRequest per cookie-less ClientHello, from the address the peer contacted to
// the port it sent from, its cookie python's HMAC-SHA1 of port and address; once the session
// exists the shared socket hears nothing more of that peer.
TEST_F(ServerTest, CookieRequestsOnTheWire) {
  constexpr U16 port = 5100;
  Capture capture(net().b(), "vb", "udp port " + std::to_string(port));
  ASSERT_TRUE(capture.ready());
  makeServer(port);
  // The replies go to their peers and leave the user's destination as it was.
  IpAddr const destination = addr("192.0.2.7");
  server_->txDstIpAddrIs(destination);
  SClient client(net().a(), port, 0, certs().client);
  ASSERT_TRUE(handshakeDone(client));
  ASSERT_EQ(server_->udpPamDtlsSessions(), 1u);
  U16 const peerPort = server_->udpPamDtlsSessionIter().value()->txPort();
  U64 const shared = server_->rxPkts();
  for (int i = 0; i < 3; ++i) {
    std::string const line = "line " + std::to_string(i);
    ASSERT_TRUE(client.type(line));
    EXPECT_TRUE(received(line + "\n"));
  }
  EXPECT_EQ(server_->rxPkts(), shared);

  std::string const decode = "-d udp.port==" + std::to_string(port) + ",dtls ";
  std::string const wire = capture.tshark(decode +
                                          "-Y 'dtls.handshake.type==3 || (dtls.handshake.type==1 && "
                                          "dtls.handshake.cookie_length==0)' -T fields -e dtls.handshake.type "
                                          "-e ip.src -e udp.dstport -e dtls.handshake.cookie");
  int hellos = 0;
  int requests = 0;
  std::set<std::string> cookies;
  std::istringstream lines(wire);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type, src, dstPort, cookie;
    fields >> type >> src >> dstPort >> cookie;
    if (type == "1") {
      ++hellos;
      continue;
    }
    ++requests;
    EXPECT_EQ(src, peerAddr) << line;
    EXPECT_EQ(dstPort, std::to_string(peerPort)) << line;
    cookie.erase(std::remove(cookie.begin(), cookie.end(), ':'), cookie.end());
    cookies.insert(cookie);
  }
  EXPECT_GE(hellos, 1) << wire;
  EXPECT_EQ(requests, hellos) << wire;
  ASSERT_EQ(cookies.size(), 1u) << wire;
  U32 const peer = addr(clientAddr).valueNbo();
  std::string input = {char(peerPort >> 8), char(peerPort & 0xFF)};
  input.append(reinterpret_cast<char const*>(&peer), 4);
  std::string const hmac =
      run("/usr/bin/python3 -c 'import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
          "bytes.fromhex(sys.argv[2]), hashlib.sha1).hexdigest())' " +
          hexOf(server_->cookieSecret()) + " " + hexOf(input))
          .out;
  EXPECT_EQ(*cookies.begin() + "\n", hmac);
  EXPECT_EQ(cookies.begin()->size(), 2 * UdpPamDtlsServer::cookieBytes);
  EXPECT_EQ(server_->txDstIpAddr(), destination);
  EXPECT_EQ(server_->txPort(), port);
}

// A verified hello that waited on the shared socket behind the one that made its peer's
// session: the live session is left alone and the listening object freed.
TEST_F(ServerTest, VerifiedHelloOfALiveSession) {
  constexpr U16 port = 5900;
  makeServer(port);
  HelloPeer peer(net().a(), port);
  std::string const cookie = peer.requestCookie();
  ASSERT_FALSE(cookie.empty());
  std::string const verified = withCookie(recordedHello(), cookie);
  ASSERT_TRUE(peer.send(verified));
  ASSERT_TRUE(peer.send(verified));
  std::string const index = UdpPamDtls::sessionIndex(addr(clientAddr), peer.port());
  EXPECT_TRUE(spinUntil([&] { return traced(2, "handleNewConnections Session exists for sessionIndex: " + index) == 1; }));
  EXPECT_EQ(serverWatch_->sessionNames, std::vector<std::string>{index});
  Kel::Ptr<UdpPamDtlsSession> const s = serverSession(peer.port());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode(), UdpPam::both);
  EXPECT_EQ(server_->ssl(), nullptr);
  EXPECT_EQ(server_->sessionsEvicted() + server_->sessionsRefused(), 0u);
}

// Cookie-less hellos from 2000 ports: 2000 replies, and nothing kept for any of them.
TEST_F(ServerTest, FloodOfCookieRequests) {
  constexpr U16 port = 5200;
  makeServer(port);
  KelTest::settle();
  // The listening object is made at the first datagram and serves every one after it.
  {
    HelloPeer first(net().a(), port);
    ASSERT_TRUE(first.send(recordedHello()));
    ASSERT_FALSE(cookieIn(first.next()).empty());
  }
  SSL* const listening = server_->ssl();
  ASSERT_NE(listening, nullptr);
  int const descriptors = openDescriptors();
  KelTest::LiveObjects live;
  constexpr int batches = 20;
  constexpr int batch = 100;
  int replies = 0;
  for (int b = 0; b < batches; ++b) {
    std::vector<std::unique_ptr<HelloPeer>> peers;
    for (int i = 0; i < batch; ++i) {
      peers.push_back(std::make_unique<HelloPeer>(net().a(), port, U16(20000 + b * batch + i)));
      ASSERT_TRUE(peers.back()->ok());
      ASSERT_TRUE(peers.back()->send(recordedHello()));
    }
    for (auto const& p : peers)
      if (!cookieIn(p->next()).empty()) ++replies;
  }
  EXPECT_EQ(replies, batches * batch);
  EXPECT_EQ(server_->udpPamDtlsSessions(), 0u);
  EXPECT_EQ(server_->ssl(), listening);
  EXPECT_EQ(openDescriptors(), descriptors);
}

// A datagram no reply can reach, from port 0 or from 0.0.0.0 (broadcast): read, dropped.
TEST_F(ServerTest, SendersNoReplyCanReach) {
  constexpr U16 port = 5300;
  makeServer(port);
  KelTest::settle();
  std::string const scapy =
      "from scapy.all import *\n"
      "hello = bytes.fromhex('" + hexOf(recordedHello()) + "')\n"
      "send(IP(src='10.88.0.1', dst='10.88.0.2')/UDP(sport=0, dport=" + std::to_string(port) +
      ")/Raw(hello), verbose=0)\n"
      "sendp(Ether(dst='ff:ff:ff:ff:ff:ff')/IP(src='0.0.0.0', dst='255.255.255.255')/UDP(sport=68, dport=" +
      std::to_string(port) + ")/Raw(hello), iface='va', verbose=0)\n";
  ASSERT_EQ(run("ip netns exec " + net().a() + " /usr/bin/python3 -c \"" + scapy + "\"").status, 0);
  EXPECT_TRUE(spinUntil([&] { return server_->rxPkts() == 2; }));
  EXPECT_EQ(server_->txPkts(), 0u);
  EXPECT_EQ(server_->udpPamDtlsSessions(), 0u);
  EXPECT_EQ(server_->cookieInitialized(), 0u);
  EXPECT_EQ(traced(2, "handleNewConnections Dropping a datagram from 10.88.0.1:0"), 1u);
  EXPECT_EQ(traced(2, "handleNewConnections Dropping a datagram from 0.0.0.0:68"), 1u);
}

// Peers that prove their address from many ports and go silent: the oldest handshakes go;
// at maxSessions a disabled session goes, else the one idle longest; with no room at all the
// verified peer is refused.
TEST_F(ServerTest, SessionBounds) {
  constexpr U16 port = 5400;
  makeServer(port);
  EXPECT_EQ(server_->maxHandshakes(), UdpPamDtlsServer::defaultMaxHandshakes);
  EXPECT_EQ(server_->maxSessions(), UdpPamDtlsServer::defaultMaxSessions);
  U32 const over = 8;
  std::vector<std::unique_ptr<HelloPeer>> peers;
  for (U32 i = 0; i < UdpPamDtlsServer::defaultMaxHandshakes + over; ++i) {
    peers.push_back(std::make_unique<HelloPeer>(net().a(), port));
    ASSERT_TRUE(peers.back()->prove());
    ASSERT_TRUE(spinUntil([&] { return bool(serverSession(peers.back()->port())); })) << i;
  }
  EXPECT_EQ(server_->udpPamDtlsSessions(), UdpPamDtlsServer::defaultMaxHandshakes);
  EXPECT_EQ(server_->sessionsEvicted(), over);
  for (U32 i = 0; i < peers.size(); ++i) EXPECT_EQ(bool(serverSession(peers[i]->port())), i >= over) << i;
  EXPECT_EQ(traced(1, "handleNewConnections Evicting sessionIndex: "), over);
  {
    SClient client(net().a(), port, 0, certs().client);
    EXPECT_TRUE(handshakeDone(client));
  }
  EXPECT_EQ(server_->sessionsEvicted(), over + 1);
  peers.clear();

  // Four silent sessions, the first of them heard from last: the fifth verified peer takes
  // the place of the one idle longest, the second.
  server_->modeIs(UdpPam::disabled);
  server_->maxSessionsIs(4);
  server_->modeIs(UdpPam::both);
  U32 const before = server_->sessionsEvicted();
  double t = Kel::now();
  for (int i = 0; i < 4; ++i) {
    KelTest::ManualTime::set(t += 1);
    peers.push_back(std::make_unique<HelloPeer>(net().a(), port));
    ASSERT_TRUE(peers.back()->prove());
    ASSERT_TRUE(spinUntil([&] { return bool(serverSession(peers.back()->port())); })) << i;
  }
  KelTest::ManualTime::set(t += 1);
  Kel::Ptr<UdpPamDtlsSession> const first = serverSession(peers[0]->port());
  U16 const steps = first->handshakeErrCount();
  ASSERT_TRUE(peers[0]->send("a word"));
  ASSERT_TRUE(spinUntil([&] { return first->handshakeErrCount() > steps; }));
  peers.push_back(std::make_unique<HelloPeer>(net().a(), port));
  ASSERT_TRUE(peers.back()->prove());
  ASSERT_TRUE(spinUntil([&] { return bool(serverSession(peers.back()->port())); }));
  EXPECT_EQ(server_->udpPamDtlsSessions(), 4u);
  EXPECT_FALSE(serverSession(peers[1]->port()));
  EXPECT_TRUE(serverSession(peers[0]->port()));
  EXPECT_EQ(server_->sessionsEvicted(), before + 1);
  EXPECT_EQ(server_->sessionsRefused(), 0u);
  EXPECT_EQ(server_->ssl(), nullptr);

  // A session its peer closed is the one that goes at the bound.
  server_->maxSessionsIs(5);
  U16 closedPort = 0;
  {
    SClient client(net().a(), port, 0, certs().client);
    ASSERT_TRUE(handshakeDone(client));
    ASSERT_EQ(server_->udpPamDtlsSessions(), 5u);
    ASSERT_TRUE(client.type("Q"));
    for (UdpPamDtls::SessionColl::Iterator it = server_->udpPamDtlsSessionIter(); it.valid(); ++it)
      if (it.value()->state() == SslState::connected) closedPort = it.value()->txPort();
    ASSERT_NE(closedPort, 0);
    EXPECT_TRUE(spinUntil([&] {
      drain();
      return serverSession(closedPort)->mode() == UdpPam::disabled;
    }));
  }
  U32 const evicted = server_->sessionsEvicted();
  HelloPeer late(net().a(), port);
  ASSERT_TRUE(late.prove());
  ASSERT_TRUE(spinUntil([&] { return bool(serverSession(late.port())); }));
  EXPECT_FALSE(serverSession(closedPort));
  EXPECT_EQ(server_->sessionsEvicted(), evicted + 1);

  // No room at all: the verified peer is refused, its listening object freed.
  server_->maxSessionsIs(0);
  HelloPeer refused(net().a(), port);
  ASSERT_TRUE(refused.prove());
  ASSERT_TRUE(spinUntil([&] { return server_->sessionsRefused() == 1; }));
  EXPECT_FALSE(serverSession(refused.port()));
  EXPECT_EQ(server_->ssl(), nullptr);
  EXPECT_EQ(traced(1, "handleNewConnections Refusing sessionIndex: "), 1u);
}

// A handshaking session takes one step per datagram and goes at the 7th, its first (taken
// when it was made) included.
TEST_F(ServerTest, JunkToAHandshakingSession) {
  constexpr U16 port = 5500;
  makeServer(port);
  HelloPeer peer(net().a(), port);
  ASSERT_TRUE(peer.prove());
  ASSERT_TRUE(spinUntil([&] { return bool(serverSession(peer.port())); }));
  Kel::Ptr<UdpPamDtlsSession> const s = serverSession(peer.port());
  EXPECT_EQ(s->handshakeErrCount(), 1u);
  for (U16 i = 1; i <= UdpPamDtlsSession::serverStepLimit; ++i) {
    ASSERT_TRUE(peer.send("junk " + std::to_string(i)));
    if (i < UdpPamDtlsSession::serverStepLimit) {
      ASSERT_TRUE(turnUntil([&] { return s->handshakeErrCount() == i + 1; })) << i;
      ASSERT_EQ(server_->udpPamDtlsSessions(), 1u);
    }
  }
  EXPECT_TRUE(turnUntil([&] { return server_->udpPamDtlsSessions() == 0; }));
  EXPECT_EQ(s->mode(), UdpPam::disabled);
  EXPECT_EQ(s->handshakeErrCount(), 0u);
  EXPECT_EQ(traced(6, "UdpPamDtlsSession::doSslControl: SSL_connect/SSL_accept failed more than 20/6"), 1u);
  EXPECT_TRUE(server_->errorPeer().empty());
}

// No descriptor for the session's socket: the set-up's exception is caught, the session
// removed and its SSL object freed once; the peer's next verified hello gets its session.
TEST_F(ServerTest, SessionSocketRefused) {
  constexpr U16 port = 5600;
  makeServer(port);
  HelloPeer peer(net().a(), port);
  std::string const cookie = peer.requestCookie();
  ASSERT_FALSE(cookie.empty());
  std::string const index = UdpPamDtls::sessionIndex(addr(clientAddr), peer.port());
  {
    struct Limit {
      rlimit old{};
      // Two descriptors left: a sanitizer's check of an object takes a pipe for a moment,
      // a socket of another namespace takes three (both namespaces and the socket).
      Limit() {
        ::getrlimit(RLIMIT_NOFILE, &old);
        int const first = ::dup(0);
        int const second = ::dup(0);
        ::close(first);
        ::close(second);
        rlimit low = old;
        low.rlim_cur = rlim_t(second + 1);
        ::setrlimit(RLIMIT_NOFILE, &low);
      }
      ~Limit() { ::setrlimit(RLIMIT_NOFILE, &old); }
    } const limit;
    ASSERT_TRUE(peer.send(withCookie(recordedHello(), cookie)));
    EXPECT_TRUE(spinUntil([&] { return serverWatch_->sessionChanges >= 2; }));
  }
  EXPECT_EQ(server_->udpPamDtlsSessions(), 0u);
  EXPECT_EQ(server_->ssl(), nullptr);
  EXPECT_TRUE(server_->errorPeer().empty());
  EXPECT_EQ(traced(2, "handleNewConnections set-up failed for sessionIndex: " + index + ": socket"), 1u);
  EXPECT_EQ(traced(2, "handleNewConnections mode is disabled for sessionIndex: " + index + " Removing session"), 1u);

  ASSERT_TRUE(peer.send(withCookie(recordedHello(), cookie)));
  EXPECT_TRUE(spinUntil([&] { return bool(serverSession(peer.port())); }));
  EXPECT_EQ(serverSession(peer.port())->mode(), UdpPam::both);
}

// Ephemeral DH: the file is read at every handshake; one that is gone fails that handshake.
TEST_F(ServerTest, DhParametersReadAtEachHandshake) {
  std::string const dir = certs().dir;
  std::string const dh = dir + "/dh.pem";
  auto const params = [&](char const* group, std::string const& out) {
    return run("openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:" + std::string(group) + " -out " + out)
               .status == 0;
  };
  ASSERT_TRUE(params("ffdhe2048", dir + "/dh2048.pem") && params("ffdhe3072", dir + "/dh3072.pem"));
  constexpr char cipher[] = "DHE-RSA-AES256-SHA";
  constexpr U16 port = 5700;
  makeServer(port, cipher, dh);
  struct Case {
    char const* name;
    char const* file;  // copied to dh.pem; nullptr: dh.pem removed
    char const* seen;  // nullptr: no handshake
  } const cases[] = {
      {"ffdhe2048", "dh2048.pem", "Server Temp Key: DH, 2048 bits"},
      {"replaced by ffdhe3072", "dh3072.pem", "Server Temp Key: DH, 3072 bits"},
      {"gone", nullptr, nullptr},
      {"back", "dh2048.pem", "Server Temp Key: DH, 2048 bits"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(c.file ? "cp " + dir + "/" + c.file + " " + dh : "rm -f " + dh).status, 0);
    U32 const changes = serverWatch_->sessionChanges;
    SClient client(net().a(), port, 0, certs().client, std::string(cipher) + ":@SECLEVEL=0");
    if (c.seen) {
      ASSERT_TRUE(handshakeDone(client));
      EXPECT_TRUE(client.saw(c.seen)) << client.output();
    } else {
      EXPECT_TRUE(spinUntil([&] { return serverWatch_->sessionChanges >= changes + 2; }, 10.0)) << client.output();
      EXPECT_FALSE(client.saw("Verify return code: 0 (ok)")) << client.output();
      EXPECT_GE(traced(2, "UdpPamDtls::tmp_dh_callback No DH parameters in " + dh), 1u);
    }
  }
}

// Our client in namespace a against our server.
TEST_F(ServerTest, OurClientAgainstOurServer) {
  constexpr U16 port = 5800;
  makeServer(port);
  makeClient(port);
  send("ping");
  ASSERT_TRUE(received("ping")) << traced();
  U16 const clientPort = client_->rxPort();
  EXPECT_EQ(server_->rxSrcIpAddr(), addr(clientAddr));
  EXPECT_EQ(server_->rxSrcPort(), clientPort);
  ASSERT_TRUE(connectedFrom(clientPort));
  say(clientPort, "pong");
  EXPECT_EQ(receive(), "pong");
}

// Records as the protocol sends them, several in one datagram: python writes two at the
// address and port of a connected bare client; both come out, one per receive, and the mark
// goes with the last. A late copy of that client's own verified hello is no new association.
TEST_F(ServerTest, TwoRecordsInOneDatagram) {
  constexpr U16 port = 6000;
  makeServer(port);
  BareClient peer(net().a(), port);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(spinUntil([&] { return peer.step() && connectedFrom(peer.port()); })) << traced();
  Kel::Ptr<UdpPamDtlsSession> const s = serverSession(peer.port());
  ASSERT_TRUE(scapySend(net().a(), peer.port(), port, peer.records({"first of two", "second of two"})));
  ASSERT_TRUE(spinUntil([&] { return server_->activeSessions() == 1; }));
  std::vector<std::string> got;
  while (Pkt::Ptr const p = server_->rxPkt()) got.push_back(p->stringValue());
  EXPECT_EQ(got, (std::vector<std::string>{"first of two", "second of two"}));
  EXPECT_EQ(server_->activeSessions(), 0u);

  std::string verified;
  for (auto const& d : peer.written())
    if (d.size() > 13 && d[0] == 22 && d[13] == 1) verified = d;
  ASSERT_FALSE(verified.empty());
  U64 const replies = server_->txPkts();
  ASSERT_TRUE(peer.sendRaw(verified));
  EXPECT_TRUE(spinUntil([&] {
    drain();
    return traced(2, "UdpPamDtlsSession: Dropping a copy of the ClientHello of this association") == 1;
  }));
  EXPECT_EQ(serverSession(peer.port()), s);
  EXPECT_EQ(s->state(), SslState::connected);
  EXPECT_EQ(server_->txPkts(), replies);
}

// A forged epoch-0 ClientHello with the address and port of a live peer: answered with a
// cookie request through the shared socket, and the association goes on both ways.
TEST_F(ServerTest, ForgedHelloOfALivePeer) {
  constexpr U16 port = 6010;
  makeServer(port);
  SClient client(net().a(), port, port, certs().client);
  Kel::Ptr<UdpPamDtlsSession> const s = sessionOf(client, port);
  ASSERT_TRUE(s) << client.output();
  U64 const replies = server_->txPkts();
  ASSERT_TRUE(scapySend(net().a(), port, port, recordedHello()));
  EXPECT_TRUE(spinUntil([&] {
    drain();
    return server_->txPkts() == replies + 1;
  })) << traced();
  // s_client's socket blocks, and OpenSSL, having dropped that reply (its epoch is over),
  // waits in its read for the next datagram: the server's record lets it go on.
  say(port, "from the server\n");
  EXPECT_TRUE(client.waitFor("from the server", 5.0, draining())) << client.output();
  ASSERT_TRUE(client.type("still talking"));
  EXPECT_TRUE(received("still talking\n")) << traced();
  EXPECT_EQ(serverSession(port), s);
  EXPECT_EQ(s->state(), SslState::connected);
  EXPECT_EQ(s->mode(), UdpPam::both);
  std::string const index = UdpPamDtls::sessionIndex(addr(clientAddr), port);
  EXPECT_EQ(traced(2, "handleNewConnections A ClientHello of the peer of the live session " + index), 1u);
}

// A 2000-byte line of s_client over a link of MTU 9000 is one record: over the endpoint's
// maxRxPktData it is dropped whole and counted (the next line is no tail of it); with the
// limit raised on the endpoint, which its session follows, it comes out as one packet.
TEST_F(ServerTest, RecordLargerThanMaxRxPktData) {
  struct Jumbo {
    bool set(int mtu) const {
      return ip("-n " + net().a() + " link set va mtu " + std::to_string(mtu)) &&
             ip("-n " + net().b() + " link set vb mtu " + std::to_string(mtu));
    }
    ~Jumbo() { set(1500); }
  } const jumbo;
  ASSERT_TRUE(jumbo.set(9000));
  constexpr U16 port = 6020;
  makeServer(port);
  SClient client(net().a(), port, port, certs().client);
  Kel::Ptr<UdpPamDtlsSession> const s = sessionOf(client, port);
  ASSERT_TRUE(s) << client.output();
  EXPECT_EQ(s->maxRxPktData(), UdpPam::defaultMaxRxPktData);
  std::string const line(2000, 'x');
  ASSERT_TRUE(client.type(line));
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return server_->rxErrors() == 1;
  }));
  ASSERT_TRUE(client.type("short"));
  EXPECT_TRUE(received("short\n"));
  EXPECT_EQ(records_, std::vector<std::string>{"short\n"});

  server_->maxRxPktDataIs(4000);
  EXPECT_EQ(s->maxRxPktData(), 4000u);
  ASSERT_TRUE(client.type(line));
  EXPECT_TRUE(received(line + "\n"));
  EXPECT_EQ(records_.size(), 2u);
  EXPECT_EQ(server_->rxErrors(), 1u);
}

// The server's flight to a peer that proved its address and says nothing more is sent again
// when OpenSSL's timer runs out (real time here: OpenSSL reads the real clock).
TEST_F(ServerTest, FlightSentAgainOnTheTimer) {
  time_.reset();
  constexpr U16 port = 6040;
  makeServer(port);
  HelloPeer peer(net().a(), port);
  ASSERT_TRUE(peer.prove());
  int serverHellos = 0;
  while (serverHellos < 2) {
    std::string const d = peer.next(10.0);
    if (d.empty()) break;
    if (d.size() > 13 && d[0] == 22 && d[13] == 2) ++serverHellos;
  }
  EXPECT_EQ(serverHellos, 2) << traced();
  EXPECT_GE(traced(2, "UdpPamDtlsSession::handleRetransmit Flight sent again"), 1u);
  Kel::Ptr<UdpPamDtlsSession> const s = serverSession(peer.port());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode(), UdpPam::both);
}

// Connected sessions whose peers were killed fill the table: a new peer takes the place of
// the one idle longest (not the oldest: the first peer spoke last), and is never refused.
TEST_F(ServerTest, PeersGoneWithoutAWord) {
  constexpr U16 port = 6030;
  makeServer(port);
  server_->maxSessionsIs(3);
  double t = Kel::now();
  std::vector<std::unique_ptr<SClient>> clients;
  for (U16 p : {6031, 6032, 6033}) {
    KelTest::ManualTime::set(t += 1);
    clients.push_back(std::make_unique<SClient>(net().a(), port, p, certs().client));
    ASSERT_TRUE(handshakeDone(*clients.back()));
  }
  KelTest::ManualTime::set(t += 1);
  ASSERT_TRUE(clients.front()->type("the first speaks last"));
  EXPECT_TRUE(received("the first speaks last\n"));
  for (auto const& c : clients) c->kill();
  clients.clear();
  ASSERT_EQ(server_->udpPamDtlsSessions(), 3u);

  KelTest::ManualTime::set(t += 1);
  SClient late(net().a(), port, 6034, certs().client);
  ASSERT_TRUE(handshakeDone(late));
  EXPECT_TRUE(connectedFrom(6034));
  EXPECT_TRUE(serverSession(6031));
  EXPECT_FALSE(serverSession(6032));
  EXPECT_TRUE(serverSession(6033));
  EXPECT_EQ(server_->sessionsEvicted(), 1u);
  EXPECT_EQ(server_->sessionsRefused(), 0u);
}

}  // namespace
}  // namespace DtlsTest
