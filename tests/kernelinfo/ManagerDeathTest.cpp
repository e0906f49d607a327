// The Manager's assertions: callers that break a precondition stop the process, with the
// condition's text in the unit KernelNetworkInfo.
#include "MirrorTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using MirrorTest::Injector;
using MirrorTest::Manager;

// The Manager that inert() makes is also kept in the fixture's mgr_, so a case can prepare it
// through inert() and go on with mgr_; a second inert() would make another one.
class ManagerDeathTest : public MirrorTest::MirrorFixture {
 protected:
  // Without a socket: its namespace is missing.
  Manager::Ptr const& inert(bool neighbours = false) { return make("orvmir-nosuchns", neighbours); }
};

// EXPECT_DEATH runs each act in a child process, so the root, Manager or counts that a case spoils
// are untouched for the next one.
TEST_F(ManagerDeathTest, BrokenPreconditionsStop) {
  struct Case {
    // Must start where the condition's text starts, as the loop puts the message's fixed prefix
    // right before it; a function's name after it tells apart equal conditions checked in several
    // places.
    char const* text;
    std::function<void()> act;
  } const cases[] = {
      {"root()->interfaces() == 0",
       [&] {
         root_->interfaceIs(1);
         KernelNetworkInfo::managerFactory(nullptr, root_, nullptr, nullptr, "orvmir-nosuchns");
       }},
      {"root()->interfaceByNames() == 0",
       [&] {
         // The interface is made on its own and not through the root, so interfaces() stays 0 and
         // the check on the name index is the one that fails.
         root_->interfaceByNameIs("v0", KernelNetworkInfo::Interface::InterfaceIs(1));
         KernelNetworkInfo::managerFactory(nullptr, root_, nullptr, nullptr, "orvmir-nosuchns");
       }},
      {"requestDumpState_ == rdsEnd_",
       [&] {
         // A dump may be requested only from rdsEnd; any other stage stops the process.
         inert()->requestDumpStateIs(Manager::rdsCouldCleanup);
         mgr_->doRequestDump(false);
       }},
      {"Unexpectedly arrived in end state", [&] { inert()->doRunRequestDumpSm(); }},
      {"netlinkFd()", [&] { inert()->doServiceNetlinkFdOnce(); }},
      {"netlinkFd()->descriptor() >= 0",
       [&] {
         // Makes a netlinkFd() without a descriptor number: the null check of the case above would
         // pass, the one on the number fails.
         inert()->netlinkFdIs("netlink");
         mgr_->doServiceNetlinkFdIndefinitely();
       }},
      {"( sd != -1 ) && ( sd2 != -1 )",
       [&] {
         // The pair gives the Manager a socket to read from but no subscription socket, so one of
         // the two numbers is still -1.
         Injector pair(*inert());
         mgr_->doSwitchNetlinkSockets();
       }},
      {"sd != sd2",
       [&] {
         Injector pair(*inert());
         // Both numbers are now valid but equal, which gets past the check for -1 and fails the
         // next.
         mgr_->netlinkSubscriptionSocketIs(mgr_->netlinkFd()->descriptor());
         mgr_->doSwitchNetlinkSockets();
       }},
      {"resyncInProgress()", [&] { inert()->doCleanupOldState(); }},
      {"requestDumpState_ == rdsCouldCleanup_",
       [&] {
         Injector pair(*inert());
         // Gets past the check for a running resync, so that the dump stage is what stops the
         // cleanup.
         mgr_->resyncInProgressIs(true);
         mgr_->doCleanupOldState();
       }},
      {"initialized()",
       [&] {
         inert()->initializedIs(false);
         mgr_->ipInfoIs(true);
       }},
      {"initialized() (handleResyncTimeout",
       [&] {
         // This flag belongs to the helper; the Manager's own stays set.
         inert()->resyncHelperSm()->initializedIs(false);
         mgr_->resyncHelperSm()->handleResyncTimeout();
       }},
      {"arpNeighborSharedData()->neighborDirNumArpRetryEntry() >= neighborDirNumArpRetryEntry()",
       [&] {
         // Raises only the Manager's own count, so its teardown finds the shared count smaller: 0
         // >= 1 fails.
         inert()->neighborDirNumArpRetryEntryIs(1);
         mgr_ = nullptr;
       }},
      {"arpNeighborSharedData()->neighborDirNumIp6NeighborRetryEntry() >= neighborDirNumIp6NeighborRetryEntry()",
       [&] {
         inert()->neighborDirNumIp6NeighborRetryEntryIs(1);
         mgr_ = nullptr;
       }},
      // The Manager stored one entry, which the shared count no longer holds.
      {"arpNeighborSharedData()->neighborDirNumArpEntry() >= numArpEntries",
       [&] {
         // Room for one entry, so that it is stored and counted instead of waiting for a place.
         shared_->maxArpEntriesInNeighborDirByDeviceNameIs(1);
         inert(true)->doAddNeighborEntry("v0", Orvan::EthAddr(), Orvan::IpAddr(1), false, false);
         shared_->neighborDirNumArpEntryIs(0);
         mgr_ = nullptr;
       }},
      {"arpNeighborSharedData()->neighborDirNumIp6NeighborEntry() >= numIp6NeighborEntries",
       [&] {
         shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(1);
         inert(true)->doAddIp6NeighborEntry("v0", Orvan::EthAddr(), Orvan::Ip6Addr(1, 0, 0, 1), false, false);
         shared_->neighborDirNumIp6NeighborEntryIs(0);
         mgr_ = nullptr;
       }},
      {"count <= neighborDirNumArpRetryEntry()",
       [&] {
         // One entry waits and two are taken off: 2 <= 1 fails, where an unchecked subtraction
         // would wrap.
         inert()->neighborDirNumArpRetryEntryInc(1);
         mgr_->neighborDirNumArpRetryEntryDec(2);
       }},
      {"count <= neighborDirNumIp6NeighborRetryEntry()", [&] { inert()->neighborDirNumIp6NeighborRetryEntryDec(1); }},
      {"initialized() (handleMaxArpEntriesInNeighborDirByDeviceNameChange",
       [&] {
         inert()->initializedIs(false);
         mgr_->handleMaxArpEntriesInNeighborDirByDeviceNameChange();
       }},
      {"arpNeighborSharedData() (handleMaxArpEntriesInNeighborDirByDeviceNameChange",
       [&] {
         // Made without shared data but initialized, so the first check of the handler passes and
         // the second fails.
         mgr_ = KernelNetworkInfo::managerFactory(nullptr, root_, nullptr, nullptr, "orvmir-nosuchns");
         mgr_->handleMaxArpEntriesInNeighborDirByDeviceNameChange();
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // HasSubstr compares literally; given as a plain string, the text would be a regular
    // expression, in which its parentheses have a meaning of their own.
    EXPECT_DEATH(c.act(), testing::HasSubstr(std::string("Assertion failed: KernelNetworkInfo: ") + c.text));
  }
}

}  // namespace
