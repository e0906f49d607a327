// The netlink client state machine under the hostile reactor, here the client's own callbacks:
// at a data message, at the cleanup stage and at the clear-resync call, in a synchronous dump,
// in the events the loop reads, in an interrupted dump and the resyncs that follow, the client
// drops the machine's last reference, switches it off and takes its socket away, or has it
// open its sockets again.
#include "NetlinkSmTestSupport.h"

#include <KelTest/Hostile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using KelTest::HostileAction;
using KelTest::HostilePhase;
using NetlinkSmTest::Injector;
using NetlinkSmTest::nlMsg;
using NetnsTest::ip;
using NetnsTest::ScratchNs;
using Orvan::NetlinkNetNsSm;

// The callbacks, numbered for the fixture: the machine is no entity and has no attributes.
constexpr Kel::AttributeId messageCall = 100, cleanupCall = 101, clearCall = 102;

class NetlinkSmReentryTest : public NetlinkSmTest::NetlinkSmFixture {
 protected:
  using H = KelTest::Hostile<NetlinkNetNsSm>;

  void SetUp() override {
    NetlinkSmFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(ip("netns add " + ns_.name()));
    ASSERT_TRUE(ip("-n " + ns_.name() + " link add v0 type veth peer name v1"));
  }
  void TearDown() override {
    hostile_.reset();
    NetlinkSmFixture::TearDown();
  }

  // What a plain client does, unless the case acts first. A resync ends at the cleanup stage.
  void callbacks() {
    msgs_->action = [this](nlmsghdr*) {
      ++messages_;
      if (run_) run_->hit(messageCall);
    };
    cleanup_->action = [this] {
      if (run_ && run_->hit(cleanupCall)) return;
      NetlinkNetNsSm* sm = hostile_->subject();
      if (!sm || !sm->netlinkFd() || sm->netlinkFd()->descriptor() < 0 || sm->netlinkSubscriptionSocket() < 0) return;
      sm->clearResync();
      sm->resyncInProgressIs(false);
      sm->resyncDone();
    };
    clear_->action = [this] {
      if (run_) run_->hit(clearCall);
    };
  }

  void makeHostile() {
    H::Subject s;
    s.make = [this] {
      callbacks();
      return Orvan::netlinkNetNsSmFactory(ns_.name().c_str(), RTMGRP_LINK, msgs_, cleanup_, clear_);
    };
    s.watch = [this](NetlinkNetNsSm*, KelTest::HostileRun& run) {
      run_ = &run;
      return Kel::Ptr<Kel::NotifieeBase>();
    };
    // A synchronous dump of the links, read inside the owner's call.
    s.phases[U32(HostilePhase::enable)] = [](H& h) { h.subject()->doInitializeNetlinkSocket(true, true); };
    // Link events, read by the loop.
    s.phases[U32(HostilePhase::receive)] = [this](H& h) {
      U32 const had = messages_;
      ASSERT_TRUE(ip("-n " + ns_.name() + " link add v2 type veth peer name v3"));
      ASSERT_TRUE(ip("-n " + ns_.name() + " link set v2 up"));
      h.waitFor([&] { return messages_ > had + 2; });
    };
    // An interrupted dump on a socket of the test's, the resync three seconds later, and a
    // resync started over it in the owner's call.
    s.phases[U32(HostilePhase::error)] = [](H& h) {
      {
        // The socket the machine read is the test's to close once it is replaced.
        int const read = h.subject()->netlinkFd() ? h.subject()->netlinkFd()->descriptor() : -1;
        Injector in(*h.subject());
        if (read >= 0) ::close(read);
        ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK) + nlMsg(RTM_NEWLINK, NLM_F_DUMP_INTR | NLM_F_MULTI) + nlMsg(RTM_NEWLINK)));
        h.waitFor([&] { return h.subject()->resyncHelperSm()->resyncTime() < Kel::infinity; });
      }
      if (!h.subject()) return;
      KelTest::ManualTime::advance(3.0);
      h.waitFor([&] { return h.subject()->resyncAttempts() > 0 && !h.subject()->resyncInProgress(); });
      if (!h.subject()) return;
      h.subject()->doResync(false);
      if (!h.subject()) return;
      h.subject()->doResync(false);
      h.waitFor([&] { return !h.subject()->resyncInProgress(); });
    };
    s.phases[U32(HostilePhase::disable)] = [this](H& h) {
      ASSERT_TRUE(ip("-n " + ns_.name() + " link del v2"));
      h.waitFor([&] { return false; }, 0.2);
      if (NetlinkNetNsSm* sm = h.subject()) sm->hasNotificationActiveIs(false);
    };
    s.disable = [](NetlinkNetNsSm& sm) {
      sm.hasNotificationActiveIs(false);
      sm.netlinkFdDel();
    };
    s.reconfigure = [](NetlinkNetNsSm& sm) { sm.doInitializeNetlinkSocket(false, false); };
    s.end = [this] {
      run_ = nullptr;
      ip("-n " + ns_.name() + " link del v2");
    };
    hostile_ = std::make_unique<H>(std::move(s));
  }

  ScratchNs ns_;
  KelTest::HostileRun* run_ = nullptr;
  U32 messages_ = 0;
  std::unique_ptr<H> hostile_;
};

// The client drops the machine at the first message of a dump read inside its own call.
TEST_F(NetlinkSmReentryTest, AMachineDroppedInsideTheOwnersDumpSurvivesIt) {
  makeHostile();
  hostile_->survey();
  hostile_->run({HostilePhase::enable, messageCall, HostileAction::drop});
}

// The socket taken away at a message, or at the interrupted dump's call: it is closed.
TEST_F(NetlinkSmReentryTest, ASocketTakenAwayByTheClientIsClosed) {
  makeHostile();
  hostile_->survey();
  hostile_->run({HostilePhase::receive, messageCall, HostileAction::disable});
  hostile_->run({HostilePhase::error, clearCall, HostileAction::disable});
}

// Sockets opened again at the interrupted dump's call are the machine's: it closed its
// subscription socket before the call, not the new one after it.
TEST_F(NetlinkSmReentryTest, SocketsOpenedAgainAtAnInterruptedDumpAreKept) {
  int const open = KelTest::openDescriptors();
  make(ns_.name(), RTMGRP_LINK);
  sm_->doInitializeNetlinkSocket(false, false);
  int const read = sm_->netlinkFd()->descriptor();
  {
    Injector in(*sm_);
    ::close(read);
    clear_->action = [this] { sm_->doInitializeNetlinkSocket(false, false); };
    ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK, NLM_F_DUMP_INTR | NLM_F_MULTI)));
    EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlFail);
  }
  EXPECT_EQ(clear_->calls, 1);
  EXPECT_GE(sm_->netlinkFd()->descriptor(), 0);
  EXPECT_GE(sm_->netlinkSubscriptionSocket(), 0);
  EXPECT_EQ(::fcntl(sm_->netlinkSubscriptionSocket(), F_GETFD) >= 0, true);
  clear_->action = nullptr;
  sm_ = nullptr;
  EXPECT_EQ(KelTest::openDescriptors(), open);
}

TEST_F(NetlinkSmReentryTest, EveryCallbackSurvivesEveryAction) {
  makeHostile();
  std::set<std::pair<HostilePhase, Kel::AttributeId>> met;
  for (auto const& c : hostile_->survey()) met.emplace(c.phase, c.attr);
  auto const has = [&](HostilePhase p, Kel::AttributeId a) { return met.count({p, a}) == 1; };
  EXPECT_TRUE(has(HostilePhase::enable, messageCall));
  EXPECT_TRUE(has(HostilePhase::receive, messageCall));
  EXPECT_TRUE(has(HostilePhase::error, messageCall));
  EXPECT_TRUE(has(HostilePhase::error, cleanupCall));
  EXPECT_TRUE(has(HostilePhase::error, clearCall));
  hostile_->sweep();
}

// What a callback that replaces the socket leaves of the datagram it was handed: nothing more
// is delivered, and its end of dump moves no stage.
TEST_F(NetlinkSmReentryTest, NothingOfAReplacedSocketsDatagramIsActedOn) {
  make(ns_.name(), 0);
  Injector in(*sm_);
  sm_->requestDumpStateIs(NetlinkNetNsSm::rdsCouldSendIpRequest);
  msgs_->action = [this](nlmsghdr*) {
    if (msgs_->types.size() == 1) sm_->doInitializeNetlinkSocket(false, false);
  };
  ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK) + nlMsg(RTM_NEWADDR) + nlMsg(NLMSG_DONE)));
  EXPECT_EQ(sm_->doServiceNetlinkFd(), NetlinkNetNsSm::nlFail);
  EXPECT_EQ(msgs_->types, std::vector<U16>{RTM_NEWLINK});
  EXPECT_EQ(sm_->doneCount(), 0u);
  EXPECT_EQ(sm_->requestDumpState(), NetlinkNetNsSm::rdsCouldSendIpRequest);
  msgs_->action = nullptr;
}

}  // namespace
