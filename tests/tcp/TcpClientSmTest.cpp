// The TCP client state machine against real peers across a veth: refusals and the back-off,
// dropped SYNs, the run's time-out, connects with and without a local address, socket
// options on the SYN, minimum TTL and MD5 keys seen by the kernels of both ends; and its
// start-up, text form and preconditions.
#include <Orvan/NetnsUtils.h>
#include <Orvan/TcpClientSm.h>

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "TcpVethSupport.h"

namespace {

using namespace Orvan;
using Status = TcpClientStatus::ConnectionStatus;
using TcpTest::Peer;
using TcpTest::python;

double const inf = Kel::infinity;

// The status changes in the order a reactor sees them.
struct StatusSeen : TcpClientStatus::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> statuses;
  void onConnectionStatus() override { statuses.push_back(stringValue(notifier()->connectionStatus())); }
};

class TcpClientSmTest : public TcpTest::VethTest {
 protected:
  void TearDown() override {
    sm_ = nullptr;
    status_ = nullptr;
    config_ = nullptr;
    VethTest::TearDown();
  }
  // A configuration toward server:port, opening its sockets in the machine's namespace.
  void configure(char const* server, U16 port) {
    config_ = tcpClientConfigFactory(IpGenAddr(Kel::String8(server)), Port(port));
    config_->networkNamespaceIs(NamespaceName(mNs()));
    status_ = tcpClientStatusFactory();
  }
  void start() { sm_ = tcpClientSmFactory(wheel_, 7, config_, status_); }
  void stop() {
    sm_ = nullptr;
    status_ = nullptr;
  }
  // Turns the loop until the status reads s (the kernel's answer in bounded real time).
  bool reaches(Status s) {
    return KelTest::runUntil([&] { return status_->connectionStatus() == s; });
  }
  // The attempt number n has failed.
  bool failedAttempt(U32 n) {
    return KelTest::runUntil(
        [&] { return status_->connectionAttemptCount() == n && status_->connectionStatus() == Status::failed; });
  }
  Kel::String8 connectRefused() const { return Kel::String8("Connect (") + std::strerror(ECONNREFUSED) + ")"; }

  Kel::Ptr<TcpClientConfig> config_;
  Kel::Ptr<TcpClientStatus> status_;
  Kel::Ptr<TcpClientSm> sm_;
};

// After the factory exactly one attempt, at the next turn, and the time-out counted from it;
// an owner who starts the connection himself gets no second socket.
TEST_F(TcpClientSmTest, StartUpMakesOneAttemptAtTheNextTurn) {
  for (bool ownerStarts : {false, true}) {
    SCOPED_TRACE(ownerStarts ? "owner starts" : "factory only");
    configure("10.0.0.2", 7000);  // nothing listens: refused
    config_->timeoutIs(10);
    double const t0 = Kel::now();
    start();
    EXPECT_EQ(sm_->retryTimerExpireTime(), t0);
    EXPECT_EQ(sm_->timeoutTimerExpireTime(), inf);
    EXPECT_EQ(status_->connectionAttemptCount(), 0u);
    EXPECT_EQ(status_->connectionStatus(), Status::idle);
    if (ownerStarts) sm_->startConnection();
    KelTest::ManualTime::set(t0 + 0.5);
    KelTest::turn();
    double const attemptedAt = ownerStarts ? t0 : t0 + 0.5;
    EXPECT_EQ(sm_->timeoutTimerExpireTime(), attemptedAt + 10);
    ASSERT_TRUE(failedAttempt(1));
    KelTest::settle();
    EXPECT_EQ(status_->connectionAttemptCount(), 1u);
    EXPECT_EQ(sm_->retryTimes(), ownerStarts ? 0u : 1u);
    stop();
  }
}

// A refused connect fails with the kernel's reason, counts, and retries after the back-off
// the status shows; a preset retry count reaches the large shifts quickly.
TEST_F(TcpClientSmTest, ARefusedConnectRetriesAfterTheBackOff) {
  struct Case {
    U32 backoff, interval, presetRetryTimes;
    std::vector<U32> waits;
  };
  U32 const full = 0xFFFFFFFFu;
  Case const cases[] = {
      {0, 1, 0, {1, 1, 1}},
      {0, 2, 0, {2, 2, 2}},
      {3, 1, 0, {2, 4, 1, 2, 4, 1}},
      {3, 2, 0, {4, 8, 2, 4}},
      {40, 1, 29, {2, 1u << 30, 1u << 31, full, full}},
      // Saturation instead of lost bits (which gave 0, a retry at every turn), then the wrap.
      {40, 2, 29, {4, 1u << 31, full, full}},
      {40, 2, 38, {4, full, 2}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "backoff " << c.backoff << " interval " << c.interval);
    configure("10.0.0.2", 7000);
    config_->exponentialBackoffRetriesIs(c.backoff);
    config_->retryIntervalIs(c.interval);
    start();
    for (U32 n = 1; n <= c.waits.size(); ++n) {
      if (n == 1) KelTest::turn();
      ASSERT_TRUE(failedAttempt(n)) << "attempt " << n;
      EXPECT_EQ(status_->reason(), connectRefused());
      EXPECT_EQ(status_->connectionErrorCount(), n);
      EXPECT_EQ(status_->connectionSuccessCount(), 0u);
      EXPECT_FALSE(sm_->fd());
      U32 const wait = c.waits[n - 1];
      EXPECT_EQ(status_->retryTimerInterval(), wait) << "attempt " << n;
      EXPECT_EQ(status_->retryTimerNext(), Kel::now() + double(wait));
      if (n == 1 && c.presetRetryTimes) sm_->retryTimesIs(c.presetRetryTimes);
      if (n < c.waits.size()) {
        KelTest::ManualTime::advance(double(wait) - 0.5);
        EXPECT_EQ(status_->connectionAttemptCount(), n) << "not before its time";
        KelTest::ManualTime::advance(0.5);
      }
    }
    stop();
  }
}

TEST(TcpClientBackoffTest, SaturatesInsteadOfLosingBits) {
  struct Case {
    U32 interval, retryTimes, backoff, expected;
  } const cases[] = {
      {5, 7, 0, 5},                       // no back-off
      {1, 31, 32, 0x80000000u},           // the largest that fits
      {3, 31, 32, 0xFFFFFFFFu},           // bits would be lost
      {0x80000000u, 1, 2, 0xFFFFFFFFu},   // the lost-bits result was 0
      {0xFFFFFFFFu, 3, 3, 0xFFFFFFFFu},   // shift 0: unchanged
      {1, 33, 40, 0xFFFFFFFFu},           // a shift of 32 or more
      {0, 35, 40, 0},                     // 0 stays 0
      {7, 40, 40, 7},                     // the shift wraps to 0
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " << (" << c.retryTimes << " % " << c.backoff << ")");
    EXPECT_EQ(backoffInterval(c.interval, c.retryTimes, c.backoff), c.expected);
  }
}

// SYNs dropped by the peer keep the attempt pending until kernelTcpTimeout; then a new one
// replaces it, which is no failure.
TEST_F(TcpClientSmTest, DroppedSynsKeepItConnectingUntilKernelTcpTimeout) {
  std::string const nft = "ip netns exec " + pNs() + " nft ";
  ASSERT_TRUE(TcpTest::sh(nft + "add table inet orv"));
  ASSERT_TRUE(TcpTest::sh(nft + "'add chain inet orv in { type filter hook input priority 0; }'"));
  ASSERT_TRUE(TcpTest::sh(nft + "add rule inet orv in tcp dport 7000 counter drop"));
  auto dropped = [&] {
    std::string const rules = TcpTest::shOut(nft + "list chain inet orv in");
    return rules.find("counter packets 0 ") == std::string::npos && rules.find("counter packets") != std::string::npos;
  };
  configure("10.0.0.2", 7000);
  double const t0 = Kel::now();
  start();
  KelTest::turn();
  EXPECT_EQ(status_->connectionStatus(), Status::connecting);
  EXPECT_TRUE(traces_->contains("TcpClientServer", "Connection is in progress"));
  EXPECT_EQ(status_->retryTimerInterval(), 20u);
  EXPECT_EQ(status_->retryTimerNext(), t0 + 20);
  ASSERT_TRUE(TcpTest::waitFor(dropped)) << "the SYN reached the peer's filter";
  ASSERT_TRUE(sm_->fd());

  KelTest::ManualTime::advance(19.5);
  EXPECT_EQ(status_->connectionStatus(), Status::connecting);
  EXPECT_EQ(status_->connectionAttemptCount(), 1u);
  KelTest::ManualTime::advance(0.5);
  EXPECT_EQ(status_->connectionAttemptCount(), 2u);
  EXPECT_EQ(status_->connectionStatus(), Status::connecting);
  EXPECT_EQ(status_->connectionErrorCount(), 0u);
  EXPECT_EQ(status_->reason(), "");
  EXPECT_EQ(status_->retryTimerNext(), t0 + 40);
  EXPECT_TRUE(traces_->contains("TcpClientServer", "Disabling fd from previous connection attempt"));
  EXPECT_EQ(ss(mNs(), "-t state syn-sent").size(), 1u) << "the abandoned socket is closed";
  EXPECT_TRUE(sm_->fd());

  stop();
  EXPECT_TRUE(ss(mNs(), "-t state syn-sent").empty()) << "the machine's end closes the pending socket";
}

// A non-zero timeout ends the run ten seconds after its first attempt, whatever the later
// attempts; idle then timedout, nothing armed, no later attempt, the last reason kept.
TEST_F(TcpClientSmTest, TimeoutEndsTheRunAfterItsFirstAttempt) {
  configure("10.0.0.2", 7000);
  config_->retryIntervalIs(4);
  config_->timeoutIs(10);
  double const t0 = Kel::now();
  start();
  Kel::Ptr<StatusSeen> seen = new StatusSeen(status_.ptr());
  KelTest::turn();
  ASSERT_TRUE(failedAttempt(1));
  EXPECT_EQ(sm_->timeoutTimerExpireTime(), t0 + 10);
  for (U32 n = 2; n <= 3; ++n) {
    KelTest::ManualTime::advance(4);
    ASSERT_TRUE(failedAttempt(n));
    EXPECT_EQ(sm_->timeoutTimerExpireTime(), t0 + 10) << "later attempts leave it";
  }
  KelTest::ManualTime::advance(2);
  EXPECT_EQ(Kel::now(), t0 + 10);
  EXPECT_EQ(status_->connectionStatus(), Status::timedout);
  EXPECT_THAT(seen->statuses, testing::ElementsAre("connecting", "failed", "connecting", "failed", "connecting",
                                                    "failed", "idle", "timedout"));
  EXPECT_EQ(status_->retryTimerNext(), inf);
  EXPECT_EQ(sm_->retryTimerExpireTime(), inf);
  EXPECT_EQ(sm_->timeoutTimerExpireTime(), inf);
  EXPECT_EQ(status_->reason(), connectRefused());
  EXPECT_EQ(status_->connectionErrorCount(), 3u);
  KelTest::ManualTime::advance(100);
  EXPECT_EQ(status_->connectionAttemptCount(), 3u);
  seen = nullptr;
}

// A completed connect hands the socket over: the local end the kernel shows as source, the
// server as destination; a local address of the server's family is bound, one of the other
// family is not.
TEST_F(TcpClientSmTest, ConnectsAndHandsTheSocketOver) {
  Peer v4(pNs(), {"socat", "-u", "TCP4-LISTEN:7002,bind=10.0.0.2,fork,reuseaddr", "OPEN:/dev/null"});
  Peer v6(pNs(), {"socat", "-u", "TCP6-LISTEN:7002,bind=[fd00::2],fork,reuseaddr", "OPEN:/dev/null"});
  ASSERT_TRUE(listening(pNs(), 7002));
  ASSERT_TRUE(TcpTest::waitFor([&] { return ss(pNs(), "-lt 'sport = :7002'").size() == 2; }));
  struct Case {
    char const* server;
    char const* client;  // empty: none
    char const* local;
  } const cases[] = {
      {"10.0.0.2", "", "10.0.0.1"},      {"10.0.0.2", "10.0.0.3", "10.0.0.3"},
      {"10.0.0.2", "fd00::3", "10.0.0.1"}, {"fd00::2", "", "fd00::1"},
      {"fd00::2", "fd00::3", "fd00::3"},   {"fd00::2", "10.0.0.3", "fd00::1"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.server << " from " << c.client);
    configure(c.server, 7002);
    if (*c.client) config_->clientIpAddrIs(IpGenAddr(Kel::String8(c.client)));
    traces_->clear();
    start();
    KelTest::turn();
    ASSERT_TRUE(reaches(Status::connected));
    EXPECT_EQ(traces_->count("TcpClientServer", 8, "Bind: sd="), 1u);
    TcpConnSocket const s = status_->connSocket();
    ASSERT_TRUE(s.fd());
    EXPECT_FALSE(sm_->fd());
    EXPECT_FALSE(sm_->fileDesc());
    EXPECT_EQ(s.srcIpAddr(), IpGenAddr(Kel::String8(c.local)));
    EXPECT_EQ(s.dstIpAddr(), IpGenAddr(Kel::String8(c.server)));
    EXPECT_EQ(s.dstPort().value(), 7002);
    EXPECT_EQ(sm_->getClientSocket(), s.fd()->sd());
    EXPECT_EQ(status_->connectionSuccessCount(), 1u);
    EXPECT_EQ(status_->connectionAttemptCount(), 1u);
    EXPECT_EQ(status_->retryTimerNext(), inf);
    EXPECT_EQ(status_->retryTimerInterval(), 20u) << "kept from the pending connect";
    EXPECT_EQ(sm_->timeoutTimerExpireTime(), inf);
    // The kernel's own view of the connection.
    bool const v6Case = std::string(c.server).find(':') != std::string::npos;
    auto end = [&](char const* a, int port) {
      return (v6Case ? "[" + std::string(a) + "]" : std::string(a)) + ":" + std::to_string(port);
    };
    std::vector<std::string> const established =
        ss(mNs(), "-t state established 'sport = :" + std::to_string(s.srcPort().value()) + "'");
    ASSERT_EQ(established.size(), 1u);
    EXPECT_THAT(established[0], testing::HasSubstr(end(c.local, s.srcPort().value()) + " "));
    EXPECT_THAT(established[0], testing::HasSubstr(end(c.server, 7002)));
    stop();
  }
}

// A connected machine asked to start again: connecting, the earlier socket left in
// connSocket until a connect completes or the owner stops it.
TEST_F(TcpClientSmTest, StartingAgainWhileConnectedKeepsTheEarlierSocket) {
  Peer peer(pNs(), {"socat", "-u", "TCP4-LISTEN:7002,bind=10.0.0.2,fork,reuseaddr", "OPEN:/dev/null"});
  ASSERT_TRUE(listening(pNs(), 7002));
  configure("10.0.0.2", 7002);
  start();
  KelTest::turn();
  ASSERT_TRUE(reaches(Status::connected));
  TcpConnSocket const first = status_->connSocket();
  EXPECT_TRUE(sm_->startConnection());
  EXPECT_EQ(status_->connectionStatus(), Status::connecting);
  EXPECT_EQ(status_->connSocket(), first);
  ASSERT_TRUE(reaches(Status::connected));
  EXPECT_NE(status_->connSocket(), first);
  EXPECT_EQ(status_->connectionSuccessCount(), 2u);
  sm_->stopConnection();
  EXPECT_EQ(status_->connectionStatus(), Status::idle);
  EXPECT_FALSE(status_->connSocket().fd());
}

// TTL and TOS on the SYN as the peer's capture shows them, in both families.
TEST_F(TcpClientSmTest, TtlAndTosOnTheSyn) {
  struct Case {
    char const* server;
    char const* tos;
    char const* ttl;
  } const cases[] = {{"10.0.0.2", "tos 0xb8,", "ttl 33,"}, {"fd00::2", "class 0xb8,", "hlim 33,"}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.server);
    Peer dump(pNs(), {"tcpdump", "-i", "orvp0", "-l", "-vnn", "-c", "1", "dst", "port", "7003"});
    ASSERT_TRUE(dump.waitOutput("listening on orvp0"));
    configure(c.server, 7003);
    config_->txTtlIs(IpTtl(33));
    config_->txDsIs(IpDscp::ipDscpEF);
    config_->optionsIs(TcpSocketOptions(TcpSocketOptions::optionTxTtlBit | TcpSocketOptions::optionTxDsBit));
    start();
    KelTest::turn();
    ASSERT_TRUE(dump.waitExit());
    EXPECT_THAT(dump.output(), testing::HasSubstr(c.tos));
    EXPECT_THAT(dump.output(), testing::HasSubstr(c.ttl));
    EXPECT_THAT(dump.output(), testing::HasSubstr("Flags [S]"));
    stop();
  }
}

// The minimum TTL drops an answer below it: the peer's 64 passes a minimum of 64 and is
// dropped by the kernel, which counts it, under a minimum of 65.
TEST_F(TcpClientSmTest, MinimumTtlDropsAnAnswerBelowIt) {
  Peer v4(pNs(), {"socat", "-u", "TCP4-LISTEN:7002,bind=10.0.0.2,fork,reuseaddr", "OPEN:/dev/null"});
  Peer v6(pNs(), {"socat", "-u", "TCP6-LISTEN:7002,bind=[fd00::2],fork,reuseaddr", "OPEN:/dev/null"});
  ASSERT_TRUE(TcpTest::waitFor([&] { return ss(pNs(), "-lt 'sport = :7002'").size() == 2; }));
  struct Case {
    char const* server;
    U8 minTtl;
    bool connects;
  } const cases[] = {{"10.0.0.2", 64, true}, {"10.0.0.2", 65, false}, {"fd00::2", 64, true}, {"fd00::2", 65, false}};
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.server << " minimum " << int(c.minTtl));
    unsigned long const drops = netstat(mNs(), "TcpExtTCPMinTTLDrop");
    configure(c.server, 7002);
    config_->rxMinTtlIs(IpTtl(c.minTtl));
    config_->optionsIs(TcpSocketOptions::rxMinTtl);
    start();
    KelTest::turn();
    if (c.connects) {
      EXPECT_TRUE(reaches(Status::connected));
    } else {
      EXPECT_TRUE(TcpTest::waitFor([&] { return netstat(mNs(), "TcpExtTCPMinTTLDrop") > drops; }));
      KelTest::settle();
      EXPECT_EQ(status_->connectionStatus(), Status::connecting);
    }
    stop();
  }
}

// MD5 keys against a python3 server that keys its listener for the machine: another key
// stays unanswered, the same key connects; the key removed from the live socket leaves its
// segments unsigned, which the server drops; a present empty key is refused.
TEST_F(TcpClientSmTest, Md5KeysAgainstAKeyedServer) {
  std::string const script = TcpTest::pyMd5Sig +
                             "import sys\n"
                             "s = socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "md5sig(s, '4', '10.0.0.1', sys.argv[1].encode())\n"
                             "s.bind(('10.0.0.2', 7004)); s.listen(4); print('ready')\n"
                             "while True:\n"
                             "  c, _ = s.accept(); print('accepted')\n"
                             "  while True:\n"
                             "    d = c.recv(100)\n"
                             "    if not d: break\n"
                             "    print('got', d.decode())\n";
  Peer server(pNs(), python(script, {"the-md5-key"}));
  ASSERT_TRUE(server.waitOutput("ready"));
  IpGenAddrWithMask const peer(Kel::String8("10.0.0.2/32"));
  auto machine = [&](char const* key) {
    configure("10.0.0.2", 7004);
    config_->md5AuthIs(peer, key);
    config_->optionsIs(TcpSocketOptions::md5Auth);
    start();
    KelTest::turn();
  };

  unsigned long const failures = netstat(pNs(), "TcpExtTCPMD5Failure");
  machine("another-key");
  EXPECT_TRUE(TcpTest::waitFor([&] { return netstat(pNs(), "TcpExtTCPMD5Failure") > failures; }));
  KelTest::settle();
  EXPECT_EQ(status_->connectionStatus(), Status::connecting);
  stop();

  machine("the-md5-key");
  ASSERT_TRUE(reaches(Status::connected));
  EXPECT_TRUE(server.waitOutput("accepted"));
  int const sd = status_->connSocket().fd()->sd();
  ASSERT_EQ(::send(sd, "a", 1, 0), 1);
  EXPECT_TRUE(server.waitOutput("got a"));

  unsigned long const unsigned_ = netstat(pNs(), "TcpExtTCPMD5NotFound");
  config_->md5AuthDel(peer);
  EXPECT_EQ(status_->connectionStatus(), Status::connected) << "removing the key is no failure";
  EXPECT_EQ(status_->connectionErrorCount(), 0u);
  ASSERT_EQ(::send(sd, "b", 1, 0), 1);
  EXPECT_TRUE(TcpTest::waitFor([&] { return netstat(pNs(), "TcpExtTCPMD5NotFound") > unsigned_; }));
  EXPECT_THAT(server.output(), testing::Not(testing::HasSubstr("got b")));

  config_->md5AuthIs(peer, "");
  EXPECT_EQ(status_->reason(), Kel::String8("Setsockopt(MD5AUTH) (") + std::strerror(EINVAL) + ")");
  EXPECT_EQ(status_->connectionStatus(), Status::failed);
  EXPECT_FALSE(status_->connSocket().fd());
  EXPECT_EQ(status_->connectionErrorCount(), 1u);
  // No trace of any level carries a key.
  for (auto const& r : traces_->records()) EXPECT_EQ(r.text.find("md5-key"), std::string::npos) << r.text;
}

// --- without a network ----------------------------------------------------------------------

class TcpClientSmUnitTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    wheel_ = Ost::TimerWheel::TimerWheelIs();
    config_ = tcpClientConfigFactory(IpGenAddr(Kel::String8("127.0.0.1")), Port(9));
    status_ = tcpClientStatusFactory();
    sm_ = tcpClientSmFactory(wheel_, 42, config_, status_);
  }
  void TearDown() override {
    sm_ = nullptr;
    status_ = nullptr;
    config_ = nullptr;
    wheel_ = nullptr;
    PlatformTest::TearDown();
  }
  Kel::Ptr<Ost::TimerWheel> wheel_;
  Kel::Ptr<TcpClientConfig> config_;
  Kel::Ptr<TcpClientStatus> status_;
  Kel::Ptr<TcpClientSm> sm_;
};

TEST_F(TcpClientSmUnitTest, ConfigurationTextAndJitter) {
  TcpTest::expectImmutable({
                               [&] { sm_->tcpConfigIs(tcpClientConfigFactory(IpGenAddr(), Port(1))); },
                               [&] { sm_->tcpConfigIs(nullptr); },
                               [&] { sm_->tcpConfigDel(); },
                           },
                           "Orvan::TcpClientSm::tcpConfig");
  EXPECT_EQ(sm_->tcpConfig(), config_);
  EXPECT_EQ(sm_->retryTimerJitterPercentage(), 0u);
  EXPECT_EQ(sm_->af(), AddressFamily::ipv4);
  std::string const text = sm_->formatDerivedType();
  EXPECT_TRUE(std::regex_match(
      text, std::regex("<clientId=42 serverIp=127\\.0\\.0\\.1 serverPort=9 fd=NULL status=idle this=0x[0-9a-f]{8,}>")))
      << text;
  EXPECT_THAT(text, testing::EndsWith(TcpTest::thisSuffix(sm_.ptr()))) << "the whole 64-bit address";
}

// connectionConfirmed adopts an outside socket with the configured server as destination and
// counts nothing; options that fail on it, then or later, take it out of connSocket without
// closing it; an owner who empties connSocket of a connected status gets -1, not a crash.
TEST_F(TcpClientSmUnitTest, AConfirmedSocketAndItsOptions) {
  Kel::Ptr<TcpFd> const s = TcpFd::socket(AddressFamily::ipv4, DEFAULT_NS);
  ASSERT_TRUE(s);
  IpGenAddr const src(Kel::String8("127.0.0.5"));
  EXPECT_TRUE(sm_->connectionConfirmed(s, src, Port(4000), Port(4001)));
  EXPECT_EQ(status_->connectionStatus(), Status::connected);
  EXPECT_EQ(status_->connSocket(), TcpConnSocket(s, src, Port(4000), config_->serverIpAddr(), Port(4001)));
  EXPECT_EQ(status_->connectionAttemptCount(), 0u);
  EXPECT_EQ(status_->connectionSuccessCount(), 0u);
  EXPECT_EQ(sm_->getClientSocket(), s->sd());

  status_->connSocketIs(TcpConnSocket());
  EXPECT_EQ(sm_->getClientSocket(), -1);
  config_->optionsIs(TcpSocketOptions::txTtl);  // txTtl 0: refused, but there is no socket now
  EXPECT_EQ(status_->connectionStatus(), Status::connected);

  config_->optionsIs(TcpSocketOptions::none);
  ASSERT_TRUE(sm_->connectionConfirmed(s, src, Port(4000), Port(4001)));
  config_->optionsIs(TcpSocketOptions::txTtl);
  Kel::String8 const refused = Kel::String8("Setsockopt (") + std::strerror(EINVAL) + ")";
  EXPECT_EQ(status_->reason(), refused);
  EXPECT_EQ(status_->connectionStatus(), Status::failed);
  EXPECT_FALSE(status_->connSocket().fd());
  EXPECT_TRUE(TcpTest::fdOpen(s->sd())) << "its taker still holds it";
  EXPECT_EQ(status_->retryTimerInterval(), 1u);

  status_->reasonIs("");
  EXPECT_FALSE(sm_->connectionConfirmed(s, src, Port(4000), Port(4001)));
  EXPECT_EQ(status_->reason(), refused);
  EXPECT_EQ(status_->connectionStatus(), Status::failed);
  EXPECT_FALSE(status_->connSocket().fd());
  EXPECT_EQ(status_->connectionErrorCount(), 2u);
  sm_->stopConnection();
}

TEST_F(TcpClientSmUnitTest, BrokenPreconditionsStop) {
  char const* const text = "tcpClientStatus()->connectionStatus() == TcpClientStatus::ConnectionStatus::connecting_";
  for (Status s : {Status::connected, Status::timedout}) {
    status_->connectionStatusIs(s);
    EXPECT_DEATH(sm_->restartRetryTimer(), testing::HasSubstr(text));
  }
  EXPECT_DEATH(sm_->connectionConfirmed(nullptr, IpGenAddr(), Port(0), Port(0)), testing::HasSubstr("fd"));
  EXPECT_DEATH(tcpClientSmFactory(wheel_, 1, config_, nullptr), testing::HasSubstr("tcpClientStatus"));
  status_->connectionStatusIs(Status::idle);
}

}  // namespace
