// The state-machine base on the real timer wheel under manual time, through a small derived
// machine that records its hook calls.
#include <Orvan/TcpSmBase.h>

#include <KelTest/Fixture.h>
#include <KelTest/Time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "TestSm.h"

namespace {

using namespace Orvan;
using testing::HasSubstr;
using TcpTest::Calls;
using TcpTest::TestSm;

// Checks how a TCP state machine turns timer expiry and configuration changes into hook calls.
// Tests build a TestSm on the fixture's wheel_ and config_, arm timers or change settings, let
// manual time pass, then compare the recorded calls with an expected list. The record gathers
// until it is taken, so a check covers what happened since the previous one. Later tests remove
// timers and configurations, release or retire the machine, and let unimplemented base hooks end a
// child process.
IpGenAddrWithMask const host1(IpGenAddr(IpAddr(0x0A000001)), 32);
IpGenAddrWithMask const host2(IpGenAddr(IpAddr(0x0A000002)), 32);

class TcpSmBaseTest : public TcpTest::SmTest {
 protected:
  // Swaps the record with an empty vector, so reading it also clears it. A call left untaken would
  // turn up in the next comparison.
  std::vector<std::string> taken(Kel::Ptr<TestSm> const& sm) {
    std::vector<std::string> v;
    v.swap(*sm->calls);
    return v;
  }
};

using V = std::vector<std::string>;

TEST_F(TcpSmBaseTest, NewTimersReadZeroAndNeverFireFromIt) {
  Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_);
  EXPECT_EQ(sm->retryTimerExpireTime(), 0.0);
  EXPECT_EQ(sm->timeoutTimerExpireTime(), 0.0);
  EXPECT_EQ(sm->retryTimes(), 0u);
  EXPECT_TRUE(sm->initialized());
  EXPECT_EQ(sm->lastOptionsApplied(), TcpSocketOptions::none);
  EXPECT_EQ(sm->timerWheel(), wheel_);
  EXPECT_EQ(sm->tcpConfig(), config_);
  EXPECT_EQ(TcpTest::printed(Kel::Ptr<TcpSmBase const>(sm)), "<TestSm>");
  EXPECT_EQ(TcpTest::printed(Kel::Ptr<TcpSmBase const>()), "NULL");
  // The due time of 0.0 lies far behind the clock, so a wheel that took it for a real deadline
  // would fire during this advance.
  KelTest::ManualTime::advance(100);
  EXPECT_EQ(taken(sm), V{});
  EXPECT_EQ(Kel::activityManager()->armedTimers(), 0u);

  // A bare base keeps both at 0.0 for good.
  Kel::Ptr<TcpSmBase> bare = tcpSmBaseFactory(wheel_, config_);
  // A machine straight from the factory is not initialized, and its unarmed timers go on reading
  // 0.0, not infinity, as time passes.
  EXPECT_FALSE(bare->initialized());
  KelTest::ManualTime::advance(100);
  EXPECT_EQ(bare->retryTimerExpireTime(), 0.0);
  EXPECT_EQ(bare->timeoutTimerExpireTime(), 0.0);
}

// Each step against the due times and retryTimes it leaves, and the hooks that fire.
TEST_F(TcpSmBaseTest, TimerOperations) {
  Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_);
  // Set after the machine was made: the time-out is read when the timer starts, giving 1000 + 30 =
  // 1030 below.
  config_->timeoutIs(30);
  // An expire time reads 0.0 before the first arming and infinity once the timer has fired or been
  // stopped. Otherwise it is the clock, which starts at 1000 here, plus the interval.
  double const inf = Kel::infinity;
  struct Case {
    char const* name;
    std::function<void()> step;
    double retryDue, timeoutDue;  // absolute
    U32 retryTimes;
    V fired;
  };
  // The steps share one machine and one clock, so order matters: each row expects what the earlier
  // rows left. For instance, retryTimes goes from 0 to 3, and adding 0xFFFFFFFF then wraps it to 3
  // - 1 = 2.
  Case const cases[] = {
      {"restart 0 is due now", [&] { sm->restartRetryTimerImpl(0); }, 1000.0, 0.0, 0, {}},
      {"and fires at the next turn", [&] { KelTest::turn(); }, inf, 0.0, 0, {"retry"}},
      {"restart by 2^32-1 s, exactly", [&] { sm->restartRetryTimerImpl(4294967295u); }, 1000.0 + 4294967295.0, 0.0,
       0, {}},
      {"retries counted", [&] { sm->retryTimesInc(3); }, 1000.0 + 4294967295.0, 0.0, 3, {}},
      {"retryTimes wraps", [&] { sm->retryTimesInc(0xFFFFFFFF); }, 1000.0 + 4294967295.0, 0.0, 2, {}},
      {"the time-out from the configuration", [&] { sm->startTimeoutTimer(); }, 1000.0 + 4294967295.0, 1030.0, 2,
       {}},
      {"stopping the time-out keeps retryTimes", [&] { sm->stopTimeoutTimer(); }, 1000.0 + 4294967295.0, inf, 2, {}},
      {"stopping the retry clears it", [&] { sm->stopRetryTimerImpl(); }, inf, inf, 0, {}},
      {"both armed", [&] {
         sm->restartRetryTimerImpl(2);
         // Must come before the start, since a running timer would not show the new value. At
         // clock 1000 the time-out falls due at 1001, ahead of the retry at 1002.
         config_->timeoutIs(1);
         sm->startTimeoutTimerImpl();
       }, 1002.0, 1001.0, 0, {}},
      {"the time-out fires first", [&] { KelTest::ManualTime::advance(1); }, 1002.0, inf, 0, {"timeout"}},
      {"then the retry", [&] { KelTest::ManualTime::advance(1); }, inf, inf, 0, {"retry"}},
      {"a restart re-arms", [&] {
         // The second restart replaces the first: with the clock at 1002 the due time becomes
         // 1003, not 1007, and the next step sees a single retry although 10 seconds pass.
         sm->restartRetryTimerImpl(5);
         sm->restartRetryTimerImpl(1);
       }, 1003.0, inf, 0, {}},
      {"once", [&] { KelTest::ManualTime::advance(10); }, inf, inf, 0, {"retry"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.step();
    EXPECT_EQ(sm->retryTimerExpireTime(), c.retryDue);
    EXPECT_EQ(sm->timeoutTimerExpireTime(), c.timeoutDue);
    EXPECT_EQ(sm->retryTimes(), c.retryTimes);
    EXPECT_EQ(taken(sm), c.fired);
  }
  // Covers the traces of all the steps above. The interval 4294967295 picks out one restart among
  // several, and also shows that it is printed unsigned.
  auto lines = traces_->records("TcpClientServer");
  bool seen = false;
  for (auto const& r : lines) {
    if (r.text.starts_with("virtual void Orvan::TcpSmBase::restartRetryTimerImpl(U32)") &&
        r.text.ends_with(" <TestSm> 4294967295")) {
      seen = true;
      EXPECT_EQ(r.level, 8);
      EXPECT_EQ(r.name, "<unknown>");
    }
  }
  EXPECT_TRUE(seen) << "the location prefix, the text form and the interval";
  // One step stops the retry timer, so a count of 1 also shows that restarting or firing does not
  // go through stopRetryTimerImpl.
  EXPECT_EQ(traces_->count("TcpClientServer", 8, "virtual void Orvan::TcpSmBase::stopRetryTimerImpl()"), 1u);
}

// Without a timer the operations only trace; a timer put back starts from 0.0 again.
TEST_F(TcpSmBaseTest, RemovedTimers) {
  Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_);
  sm->restartRetryTimerImpl(1);
  sm->startTimeoutTimerImpl();
  // Removal hands back the wheel the timer was on and disarms it; a second removal has nothing to
  // give and returns null.
  EXPECT_EQ(sm->retryTimerDel(), wheel_);
  EXPECT_EQ(sm->timeoutTimerDel(), wheel_);
  EXPECT_EQ(sm->retryTimerDel(), nullptr);
  EXPECT_EQ(Kel::activityManager()->armedTimers(), 0u);
  // A non-zero count is needed here, because stopping an existing retry timer would reset it to 0.
  sm->retryTimesIs(4);
  sm->stopRetryTimerImpl();
  EXPECT_EQ(sm->retryTimes(), 4u) << "no timer, nothing stopped";
  sm->restartRetryTimerImpl(1);
  sm->startTimeoutTimerImpl();
  EXPECT_EQ(sm->retryTimerExpireTime(), Kel::infinity);
  EXPECT_EQ(sm->timeoutTimerExpireTime(), Kel::infinity);
  KelTest::ManualTime::advance(5);
  EXPECT_EQ(taken(sm), V{});

  Kel::Ptr<Ost::TimerWheel> other = Ost::TimerWheel::TimerWheelIs();
  sm->retryTimerIs(other);
  EXPECT_EQ(sm->retryTimerExpireTime(), 0.0);
  sm->restartRetryTimerImpl(1);
  // Moving to another wheel keeps the due time: armed at 1005 for one second, the retry still
  // fires at 1006.
  sm->retryTimerIs(wheel_);  // moved, still armed
  KelTest::ManualTime::advance(1);
  EXPECT_EQ(taken(sm), V{"retry"});
  sm->timeoutTimerIs(wheel_);
  // Setting a null wheel acts like removal, so the expire time reads infinity and not the 0.0 of a
  // fresh timer.
  sm->timeoutTimerIs(nullptr);
  EXPECT_EQ(sm->timeoutTimerExpireTime(), Kel::infinity);
}

TEST_F(TcpSmBaseTest, ConfigurationChangesBecomeHooks) {
  Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_);
  config_->md5AuthIs(host1, "one");
  config_->md5AuthIs(host2, "two");
  // Drops whatever the two keys above recorded, so the first case starts from an empty record.
  taken(sm);
  struct Case {
    char const* name;
    std::function<void()> change;
    V calls;
  };
  // Rows run in order on one configuration. Socket option and key changes reach a hook; an
  // unchanged value, or a setting such as the time-out or namespace, does not.
  Case const cases[] = {
      {"txDs", [&] { config_->txDsIs(IpDscp::ipDscpEF); }, {"options"}},
      {"txTtl", [&] { config_->txTtlIs(IpTtl(7)); }, {"options"}},
      {"rxMinTtl", [&] { config_->rxMinTtlIs(IpTtl(9)); }, {"options"}},
      {"options", [&] { config_->optionsIs(TcpSocketOptions::all); }, {"options"}},
      {"options unchanged", [&] { config_->optionsIs(TcpSocketOptions::all); }, {}},
      {"retryInterval", [&] { config_->retryIntervalIs(9); }, {}},
      {"timeout", [&] { config_->timeoutIs(9); }, {}},
      {"maxRetries", [&] { config_->maxRetriesIs(9); }, {}},
      {"networkNamespace", [&] { config_->networkNamespaceIs(NamespaceName("ns1")); }, {}},
      {"a key", [&] { config_->md5AuthIs(host1, "new"); }, {"md5Auth 10.0.0.1/32"}},
      {"every key", [&] { config_->md5AuthDelAll(); }, {"md5Auth 10.0.0.1/32", "md5Auth 10.0.0.2/32"}},
      {"withdrawn", [&] {
         // Changes made while notification is off are not replayed: the next row sees one options
         // call and no md5Auth for the key set here.
         sm->hasNotificationActiveIs(false);
         config_->txDsIs(IpDscp::ipDscpCS1);
         config_->md5AuthIs(host1, "x");
       }, {}},
      {"back", [&] {
         sm->hasNotificationActiveIs(true);
         config_->txDsIs(IpDscp::ipDscpCS2);
       }, {"options"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(taken(sm), c.calls);
  }
  // The getters read the configuration itself, so they show values that triggered no hook,
  // including the key set while notification was off.
  EXPECT_EQ(sm->timeout(), 9u);
  EXPECT_EQ(sm->options(), TcpSocketOptions::all);
  EXPECT_EQ(sm->networkNamespace(), NamespaceName("ns1"));
  EXPECT_EQ(sm->md5Auth(host1), "x");
  EXPECT_EQ(sm->md5Auth(host2), "");
}

TEST_F(TcpSmBaseTest, FollowingAnotherConfigurationOrNone) {
  Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_);
  Kel::Ptr<TcpConfigBase> other = tcpConfigBaseFactory();
  other->timeoutIs(3);
  // Swapping one configuration for another runs the options hook at once, whereas attaching one
  // where there was none, further down, does not.
  sm->tcpConfigIs(other);
  EXPECT_EQ(taken(sm), V{"options"}) << "another configuration may bring other options";
  config_->txDsIs(IpDscp::ipDscpEF);
  EXPECT_EQ(taken(sm), V{});
  EXPECT_EQ(sm->timeout(), 3u);
  EXPECT_EQ(sm->tcpConfigDel(), other);
  other->txDsIs(IpDscp::ipDscpEF);
  EXPECT_EQ(taken(sm), V{});
  // Without a configuration the getters fall back to 0, no options and the default namespace.
  EXPECT_EQ(sm->timeout(), 0u);
  EXPECT_EQ(sm->options(), TcpSocketOptions::none);
  EXPECT_EQ(sm->networkNamespace(), NamespaceName());
  EXPECT_EQ(sm->tcpConfigDel(), nullptr);
  sm->tcpConfigIs(config_);
  EXPECT_EQ(taken(sm), V{}) << "a new observer runs nothing";
  config_->txTtlIs(IpTtl(1));
  EXPECT_EQ(taken(sm), V{"options"});

  Kel::Ptr<TestSm> without = TestSm::make(wheel_, nullptr);
  EXPECT_EQ(without->tcpConfig(), nullptr);
  EXPECT_EQ(without->timeout(), 0u);
  EXPECT_EQ(without->options(), TcpSocketOptions::none);
  EXPECT_EQ(without->networkNamespace(), NamespaceName());
  without->startTimeoutTimerImpl();
  EXPECT_EQ(without->timeoutTimerExpireTime(), 1000.0) << "a time-out of 0 is due at once";
  KelTest::turn();
  EXPECT_EQ(taken(without), V{"timeout"});
}

// Released or retired, the machine is told nothing more, and nothing of it is left behind.
TEST_F(TcpSmBaseTest, NothingFiresOnceReleasedOrRetired) {
  // Declared first, so it is destroyed last, after the call record and the machines made below.
  KelTest::LiveObjects live;
  Calls calls;
  {
    Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_);
    // Shares the machine's call record, so it can still be read once the machine is gone.
    calls = sm->calls;
    sm->restartRetryTimerImpl(1);
    config_->timeoutIs(1);
    sm->startTimeoutTimerImpl();
  }
  EXPECT_EQ(Kel::activityManager()->armedTimers(), 0u);
  KelTest::ManualTime::advance(2);
  config_->txDsIs(IpDscp::ipDscpEF);
  config_->md5AuthIs(host1, "k");
  EXPECT_TRUE(calls->empty());

  Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_);
  sm->restartRetryTimerImpl(1);
  // The machine is still referenced here, so it is retirement and not destruction that must
  // silence both the armed timer and the configuration.
  sm->kelDoZombieReactors(true);
  EXPECT_TRUE(sm->zombie());
  KelTest::ManualTime::advance(2);
  config_->txDsIs(IpDscp::ipDscpCS1);
  EXPECT_EQ(taken(sm), V{});
  sm = nullptr;
}

// The timer hooks of the base do nothing before the machine is initialized.
TEST_F(TcpSmBaseTest, BaseTimerHooksAreInertBeforeInitialized) {
  // The third argument leaves the machine uninitialized and the fourth passes its hooks on to the
  // base. With the third true, as in the death tests below, the same expiries end the process.
  Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_, false, true);
  sm->restartRetryTimerImpl(0);
  sm->startTimeoutTimerImpl();
  KelTest::turn();
  EXPECT_EQ(taken(sm), (V{"retry", "timeout"}));
}

using TcpSmBaseDeathTest = TcpSmBaseTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// is for.
TEST_F(TcpSmBaseDeathTest, UnimplementedHooksStopTheProcess) {
  // The block runs in a child process, so machines made and settings changed inside it leave the
  // parent's fixture as it was.
  EXPECT_DEATH(
      {
        Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_, true, true);
        sm->restartRetryTimerImpl(0);
        KelTest::turn();
      },
      HasSubstr("0 && \"Need to implement handleRetry in derived class\""));
  EXPECT_DEATH(
      {
        Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_, true, true);
        sm->startTimeoutTimerImpl();
        KelTest::turn();
      },
      HasSubstr("0 && \"Need to implement handleTimeout in derived class\""));
  // The bare machine is not initialized, yet a configuration change still reaches the
  // unimplemented hook: the initialized check covers the timer hooks, not these.
  EXPECT_DEATH(
      {
        Kel::Ptr<TcpSmBase> bare = tcpSmBaseFactory(wheel_, config_);
        config_->txDsIs(IpDscp::ipDscpEF);
      },
      HasSubstr("TcpSmBase: 0 && \"Need to implement in derived class\""));
  EXPECT_DEATH(
      {
        Kel::Ptr<TcpSmBase> bare = tcpSmBaseFactory(wheel_, config_);
        config_->md5AuthIs(host1, "k");
      },
      HasSubstr("0 && \"Need to implement in derived class\""));
  // Made without a configuration so that md5Auth hits its check: unlike timeout() and options(),
  // it has no fallback and requires one.
  Kel::Ptr<TcpSmBase> bare = tcpSmBaseFactory(wheel_, nullptr);
  EXPECT_DEATH(bare->handleInitialized(), HasSubstr("0 && \"Need to implement handleInitialized in derived class\""));
  EXPECT_DEATH(bare->af(), HasSubstr("0 && \"Need to implement in derived class\""));
  EXPECT_DEATH(bare->formatDerivedType(), HasSubstr("false && \"must be implemented by derived type\""));
  EXPECT_DEATH(bare->md5Auth(host1), HasSubstr("config() != nullptr"));
}

}  // namespace
