#pragma once
// The Manager's reactors to its socket and to the shared neighbour caps. Apart from the life
// cycle so that the units that retire or repoint them (teardown, a new shared entity) see the
// same class. Internal to the library; not installed.
#include "MirrorInternal.h"

#include <Kel/NestedReactor.h>

namespace KernelNetworkInfo {

// A handler may drop the last outside reference to the Manager.
class Manager::KelNetlinkFd : public Kel::ReadableReactor<Manager> {
 public:
  using ReadableReactor::ReadableReactor;
};

// Watches the shared caps and wake-up counters. Inactive until the factory returns; retired,
// and its back pointer cleared, by the Manager's teardown.
class Manager::KelArpNeighborSharedData : public ArpNeighborSharedData::Notifiee {
 public:
  KelArpNeighborSharedData(Kel::Ptr<ArpNeighborSharedData> const& data, Manager* manager)
      : ArpNeighborSharedData::Notifiee(data.ptr()), manager_(manager) {}
  Manager* manager() const noexcept { return manager_; }
  void managerIs(Manager* manager) noexcept { manager_ = manager; }

  void onMaxArpEntriesInNeighborDirByDeviceName() override {
    run(&Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange);
  }
  void onMaxIp6NeighborEntriesInNeighborDirByDeviceName() override {
    run(&Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange);
  }
  void onMaybeDoProcessArpRetryList() override { run(&Manager::handleMaybeDoProcessArpRetryList); }
  void onMaybeDoProcessIp6NeighborRetryList() override { run(&Manager::handleMaybeDoProcessIp6NeighborRetryList); }

 private:
  // Pointed at another shared entity: the room it offers first, then its caps.
  void onNotifier() override {
    run(&Manager::handleMaybeDoProcessArpRetryList);
    run(&Manager::handleMaybeDoProcessIp6NeighborRetryList);
    run(&Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange);
  }
  // A handler may drop the last outside reference to the Manager, or retire this reactor.
  void run(void (Manager::*handler)()) {
    if (zombie() || !manager_ || manager_->references() == 0) return;
    Kel::Keep const keep(manager_);
    (manager_->*handler)();
  }

  Manager* manager_;  // plain back pointer, cleared by the Manager's teardown
};

}  // namespace KernelNetworkInfo
