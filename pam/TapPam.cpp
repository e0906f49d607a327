#include <Orvan/TapPam.h>

#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("TapPam");
Kel::TypeInfo const tapPamType("Orvan::TapPam", &Pam::typeInfo(),
                               {{"deviceName", TapPam::deviceNameId},
                                {"mode", TapPam::modeId},
                                {"persistent", TapPam::persistentId},
                                {"headRoom", TapPam::headRoomId},
                                {"fileDesc", TapPam::fileDescId},
                                {"fdSm", TapPam::fdSmId}});

// TUNSETIFF writes a whole request back: anything shorter is overrun by the kernel.
static_assert(sizeof(ifreq) == 40);

// A name the kernel takes as it stands: it picks a name of its own for an empty one or one
// with a '%' pattern, and refuses none of 16 bytes or more before cutting it.
bool completeDeviceName(Kel::String8 const& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('%') == Kel::String8::npos;
}

// Only for a name that completeDeviceName accepted.
ifreq requestFor(Kel::String8 const& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return ifr;
}

// The device went from under its descriptor (`ip link del`): no read on it will ever succeed.
bool deviceGone(int err) { return err == EBADFD || err == EIO || err == ENODEV; }

}  // namespace

Kel::TypeInfo const& TapPam::typeInfo() { return tapPamType; }
Kel::TypeInfo const& TapPam::fwkType() const { return tapPamType; }

Kel::Ptr<TapPam> tapPamFactory(Kel::Name const& name, Kel::String8 const& deviceName) {
  return new TapPam(name, deviceName);
}

TapPam::TapPam(Kel::Name const& name, Kel::String8 const& deviceName) : Pam(name), deviceName_(deviceName) {}

TapPam::~TapPam() {
  // As the process's end would: the descriptor goes, a persistent device stays.
  if (int const fd = fd_.releaseSilently(); fd >= 0) ::close(fd);
}

void TapPam::modeIs(Mode m) {
  if (!attrIs(mode_, m)) return;
  // The device's first reports run inside handleMode: their reactors may drop the module or
  // change its mode, and such a change has told the observers itself.
  Kel::Keep const keep(this);
  handleMode();
  if (mode_ == m) notify(modeId, &NotifieeConst::onMode);
}

void TapPam::persistentIs(bool p) { attrNotifyIs(persistent_, p, persistentId, &NotifieeConst::onPersistent); }

void TapPam::headRoomIs(U32 bytes) {
  if (bytes > globalPktManager()->sharedBufferSize())
    throw Kel::RangeException("TapPam::headRoom above the packet buffer size not allowed");
  attrNotifyIs(headRoom_, bytes, headRoomId, &NotifieeConst::onHeadRoom);
}

Kel::Ptr<Kel::FileDescriptor> TapPam::fileDescIs(Kel::Name const& name) { return fd_.fileDescIs(name); }
Kel::Ptr<Kel::FileDescriptor> TapPam::fileDescNew(Kel::Name const& name) { return fd_.fileDescNew(name); }
Kel::Ptr<Kel::FileDescriptor> TapPam::fileDescDel() { return fd_.fileDescDel(); }
void TapPam::fdSmIs(Kel::Ptr<PamFdSm> const& sm) { fd_.fdSmIs(sm); }

void TapPam::handleMode() {
  KTRACE(trace, 1, "<unknown>", name() << ": mode is " << mode_);
  if (mode_ == enabled)
    doCreateTapDevice();
  else
    doDeleteTapDevice();
}

// Persistence is cleared first, so that the kernel removes the device with its last
// descriptor.
void TapPam::closeDevice(int fd) const noexcept {
  if (persistent_) ::ioctl(fd, TUNSETPERSIST, 0);
  ::close(fd);
}

void TapPam::doCreateTapDevice() {
  KTRACE(trace, 1, "<unknown>", name() << ": creating tap device; deviceName: " << deviceName_);
  if (!completeDeviceName(deviceName_)) {
    KTRACE(trace, 2, "<unknown>", name() << ": deviceName must be 1 to 15 bytes without '%'");
    throw Kel::ErrnoException(EINVAL, "ioctl TUNSETIFF");
  }
  int const fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw Kel::ErrnoException(errno, "open");
  KTRACE(trace, 2, "<unknown>", name() << ": fd: " << fd);

  ifreq ifr = requestFor(deviceName_);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int const e = errno;
    ::close(fd);
    throw Kel::ErrnoException(e, "ioctl TUNSETIFF");
  }
  // From here on the device exists and every failure removes it again.
  auto fail = [&](int e, char const* call) {
    closeDevice(fd);
    throw Kel::ErrnoException(e, call);
  };
  if (persistent_ && ::ioctl(fd, TUNSETPERSIST, 1) != 0) fail(errno, "ioctl TUNSETPERSIST");
  std::string_view const created(ifr.ifr_name, ::strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  KTRACE(trace, 2, "<unknown>", name() << ": devname created: " << created);
  if (created != deviceName_) fail(EINVAL, "ioctl TUNSETIFF");

  int const sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail(errno, "socket");
  auto failUp = [&](char const* call) {
    int const e = errno;
    ::close(sock);
    fail(e, call);
  };
  ifreq flags = requestFor(deviceName_);
  if (::ioctl(sock, SIOCGIFFLAGS, &flags) != 0) failUp("ioctl SIOCGIFFLAGS");
  if (!(flags.ifr_flags & IFF_UP)) {
    flags.ifr_flags = short(flags.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &flags) != 0) failUp("ioctl SIOCSIFFLAGS");
  }
  ::close(sock);

  if (Kel::Ptr<Kel::FileDescriptor> const activity = fd_.attach(fd, name(), {}, [this](int d) { closeDevice(d); }))
    fd_.start(activity);
}

// The descriptor would stay readable for ever: it leaves the loop with the module's disabling,
// which tells the owner, and the failure is counted and traced once.
void TapPam::doDeviceGone(int err) {
  rxErrorsInc(1);
  KTRACE(trace, 2, "<unknown>",
         name() << ": read failed with " << err << " (" << std::strerror(err) << "): the device is gone, disabling");
  modeIs(disabled);
}

void TapPam::doDeleteTapDevice() {
  if (fd_.fileDesc()) KTRACE(trace, 1, "<unknown>", name() << ": deleting tap device; deviceName: " << deviceName_);
  fd_.release([this](int d) { closeDevice(d); });
}

void TapPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  if (mode_ != enabled) return;
  Kel::Ptr<Kel::FileDescriptor> const activity = fd_.fileDesc();
  if (!activity) return;
  U32 const size = pkt->bytes();
  KTRACE(trace, 6, "<unknown>", name() << ": Sending packet of size " << size);
  ssize_t const sent = ::writev(activity->descriptor(), pkt->ioVec(), int(pkt->numIovecs()));
  if (sent < 0) {
    int const e = errno;
    KTRACE(trace, 2, "<unknown>", name() << ": write failed with " << e << " (" << std::strerror(e) << ") ");
    return;
  }
  if (U32(sent) < size) KTRACE(trace, 2, "<unknown>", name() << ": Only " << sent << " bytes were sent");
}

void TapPam::doGetRxPkt() {
  if (mode_ != enabled) return;
  Kel::Ptr<Kel::FileDescriptor> const activity = fd_.fileDesc();
  if (!activity) return;
  Kel::Ptr<Pkt> const pkt = globalPktManager()->newPkt();
  if (!pkt) {
    KTRACE(trace, 2, "<unknown>", name() << ": Failed to obtain new packet object");
    return;
  }
  // The process's buffer size may have shrunk below the head room since it was set.
  U32 const size = pkt->maxSharedData();
  if (headRoom_ > size) {
    KTRACE(trace, 2, "<unknown>", name() << ": headRoom " << headRoom_ << " exceeds the packet buffer size " << size);
    return;
  }
  U32 const window = size - headRoom_;
  pkt->newSharedHeadData(window);
  ssize_t const got = ::read(activity->descriptor(), pkt->sharedBuffer()->data(), window);
  if (got < 0) {
    int const e = errno;
    if (e == EAGAIN) return;
    if (deviceGone(e)) return doDeviceGone(e);
    KTRACE(trace, 2, "<unknown>", name() << ": read failed with " << e << " (" << std::strerror(e) << ") ");
    return;
  }
  KTRACE(trace, 6, "<unknown>", name() << ": Received packet of size " << got);
  if (got == 0) return;
  // A length beyond what was asked for would trim past the buffer.
  if (size_t(got) > window) {
    KTRACE(trace, 2, "<unknown>", name() << ": read returned " << got << " bytes for " << window << "; dropped");
    return;
  }
  pkt->delSharedTailData(window - U32(got));
  rxPktHolderIs(pkt);
}

}  // namespace Orvan
