// The TCP server state machine against real peers across a veth: listening as the kernel
// shows it, one accept per turn, IPv4 peers of an IPv6 listener, a taken port retried, the
// run's time-out, the queue dropped, MD5 prefixes; and the failures that must close one
// connection only, or the listener, and then listen again.
#include <Orvan/NetnsUtils.h>
#include <Orvan/TcpServerSm.h>

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "TcpVethSupport.h"

namespace {

using namespace Orvan;
using TcpTest::Peer;
using TcpTest::python;

double const inf = Kel::infinity;

// A python3 client in the peer's namespace: `host port mode [key]`. It connects n sockets
// (mode "n"; "reset": first one more that it resets with SO_LINGER {1, 0}), keyed when a key
// is given, and prints "ports" and their local ports, or "refused". Then it reads the first
// one: "eof", or "got" and the text.
std::string const clientScript = TcpTest::pyMd5Sig +
                                 "import sys, time\n"
                                 "host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
                                 "key = sys.argv[4].encode() if len(sys.argv) > 4 else b''\n"
                                 "def conn():\n"
                                 "  v6 = ':' in host\n"
                                 "  s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET)\n"
                                 "  if key: md5sig(s, '6' if v6 else '4', host, key)\n"
                                 "  s.settimeout(2)\n"
                                 "  try:\n"
                                 "    s.connect((host, port))\n"
                                 "  except OSError:\n"
                                 "    print('refused'); sys.exit(0)\n"
                                 "  return s\n"
                                 "if mode == 'reset':\n"
                                 "  a = conn()\n"
                                 "  a.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                                 "  a.close()\n"
                                 "socks = [conn() for _ in range(int(mode) if mode.isdigit() else 1)]\n"
                                 "print('ports', *[s.getsockname()[1] for s in socks])\n"
                                 "socks[0].settimeout(10)\n"
                                 "d = socks[0].recv(100)\n"
                                 "print('eof' if not d else 'got ' + d.decode())\n"
                                 "time.sleep(30)\n";

class TcpServerSmTest : public TcpTest::VethTest {
 protected:
  void TearDown() override {
    stop();
    config_ = nullptr;
    VethTest::TearDown();
  }
  void configure(char const* listen, U16 port) {
    config_ = tcpServerConfigFactory(IpGenAddr(Kel::String8(listen)), Port(port));
    config_->networkNamespaceIs(NamespaceName(mNs()));
    status_ = tcpServerStatusFactory();
  }
  void start() { sm_ = tcpServerSmFactory(wheel_, config_, status_); }
  void stop() {
    sm_ = nullptr;
    status_ = nullptr;
  }
  // A client of clientScript toward the machine's address.
  std::unique_ptr<Peer> client(std::string const& mode, char const* host = "10.0.0.1", std::string const& key = "",
                               U16 port = 7100) {
    std::vector<std::string> args{host, std::to_string(port), mode};
    if (!key.empty()) args.push_back(key);
    return std::make_unique<Peer>(pNs(), python(clientScript, args));
  }
  // The local ports the client printed.
  static std::vector<int> ports(Peer& p) {
    std::vector<int> out;
    if (!p.waitOutput("\n")) return out;
    std::istringstream in(p.output().substr(p.output().find("ports") + 5));
    for (int port; in >> port;) out.push_back(port);
    return out;
  }
  // The listener on the port as `ss -lt` shows it: state, Recv-Q (the accept queue), Send-Q
  // (the backlog), local address; empty when there is none.
  std::vector<std::string> listener(U16 port = 7100) {
    std::vector<std::string> l = ss(mNs(), "-lt 'sport = :" + std::to_string(port) + "'");
    std::vector<std::string> fields;
    if (l.size() != 1) return fields;
    std::istringstream in(l[0]);
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
  }
  bool queued(char const* n) {
    return TcpTest::waitFor([&] { return listener().size() > 1 && listener()[1] == n; });
  }
  U32 tracesContaining(std::string const& text) const {
    U32 n = 0;
    for (auto const& r : traces_->records("TcpClientServer")) n += r.text.find(text) != std::string::npos;
    return n;
  }
  static Kel::String8 failure(char const* step, int err) {
    return Kel::String8(step) + " (" + std::strerror(err) + ")";
  }

  Kel::Ptr<TcpServerConfig> config_;
  Kel::Ptr<TcpServerStatus> status_;
  Kel::Ptr<TcpServerSm> sm_;
};

// After the factory one start at the next turn, with the backlog in the kernel and the
// time-out counted from it; an owner who starts first gets no second socket. The time-out
// then ends listening, counted, with nothing armed.
TEST_F(TcpServerSmTest, StartUpListensAtTheNextTurnUntilTheTimeout) {
  for (bool ownerStarts : {false, true}) {
    SCOPED_TRACE(ownerStarts ? "owner starts" : "factory only");
    configure("10.0.0.1", 7100);
    config_->timeoutIs(5);
    double const t0 = Kel::now();
    start();
    EXPECT_EQ(status_->reason(), "Not started");
    EXPECT_FALSE(status_->listening());
    EXPECT_EQ(sm_->retryTimerExpireTime(), t0);
    EXPECT_EQ(sm_->timeoutTimerExpireTime(), inf);
    EXPECT_TRUE(listener().empty());
    if (ownerStarts) {
      EXPECT_TRUE(sm_->startListener());
    }
    KelTest::ManualTime::set(t0 + 0.5);
    KelTest::turn();
    double const startedAt = ownerStarts ? t0 : t0 + 0.5;
    EXPECT_TRUE(status_->listening());
    EXPECT_EQ(status_->reason(), "Listening");
    EXPECT_EQ(status_->serverStartTimes(), 1u);
    EXPECT_EQ(sm_->retryTimes(), 1u);
    EXPECT_EQ(sm_->timeoutTimerExpireTime(), startedAt + 5);
    EXPECT_THAT(listener(), testing::ElementsAre("LISTEN", "0", "5", "10.0.0.1:7100", "0.0.0.0:*"));

    KelTest::ManualTime::advance(startedAt + 5 - Kel::now());
    EXPECT_FALSE(status_->listening());
    EXPECT_EQ(status_->serverTimedOutTimes(), 1u);
    EXPECT_EQ(status_->reason(), "Listening") << "the reason is left";
    EXPECT_TRUE(listener().empty());
    EXPECT_FALSE(sm_->fd());
    EXPECT_EQ(sm_->retryTimerExpireTime(), inf);
    EXPECT_EQ(sm_->timeoutTimerExpireTime(), inf);
    KelTest::ManualTime::advance(60);
    EXPECT_EQ(status_->serverStartTimes(), 1u);
    stop();
  }
}

// Three connections waiting before a turn are taken one per turn, each with the peer as
// source and the local end as destination, in the order they came.
TEST_F(TcpServerSmTest, AcceptsOneConnectionPerTurn) {
  configure("10.0.0.1", 7100);
  start();
  KelTest::turn();
  ASSERT_TRUE(status_->listening());
  auto const peer = client("3");
  std::vector<int> const peerPorts = ports(*peer);
  ASSERT_EQ(peerPorts.size(), 3u) << peer->output();
  ASSERT_TRUE(queued("3"));
  for (U32 n = 1; n <= 3; ++n) {
    KelTest::turn();
    EXPECT_EQ(status_->connSocketCount(), n);
    EXPECT_EQ(status_->connSockets(), n);
  }
  KelTest::turn();
  EXPECT_EQ(status_->connSocketCount(), 3u);
  for (int port : peerPorts) {
    TcpConnSocket const s = status_->getConnSocket();
    ASSERT_TRUE(s.fd());
    EXPECT_EQ(s.srcIpAddr(), IpGenAddr(Kel::String8("10.0.0.2")));
    EXPECT_EQ(s.srcPort().value(), port);
    EXPECT_EQ(s.dstIpAddr(), IpGenAddr(Kel::String8("10.0.0.1")));
    EXPECT_EQ(s.dstPort().value(), 7100);
    EXPECT_FALSE(s.fd()->enabled()) << "whoever takes it enables it";
  }
  EXPECT_EQ(status_->connSocketCount(), 3u) << "taking leaves the count";
  EXPECT_TRUE(traces_->contains("TcpClientServer", "Accepted from 10.0.0.2"));
}

// An IPv6 listener takes IPv4 peers, as IPv4-mapped addresses, only with v6Only false.
TEST_F(TcpServerSmTest, AnIpv6ListenerAndIpv4Peers) {
  for (bool v6Only : {true, false}) {
    SCOPED_TRACE(v6Only ? "v6Only" : "dual");
    configure("::", 7101);
    start();
    sm_->v6OnlyIs(v6Only);
    KelTest::turn();
    ASSERT_TRUE(status_->listening());
    auto const peer = client("1", "10.0.0.1", "", 7101);
    if (v6Only) {
      EXPECT_TRUE(peer->waitOutput("refused"));
    } else {
      std::vector<int> const peerPorts = ports(*peer);
      ASSERT_EQ(peerPorts.size(), 1u) << peer->output();
      ASSERT_TRUE(KelTest::runUntil([&] { return status_->connSocketCount() == 1; }));
      TcpConnSocket const s = status_->getConnSocket();
      EXPECT_EQ(s.srcIpAddr(), IpGenAddr(Kel::String8("::ffff:10.0.0.2")));
      EXPECT_EQ(s.srcPort().value(), peerPorts[0]);
      EXPECT_EQ(s.dstIpAddr(), IpGenAddr(Kel::String8("::ffff:10.0.0.1")));
    }
    stop();
  }
}

// A port another socket listens on: "Bind" with the kernel's reason at every retry, the new
// socket closed each time, until the port is free.
TEST_F(TcpServerSmTest, ATakenPortIsRetriedEveryRetryInterval) {
  auto holder = std::make_unique<Peer>(mNs(), std::vector<std::string>{"socat", "TCP4-LISTEN:7102,bind=10.0.0.1",
                                                                         "OPEN:/dev/null"});
  ASSERT_TRUE(listening(mNs(), 7102));
  configure("10.0.0.1", 7102);
  config_->retryIntervalIs(3);
  start();
  int const descriptors = KelTest::openDescriptors();
  KelTest::turn();
  for (U32 n = 1; n <= 3; ++n) {
    EXPECT_EQ(status_->reason(), failure("Bind", EADDRINUSE));
    EXPECT_FALSE(status_->listening());
    EXPECT_EQ(status_->serverStartTimes(), n);
    EXPECT_FALSE(sm_->fd());
    EXPECT_EQ(KelTest::openDescriptors(), descriptors) << "the new socket is closed";
    EXPECT_EQ(sm_->retryTimerExpireTime(), Kel::now() + 3);
    KelTest::ManualTime::advance(3);
  }
  holder.reset();
  ASSERT_TRUE(TcpTest::waitFor([&] { return listener(7102).empty(); }));
  KelTest::ManualTime::advance(3);
  EXPECT_TRUE(status_->listening());
  EXPECT_EQ(status_->reason(), "Listening");
  EXPECT_EQ(status_->serverStartTimes(), 5u);
  EXPECT_FALSE(listener(7102).empty());
}

// Port 0 starts nothing and arms nothing.
TEST_F(TcpServerSmTest, PortZeroArmsNothing) {
  configure("10.0.0.1", 0);
  config_->timeoutIs(5);
  start();
  KelTest::turn();
  EXPECT_EQ(status_->reason(), "Listening port is 0");
  EXPECT_FALSE(status_->listening());
  EXPECT_EQ(status_->serverStartTimes(), 0u);
  EXPECT_EQ(sm_->retryTimes(), 1u);
  EXPECT_EQ(sm_->retryTimerExpireTime(), inf);
  EXPECT_EQ(sm_->timeoutTimerExpireTime(), inf);
}

// stopListener drops the queue: the peer of a queued socket reads the end of the stream.
TEST_F(TcpServerSmTest, StopListenerDropsTheQueue) {
  configure("10.0.0.1", 7100);
  start();
  KelTest::turn();
  auto const peer = client("1");
  ASSERT_EQ(ports(*peer).size(), 1u);
  ASSERT_TRUE(KelTest::runUntil([&] { return status_->connSockets() == 1; }));
  sm_->stopListener();
  EXPECT_EQ(status_->connSockets(), 0u);
  EXPECT_EQ(status_->connSocketCount(), 1u);
  EXPECT_FALSE(status_->listening());
  EXPECT_EQ(status_->reason(), "Listening");
  EXPECT_TRUE(listener().empty());
  EXPECT_TRUE(peer->waitOutput("eof"));
}

// A prefix entry keys the listener for every peer in it: a client that signs with the key
// is accepted.
TEST_F(TcpServerSmTest, APrefixKeyAcceptsAKeyedPeer) {
  configure("10.0.0.1", 7100);
  config_->md5AuthIs(IpGenAddrWithMask(Kel::String8("10.0.0.0/24")), "prefix-md5-key");
  config_->optionsIs(TcpSocketOptions::md5Auth);
  start();
  KelTest::turn();
  ASSERT_TRUE(status_->listening());
  auto const peer = client("1", "10.0.0.1", "prefix-md5-key");
  ASSERT_EQ(ports(*peer).size(), 1u) << peer->output();
  ASSERT_TRUE(KelTest::runUntil([&] { return status_->connSockets() == 1; }));
  EXPECT_EQ(status_->getConnSocket().srcIpAddr(), IpGenAddr(Kel::String8("10.0.0.2")));
}

// Removing the entry takes its key off the listener: a peer of the prefix that does not sign,
// dropped while the key was on, is accepted, and the listener stays as it was.
TEST_F(TcpServerSmTest, RemovingAPrefixKeyUnkeysTheListener) {
  IpGenAddrWithMask const prefix(Kel::String8("10.0.0.0/24"));
  configure("10.0.0.1", 7100);
  config_->md5AuthIs(prefix, "prefix-md5-key");
  config_->optionsIs(TcpSocketOptions::md5Auth);
  start();
  KelTest::turn();
  ASSERT_TRUE(status_->listening());
  unsigned long const notFound = netstat(mNs(), "TcpExtTCPMD5NotFound");
  {
    auto const unkeyed = client("1");
    EXPECT_TRUE(TcpTest::waitFor([&] { return netstat(mNs(), "TcpExtTCPMD5NotFound") > notFound; }));
  }
  KelTest::turn();
  EXPECT_EQ(status_->connSockets(), 0u);

  config_->md5AuthDel(prefix);
  EXPECT_TRUE(status_->listening());
  EXPECT_EQ(status_->reason(), "Listening");
  EXPECT_EQ(status_->serverStartTimes(), 1u);
  EXPECT_TRUE(sm_->fd());
  auto const peer = client("1");
  ASSERT_EQ(ports(*peer).size(), 1u) << peer->output();
  ASSERT_TRUE(KelTest::runUntil([&] { return status_->connSockets() == 1; }));
}

// A refused listen is reported, closes the bound socket and is retried.
TEST_F(TcpServerSmTest, AFailedListenIsReported) {
  configure("10.0.0.1", 7100);
  config_->retryIntervalIs(2);
  EXPECT_EXIT(
      {
        if (!KelTest::refuseSyscall(SYS_listen, EADDRINUSE)) std::_Exit(10);
        start();
        KelTest::turn();
        if (status_->reason() != failure("Listen", EADDRINUSE)) std::_Exit(1);
        if (status_->listening() || sm_->fd() || sm_->fileDesc()) std::_Exit(2);
        if (status_->serverStartTimes() != 1) std::_Exit(3);
        if (sm_->retryTimerExpireTime() != Kel::now() + 2) std::_Exit(4);
        if (!ss(mNs(), "-ta 'sport = :7100'").empty()) std::_Exit(5);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// An option or key that cannot be put on the listening socket closes it and says so in
// `listening`; once mended, the next retry listens again.
TEST_F(TcpServerSmTest, AFailedOptionOnTheListenerListensAgainAtTheNextRetry) {
  IpGenAddrWithMask const prefix(Kel::String8("10.0.0.0/24"));
  struct Case {
    char const* name;
    TcpSocketOptions options;
    std::function<void(TcpServerConfig&)> breakIt, mendIt;
    char const* step;
  } const cases[] = {
      {"TTL 0", TcpSocketOptions::txTtl, [](TcpServerConfig& c) { c.optionsIs(TcpSocketOptions::txTtl); },
       [](TcpServerConfig& c) { c.txTtlIs(IpTtl(64)); }, "Setsockopt"},
      {"an empty key", TcpSocketOptions::md5Auth, [&](TcpServerConfig& c) { c.md5AuthIs(prefix, ""); },
       [&](TcpServerConfig& c) { c.md5AuthIs(prefix, "mended"); }, "Setsockopt(MD5AUTH)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    configure("10.0.0.1", 7100);
    config_->retryIntervalIs(2);
    if (c.options == TcpSocketOptions::md5Auth) {
      config_->md5AuthIs(prefix, "first");
      config_->optionsIs(c.options);
    }
    start();
    KelTest::turn();
    ASSERT_TRUE(status_->listening());
    c.breakIt(*config_);
    EXPECT_EQ(status_->reason(), failure(c.step, EINVAL));
    EXPECT_FALSE(status_->listening());
    EXPECT_FALSE(sm_->fd());
    EXPECT_TRUE(listener().empty());
    EXPECT_EQ(sm_->retryTimerExpireTime(), Kel::now() + 2);
    c.mendIt(*config_);
    EXPECT_FALSE(status_->listening()) << "nothing to apply it to";
    KelTest::ManualTime::advance(2);
    EXPECT_TRUE(status_->listening());
    EXPECT_EQ(status_->reason(), "Listening");
    EXPECT_EQ(status_->serverStartTimes(), 2u);
    EXPECT_FALSE(listener().empty());
    stop();
  }
}

// A connection reset before it was taken has no peer: it is closed alone, and the next one
// in the queue is taken and works; the listener, the reason and the counters stay.
TEST_F(TcpServerSmTest, AResetConnectionIsClosedAlone) {
  configure("10.0.0.1", 7100);
  start();
  KelTest::turn();
  auto const peer = client("reset");
  ASSERT_EQ(ports(*peer).size(), 1u) << peer->output();
  ASSERT_TRUE(queued("2"));
  Kel::Ptr<TcpFd> const listening = sm_->fd();
  KelTest::turn();
  EXPECT_EQ(status_->connSocketCount(), 0u);
  EXPECT_TRUE(traces_->contains("TcpClientServer", failure("Accept", ENOTCONN)));
  EXPECT_EQ(status_->reason(), "Listening");
  EXPECT_TRUE(status_->listening());
  EXPECT_EQ(sm_->fd(), listening);
  KelTest::turn();
  ASSERT_EQ(status_->connSocketCount(), 1u);
  EXPECT_EQ(status_->serverStartTimes(), 1u);
  TcpConnSocket const s = status_->getConnSocket();
  ASSERT_TRUE(s.fd());
  ASSERT_EQ(::send(s.fd()->sd(), "hello", 5, 0), 5);
  EXPECT_TRUE(peer->waitOutput("got hello"));
}

// Accept errors of one connection, and a refused option on an accepted socket, close that
// connection alone and leave everything as it was; a shortage of descriptors, buffers or
// memory keeps the listener, whatever restartOnAcceptError says, and names itself in the
// reason; other accept errors of the listener close it, and restart it unless
// restartOnAcceptError is off.
TEST_F(TcpServerSmTest, AcceptErrorsOfAConnectionAndOfTheListener) {
  std::vector<long> const accept{SYS_accept, SYS_accept4};
  struct Case {
    std::vector<long> refused;
    char const* step;
    int err;
    bool restart;
    bool listeningAfter;
    U32 startsAfter;
    bool reasonIsTheFailure;
  } const cases[] = {
      {accept, "Accept", ECONNABORTED, true, true, 1, false},
      {accept, "Accept", EPROTO, true, true, 1, false},
      {{SYS_setsockopt}, "Setsockopt", EPERM, true, true, 1, false},
      {accept, "Accept", EMFILE, true, true, 1, true},
      {accept, "Accept", ENFILE, true, true, 1, true},
      {accept, "Accept", ENOBUFS, false, true, 1, true},
      {accept, "Accept", ENOMEM, false, true, 1, true},
      {accept, "Accept", EINVAL, true, true, 2, false},
      {accept, "Accept", EINVAL, false, false, 1, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << " " << std::strerror(c.err));
    configure("10.0.0.1", 7100);
    config_->txTtlIs(IpTtl(64));
    config_->optionsIs(TcpSocketOptions::txTtl);
    EXPECT_EXIT(
        {
          start();
          sm_->restartOnAcceptErrorIs(c.restart);
          KelTest::turn();
          if (!status_->listening()) std::_Exit(10);
          TcpFd const* const first = sm_->fd().ptr();  // not held: a restart must be able to close it
          {
            auto const peer = client("1");
            if (ports(*peer).size() != 1 || !queued("1")) std::_Exit(11);
            for (long nr : c.refused)
              if (!KelTest::refuseSyscall(nr, c.err)) std::_Exit(12);
            traces_->clear();
            KelTest::turn();
            if (c.refused[0] == SYS_setsockopt && !peer->waitOutput("eof")) std::_Exit(13);
          }
          if (!traces_->contains("TcpClientServer", failure(c.step, c.err))) std::_Exit(1);
          if (status_->listening() != c.listeningAfter) std::_Exit(2);
          if (status_->serverStartTimes() != c.startsAfter) std::_Exit(3);
          if ((status_->reason() == failure(c.step, c.err)) != c.reasonIsTheFailure) std::_Exit(4);
          if (c.listeningAfter && !c.reasonIsTheFailure && status_->reason() != "Listening") std::_Exit(5);
          if (c.startsAfter == 1 && c.listeningAfter && sm_->fd().ptr() != first) std::_Exit(6);
          if (status_->connSocketCount() != 0 || status_->connSockets() != 0) std::_Exit(7);
          if (!c.listeningAfter && sm_->retryTimerExpireTime() != inf) std::_Exit(8);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    stop();
  }
}

// A burst that reaches the descriptor limit: the accepts that find no descriptor keep the
// listener, its backlog and every connection already queued; the loop is not woken by the
// listener while the shortage lasts, the shortage is counted and traced once, and once the
// owner has taken its connections the back-off ends and the rest of the burst is accepted.
TEST_F(TcpServerSmTest, ADescriptorShortagePausesAcceptingAndLosesNoConnection) {
  configure("10.0.0.1", 7100);
  config_->retryIntervalIs(3);
  EXPECT_EXIT(
      {
        start();
        sm_->backlogIs(32);
        KelTest::turn();
        if (!status_->listening()) std::_Exit(10);
        TcpFd const* const first = sm_->fd().ptr();
        auto peer = client("20");
        if (ports(*peer).size() != 20 || !queued("20")) std::_Exit(11);
        rlimit was{};
        ::getrlimit(RLIMIT_NOFILE, &was);
        rlimit limited = was;
        limited.rlim_cur = rlim_t(KelTest::openDescriptors() + 10);
        if (::setrlimit(RLIMIT_NOFILE, &limited) != 0) std::_Exit(12);
        traces_->clear();
        if (!KelTest::runUntil([&] { return sm_->acceptResourceErrors() > 0 || !status_->listening(); }))
          std::_Exit(1);
        U32 const taken = status_->connSocketCount();
        if (taken == 0 || taken >= 20) std::_Exit(2);
        if (!status_->listening() || sm_->fd().ptr() != first || status_->serverStartTimes() != 1) std::_Exit(3);
        if (status_->connSockets() != taken) std::_Exit(4);  // the queue is kept
        if (status_->reason() != failure("Accept", EMFILE)) std::_Exit(5);
        if (sm_->retryTimerExpireTime() != Kel::now() + 3) std::_Exit(6);

        // A second of the dead condition wakes nobody and counts nothing more.
        U32 const wakeUps = sm_->fileDesc()->readableCount();
        KelTest::runUntil([] { return false; }, 1.0);
        if (sm_->fileDesc()->readableCount() - wakeUps > 2) std::_Exit(7);
        if (sm_->acceptResourceErrors() != 1) std::_Exit(8);
        if (tracesContaining(failure("Accept", EMFILE)) != 1) std::_Exit(9);
        if (status_->connSocketCount() != taken) std::_Exit(13);

        // The limit goes up again (UBSan's first look at a type takes descriptors too) and the
        // owner takes its connections; the back-off ends and the rest come in.
        ::setrlimit(RLIMIT_NOFILE, &was);
        while (status_->connSockets() != 0) status_->getConnSocket();
        KelTest::ManualTime::advance(3);
        if (!KelTest::runUntil([&] { return status_->connSocketCount() == 20; })) std::_Exit(14);
        if (status_->reason() != "Listening" || sm_->fd().ptr() != first) std::_Exit(15);
        if (sm_->acceptResourceErrors() != 1 || sm_->retryTimerExpireTime() != inf) std::_Exit(16);
        peer.reset();  // it would hold the death test's pipe
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// --- without a network ----------------------------------------------------------------------

TEST(TcpServerSmUnitTest, ConfigurationAndText) {
  KelTest::ManualTime time;
  Kel::Ptr<Ost::TimerWheel> wheel = Ost::TimerWheel::TimerWheelIs();
  Kel::Ptr<TcpServerConfig> config = tcpServerConfigFactory(IpGenAddr(Kel::String8("fd00::1")), Port(179));
  Kel::Ptr<TcpServerStatus> status = tcpServerStatusFactory();
  Kel::Ptr<TcpServerSm> sm = tcpServerSmFactory(wheel, config, status);
  TcpTest::expectImmutable({
                               [&] { sm->tcpConfigIs(tcpServerConfigFactory(IpGenAddr(), Port(1))); },
                               [&] { sm->tcpConfigDel(); },
                           },
                           "Orvan::TcpServerSm::tcpConfig");
  EXPECT_EQ(sm->tcpConfig(), config);
  EXPECT_EQ(sm->tcpServerStatus(), status);
  EXPECT_EQ(sm->af(), AddressFamily::ipv6);
  EXPECT_TRUE(sm->restartOnAcceptError());
  EXPECT_EQ(sm->backlog(), 5);
  EXPECT_TRUE(sm->v6Only());
  std::string const text = sm->formatDerivedType();
  EXPECT_TRUE(std::regex_match(text, std::regex("<listenIp=fd00::1 listenPort=179 fd=NULL this=0x[0-9a-f]{8,}>")))
      << text;
  EXPECT_THAT(text, testing::EndsWith(TcpTest::thisSuffix(sm.ptr()))) << "the whole 64-bit address";
  // A handleAccept without a listener accepts nothing and changes nothing.
  sm->handleAccept();
  EXPECT_EQ(status->connSocketCount(), 0u);
  EXPECT_EQ(status->reason(), "Not started");
  // An owner who takes the status away can still let the machine go.
  EXPECT_EQ(sm->tcpServerStatusDel(), status);
  EXPECT_FALSE(sm->tcpServerStatus());
  sm = nullptr;
}

}  // namespace
