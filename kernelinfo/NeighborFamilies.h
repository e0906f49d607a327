/*
 * Supplies the compile-time policy that Manager's neighbour templates take as F: a call such as
 * F::has or F::stored resolves to the ARP or the IPv6 member without a virtual call. Each policy
 * joins two bases, one reaching the Manager's own counts and retry directory through a member
 * pointer, the other building whole trace and ring strings from the family's names. The Manager's
 * held and the shared entity's stored are separate numbers, and no function here moves both, so
 * placeEntry and storedEntryRemoved change them as a pair. The address and state formatters write
 * to stack buffers, so their views die with them.
 */
#pragma once
// The IPv4 and IPv6 neighbour paths are one template each over these traits: what differs
// between the families (the entry type, the shared counters, the names their texts are made
// of) stands here once, so that a mend to the neighbour handling, the caps, the retry lists,
// the sweep or a text of theirs reaches both families. Internal to the library; not installed.
#include "MirrorInternal.h"

namespace KernelNetworkInfo {

namespace {

// The usable states: an entry in one of them is stored.
constexpr U16 nudUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
// 0x02 + 0x04 + 0x08 + 0x10 + 0x80. Left out are INCOMPLETE (0x01) and FAILED (0x20), which
// applyNewNeighbor turns into a removal, and NOARP (0x40), which it only traces.
static_assert(nudUsable == 0x9E);

// An address's text on the stack, for a ring record's string.
template <class A>
class TextOf {
 public:
  // textIs writes into text_ and returns the end of what it wrote. That end points into this very
  // object, so a copy would still refer to the original's buffer.
  explicit TextOf(A const& a) noexcept : end_(a.textIs(text_)) {}
  // The length comes from end_, so no terminating NUL is relied on. Used on a temporary, the view
  // is valid until the end of the full expression.
  std::string_view view() const noexcept { return {text_, size_t(end_ - text_)}; }

 private:
  char text_[A::textBytesMax];
  char const* end_;
};

// The names of the NUD bits set, from 0x01 up, each after a blank.
class NudText {
 public:
  // State 0x82 has bits 1 and 7 set and gives " NUD_REACHABLE NUD_PERMANENT". State 0 gives an
  // empty view, and bits above 0x80 are passed over.
  explicit NudText(U16 state) noexcept {
    // The position in the table is the bit number, so the order has to follow the kernel's NUD
    // values.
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
  // The loop checks no bound: all eight names together take 94 characters, which fits. A longer
  // table needs this size worked out again.
  char text_[128];
  size_t len_ = 0;
};

}  // namespace

// The families' trace and ring texts. What each family names (its operations, counters and
// irregular texts) stands in its struct; the texts every family writes in one form around
// those names are made from them once, in FamilyTexts.
namespace neighborTexts {

// A text joined from pieces at compile time, for a trace, a ring record's format or a check.
template <size_t N>
struct Joined {
  // N counts the terminating NUL, which lets the text pass as an ordinary C string.
  char text[N];
  constexpr operator char const*() const noexcept { return text; }
  friend std::ostream& operator<<(std::ostream& os, Joined const& j) { return os << j.text; }
};
// Each literal's N includes its own NUL, so the size drops one per piece and adds one for the end.
// For addLine of ARP the pieces are 2, 19 and 14: 35 - 3 + 1 = 33, that is 32 characters and a
// NUL.
template <size_t... N>
consteval Joined<(N + ...) - sizeof...(N) + 1> join(char const (&... pieces)[N]) {
  // The braces zero the array, and this is where the final NUL comes from: the copying below
  // leaves every piece's NUL out.
  Joined<(N + ...) - sizeof...(N) + 1> j{};
  // The comma fold runs left to right, so each piece starts where the one before it ended.
  size_t at = 0;
  ((std::copy_n(pieces, N - 1, j.text + at), at += N - 1), ...);
  return j;
}

struct ArpTexts {
  static constexpr int blockLevel = 4;
  static constexpr char blockName[] = "handleIpNeighborMessage";
  static constexpr char addName[] = "doAddNeighborEntry";
  static constexpr char storedName[] = "neighborDirNumArpEntry";
  static constexpr char waitingName[] = "neighborDirNumArpRetryEntry";
  // Ends in a blank because the interface index follows directly, both in the trace and in
  // unknownAddRing.
  static constexpr char unknownAdd[] = "got a reachable arp message for unknown interface ";
  static constexpr char removeName[] = "doRemoveIpNeighborEntry";
  static constexpr int removingLevel = 5;
  // Spelled out although countCheck yields the same text for ARP: the IPv6 one has a blank after
  // the arrow, which the shared form could not give.
  static constexpr char sweepCountCheck[] = "arpNeighborSharedData()->neighborDirNumArpEntry()";
  static constexpr char delOne[] = "doDeleteFromArpRetryList";
  static constexpr char delAll[] = "doDeleteAllArpsFromArpRetryList";
  static constexpr char delAllRing[] = "doDeleteAllArpsFromArpRetryList arpEntry# %d arpRetryEntry# %d";
  static constexpr char delAllNoDir[] = "doDeleteAllArpsFromArpRetryList pending neighborDir is NULL";
  static constexpr char delAllNoDev[] = "doDeleteAllArpsFromArpRetryList";
  static constexpr char processName[] = "doProcessArpRetryList";
  // A signature held as plain text. The compiler does not tie it to the function, so a rename or a
  // changed parameter has to be carried over by hand.
  static constexpr char wakeSig[] = "void KernelNetworkInfo::Manager::handleMaybeDoProcessArpRetryList()";
  static constexpr char refreshSig[] =
      "void KernelNetworkInfo::Manager::doRefreshIpNeighborEntry(Kel::String8, Orvan::IpAddr)";
  static constexpr char refreshUnknown[] = "no ifIndex for ";
  static constexpr int keptLevel = 8;
  static constexpr int sweepLevel = 5;
  static constexpr char staleText[] = " removing arp entry for ";
};

struct Ip6Texts {
  static constexpr int blockLevel = 6;
  static constexpr char blockName[] = "handleIp6NeighborMessage";
  static constexpr char addName[] = "doAddIp6NeighborEntry";
  static constexpr char storedName[] = "neighborDirNumIp6NeighborEntry";
  static constexpr char waitingName[] = "neighborDirNumIp6NeighborRetryEntry";
  static constexpr char unknownAdd[] = "got a reachable ipv6 neigh message for unknown interface ";
  static constexpr char removeName[] = "doRemoveIp6NeighborEntry";
  // doRemoveEntry traces a stored entry's removal at this level, where ARP uses 5.
  static constexpr int removingLevel = 7;
  static constexpr char sweepCountCheck[] = "arpNeighborSharedData()-> neighborDirNumIp6NeighborEntry()";
  static constexpr char delOne[] = "doDeleteFromIp6NeighborRetryList";
  static constexpr char delAll[] = " doDeleteAllEntriesFromIp6NeighborRetryList: ";
  static constexpr char delAllRing[] =
      " doDeleteAllEntriesFromIp6NeighborRetryList:  ip6NeighborEntry# %d ip6NeighborRetryEntry# %d";
  static constexpr char delAllNoDir[] = " doDeleteAllEntriesFromIp6NeighborRetryList: neighborDir is NULL";
  // Kept apart from delAll, whose leading blank and trailing colon would otherwise end up in
  // delAllNoDevRing.
  static constexpr char delAllNoDev[] = "doDeleteAllEntriesFromIp6NeighborRetryList";
  static constexpr char processName[] = "doProcessIp6NeighborRetryList";
  static constexpr char wakeSig[] = "void KernelNetworkInfo::Manager::handleMaybeDoProcessIp6NeighborRetryList()";
  static constexpr char refreshSig[] =
      "void KernelNetworkInfo::Manager::doRefreshIp6NeighborEntry(Kel::String8, const Orvan::Ip6Addr&)";
  static constexpr char refreshUnknown[] = "intf not found for device ";
  static constexpr int keptLevel = 1;
  static constexpr int sweepLevel = 7;
  static constexpr char staleText[] = " removing arpEntry for ";
};

// Deriving from Names makes the raw names and the joined texts reachable through one F. The base
// depends on the template parameter, so its members are not found unqualified and each use needs
// N::.
template <class Names>
struct FamilyTexts : Names {
  using N = Names;
  static constexpr auto addLine = join(" ", N::addName, ": deviceName ");
  static constexpr auto storedLabel = join(" ", N::storedName, "() ");
  static constexpr auto waitingLabel = join(" ", N::waitingName, "() ");
  // doAddEntry passes address, MAC, stored count and waiting count in this order. The device name
  // appears only in the trace made with addLine.
  static constexpr auto addRing = join(N::addName, ": ip %s mac %s arpEntry# %d arpRetryEntry# %d");
  static constexpr auto noDir = join(" ", N::addName, ": !neighborDir ");
  static constexpr auto noDirRing = join(" ", N::addName, ": !neighborDir %d");
  static constexpr auto noRetryDir = join(" ", N::addName, ": neighborDirRetryEntry is NULL");
  static constexpr auto noShared = join(" ", N::addName, ": !arpNeighborSharedData");
  static constexpr auto unknownAddRing = join(N::unknownAdd, "%d");
  static constexpr auto removeRing = join(N::removeName, " %s %s");
  // Not an evaluated condition but the text storedEntryRemoved traces when the counts fall short
  // of what is being removed.
  static constexpr auto countCheck = join("arpNeighborSharedData()->", N::storedName, "()");
  static constexpr auto incSig = join("void KernelNetworkInfo::Manager::", N::waitingName, "Inc(U32)");
  static constexpr auto decSig = join("void KernelNetworkInfo::Manager::", N::waitingName, "Dec(U32)");
  static constexpr auto decCheck = join("count <= ", N::waitingName, "()");
  static constexpr auto sharedDecCheck = join("arpNeighborSharedData()->", N::waitingName, "() >= count");
  static constexpr auto delOneRing = join(N::delOne, " deleting ipAddr %s from %s arpEntry# %d arpRetryEntry# %d");
  static constexpr auto delOneNoDir = join(N::delOne, " pending neighborDir is NULL");
  static constexpr auto delOneNoDevRing = join(N::delOne, " device not in pending collection: %s");
  static constexpr auto delAllNoDevRing = join(N::delAllNoDev, " device not in pending collection: %s");
  static constexpr auto refreshUnknownRing = join(N::refreshUnknown, "%s");
  static constexpr auto staleRing = join(N::staleText, "%s on %s");
};

}  // namespace neighborTexts

// What a Manager keeps of each family, reached through the family's `hold`.
template <class Self>
struct Manager::FamilyBase {
  // Self is still incomplete when this base is instantiated; naming Self::hold works because
  // member bodies are instantiated only on use. The result refers to the Manager's own pointer, so
  // doAddEntry takes a copy to keep the directory alive while it works.
  static Kel::Ptr<Arp::NeighborDir> const& retryDir(Manager const& m) { return (m.*Self::hold).retryNd; }
  static U32 waiting(Manager const& m) { return (m.*Self::hold).waiting; }
  static void waitingIs(Manager& m, U32 v) { (m.*Self::hold).waiting = v; }
  // How many entries of the shared stored count this Manager put there. storedEntryRemoved gives
  // back no more than that: with 5 entries going, held at 3 and the shared count at 10, held
  // becomes 0 and the shared count 7.
  static U32 held(Manager const& m) { return (m.*Self::hold).held; }
  static void heldIs(Manager& m, U32 v) { (m.*Self::hold).held = v; }
};

// The templates use both families through the same names and call shapes, so a member added here
// needs its twin in Ip6Family. What cannot be made alike is chosen with if constexpr on ip6.
struct Manager::ArpFamily : Manager::FamilyBase<Manager::ArpFamily>, neighborTexts::FamilyTexts<neighborTexts::ArpTexts> {
  using Addr = Orvan::IpAddr;
  using Entry = Arp::ArpEntryStatus;
  using Iter = Arp::ArpIntfStatus::ArpEntryColl::Iterator;
  static constexpr bool ip6 = false;
  static constexpr U8 family = AF_INET;
  static constexpr U32 addrBytes = Orvan::IpAddr::size;

  // isStatic receives doAddEntry's permanent, which for a kernel message is the NUD_PERMANENT bit.
  static Entry entry(Addr a, Orvan::EthAddr const& mac, bool isStatic) { return Entry(a, mac, isStatic); }
  static Addr addrOf(Entry const& e) { return e.ipAddr(); }
  static bool isStart(Addr a) { return a != Addr(); }
  static void bookmarkIs(ResyncState& b, Addr a) { b.arpEntryBookmarkIs(a); }
  // out needs room for four bytes but no alignment, thanks to memcpy. The value goes out as
  // valueNbo gives it, with no swap here.
  static void copyTo(Addr a, U8* out) {
    U32 const nbo = a.valueNbo();
    std::memcpy(out, &nbo, sizeof nbo);
  }
  static bool has(Arp::ArpIntfStatus const& s, Addr a) { return s.arpEntryHas(a); }
  // Changes no count. placeEntry calls it for new and known entries alike and does the counting
  // itself, for new ones only.
  static void put(Arp::ArpIntfStatus& s, Entry const& e) { s.arpEntryIs(e); }
  // doRemoveEntry calls this on the resync shadow without asking has first, so it relies on an
  // absent address being accepted.
  static void del(Arp::ArpIntfStatus& s, Addr a) { s.arpEntryDel(a); }
  static void del(Arp::ArpIntfStatus& s, Iter const& it) { s.arpEntryDel(it); }
  static U32 size(Arp::ArpIntfStatus const& s) { return s.arpEntries(); }
  static Iter first(Arp::ArpIntfStatus const& s) { return s.arpEntryIter(); }
  static Iter at(Arp::ArpIntfStatus const& s, Addr a) { return s.arpEntryIterAt(a); }

  static U32 stored(ArpNeighborSharedData const& d) { return d.neighborDirNumArpEntry(); }
  // Whatever the name suggests, placeEntry holds this against the whole shared count, not one
  // device's. With a cap of 100, a new entry is stored at 99 and the next one waits.
  static U32 cap(ArpNeighborSharedData const& d) { return d.maxArpEntriesInNeighborDirByDeviceName(); }
  static U32 storedInc(ArpNeighborSharedData& d) { return d.neighborDirNumArpEntryInc(1); }
  // Sets the count outright. storedEntryRemoved limits its subtraction to the present value
  // beforehand, since a U32 would wrap below zero.
  static void storedIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumArpEntryIs(v); }
  static U32 sharedWaiting(ArpNeighborSharedData const& d) { return d.neighborDirNumArpRetryEntry(); }
  static void sharedWaitingInc(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumArpRetryEntryInc(n); }
  static void sharedWaitingDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumArpRetryEntryDec(n); }
  static void sharedWaitingIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumArpRetryEntryIs(v); }
  // doRemoveEntry calls this after its own doProcessRetryList, so this Manager's retry list is
  // handled before the shared entity is signalled.
  static void wake(ArpNeighborSharedData& d) { d.maybeDoProcessArpRetryListInc(1); }

  // The one link between the family and its part of the Manager: every accessor in FamilyBase goes
  // through it, so pointing it at the wrong member would mix the two families' counts.
  static constexpr FamilyHold Manager::*hold = &Manager::arp_;
};

struct Manager::Ip6Family : Manager::FamilyBase<Manager::Ip6Family>, neighborTexts::FamilyTexts<neighborTexts::Ip6Texts> {
  using Addr = Orvan::Ip6Addr;
  using Entry = Arp::NeighborEntryStatus;
  using Iter = Arp::ArpIntfStatus::Ip6NeighborEntryColl::Iterator;
  static constexpr bool ip6 = true;
  static constexpr U8 family = AF_INET6;
  static constexpr U32 addrBytes = Orvan::Ip6Addr::size;

  static Entry entry(Addr const& a, Orvan::EthAddr const& mac, bool isStatic) { return Entry(a, mac, isStatic); }
  static Addr addrOf(Entry const& e) { return e.ip6Addr(); }
  // The all-zero address is no start, matching the comparison with a default address in ArpFamily.
  static bool isStart(Addr const& a) { return !a.isZero(); }
  static void bookmarkIs(ResyncState& b, Addr const& a) { b.neighEntryBookmarkIs(a); }
  // out must have room for a whole IPv6 address; the ARP twin writes only four bytes, so a shared
  // buffer is sized by the larger.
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
  static void storedIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumIp6NeighborEntryIs(v); }
  static U32 sharedWaiting(ArpNeighborSharedData const& d) { return d.neighborDirNumIp6NeighborRetryEntry(); }
  static void sharedWaitingInc(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumIp6NeighborRetryEntryInc(n); }
  static void sharedWaitingDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumIp6NeighborRetryEntryDec(n); }
  static void sharedWaitingIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumIp6NeighborRetryEntryIs(v); }
  static void wake(ArpNeighborSharedData& d) { d.maybeDoProcessIp6NeighborRetryListInc(1); }

  // Must name ip6_, the counterpart of arp_, for the IPv6 counts and retry directory to stay apart
  // from those of ARP.
  static constexpr FamilyHold Manager::*hold = &Manager::ip6_;
};

}  // namespace KernelNetworkInfo
