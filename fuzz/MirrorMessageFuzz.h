#pragma once
// The kernel mirror's link and address message targets: one arbitrary message through its
// handler, in a heap buffer of exactly its length, to a Manager without sockets (its namespace
// does not exist) that holds a few interfaces already. The first byte sets the scene (bit 0:
// a resync runs, its shadow confirming "lo"; bit 1: the deletion type instead of the new one;
// bit 2: ipInfo, bit 3: ip6Info; bit 4: during a resync, the sweep runs afterwards; bit 5:
// neighbours mirrored, one of each family stored on "v0", under shared caps); the rest is the
// message, its header's type replaced and, when it claims more than there is or less
// than a header, its length.
#include "MirrorFuzz.h"

#include <Orvan/KernelNetworkInfo.h>

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace MirrorMessageFuzz {

using KernelNetworkInfo::Interface;
using KernelNetworkInfo::Manager;

inline Kel::Ptr<Interface> named(Kel::Ptr<KernelNetworkInfo::Root> const& root, U32 index, char const* name) {
  Kel::Ptr<Interface> const i = root->interfaceIs(index);
  i->ifNameIs(name);
  root->interfaceByNameIs(name, i);
  return i;
}

inline int run(uint8_t const* data, size_t size, U16 newType, U16 delType) {
  if (size < 1 + sizeof(nlmsghdr)) return 0;
  U8 const scene = data[0];
  size_t const len = size - 1;
  std::unique_ptr<char[]> const bytes(new char[len]);
  std::memcpy(bytes.get(), data + 1, len);
  auto* const msg = reinterpret_cast<nlmsghdr*>(bytes.get());
  if (msg->nlmsg_len < sizeof(nlmsghdr) || msg->nlmsg_len > len) msg->nlmsg_len = U32(len);
  msg->nlmsg_type = scene & 2 ? delType : newType;

  Kel::Ptr<KernelNetworkInfo::Root> const root = KernelNetworkInfo::rootFactory("fuzz");
  bool const neighbours = scene & 0x20;
  Kel::Ptr<Arp::NeighborDir> const dir = neighbours ? Arp::neighborDirFactory("fuzz") : nullptr;
  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> const shared =
      neighbours ? KernelNetworkInfo::arpNeighborSharedDataFactory() : nullptr;
  if (shared) {
    shared->maxArpEntriesInNeighborDirByDeviceNameIs(1);
    shared->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(1);
  }
  Manager::Ptr const m = KernelNetworkInfo::managerFactory(nullptr, root, dir, shared, "orvan-fuzz-no-such-ns");
  m->ipInfoIs(scene & 4);
  m->ip6InfoIs(scene & 8);
  // Their resyncs failed at once.
  m->resyncInProgressIs(false);
  KernelNetworkInfo::clearResyncState(m);
  m->resyncHelperSm()->doCancelScheduledResync();

  named(root, 1, "lo");
  Kel::Ptr<Interface> const v0 = named(root, 2, "v0");
  v0->addrIs(Orvan::IpAddrWithMask(Orvan::IpAddr(0x0A000001), 24), true);
  Orvan::Ip6AddrWithMask const a6(Orvan::Ip6Addr(0x20010db8, 0, 0, 1), 64);
  v0->addr6Is(a6, true);
  v0->addr6flagsIs(a6, 0x80);
  if (neighbours) {
    m->doAddNeighborEntry("v0", Orvan::EthAddr(), Orvan::IpAddr(0x0A000002), false, true);
    m->doAddIp6NeighborEntry("v0", Orvan::EthAddr(), Orvan::Ip6Addr(0x20010db8, 0, 0, 2), false, true);
  }
  if (scene & 1) {
    m->resyncInProgressIs(true);
    m->interfaceDuringSyncIs(1, Interface::InterfaceIs(1));
    m->interfaceByNameDuringSyncIs("lo", 1);
  }
  m->handleNetlinkMessage(msg);
  if ((scene & 0x11) == 0x11) {
    m->requestDumpStateIs(Manager::rdsCouldCleanup);
    m->doCleanupOldState();
  }
  return 0;
}

}  // namespace MirrorMessageFuzz
