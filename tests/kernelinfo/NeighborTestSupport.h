#pragma once
// The neighbour tests of the kernel mirror: crafted neighbour messages handed to a Manager as
// its receive loop would hand them, interfaces written into its root directly, and a resync
// set up by hand for the sweep, with a datagram pair standing in for each socket.
#include "LinkAddrTestSupport.h"

#include <Orvan/ArpTypes.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace NeighborTest {

using KernelNetworkInfo::Manager;

constexpr char missingNs[] = "orvmir-nosuchns";

inline std::string bytesOf(void const* p, size_t n) { return std::string(static_cast<char const*>(p), n); }
// One routing attribute, padded to 4 bytes.
inline std::string attr(U16 type, std::string const& payload) {
  rtattr a{};
  a.rta_len = U16(RTA_LENGTH(payload.size()));
  a.rta_type = type;
  std::string out = bytesOf(&a, sizeof a) + payload;
  out.resize(RTA_ALIGN(out.size()), '\0');
  return out;
}
inline std::string wire(Orvan::IpAddr a) {
  U32 const nbo = a.valueNbo();
  return bytesOf(&nbo, sizeof nbo);
}
inline std::string wire(Orvan::Ip6Addr const& a) {
  U8 b[Orvan::Ip6Addr::size];
  a.copyToBuffer(b);
  return bytesOf(b, sizeof b);
}
inline std::string wire(Orvan::EthAddr const& m) {
  std::string out;
  for (int i = 0; i < 6; ++i) out += char(m.byte(i));
  return out;
}

inline Orvan::IpAddr ip(char const* text) {
  Orvan::IpAddr a;
  a.stringValueIs(text);
  return a;
}
inline Orvan::Ip6Addr ip6(char const* text) {
  Orvan::Ip6Addr a;
  a.stringValueIs(text);
  return a;
}
inline Orvan::EthAddr mac(char const* text) {
  Orvan::EthAddr m;
  m.stringValueIs(text);
  return m;
}

// A neighbour message: header, ndmsg, then the attributes as given.
struct Neigh {
  U16 type = RTM_NEWNEIGH;
  U8 family = AF_INET;
  S32 ifIndex = 7;
  U16 state = NUD_REACHABLE;
  std::string attrs;
  U32 len = 0;  // a shorter length: the header says it, and the bytes end there

  std::string bytes() const {
    ndmsg nd{};
    nd.ndm_family = family;
    nd.ndm_ifindex = ifIndex;
    nd.ndm_state = state;
    std::string m = MirrorTest::nlMsg(type, 0, 0, bytesOf(&nd, sizeof nd) + attrs, len);
    if (len) m.resize(len);
    return m;
  }
};
inline Neigh arpMsg(char const* addr, char const* hw, U16 state = NUD_REACHABLE, U16 type = RTM_NEWNEIGH) {
  return {type, AF_INET, 7, state, attr(NDA_DST, wire(ip(addr))) + attr(NDA_LLADDR, wire(mac(hw)))};
}
inline Neigh ip6Msg(char const* addr, char const* hw, U16 state = NUD_REACHABLE, U16 type = RTM_NEWNEIGH) {
  return {type, AF_INET6, 7, state, attr(NDA_DST, wire(ip6(addr))) + attr(NDA_LLADDR, wire(mac(hw)))};
}

// As the receive loop hands a message over, in a heap buffer of exactly its bytes.
inline void handle(Manager& m, std::string const& msg) { m.handleNeighborMessage(MirrorTest::Held(msg).msg()); }
inline void handle(Manager& m, Neigh const& n) { handle(m, n.bytes()); }

// Managers that mirror neighbours into their own directories, under caps set first; without
// sockets of their own (their namespace is missing) and with their start-up's retry cancelled.
class NeighborFixture : public MirrorTest::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    if (IsSkipped()) return;
    shared_->maxArpEntriesInNeighborDirByDeviceNameIs(100);
    shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(100);
  }
  // The fixture's Manager: dir_, root_ and interface 7 "eth7".
  Manager& mirror() {
    make(missingNs, true);
    mgr_->resyncHelperSm()->doCancelScheduledResync();
    intf(*root_, 7, "eth7");
    traces_->clear();
    flikker_->clear();
    return *mgr_;
  }
  static Kel::Ptr<KernelNetworkInfo::Interface> intf(KernelNetworkInfo::Root& root, U32 index, char const* name) {
    Kel::Ptr<KernelNetworkInfo::Interface> const i = root.interfaceIs(index);
    i->ifNameIs(name);
    root.interfaceByNameIs(name, i);
    return i;
  }
  // Another Manager of the same kind on `dir`, with its own root.
  Manager::Ptr another(Kel::Ptr<Arp::NeighborDir> const& dir, Kel::Ptr<KernelNetworkInfo::Root>* root = nullptr) {
    Kel::Ptr<KernelNetworkInfo::Root> r = KernelNetworkInfo::rootFactory("root");
    Manager::Ptr m = KernelNetworkInfo::managerFactory(nullptr, r, dir, shared_, missingNs);
    m->resyncHelperSm()->doCancelScheduledResync();
    intf(*r, 7, "eth7");
    if (root) *root = r;
    return m;
  }

  static U32 arps(Kel::Ptr<Arp::NeighborDir> const& d, char const* dev = "eth7") {
    Kel::Ptr<Arp::ArpIntfStatus> const s = d ? d->arpIntfStatus(dev) : nullptr;
    return s ? s->arpEntries() : 0;
  }
  static U32 ip6s(Kel::Ptr<Arp::NeighborDir> const& d, char const* dev = "eth7") {
    Kel::Ptr<Arp::ArpIntfStatus> const s = d ? d->arpIntfStatus(dev) : nullptr;
    return s ? s->ip6NeighborEntries() : 0;
  }
  // Every entry of a directory, both families.
  static U32 entries(Kel::Ptr<Arp::NeighborDir> const& d) {
    U32 n = 0;
    for (auto it = d->arpIntfStatusIter(); it.valid(); ++it) n += it.value()->arpEntries() + it.value()->ip6NeighborEntries();
    return n;
  }
};

// Runs `f` once, when the first ARP entry leaves the status it watches.
class OnFirstRemoval : public Arp::ArpIntfStatus::NotifieeConst {
 public:
  OnFirstRemoval(Arp::ArpIntfStatus const* s, std::function<void()> f) : NotifieeConst(s), f_(std::move(f)) {}
  void onArpEntry(Orvan::IpAddr a) override {
    if (fired_ || notifier()->arpEntryHas(a)) return;
    fired_ = true;
    f_();
  }

 private:
  std::function<void()> f_;
  bool fired_ = false;
};

// A Manager's resync after its dump, by hand: the shadow directory, the dump state at the
// sweep, and a datagram pair standing in for each socket, so that the sweep's last step can
// switch them.
class HandResync {
 public:
  explicit HandResync(Manager& m) : m_(m) {
    m.doResync(false);  // no namespace, no socket: what matters is the fresh state
    m.resyncHelperSm()->doCancelScheduledResync();
    read_ = std::make_unique<MirrorTest::Injector>(m);
    // The dump confirmed every interface the root holds.
    for (auto it = m.root()->interfaceIter(); it.valid(); ++it) {
      m.interfaceDuringSyncIs(it.key(), KernelNetworkInfo::Interface::InterfaceIs(it.key()));
      m.interfaceByNameDuringSyncIs(it.value()->ifName(), it.key());
    }
    m.netlinkSubscriptionSocketIs(sub_.lib);
    sub_.lib = -1;  // the Manager's now
    m.requestDumpStateIs(Manager::rdsCouldCleanup);
    m.resyncInProgressIs(true);
  }
  Kel::Ptr<Arp::NeighborDir> const& syncNd() const { return m_.neighborDirByDeviceNameDuringSync(); }
  // The dump confirmed this entry.
  void confirm(char const* dev, Orvan::IpAddr a) const {
    syncNd()->arpIntfStatusIs(dev)->arpEntryIs(Arp::ArpEntryStatus(a, Orvan::EthAddr(), false));
  }
  void confirm(char const* dev, Orvan::Ip6Addr const& a) const {
    syncNd()->arpIntfStatusIs(dev)->ip6NeighborEntryIs(Arp::NeighborEntryStatus(a, Orvan::EthAddr(), false));
  }

 private:
  Manager& m_;
  std::unique_ptr<MirrorTest::Injector> read_;
  NlTest::DgramPair sub_;
};

}  // namespace NeighborTest
