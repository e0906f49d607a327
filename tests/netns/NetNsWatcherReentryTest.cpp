// The namespace watcher under the hostile reactor, a listener of its Root: at each kind of
// change it publishes (a namespace by inode, by name), from its inotify descriptor, from its
// retry clock and at a deletion, the listener drops the watcher's last reference, switches it
// off and takes its descriptor away, or has it set its descriptor up again.
#include "NetnsTestSupport.h"

#include <Orvan/KernelNetNsInfo.h>

#include <KelTest/Hostile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using KelTest::HostileAction;
using KelTest::HostilePhase;
using KernelNetNsInfo::Manager;
using KernelNetNsInfo::Root;
using NetnsTest::ip;
using NetnsTest::run;
using NetnsTest::ScratchNs;

class NetNsWatcherReentryTest : public NetnsTest::NetnsFixture {
 protected:
  using H = KelTest::Hostile<Manager>;

  struct Reactor : KelTest::HostileReactor<Root::NotifieeConst> {
    using HostileReactor::HostileReactor;
    void onNetNs(U32) override { hit(Root::netNsId); }
    void onNetNsByName(Orvan::NamespaceName const&) override { hit(Root::netNsByNameId); }
  };

  void TearDown() override {
    hostile_.reset();
    root_ = nullptr;
    for (auto const& f : files_) ScratchNs::remove(f);
    NetnsFixture::TearDown();
  }
  std::string name(char const* what) {
    files_.push_back("reent" + std::to_string(files_.size()) + what);
    return files_.back();
  }

  void makeHostile() {
    H::Subject s;
    s.make = [this] {
      disabled_ = false;
      root_ = KernelNetNsInfo::rootFactory("netns");
      return KernelNetNsInfo::managerFactory(nullptr, root_);
    };
    s.watch = [this](Manager*, KelTest::HostileRun& run) {
      return Kel::Ptr<Kel::NotifieeBase>(new Reactor(root_.ptr(), run));
    };
    // Two creations wait in the descriptor for one read.
    s.phases[U32(HostilePhase::receive)] = [this](H& h) {
      std::string const a = name("a"), b = name("b");
      ASSERT_TRUE(ip("netns add " + a));
      ASSERT_TRUE(ip("netns add " + b));
      h.waitFor([&] { return root_->netNsByNames() == 2; });
      // Taken away, the descriptor's read is not published on: the first namespace at most.
      if (disabled_) {
        EXPECT_LE(root_->netNss(), 1u);
      }
    };
    // Files that cannot be entered yet, mounted before the clock's retry.
    s.phases[U32(HostilePhase::error)] = [this](H& h) {
      std::string const c = name("c"), d = name("d");
      std::ofstream(NetnsTest::nsPath(c));
      std::ofstream(NetnsTest::nsPath(d));
      h.waitFor([&] { return h.subject()->crudFiles() == 2; });
      for (auto const& n : {c, d}) ASSERT_EQ(run("unshare --net=" + NetnsTest::nsPath(n) + " true").status, 0);
      KelTest::ManualTime::advance(1.0);
      h.waitFor([&] { return h.subject()->crudFiles() == 0; });
    };
    s.phases[U32(HostilePhase::disable)] = [this](H& h) {
      for (auto const& f : files_) ScratchNs::remove(f);
      h.waitFor([&] { return root_->netNsByNames() == 0; });
      if (disabled_) {
        // Switched off, it publishes nothing more.
        U32 const before = root_->netNss();
        ASSERT_TRUE(ip("netns add " + name("late")));
        KelTest::ManualTime::advance(2.0);
        KelTest::settle();
        EXPECT_EQ(root_->netNss(), before);
      }
      if (Manager* m = h.subject()) m->hasNotificationActiveIs(false);
    };
    s.disable = [this](Manager& m) {
      m.hasNotificationActiveIs(false);
      m.netnsFdDel();
      disabled_ = true;
    };
    s.enabled = [](Manager const& m) { return bool(m.netnsFd()); };
    s.reconfigure = [](Manager& m) { m.doInitializeFd(); };
    s.end = [this] {
      for (auto const& f : files_) ScratchNs::remove(f);
      files_.clear();
      if (root_) {
        root_->netNsByNameDelAll();
        root_->netNsDelAll();
      }
      root_ = nullptr;
    };
    hostile_ = std::make_unique<H>(std::move(s));
  }

  Kel::Ptr<Root> root_;
  std::vector<std::string> files_;
  bool disabled_ = false;
  std::unique_ptr<H> hostile_;
};

// Taken away by a listener, the inotify descriptor stayed open; set up again, the old one did.
TEST_F(NetNsWatcherReentryTest, ADescriptorTakenAwayOrReplacedByAListenerIsClosed) {
  makeHostile();
  hostile_->survey();
  hostile_->run({HostilePhase::receive, Root::netNsId, HostileAction::disable});
  hostile_->run({HostilePhase::receive, Root::netNsId, HostileAction::reconfigure});
}

TEST_F(NetNsWatcherReentryTest, EveryPublicationSurvivesEveryAction) {
  makeHostile();
  std::vector<KelTest::HostileCase> const cases = hostile_->survey();
  EXPECT_EQ(cases.size(), 3u * 2 * 3);  // three phases, two collections, three actions
  hostile_->sweep();
}

}  // namespace
