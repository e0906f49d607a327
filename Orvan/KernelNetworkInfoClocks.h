#pragma once
// The clocks a kernel mirror's Manager resynchronises by: the resync and cleanup deadlines
// (ResyncHelperSm), the periodic resync (PeriodicResyncSm), and the bookmark a sweep resumes
// at (ResyncState). Apart so that the deadlines read on their own; each belongs to one Manager.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Kel/HashMap.h>
#include <Orvan/EthAddr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/Ip6Prefix.h>
#include <Orvan/IpAddr.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/NeighborDir.h>
#include <Orvan/Prefix.h>
#include <Orvan/ResyncHelper.h>
#include <Orvan/ValueType.h>

#include <cstddef>
#include <iosfwd>

struct nlmsghdr;
struct ndmsg;

namespace KernelNetworkInfo {

// Where the next burst of a resync's sweep resumes: a device of the neighbour directory and,
// in it, an ARP and an IPv6 entry. The defaults (empty, 0.0.0.0, ::) mean from the first.
class ResyncState {
 public:
  ResyncState() = default;
  ResyncState(Kel::String const& arpIntfStatus, Orvan::IpAddr arpEntry, Orvan::Ip6Addr const& neighEntry)
      : arpIntfStatusBookmark_(arpIntfStatus), arpEntryBookmark_(arpEntry), neighEntryBookmark_(neighEntry) {}

  Kel::String const& arpIntfStatusBookmark() const noexcept { return arpIntfStatusBookmark_; }
  void arpIntfStatusBookmarkIs(Kel::String const& name) { arpIntfStatusBookmark_ = name; }
  Orvan::IpAddr arpEntryBookmark() const noexcept { return arpEntryBookmark_; }
  void arpEntryBookmarkIs(Orvan::IpAddr a) noexcept { arpEntryBookmark_ = a; }
  Orvan::Ip6Addr const& neighEntryBookmark() const noexcept { return neighEntryBookmark_; }
  void neighEntryBookmarkIs(Orvan::Ip6Addr const& a) noexcept { neighEntryBookmark_ = a; }

  friend bool operator==(ResyncState const& a, ResyncState const& b) noexcept {
    return a.arpIntfStatusBookmark_ == b.arpIntfStatusBookmark_ && a.arpEntryBookmark_ == b.arpEntryBookmark_ &&
           a.neighEntryBookmark_ == b.neighEntryBookmark_;
  }
  friend bool operator!=(ResyncState const& a, ResyncState const& b) noexcept { return !(a == b); }

 private:
  Kel::String arpIntfStatusBookmark_;
  Orvan::IpAddr arpEntryBookmark_;
  Orvan::Ip6Addr neighEntryBookmark_;
};
// The framework's record text: Value('KernelNetworkInfo::ResyncState', ** {...}).
Kel::String8 valueToStrep(ResyncState const& s);
std::ostream& operator<<(std::ostream& os, ResyncState const& s);

class Manager;

// The resync and cleanup clocks of one Manager, which owns it. Each clock fires once per
// deadline set; +infinity parks it. The delays are plain stores: a deadline already set keeps
// its value.
class ResyncHelperSm : public Orvan::ResyncHelper<ResyncHelperSm, Manager> {
 public:
  // The deadlines set now; +infinity when nothing is scheduled.
  using ResyncHelper::cleanupClockTimeMin;
  using ResyncHelper::resyncClockTimeMin;
  // Not counted: the Manager owns this object and clears the pointer when it goes.
  Manager* dozi() const noexcept { return owner(); }
  void doziIs(Manager* m) noexcept { ownerIs(m); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~ResyncHelperSm() override = default;

 private:
  friend ResyncHelper;
  using ResyncHelper::ResyncHelper;
  static void traced(Step step);
  static char const* unitFile() noexcept;
  // A socket failure of the resync it starts is traced and leaves the next one scheduled.
  void resyncDue();
  void cleanupDue();
};

// The periodic resync of a Manager that mirrors neighbours: every `periodicResyncTime`
// seconds it schedules a resync unless one runs or is scheduled already.
class PeriodicResyncSm : public Kel::PtrInterface {
 public:
  static Kel::Ptr<PeriodicResyncSm> PeriodicResyncSmIs(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi);

  Kel::Ptr<Kel::Clock const> periodicResyncClock() const noexcept;
  Kel::Seconds periodicResyncClockTimeMin() const noexcept;
  Manager* dozi() const noexcept { return dozi_; }
  void doziIs(Manager* m) noexcept { dozi_ = m; }
  U32 periodicResyncTime() const noexcept { return periodicResyncTime_; }
  // Applies from the next re-arming.
  void periodicResyncTimeIs(U32 seconds) noexcept { periodicResyncTime_ = seconds; }

  void hasNotificationActiveIs(bool active);
  void kelDoZombieReactors(bool zombie);
  void handleInitialized();
  void handlePeriodicResyncTimeout();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~PeriodicResyncSm() override;

 private:
  class KelClock;
  PeriodicResyncSm(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi);

  Kel::Ptr<KelClock> clock_;
  Manager* dozi_;
  U32 periodicResyncTime_ = 1800;
};

}  // namespace KernelNetworkInfo
