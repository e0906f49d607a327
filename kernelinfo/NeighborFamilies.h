#pragma once
// The IPv4 and IPv6 neighbour paths are one template each over these traits: what differs
// between the families (the entry type, the shared counters, the texts each traces) stands
// here once, so that a mend to the neighbour handling, the caps, the retry lists or the sweep
// reaches both families. Internal to the library; not installed.
#include "MirrorInternal.h"

namespace KernelNetworkInfo {

namespace {

// The usable states: an entry in one of them is stored.
constexpr U16 nudUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
static_assert(nudUsable == 0x9E);

// An address's text on the stack, for a ring record's string.
template <class A>
class TextOf {
 public:
  explicit TextOf(A const& a) noexcept : end_(a.textIs(text_)) {}
  std::string_view view() const noexcept { return {text_, size_t(end_ - text_)}; }

 private:
  char text_[A::textBytesMax];
  char const* end_;
};

// The names of the NUD bits set, from 0x01 up, each after a blank.
class NudText {
 public:
  explicit NudText(U16 state) noexcept {
    static constexpr std::string_view names[] = {" NUD_INCOMPLETE", " NUD_REACHABLE", " NUD_STALE",
                                                 " NUD_DELAY",      " NUD_PROBE",     " NUD_FAILED",
                                                 " NUD_NOARP",      " NUD_PERMANENT"};
    for (unsigned bit = 0; bit < std::size(names); ++bit) {
      if (!(state & (1u << bit))) continue;
      std::memcpy(text_ + len_, names[bit].data(), names[bit].size());
      len_ += names[bit].size();
    }
  }
  std::string_view view() const noexcept { return {text_, len_}; }

 private:
  char text_[128];
  size_t len_ = 0;
};

}  // namespace

struct Manager::ArpFamily {
  using Addr = Orvan::IpAddr;
  using Entry = Arp::ArpEntryStatus;
  using Iter = Arp::ArpIntfStatus::ArpEntryColl::Iterator;
  static constexpr bool ip6 = false;
  static constexpr U8 family = AF_INET;
  static constexpr U32 addrBytes = Orvan::IpAddr::size;

  static Entry entry(Addr a, Orvan::EthAddr const& mac, bool isStatic) { return Entry(a, mac, isStatic); }
  static Addr addrOf(Entry const& e) { return e.ipAddr(); }
  static bool isStart(Addr a) { return a != Addr(); }
  static void bookmarkIs(ResyncState& b, Addr a) { b.arpEntryBookmarkIs(a); }
  static void copyTo(Addr a, U8* out) {
    U32 const nbo = a.valueNbo();
    std::memcpy(out, &nbo, sizeof nbo);
  }
  static bool has(Arp::ArpIntfStatus const& s, Addr a) { return s.arpEntryHas(a); }
  static void put(Arp::ArpIntfStatus& s, Entry const& e) { s.arpEntryIs(e); }
  static void del(Arp::ArpIntfStatus& s, Addr a) { s.arpEntryDel(a); }
  static void del(Arp::ArpIntfStatus& s, Iter const& it) { s.arpEntryDel(it); }
  static U32 size(Arp::ArpIntfStatus const& s) { return s.arpEntries(); }
  static Iter first(Arp::ArpIntfStatus const& s) { return s.arpEntryIter(); }
  static Iter at(Arp::ArpIntfStatus const& s, Addr a) { return s.arpEntryIterAt(a); }

  static U32 stored(ArpNeighborSharedData const& d) { return d.neighborDirNumArpEntry(); }
  static U32 cap(ArpNeighborSharedData const& d) { return d.maxArpEntriesInNeighborDirByDeviceName(); }
  static U32 storedInc(ArpNeighborSharedData& d) { return d.neighborDirNumArpEntryInc(1); }
  static void storedDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumArpEntryDec(n); }
  static void storedIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumArpEntryIs(v); }
  static U32 sharedWaiting(ArpNeighborSharedData const& d) { return d.neighborDirNumArpRetryEntry(); }
  static void sharedWaitingInc(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumArpRetryEntryInc(n); }
  static void sharedWaitingDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumArpRetryEntryDec(n); }
  static void sharedWaitingIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumArpRetryEntryIs(v); }
  static void wake(ArpNeighborSharedData& d) { d.maybeDoProcessArpRetryListInc(1); }

  static Kel::Ptr<Arp::NeighborDir> const& retryDir(Manager const& m) { return m.arpRetryNd_; }
  static U32 waiting(Manager const& m) { return m.numArpRetryEntry_; }
  static void waitingIs(Manager& m, U32 v) { m.numArpRetryEntry_ = v; }
  static U32 held(Manager const& m) { return m.numArpEntryHeld_; }
  static void heldIs(Manager& m, U32 v) { m.numArpEntryHeld_ = v; }

  static constexpr int blockLevel = 4;
  static constexpr char blockName[] = "handleIpNeighborMessage";
  static constexpr char unknownAdd[] = "got a reachable arp message for unknown interface ";
  static constexpr char unknownAddRing[] = "got a reachable arp message for unknown interface %d";
  static constexpr char addName[] = " doAddNeighborEntry: deviceName ";
  static constexpr char storedLabel[] = " neighborDirNumArpEntry() ";
  static constexpr char waitingLabel[] = " neighborDirNumArpRetryEntry() ";
  static constexpr char addRing[] = "doAddNeighborEntry: ip %s mac %s arpEntry# %d arpRetryEntry# %d";
  static constexpr char noDir[] = " doAddNeighborEntry: !neighborDir ";
  static constexpr char noDirRing[] = " doAddNeighborEntry: !neighborDir %d";
  static constexpr char noRetryDir[] = " doAddNeighborEntry: neighborDirRetryEntry is NULL";
  static constexpr char noShared[] = " doAddNeighborEntry: !arpNeighborSharedData";
  static constexpr char removeName[] = "doRemoveIpNeighborEntry";
  static constexpr char removeRing[] = "doRemoveIpNeighborEntry %s %s";
  static constexpr int removingLevel = 5;
  static constexpr char countCheck[] = "arpNeighborSharedData()->neighborDirNumArpEntry()";
  static constexpr char sweepCountCheck[] = "arpNeighborSharedData()->neighborDirNumArpEntry()";
  static constexpr char incSig[] = "void KernelNetworkInfo::Manager::neighborDirNumArpRetryEntryInc(U32)";
  static constexpr char decSig[] = "void KernelNetworkInfo::Manager::neighborDirNumArpRetryEntryDec(U32)";
  static constexpr char decCheck[] = "count <= neighborDirNumArpRetryEntry()";
  static constexpr char sharedDecCheck[] = "arpNeighborSharedData()->neighborDirNumArpRetryEntry() >= count";
  static constexpr char delOne[] = "doDeleteFromArpRetryList";
  static constexpr char delOneRing[] =
      "doDeleteFromArpRetryList deleting ipAddr %s from %s arpEntry# %d arpRetryEntry# %d";
  static constexpr char delOneNoDir[] = "doDeleteFromArpRetryList pending neighborDir is NULL";
  static constexpr char delOneNoDevRing[] = "doDeleteFromArpRetryList device not in pending collection: %s";
  static constexpr char delAll[] = "doDeleteAllArpsFromArpRetryList";
  static constexpr char delAllRing[] = "doDeleteAllArpsFromArpRetryList arpEntry# %d arpRetryEntry# %d";
  static constexpr char delAllNoDir[] = "doDeleteAllArpsFromArpRetryList pending neighborDir is NULL";
  static constexpr char delAllNoDev[] = "doDeleteAllArpsFromArpRetryList";
  static constexpr char delAllNoDevRing[] = "doDeleteAllArpsFromArpRetryList device not in pending collection: %s";
  static constexpr char processName[] = "doProcessArpRetryList";
  static constexpr char wakeSig[] = "void KernelNetworkInfo::Manager::handleMaybeDoProcessArpRetryList()";
  static constexpr char refreshSig[] =
      "void KernelNetworkInfo::Manager::doRefreshIpNeighborEntry(Kel::String8, Orvan::IpAddr)";
  static constexpr char refreshUnknown[] = "no ifIndex for ";
  static constexpr char refreshUnknownRing[] = "no ifIndex for %s";
  static constexpr int keptLevel = 8;
  static constexpr int sweepLevel = 5;
  static constexpr char staleText[] = " removing arp entry for ";
  static constexpr char staleRing[] = " removing arp entry for %s on %s";
};

struct Manager::Ip6Family {
  using Addr = Orvan::Ip6Addr;
  using Entry = Arp::NeighborEntryStatus;
  using Iter = Arp::ArpIntfStatus::Ip6NeighborEntryColl::Iterator;
  static constexpr bool ip6 = true;
  static constexpr U8 family = AF_INET6;
  static constexpr U32 addrBytes = Orvan::Ip6Addr::size;

  static Entry entry(Addr const& a, Orvan::EthAddr const& mac, bool isStatic) { return Entry(a, mac, isStatic); }
  static Addr addrOf(Entry const& e) { return e.ip6Addr(); }
  static bool isStart(Addr const& a) { return !a.isZero(); }
  static void bookmarkIs(ResyncState& b, Addr const& a) { b.neighEntryBookmarkIs(a); }
  static void copyTo(Addr const& a, U8* out) { a.copyToBuffer(out); }
  static bool has(Arp::ArpIntfStatus const& s, Addr const& a) { return s.ip6NeighborEntryHas(a); }
  static void put(Arp::ArpIntfStatus& s, Entry const& e) { s.ip6NeighborEntryIs(e); }
  static void del(Arp::ArpIntfStatus& s, Addr const& a) { s.ip6NeighborEntryDel(a); }
  static void del(Arp::ArpIntfStatus& s, Iter const& it) { s.ip6NeighborEntryDel(it); }
  static U32 size(Arp::ArpIntfStatus const& s) { return s.ip6NeighborEntries(); }
  static Iter first(Arp::ArpIntfStatus const& s) { return s.ip6NeighborEntryIter(); }
  static Iter at(Arp::ArpIntfStatus const& s, Addr const& a) { return s.ip6NeighborEntryIterAt(a); }

  static U32 stored(ArpNeighborSharedData const& d) { return d.neighborDirNumIp6NeighborEntry(); }
  static U32 cap(ArpNeighborSharedData const& d) { return d.maxIp6NeighborEntriesInNeighborDirByDeviceName(); }
  static U32 storedInc(ArpNeighborSharedData& d) { return d.neighborDirNumIp6NeighborEntryInc(1); }
  static void storedDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumIp6NeighborEntryDec(n); }
  static void storedIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumIp6NeighborEntryIs(v); }
  static U32 sharedWaiting(ArpNeighborSharedData const& d) { return d.neighborDirNumIp6NeighborRetryEntry(); }
  static void sharedWaitingInc(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumIp6NeighborRetryEntryInc(n); }
  static void sharedWaitingDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumIp6NeighborRetryEntryDec(n); }
  static void sharedWaitingIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumIp6NeighborRetryEntryIs(v); }
  static void wake(ArpNeighborSharedData& d) { d.maybeDoProcessIp6NeighborRetryListInc(1); }

  static Kel::Ptr<Arp::NeighborDir> const& retryDir(Manager const& m) { return m.ip6RetryNd_; }
  static U32 waiting(Manager const& m) { return m.numIp6NeighborRetryEntry_; }
  static void waitingIs(Manager& m, U32 v) { m.numIp6NeighborRetryEntry_ = v; }
  static U32 held(Manager const& m) { return m.numIp6NeighborEntryHeld_; }
  static void heldIs(Manager& m, U32 v) { m.numIp6NeighborEntryHeld_ = v; }

  static constexpr int blockLevel = 6;
  static constexpr char blockName[] = "handleIp6NeighborMessage";
  static constexpr char unknownAdd[] = "got a reachable ipv6 neigh message for unknown interface ";
  static constexpr char unknownAddRing[] = "got a reachable ipv6 neigh message for unknown interface %d";
  static constexpr char addName[] = " doAddIp6NeighborEntry: deviceName ";
  static constexpr char storedLabel[] = " neighborDirNumIp6NeighborEntry() ";
  static constexpr char waitingLabel[] = " neighborDirNumIp6NeighborRetryEntry() ";
  static constexpr char addRing[] = "doAddIp6NeighborEntry: ip %s mac %s arpEntry# %d arpRetryEntry# %d";
  static constexpr char noDir[] = " doAddIp6NeighborEntry: !neighborDir ";
  static constexpr char noDirRing[] = " doAddIp6NeighborEntry: !neighborDir %d";
  static constexpr char noRetryDir[] = " doAddIp6NeighborEntry: neighborDirRetryEntry is NULL";
  static constexpr char noShared[] = " doAddIp6NeighborEntry: !arpNeighborSharedData";
  static constexpr char removeName[] = "doRemoveIp6NeighborEntry";
  static constexpr char removeRing[] = "doRemoveIp6NeighborEntry %s %s";
  static constexpr int removingLevel = 7;
  static constexpr char countCheck[] = "arpNeighborSharedData()->neighborDirNumIp6NeighborEntry()";
  static constexpr char sweepCountCheck[] = "arpNeighborSharedData()-> neighborDirNumIp6NeighborEntry()";
  static constexpr char incSig[] = "void KernelNetworkInfo::Manager::neighborDirNumIp6NeighborRetryEntryInc(U32)";
  static constexpr char decSig[] = "void KernelNetworkInfo::Manager::neighborDirNumIp6NeighborRetryEntryDec(U32)";
  static constexpr char decCheck[] = "count <= neighborDirNumIp6NeighborRetryEntry()";
  static constexpr char sharedDecCheck[] = "arpNeighborSharedData()->neighborDirNumIp6NeighborRetryEntry() >= count";
  static constexpr char delOne[] = "doDeleteFromIp6NeighborRetryList";
  static constexpr char delOneRing[] =
      "doDeleteFromIp6NeighborRetryList deleting ipAddr %s from %s arpEntry# %d arpRetryEntry# %d";
  static constexpr char delOneNoDir[] = "doDeleteFromIp6NeighborRetryList pending neighborDir is NULL";
  static constexpr char delOneNoDevRing[] = "doDeleteFromIp6NeighborRetryList device not in pending collection: %s";
  static constexpr char delAll[] = " doDeleteAllEntriesFromIp6NeighborRetryList: ";
  static constexpr char delAllRing[] =
      " doDeleteAllEntriesFromIp6NeighborRetryList:  ip6NeighborEntry# %d ip6NeighborRetryEntry# %d";
  static constexpr char delAllNoDir[] = " doDeleteAllEntriesFromIp6NeighborRetryList: neighborDir is NULL";
  static constexpr char delAllNoDev[] = "doDeleteAllEntriesFromIp6NeighborRetryList";
  static constexpr char delAllNoDevRing[] =
      "doDeleteAllEntriesFromIp6NeighborRetryList device not in pending collection: %s";
  static constexpr char processName[] = "doProcessIp6NeighborRetryList";
  static constexpr char wakeSig[] = "void KernelNetworkInfo::Manager::handleMaybeDoProcessIp6NeighborRetryList()";
  static constexpr char refreshSig[] =
      "void KernelNetworkInfo::Manager::doRefreshIp6NeighborEntry(Kel::String8, const Orvan::Ip6Addr&)";
  static constexpr char refreshUnknown[] = "intf not found for device ";
  static constexpr char refreshUnknownRing[] = "intf not found for device %s";
  static constexpr int keptLevel = 1;
  static constexpr int sweepLevel = 7;
  static constexpr char staleText[] = " removing arpEntry for ";
  static constexpr char staleRing[] = " removing arpEntry for %s on %s";
};

}  // namespace KernelNetworkInfo
