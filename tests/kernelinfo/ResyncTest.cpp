// When the Manager resynchronises and how a resync starts, on manual time: triggers that
// postpone, the periodic resync and its skips, resyncs over resyncs, the environment's
// switches, and the ring records of one resync.
#include "MirrorTestSupport.h"

#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <string>
#include <vector>

namespace {

using MirrorTest::eps;
using MirrorTest::Manager;

class ResyncTest : public MirrorTest::MirrorFixture {
 protected:
  bool finished() const { return !mgr_->resyncInProgress(); }
  double resyncAt() const { return mgr_->resyncHelperSm()->resyncClockTimeMin(); }
};

// Triggers less than the delay apart make one resync, 3 s after the last; a direct resync
// takes the place of a scheduled one; a changed delay applies from the next trigger.
TEST_F(ResyncTest, TriggersPostponeOneResync) {
  make(filledNs());
  int const open = KelTest::openDescriptors();
  mgr_->doTriggerResync();
  EXPECT_EQ(readFd(), -1);
  EXPECT_FALSE(mgr_->resyncInProgress());
  KelTest::ManualTime::advance(2.0);
  mgr_->doTriggerResync();  // no socket left: only schedules
  EXPECT_EQ(traced(3, "closing old netlink socket"), 1u);
  mgr_->resyncHelperSm()->delayBeforeResyncIs(10.0);
  EXPECT_EQ(resyncAt(), Kel::now() + 3.0);
  KelTest::ManualTime::advance(3.0 - eps);
  EXPECT_EQ(mgr_->resyncAttempts(), 0u);
  KelTest::ManualTime::advance(eps);
  EXPECT_EQ(mgr_->resyncAttempts(), 1u);
  EXPECT_EQ(resyncAt(), Kel::infinity);
  ASSERT_TRUE(KelTest::runUntil([&] { return finished(); }));
  EXPECT_EQ(KelTest::openDescriptors(), open);

  mgr_->doTriggerResync();
  EXPECT_EQ(resyncAt(), Kel::now() + 10.0);
  mgr_->doResync(true);
  EXPECT_EQ(resyncAt(), Kel::infinity);
  EXPECT_EQ(mgr_->resyncAttempts(), 2u);
  KelTest::ManualTime::advance(20.0);
  EXPECT_EQ(mgr_->resyncAttempts(), 2u);
  EXPECT_TRUE(finished());
  EXPECT_EQ(KelTest::openDescriptors(), open);
}

// Every 1800 s a Manager that mirrors neighbours schedules a resync, unless one is scheduled or
// runs already; the period runs from each expiry.
TEST_F(ResyncTest, PeriodicResyncAndItsSkips) {
  double const start = Kel::now();
  make(filledNs(), true);
  ASSERT_NE(mgr_->periodicResyncSm(), nullptr);
  EXPECT_EQ(mgr_->periodicResyncSm()->periodicResyncClockTimeMin(), start + 1800);
  KelTest::ManualTime::advance(1800 - eps);
  EXPECT_EQ(resyncAt(), Kel::infinity);
  KelTest::ManualTime::advance(eps);
  EXPECT_EQ(resyncAt(), start + 1803);
  KelTest::ManualTime::advance(3.0);
  EXPECT_EQ(mgr_->resyncAttempts(), 1u);
  ASSERT_TRUE(KelTest::runUntil([&] { return finished(); }));
  EXPECT_EQ(mgr_->periodicResyncSm()->periodicResyncClockTimeMin(), start + 3600);

  // Scheduled already: the deadline stays.
  KelTest::ManualTime::set(start + 3599);
  mgr_->doTriggerResync();
  KelTest::ManualTime::advance(1.0);
  EXPECT_EQ(resyncAt(), start + 3602);
  EXPECT_EQ(mgr_->periodicResyncSm()->periodicResyncClockTimeMin(), start + 5400);
  KelTest::ManualTime::advance(2.0);
  EXPECT_EQ(mgr_->resyncAttempts(), 2u);
  ASSERT_TRUE(KelTest::runUntil([&] { return finished(); }));

  // Running: a partial resync never ends, and the periodic timer skips for ever.
  ::setenv("DOZI_DO_PARTIAL_RESYNC", "", 1);
  mgr_->doResync(false);
  EXPECT_TRUE(mgr_->resyncInProgress());
  KelTest::ManualTime::set(start + 5400);
  KelTest::ManualTime::advance(1800.0);
  EXPECT_EQ(resyncAt(), Kel::infinity);
  EXPECT_EQ(mgr_->resyncAttempts(), 3u);
  EXPECT_EQ(mgr_->periodicResyncSm()->periodicResyncClockTimeMin(), start + 9000);
  EXPECT_EQ(traced(8, "void KernelNetworkInfo::PeriodicResyncSm::handlePeriodicResyncTimeout()"), 4u);

  // Without a neighbour directory there is no periodic resync.
  ::unsetenv("DOZI_DO_PARTIAL_RESYNC");
  make(ns_.name());
  EXPECT_EQ(mgr_->periodicResyncSm(), nullptr);
  KelTest::ManualTime::advance(3600.0);
  EXPECT_EQ(mgr_->resyncAttempts(), 0u);
}

// A resync over a running one starts from a clean state: shadow collections, bookmark and dump
// stage dropped, a new shadow directory.
TEST_F(ResyncTest, ResyncOverResync) {
  make(filledNs());
  int const open = KelTest::openDescriptors();
  ::setenv("DOZI_DO_PARTIAL_RESYNC", "", 1);
  mgr_->doResync(false);
  EXPECT_EQ(traced(3, "performing partial resync in doResync. partialResyncEnvVar="), 1u);
  EXPECT_EQ(traced(3, "returning early from doResync"), 1u);
  EXPECT_TRUE(mgr_->resyncInProgress());
  EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
  EXPECT_EQ(mgr_->netlinkSubscriptionSocket(), -1);
  EXPECT_EQ(KelTest::openDescriptors(), open);
  EXPECT_EQ(mgr_->seq(), 1u);  // no dump
  Kel::Ptr<Arp::NeighborDir> const firstSync = mgr_->neighborDirByDeviceNameDuringSync();
  ASSERT_NE(firstSync, nullptr);
  EXPECT_EQ(firstSync->name(), "syncNd");
  mgr_->interfaceDuringSyncIs(5, KernelNetworkInfo::Interface::InterfaceIs(5));
  mgr_->interfaceByNameDuringSyncIs("v0", 5);
  mgr_->resyncStateIs(KernelNetworkInfo::ResyncState("v0", Orvan::IpAddr(1), Orvan::Ip6Addr()));

  mgr_->doResync(false);
  EXPECT_EQ(traced(3, "resyncing when a resync is already in progress"), 1u);
  EXPECT_EQ(mgr_->interfaceDuringSyncs() + mgr_->interfaceByNameDuringSyncs(), 0u);
  EXPECT_EQ(mgr_->resyncState(), KernelNetworkInfo::ResyncState());
  EXPECT_NE(mgr_->neighborDirByDeviceNameDuringSync(), firstSync);
  EXPECT_EQ(mgr_->resyncAttempts(), 2u);

  // A full resync over one whose dump is outstanding.
  ::unsetenv("DOZI_DO_PARTIAL_RESYNC");
  mgr_->doResync(false);
  EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsCouldSendIpRequest);
  mgr_->doResync(true);
  EXPECT_TRUE(finished());
  EXPECT_EQ(mgr_->resyncAttempts(), 4u);
  EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
  EXPECT_EQ(mgr_->neighborDirByDeviceNameDuringSync(), nullptr);
  EXPECT_EQ(KelTest::openDescriptors(), open);
  EXPECT_EQ(mgr_->interfaceDuringSync(5), nullptr);
  EXPECT_EQ(mgr_->interfaceByNameDuringSync("v0"), 0u);
}

// A dump sequence cut short outside a resync (ENOBUFS in the start-up dump) leaves its stage
// behind; the resync that follows starts a new sequence instead of stopping the process.
TEST_F(ResyncTest, CutShortDumpStartsOver) {
  make(filledNs(), true);
  mgr_->requestDumpStateIs(Manager::rdsCouldSendNeighborRequest);
  mgr_->doTriggerResync();
  KelTest::ManualTime::advance(3.0);
  EXPECT_EQ(traced(3, "ending unfinished dump in rdsCouldSendNeighborRequest"), 1u);
  ASSERT_TRUE(KelTest::runUntil([&] { return finished(); }));
  EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
  EXPECT_GE(readFd(), 0);
}

// Resyncs triggered while their dumps are outstanding lose no descriptor.
TEST_F(ResyncTest, TriggeredResyncsLeakNothing) {
  make(filledNs(), true);
  int const open = KelTest::openDescriptors();
  for (int i = 0; i < 20; ++i) {
    mgr_->doResync(false);
    ASSERT_NE(mgr_->netlinkSubscriptionSocket(), -1);
    mgr_->doTriggerResync();
  }
  EXPECT_EQ(KelTest::openDescriptors(), open);  // the waiting subscription socket
  KelTest::ManualTime::advance(3.0);
  ASSERT_TRUE(KelTest::runUntil([&] { return finished(); }));
  EXPECT_EQ(mgr_->resyncAttempts(), 21u);
  EXPECT_EQ(KelTest::openDescriptors(), open);
  EXPECT_EQ(traced(3, "doCleanupOldState: finishing resync"), 1u);
}

// A trigger parks a pending sweep turn; a turn that finds no socket leaves the resync to the
// one scheduled.
TEST_F(ResyncTest, TriggerParksTheSweep) {
  make(filledNs());
  ::setenv("DOZI_DO_PARTIAL_RESYNC", "", 1);
  mgr_->doResync(false);
  mgr_->resyncHelperSm()->doScheduleCleanup();
  EXPECT_EQ(mgr_->resyncHelperSm()->cleanupClockTimeMin(), Kel::now());
  mgr_->doTriggerResync();
  EXPECT_EQ(mgr_->resyncHelperSm()->cleanupClockTimeMin(), Kel::infinity);
  mgr_->doCleanupOldState();
  EXPECT_EQ(traced(3, "doCleanupOldState: no netlink descriptor"), 1u);
  EXPECT_TRUE(mgr_->resyncInProgress());
  EXPECT_EQ(shared_->resyncCount(), 0u);
}

// DOZI_DUMP_INTR, even empty, counts every message as interrupted and changes nothing else.
TEST_F(ResyncTest, PretendedInterruptionsAreCountedOnly) {
  std::string const& ns = filledNs();
  ::setenv("DOZI_DUMP_INTR", "", 1);
  make(ns);
  EXPECT_TRUE(mgr_->pretendInterrupted());
  EXPECT_EQ(traced(3, "Testing NLM_F_DUMP_INTR handling by pretending message reception. dumpIntrEnvVar="), 1u);
  EXPECT_EQ(mgr_->edumpintrs(), handled("handleNewLinkMessage") + 1);  // and the end
  EXPECT_EQ(flikker_->count(0, "received NLM_F_DUMP_INTR"), mgr_->edumpintrs());
  EXPECT_EQ(mgr_->resyncAttempts(), 0u);
  EXPECT_EQ(mgr_->requestDumpState(), Manager::rdsEnd);
  EXPECT_EQ(resyncAt(), Kel::infinity);
}

// A setter whose resync cannot bind throws to its caller and leaves a resync scheduled.
TEST_F(ResyncTest, SetterPassesTheFailureOn) {
  std::string const& ns = filledNs({});
  EXPECT_EQ(KelTest::inChild([&] {
              make(ns);
              if (!KelTest::refuseSyscall(SYS_bind, EADDRINUSE)) return 90;
              try {
                mgr_->ipInfoIs(true);
                return 1;
              } catch (Kel::ErrnoException const& e) {
                if (e.text() != "bind") return 2;
              }
              if (resyncAt() != Kel::now() + 3.0) return 3;
              return mgr_->resyncInProgress() && mgr_->resyncAttempts() == 1 ? 0 : 4;
            }),
            0);
}

// The ring records of one synchronous resync of a link-only Manager.
TEST_F(ResyncTest, RingRecordsOfOneResync) {
  make(filledNs());
  flikker_->clear();
  mgr_->doResync(true);
  int const fd = readFd();
  EXPECT_EQ(flikker_->texts(3), (std::vector<Kel::String8>{
                                    " starting resync, resyncAttempts() 1",
                                    "doRunRequestDumpSm requestDumpState_= 0",
                                    "doRunRequestDumpSm new requestDumpState_= 1",
                                    "doRunRequestDumpSm requestDumpState_= 1",
                                    "doCleanupOldState: starting: resyncAttempts() 1",
                                    "doCleanupOldState: finishing resync, resyncAttempts() 1",
                                    "doRunRequestDumpSm new requestDumpState_= 4",
                                }));
  std::vector<Kel::String8> const switching = flikker_->texts(7);
  ASSERT_EQ(switching.size(), 2u);
  EXPECT_EQ(switching[0], "Switching netlinkFd to socket descriptor " + std::to_string(fd));
  EXPECT_EQ(switching[1].rfind("Closing previous netlinkFd ", 0), 0u);
  EXPECT_EQ(flikker_->count(1, "SO_RCVBUF before change: size= "), 2u);
  EXPECT_EQ(flikker_->count(1, "requested size of SO_RCVBUFFORCE= "), 2u);
  EXPECT_EQ(flikker_->count(1, "SO_RCVBUF after change: size= "), 2u);
  // Level 8 holds the records of the link messages, which their own tests read.
  for (int level : {0, 2, 4, 5, 6, 9}) EXPECT_EQ(flikker_->texts(level).size(), 0u) << level;
}

}  // namespace
