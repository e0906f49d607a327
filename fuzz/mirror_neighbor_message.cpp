// One neighbour message from the kernel, as arbitrary bytes, through the kernel mirror's
// neighbour handler, as the receive loop hands it over: a whole header whose length lies
// within the bytes. The first byte sets the Manager's state (bit 0: RTM_DELNEIGH, else
// RTM_NEWNEIGH; bit 1: a resync runs; bit 2: the caps are 0, so new entries wait; bit 3: the
// resync's sweep runs after the message, bit 4 with no burst limit; bit 5: no shared data);
// the Manager mirrors interfaces 1 to 4 and holds an entry of each family on interface 1
// already, stored or waiting. The rest is the message.
#include "MirrorFuzz.h"

#include <Orvan/KernelNetworkInfo.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

using MirrorFuzz::pairOf;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1 + sizeof(nlmsghdr)) return 0;
  U8 const mode = data[0];
  // Exactly the message's bytes on the heap: ASan sees any read past them.
  nlmsghdr header;
  std::memcpy(&header, data + 1, sizeof header);
  if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - 1) return 0;
  std::unique_ptr<char[]> const buf(new char[header.nlmsg_len]);
  std::memcpy(buf.get(), data + 1, header.nlmsg_len);
  auto* const msg = reinterpret_cast<nlmsghdr*>(buf.get());
  msg->nlmsg_type = mode & 1 ? RTM_DELNEIGH : RTM_NEWNEIGH;

  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> const shared =
      mode & 32 ? nullptr : KernelNetworkInfo::arpNeighborSharedDataFactory();
  if (shared && !(mode & 4)) {
    shared->maxArpEntriesInNeighborDirByDeviceNameIs(2);
    shared->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(2);
  }
  Kel::Ptr<KernelNetworkInfo::Root> const root = KernelNetworkInfo::rootFactory("fuzz");
  Kel::Ptr<Arp::NeighborDir> const dir = Arp::neighborDirFactory("fuzz");
  KernelNetworkInfo::Manager::Ptr m =
      KernelNetworkInfo::managerFactory(nullptr, root, dir, shared, "orvan-fuzz-no-such-ns");
  m->resyncHelperSm()->doCancelScheduledResync();
  for (U32 i = 1; i <= 4; ++i) {
    Kel::Ptr<KernelNetworkInfo::Interface> const intf = root->interfaceIs(i);
    intf->ifNameIs("eth" + std::to_string(i));
    root->interfaceByNameIs(intf->ifName(), intf);
  }
  m->doAddNeighborEntry("eth1", Orvan::EthAddr(), Orvan::IpAddr(0x0A000001), false, true);
  m->doAddIp6NeighborEntry("eth1", Orvan::EthAddr(), Orvan::Ip6Addr(0x20010db8, 0, 0, 1), false, true);

  int readPeer = -1;
  int subPeer = -1;
  if (mode & 2) {
    m->doResync(false);  // no namespace: a fresh resync's state without sockets
    m->resyncHelperSm()->doCancelScheduledResync();
    m->netlinkFdIs("netlink")->descriptorIs(pairOf(&readPeer));
    m->netlinkSubscriptionSocketIs(pairOf(&subPeer));
    m->requestDumpStateIs(KernelNetworkInfo::Manager::rdsCouldCleanup);
    m->resyncInProgressIs(true);
    for (U32 i = 1; i <= 4; ++i) {
      m->interfaceDuringSyncIs(i, KernelNetworkInfo::Interface::InterfaceIs(i));
      m->interfaceByNameDuringSyncIs("eth" + std::to_string(i), i);
    }
  }
  m->handleNeighborMessage(msg);
  if ((mode & 2) && (mode & 8)) {
    m->maxNeighborUpdateBurstSizeIs(mode & 16 ? 0 : 1);
    for (int turn = 0; turn < 8 && m->resyncInProgress(); ++turn) m->doCleanupOldState();
  }
  m = nullptr;
  if (readPeer >= 0) ::close(readPeer);
  if (subPeer >= 0) ::close(subPeer);
  return 0;
}
