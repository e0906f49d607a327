// Resynchronisation and the sweep after it: a resync reopens the sockets and dumps again, and
// the sweep removes what the dump did not confirm. The sweep runs in turns of a bounded number
// of neighbour removals and resumes at a bookmark, so that a large namespace never blocks the
// loop; each step returns false when its turn ends.
#include "MirrorInternal.h"
#include "NeighborFamilies.h"

namespace KernelNetworkInfo {

// Manager: resynchronisation

void Manager::handleInfoChange() {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleInfoChange()");
  KEL_ASSERT(initialized());
  doResync(true);
}

void Manager::doTriggerResync() {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::doTriggerResync()");
  int const fd = readDescriptor();
  if (fd != -1) KNI_TRACE(3, "closing old netlink socket " << fd);
  closeReadSocket();
  if (!resyncHelperSm_) return;
  resyncHelperSm_->doScheduleResync();
  // A pending sweep turn of the interrupted resync would switch to a socket nobody reads.
  resyncHelperSm_->doCancelScheduledCleanup();
}

void Manager::doResync(bool synchronous) {
  Kel::Keep const keep(this);
  KNI_TRACE(3, "void KernelNetworkInfo::Manager::doResync(bool)" << " synchronous=" << synchronous);
  if (resyncInProgress_) {
    KNI_TRACE(3, "resyncing when a resync is already in progress");
    clearResyncState(this);
  } else if (requestDumpState_ != rdsEnd) {
    // A dump sequence cut short outside a resync (ENOBUFS in the first dump) starts over.
    KNI_TRACE(3, "ending unfinished dump in " << requestDumpState_);
    requestDumpStateIs(rdsEnd);
  }
  resyncAttemptsIs(resyncAttempts_ + 1);
  neighborDirByDeviceNameDuringSyncIs(new Arp::NeighborDir("syncNd"));
  FLIKKER(3, " starting resync, resyncAttempts() %d", resyncAttempts_);
  KNI_TRACE(3, "starting resync, resyncAttempts() " << resyncAttempts_);
  resyncInProgressIs(true);
  if (resyncHelperSm_) {
    resyncHelperSm_->doCancelScheduledResync();
    resyncHelperSm_->doCancelScheduledCleanup();
  }
  char const* const partial = ::secure_getenv("DOZI_DO_PARTIAL_RESYNC");
  if (partial) KNI_TRACE(3, "performing partial resync in doResync. partialResyncEnvVar=" << partial);
  try {
    doInitializeNetlinkSocket(!partial, synchronous);
  } catch (Kel::ErrnoException const&) {
    doTriggerResync();  // the mirror must not stay dead: the next attempt is scheduled
    throw;
  }
  if (readDescriptor() == -1) {
    doTriggerResync();
    return;
  }
  if (partial) {
    doSwitchNetlinkSockets();
    KNI_TRACE(3, "returning early from doResync");
  }
}

// Manager: the sweep after a resync

void clearResyncState(Manager::Ptr const& manager) {
  KNI_TRACE(8, "void KernelNetworkInfo::clearResyncState(KernelNetworkInfo::Manager::Ptr)");
  manager->interfaceDuringSyncDelAll();
  manager->interfaceByNameDuringSyncDelAll();
  manager->neighborDirByDeviceNameDuringSyncIs(nullptr);
  manager->resyncStateIs(ResyncState());
  manager->requestDumpStateIs(Manager::rdsEnd);
}

void Manager::doCleanupOldState() {
  Kel::Keep const keep(this);
  KNI_TRACE(3, "doCleanupOldState: starting: resyncAttempts() " << resyncAttempts_);
  FLIKKER(3, "doCleanupOldState: starting: resyncAttempts() %d", resyncAttempts_);
  KEL_ASSERT_TEXT(resyncInProgress_, "resyncInProgress()");
  // A removal tells the readers, whose reactors may start another resync: it owns the state.
  ResyncMark const mark = resyncMark();
  ResyncState bookmark = resyncState_;
  if (!sweepInterfaces(mark)) return;
  // The retry lists and the neighbour directory; a sweep that stops the turn early returns.
  if (!sweepRetryLists(mark)) return;
  if (neighborDir_) {
    if (!sweepNeighborDir(bookmark, mark)) return;
    sweepStop_ = {};
  }
  retrySwept_ = {};
  linkSwept_ = {};
  finishResync();
}

// The last step of a sweep that went through: the resync ends and the queued events are read.
void Manager::finishResync() {
  if (readDescriptor() == -1) {
    // The resync was triggered again meanwhile: the scheduled one starts afresh.
    KNI_TRACE(3, "doCleanupOldState: no netlink descriptor, the resync is not finished");
    return;
  }
  if (neighborDir_ && sharedData_) sharedData_->resyncCountInc(1);
  KEL_ASSERT_TEXT(requestDumpState_ == rdsCouldCleanup, "requestDumpState_ == rdsCouldCleanup_");
  clearResyncState(this);
  resyncInProgressIs(false);
  FLIKKER(3, "doCleanupOldState: finishing resync, resyncAttempts() %d", resyncAttempts_);
  KNI_TRACE(3, "doCleanupOldState: finishing resync, resyncAttempts() " << resyncAttempts_);
  doSwitchNetlinkSockets();
}

// The sweep's steps over the root: interfaces, their addresses and the by-name index. False
// when the turn ends here.
bool Manager::sweepInterfaces(ResyncMark const& mark) {
  // A resumed turn finds the root as the turn before left it, all confirmed, unless something
  // changed it since: the change counts of the root and of its interfaces tell.
  if (syncNd_ && linkSwept_ == LinkSwept{syncNd_, root_->version(), interfaceVersions()}) return true;
  if (!sweepInterfaceIndex(mark) || !sweepInterfaceNames(mark)) return false;
  linkSwept_ = {syncNd_, root_->version(), interfaceVersions()};
  return true;
}

// Interfaces the dump did not report, and on the others the addresses it did not confirm.
// The by-name entries of removed interfaces are the by-name sweep's.
bool Manager::sweepInterfaceIndex(ResyncMark const& mark) {
  for (Root::InterfaceColl::Iterator it = root_->interfaceIter(); it.valid(); ++it) {
    U32 const ifIndex = it.key();
    Kel::Ptr<Interface> const confirmed = interfaceDuringSync(ifIndex);
    if (!confirmed) {
      KNI_TRACE(1, "removing interface for " << ifIndex);
      FLIKKER(1, "removing interface for %d", ifIndex);
      root_->interfaceDel(it);
      if (resyncStartedSince(mark)) return false;
      continue;
    }
    Kel::Ptr<Interface> const live = it.value();
    if (!sweepAddresses(ifIndex, *live, *confirmed, mark)) return false;
  }
  return true;
}

bool Manager::sweepAddresses(U32 ifIndex, Interface& live, Interface const& confirmed, ResyncMark const& mark) {
  for (Interface::AddrColl::Iterator a = live.addrIter(); a.valid(); ++a) {
    Orvan::IpAddrWithMask const p = a.key();
    if (confirmed.addr(p)) continue;
    KNI_TRACE(5, "removing address " << p << " from " << ifIndex);
    FLIKKER(5, "removing address %s/%d from %d", p.address().stringValue(), p.len(), ifIndex);
    live.addrDel(a);
    if (resyncStartedSince(mark)) return false;
  }
  for (Interface::Addr6Coll::Iterator a = live.addr6Iter(); a.valid(); ++a) {
    Orvan::Ip6AddrWithMask const p = a.key();
    if (confirmed.addr6(p)) continue;
    KNI_TRACE(7, "removing address " << p << "from" << ifIndex);
    FLIKKER(7, "removing address %s/%dfrom%d", p.address().stringValue(), p.len(), ifIndex);
    live.addr6Del(a);
    if (resyncStartedSince(mark)) return false;
    // Flags stay with their address, as the address handler keeps them.
    live.addr6flagsDel(p);
    if (resyncStartedSince(mark)) return false;
  }
  return true;
}

// By-name entries the dump did not confirm. The link handler writes the live and the shadow
// index together, so a confirmed name names one index in both; else a writer outside the
// Manager changed the root.
bool Manager::sweepInterfaceNames(ResyncMark const& mark) {
  for (Root::InterfaceByNameColl::Iterator it = root_->interfaceByNameIter(); it.valid(); ++it) {
    Kel::String8 const& name = it.key();  // readable after the removal too
    U32 const* const confirmed = interfaceByNameDuringSync_.find(name);
    if (!confirmed) {
      KNI_TRACE(1, "removing interfaceByName entry for " << name);
      FLIKKER(1, "removing interfaceByName entry for %s", name);
      root_->interfaceByNameDel(it);
      if (resyncStartedSince(mark)) return false;
      continue;
    }
    U32 const liveIndex = it.value()->ifIndex();
    if (liveIndex != *confirmed) {
      std::cerr << "interface " << name << " has changed ifIndex without being noticed."
                << " IBN=" << liveIndex << " IBNDuringSync=" << *confirmed << std::endl;
      KEL_ASSERT(false && "ifIndex changed");
    }
  }
  return true;
}

U64 Manager::interfaceVersions() const noexcept {
  U64 sum = 0;  // versions only grow, and an interface that comes or goes changes the root's
  for (Root::InterfaceColl::Iterator it = root_->interfaceIter(); it.valid(); ++it) sum += it.value()->version();
  return sum;
}

// Manager: the sweep's steps over the retry lists and the neighbour directory

bool Manager::sweepRetryLists(ResyncMark const& mark) {
  // A resumed turn finds the lists as the turn before left them, every entry confirmed,
  // unless one came since that the shadow does not hold.
  if (syncNd_ && retrySwept_.syncNd == syncNd_ && retrySwept_.epoch == sweepEpoch_) return true;
  U64 const epoch = sweepEpoch_;
  if (!sweepRetryList<ArpFamily>(mark) || !sweepRetryList<Ip6Family>(mark)) return false;
  retrySwept_ = {syncNd_, epoch};
  return true;
}

template <class F>
bool Manager::sweepRetryList(ResyncMark const& mark) {
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  if (!retry) return true;
  for (auto dev = retry->arpIntfStatusIter(); dev.valid(); ++dev) {
    Kel::String8 const& name = dev.key();  // held by the walk through the removals
    Kel::Ptr<Arp::ArpIntfStatus> const shadow = syncNd_ ? syncNd_->arpIntfStatus(name) : nullptr;
    if (!shadow) {
      doDeleteAllFromRetryList<F>(name);
    } else {
      Kel::Ptr<Arp::ArpIntfStatus> const waiting = dev.value();
      Kel::Ptr<Arp::ArpIntfStatus> const stored = neighborDir_ ? neighborDir_->arpIntfStatus(name) : nullptr;
      for (typename F::Iter e = F::first(*waiting); e.valid(); ++e) {
        if (F::has(*shadow, e.key()) && !(stored && F::has(*stored, e.key()))) {
          KNI_TRACE(8, " skipping  " << e.key());
          continue;
        }
        KNI_TRACE(5, " removing " << e.key() << " from " << name);
        FLIKKER(5, " removing %s from %s", TextOf(e.key()).view(), name);
        F::del(*waiting, e);
        retryEntryDec<F>(1);
      }
      if (F::size(*waiting) == 0) {
        KNI_TRACE(5, " empty collection for " << name);
        FLIKKER(5, " empty collection for %s", name);
        retry->arpIntfStatusDel(name);
      }
    }
    if (resyncStartedSince(mark)) return false;
  }
  return true;
}

namespace {

// Where a turn's neighbour sweep starts: at the bookmarked device and its bookmarked entries
// (`arpStart`, `ip6Start`), or at the first device from its first entries.
Arp::NeighborDir::ArpIntfStatusColl::Iterator sweepStartOf(Arp::NeighborDir const& dir, ResyncState const& bookmark,
                                                           Orvan::IpAddr& arpStart, Orvan::Ip6Addr& ip6Start) {
  Arp::NeighborDir::ArpIntfStatusColl::Iterator dev = dir.arpIntfStatusIter();
  if (bookmark.arpIntfStatusBookmark().empty()) return dev;
  arpStart = bookmark.arpEntryBookmark();
  ip6Start = bookmark.neighEntryBookmark();
  KNI_TRACE(3, "arpEntryBookmark=" << arpStart << "neighEntryBookmark=" << ip6Start);
  FLIKKER(3, "arpEntryBookmark=%sneighEntryBookmark=%s", TextOf(arpStart).view(), TextOf(ip6Start).view());
  // Removed by the owner since: from the first device again, which leaves nothing stale.
  if (auto const at = dir.arpIntfStatusIterAt(bookmark.arpIntfStatusBookmark()); at.valid()) return at;
  arpStart = Orvan::IpAddr();
  ip6Start = Orvan::Ip6Addr();
  return dev;
}

// A device's entries of one family from `start` on (from the first for no start, or when the
// bookmarked entry went).
template <class F>
typename F::Iter entriesFrom(Arp::ArpIntfStatus const& status, typename F::Addr const& start) {
  typename F::Iter from = F::isStart(start) ? F::at(status, start) : F::first(status);
  if (!from.valid()) from = F::first(status);
  return from;
}

}  // namespace

bool Manager::sweepNeighborDir(ResyncState& bookmark, ResyncMark const& mark) {
  Kel::Ptr<Arp::NeighborDir> const dir = neighborDir_;
  KNI_TRACE(3, "arpIntfStatusBookmark=" << bookmark.arpIntfStatusBookmark());
  FLIKKER(3, "arpIntfStatusBookmark=%s", bookmark.arpIntfStatusBookmark());
  Orvan::IpAddr arpStart;
  Orvan::Ip6Addr ip6Start;
  U32 burst = 0;
  for (auto dev = sweepStartOf(*dir, bookmark, arpStart, ip6Start); dev.valid(); ++dev) {
    Kel::String8 const& name = dev.key();
    Kel::Ptr<Arp::ArpIntfStatus> const status = dev.value();
    Kel::Ptr<Arp::ArpIntfStatus> const shadow = syncNd_ ? syncNd_->arpIntfStatus(name) : nullptr;
    if (!shadow) {
      if (!sweepStoredEntries<ArpFamily>(name, *status, nullptr, status->arpEntryIter(), bookmark, burst, mark) ||
          !sweepStoredEntries<Ip6Family>(name, *status, nullptr, status->ip6NeighborEntryIter(), bookmark, burst,
                                         mark))
        return false;
      dir->arpIntfStatusDel(dev);
    } else if (!sweepConfirmedDevice(name, *status, *shadow, arpStart, ip6Start, bookmark, burst, mark)) {
      return false;
    }
    arpStart = Orvan::IpAddr();
    ip6Start = Orvan::Ip6Addr();
    if (Kel::Ptr<ArpNeighborSharedData> const shared = sharedData_) {
      shared->maybeDoProcessArpRetryListInc(1);
      shared->maybeDoProcessIp6NeighborRetryListInc(1);
    }
    if (resyncStartedSince(mark)) return false;
  }
  return true;
}

// A device the dump reported: its entries the shadow does not hold go, from the start points
// on. False when the turn ends here.
bool Manager::sweepConfirmedDevice(Kel::String8 const& name, Arp::ArpIntfStatus& status,
                                   Arp::ArpIntfStatus const& shadow, Orvan::IpAddr const& arpStart,
                                   Orvan::Ip6Addr const& ip6Start, ResyncState& bookmark, U32& burst,
                                   ResyncMark const& mark) {
  // Resuming at an IPv6 entry of the device the last turn stopped in: its ARP entries were
  // all kept then, and are unless something changed behind them since.
  bool const arpDone = !ArpFamily::isStart(arpStart) && Ip6Family::isStart(ip6Start) &&
                       sweepStop_.status == &status && sweepStop_.syncNd == syncNd_ &&
                       sweepStop_.version == status.version() && sweepStop_.epoch == sweepEpoch_;
  if (!arpDone && !sweepStoredEntries<ArpFamily>(name, status, &shadow, entriesFrom<ArpFamily>(status, arpStart),
                                                 bookmark, burst, mark))
    return false;
  bookmark.arpEntryBookmarkIs(Orvan::IpAddr());
  if (!sweepStoredEntries<Ip6Family>(name, status, &shadow, entriesFrom<Ip6Family>(status, ip6Start), bookmark,
                                     burst, mark))
    return false;
  bookmark.neighEntryBookmarkIs(Orvan::Ip6Addr());
  return true;
}

// The entries of `status` from `from` on that `shadow` does not hold (all of them without
// one) are removed, each after the stop check. False when the turn ends here.
template <class F>
bool Manager::sweepStoredEntries(Kel::String8 const& name, Arp::ArpIntfStatus& status,
                                 Arp::ArpIntfStatus const* shadow, typename F::Iter from, ResyncState& bookmark,
                                 U32& burst, ResyncMark const& mark) {
  for (typename F::Iter e = std::move(from); e.valid(); ++e) {
    typename F::Addr const addr = e.key();
    if (shadow && F::has(*shadow, addr)) {
      KNI_TRACE(F::keptLevel, "skipping " << addr);
      continue;
    }
    if (maxNeighborUpdateBurstSize_ != 0 && burst >= maxNeighborUpdateBurstSize_) {
      bookmark.arpIntfStatusBookmarkIs(name);
      if (shadow) F::bookmarkIs(bookmark, addr);
      resyncStateIs(bookmark);
      sweepStop_ = {syncNd_, &status, status.version(), sweepEpoch_};
      if (resyncHelperSm_) resyncHelperSm_->doScheduleCleanup();
      return false;
    }
    if (shadow) {
      KNI_TRACE(F::sweepLevel, "removing " << addr << " from " << name);
      FLIKKER(F::sweepLevel, "removing %s from %s", TextOf(addr).view(), name);
    } else {
      KNI_TRACE(F::sweepLevel, F::staleText << addr << " on " << name);
      FLIKKER(F::sweepLevel, F::staleRing, TextOf(addr).view(), name);
    }
    F::del(status, e);
    storedEntryRemoved<F>(shadow ? F::sweepCountCheck : F::countCheck);
    ++burst;
    doProcessRetryList<F>();
    if (resyncStartedSince(mark)) return false;
  }
  return true;
}

}  // namespace KernelNetworkInfo
