// The raw transmit modules: their attributes without a socket; the socket as the kernel
// reports it; every send failure counted as it should be, with the kernel's refusals forced
// in forked children; and frames across a veth pair between two namespaces of the test, seen
// by packet sockets on both ends, including the kernel's back-pressure under a slow tbf qdisc.
#include "../netns/NetnsTestSupport.h"
#include "RawTxTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Orvan/DeferClose.h>
#include <Orvan/RawTxPam.h>
#include <Orvan/ReqResponseRawTxPam.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Orvan::NamespaceName;
using Orvan::Pkt;
using Orvan::RawTxPam;
using Orvan::ReqResponseRawTxPam;
using RawTxTest::bytesOf;
using RawTxTest::framePkt;
using Seen = std::vector<std::string>;

// Given in host byte order: the tests compare the kernel's sll_protocol with htons of the value
// passed to ethProtocolIs.
constexpr U16 testEthType = 0x88B5;

// Every callback of the module, in order.
template <class Base>
struct LogOf : Base {
  using Base::Base;
  // Names are appended as callbacks fire, so a comparison with a Seen list checks order and
  // repetition as well as presence.
  Seen seen;
  void onReadableCount() override { seen.push_back("readableCount"); }
  void onWritableCount() override { seen.push_back("writableCount"); }
  void onTxDrops() override { seen.push_back("txDrops"); }
  void onTxErrors() override { seen.push_back("txErrors"); }
  void onEthProtocol() override { seen.push_back("ethProtocol"); }
  void onSockPrio() override { seen.push_back("sockPrio"); }
  void onNonBlocking() override { seen.push_back("nonBlocking"); }
  void onTxIfIndex() override { seen.push_back("txIfIndex"); }
  void onNetNs() override { seen.push_back("netNs"); }
  void onFileDesc() override { seen.push_back("fileDesc"); }
  // Hands out the log and leaves it empty, so each check covers just the callbacks since the
  // previous take().
  Seen take() { return std::exchange(seen, {}); }
};
using Log = LogOf<RawTxPam::NotifieeConst>;
struct ReqLog : LogOf<ReqResponseRawTxPam::NotifieeConst> {
  using LogOf::LogOf;
  void onRetryPkt() override { seen.push_back("retryPkt"); }
};

// A failed getsockopt also yields -1, so callers can compare the result directly with the value
// they expect.
int intOption(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, option, &v, &len) == 0 ? v : -1;
}

// The protocol a packet socket listens to, as /proc/net/packet shows it (hexadecimal, host
// order of the EtherType); empty when the socket is not listed.
std::string packetProtocol(int fd) {
  struct stat st;
  // The inode of the socket is the key here: /proc/net/packet lists sockets by inode, not by
  // descriptor number.
  if (::fstat(fd, &st) != 0) return {};
  // The list covers the network namespace of the process, so a socket opened in another namespace
  // would come back as empty.
  std::ifstream in("/proc/net/packet");
  std::string line;
  // Drops the line of column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sk, refs, type, proto, iface, running, rmem, user, inode;
    // The inode is the ninth column, so the eight before it have to be read even though only the
    // protocol is used.
    fields >> sk >> refs >> type >> proto >> iface >> running >> rmem >> user >> inode;
    if (inode == std::to_string(st.st_ino)) return proto;
  }
  return {};
}

// F_GETFD has no side effect and fails on a closed number. It cannot tell whether the number has
// since been reused for another file, so callers should not open descriptors while they wait.
bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// The background closer has had the descriptor: bounded, polling.
bool closedSoon(int fd) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(KelTest::waitBound);
  while (descriptorOpen(fd)) {
    // The deadline is looked at only after the descriptor was found still open, so a close noticed
    // late still counts as success.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Pkt::Ptr testPkt(size_t bytes = 60, U32 headBytes = 0) {
  std::string frame = NetTest::testFrame("rawtx");
  // Pads with 'x' or cuts, whichever the requested size needs, so the packet has exactly that many
  // bytes.
  frame.resize(bytes, 'x');
  return framePkt(frame, headBytes);
}

class RawTxPamTest : public KelTest::PlatformTest {
 protected:
  // Matches by prefix, so a test can leave out a variable tail. The request/response module traces
  // its own messages under another facility, which must then be passed; its opening and closing
  // traces still come under RawTxPam.
  U32 traces(int level, std::string_view prefix, char const* facility = "RawTxPam") const {
    return traces_->count(facility, level, prefix);
  }
};

// --- Without a socket ------------------------------------------------------------------

TEST_F(RawTxPamTest, DefaultsAndSettersThatNotifyOnlyOnChange) {
  Kel::Ptr<RawTxPam> const pam = Orvan::rawTxPamFactory("raw");
  EXPECT_STREQ(pam->fwkType().name(), "Orvan::RawTxPam");
  EXPECT_FALSE(pam->enabled());
  EXPECT_EQ(pam->ethProtocol(), 0);
  EXPECT_EQ(pam->sockPrio(), 0u);
  EXPECT_TRUE(pam->nonBlocking());
  EXPECT_EQ(pam->txIfIndex(), 0u);
  EXPECT_EQ(pam->netNs(), NamespaceName::defaultNamespace());
  EXPECT_FALSE(pam->fileDesc());
  EXPECT_FALSE(pam->fdSm());

  // Attached only after the defaults were read; from here on every change is logged.
  Kel::Ptr<Log> const log = new Log(pam);
  // Seven setter calls give five callbacks: the second 0x806 and the second "other" change nothing
  // and stay silent.
  pam->ethProtocolIs(0x806);
  pam->ethProtocolIs(0x806);
  pam->sockPrioIs(15);
  pam->nonBlockingIs(false);
  pam->txIfIndexIs(7);
  pam->netNsIs("other");
  pam->netNsIs("other");
  EXPECT_EQ(log->take(), (Seen{"ethProtocol", "sockPrio", "nonBlocking", "txIfIndex", "netNs"}));

  // Kept to show that the refused value below leaves no mark: value, version and callback log must
  // all be as before.
  U64 const version = pam->version();
  try {
    // The first value past the upper bound; 15 was accepted above.
    pam->sockPrioIs(16);
    ADD_FAILURE() << "16 accepted";
  } catch (Kel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "RawTxPam::sockPrio < 0 or > 15 not allowed");
  }
  EXPECT_EQ(pam->sockPrio(), 15u);
  EXPECT_EQ(pam->version(), version);
  EXPECT_TRUE(log->take().empty());
}

// A disabled module sends nothing and counts nothing; txPktIs still clears the index. The
// request/response module treats a null packet as nothing to send, also while disabled.
TEST_F(RawTxPamTest, DisabledModulesRefuseQuietly) {
  Kel::Ptr<RawTxPam> const raw = Orvan::rawTxPamFactory("raw");
  Kel::Ptr<ReqResponseRawTxPam> const req = Orvan::reqResponseRawTxPamFactory("req");
  Pkt::Ptr const pkt = testPkt();
  // Index 0 is refused without a count here, while an enabled module counts it as an error: being
  // enabled is checked before the index.
  for (RawTxPam* pam : {raw.ptr(), static_cast<RawTxPam*>(req.ptr())}) {
    SCOPED_TRACE(pam->name());
    EXPECT_FALSE(pam->sendPkt(pkt, 0));
    EXPECT_FALSE(pam->sendPkt(pkt, 3));
    EXPECT_EQ(pam->txErrors() + pam->txDrops(), 0u);
  }
  // The plain module answers false for a null packet, where the request/response module below
  // answers true.
  EXPECT_FALSE(raw->sendPkt(nullptr, 5));
  raw->txIfIndexIs(7);
  raw->txPktIs(pkt);
  EXPECT_EQ(raw->txIfIndex(), 0u);

  EXPECT_TRUE(req->sendPkt(nullptr, 5));
  EXPECT_EQ(traces(6, "pkt is NULL. Returning from sendPkt", "ReqResponseRawTxPam"), 1u);
  req->txIfIndexIs(7);
  req->txPktIs(pkt);
  // Unlike the plain module, this one keeps its index when txPktIs is refused because the module
  // is disabled.
  EXPECT_EQ(req->txIfIndex(), 7u);
  // Two sendPkt calls in the loop and one txPktIs make three. The null packet is not among them,
  // as it returns before the enabled check.
  EXPECT_EQ(traces(6, "enabled_ is False. Returning from sendPkt", "ReqResponseRawTxPam"), 3u);
  EXPECT_EQ(req->txErrors() + req->txDrops(), 0u);

  // Nothing is ever received, but a packet someone left in the holder is handed out.
  EXPECT_FALSE(raw->rxPkt());
  raw->rxPktHolderIs(pkt);
  EXPECT_EQ(raw->rxPkt(), pkt);

  raw->enabledIs(false);
  // Covers the whole test: neither the plain module's refused sends nor the disabling of a
  // disabled module may trace anything.
  EXPECT_TRUE(traces_->records("RawTxPam").empty());
}

// --- The socket --------------------------------------------------------------------------

TEST_F(RawTxPamTest, EnablingOpensOneUnreadableSocketWithItsOptions) {
  KELTEST_NEED_SANDBOX();
  // Both ends of the allowed range and a value between them.
  for (U32 prio : {0u, 5u, 15u}) {
    SCOPED_TRACE(prio);
    // The counts of exactly one below are per round, so traces of the previous priority must go.
    traces_->clear();
    Kel::Ptr<RawTxPam> const pam = Orvan::rawTxPamFactory("raw");
    Kel::Ptr<Log> const log = new Log(pam);
    pam->sockPrioIs(prio);
    // Discards the sockPrio callback, which comes for 5 and 15 but not for 0, the default. All
    // rounds then expect the same list.
    log->take();
    pam->enabledIs(true);
    ASSERT_TRUE(pam->enabled());
    EXPECT_EQ(log->take(), (Seen{"fileDesc", "readableCount", "writableCount"}));
    // This reference keeps the object alive past the disabling, so that its descriptor can be seen
    // to turn to -1.
    Kel::Ptr<Kel::FileDescriptor> const activity = pam->fileDesc();
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->name(), "raw");
    EXPECT_EQ(activity->parent(), pam.ptr());
    EXPECT_TRUE(pam->fdSm());
    // The number is saved now because the object no longer knows it once the module is disabled.
    int const fd = activity->descriptor();
    EXPECT_EQ(traces(1, "Opened filedesc " + std::to_string(fd) + " for raw"), 1u);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_PRIORITY), int(prio));
    // The kernel prints ntohs of the protocol in four hexadecimal digits: on a little-endian host
    // 0x2900 becomes 0x0029.
    EXPECT_EQ(packetProtocol(fd), "0029");  // 0x2900 as passed, in network order
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_TYPE), SOCK_RAW);
    // 0 asked for: the kernel's minimum, which no frame of ours could fill anyway.
    EXPECT_LE(intOption(fd, SOL_SOCKET, SO_RCVBUF), 4608);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(activity->notifyOnReadable());
    EXPECT_FALSE(activity->notifyOnWritable());

    // A second enabling changes nothing; a disabled module's disabling does nothing either.
    pam->enabledIs(true);
    // The same object and a single "Opened" trace together rule out a close and reopen behind the
    // caller's back.
    EXPECT_EQ(pam->fileDesc(), activity);
    EXPECT_EQ(traces(1, "Opened"), 1u);
    EXPECT_TRUE(log->take().empty());

    pam->enabledIs(false);
    EXPECT_FALSE(pam->enabled());
    EXPECT_FALSE(pam->fileDesc());
    EXPECT_FALSE(pam->fdSm());
    EXPECT_EQ(activity->descriptor(), -1);
    EXPECT_EQ(traces(1, "Closing filedesc " + std::to_string(fd) + " for raw"), 1u);
    // The close happens in the background, so the number may stay open for a moment after
    // enabledIs(false) returns.
    EXPECT_TRUE(closedSoon(fd));
    pam->enabledIs(false);
    EXPECT_EQ(traces(1, "Closing"), 1u);
  }
}

// A socket in the loop's epoll set costs every frame sent a wake-up callback: enabling must
// not put it there, not even until the loop's next wait (every epoll_ctl refused proves it).
TEST_F(RawTxPamTest, EnablingLeavesTheSocketOutOfTheLoopsWatch) {
  KELTEST_NEED_SANDBOX();
  struct Case {
    char const* name;
    // Lambdas without captures convert to this pointer type. The second one has to convert
    // explicitly to the base pointer.
    Kel::Ptr<RawTxPam> (*make)();
  } const cases[] = {
      {"plain", [] { return Orvan::rawTxPamFactory("raw"); }},
      {"request/response", [] { return Kel::Ptr<RawTxPam>(Orvan::reqResponseRawTxPamFactory("req")); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal is installed in a forked child, so it cannot affect the later tests. The
    // lambda's return value becomes the status, and 0 means every check passed.
    int const status = KelTest::inChild([&] {
      Kel::Ptr<RawTxPam> const pam = c.make();
      // 90 sets a refusal that could not be installed apart from the small numbers of the failed
      // checks.
      if (!KelTest::refuseSyscall(SYS_epoll_ctl, EPERM)) return 90;
      try {
        pam->enabledIs(true);
      } catch (Kel::ErrnoException const&) {
        return 1;
      }
      // Covers an opening that fails without throwing: no exception alone does not prove that the
      // socket is there.
      return pam->enabled() && pam->fileDesc()->descriptor() >= 0 ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "check that failed in the child";
  }
}

TEST_F(RawTxPamTest, AnotherNamespaceTakesEffectAtTheNextOpening) {
  KELTEST_NEED_SANDBOX();
  NetnsTest::ScratchNs ns("orvrawns");
  ASSERT_EQ(Orvan::netNsAdd(ns.c_str()), 0);
  Kel::Ptr<RawTxPam> const pam = Orvan::rawTxPamFactory("raw");
  pam->enabledIs(true);
  int fd = pam->fileDesc()->descriptor();
  // Namespaces are compared by inode number, the same measure for a socket, for the thread and for
  // the namespace's path.
  U64 const home = NetnsTest::socketNs(fd);
  EXPECT_EQ(home, NetnsTest::threadNs());
  pam->netNsIs(ns.name().c_str());
  // A socket stays in the namespace it was created in, so a new name cannot move the open one;
  // only disabling and enabling again applies it.
  EXPECT_EQ(pam->fileDesc()->descriptor(), fd);
  EXPECT_EQ(NetnsTest::socketNs(fd), home);
  pam->enabledIs(false);
  pam->enabledIs(true);
  // Read again because the reopened socket is a new one and may have another number.
  fd = pam->fileDesc()->descriptor();
  EXPECT_EQ(NetnsTest::socketNs(fd), NetnsTest::inodeOf(ns.path()));
  // Opening in the other namespace must leave the calling thread in its own, or everything it
  // opened later would land in the wrong one.
  EXPECT_EQ(NetnsTest::threadNs(), home);
}

// Enabling raises both counters twice, readable first each time, and leaves the
// request/response machine; a reactor that sends on any of the rises is told the module is
// not enabled yet.
TEST_F(RawTxPamTest, TheRequestResponseModuleEnablesWithItsOwnMachine) {
  KELTEST_NEED_SANDBOX();
  // Sends from inside the writable callback, which fires while enabledIs is still running.
  struct EarlySender : ReqLog {
    using ReqLog::ReqLog;
    Pkt::Ptr pkt = testPkt();
    std::vector<bool> answers;
    void onWritableCount() override {
      // Logs first, so the order of callbacks can still be checked although this override replaces
      // the logging one.
      ReqLog::onWritableCount();
      // The notifiee sees its module as const, but sending changes it. The cast is valid because
      // the module itself was not created const.
      auto* pam = const_cast<ReqResponseRawTxPam*>(notifier());
      answers.push_back(pam->sendPkt(pkt, 1));
    }
  };
  Kel::Ptr<ReqResponseRawTxPam> const pam = Orvan::reqResponseRawTxPamFactory("req");
  Kel::Ptr<EarlySender> const log = new EarlySender(pam);
  pam->enabledIs(true);
  EXPECT_TRUE(pam->enabled());
  EXPECT_EQ(log->take(), (Seen{"fileDesc", "readableCount", "writableCount", "readableCount", "writableCount"}));
  // One answer for each of the two rises of writableCount, both refused.
  EXPECT_EQ(log->answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(pam->writableCount(), 2u);
  // The dynamic type is what matters: a machine of another class would make the cast null.
  EXPECT_TRUE(dynamic_cast<Orvan::ReqResponsePamFdSm*>(pam->fdSm().ptr()));
  EXPECT_EQ(pam->fdSm()->fileDesc(), pam->fileDesc().ptr());
  EXPECT_EQ(traces(2, "virtual void Orvan::ReqResponseRawTxPam::enabledIs(bool) enable 1", "ReqResponseRawTxPam"),
            1u);
  EXPECT_EQ(traces(6, "Setting fdSm in ReqResponseRawTxPam", "ReqResponseRawTxPam"), 1u);

  // The call itself is traced every time, hence two such traces below, but the counters, the
  // machine and the socket stay as they were.
  pam->enabledIs(true);
  EXPECT_EQ(pam->writableCount(), 2u);
  EXPECT_EQ(traces(2, "virtual void Orvan::ReqResponseRawTxPam::enabledIs(bool) enable 1", "ReqResponseRawTxPam"),
            2u);
  EXPECT_EQ(traces(6, "Setting fdSm", "ReqResponseRawTxPam"), 1u);
  EXPECT_EQ(traces(1, "Opened"), 1u);

  pam->enabledIs(false);
  EXPECT_FALSE(pam->enabled());
  EXPECT_FALSE(pam->fdSm());
  EXPECT_EQ(traces(2, "virtual void Orvan::ReqResponseRawTxPam::enabledIs(bool) enable 0", "ReqResponseRawTxPam"),
            1u);
}

TEST_F(RawTxPamTest, AnEnabledModuleDestroyedClosesItsSocketInTheBackground) {
  KELTEST_NEED_SANDBOX();
  for (bool reqResponse : {false, true}) {
    SCOPED_TRACE(reqResponse);
    traces_->clear();
    Kel::Ptr<RawTxPam> pam = reqResponse ? Kel::Ptr<RawTxPam>(Orvan::reqResponseRawTxPamFactory("doomed"))
                                         : Orvan::rawTxPamFactory("doomed");
    pam->enabledIs(true);
    int const fd = pam->fileDesc()->descriptor();
    // Read just before the release, so the increase by one can be put down to this module's
    // socket.
    U32 const queued = Orvan::deferCloseStats()->queued.load();
    // Drops the only reference, which runs the destructor with the module still enabled.
    pam = nullptr;
    EXPECT_EQ(traces(1, "Closing filedesc " + std::to_string(fd) + " for doomed"), 1u);
    EXPECT_EQ(Orvan::deferCloseStats()->queued.load(), queued + 1);
    EXPECT_TRUE(closedSoon(fd));
  }
}

// --- Failures forced on the kernel's side ----------------------------------------------

TEST_F(RawTxPamTest, AnOpeningRefusedLeavesNothingOpenAndThrowsTheErrnoAlone) {
  KELTEST_NEED_SANDBOX();
  struct Case {
    char const* name;
    long nr;
    int err;
    // The two failures are traced at different levels, so the level is part of each case.
    int level;
    char const* traceText;
  } const cases[] = {
      {"socket", SYS_socket, EACCES, 0, "RawTxPam::enabled failed to create socket, errno: 13"},
      {"setsockopt", SYS_setsockopt, EPERM, 6, "RawTxPam::enabled failed to set broadcast flag, errno: 1"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    int const status = KelTest::inChild([&] {
      Kel::Ptr<RawTxPam> const pam = Orvan::rawTxPamFactory("raw");
      // Counted before the refusal. In the setsockopt case the socket already exists when the
      // failure comes, and a leaked one would show as one descriptor more.
      int const open = KelTest::openDescriptors();
      if (!KelTest::refuseSyscall(c.nr, c.err)) return 90;
      try {
        pam->enabledIs(true);
        return 1;
      } catch (Kel::ErrnoException const& e) {
        // The exception carries the errno and no text; the explanation goes to the trace checked
        // below.
        if (e.errnoValue() != c.err || !e.text().empty()) return 2;
      }
      if (pam->enabled() || pam->fileDesc() || pam->fdSm()) return 3;
      if (traces(c.level, c.traceText) != 1) return 4;
      // Compared at once, without waiting for a background close as the tests of normal disabling
      // do.
      return KelTest::openDescriptors() == open ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << "check that failed in the child";
  }
}

// Each refusal of sendmsg counted where it belongs, for both modules.
TEST_F(RawTxPamTest, EachRefusedSendIsCountedWhereItBelongs) {
  KELTEST_NEED_SANDBOX();
  struct Case {
    char const* name;
    bool reqResponse;
    int err;
    // EAGAIN means that the send buffer is full and counts as a drop; the other refusals count as
    // errors.
    U32 drops, errors;
    bool kept;  // the frame in retryPkt, txIfIndex unchanged, writable notification on
  } const cases[] = {
      {"plain EAGAIN", false, EAGAIN, 1, 0, false},
      {"plain ENETDOWN", false, ENETDOWN, 0, 1, false},
      {"plain EPERM", false, EPERM, 0, 1, false},
      {"request/response EAGAIN", true, EAGAIN, 1, 0, true},
      {"request/response EPERM", true, EPERM, 0, 1, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    int const status = KelTest::inChild([&] {
      Kel::Ptr<RawTxPam> const pam =
          c.reqResponse ? Kel::Ptr<RawTxPam>(Orvan::reqResponseRawTxPamFactory("p")) : Orvan::rawTxPamFactory("p");
      // Null for the plain module, which ends its checks early at the index.
      auto* const req = dynamic_cast<ReqResponseRawTxPam*>(pam.ptr());
      pam->enabledIs(true);
      Pkt::Ptr const frame = testPkt();
      // A separate packet from frame, so comparing pointers tells a replaced packet from one left
      // over.
      if (req) req->retryPktIs(testPkt());  // an older kept frame: replaced or cleared
      // Installed after enabling, so only the send meets the refusal.
      if (!KelTest::refuseSyscall(SYS_sendmsg, c.err)) return 90;
      traces_->clear();
      pam->txIfIndexIs(7);
      pam->txPktIs(frame);
      if (pam->txDrops() != c.drops || pam->txErrors() != c.errors) return 1;
      // For EPERM this gives "sendmsg failed with 1 (Operation not permitted) ".
      std::string const text = "sendmsg failed with " + std::to_string(c.err) + " (" + std::strerror(c.err) + ") ";
      if (traces(2, text, c.reqResponse ? "ReqResponseRawTxPam" : "RawTxPam") != 1) return 2;
      // The plain module clears the index even when the send failed, since it keeps no frame to
      // resend.
      if (!req) return pam->txIfIndex() == 0 ? 0 : 3;
      if ((req->retryPkt() == frame) != c.kept) return 4;
      if (!c.kept && req->retryPkt()) return 5;
      if (pam->txIfIndex() != (c.kept ? 7u : 0u)) return 6;
      // Must be checked before the disabling below, which takes fileDesc away.
      if (pam->fileDesc()->notifyOnWritable() != c.kept) return 7;
      char const* const why = c.kept ? "sendmsg failed with EAGAIN or EWOULDBLOCK error code. Try to resend the packet"
                                     : "sendmsg failed and we do not retry sending the packet";
      if (traces(2, why, "ReqResponseRawTxPam") != 1) return 8;
      // A disabled module keeps what waits for a resend.
      pam->enabledIs(false);
      return bool(req->retryPkt()) == c.kept ? 0 : 9;
    });
    EXPECT_EQ(status, 0) << "check that failed in the child";
  }
}

// Refused before any system call: an index of 0 and (a caller forwarding rxPkt() unchecked)
// a null packet.
TEST_F(RawTxPamTest, AZeroIndexOrANullPacketIsAnErrorWithoutASystemCall) {
  KELTEST_NEED_SANDBOX();
  int const status = KelTest::inChild([&] {
    Kel::Ptr<RawTxPam> const raw = Orvan::rawTxPamFactory("raw");
    Kel::Ptr<ReqResponseRawTxPam> const req = Orvan::reqResponseRawTxPamFactory("req");
    raw->enabledIs(true);
    req->enabledIs(true);
    Pkt::Ptr const frame = testPkt();
    // An index and a kept frame to lose: the refused sendPkt below must leave both untouched.
    req->txIfIndexIs(4);
    req->retryPktIs(frame);
    // Any sendmsg now would be counted as a drop.
    if (!KelTest::refuseSyscall(SYS_sendmsg, EAGAIN)) return 90;
    if (raw->sendPkt(frame, 0) || raw->txErrors() != 1) return 1;
    if (traces(2, "virtual bool Orvan::RawTxPam::sendPkt(const Ptr&, U32) invalid ifindex 0") != 1) return 2;
    // The same refusal reached through txPktIs raises the errors from 1 to 2; the null packet then
    // makes it 3.
    raw->txPktIs(frame);  // txIfIndex is 0
    if (raw->txErrors() != 2) return 3;
    if (raw->sendPkt(nullptr, 5) || raw->txErrors() != 3 || raw->txDrops() != 0) return 4;
    if (req->sendPkt(frame, 0) || req->txErrors() != 1 || req->txDrops() != 0) return 5;
    if (req->retryPkt() != frame || req->txIfIndex() != 4) return 6;
    if (traces(2, "virtual bool Orvan::ReqResponseRawTxPam::sendPkt(const Ptr&, U32) invalid ifindex 0",
               "ReqResponseRawTxPam") != 1)
      return 7;
    // A null packet counts as nothing to send: the answer is true and the error count stays at 1.
    return req->sendPkt(nullptr, 5) && req->txErrors() == 1 ? 0 : 8;
  });
  EXPECT_EQ(status, 0) << "check that failed in the child";
}

TEST(RawTxPamDeathTest, PreconditionsOfTheModules) {
  KELTEST_NEED_SANDBOX();
  // Made without any bytes, which both modules treat as a broken precondition and not as a send
  // error.
  Pkt::Ptr const empty = Orvan::globalPktManager()->newPkt();
  EXPECT_DEATH(
      {
        Kel::Ptr<RawTxPam> const pam = Orvan::rawTxPamFactory("raw");
        pam->enabledIs(true);
        pam->sendPkt(empty, 1);
      },
      "RawTxPam: pkt->bytes\\(\\) != 0");
  EXPECT_DEATH(
      {
        Kel::Ptr<ReqResponseRawTxPam> const pam = Orvan::reqResponseRawTxPamFactory("req");
        pam->enabledIs(true);
        pam->sendPkt(empty, 1);
      },
      "ReqResponseRawTxPam: pkt->bytes\\(\\) != 0");
  // A descriptor object set by someone else makes fileDesc() non-null before the opening, which
  // the module insists on finding null.
  EXPECT_DEATH(
      {
        Kel::Ptr<RawTxPam> const pam = Orvan::rawTxPamFactory("raw");
        pam->fileDescNew("someone else's");
        pam->enabledIs(true);
      },
      "RawTxPam: fileDesc\\(\\) == 0");
}

// --- Across a veth pair -----------------------------------------------------------------

class RawTxVethTest : public RawTxPamTest {
 protected:
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    RawTxPamTest::SetUp();
    veth_ = std::make_unique<NetTest::VethBetweenNamespaces>();
    ASSERT_TRUE(veth_->ok());
    // Interface indexes belong to a namespace, so the index is looked up in the one the module
    // will send from.
    ifIndex_ = U32(NetTest::ifIndex(veth_->a, veth_->aDev));
    ASSERT_NE(ifIndex_, 0u);
  }
  void TearDown() override {
    veth_.reset();
    RawTxPamTest::TearDown();
  }
  template <class T>
  Kel::Ptr<T> enabled(Kel::Ptr<T> const& pam) {
    // The namespace has to be set before enabling, because it is read when the socket is opened.
    pam->netNsIs(veth_->a);
    pam->ethProtocolIs(testEthType);
    pam->enabledIs(true);
    return pam;
  }
  // Until the kernel refuses a frame of 1500 bytes, at most 5000; the frames sent before.
  template <class Send>
  int fillSendBuffer(Send const& send) {
    // Frames waiting in the qdisc stay charged to the socket, so a slow drain fills its send
    // buffer. At 10 Mbit/s a frame of 1500 bytes takes about 1.2 ms. The limit is far above the
    // 7.5 MB of 5000 frames, so the qdisc queues and does not drop.
    EXPECT_TRUE(NetTest::sh(std::string("tc -n ") + veth_->a + " qdisc add dev " + veth_->aDev +
                            " root tbf rate 10mbit burst 1600 limit 100000000"));
    Pkt::Ptr const big = testPkt(1500);
    for (int sent = 0; sent < 5000; ++sent)
      if (!send(big)) return sent;
    // Callers demand a result above 0, which rejects both this and a refusal of the very first
    // frame.
    return -1;
  }

  std::unique_ptr<NetTest::VethBetweenNamespaces> veth_;
  U32 ifIndex_ = 0;
};

TEST_F(RawTxVethTest, FramesArriveWholeAndLeaveAsOutgoingOfTheirProtocol) {
  // Both captures are open before the first send, so no frame can pass unseen.
  RawTxTest::Capture peer(veth_->b, veth_->bDev);
  RawTxTest::Capture sender(veth_->a, veth_->aDev);
  ASSERT_TRUE(peer.ok() && sender.ok());
  struct Case {
    char const* name;
    size_t bytes;
    U32 headBytes;
    U16 ethProtocol;
    bool viaTxPktIs;
  } const cases[] = {
      {"64 bytes, one segment, sendPkt", 64, 0, 0x88B5, false},
      {"1514 bytes, two segments, sendPkt", 1514, 14, 0x0806, false},
      {"64 bytes, two segments, txPktIs", 64, 14, 0x0806, true},
      {"1514 bytes, one segment, txPktIs", 1514, 0, 0x88B5, true},
  };
  Kel::Ptr<RawTxPam> const pam = enabled(Orvan::rawTxPamFactory("raw"));
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt::Ptr const pkt = testPkt(c.bytes, c.headBytes);
    ASSERT_EQ(pkt->numIovecs(), c.headBytes ? 2u : 1u);
    // Changed while the socket is open: each send has to use the current value, not the one from
    // the opening.
    pam->ethProtocolIs(c.ethProtocol);
    if (c.viaTxPktIs) {
      pam->txIfIndexIs(ifIndex_);
      pam->txPktIs(pkt);
      EXPECT_EQ(pam->txIfIndex(), 0u);
    } else {
      EXPECT_TRUE(pam->sendPkt(pkt, ifIndex_));
    }
    // The sender's own end sees the frame as outgoing, which is where the protocol given to the
    // kernel can be read.
    auto const out = sender.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bytes, bytesOf(*pkt));
    EXPECT_EQ(out->from.sll_pkttype, PACKET_OUTGOING);
    EXPECT_EQ(out->from.sll_protocol, htons(c.ethProtocol));
    auto const in = peer.next();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->bytes, bytesOf(*pkt));
  }
  EXPECT_EQ(pam->txErrors() + pam->txDrops(), 0u);
  // No frame matches the socket: the loop never finds it readable.
  KelTest::settle();
  // The one rise is from enabling; a frame delivered to the socket would have added another.
  EXPECT_EQ(pam->readableCount(), 1u);
}

// The priority as the kernel keeps it for the socket. A prio qdisc would show it in its class
// counters (tc -s class show), but this kernel has none.
TEST_F(RawTxVethTest, ThePriorityIsTheSocketsAndALinkDownIsAnError) {
  Kel::Ptr<RawTxPam> pam = Orvan::rawTxPamFactory("raw");
  // Set before enabling, so the option read below shows what the opening applied.
  pam->sockPrioIs(5);
  pam = enabled(pam);
  EXPECT_EQ(intOption(pam->fileDesc()->descriptor(), SOL_SOCKET, SO_PRIORITY), 5);
  // A send that works first, so the failure below can only come from the link going down.
  ASSERT_TRUE(pam->sendPkt(testPkt(), ifIndex_));

  ASSERT_TRUE(NetTest::sh(std::string("ip -n ") + veth_->a + " link set " + veth_->aDev + " down"));
  EXPECT_FALSE(pam->sendPkt(testPkt(), ifIndex_));
  EXPECT_EQ(pam->txErrors(), 1u);
  EXPECT_EQ(pam->txDrops(), 0u);
  // 100 is ENETDOWN on Linux.
  EXPECT_EQ(traces(2, "sendmsg failed with 100 (Network is down) "), 1u);
}

TEST_F(RawTxVethTest, AFullSendBufferIsADropForThePlainModule) {
  Kel::Ptr<RawTxPam> const pam = enabled(Orvan::rawTxPamFactory("raw"));
  // Filling stops at the first refusal, which is why exactly one drop and one trace are expected.
  int const sent = fillSendBuffer([&](Pkt::Ptr const& p) { return pam->sendPkt(p, ifIndex_); });
  ASSERT_GT(sent, 0) << "the kernel never refused a frame";
  EXPECT_EQ(pam->txDrops(), 1u);
  EXPECT_EQ(pam->txErrors(), 0u);
  EXPECT_EQ(traces(2, "sendmsg failed with 11 "), 1u);
}

// The kernel's refusal, the writable answer on the real loop exactly once, and the resend.
TEST_F(RawTxVethTest, AFullSendBufferKeepsTheFrameUntilTheSocketDrains) {
  Kel::Ptr<ReqResponseRawTxPam> const pam = enabled(Orvan::reqResponseRawTxPamFactory("req"));
  Pkt::Ptr last;
  int const sent = fillSendBuffer([&](Pkt::Ptr const& p) {
    last = p;
    // Needed before every frame, because a successful txPktIs clears the index.
    pam->txIfIndexIs(ifIndex_);
    pam->txPktIs(p);
    // txPktIs gives no answer of its own; a frame left in retryPkt is the sign that the kernel
    // refused it.
    return !pam->retryPkt();
  });
  ASSERT_GT(sent, 0) << "the kernel never refused a frame";
  EXPECT_EQ(pam->retryPkt(), last);
  EXPECT_EQ(pam->txIfIndex(), ifIndex_);
  EXPECT_EQ(pam->txDrops(), 1u);
  EXPECT_EQ(pam->txErrors(), 0u);
  Kel::Ptr<Kel::FileDescriptor> const activity = pam->fileDesc();
  EXPECT_TRUE(activity->notifyOnWritable());

  // Taken before the loop runs, so that the rises caused by enabling are not mistaken for the
  // answer.
  U32 const writable = pam->writableCount();
  EXPECT_TRUE(KelTest::runUntil([&] { return pam->writableCount() != writable; }, 10.0));
  EXPECT_EQ(pam->writableCount(), writable + 1);
  // Switched off after the first answer: a drained socket stays writable and would otherwise wake
  // the loop again and again. The settling below gives a second rise the chance to show.
  EXPECT_FALSE(activity->notifyOnWritable());
  KelTest::settle();
  EXPECT_EQ(pam->writableCount(), writable + 1);
  EXPECT_EQ(traces_->count("ReqResponsePamFdSm", 0, "ReqResponsePamFdSm::handleWritable"), 1u);

  // No index is set here: the one kept with the frame is used, and it is cleared now that the send
  // succeeds.
  pam->txPktIs(pam->retryPkt());
  EXPECT_FALSE(pam->retryPkt());
  EXPECT_EQ(pam->txIfIndex(), 0u);
  // Still the one drop from the refusal: a later successful resend does not take it back.
  EXPECT_EQ(pam->txDrops(), 1u);
  EXPECT_EQ(pam->txErrors(), 0u);
}

}  // namespace
