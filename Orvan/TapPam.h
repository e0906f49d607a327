#pragma once
// A packet access module owning one Linux tap device. Enabling it creates the device
// through /dev/net/tun (tap mode, no packet-information header) under deviceName and brings
// it up; from then on a packet given to txPktIs is written to the device as one Ethernet
// frame, and rxPkt() reads one frame the kernel sent out of the interface into a new packet,
// headRoom bytes into its buffer. Disabling closes the device, which removes it, also a
// persistent one. Failures of the packet paths are traced and the packet dropped, counting
// nothing, but for a read that finds the device gone (deleted from outside: EBADFD, EIO,
// ENODEV): that one is counted in rxErrors and disables the module, which its observers
// hear as the mode.
//
// The open descriptor lives in the owned activity fileDesc, set up and torn down by the
// module's PamFd as in every descriptor-owning module.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Orvan/Pam.h>
#include <Orvan/PamFd.h>
#include <Orvan/ValueType.h>

namespace Orvan {

class TapPam : public Pam {
 public:
  enum Mode : U32 { disabled = 0, enabled = 1 };
  ORVAN_NESTED_ENUM(Mode, "TapPam::Mode", {"disabled", 0}, {"enabled", 1})

  enum AttrId : Kel::AttributeId {
    deviceNameId = Pam::endAttributeId,
    modeId,
    persistentId,
    headRoomId,
    fileDescId,
    fdSmId,
  };
  static constexpr Kel::AttributeId endAttributeId = fdSmId + 1;

  class NotifieeConst : public Kel::NotifieeOf<TapPam, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onMode() {}
    virtual void onPersistent() {}
    virtual void onHeadRoom() {}
    virtual void onFileDesc() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    TapPam* notifier() const { return const_cast<TapPam*>(NotifieeConst::notifier()); }
  };

  // The interface name the device is created under: 1 to 15 bytes, no '%'.
  Kel::String8 const& deviceName() const noexcept { return deviceName_; }

  Mode mode() const noexcept { return mode_; }
  // Runs handleMode before the observers are told: a failed creation throws
  // Kel::ErrnoException naming the call, with the mode left enabled and no device.
  void modeIs(Mode m);
  // Read when the device is created and when it is deleted.
  bool persistent() const noexcept { return persistent_; }
  void persistentIs(bool p);
  // Free bytes in front of every received frame; above the packet manager's buffer size:
  // Kel::RangeException, the value kept.
  U32 headRoom() const noexcept { return headRoom_; }
  void headRoomIs(U32 bytes);

  // The descriptor activity of the open device, present exactly while one is open.
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept { return fd_.fileDesc(); }
  Kel::Ptr<Kel::FileDescriptor> fileDescIs(Kel::Name const& name);
  // One exists already: Kel::NameInUseException "fileDesc".
  Kel::Ptr<Kel::FileDescriptor> fileDescNew(Kel::Name const& name);
  Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  Kel::Ptr<PamFdSm> const& fdSm() const noexcept { return fd_.fdSm(); }
  void fdSmIs(Kel::Ptr<PamFdSm> const& sm);

  void handleMode();
  void doCreateTapDevice();
  void doDeleteTapDevice();

  void doGetRxPkt() override;
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  TapPam(Kel::Name const& name, Kel::String8 const& deviceName);
  // An enabled module's device descriptor is closed, persistence left as it is.
  ~TapPam() override;

 private:
  friend Kel::Ptr<TapPam> tapPamFactory(Kel::Name const& name, Kel::String8 const& deviceName);
  void closeDevice(int fd) const noexcept;
  void doDeviceGone(int err);

  Kel::String8 const deviceName_;
  Mode mode_ = disabled;
  bool persistent_ = false;
  U32 headRoom_ = 0;
  PamFd fd_{*this, fileDescId, [this] { notify(fileDescId, &NotifieeConst::onFileDesc); }};
};

// A disabled module: no device exists until its mode becomes enabled.
Kel::Ptr<TapPam> tapPamFactory(Kel::Name const& name, Kel::String8 const& deviceName);

}  // namespace Orvan
