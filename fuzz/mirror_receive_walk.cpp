// One datagram from the kernel, as arbitrary bytes, through the kernel mirror's receive loop:
// an AF_UNIX datagram pair stands in for the Manager's netlink socket. The first byte sets the
// Manager's state (bit 0: the link dump is outstanding, bit 1: a resync runs, with its
// subscription socket waiting, bit 2: every message counts as interrupted, bit 3: neighbours
// are mirrored); the rest is the datagram.
#include "MirrorFuzz.h"

#include <Orvan/KernelNetworkInfo.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>

using MirrorFuzz::pairOf;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  static Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> const shared =
      KernelNetworkInfo::arpNeighborSharedDataFactory();
  int peer = -1;
  int const lib = pairOf(&peer);
  if (lib < 0) return 0;
  Kel::Ptr<Arp::NeighborDir> const dir = data[0] & 8 ? Arp::neighborDirFactory("fuzz") : nullptr;
  KernelNetworkInfo::Manager::Ptr m = KernelNetworkInfo::managerFactory(
      nullptr, KernelNetworkInfo::rootFactory("fuzz"), dir, shared, "orvan-fuzz-no-such-ns");
  m->resyncHelperSm()->doCancelScheduledResync();
  m->netlinkFdIs("netlink")->descriptorIs(lib);  // the Manager's from now on
  m->pretendInterruptedIs(data[0] & 4);
  int subPeer = -1;
  if (data[0] & 2) {
    m->resyncInProgressIs(true);
    m->netlinkSubscriptionSocketIs(pairOf(&subPeer));
  }
  if (data[0] & 1) m->doRequestDump(false);
  ::send(peer, data + 1, size - 1, 0);
  m->doServiceNetlinkFdIndefinitely();
  m = nullptr;
  ::close(peer);
  if (subPeer >= 0) ::close(subPeer);
  return 0;
}
