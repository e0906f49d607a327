// The shared neighbour caps, the retry lists that hold what a cap turned away, and the refresh
// requests. Kept together because a change of cap, a wake-up counter and a retry list's
// processing must agree on the same counts, which every Manager of the process shares.
#include "ManagerReactors.h"
#include "MirrorInternal.h"
#include "NeighborFamilies.h"

namespace KernelNetworkInfo {

// Manager: the shared caps

void Manager::arpNeighborSharedDataIs(Kel::Ptr<ArpNeighborSharedData> const& data) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::arpNeighborSharedDataIs(KernelNetworkInfo::ArpNeighborSharedData::Ptr)");
  if (data == sharedData_) return;
  if (!data) {
    arpNeighborSharedDataDel();
    return;
  }
  // Once set, it stays set. It relaxes the check in giveBackSharedCounts, since waiting entries
  // counted in an earlier entity may be missing from the new one. Receiving a first entity does
  // not set it.
  movedSharedData_ = movedSharedData_ || sharedData_;
  // What this Manager counted stays in the entity before: none of it in the new one.
  arp_.held = ip6_.held = 0;
  // Stored before the reactor is repointed, because the handlers that notifierIs runs read the
  // caps and counts through this member.
  sharedData_ = data;
  if (!kelArpNeighborSharedData_) {
    kelArpNeighborSharedData_ = new KelArpNeighborSharedData(data, this);
    // A reactor made here does not run its handlers for the new entity, unlike the repointed one
    // below; it acts from the next notification on.
    kelArpNeighborSharedData_->hasNotificationActiveIs(notificationActive_);
    return;
  }
  kelArpNeighborSharedData_->notifierIs(data.ptr());  // runs its handlers
}

Kel::Ptr<ArpNeighborSharedData> Manager::arpNeighborSharedDataDel() {
  movedSharedData_ = movedSharedData_ || sharedData_;
  arp_.held = ip6_.held = 0;
  if (kelArpNeighborSharedData_) {
    // The reactor is silenced and loses its back pointer before the entity is released, so a
    // notification that still reaches it finds no Manager to call.
    kelArpNeighborSharedData_->zombieIs(true);
    kelArpNeighborSharedData_->managerIs(nullptr);
    kelArpNeighborSharedData_ = nullptr;
  }
  return std::move(sharedData_);
}

void Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange() {
  Kel::Keep const keep(this);
  char const* const signature = "void KernelNetworkInfo::Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange()";
  KNI_TRACE(8, signature);
  KEL_ASSERT(initialized());
  KEL_ASSERT(arpNeighborSharedData());
  U32 const arpCap = sharedData_->maxArpEntriesInNeighborDirByDeviceName();
  U32 const ip6Cap = sharedData_->maxIp6NeighborEntriesInNeighborDirByDeviceName();
  KNI_TRACE(3, signature << " maxArpEntriesInNeighborDirByDeviceName=" << arpCap
                         << " maxIp6NeighborEntriesInNeighborDirByDeviceName=" << ip6Cap);
  // A change to either cap arrives here and both are read again. A resync is skipped only when
  // both are 0; with 0 for ARP and 100 for IPv6 it still runs.
  if (arpCap == 0 && ip6Cap == 0) return;
  KNI_TRACE(8, signature << " Setting neighborInfo true");
  doResync(true);
}

// Manager: the retry lists

void Manager::neighborDirNumArpRetryEntryInc(U32 count) { retryEntryInc<ArpFamily>(count); }
void Manager::neighborDirNumArpRetryEntryDec(U32 count) { retryEntryDec<ArpFamily>(count); }
void Manager::neighborDirNumIp6NeighborRetryEntryInc(U32 count) { retryEntryInc<Ip6Family>(count); }
void Manager::neighborDirNumIp6NeighborRetryEntryDec(U32 count) { retryEntryDec<Ip6Family>(count); }

template <class F>
void Manager::retryEntryInc(U32 count) {
  KNI_TRACE(8, F::incSig);
  // The Manager's own count and the shared one move together, since teardown later subtracts the
  // first from the second. Without a shared entity only the own count moves.
  F::waitingIs(*this, F::waiting(*this) + count);
  if (sharedData_) F::sharedWaitingInc(*sharedData_, count);
}

template <class F>
void Manager::retryEntryDec(U32 count) {
  KNI_TRACE(8, F::decSig);
  // Taking away more than this Manager has waiting would wrap its count, so it stops the process.
  // A shared count that is too low is tolerated below.
  KEL_ASSERT_TEXT(count <= F::waiting(*this), F::decCheck);
  F::waitingIs(*this, F::waiting(*this) - count);
  if (!sharedData_) return;
  if (F::sharedWaiting(*sharedData_) >= count) {
    F::sharedWaitingDec(*sharedData_, count);
    return;
  }
  // Counted in the shared entity this Manager watched before: 0, not a wrap.
  KNI_TRACE(0, F::sharedDecCheck);
  F::sharedWaitingIs(*sharedData_, 0);
}

void Manager::doDeleteFromArpRetryList(Kel::String8 const& deviceName, Orvan::IpAddr ipAddr) {
  doDeleteFromRetryList<ArpFamily>(deviceName, ipAddr);
}
void Manager::doDeleteFromIp6NeighborRetryList(Kel::String8 const& deviceName, Orvan::Ip6Addr const& ipAddr) {
  doDeleteFromRetryList<Ip6Family>(deviceName, ipAddr);
}

template <class F>
void Manager::doDeleteFromRetryList(Kel::String8 const& deviceName, typename F::Addr const& addr) {
  Kel::Keep const keep(this);
  U32 const count = sharedData_ ? F::stored(*sharedData_) : 0;
  KNI_TRACE(5, F::delOne << " deleting ipAddr " << addr << " from " << deviceName << " arpEntry# " << count
                         << " arpRetryEntry# " << F::waiting(*this));
  FLIKKER(5, F::delOneRing, TextOf(addr).view(), deviceName, count, F::waiting(*this));
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  if (!retry) {
    KNI_TRACE_RING(1, F::delOneNoDir);
    return;
  }
  Kel::Ptr<Arp::ArpIntfStatus> const status = retry->arpIntfStatus(deviceName);
  if (!status) {
    KNI_TRACE(1, F::delOne << " device not in pending collection: " << deviceName);
    FLIKKER(1, F::delOneNoDevRing, deviceName);
    return;
  }
  // The count drops only when the address was really waiting, which keeps it equal to the number
  // of entries in the retry directory. Deleting an absent address changes no count.
  if (F::has(*status, addr)) {
    F::del(*status, addr);
    retryEntryDec<F>(1);
  }
  // A device without waiting entries loses its place in the directory, so that empty collections
  // do not pile up as devices come and go.
  if (F::size(*status) != 0) return;
  KNI_TRACE(0, " empty collection for " << deviceName);
  FLIKKER(0, " empty collection for %s", deviceName);
  retry->arpIntfStatusDel(deviceName);
}

void Manager::doDeleteAllArpsFromArpRetryList(Kel::String8 const& deviceName) {
  doDeleteAllFromRetryList<ArpFamily>(deviceName);
}
void Manager::doDeleteAllEntriesFromIp6NeighborRetryList(Kel::String8 const& deviceName) {
  doDeleteAllFromRetryList<Ip6Family>(deviceName);
}

template <class F>
void Manager::doDeleteAllFromRetryList(Kel::String8 const& deviceName) {
  Kel::Keep const keep(this);
  U32 const count = sharedData_ ? F::stored(*sharedData_) : 0;
  KNI_TRACE(5, F::delAll << " arpEntry# " << count << " arpRetryEntry# " << F::waiting(*this));
  FLIKKER(5, F::delAllRing, count, F::waiting(*this));
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  if (!retry) {
    KNI_TRACE_RING(0, F::delAllNoDir);
    return;
  }
  Kel::Ptr<Arp::ArpIntfStatus> const status = retry->arpIntfStatus(deviceName);
  if (!status) {
    KNI_TRACE(1, F::delAllNoDev << " device not in pending collection: " << deviceName);
    FLIKKER(1, F::delAllNoDevRing, deviceName);
    return;
  }
  KNI_TRACE(5, " deleting " << F::size(*status) << " retry entries from " << deviceName);
  FLIKKER(5, " deleting %d retry entries from %s", F::size(*status), deviceName);
  // During a resync the addresses are also taken out of the directory being rebuilt, if it knows
  // the device; otherwise the pointer is null and only the retry list changes.
  Kel::Ptr<Arp::ArpIntfStatus> const shadow =
      resyncInProgress_ && syncNd_ ? syncNd_->arpIntfStatus(deviceName) : nullptr;
  for (typename F::Iter e = F::first(*status); e.valid(); ++e) {
    // Copied before the deletion, because the address is still needed for the sync directory and
    // the traces after its entry is gone.
    typename F::Addr const addr = e.key();
    KNI_TRACE(5, " deleting " << addr);
    FLIKKER(5, " deleting %s", TextOf(addr).view());
    F::del(*status, e);
    retryEntryDec<F>(1);
    if (!shadow) continue;
    F::del(*shadow, addr);
    keptMayBeStale();
    KNI_TRACE(5, " removed sync entry " << addr << " from " << deviceName);
    FLIKKER(5, " removed sync entry %s from %s", TextOf(addr).view(), deviceName);
  }
  if (F::size(*status) != 0) return;
  KNI_TRACE(0, " empty collection for " << deviceName);
  FLIKKER(0, " empty collection for %s", deviceName);
  retry->arpIntfStatusDel(deviceName);
}

void Manager::doProcessArpRetryList() { doProcessRetryList<ArpFamily>(); }
void Manager::doProcessIp6NeighborRetryList() { doProcessRetryList<Ip6Family>(); }

template <class F>
void Manager::doProcessRetryList() {
  Kel::Keep const keep(this);
  KNI_TRACE(4, F::processName << " #retryEntry " << F::waiting(*this) << " NS: " << netNs_);
  // Processes at most one waiting entry per call: the first entry of the first device that has
  // any. handleMaybeDoProcessRetryList repeats the call while there is room.
  if (F::waiting(*this) == 0) return;
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  Arp::NeighborDir::ArpIntfStatusColl::Iterator dev;
  if (retry) dev = retry->arpIntfStatusIter();
  while (dev.valid() && F::size(*dev.value()) == 0) ++dev;
  if (!dev.valid()) {
    // Counted entries that wait nowhere: the counts follow the directory, which holds none.
    U32 const counted = F::waiting(*this);
    KNI_TRACE(0, F::processName << ": " << counted << " waiting entries counted, none in the retry directory");
    F::waitingIs(*this, 0);
    if (sharedData_) {
      // Only this Manager's share is taken off. With 10 counted in all and 4 of them from here, 6
      // remain; with 3 counted in all, the minimum brings the count to 0.
      U32 const shared = F::sharedWaiting(*sharedData_);
      F::sharedWaitingIs(*sharedData_, shared - std::min(shared, counted));
    }
    return;
  }
  Kel::String8 const deviceName = dev.key();
  // Name and entry are copied out, since the deletion that follows may remove both the entry and
  // its device's collection from the directory.
  typename F::Entry const entry = F::first(*dev.value()).value();
  // The entry leaves the retry list before it is added again. If the add finds the cap reached, it
  // can then be put back and counted once, not twice.
  doDeleteFromRetryList<F>(deviceName, F::addrOf(entry));
  doAddEntry<F>(deviceName, entry.ethAddr(), F::addrOf(entry), entry.isStatic(), false);
}

void Manager::handleMaybeDoProcessArpRetryList() {
  KNI_TRACE(8, ArpFamily::wakeSig << " Dozi : " << netNs_ << "  neighborDirNumArpRetryEntry " << arp_.waiting
                                  << "  neighborDirNumArpEntry "
                                  << (sharedData_ ? sharedData_->neighborDirNumArpEntry() : 0));
  handleMaybeDoProcessRetryList<ArpFamily>();
}
void Manager::handleMaybeDoProcessIp6NeighborRetryList() {
  KNI_TRACE(8, Ip6Family::wakeSig << " Dozi : " << netNs_);
  handleMaybeDoProcessRetryList<Ip6Family>();
}

template <class F>
void Manager::handleMaybeDoProcessRetryList() {
  Kel::Keep const keep(this);
  // Held locally because the work below may point the Manager at another entity; the loop goes on
  // with the one it started from.
  Kel::Ptr<ArpNeighborSharedData> const shared = sharedData_;
  if (!shared) return;
  // The cap is read once, while the stored count is read again on each pass. With a cap of 100, 98
  // stored and 5 waiting, two entries move and the loop stops at 100 with 3 still waiting.
  U32 const cap = F::cap(*shared);
  while (F::waiting(*this) != 0 && cap > F::stored(*shared)) {
    U32 const waiting = F::waiting(*this);
    U32 const stored = F::stored(*shared);
    doProcessRetryList<F>();
    // Put back (the live cap was lowered meanwhile): another pass would do the same.
    if (F::waiting(*this) == waiting && F::stored(*shared) == stored) break;
  }
}

// Manager: neighbour refresh requests

void Manager::doRefreshIpNeighborEntry(Kel::String8 const& deviceName, Orvan::IpAddr ipAddr) {
  doRefreshEntry<ArpFamily>(deviceName, ipAddr);
}
void Manager::doRefreshIp6NeighborEntry(Kel::String8 const& deviceName, Orvan::Ip6Addr const& ipAddr) {
  doRefreshEntry<Ip6Family>(deviceName, ipAddr);
}

template <class F>
void Manager::doRefreshEntry(Kel::String8 const& deviceName, typename F::Addr const& addr) {
  KNI_TRACE(8, F::refreshSig);
  // The parts are sent as one block and must follow each other without gaps. For IPv4 that is 16 +
  // 12 + 4 + 4 = 36 bytes, for IPv6 16 + 12 + 4 + 16 = 48, which the static_assert compares with
  // the netlink macros.
  struct Request {
    nlmsghdr header;
    ndmsg nd;
    rtattr dst;
    U8 addr[F::addrBytes];
  };
  constexpr U32 rtaLen = RTA_LENGTH(F::addrBytes);
  static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(ndmsg)) + rtaLen);
  KNI_TRACE(8, "rta buffer size=" << rtaLen << " sizeof( reqs )=" << sizeof(Request));
  // The kernel wants an interface index, so a device the mirror does not know cannot be refreshed;
  // the request is traced and dropped before a sequence number is used.
  Kel::Ptr<Interface> const intf = root_->interfaceByName(deviceName);
  if (!intf) {
    KNI_TRACE(1, F::refreshUnknown << deviceName);
    FLIKKER(1, F::refreshUnknownRing, deviceName);
    return;
  }
  Request req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = RTM_NEWNEIGH;
  req.header.nlmsg_flags = NLM_F_REQUEST;  // no acknowledgement: an error reply reaches the loop
  req.header.nlmsg_seq = seq_;
  // Refreshes share the sequence numbers of the dumps. The number is used up before the send, so a
  // failed send leaves a gap, unlike in sendRequest.
  seqInc(1);
  req.nd.ndm_family = F::family;
  req.nd.ndm_ifindex = int(intf->ifIndex());
  req.nd.ndm_state = NUD_REACHABLE;
  // NTF_USE asks the kernel to treat the entry as used, which makes it resolve the address if
  // needed. That is why the request carries a destination but no link-layer address.
  req.nd.ndm_flags = NTF_USE;
  req.nd.ndm_type = 2;  // unread by the kernel for this request
  req.dst.rta_len = rtaLen;
  req.dst.rta_type = NDA_DST;
  F::copyTo(addr, req.addr);
  KNI_TRACE(7, "nlmsg_len=" << req.header.nlmsg_len);
  // Without a socket (none ever opened, or closed for a resync) the send fails with EBADF.
  if (::send(readDescriptor(), &req, sizeof req, 0) < 0) Orvan::throwErrnoException("send");
}

// Called from the other neighbour units, for both families.
template void Manager::retryEntryInc<Manager::ArpFamily>(U32);
// The template bodies stand in this unit alone, so another unit can link only against the
// instances listed here. A template newly called from elsewhere needs its line for both families.
template void Manager::retryEntryDec<Manager::ArpFamily>(U32);
template void Manager::doDeleteFromRetryList<Manager::ArpFamily>(Kel::String8 const&, Manager::ArpFamily::Addr const&);
template void Manager::doDeleteAllFromRetryList<Manager::ArpFamily>(Kel::String8 const&);
template void Manager::doProcessRetryList<Manager::ArpFamily>();
template void Manager::retryEntryInc<Manager::Ip6Family>(U32);
template void Manager::retryEntryDec<Manager::Ip6Family>(U32);
template void Manager::doDeleteFromRetryList<Manager::Ip6Family>(Kel::String8 const&, Manager::Ip6Family::Addr const&);
template void Manager::doDeleteAllFromRetryList<Manager::Ip6Family>(Kel::String8 const&);
template void Manager::doProcessRetryList<Manager::Ip6Family>();

}  // namespace KernelNetworkInfo
