// The PDU PAM's life: enabling and disabling, cleanup, keepalive options on a real socket,
// the readiness machine and its back pointer, the text form, and PDUs exchanged over
// connections made by the client and server machines in two namespaces.
#include <Orvan/SimpleTcpPduPam.h>
#include <Orvan/TcpClientSm.h>
#include <Orvan/TcpPduPam.h>
#include <Orvan/TcpServerSm.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TcpPduTestSupport.h"
#include "TcpTestSupport.h"
#include "TcpVethSupport.h"

namespace {

using namespace Orvan;
using TcpPduTest::Loopback;
using TcpPduTest::Owner;
using TcpPduTest::pdu;
using TcpTest::printed;

class TcpPduLifecycleTest : public TcpPduTest::PduTest {};

// Returns -1 when getsockopt fails, a value none of the callers expects, so a failed read cannot
// pass for an option that is off (0) or on (1).
int option(int sd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(sd, level, name, &v, &len) == 0 ? v : -1;
}

// The PAM's own "Setting enabled to" lines (the TcpFd writes its own to the same facility).
U32 enabledTraces(KelTest::TraceCapture const& traces) {
  U32 n = 0;
  // Both fragments must be in the same record. Callers clear the capture before a step, so the
  // result is the number of lines that step wrote: 1 for a real change, 0 for a repeated setting.
  for (auto const& r : traces.records("TcpPduPam"))
    if (r.text.find("Orvan::TcpPduPam::enabledIs(bool)") != std::string::npos &&
        r.text.find("Setting enabled to") != std::string::npos)
      ++n;
  return n;
}

TEST(TcpKeepaliveOptions, EnabledOnlyWithEveryFieldAndItsText) {
  struct Case {
    TcpKeepaliveOptions o;
    bool enabled;
  };
  // The first row has all fields set and each of the next three has one of them zero, so a single
  // zero is enough to make the options count as disabled. The last row fills each field to its top
  // and must still count as enabled.
  Case const cases[] = {{{30, 5, 3}, true}, {{0, 5, 3}, false}, {{30, 0, 3}, false},
                        {{30, 5, 0}, false}, {keepaliveDisabled, false}, {{0xFFFFFFFF, 0xFFFF, 0xFFFF}, true}};
  for (auto const& c : cases) EXPECT_EQ(c.o.enabled(), c.enabled) << printed(c.o);
  EXPECT_EQ(TcpKeepaliveOptions(), keepaliveDisabled);
  EXPECT_NE(TcpKeepaliveOptions(30, 5, 3), TcpKeepaliveOptions(30, 5, 4));
  // The idle time decides first: 30 is less than 31, although the other two fields, 5 and 3, are
  // greater than 0 and 0.
  EXPECT_LT(TcpKeepaliveOptions(30, 5, 3), TcpKeepaliveOptions(31, 0, 0));
  EXPECT_EQ(printed(TcpKeepaliveOptions(30, 5, 3)),
            "Value('Orvan::TcpKeepaliveOptions', ** {'idleTime': 30, 'probeInterval': 5, 'probeCount': 3})");
}

// A new PAM is initialized and disabled and touches no socket option; its text form and
// the location prefix of its traces.
TEST_F(TcpPduLifecycleTest, ANewPamIsDisabledAndTellsItsState) {
  Loopback conn;
  int const one = 1;
  // Keepalive is switched on by hand before the PAM exists. A PAM that wrote its default options
  // when made would turn it off, and the check for 1 below would fail.
  ASSERT_EQ(::setsockopt(conn.near(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn, 9600, false);
  EXPECT_EQ(pam->name(), "TcpPduPam");
  EXPECT_TRUE(pam->initialized());
  EXPECT_FALSE(pam->enabled());
  EXPECT_FALSE(pam->writable());
  EXPECT_FALSE(pam->readable());
  EXPECT_FALSE(pam->fileDesc());
  EXPECT_FALSE(pam->tcpPduFdSm());
  EXPECT_EQ(pam->writableCount(), 0u);
  EXPECT_EQ(pam->keepaliveOpts(), keepaliveDisabled);
  EXPECT_EQ(option(conn.near(), SOL_SOCKET, SO_KEEPALIVE), 1) << "no option set";

  std::string const sd = std::to_string(conn.near());
  // Taken while the PAM is still disabled, because the trace of enabling is written before the
  // state changes: its prefix must hold this very text, with enabled=0, ahead of "Setting enabled
  // to 1".
  std::string const text = printed(pam);
  EXPECT_EQ(text, "<fd=<sd=" + sd + " enabled=0 notifyOnReadable=0 notifyOnWritable=0> readable=0 writable=0" +
                      TcpTest::thisSuffix(pam.ptr()));
  EXPECT_EQ(printed(Kel::Ptr<TcpPduPam>()), "NULL");
  // "this=0x" is 7 characters, then come at least 8 digits and one more character, so the tail is
  // at least 16 long.
  EXPECT_GE(text.size() - text.find("this=0x"), 7u + 8u + 1u) << "0x and at least eight digits";
  pam->enabledIs(true);
  std::string const enabledText = printed(pam);
  EXPECT_THAT(enabledText, testing::HasSubstr("enabled=1 notifyOnReadable=1 notifyOnWritable=0> readable=0 writable=1"));
  bool prefixed = false;
  // A record counts only if the signature stands at its very start (rfind at position 0) and the
  // earlier text form comes right before the message. Its name and level are then checked as well.
  for (auto const& r : traces_->records("TcpPduPam"))
    if (r.text.rfind("virtual void Orvan::TcpPduPam::enabledIs(bool)", 0) == 0 &&
        r.text.find(" " + text + " Setting enabled to 1") != std::string::npos)
      prefixed = r.name == "<unknown>" && r.level == 8;
  EXPECT_TRUE(prefixed) << "signature, line, text form, message";
  ASSERT_TRUE(conn.write(pdu(20)));
  KelTest::settle();
  EXPECT_TRUE(traces_->contains("TcpPduPam", "Orvan::SimpleTcpPduPam::getPduSize() fd=<sd=" + sd));
}

// Enabling and disabling, each once in a row, and nothing after cleanup.
TEST_F(TcpPduLifecycleTest, EnablingDisablingAndCleanup) {
  Loopback conn;
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn, 9600, false);
  // One row is a step and the state expected after it. Rows build on each other, since they share
  // one PAM and one connection, so their order matters and a new row must fit the state left by
  // the row before it.
  struct Case {
    char const* name;
    std::function<void()> step;
    bool initialized, enabled, writable, readable;
    U32 writableCount, readableCount;
    U32 enabledLines;  // the PAM's "Setting enabled to" lines of the step
  };
  Case const cases[] = {
      {"enabled", [&] { pam->enabledIs(true); }, true, true, true, false, 1, 0, 1},
      {"enabled twice: nothing", [&] { pam->enabledIs(true); }, true, true, true, false, 1, 0, 0},
      {"a PDU held", [&] {
         // No owner is there to take the PDU, so the PAM keeps holding it and stays readable until
         // the next row disables it. A failing ASSERT here leaves only the lambda; the checks in
         // the loop still run for this step.
         ASSERT_TRUE(conn.write(pdu(30)));
         KelTest::settle();
       }, true, true, true, true, 1, 1, 0},
      {"disabled: both counters cleared, the PDU dropped", [&] { pam->enabledIs(false); }, true, false, false, false, 0,
       0, 1},
      {"disabled twice: nothing", [&] { pam->enabledIs(false); }, true, false, false, false, 0, 0, 0},
      {"enabled again", [&] { pam->enabledIs(true); }, true, true, true, false, 1, 0, 1},
      {"cleaned up", [&] { pam->cleanup(); }, false, false, false, false, 0, 0, 1},
      {"enabled after cleanup: nothing", [&] { pam->enabledIs(true); }, false, false, false, false, 0, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the step, so that enabledLines counts this step's lines alone.
    traces_->clear();
    c.step();
    EXPECT_EQ(pam->initialized(), c.initialized);
    EXPECT_EQ(pam->enabled(), c.enabled);
    EXPECT_EQ(pam->writable(), c.writable);
    EXPECT_EQ(pam->readable(), c.readable);
    EXPECT_EQ(pam->writableCount(), c.writableCount);
    EXPECT_EQ(pam->readableCount(), c.readableCount);
    EXPECT_EQ(enabledTraces(*traces_), c.enabledLines);
    // The descriptor, the readiness machine and the TcpFd's own enabled flag have to follow the
    // PAM's enabled state at each step, also after cleanup. The held packet follows readable
    // instead.
    EXPECT_EQ(bool(pam->fileDesc()), c.enabled);
    EXPECT_EQ(bool(pam->tcpPduFdSm()), c.enabled);
    EXPECT_EQ(conn.fd()->enabled(), c.enabled);
    EXPECT_EQ(bool(pam->rxPktHolderShadow()), c.readable);
    if (c.enabled) {
      EXPECT_EQ(pam->fileDesc(), conn.fd()->fileDesc());
    }
    EXPECT_TRUE(TcpTest::fdOpen(conn.near())) << "the socket is the TcpFd's";
  }
}

// Keepalive settings reach the socket when the PAM is enabled, or at once while it is; the
// first failing option ends the sequence, counted with its reason.
TEST_F(TcpPduLifecycleTest, KeepaliveOptionsOnARealSocket) {
  Loopback conn;
  int const sd = conn.near();
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn, 9600, false);
  pam->keepaliveOptsIs({30, 5, 3});
  EXPECT_EQ(option(sd, SOL_SOCKET, SO_KEEPALIVE), 0) << "stored only while disabled";
  pam->enabledIs(true);
  EXPECT_EQ(option(sd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(sd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(sd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(option(sd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_TRUE(traces_->contains("TcpPduPam",
                                "Setsockopt(): TCP Keepalive enabled ( idletime: 30, probeinterval: 5, probetime: 3 )"));
  // The kernel's port for the near end is needed to pick its line out of the ss output; it arrives
  // in network byte order, hence ntohs.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(sd, reinterpret_cast<sockaddr*>(&local), &len);
  std::string const port = ":" + std::to_string(ntohs(local.sin_port));
  bool timer = false;
  // With a single state asked for, ss leaves out the state column, so a line begins with the two
  // queue sizes and then the local address. Matching on the local address picks the near end, as
  // the far end's line shows this port as its peer.
  for (auto const& line : NetnsTest::lines(NetnsTest::run("ss -Htno state established").out)) {
    std::istringstream fields(line);
    std::string recvQ, sendQ, localEnd;
    fields >> recvQ >> sendQ >> localEnd;
    if (localEnd == "127.0.0.1" + port) timer = line.find("timer:(keepalive") != std::string::npos;
  }
  EXPECT_TRUE(timer) << NetnsTest::run("ss -Htno").out;

  traces_->clear();
  // Linux takes a probe interval of at most 32767 seconds, so 40000 is refused with EINVAL. The
  // idle time goes first and is already 60 by then, while the interval keeps the 5 set earlier.
  pam->keepaliveOptsIs({60, 40000, 3});
  EXPECT_EQ(option(sd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(sd, IPPROTO_TCP, TCP_KEEPIDLE), 60) << "set before the failing one";
  EXPECT_EQ(option(sd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(pam->tcpOptErrorReason(),
            std::string("setsockopt() error while setting TCP_KEEPINTVL: ") + std::strerror(EINVAL));
  EXPECT_EQ(pam->tcpOptErrorReason(), "setsockopt() error while setting TCP_KEEPINTVL: Invalid argument");
  EXPECT_EQ(pam->tcpOptErrors(), 1u);
  EXPECT_EQ(traces_->count("TcpPduPam", 3), 0u) << "no success line";
  EXPECT_TRUE(traces_->contains("TcpPduPam", "Setsockopt failed with 22 (Invalid argument )"));
  EXPECT_TRUE(pam->enabled());

  for (TcpKeepaliveOptions off : {TcpKeepaliveOptions(30, 0, 3), keepaliveDisabled}) {
    SCOPED_TRACE(printed(off));
    // Keepalive is switched on again at the start of each round, otherwise the second round would
    // find it off already and prove nothing. The options 30, 0, 3 count as disabled because of
    // their one zero field.
    pam->keepaliveOptsIs({30, 5, 3});
    traces_->clear();
    pam->keepaliveOptsIs(off);
    EXPECT_EQ(option(sd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_TRUE(traces_->contains("TcpPduPam", "Setsockopt(): TCP Keepalive disabled"));
  }
  // Enabling with the default options switches keepalive off explicitly.
  pam->enabledIs(false);
  // Set behind the PAM's back while it is disabled, so the 0 read after enabling can only come
  // from the PAM writing the option.
  int const one = 1;
  ::setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  pam->enabledIs(true);
  EXPECT_EQ(option(sd, SOL_SOCKET, SO_KEEPALIVE), 0);
  // Still the one failure from the interval of 40000: later settings that succeed, and disabling
  // and enabling, neither add to the count nor clear it.
  EXPECT_EQ(pam->tcpOptErrors(), 1u);

  // A PAM on a descriptor entity without a socket: off is nothing, on a broken precondition.
  Kel::Ptr<SimpleTcpPduPam> closed = simpleTcpPduPamFactory(tcpFdFactory());
  closed->enabledIs(true);
  EXPECT_EQ(closed->tcpOptErrors(), 0u);
  // The PAM has to be enabled for this, as a disabled one would just store the options.
  // EXPECT_DEATH runs the statement in a child process, so this process goes on with its own PAM
  // unchanged.
  EXPECT_DEATH(closed->keepaliveOptsIs({1, 1, 1}), testing::HasSubstr("keepaliveOpts().enabled() == false"));
}

struct Dropper : TcpPduPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  // Set by the test after construction. Calling an empty std::function throws, so the handler
  // checks it first.
  std::function<void()> onReadable;
  void onReadableCount() override {
    if (onReadable) onReadable();
  }
};

// The readiness machine forwards both notifications while the PAM holds it; a machine the
// PAM let go forwards nothing, also after the PAM is gone; the owner may drop the PAM from
// inside a delivery.
TEST_F(TcpPduLifecycleTest, TheReadinessMachineAndItsBackPointer) {
  // Declared first and therefore destroyed last, after the connection, the PAMs, the machines and
  // the owner below have given up their references.
  KelTest::LiveObjects live;
  Loopback conn;
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn);
  Kel::Ptr<TcpPduFdSm> sm = pam->tcpPduFdSm();
  ASSERT_TRUE(sm);
  EXPECT_EQ(sm->fd(), conn.fd());
  EXPECT_EQ(sm->tcpPduPam(), pam.ptr());
  EXPECT_EQ(sm->fileDesc(), conn.fd()->fileDesc());
  EXPECT_TRUE(sm->initialized());
  EXPECT_TRUE(sm->hasNotificationActive());
  EXPECT_EQ(pam->tcpPduFdSmIs(nullptr, conn.fd(), pam.ptr()), sm) << "the same machine stays";

  traces_->clear();
  // The handlers are called directly instead of waiting for the socket, which makes the counts
  // exact. With no packet pending, the call is counted but the PAM stays writable.
  sm->handleWriteable();
  EXPECT_EQ(pam->socketWritableCount(), 1u);
  EXPECT_TRUE(traces_->contains("TcpPduPam", "Nothing to send"));
  EXPECT_TRUE(pam->writable());
  sm->handleReadable();
  EXPECT_EQ(pam->socketReadableCount(), 1u);

  pam->enabledIs(false);
  // The test's own reference keeps the machine alive past disabling, so its cleared back pointer
  // can be seen. The two counts staying at 1 show that the late calls were not forwarded and also
  // that disabling does not reset these counters, unlike writableCount.
  EXPECT_EQ(sm->tcpPduPam(), nullptr);
  EXPECT_FALSE(sm->fileDesc());
  sm->handleReadable();
  sm->handleWriteable();
  EXPECT_EQ(pam->socketReadableCount(), 1u);
  EXPECT_EQ(pam->socketWritableCount(), 1u);

  pam->enabledIs(true);
  Kel::Ptr<TcpPduFdSm> second = pam->tcpPduFdSm();
  // The old machine is still held here, so the new one cannot have been given its address, and the
  // comparison does tell two objects apart.
  EXPECT_NE(second, sm);
  pam = nullptr;  // destroyed with the machine still held
  EXPECT_EQ(second->tcpPduPam(), nullptr);
  second->handleReadable();
  second = sm = nullptr;

  // The owner lets the PAM go from inside its readable notification.
  Kel::Ptr<SimpleTcpPduPam> dropped = simplePam(conn);
  Kel::Ptr<Dropper> owner = new Dropper(dropped);
  owner->onReadable = [&] {
    // The PDU is taken first, while the PAM can still be reached through the notifier. Then the
    // owner detaches and the test's last pointer goes, all while the PAM's notification is still
    // on the stack.
    EXPECT_TRUE(owner->notifier()->rxPkt());
    owner->notifierIs(nullptr);
    dropped = nullptr;
  };
  ASSERT_TRUE(conn.write(pdu(24)));
  KelTest::settle();
  EXPECT_FALSE(dropped);
  EXPECT_FALSE(conn.fd()->enabled()) << "the PAM's end disabled the descriptor";
}

// PDUs both ways over a connection the client machine made and the server machine
// accepted, each end owned by a simple PDU PAM.
class TcpPduEndToEndTest : public TcpTest::VethTest {
 protected:
  void SetUp() override {
    VethTest::SetUp();
    // The packet manager is global to the process, so a buffer size changed during a test would
    // carry over into later ones unless TearDown put it back.
    savedSize_ = globalPktManager()->sharedBufferSize();
  }
  void TearDown() override {
    globalPktManager()->sharedBufferSizeIs(savedSize_);
    VethTest::TearDown();
  }
  U32 savedSize_ = 0;
};

TEST_F(TcpPduEndToEndTest, ClientAndServerExchangePdus) {
  Kel::Ptr<TcpServerConfig> serverConfig = tcpServerConfigFactory(IpGenAddr(Kel::String8("10.0.0.1")), Port(7300));
  serverConfig->networkNamespaceIs(NamespaceName(mNs()));
  Kel::Ptr<TcpServerStatus> serverStatus = tcpServerStatusFactory();
  Kel::Ptr<TcpServerSm> server = tcpServerSmFactory(wheel_, serverConfig, serverStatus);
  // The client is created only once the server listens, so that its first attempt finds an open
  // port.
  ASSERT_TRUE(KelTest::runUntil([&] { return serverStatus->listening(); }));
  Kel::Ptr<TcpClientConfig> clientConfig = tcpClientConfigFactory(IpGenAddr(Kel::String8("10.0.0.1")), Port(7300));
  clientConfig->networkNamespaceIs(NamespaceName(pNs()));
  Kel::Ptr<TcpClientStatus> clientStatus = tcpClientStatusFactory();
  Kel::Ptr<TcpClientSm> client = tcpClientSmFactory(wheel_, 1, clientConfig, clientStatus);
  // Both ends are awaited, because the client can be connected as soon as the handshake is done,
  // before the server has accepted. The server's socket is fetched below and must exist by then.
  ASSERT_TRUE(KelTest::runUntil([&] {
    return clientStatus->connectionStatus() == TcpClientStatus::ConnectionStatus::connected &&
           serverStatus->connSockets() == 1;
  }));

  Kel::Ptr<SimpleTcpPduPam> near = simpleTcpPduPamFactory(clientStatus->connSocket().fd());
  Kel::Ptr<SimpleTcpPduPam> far = simpleTcpPduPamFactory(serverStatus->getConnSocket().fd());
  Kel::Ptr<Owner> nearOwner = new Owner(near);
  Kel::Ptr<Owner> farOwner = new Owner(far);
  nearOwner->take = farOwner->take = true;
  near->enabledIs(true);
  far->enabledIs(true);
  struct Leg {
    Kel::Ptr<SimpleTcpPduPam> from;
    // A plain pointer, valid only while nearOwner and farOwner hold the owners; the legs are not
    // used after those are reset.
    Owner* to;
    std::vector<std::string> pdus;
  };
  Leg const legs[] = {{near, farOwner.ptr(), {pdu(20, 'a'), pdu(1500, 'b'), pdu(9600, 'c')}},
                      {far, nearOwner.ptr(), {pdu(64, 'd'), pdu(9000, 'e')}}};
  for (Leg const& leg : legs) {
    for (std::string const& bytes : leg.pdus) {
      // A packet is handed over only when the PAM is writable again, since a large one such as the
      // 9600 bytes may need several writes.
      ASSERT_TRUE(KelTest::runUntil([&] { return leg.from->writable(); }));
      Kel::Ptr<Pkt> p = globalPktManager()->newPkt();
      p->newSharedHeadData(U32(bytes.size()));
      std::memcpy(p->front(), bytes.data(), bytes.size());
      leg.from->txPktIs(p);
    }
    ASSERT_TRUE(KelTest::runUntil([&] { return leg.to->taken.size() == leg.pdus.size(); })) << leg.to->taken.size();
    // TCP keeps the order, so the PDUs are compared by position. EXPECT_TRUE on the comparison
    // prints just the index on failure, not thousands of bytes.
    for (size_t i = 0; i < leg.pdus.size(); ++i) EXPECT_TRUE(leg.to->taken[i]->stringValue() == leg.pdus[i]) << i;
  }
  EXPECT_EQ(near->rxErrors() + far->rxErrors() + near->txErrors() + far->txErrors(), 0u);
  nearOwner = farOwner = nullptr;
  near = far = nullptr;
  client = nullptr;
  server = nullptr;
}

}  // namespace
