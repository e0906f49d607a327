// Neighbour messages and entries: which state is stored, which removed, and what a link that
// goes takes with it. Apart from the caps and retry lists so that the path a message takes
// reads from the datagram to the directory in one place; both families share it.
#include "MirrorInternal.h"
#include "NeighborFamilies.h"

namespace KernelNetworkInfo {

void Manager::neighborMessageByFamily(nlmsghdr* msg, ndmsg const* nd) {
  KNI_TRACE(8, (msg->nlmsg_type == RTM_NEWNEIGH ? "RTM_NEWNEIGH" : "RTM_DELNEIGH")
                   << " for index " << nd->ndm_ifindex << " with type " << unsigned(nd->ndm_type) << ", flags "
                   << std::hex << unsigned(nd->ndm_flags));
  if (Flikker::isOpen() || trace.enabled(9)) {
    NudText const state(nd->ndm_state);
    KNI_TRACE(9, " state: " << state.view());
    FLIKKER(9, " state: %s", state.view());
  }
  switch (nd->ndm_family) {
    case AF_INET:
      handleIpNeighborMessage(msg);
      break;
    case AF_INET6:
      handleIp6NeighborMessage(msg);
      break;
    default:
      KNI_TRACE(8, "Skipping Neighbor message of family: " << unsigned(nd->ndm_family));
  }
}

void Manager::handleIpNeighborMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  handleFamilyNeighborMessage<ArpFamily>(msg);
}
void Manager::handleIp6NeighborMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  handleFamilyNeighborMessage<Ip6Family>(msg);
}

namespace {

// The attribute walk of a neighbour message: its address and MAC address, each left as it was
// when absent. False, traced, when the message holds no whole NDA_DST, which would file the
// neighbour under 0.0.0.0 or ::.
template <class F>
bool readNeighborAttributes(nlmsghdr* msg, typename F::Addr* addr, Orvan::EthAddr* mac) {
  bool dst = false;
  forEachAttribute<ndmsg>(msg, [&](rtattr* rta) {
    switch (rta->rta_type) {
      case NDA_UNSPEC:
        KNI_TRACE(9, "NDA_UNSPEC");
        break;
      case NDA_DST:
        dst = readAddr(rta, addr);
        KNI_TRACE(9, "NDA_DST: " << *addr);
        break;
      case NDA_LLADDR:
        *mac = Orvan::EthAddr();  // a short one counts as none
        Orvan::getRtaAddr(rta, mac);
        KNI_TRACE(9, "NDA_LLADDR: " << *mac);
        break;
      case NDA_CACHEINFO:
        Orvan::getCacheInfo(rta);
        break;
      case NDA_PROBES:
        KNI_TRACE(9, "NDA_PROBES");
        break;
      default:
        if constexpr (F::ip6)
          KNI_TRACE_RING(1, "Unrecognized type");
        else
          KNI_TRACE(1, "Unrecognized type");
    }
    return true;
  });
  if (!dst)
    KNI_TRACE(1, "Ignoring a neighbor message without a whole NDA_DST, index "
                     << static_cast<ndmsg const*>(NLMSG_DATA(msg))->ndm_ifindex);
  return dst;
}

// A new neighbour in a state that neither stores nor removes it: traced only.
template <class F>
void traceIgnoredState(U16 state, S32 ifIndex, typename F::Addr const& addr, Orvan::EthAddr const& mac) {
  if (state & NUD_NOARP) {
    if constexpr (F::ip6) {
      KNI_TRACE(7, "entry for " << addr << "/" << mac << " is in NOARP state" << " for interface " << ifIndex);
      FLIKKER(7, "entry for %s/%s is in NOARP state for interface %d", TextOf(addr).view(), TextOf(mac).view(),
              ifIndex);
    } else {
      KNI_TRACE(7, "entry for " << addr << "/" << mac << " is in NOARP state");
      FLIKKER(7, "entry for %s/%s is in NOARP state", TextOf(addr).view(), TextOf(mac).view());
    }
  } else if constexpr (F::ip6) {
    KNI_TRACE(1, "don't know what to do with RTM_NEWNEIGH message for state " << state << " for interface " << ifIndex);
    FLIKKER(1, "don't know what to do with RTM_NEWNEIGH message for state %d for interface %d", U32(state), ifIndex);
  } else {
    KNI_TRACE(1, "don't know what to do with RTM_NEWNEIGH message for state " << state);
    FLIKKER(1, "don't know what to do with RTM_NEWNEIGH message for state %d", U32(state));
  }
}

}  // namespace

// The caller made sure that the header and the ndmsg are there.
template <class F>
void Manager::handleFamilyNeighborMessage(nlmsghdr* msg) {
  FLIKKER_BLOCK(F::blockLevel, F::blockName);
  typename F::Addr addr{};
  Orvan::EthAddr mac;
  if (!readNeighborAttributes<F>(msg, &addr, &mac)) return;
  if (msg->nlmsg_type == RTM_DELNEIGH) {
    if constexpr (!F::ip6) {
      KNI_TRACE(5, "got a delete message for " << addr);
      FLIKKER(5, "got a delete message for %s", TextOf(addr).view());
    }
    doRemoveEntry<F>(msg, mac, addr);
  } else if (msg->nlmsg_type == RTM_NEWNEIGH) {
    applyNewNeighbor<F>(msg, addr, mac);
  }
}

// RTM_NEWNEIGH by its state, the first match winning: usable states store the entry, a failed
// or incomplete one removes it, the others are traced.
template <class F>
void Manager::applyNewNeighbor(nlmsghdr* msg, typename F::Addr const& addr, Orvan::EthAddr const& mac) {
  ndmsg const* const nd = static_cast<ndmsg const*>(NLMSG_DATA(msg));
  U16 const state = nd->ndm_state;
  S32 const ifIndex = nd->ndm_ifindex;
  if (state & nudUsable) {
    Kel::Ptr<Interface> const intf = root_->interface(U32(ifIndex));
    if (!intf) {
      KNI_TRACE(1, F::unknownAdd << ifIndex);
      FLIKKER(1, F::unknownAddRing, ifIndex);
      return;
    }
    Kel::String8 const deviceName = intf->ifName();  // a reactor may rename the interface meanwhile
    doAddEntry<F>(deviceName, mac, addr, state & NUD_PERMANENT, true);
  } else if (state & NUD_FAILED) {
    KNI_TRACE(5, "got a message for " << addr << " entry is in FAILED state");
    FLIKKER(5, "got a message for %sentry is in FAILED state", TextOf(addr).view());
    doRemoveEntry<F>(msg, mac, addr);
  } else if (state & NUD_INCOMPLETE) {
    KNI_TRACE(5, "got a message for " << addr << " entry is in INCOMPLETE state");
    FLIKKER(5, "got a message for %sentry is in INCOMPLETE state", TextOf(addr).view());
    doRemoveEntry<F>(msg, mac, addr);
  } else {
    traceIgnoredState<F>(state, ifIndex, addr, mac);
  }
}

void Manager::doAddNeighborEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr, Orvan::IpAddr ipAddr,
                                 bool permanent, bool addToSyncAis) {
  doAddEntry<ArpFamily>(deviceName, ethAddr, ipAddr, permanent, addToSyncAis);
}
void Manager::doAddIp6NeighborEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr,
                                    Orvan::Ip6Addr const& ipAddr, bool permanent, bool addToSyncAis) {
  doAddEntry<Ip6Family>(deviceName, ethAddr, ipAddr, permanent, addToSyncAis);
}

template <class F>
void Manager::doAddEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr, typename F::Addr const& addr,
                         bool permanent, bool addToSyncAis) {
  Kel::Keep const keep(this);
  U32 const count = sharedData_ ? F::stored(*sharedData_) : 0;
  KNI_TRACE(4, F::addLine << deviceName << " ip " << addr << " mac " << ethAddr << F::storedLabel << count
                          << F::waitingLabel << F::waiting(*this));
  FLIKKER(4, F::addRing, TextOf(addr).view(), TextOf(ethAddr).view(), count, F::waiting(*this));
  if (!neighborDir_) {
    countAddNeighNoNeighborDirByDeviceNameInc(1);
    KNI_TRACE(1, F::noDir << countAddNeighNoNeighborDir_);
    FLIKKER(1, F::noDirRing, countAddNeighNoNeighborDir_);
    return;
  }
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  if (!retry) {
    KNI_TRACE_RING(1, F::noRetryDir);
    return;
  }
  // The cap and the counts are the shared entity's: without one nothing is stored.
  Kel::Ptr<ArpNeighborSharedData> const shared = sharedData_;
  if (!shared) {
    KNI_TRACE_RING(1, F::noShared);
    return;
  }
  typename F::Entry const entry = F::entry(addr, ethAddr, permanent);
  bool const newlyWaiting = placeEntry<F>(deviceName, addr, entry, *retry, *shared);
  if (!resyncInProgress_ || !syncNd_) return;
  if (addToSyncAis) {
    F::put(*syncNd_->arpIntfStatusIs(deviceName), entry);
    KNI_TRACE(4, " added sync entry " << addr << " from " << deviceName);
    FLIKKER(4, " added sync entry %s from %s", TextOf(addr).view(), deviceName);
  } else if (newlyWaiting) {
    Kel::Ptr<Arp::ArpIntfStatus> const shadow = syncNd_->arpIntfStatus(deviceName);
    if (!shadow || !F::has(*shadow, addr)) keptMayBeStale();
  }
}

// Where an entry goes: updated in place when stored, stored while its family's shared count is
// below the cap, else waiting in the retry directory. True when it waits anew.
template <class F>
bool Manager::placeEntry(Kel::String8 const& deviceName, typename F::Addr const& addr, typename F::Entry const& entry,
                         Arp::NeighborDir& retry, ArpNeighborSharedData& shared) {
  Kel::Ptr<Arp::ArpIntfStatus> status = neighborDir_->arpIntfStatus(deviceName);
  if (status && F::has(*status, addr)) {
    KNI_TRACE(4, " updating arpEntry# " << F::stored(shared));
    FLIKKER(4, " updating arpEntry# %d", F::stored(shared));
    F::put(*status, entry);
    return false;
  }
  if (F::stored(shared) < F::cap(shared)) {
    status = neighborDir_->arpIntfStatusIs(deviceName);
    U32 const stored = F::storedInc(shared);
    F::heldIs(*this, F::held(*this) + 1);
    KNI_TRACE(4, " adding arpEntry# " << stored);
    FLIKKER(4, " adding arpEntry# %d", stored);
    F::put(*status, entry);
    // Stored or waiting, never both: a copy left waiting would take a freed place for itself.
    if (waitingHas<F>(deviceName, addr)) doDeleteFromRetryList<F>(deviceName, addr);
    return false;
  }
  Kel::Ptr<Arp::ArpIntfStatus> const waiting = retry.arpIntfStatusIs(deviceName);
  bool const known = F::has(*waiting, addr);
  if (known) {
    KNI_TRACE(4, " updating arpRetryEntry# " << F::waiting(*this));
    FLIKKER(4, " updating arpRetryEntry# %d", F::waiting(*this));
  } else {
    retryEntryInc<F>(1);
    KNI_TRACE(4, " adding arpRetryEntry# " << F::waiting(*this));
    FLIKKER(4, " adding arpRetryEntry# %d", F::waiting(*this));
  }
  F::put(*waiting, entry);
  return !known;
}

void Manager::doRemoveIpNeighborEntry(nlmsghdr* const& msg, Orvan::EthAddr const& ethAddr, Orvan::IpAddr ipAddr) {
  doRemoveEntry<ArpFamily>(msg, ethAddr, ipAddr);
}
void Manager::doRemoveIp6NeighborEntry(nlmsghdr* const& msg, Orvan::EthAddr const& ethAddr,
                                       Orvan::Ip6Addr const& ipAddr) {
  doRemoveEntry<Ip6Family>(msg, ethAddr, ipAddr);
}

template <class F>
void Manager::doRemoveEntry(nlmsghdr* msg, Orvan::EthAddr const& ethAddr, typename F::Addr const& addr) {
  Kel::Keep const keep(this);
  KNI_TRACE(4, F::removeName << " " << addr << "  " << ethAddr);
  FLIKKER(4, F::removeRing, TextOf(addr).view(), TextOf(ethAddr).view());
  S32 const ifIndex = static_cast<ndmsg const*>(NLMSG_DATA(msg))->ndm_ifindex;
  Kel::Ptr<Interface> const intf = root_->interface(U32(ifIndex));
  if (!intf) {
    KNI_TRACE(1, "got a remove arp message for unknown interface with ifindex " << ifIndex);
    FLIKKER(1, "got a remove arp message for unknown interface with ifindex %d", ifIndex);
    return;
  }
  Kel::String8 const deviceName = intf->ifName();
  Kel::Ptr<Arp::ArpIntfStatus> const status = neighborDir_ ? neighborDir_->arpIntfStatus(deviceName) : nullptr;
  if (status && F::has(*status, addr)) {
    KNI_TRACE(F::removingLevel, " removing arpEntry " << addr << " from " << deviceName);
    FLIKKER(F::removingLevel, " removing arpEntry %s from %s", TextOf(addr).view(), deviceName);
    F::del(*status, addr);
    storedEntryRemoved<F>(F::countCheck);
    // A copy waiting (one the owner stored itself) would take the place it freed.
    if (waitingHas<F>(deviceName, addr)) doDeleteFromRetryList<F>(deviceName, addr);
    doProcessRetryList<F>();
    if (Kel::Ptr<ArpNeighborSharedData> const shared = sharedData_) F::wake(*shared);
  } else {
    doDeleteFromRetryList<F>(deviceName, addr);
  }
  if (!resyncInProgress_ || !syncNd_) return;
  Kel::Ptr<Arp::ArpIntfStatus> const shadow = syncNd_->arpIntfStatus(deviceName);
  if (!shadow) return;
  F::del(*shadow, addr);
  keptMayBeStale();
  if constexpr (!F::ip6) {
    KNI_TRACE(5, " removed sync entry " << addr << " from " << deviceName);
    FLIKKER(5, " removed sync entry %s from %s", TextOf(addr).view(), deviceName);
  }
}

template <class F>
bool Manager::waitingHas(Kel::String8 const& deviceName, typename F::Addr const& addr) const {
  Kel::Ptr<Arp::NeighborDir> const& retry = F::retryDir(*this);
  Kel::Ptr<Arp::ArpIntfStatus> const status = retry ? retry->arpIntfStatus(deviceName) : nullptr;
  return status && F::has(*status, addr);
}

// Stored entries went: the shared count loses what this Manager counted of them. Entries it
// never counted there (stored by the owner, or before a move to this shared entity) take
// nobody's place: the check's text is traced, and the count stays what the others hold.
template <class F>
void Manager::storedEntryRemoved(char const* check, U32 count) {
  if (!sharedData_ || count == 0) return;
  U32 const counted = std::min(count, F::held(*this));
  F::heldIs(*this, F::held(*this) - counted);
  U32 const shared = F::stored(*sharedData_);
  if (counted < count || shared < counted) KNI_TRACE(0, check);
  F::storedIs(*sharedData_, shared - std::min(shared, counted));
}

// A link went: the neighbour status filed under its name goes too, its entries leave the shared
// counts. Waiting entries stay (the kernel removed them, each with its own message, already).
void Manager::linkNeighborsDel(S32 ifIndex, Kel::String8 const& name) {
  Kel::Ptr<Arp::ArpIntfStatus> const status = neighborDir_ ? neighborDir_->arpIntfStatus(name) : nullptr;
  if (!status) return;
  U32 const arps = status->arpEntries();
  KNI_TRACE(0, "deleting arp intf status for ifIndex=" << ifIndex << " ifName=" << name << ". arpEntrys()=" << arps);
  FLIKKER(0, "deleting arp intf status for ifIndex=%d ifName=%s. arpEntrys()=%d", ifIndex, name, arps);
  storedEntryRemoved<ArpFamily>(ArpFamily::countCheck, arps);
  storedEntryRemoved<Ip6Family>(Ip6Family::countCheck, status->ip6NeighborEntries());
  neighborDir_->arpIntfStatusDel(name);
}

void Manager::linkShadowNeighborsDel(Kel::String8 const& name) {
  if (syncNd_ && syncNd_->arpIntfStatusDel(name)) keptMayBeStale();
  KNI_TRACE(0, " removed arpIntfStatus for ifName " << name);
  FLIKKER(0, " removed arpIntfStatus for ifName %s", name);
}

// Called from the other neighbour units, for both families.
template void Manager::doAddEntry<Manager::ArpFamily>(Kel::String8 const&, Orvan::EthAddr const&, Manager::ArpFamily::Addr const&, bool, bool);
template void Manager::doAddEntry<Manager::Ip6Family>(Kel::String8 const&, Orvan::EthAddr const&, Manager::Ip6Family::Addr const&, bool, bool);

}  // namespace KernelNetworkInfo
