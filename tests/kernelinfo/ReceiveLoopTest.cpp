// The Manager's receive loop and dump stages on crafted datagrams: a datagram socket pair
// stands in for its netlink socket in a namespace that does not exist, so nothing but the test
// speaks to it.
#include "MirrorTestSupport.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using MirrorTest::Injector;
using MirrorTest::Manager;
using MirrorTest::nlMsg;

constexpr char missingNs[] = "orvmir-nosuchns";
constexpr U32 dumpSeq = 100;

std::string done() { return nlMsg(NLMSG_DONE, NLM_F_MULTI, dumpSeq, std::string(4, '\0')); }
std::string error(U32 seq, S32 code) { return nlMsg(NLMSG_ERROR, 0, seq, std::string(reinterpret_cast<char*>(&code), 4)); }

// What a dump request looks like on the wire.
struct Request {
  U16 type = 0;
  U16 flags = 0;
  U32 seq = 0;
  U32 len = 0;
  U32 size = 0;
};
Request parse(std::string const& d) {
  Request r;
  r.size = U32(d.size());
  if (d.size() < sizeof(nlmsghdr)) return r;
  nlmsghdr h;
  std::memcpy(&h, d.data(), sizeof h);
  r = {h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq, h.nlmsg_len, U32(d.size())};
  return r;
}

class ReceiveLoopTest : public MirrorTest::MirrorFixture {
 protected:
  // A Manager without sockets of its own (its namespace is missing), reading the pair; the
  // retry its start-up scheduled is cancelled.
  void makeInjected(bool neighbours = false) {
    make(missingNs, neighbours);
    mgr_->resyncHelperSm()->doCancelScheduledResync();
    pair_ = std::make_unique<Injector>(*mgr_);
    traces_->clear();
    flikker_->clear();
  }
  void TearDown() override {
    pair_ = nullptr;
    MirrorFixture::TearDown();
  }
  std::unique_ptr<Injector> pair_;
};

// Each request goes out only once the end of the previous dump was read, with consecutive
// numbers; the sequence ends (outside a resync) at rdsEnd.
TEST_F(ReceiveLoopTest, RequestsFollowEachEnd) {
  makeInjected(true);
  mgr_->ipInfoIs(true);  // a resync that fails at once: the namespace is missing
  mgr_->resyncInProgressIs(false);
  KernelNetworkInfo::clearResyncState(mgr_);
  mgr_->resyncHelperSm()->doCancelScheduledResync();
  pair_ = std::make_unique<Injector>(*mgr_);
  mgr_->seqIs(dumpSeq);
  flikker_->clear();

  mgr_->doRequestDump(false);
  for (U16 type : {RTM_GETLINK, RTM_GETADDR, RTM_GETNEIGH}) {
    SCOPED_TRACE(type);
    Request const r = parse(pair_->take());
    EXPECT_EQ(r.size, 20u);
    EXPECT_EQ(r.len, 20u);
    EXPECT_EQ(r.type, type);
    EXPECT_EQ(r.flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(r.seq, mgr_->seq() - 1);
    EXPECT_EQ(pair_->take(), "");  // nothing more before the end
    ASSERT_TRUE(pair_->send(nlMsg(RTM_NEWLINK, NLM_F_MULTI, r.seq)));
    ASSERT_TRUE(pair_->send(nlMsg(NLMSG_DONE, NLM_F_MULTI, r.seq, std::string(4, '\0'))));
    EXPECT_TRUE(mgr_->doServiceNetlinkFdIndefinitely());
  }
  EXPECT_EQ(mgr_->seq(), dumpSeq + 3);
  EXPECT_EQ(mgr_->doneCount(), 3u);
  EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
  EXPECT_EQ(pair_->take(), "");
  EXPECT_EQ(handled("handleNewLinkMessage"), 3u);
  EXPECT_EQ(traced(3, "Want link information") + traced(3, "Want ip information") +
                traced(3, "Want neighbor information"),
            3u);
  EXPECT_EQ(flikker_->texts(3).front(), "doRunRequestDumpSm requestDumpState_= 0");
  EXPECT_EQ(flikker_->texts(3).back(), "doRunRequestDumpSm new requestDumpState_= 4");
}

// One datagram (or a few) while the link dump of sequence 100 is outstanding, or none is.
TEST_F(ReceiveLoopTest, Datagrams) {
  std::string const link = nlMsg(RTM_NEWLINK);
  std::string const big = nlMsg(RTM_NEWLINK, 0, 0, std::string(17000, 'x'));
  struct Trace {
    int level;
    char const* prefix;
    U32 count;
  };
  struct Case {
    char const* name;
    std::vector<std::string> datagrams;
    bool requested;  // the link dump is outstanding
    bool pretend;
    bool result;
    U32 dones;
    Manager::RequestDumpState state;
    bool fdKept;
    int unparsable;  // the count of "Failed to parse", -1: none reported
    std::vector<Trace> traces;
  } const cases[] = {
      {"two messages and 8 stray bytes", {link + nlMsg(RTM_NEWADDR) + std::string(8, 'x')}, true, false, true, 0,
       Manager::rdsCouldSendIpRequest, true, 8,
       {{8, "void KernelNetworkInfo::Manager::handleNewLinkMessage", 1}, {8, "void KernelNetworkInfo::Manager::handleAddrMessage", 1}}},
      {"done and 20 bytes", {done() + std::string(20, '\0')}, true, false, true, 1, Manager::rdsEnd, true, 20,
       {{8, "NLMSG_DONE", 1}}},
      {"12 bytes", {std::string(12, '\x10')}, true, false, true, 0, Manager::rdsCouldSendIpRequest, true, 12, {}},
      {"0 bytes", {""}, true, false, true, 0, Manager::rdsCouldSendIpRequest, true, -1, {{8, "Got 0 bytes", 1}}},
      {"overlong header", {nlMsg(RTM_NEWLINK, 0, 0, "", 64)}, true, false, true, 0, Manager::rdsCouldSendIpRequest,
       true, 16, {{8, "void KernelNetworkInfo::Manager::handleNetlinkMessage", 0}}},
      {"header shorter than itself", {nlMsg(RTM_NEWLINK, 0, 0, "", 15) + link}, true, false, true, 0,
       Manager::rdsCouldSendIpRequest, true, 32, {{8, "void KernelNetworkInfo::Manager::handleNetlinkMessage", 0}}},
      {"noop", {nlMsg(NLMSG_NOOP)}, true, false, true, 0, Manager::rdsCouldSendIpRequest, true, -1,
       {{8, "NLMSG_NOOP", 1}}},
      {"error with a code", {error(7, -22)}, true, false, true, 0, Manager::rdsCouldSendIpRequest, true, -1,
       {{1, "NLMSG_ERROR", 1}, {8, "error=-22", 1}, {1, "NLMSG_ERROR ends", 0}}},
      {"error without a code", {nlMsg(NLMSG_ERROR, 0, 7)}, true, false, true, 0, Manager::rdsCouldSendIpRequest,
       true, -1, {{1, "NLMSG_ERROR", 1}, {8, "error=", 0}}},
      {"error of the dump", {error(dumpSeq, -16) + link}, true, false, false, 0, Manager::rdsEnd, false, -1,
       {{1, "NLMSG_ERROR ends the dump of sequence 100", 1}, {3, "netlink descriptor was unset", 1},
        {8, "void KernelNetworkInfo::Manager::handleNewLinkMessage", 0}}},
      {"error of the dump, none outstanding", {error(dumpSeq, -16)}, false, false, true, 0, Manager::rdsEnd, true, -1,
       {{1, "NLMSG_ERROR ends", 0}}},
      {"stray done", {done() + link}, false, false, true, 0, Manager::rdsEnd, true, -1,
       {{1, "Ignoring NLMSG_DONE while no dump is outstanding", 1},
        {8, "void KernelNetworkInfo::Manager::handleNewLinkMessage", 1}}},
      {"two dones in one call", {done(), done()}, true, false, true, 1, Manager::rdsEnd, true, -1,
       {{1, "Ignoring NLMSG_DONE while no dump is outstanding", 1}, {3, "doRunRequestDumpSm new", 1}}},
      {"over 16384 bytes", {big}, true, false, false, 0, Manager::rdsCouldSendIpRequest, false, -1,
       {{0, "Dropped a netlink datagram of 17016 bytes, more than the receive buffer's 16384", 1},
        {8, "Got 16384 bytes", 1}}},
      {"dump interrupted", {nlMsg(RTM_NEWLINK, NLM_F_DUMP_INTR) + done()}, true, false, true, 1, Manager::rdsEnd,
       true, -1, {{0, "NLM_F_DUMP_INTR", 1}, {8, "void KernelNetworkInfo::Manager::handleNewLinkMessage", 1}}},
      {"pretend interrupted", {link + link}, true, true, true, 0, Manager::rdsCouldSendIpRequest, true, -1,
       {{0, "NLM_F_DUMP_INTR", 2}, {8, "void KernelNetworkInfo::Manager::handleNewLinkMessage", 2}}},
      {"unknown type", {nlMsg(99)}, true, false, true, 0, Manager::rdsCouldSendIpRequest, true, -1,
       {{1, "Unrecognized netlink message type 99", 1}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    makeInjected();
    mgr_->pretendInterruptedIs(c.pretend);
    mgr_->seqIs(dumpSeq);
    if (c.requested) {
      mgr_->doRequestDump(false);
      ASSERT_EQ(parse(pair_->take()).type, RTM_GETLINK);
    }
    traces_->clear();
    flikker_->clear();
    for (auto const& d : c.datagrams) ASSERT_TRUE(pair_->send(d));
    EXPECT_EQ(mgr_->doServiceNetlinkFdIndefinitely(), c.result);
    EXPECT_EQ(mgr_->doneCount(), c.dones);
    EXPECT_EQ(mgr_->requestDumpState(), c.state);
    EXPECT_EQ(readFd() >= 0, c.fdKept);
    if (!c.fdKept) {
      EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::now() + 3.0);
    }
    if (c.unparsable < 0) {
      EXPECT_EQ(traced(1, "Failed to parse"), 0u);
    } else {
      std::string const text = "Failed to parse " + std::to_string(c.unparsable) + " bytes of netlink message!";
      EXPECT_EQ(traced(1, text), 1u);
      EXPECT_EQ(flikker_->count(1, text), 1u);
    }
    for (auto const& t : c.traces) EXPECT_EQ(traced(t.level, t.prefix), t.count) << t.prefix;
    EXPECT_EQ(mgr_->edumpintrs(), traced(0, "NLM_F_DUMP_INTR"));
    EXPECT_EQ(flikker_->count(0, "received NLM_F_DUMP_INTR"), mgr_->edumpintrs());
    EXPECT_EQ(mgr_->enobufs(), 0u);
  }
}

// After a datagram too long for the buffer the Manager receives into one that holds it, so the
// same datagram does not make it resync again.
TEST_F(ReceiveLoopTest, LongDatagramGrowsTheBuffer) {
  makeInjected();
  std::string const big = nlMsg(RTM_NEWLINK, 0, 0, std::string(17000, 'x'));
  ASSERT_TRUE(pair_->send(big));
  EXPECT_FALSE(mgr_->doServiceNetlinkFdIndefinitely());
  EXPECT_EQ(flikker_->count(0, "Dropped a netlink datagram of 17016 bytes"), 1u);
  EXPECT_GE(mgr_->recvSize(), big.size());
  EXPECT_EQ(readFd(), -1);
  pair_ = std::make_unique<Injector>(*mgr_);
  ASSERT_TRUE(pair_->send(big));
  EXPECT_TRUE(mgr_->doServiceNetlinkFdIndefinitely());
  EXPECT_EQ(handled("handleNewLinkMessage"), 1u);
  EXPECT_EQ(traced(8, "Got 17016 bytes"), 1u);
}

// A zero budget reads one datagram and counts the yield; a second-long one reads all that
// waits (time does not move here).
TEST_F(ReceiveLoopTest, BudgetOfOneDatagram) {
  makeInjected();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pair_->send(nlMsg(RTM_NEWLINK)));
  EXPECT_TRUE(mgr_->doServiceNetlinkFdOnce());
  EXPECT_EQ(handled("handleNewLinkMessage"), 1u);
  EXPECT_EQ(mgr_->serviceNetlinkFdYieldCount(), 1u);
  mgr_->handleNetlinkFdReadable();
  EXPECT_EQ(handled("handleNewLinkMessage"), 3u);
  EXPECT_EQ(mgr_->serviceNetlinkFdYieldCount(), 1u);
  EXPECT_EQ(traced(9, "No more data to read"), 1u);

  // Through the event loop, and skipped unread when asked.
  mgr_->skipNetlinkMessageProcessingIs(true);
  ASSERT_TRUE(pair_->send(nlMsg(RTM_NEWLINK)));
  ASSERT_TRUE(KelTest::runUntil([&] { return traced(3, "Skipping processing of netlink message") == 1; }));
  EXPECT_EQ(handled("handleNewLinkMessage"), 3u);
}

// A synchronous dump whose replies never come gives up after five empty reads, without
// spinning, and leaves a resync scheduled; one whose replies stop gives up likewise.
TEST_F(ReceiveLoopTest, SynchronousDumpDoesNotWaitForEver) {
  for (bool partly : {false, true}) {
    SCOPED_TRACE(partly ? "replies stop" : "no reply");
    makeInjected();
    mgr_->seqIs(dumpSeq);
    if (partly) {
      ASSERT_TRUE(pair_->send(nlMsg(RTM_NEWLINK, NLM_F_MULTI, dumpSeq)));
    }
    mgr_->doRequestDump(true);
    EXPECT_EQ(traced(0, "Abandoning the dump of sequence 100 after 5 empty reads"), 1u);
    EXPECT_EQ(flikker_->count(0, "Abandoning the dump of sequence 100"), 1u);
    EXPECT_EQ(traced(9, "No more data to read"), partly ? 6u : 5u);
    EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
    EXPECT_EQ(readFd(), -1);
    EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), Kel::now() + 3.0);
  }
}

}  // namespace
