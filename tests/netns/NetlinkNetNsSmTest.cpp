// The netlink client state machine without the kernel: its data model, and its receive loop
// fed through a socket pair in place of the netlink socket.
#include "NetlinkSmTestSupport.h"

#include <KelTest/Time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using NetlinkSmTest::Injector;
using NetlinkSmTest::nlError;
using NetlinkSmTest::nlMsg;
using Orvan::NetlinkNetNsSm;

// Adds nothing to the shared fixture. The suite covers what a machine does before a socket is put
// into it: its defaults, its enumerations, the factory's refusals and the assertions that guard
// its methods.
class NetlinkSmModelTest : public NetlinkSmTest::NetlinkSmFixture {};

// The descriptor count is taken before make() and compared twice, after the creation and after the
// destruction, so a socket opened by either would show as a difference.
TEST_F(NetlinkSmModelTest, FreshMachineOpensNothing) {
  KelTest::LiveObjects live;
  int const open = KelTest::openDescriptors();
  make("somewhere", 0x115);
  EXPECT_EQ(sm_->netNs().value(), "somewhere");
  EXPECT_EQ(sm_->netlinkGroups(), 0x115u);
  EXPECT_EQ(sm_->nlMsgCallback(), msgs_);
  EXPECT_EQ(sm_->netlinkFd(), nullptr);
  EXPECT_EQ(sm_->netlinkSubscriptionSocket(), -1);
  EXPECT_EQ(sm_->requestDumpState(), NetlinkNetNsSm::rdsEnd);
  EXPECT_EQ(sm_->recvBufferSize(), 1048576u);
  EXPECT_EQ(sm_->eagainMaxCount(), 5u);
  for (U32 v : {sm_->eagainCount(), sm_->einvalCount(), sm_->enoentCount(), sm_->enobufsCount(),
                sm_->edumpintrsCount(), sm_->doneCount(), sm_->seq(), sm_->resyncAttempts()})
    EXPECT_EQ(v, 0u);
  EXPECT_FALSE(sm_->resyncInProgress());
  EXPECT_TRUE(sm_->initialized());
  ASSERT_TRUE(sm_->resyncHelperSm());
  EXPECT_TRUE(sm_->resyncHelperSm()->initialized());
  EXPECT_EQ(sm_->resyncHelperSm()->netlinkSm(), sm_.ptr());
  EXPECT_EQ(sm_->resyncHelperSm()->delayBeforeResync(), 3.0);
  EXPECT_EQ(sm_->resyncHelperSm()->delayBeforeCleanup(), 0.0);
  // Infinity stands for a deadline that is not scheduled. isinf() takes either sign, so the test
  // does not fix which one is used.
  EXPECT_TRUE(std::isinf(sm_->resyncHelperSm()->resyncTime()));
  EXPECT_TRUE(std::isinf(sm_->resyncHelperSm()->cleanupTime()));
  // The trace holds the handler's full signature, so a change of its return type, namespace or
  // parameters changes this text too.
  EXPECT_EQ(traced(7, "void Orvan::NetlinkNetNsSm::handleInitialized()"), 1u);
  EXPECT_EQ(KelTest::openDescriptors(), open);
  // Dropping the fixture's reference must destroy the machine at once. The helper points back to
  // it, and that pointer must not keep it alive, or the destruction trace would not come here.
  sm_ = nullptr;
  EXPECT_EQ(traced(7, "void Orvan::NetlinkNetNsSm::handleDestruction()"), 1u);
  EXPECT_EQ(KelTest::openDescriptors(), open);
}

// The local reference keeps the helper alive beyond the machine, which is the case that matters:
// the deadline is set for now + 3 and the clock then moves by 10. The helper must have lost its
// pointer to the machine by then, and no doResync may be traced.
TEST_F(NetlinkSmModelTest, DestroyedWhileAResyncIsScheduledNeverResyncs) {
  make("somewhere", 0x1);
  sm_->doTriggerResync();
  EXPECT_EQ(sm_->resyncHelperSm()->resyncTime(), Kel::now() + 3.0);
  Kel::Ptr<Orvan::ResyncHelperSm> const helper = sm_->resyncHelperSm();
  sm_ = nullptr;
  EXPECT_EQ(helper->netlinkSm(), nullptr);
  KelTest::ManualTime::advance(10.0);
  EXPECT_EQ(traced(2, "doResync"), 0u);
}

// The two enumerations differ in size, so the numbers 3 and 4 are named dump states but unknown
// service states. A number without a name is printed as the qualified type with the number in
// parentheses, and does not throw.
TEST_F(NetlinkSmModelTest, EnumerationTexts) {
  struct Case {
    U32 number;
    char const* dump;
    char const* service;
  } const cases[] = {
      {0, "rdsStart", "nlSuccess"},
      {1, "rdsCouldSendIpRequest", "nlFail"},
      {2, "rdsCouldSendNeighborRequest", "nlRetry"},
      {3, "rdsCouldCleanup", "NetlinkNetNsSm::ServiceNetlinkFdState(3)"},
      {4, "rdsEnd", "NetlinkNetNsSm::ServiceNetlinkFdState(4)"},
      {7, "NetlinkNetNsSm::RequestDumpState(7)", "NetlinkNetNsSm::ServiceNetlinkFdState(7)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(stringValue(NetlinkNetNsSm::RequestDumpState(c.number)), c.dump);
    EXPECT_EQ(stringValue(NetlinkNetNsSm::ServiceNetlinkFdState(c.number)), c.service);
  }
  // The conversions back accept a name or a number. Names are matched with their case, so
  // "nlRetry" passes while "nlretry" is refused below. The numbers refused, 5 and 3, are the first
  // ones past rdsEnd (4) and nlRetry (2).
  EXPECT_EQ(NetlinkNetNsSm::RequestDumpStateInstance(Kel::String8("rdsCouldCleanup")), NetlinkNetNsSm::rdsCouldCleanup);
  EXPECT_EQ(NetlinkNetNsSm::ServiceNetlinkFdStateInstance(Kel::String8("nlRetry")), NetlinkNetNsSm::nlRetry);
  EXPECT_EQ(NetlinkNetNsSm::RequestDumpStateInstance(4u), NetlinkNetNsSm::rdsEnd);
  struct Refused {
    std::function<void()> call;
    // A refused name gives the bare enumeration's name as the text, a refused number the name
    // qualified with the class.
    char const* text;
  } const refused[] = {
      {[] { NetlinkNetNsSm::ServiceNetlinkFdStateInstance(Kel::String8("nlretry")); }, "ServiceNetlinkFdState"},
      {[] { NetlinkNetNsSm::RequestDumpStateInstance(Kel::String8("")); }, "RequestDumpState"},
      {[] { NetlinkNetNsSm::RequestDumpStateInstance(5u); }, "NetlinkNetNsSm::RequestDumpState"},
      {[] { NetlinkNetNsSm::ServiceNetlinkFdStateInstance(3u); }, "NetlinkNetNsSm::ServiceNetlinkFdState"},
  };
  for (auto const& r : refused) {
    SCOPED_TRACE(r.text);
    try {
      r.call();
      // Reached only if the call returned without throwing. The failure is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (Kel::RangeException const& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

// Each row leaves out exactly one callback, so the text must name that one. Which complaint comes
// first when several are null is not fixed here.
TEST_F(NetlinkSmModelTest, FactoryRefusesANullCallback) {
  struct Case {
    bool msg, cleanup, clear;
    char const* text;
  } const cases[] = {
      {false, true, true, "null nlMsgCallback parameter to NetlinkNetNsSm not allowed"},
      {true, false, true, "null cleanupCallback parameter to NetlinkNetNsSm not allowed"},
      {true, true, false, "null clearResyncCallback parameter to NetlinkNetNsSm not allowed"},
  };
  KelTest::LiveObjects live;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Orvan::netlinkNetNsSmFactory("ns", 0x1, c.msg ? msgs_ : nullptr, c.cleanup ? cleanup_ : nullptr,
                                   c.clear ? clear_ : nullptr);
      ADD_FAILURE() << "accepted";
    } catch (Kel::RangeException const& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// The base classes can be instantiated, so a callback that was not overridden shows only when it
// is called. EXPECT_DEATH runs the statement in a child process, which is why three deaths fit
// into one test.
TEST_F(NetlinkSmModelTest, CallbacksThatAreNotOverriddenStopTheProcessWhenCalled) {
  Kel::Ptr<Orvan::NetlinkMessageCallback> msg(new Orvan::NetlinkMessageCallback("m"));
  Kel::Ptr<Orvan::CleanupCallback> cleanup(new Orvan::CleanupCallback("c"));
  Kel::Ptr<Orvan::ClearResyncStateCallback> clear(new Orvan::ClearResyncStateCallback("r"));
  // A null header is enough: the text expected below shows that the base method stopped by its own
  // check and not by reading through the pointer.
  nlmsghdr* none = nullptr;
  EXPECT_DEATH(msg->callback(none), "NetlinkMessageCallback::callback not overwritten");
  EXPECT_DEATH(cleanup->callback(), "CleanupCallback::callback not overwritten");
  EXPECT_DEATH(clear->callback(), "ClearResyncStateCallback::callback not overwritten");
}

// Fixes the preconditions of four methods. A dump may be requested only in rdsEnd, the stages may
// be run only outside it, and servicing or switching sockets needs a netlinkFd(), which a machine
// fresh from make() does not have.
TEST_F(NetlinkSmModelTest, ADumpRequestedInTheMiddleOfOneStopsTheProcess) {
  make("somewhere", 0x1);
  sm_->requestDumpStateIs(NetlinkNetNsSm::rdsCouldSendIpRequest);
  EXPECT_DEATH(sm_->doRequestDump(false), "requestDumpState_ == rdsEnd_");
  // The deaths happen in child processes and leave this machine as it was, so the state has to be
  // put back by hand before the next check.
  sm_->requestDumpStateIs(NetlinkNetNsSm::rdsEnd);
  EXPECT_DEATH(sm_->doRunRequestDumpSm(), "Unexpectedly arrived in end state");
  EXPECT_DEATH(sm_->doServiceNetlinkFd(), "netlinkFd\\(\\)");
  EXPECT_DEATH(sm_->doSwitchNetlinkSockets(), "netlinkFd\\(\\)");
}

// The helper's handlers need a finished creation; the assertion names the machine's unit.
TEST_F(NetlinkSmModelTest, AHelperDeadlineBeforeItsCreationEndedStopsTheProcess) {
  struct Case {
    char const* text;
    // A pointer to member lets the table hold both handlers. The call below needs its parentheses,
    // since a call binds tighter than the .* operator.
    void (Orvan::ResyncHelperSm::*handler)();
  } const cases[] = {
      {"initialized() (handleResyncTimeout", &Orvan::ResyncHelperSm::handleResyncTimeout},
      {"initialized() (handleCleanupTimeout", &Orvan::ResyncHelperSm::handleCleanupTimeout},
  };
  make("somewhere", 0x1);
  Orvan::ResyncHelperSm& helper = *sm_->resyncHelperSm();
  // Puts the helper back into the state before its creation ended, as if a deadline came too
  // early.
  helper.initializedIs(false);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // The texts are compared as plain substrings because they hold an unclosed parenthesis, which
    // a regular expression would not take literally.
    EXPECT_DEATH((helper.*c.handler)(),
                 testing::HasSubstr(std::string("Assertion failed: NetlinkNetNsSm: ") + c.text));
  }
}

// The receive loop over datagrams the kernel would rarely or never send.
class ReceiveLoopTest : public NetlinkSmTest::NetlinkSmFixture {
 protected:
  // Groups 0: the stages send nothing, so a socket pair can stand in for netlink.
  void SetUp() override {
    NetlinkSmFixture::SetUp();
    // A skip in the base SetUp() returns only from that function, so it has to be asked for here
    // before a machine is made.
    if (IsSkipped()) return;
    make("somewhere", 0);
  }
};

// The loop reads until the socket is empty and walks the messages of each datagram. Bytes that
// cannot form a message end the walk of that datagram only, with one level-0 line giving how many
// were left. In the first row 36 + 24 bytes are two messages, and the remaining 8 are fewer than a
// 16-byte header.
TEST_F(ReceiveLoopTest, DatagramsAreWalkedOnlyAsFarAsTheirBytesGo) {
  std::string const link = nlMsg(RTM_NEWLINK, 0, 1, std::string(20, 'l'));
  std::string const addr = nlMsg(RTM_NEWADDR, 0, 2, std::string(8, 'a'));
  std::string const done = nlMsg(NLMSG_DONE);
  struct Case {
    char const* what;
    std::vector<std::string> datagrams;
    // The types the client's callback must see, in order. NOOP, ERROR and DONE are handled by the
    // loop itself and do not appear, whereas type 4 and unknown types are passed on.
    std::vector<U16> delivered;
    std::vector<std::string> refused;  // the level-0 lines
    // nlSuccess if an end of dump was read during the call, even when more datagrams followed it,
    // and nlRetry if the socket ran empty without one. Malformed input does not turn the result
    // into nlFail.
    NetlinkNetNsSm::ServiceNetlinkFdState result;
    U32 done;
  } const cases[] = {
      {"two messages and 8 stray bytes",
       {link + addr + std::string(8, 'x')},
       {RTM_NEWLINK, RTM_NEWADDR},
       {"Failed to parse 8 bytes of netlink message!"},
       NetlinkNetNsSm::nlRetry,
       0},
      {"a header claiming more than was received",
       {nlMsg(RTM_NEWLINK, 0, 0, std::string(12, 'l'), 200)},
       {},
       {"Failed to parse 28 bytes of netlink message!"},
       NetlinkNetNsSm::nlRetry,
       0},
      {"a header claiming less than a header", {nlMsg(RTM_NEWLINK, 0, 0, "", 8)}, {},
       {"Failed to parse 16 bytes of netlink message!"}, NetlinkNetNsSm::nlRetry, 0},
      {"under 16 bytes", {std::string(10, '\0')}, {}, {"Failed to parse 10 bytes of netlink message!"},
       NetlinkNetNsSm::nlRetry, 0},
      {"a last message without its padding", {link + nlMsg(RTM_NEWADDR, 0, 0, "abc").substr(0, 19)},
       {RTM_NEWLINK, RTM_NEWADDR}, {}, NetlinkNetNsSm::nlRetry, 0},
      {"NLMSG_DONE then more bytes", {link + done + addr}, {RTM_NEWLINK},
       {"Failed to parse 24 bytes of netlink message!"}, NetlinkNetNsSm::nlSuccess, 1},
      {"type 4 and NOOP", {nlMsg(4) + nlMsg(NLMSG_NOOP) + nlMsg(NLMSG_NOOP + 100)}, {4, NLMSG_NOOP + 100}, {},
       NetlinkNetNsSm::nlRetry, 0},
      {"NLMSG_ERROR -22, then a 16-byte one, then data", {nlError(-22) + nlMsg(NLMSG_ERROR) + addr}, {RTM_NEWADDR},
       {"NLMSG_ERROR (-22)", "NLMSG_ERROR without its error code"}, NetlinkNetNsSm::nlRetry, 0},
      {"several datagrams, DONE in the second", {link, addr + done, link}, {RTM_NEWLINK, RTM_NEWADDR, RTM_NEWLINK},
       {}, NetlinkNetNsSm::nlSuccess, 1},
      {"an empty socket", {}, {}, {}, NetlinkNetNsSm::nlRetry, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine starts with its counters at zero. The message and trace recorders belong to
    // the fixture and outlive it, so they are cleared separately, after make() so that the
    // creation's own traces go too.
    make("somewhere", 0);
    msgs_->types.clear();
    traces_->clear();
    Injector in(*sm_);
    // The end of a dump that is not ours changes no stage; here one runs.
    sm_->requestDumpStateIs(NetlinkNetNsSm::rdsCouldCleanup);
    // The datagrams are queued before the loop runs, so a single call has to deal with the whole
    // row.
    for (auto const& d : c.datagrams) ASSERT_TRUE(in.send(d));
    EXPECT_EQ(sm_->doServiceNetlinkFd(), c.result);
    EXPECT_EQ(msgs_->types, c.delivered);
    EXPECT_EQ(sm_->doneCount(), c.done);
    EXPECT_EQ(sm_->requestDumpState(), c.done ? NetlinkNetNsSm::rdsEnd : NetlinkNetNsSm::rdsCouldCleanup);
    // The total together with one match for each expected line rules out further level-0 lines.
    EXPECT_EQ(traced(0), c.refused.size());
    for (auto const& r : c.refused) EXPECT_EQ(traced(0, r), 1u) << r;
    EXPECT_EQ(traced(7, "No more data to read"), 1u);
    // Bad bytes alone neither close the socket nor start a resync; the next test shows what does.
    EXPECT_GE(sm_->netlinkFd()->descriptor(), 0);
    EXPECT_EQ(sm_->resyncAttempts(), 0u);
  }
}

// The triggers inside the loop close the read socket and schedule a resync.
TEST_F(ReceiveLoopTest, InterruptedDumpAndCallbackTriggerStopTheWalk) {
  int const open = KelTest::openDescriptors();
  {
    Injector in(*sm_);
    // An unconnected socket is enough for the subscription side, as it is never read here. The
    // machine owns it once it is set and has to close it, which fcntl() confirms by failing on the
    // old number.
    int const waiting = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sm_->netlinkSubscriptionSocketIs(waiting);
    // Only the message before the flagged one is delivered. The flagged message itself and the one
    // after it in the same datagram are dropped, since an interrupted dump is inconsistent and
    // will be repeated.
    ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK) + nlMsg(RTM_NEWADDR, NLM_F_DUMP_INTR | NLM_F_MULTI) + nlMsg(RTM_NEWLINK)));
    EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlFail);
    EXPECT_EQ(msgs_->types, std::vector<U16>{RTM_NEWLINK});
    EXPECT_EQ(sm_->edumpintrsCount(), 1u);
    EXPECT_EQ(clear_->calls, 1);
    EXPECT_EQ(traced(0, "NLM_F_DUMP_INTR"), 1u);
    EXPECT_EQ(sm_->netlinkFd()->descriptor(), -1);
    EXPECT_EQ(sm_->netlinkSubscriptionSocket(), -1);
    EXPECT_EQ(::fcntl(waiting, F_GETFD), -1);
    EXPECT_EQ(sm_->resyncHelperSm()->resyncTime(), Kel::now() + 3.0);
  }
  // Counted after the injector's scope has ended, so that its end of the pair is closed as well.
  EXPECT_EQ(KelTest::openDescriptors(), open);

  sm_->resyncHelperSm()->doCancelScheduledResync();
  msgs_->types.clear();
  traces_->clear();
  Injector in(*sm_);
  // Here the client itself triggers a resync from inside its callback, which closes the descriptor
  // under the running loop. The loop has to notice this after the callback returns: neither the
  // rest of this datagram nor the second one may be delivered.
  msgs_->action = [this](nlmsghdr*) { sm_->doTriggerResync(); };
  ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK) + nlMsg(RTM_NEWADDR)));
  ASSERT_TRUE(in.send(nlMsg(RTM_NEWNEIGH)));
  EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlFail);
  EXPECT_EQ(msgs_->types, std::vector<U16>{RTM_NEWLINK});
  EXPECT_EQ(traced(2, "netlink descriptor was unset"), 1u);
  msgs_->action = nullptr;
  sm_->resyncHelperSm()->doCancelScheduledResync();
}

// A datagram longer than the buffer is not parsed: the machine resyncs and from then on
// receives into a buffer that holds one.
TEST_F(ReceiveLoopTest, OverlongDatagramResyncsIntoALargerBuffer) {
  // A 16-byte header and 19984 bytes of payload make 20000 bytes, more than the 16384 of the
  // initial buffer. The new size, 20480, is 20000 rounded up to a multiple of 4096.
  std::string const big = nlMsg(RTM_NEWLINK, 0, 0, std::string(20000 - 16, 'b'));
  {
    Injector in(*sm_);
    ASSERT_TRUE(in.send(big));
    EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlFail);
    EXPECT_TRUE(msgs_->types.empty());
    EXPECT_EQ(traced(0, "Dropped a netlink datagram of 20000 bytes, more than the receive buffer's 16384"), 1u);
    EXPECT_EQ(sm_->netlinkFd()->descriptor(), -1);
    EXPECT_EQ(sm_->recvSize(), 20480u);
  }
  sm_->resyncHelperSm()->doCancelScheduledResync();
  // The same machine gets a new socket pair, so the second attempt depends on the enlarged buffer
  // having outlasted the resync trigger.
  Injector in(*sm_);
  ASSERT_TRUE(in.send(big));
  EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlRetry);
  EXPECT_EQ(msgs_->types, std::vector<U16>{RTM_NEWLINK});
  EXPECT_EQ(msgs_->bytes, 20000u);
}

// The budget is one second of event-loop time, tested before each receive.
TEST_F(ReceiveLoopTest, BudgetLeavesTheRestForTheNextActivation) {
  Injector in(*sm_);
  bool slow = true;
  // The first message moves the manual clock by the whole budget. The check before the second
  // receive then finds the second used up and returns nlFail with two datagrams still queued.
  // Later messages leave the clock alone, so one further activation takes both.
  msgs_->action = [&](nlmsghdr*) {
    if (slow) KelTest::ManualTime::set(Kel::now() + 1.0);
    slow = false;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK)));
  EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlFail);
  EXPECT_EQ(msgs_->types.size(), 1u);
  // The readable notification brings the machine back for the rest.
  ASSERT_TRUE(KelTest::runUntil([&] { return msgs_->types.size() == 3; }));
  EXPECT_EQ(traced(7, "Netlink socket readable"), 1u);
  // The action refers to a local variable and must not outlive this test's body.
  msgs_->action = nullptr;
}

// The end is still counted and reported as nlSuccess, but the stages must not be run: doing so in
// rdsEnd is the assertion "Unexpectedly arrived in end state".
TEST_F(ReceiveLoopTest, EndOfDumpWhileNoneRunsChangesNoStage) {
  Injector in(*sm_);
  ASSERT_TRUE(in.send(nlMsg(NLMSG_DONE)));
  EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlSuccess);
  EXPECT_EQ(sm_->doneCount(), 1u);
  EXPECT_EQ(sm_->requestDumpState(), NetlinkNetNsSm::rdsEnd);
  EXPECT_EQ(traced(0, "NLMSG_DONE while no dump runs"), 1u);
}

// Two ends of dump in one turn, in one datagram or two: the dump ends once and the stages
// advance once; the second end is dropped with a trace, and nothing stops the process.
TEST_F(ReceiveLoopTest, SecondEndOfDumpInATurnIsIgnored) {
  for (bool oneDatagram : {true, false}) {
    SCOPED_TRACE(oneDatagram ? "one datagram" : "two datagrams");
    traces_->clear();
    // Both rounds use the same machine, so the count of the first would otherwise carry over.
    sm_->doneCountIs(0);
    Injector in(*sm_);
    sm_->requestDumpStateIs(NetlinkNetNsSm::rdsCouldCleanup);
    if (oneDatagram) {
      ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK) + nlMsg(NLMSG_DONE) + nlMsg(NLMSG_DONE)));
      ASSERT_TRUE(in.send(nlMsg(NLMSG_DONE)));
    } else {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(in.send(nlMsg(NLMSG_DONE)));
    }
    EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlSuccess);
    EXPECT_EQ(sm_->doneCount(), 1u);
    EXPECT_EQ(sm_->requestDumpState(), NetlinkNetNsSm::rdsEnd);
    // Three ends are sent in both rounds. In separate datagrams the second and third are traced,
    // giving 2. In the first round the second end follows another in its own datagram, where the
    // walk has already stopped, so only the one in the next datagram is traced, giving 1.
    EXPECT_EQ(traced(0, "Ignoring a second NLMSG_DONE"), 2u - (oneDatagram ? 1u : 0u));
  }
}

// The rings hold the same lines with their values typed, whether or not the facility is
// enabled, and nothing while no file is open.
TEST_F(ReceiveLoopTest, RingsRecordTheTracesWithTypedValues) {
  traces_.reset();
  Kel::Trace::enabledIs("");
  Injector in(*sm_);
  sm_->requestDumpStateIs(NetlinkNetNsSm::rdsCouldCleanup);
  ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK, NLM_F_MULTI, 0x1234, "abcd") + nlError(-22) + nlMsg(NLMSG_DONE)));
  sm_->doServiceNetlinkFd();

  auto const seven = flikker_->records(7);
  // Returns a pointer into the ring it is given, so the rings are kept in named variables while
  // the records are in use. The return type is spelled out because the two returns, a pointer and
  // nullptr, would not deduce to one type.
  auto found = [](std::vector<Flikker::Record> const& ring, std::string const& prefix) -> Flikker::Record const* {
    for (auto const& r : ring)
      if (r.text.rfind(prefix, 0) == 0) return &r;
    return nullptr;
  };
  Flikker::Record const* start = found(seven, "doServiceNetlinkFd startTime=");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->text, "doServiceNetlinkFd startTime=1000, ns=somewhere");
  ASSERT_EQ(start->args.size(), 2u);
  EXPECT_EQ(start->args[0], Flikker::Arg(1000.0));
  EXPECT_EQ(start->args[1].type(), Flikker::Arg::Type::string);
  Flikker::Record const* msg = found(seven, "Netlink message: seq: 1234");
  ASSERT_NE(msg, nullptr);
  // The sequence number is printed in hexadecimal without a prefix. The length 0x14 is the 16-byte
  // header plus "abcd", type 0x10 is RTM_NEWLINK and flag 0x2 is NLM_F_MULTI.
  EXPECT_EQ(msg->text, "Netlink message: seq: 1234 len: 0x14 type: 0x10 flags: 0x2");
  EXPECT_EQ(msg->unit, "NetlinkNetNsSm");
  ASSERT_EQ(msg->args.size(), 4u);
  EXPECT_EQ(msg->args[0], Flikker::Arg(U32(0x1234)));
  EXPECT_EQ(msg->args[2], Flikker::Arg(U32(RTM_NEWLINK)));
  EXPECT_NE(found(seven, "NLMSG_DONE"), nullptr);
  EXPECT_NE(found(seven, "doServiceNetlinkFd endTime=1000"), nullptr);
  auto const zero = flikker_->records(0);
  Flikker::Record const* error = found(zero, "NLMSG_ERROR (-22)");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->args, std::vector<Flikker::Arg>{Flikker::Arg(S32(-22))});
  auto const two = flikker_->texts(2);
  // The states appear as numbers: the end of dump takes rdsCouldCleanup (3) to rdsEnd (4).
  EXPECT_NE(std::find(two.begin(), two.end(), "doRunRequestDumpSm: requestDumpState_=3"), two.end());
  EXPECT_NE(std::find(two.begin(), two.end(), " new requestDumpState_=4"), two.end());

  U32 const written = flikker_->countAll();
  Flikker::close();
  ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK)));
  sm_->doServiceNetlinkFd();
  EXPECT_EQ(flikker_->countAll(), written);
  // One message from before the close and one from after it: the machine went on working while the
  // rings stayed as they were.
  EXPECT_EQ(msgs_->types.size(), 2u);
}

// A line the facility and the ring say alike reads the same in both, its values in place.
TEST_F(ReceiveLoopTest, LinesBothSayAlikeReadTheSameInTheFacility) {
  Injector in(*sm_);
  sm_->requestDumpStateIs(NetlinkNetNsSm::rdsCouldCleanup);
  // One datagram that produces the four kinds of line compared below; its 8 trailing bytes are too
  // few for a header and give the "Failed to parse" line.
  ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK, NLM_F_MULTI, 0xbeef, "abcd") + nlError(-22) + std::string(8, '\1')));
  sm_->doServiceNetlinkFd();
  struct Case {
    int level;
    char const* prefix;
  } const cases[] = {
      {7, "Got "},
      {7, "Netlink message: seq: "},
      {0, "NLMSG_ERROR ("},
      {0, "Failed to parse "},
  };
  std::vector<Kel::Trace::Record> const lines = traces_->records("NetlinkNetNsSm");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::vector<Flikker::Record> const ring = flikker_->records(c.level);
    // The prefix only picks the ring's record. The comparison below is on the level and the whole
    // text, so a value formatted differently on one side fails.
    auto const record = std::find_if(ring.begin(), ring.end(), [&](Flikker::Record const& r) {
      return r.text.rfind(c.prefix, 0) == 0;
    });
    // Has to be fatal, because the record is dereferenced right after.
    ASSERT_NE(record, ring.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](Kel::Trace::Record const& l) {
      return l.level == c.level && l.text == record->text;
    })) << record->text;
  }
}

}  // namespace
