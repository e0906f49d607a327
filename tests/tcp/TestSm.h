#pragma once
// A small derived state machine for the tests of the TCP base, which records every hook call
// by name (with baseTimerHooks the timer hooks go on to the base's own), and its fixture.
#include <Orvan/TcpSmBase.h>

#include <KelTest/Fixture.h>

#include <memory>
#include <string>
#include <vector>

namespace TcpTest {

using namespace Orvan;

using Calls = std::shared_ptr<std::vector<std::string>>;

// Records every hook; with baseTimerHooks the timer hooks are the base's own.
class TestSm : public TcpSmBase {
 public:
  static Kel::Ptr<TestSm> make(Kel::Ptr<Ost::TimerWheel> const& wheel, Kel::Ptr<TcpConfigBase const> const& config,
                               bool initialize = true, bool baseTimerHooks = false) {
    Kel::Ptr<TestSm> sm = new TestSm(wheel, config, baseTimerHooks);
    if (initialize) sm->handleInitialized();
    sm->hasNotificationActiveIs(true);
    return sm;
  }
  Calls calls = std::make_shared<std::vector<std::string>>();

  void handleRetry() override {
    calls->push_back("retry");
    if (baseTimerHooks_) TcpSmBase::handleRetry();
  }
  void handleTimeout() override {
    calls->push_back("timeout");
    if (baseTimerHooks_) TcpSmBase::handleTimeout();
  }
  Kel::String8 formatDerivedType() const override { return "<TestSm>"; }
  AddressFamily af() const override { return af_; }
  void afIs(AddressFamily af) { af_ = af; }
  void handleInitialized() override { initializedIs(true); }
  void handleSocketOptions() override { calls->push_back("options"); }
  void handleSocketMd5AuthOption(IpGenAddrWithMask const& key) override {
    calls->push_back("md5Auth " + key.stringValue());
  }

 private:
  TestSm(Kel::Ptr<Ost::TimerWheel> const& wheel, Kel::Ptr<TcpConfigBase const> const& config, bool baseTimerHooks)
      : TcpSmBase(wheel, config), baseTimerHooks_(baseTimerHooks) {}
  bool baseTimerHooks_;
  AddressFamily af_ = AddressFamily::ipv4;
};

// A wheel and a configuration for the machine under test, dropped before the platform's
// end-of-test checks.
class SmTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    wheel_ = Ost::TimerWheel::TimerWheelIs();
    config_ = tcpConfigBaseFactory();
  }
  void TearDown() override {
    wheel_ = nullptr;
    config_ = nullptr;
    PlatformTest::TearDown();
  }
  Kel::Ptr<Ost::TimerWheel> wheel_;
  Kel::Ptr<TcpConfigBase> config_;
};

}  // namespace TcpTest
