// The namespace watcher under a hostile listener of its Root: at each kind of change it
// publishes (a namespace by inode, by name), from its inotify descriptor and from its retry
// clock, the listener drops the watcher's last reference, switches it off, takes its
// descriptor away or has it set up its descriptor again. Nothing is used after it is freed, no
// descriptor is left, and a watcher released or moved to a new descriptor publishes nothing
// more of what it read before.
#include "NetnsTestSupport.h"

#include <Orvan/KernelNetNsInfo.h>

#include <KelTest/Fixture.h>
#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using KernelNetNsInfo::Manager;
using KernelNetNsInfo::Root;
using NetnsTest::ip;
using NetnsTest::run;
using NetnsTest::ScratchNs;

struct Hostile : Root::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onNetNs(U32) override { heard(false); }
  void onNetNsByName(Orvan::NamespaceName const&) override { heard(true); }
  void heard(bool byName) {
    ++changes;
    if (byName != wantByName || acted++) return;
    act();
    after = changes;
  }
  bool wantByName = false;
  std::function<void()> act;
  int acted = 0;
  int changes = 0;
  int after = 0;  // the changes heard up to the action's end
};

class NetNsWatcherReentryTest : public NetnsTest::NetnsFixture {
 protected:
  void TearDown() override {
    for (auto const& f : files_) ScratchNs::remove(f);
    NetnsFixture::TearDown();
  }
  void touch(std::string const& name) {
    files_.push_back(name);
    std::ofstream(NetnsTest::nsPath(name));
  }
  static bool mountNs(std::string const& name) {
    return run("unshare --net=" + NetnsTest::nsPath(name) + " true").status == 0;
  }
  std::vector<std::string> files_;
};

TEST_F(NetNsWatcherReentryTest, ARootListenerMayReleaseDisableOrReconfigureTheWatcher) {
  int const open = KelTest::openDescriptors();
  char const* const actions[] = {"drop", "disable", "take descriptor", "set up again"};
  int n = 0;
  for (bool byClock : {false, true}) {
    for (bool byName : {false, true}) {
      for (std::string const action : actions) {
        SCOPED_TRACE(std::string(byClock ? "retry clock" : "inotify") + (byName ? " / netNsByName / " : " / netNs / ") +
                     action);
        KelTest::LiveObjects live;
        {
          Kel::Ptr<Root> root = KernelNetNsInfo::rootFactory("netns");
          Kel::Ptr<Manager> manager = KernelNetNsInfo::managerFactory(nullptr, root);
          Kel::Ptr<Hostile> h = new Hostile(root.ptr());
          h->wantByName = byName;
          h->act = [&] {
            if (action == "drop") manager = nullptr;
            if (action == "disable") manager->hasNotificationActiveIs(false);
            if (action == "take descriptor") manager->netnsFdDel();
            if (action == "set up again") manager->doInitializeFd();
          };
          std::string const a = "reent" + std::to_string(++n) + "a", b = "reent" + std::to_string(n) + "b";
          files_.push_back(a);
          files_.push_back(b);
          if (byClock) {
            // Files that cannot be entered yet, mounted before the clock's retry.
            touch(a);
            touch(b);
            ASSERT_TRUE(KelTest::runUntil([&] { return manager->crudFiles() == 2; }));
            ASSERT_TRUE(mountNs(a));
            ASSERT_TRUE(mountNs(b));
            KelTest::ManualTime::advance(1.0);
          } else {
            // Both creations wait in the descriptor for one read.
            ASSERT_TRUE(ip("netns add " + a));
            ASSERT_TRUE(ip("netns add " + b));
          }
          ASSERT_TRUE(KelTest::runUntil([&] { return h->acted > 0; }));
          KelTest::settle();
          if (action == "drop" || action == "take descriptor") {
            EXPECT_EQ(h->changes, h->after) << "published after the action";
          }
          if (action == "disable") {
            int const before = h->changes;
            ScratchNs later("reentlate");
            ASSERT_TRUE(ip("netns add " + later.name()));
            KelTest::ManualTime::advance(2.0);
            KelTest::settle();
            EXPECT_EQ(h->changes, before) << "published while switched off";
          }
          h = nullptr;
          manager = nullptr;
          root = nullptr;
        }
        KelTest::settle();
        EXPECT_EQ(KelTest::openDescriptors(), open);
      }
    }
  }
}

}  // namespace
