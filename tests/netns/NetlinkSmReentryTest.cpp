// The netlink client state machine under hostile callbacks: at each of its three callbacks the
// client drops its last reference, switches the machine off, takes its descriptor away or
// reopens its sockets, both from the event loop and inside a call the client made itself.
// Nothing is used after it is freed, nothing stops the process, no descriptor is left, and
// nothing the machine read before the callback is acted on afterwards.
#include "NetlinkSmTestSupport.h"

#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

#include <string>
#include <vector>

namespace {

using NetlinkSmTest::Injector;
using NetlinkSmTest::nlMsg;
using NetnsTest::ip;
using NetnsTest::ScratchNs;
using Orvan::NetlinkNetNsSm;

enum class Callback { message, cleanup, clear };
enum class Action { drop, disable, takeDescriptor, reopen };
enum class Path { loop, direct };

char const* text(Callback c) { return c == Callback::message ? "message" : c == Callback::cleanup ? "cleanup" : "clear"; }
char const* text(Action a) {
  switch (a) {
    case Action::drop: return "drop";
    case Action::disable: return "disable";
    case Action::takeDescriptor: return "take descriptor";
    case Action::reopen: return "reopen";
  }
  return "";
}

class NetlinkSmReentryTest : public NetlinkSmTest::NetlinkSmFixture {
 protected:
  void SetUp() override {
    NetlinkSmFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(ip("netns add " + ns_.name()));
  }

  void act(Action a) {
    ++acted_;
    switch (a) {
      case Action::drop: sm_ = nullptr; break;
      case Action::disable: sm_->hasNotificationActiveIs(false); break;
      case Action::takeDescriptor: sm_->netlinkFdDel(); break;
      case Action::reopen: sm_->doInitializeNetlinkSocket(false, false); break;
    }
  }
  // The callbacks heard in all.
  int heard() const { return int(msgs_->types.size()) + cleanup_->calls + clear_->calls; }

  void drive(Callback c, Action a, Path p) {
    // Groups 0: the stages send no request, and a dump ends at once in the cleanup stage.
    make(ns_.name(), 0);
    auto const once = [this, a] {
      if (!acted_) act(a);
    };
    switch (c) {
      case Callback::message: {
        Injector in(*sm_);
        msgs_->action = [once](nlmsghdr*) { once(); };
        // A dump of ours runs: its end would move the stage on.
        sm_->requestDumpStateIs(NetlinkNetNsSm::rdsCouldSendIpRequest);
        ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK) + nlMsg(RTM_NEWADDR) + nlMsg(NLMSG_DONE)));
        ASSERT_TRUE(in.send(nlMsg(RTM_NEWNEIGH)));
        if (p == Path::direct)
          sm_->doServiceNetlinkFd();
        else
          KelTest::runUntil([&] { return acted_ > 0; });
        break;
      }
      case Callback::cleanup:
        cleanup_->action = once;
        if (p == Path::direct) {
          sm_->doResync(false);
        } else {
          sm_->doTriggerResync();
          KelTest::ManualTime::advance(3.0);
          KelTest::runUntil([&] { return acted_ > 0; });
        }
        break;
      case Callback::clear:
        clear_->action = once;
        if (p == Path::direct) {
          sm_->resyncInProgressIs(true);
          sm_->doResync(false);
        } else {
          // An interrupted dump, read by the loop.
          Injector in(*sm_);
          ASSERT_TRUE(in.send(nlMsg(RTM_NEWLINK, NLM_F_DUMP_INTR | NLM_F_MULTI) + nlMsg(RTM_NEWADDR)));
          KelTest::runUntil([&] { return acted_ > 0; });
        }
        break;
    }
  }

  ScratchNs ns_;
  int acted_ = 0;
};

TEST_F(NetlinkSmReentryTest, EveryCallbackMayReleaseDisableOrReconfigureTheMachine) {
  int const open = KelTest::openDescriptors();
  for (Callback c : {Callback::message, Callback::cleanup, Callback::clear}) {
    for (Action a : {Action::drop, Action::disable, Action::takeDescriptor, Action::reopen}) {
      for (Path p : {Path::loop, Path::direct}) {
        SCOPED_TRACE(std::string(text(c)) + " / " + text(a) + (p == Path::loop ? " / loop" : " / direct"));
        KelTest::LiveObjects live;
        acted_ = 0;
        msgs_->types.clear();
        cleanup_->calls = 0;
        clear_->calls = 0;
        drive(c, a, p);
        ASSERT_EQ(acted_, 1);
        if (c == Callback::message && a != Action::disable) {
          // The rest of the datagram, and its end of dump, came from what the client released
          // or replaced: none of it is delivered or acted on.
          EXPECT_EQ(msgs_->types, std::vector<U16>{RTM_NEWLINK});
          if (sm_) {
            EXPECT_EQ(sm_->doneCount(), 0u);
            EXPECT_EQ(sm_->requestDumpState(), NetlinkNetNsSm::rdsCouldSendIpRequest);
          }
        }
        if (sm_ && a == Action::reopen) {
          // The sockets the client opened are the machine's, whatever it was doing.
          EXPECT_GE(sm_->netlinkFd()->descriptor(), 0);
          EXPECT_NE(sm_->netlinkSubscriptionSocket(), -1);
        }
        if (sm_) {
          int const before = heard();
          // Whatever the callback left, the loop goes on without a fault; switched off, the
          // machine is never heard from again.
          KelTest::ManualTime::advance(10.0);
          KelTest::settle();
          if (a == Action::disable) {
            EXPECT_EQ(heard(), before);
          }
        }
        msgs_->action = nullptr;
        cleanup_->action = nullptr;
        clear_->action = nullptr;
        sm_ = nullptr;
        KelTest::settle();
        EXPECT_EQ(KelTest::openDescriptors(), open);
      }
    }
  }
}

}  // namespace
