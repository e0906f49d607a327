#pragma once
// The readiness state machine of a descriptor-based packet access module: every readable
// event of the watched descriptor activity becomes readableCountInc(1) on the module, every
// writable event writableCountInc(1). Creating one, or pointing it at another descriptor,
// raises both once, so the module's users try a read and a write at once.
//
// The module owns its state machine (in an attribute such as fdSm) and outlives it: the
// machine keeps a plain pointer to the module and never touches it after its own end. The
// reactor on the descriptor holds the activity by counted reference and points back here;
// whoever retires the reactor clears that pointer, because a notification pass may still
// hold the reactor. Delivery is immediate; an activity configuration is kept but decides
// nothing.
#include <Kel/Activity.h>
#include <Kel/Ptr.h>
#include <Orvan/Pam.h>

namespace Orvan {

class PamFdSm : public Kel::PtrInterface {
 public:
  // pam must not be null.
  static Kel::Ptr<PamFdSm> PamFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                     Kel::Ptr<Kel::FileDescriptor> const& fd, Pam* pam);

  Kel::Ptr<Kel::ActivityConfig> const& activityConfig() const noexcept { return config_; }
  // The watched activity; null when none is watched.
  Kel::FileDescriptor* fileDesc() const noexcept;
  Pam* pam() const noexcept { return pam_; }
  bool hasNotificationActive() const noexcept { return notificationActive_; }
  // Passed on to the reactor: while off, no event reaches the module.
  void hasNotificationActiveIs(bool active);

  virtual void handleReadable();
  virtual void handleWritable();
  virtual void activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config);
  virtual void kelDoZombieReactors(bool zombie);
  // Stops watching and returns what was watched; the activity itself is left as it is.
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  // The one watched now: nothing. Null: stops watching. Another: watches it instead and
  // raises both counters once.
  virtual void fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fd);

  Kel::TypeInfo const& fwkType() const override;

 protected:
  PamFdSm(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Kel::FileDescriptor> const& fd, Pam* pam);
  ~PamFdSm() override;

 private:
  class KelFileDesc;
  void reactorDel();

  Kel::Ptr<Kel::ActivityConfig> config_;
  Kel::Ptr<KelFileDesc> kelFileDesc_;
  Pam* pam_;  // plain: the module owns this machine
  bool notificationActive_ = true;
};

// For the request/response raw transmit module, which switches writable notification on
// when a send would block: the first writable event switches it off again, so each blocked
// send gives its users one writable report.
class ReqResponsePamFdSm : public PamFdSm {
 public:
  static Kel::Ptr<ReqResponsePamFdSm> ReqResponsePamFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                           Kel::Ptr<Kel::FileDescriptor> const& fd, Pam* pam);
  void handleWritable() override;

  Kel::TypeInfo const& fwkType() const override;

 protected:
  using PamFdSm::PamFdSm;
  ~ReqResponsePamFdSm() override = default;
};

}  // namespace Orvan
