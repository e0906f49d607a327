// The PDU PAM itself: its type, enable and disable, the readiness machine it owns, and its
// plain attributes. Receive, transmit and keepalive stand in units of their own.
#include <Orvan/TcpPduPam.h>

#include <Kel/Assert.h>
#include <Kel/Life.h>
#include <Kel/ValueText.h>

#include "TcpPduPamSupport.h"
#include "TcpSmSupport.h"
#include "TcpTrace.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <span>
#include <sstream>
#include <utility>

namespace Orvan {

namespace {
Kel::TypeInfo const tcpPduPamType("Orvan::TcpPduPam", &Pam::typeInfo(),
                                  {{"fd", TcpPduPam::fdId},
                                   {"fileDesc", TcpPduPam::fileDescId},
                                   {"tcpPduFdSm", TcpPduPam::tcpPduFdSmId},
                                   {"keepaliveOpts", TcpPduPam::keepaliveOptsId},
                                   {"socketReadableCount", TcpPduPam::socketReadableCountId},
                                   {"socketWritableCount", TcpPduPam::socketWritableCountId},
                                   {"readable", TcpPduPam::readableId},
                                   {"writable", TcpPduPam::writableId},
                                   {"rxErrorReason", TcpPduPam::rxErrorReasonId},
                                   {"txErrorReason", TcpPduPam::txErrorReasonId},
                                   {"tcpOptErrors", TcpPduPam::tcpOptErrorsId},
                                   {"tcpOptErrorReason", TcpPduPam::tcpOptErrorReasonId},
                                   {"maxPduLength", TcpPduPam::maxPduLengthId},
                                   {"txPktHolderShadow", TcpPduPam::txPktHolderShadowId},
                                   {"txIovHolderShadow", TcpPduPam::txIovHolderShadowId},
                                   {"txIovLenHolderShadow", TcpPduPam::txIovLenHolderShadowId},
                                   {"rxPktHolderShadow", TcpPduPam::rxPktHolderShadowId},
                                   {"txRemainingLength", TcpPduPam::txRemainingLengthId},
                                   {"rxRemainingLength", TcpPduPam::rxRemainingLengthId},
                                   {"writeLength", TcpPduPam::writeLengthId},
                                   {"enabled", TcpPduPam::enabledId},
                                   {"initialized", TcpPduPam::initializedId}});

}  // namespace

// --- the PAM --------------------------------------------------------------------------------

Kel::TypeInfo const& TcpPduPam::typeInfo() { return tcpPduPamType; }
Kel::TypeInfo const& TcpPduPam::fwkType() const { return tcpPduPamType; }

Kel::Ptr<TcpPduPam> tcpPduPamFactory(Kel::Ptr<TcpFd> const& fd) { return new TcpPduPam(fd); }

TcpPduPam::TcpPduPam(Kel::Ptr<TcpFd> const& fd) : Pam("TcpPduPam"), fd_(fd) {
  // Later steps and the destructor use fd_ without testing it, so a PAM cannot exist without one.
  KEL_ASSERT(fd_);
  handleInitialized();
}

// What cleanup() does, telling nobody: an owner that dropped the PAM from one of its
// notifications would otherwise be called again, on a PAM being destroyed.
TcpPduPam::~TcpPduPam() {
  if (Kel::Ptr<TcpPduFdSm> const sm = std::move(tcpPduFdSm_)) {
    sm->hasNotificationActiveIs(false);
    // Someone else may still hold the machine. Clearing its pointer to this PAM makes its handlers
    // return early instead of calling into a destroyed object.
    sm->tcpPduPamDel();
  }
  // TcpFd stores its enabled flag without a notification, so this keeps the silence. The socket
  // stays open, as closing it is left to TcpFd.
  if (initialized_ && enabled_) fd_->enabledIs(false);
}

void TcpPduPam::handleInitialized() {
  TCP_TRACE_AT(trace, 8, this, "");
  // This sets the size on the global packet manager, not on a buffer of this PAM's own. A later
  // maxPduLengthIs() does not repeat it; the receive path fits each new buffer to maxPduLength_
  // itself.
  globalPktManager()->sharedBufferSizeIs(maxPduLength_);
  initializedIs(true);
  enabledIs(false);
}

void TcpPduPam::cleanup() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_) return;
  // Disabling has to come before initialized_ is cleared, because enabledIs() ignores calls on an
  // uninitialized PAM and the machine and descriptor would stay in place.
  enabledIs(false);
  initializedIs(false);
}

// Enables or disables by running a table of steps in order. The flag changes first and onEnabled
// is sent last, so an observer called from a step in between already sees the new enabled_ value
// while the rest is still being set up or taken down.
void TcpPduPam::enabledIs(bool on) {
  if (!initialized_ || enabled_ == on) return;
  TCP_TRACE_AT(trace, 8, this, "Setting enabled to " << int(on));
  // Each step tells observers, who may drop the PAM, or disable or enable it again: the steps
  // after that are then theirs to take, and this call stops.
  Kel::Keep const keep(this);
  attrIs(enabled_, on);
  // Marks this transition. If turns_ was 4, enabling makes it 5; an observer that disables the PAM
  // inside a step makes it 6 and runs the whole disable table, after which the outer loop sees 6
  // instead of 5 and returns without sending onEnabled.
  U32 const turn = ++turns_;
  using Step = void (*)(TcpPduPam&);
  // The order matters: old shadows go first so that no earlier packet is resumed, then fd_ is
  // enabled because that creates the activity which fileDescIs() picks up, and the machine is made
  // on the same activity. The count rises last, when fileDesc_ is in place, since sendPkt() and
  // sendIov() assert it; an owner should take the count, not writable_, as its cue to send.
  static constexpr Step enable[] = {
      [](TcpPduPam& p) { p.readableIs(false); },
      [](TcpPduPam& p) { p.writableIs(true); },
      [](TcpPduPam& p) { p.rxPktHolderShadowIs(nullptr); },
      [](TcpPduPam& p) { p.txPktHolderShadowIs(nullptr); },
      [](TcpPduPam& p) { p.txIovHolderShadowIs(nullptr); },
      [](TcpPduPam& p) { p.txIovLenHolderShadowIs(0); },
      [](TcpPduPam& p) { p.fd_->enabledIs(true); },
      [](TcpPduPam& p) { p.fileDescIs(p.fd_->fileDesc()); },
      [](TcpPduPam& p) { p.tcpPduFdSmIs(nullptr, p.fd_, &p); },
      [](TcpPduPam& p) {
        // Nothing is waiting to go out yet, so only incoming data is of interest. Keepalive
        // options set while the PAM was disabled were merely stored, and this is where they reach
        // the socket.
        p.writableNotifyIs(false);
        p.readableNotifyIs(true);
        p.handleKeepaliveOptions();
      },
      [](TcpPduPam& p) { p.writableCountInc(1); },
  };
  // Half-sent and half-read data is dropped first, then the machine is detached, and only then
  // does fd_ reset its activity. The remaining lengths are not cleared here: with the shadows
  // gone, the next send or read sets its own.
  static constexpr Step disable[] = {
      [](TcpPduPam& p) { p.txPktHolderShadowIs(nullptr); },
      [](TcpPduPam& p) { p.rxPktHolderShadowIs(nullptr); },
      [](TcpPduPam& p) { p.txIovHolderShadowIs(nullptr); },
      [](TcpPduPam& p) { p.txIovLenHolderShadowIs(0); },
      [](TcpPduPam& p) { p.readableIs(false); },
      [](TcpPduPam& p) { p.writableIs(false); },
      [](TcpPduPam& p) { p.tcpPduFdSmDel(); },
      [](TcpPduPam& p) { p.fileDescIs(nullptr); },
      [](TcpPduPam& p) { p.fd_->enabledIs(false); },
      [](TcpPduPam& p) { p.writableCountIs(0); },
      [](TcpPduPam& p) { p.readableCountIs(0); },
  };
  for (Step const step : on ? std::span<Step const>(enable) : std::span<Step const>(disable)) {
    step(*this);
    // Tested after every step, the last one included, because an observer in that step may also
    // have cleaned up or toggled the PAM.
    if (!initialized_ || turns_ != turn) return;
  }
  notify(enabledId, &NotifieeConst::onEnabled);
}

void TcpPduPam::initializedIs(bool b) { attrNotifyIs(initialized_, b, initializedId, &NotifieeConst::onInitialized); }

void TcpPduPam::fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc) {
  attrNotifyIs(fileDesc_, fileDesc, fileDescId, &NotifieeConst::onFileDesc);
}

// Keeps the present machine when it already serves the same fd and PAM, and then changes only its
// configuration, with no notification. Otherwise a new machine takes its place.
Kel::Ptr<TcpPduFdSm> TcpPduPam::tcpPduFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd,
                                             TcpPduPam* pam) {
  if (tcpPduFdSm_ && tcpPduFdSm_->fd() == fd && tcpPduFdSm_->tcpPduPam() == pam) {
    tcpPduFdSm_->activityConfigIs(config);
    return tcpPduFdSm_;
  }
  Kel::Ptr<TcpPduFdSm> sm = TcpPduFdSm::TcpPduFdSmIs(config, fd, pam);
  // The new machine is stored before the old one is detached, so tcpPduFdSm_ does not pass through
  // null. The old one loses both its reactor and its pointer to the PAM.
  if (Kel::Ptr<TcpPduFdSm> old = std::exchange(tcpPduFdSm_, sm)) old->tcpPduPamDel();
  versionInc();
  notify(tcpPduFdSmId, &NotifieeConst::onTcpPduFdSm);
  // The local is returned, not the member, since an observer may have replaced or removed the
  // machine during the notification.
  return sm;
}

Kel::Ptr<TcpPduFdSm> TcpPduPam::tcpPduFdSmDel() {
  // Moving the pointer out first means observers already find no machine, and a nested call finds
  // nothing to delete. The local keeps the object alive until it has been silenced and detached
  // below.
  Kel::Ptr<TcpPduFdSm> sm = std::move(tcpPduFdSm_);
  if (!sm) return sm;
  versionInc();
  notify(tcpPduFdSmId, &NotifieeConst::onTcpPduFdSm);
  sm->hasNotificationActiveIs(false);
  sm->tcpPduPamDel();
  return sm;
}

// Does nothing without a descriptor activity, so error paths may call it after an observer has
// disabled the PAM.
void TcpPduPam::readableNotifyIs(bool on) const {
  if (fileDesc_) fileDesc_->notifyOnReadableIs(on);
}

void TcpPduPam::writableNotifyIs(bool on) const {
  if (fileDesc_) fileDesc_->notifyOnWritableIs(on);
}

// --- plain setters --------------------------------------------------------------------------

U32 TcpPduPam::socketReadableCountInc(U32 n) {
  U32 const v = socketReadableCount_ + n;
  if (attrIs(socketReadableCount_, v)) {
    // Observers called during the read may release the last outside reference, and the
    // notification below still needs the object.
    Kel::Keep const keep(this);
    handleSocketReadable();
    notify(socketReadableCountId, &NotifieeConst::onSocketReadableCount);
  }
  // This is the value computed above, even if a nested call has moved the counter on since.
  return v;
}
// Sets the number only. Unlike the Inc form it starts no read, so it suits resetting the counter.
void TcpPduPam::socketReadableCountIs(U32 v) {
  attrNotifyIs(socketReadableCount_, v, socketReadableCountId, &NotifieeConst::onSocketReadableCount);
}
// The transmit counterpart: each writable event resumes whatever packet or vector is being held,
// and only then are observers told.
U32 TcpPduPam::socketWritableCountInc(U32 n) {
  U32 const v = socketWritableCount_ + n;
  if (attrIs(socketWritableCount_, v)) {
    Kel::Keep const keep(this);
    handleSocketWritable();
    notify(socketWritableCountId, &NotifieeConst::onSocketWritableCount);
  }
  return v;
}
void TcpPduPam::socketWritableCountIs(U32 v) {
  attrNotifyIs(socketWritableCount_, v, socketWritableCountId, &NotifieeConst::onSocketWritableCount);
}
void TcpPduPam::readableIs(bool b) { attrNotifyIs(readable_, b, readableId, &NotifieeConst::onReadable); }
void TcpPduPam::writableIs(bool b) { attrNotifyIs(writable_, b, writableId, &NotifieeConst::onWritable); }
void TcpPduPam::rxErrorReasonIs(Kel::String8 const& reason) {
  attrNotifyIs(rxErrorReason_, reason, rxErrorReasonId, &NotifieeConst::onRxErrorReason);
}
void TcpPduPam::txErrorReasonIs(Kel::String8 const& reason) {
  attrNotifyIs(txErrorReason_, reason, txErrorReasonId, &NotifieeConst::onTxErrorReason);
}
U32 TcpPduPam::tcpOptErrorsInc(U32 n) {
  return counterInc(tcpOptErrors_, n, tcpOptErrorsId, &NotifieeConst::onTcpOptErrors);
}
void TcpPduPam::tcpOptErrorsIs(U32 v) { attrNotifyIs(tcpOptErrors_, v, tcpOptErrorsId, &NotifieeConst::onTcpOptErrors); }
void TcpPduPam::tcpOptErrorReasonIs(Kel::String8 const& reason) {
  attrNotifyIs(tcpOptErrorReason_, reason, tcpOptErrorReasonId, &NotifieeConst::onTcpOptErrorReason);
}
// The new limit applies from the next packet on. A PDU being received keeps the room its buffer
// was given, which pduSizeAccepted() checks separately.
void TcpPduPam::maxPduLengthIs(U16 n) { attrNotifyIs(maxPduLength_, n, maxPduLengthId, &NotifieeConst::onMaxPduLength); }
void TcpPduPam::txPktHolderShadowIs(Kel::Ptr<Pkt> const& pkt) {
  attrNotifyIs(txPktHolderShadow_, pkt, txPktHolderShadowId, &NotifieeConst::onTxPktHolderShadow);
}
// Keeps the bare pointer. The array still belongs to the caller of txIovIs().
void TcpPduPam::txIovHolderShadowIs(SocketIovec* iov) {
  attrNotifyIs(txIovHolderShadow_, iov, txIovHolderShadowId, &NotifieeConst::onTxIovHolderShadow);
}
void TcpPduPam::txIovLenHolderShadowIs(U16 n) {
  attrNotifyIs(txIovLenHolderShadow_, n, txIovLenHolderShadowId, &NotifieeConst::onTxIovLenHolderShadow);
}
void TcpPduPam::rxPktHolderShadowIs(Kel::Ptr<Pkt> const& pkt) {
  attrNotifyIs(rxPktHolderShadow_, pkt, rxPktHolderShadowId, &NotifieeConst::onRxPktHolderShadow);
}
U16 TcpPduPam::txRemainingLengthInc(U16 n) {
  return lengthInc(txRemainingLength_, n, txRemainingLengthId, &NotifieeConst::onTxRemainingLength);
}
U16 TcpPduPam::txRemainingLengthDec(U16 n) {
  // Subtraction is done as a 16-bit addition of the negated value. With 100 left and 30 sent,
  // U16(-30) is 65506, and 100 + 65506 = 65606, which is 70 modulo 65536.
  return lengthInc(txRemainingLength_, U16(-n), txRemainingLengthId, &NotifieeConst::onTxRemainingLength);
}
void TcpPduPam::txRemainingLengthIs(U16 n) {
  attrNotifyIs(txRemainingLength_, n, txRemainingLengthId, &NotifieeConst::onTxRemainingLength);
}
U16 TcpPduPam::rxRemainingLengthInc(U16 n) {
  return lengthInc(rxRemainingLength_, n, rxRemainingLengthId, &NotifieeConst::onRxRemainingLength);
}
U16 TcpPduPam::rxRemainingLengthDec(U16 n) {
  return lengthInc(rxRemainingLength_, U16(-n), rxRemainingLengthId, &NotifieeConst::onRxRemainingLength);
}
void TcpPduPam::rxRemainingLengthIs(U16 n) {
  attrNotifyIs(rxRemainingLength_, n, rxRemainingLengthId, &NotifieeConst::onRxRemainingLength);
}
void TcpPduPam::writeLengthIs(U16 n) { attrNotifyIs(writeLength_, n, writeLengthId, &NotifieeConst::onWriteLength); }

// --- text -----------------------------------------------------------------------------------

Kel::String8 TcpPduPam::formatDerivedType() const {
  std::ostringstream os;
  // Streaming fd_ goes through TcpFd's own operator, which prints the socket number and its
  // notification flags inside this text.
  os << "<fd=" << fd_ << " readable=" << int(readable_) << " writable=" << int(writable_)
     << " this=" << TcpSm::thisText(this) << ">";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, TcpPduPam const* pam) {
  return pam ? os << pam->formatDerivedType() : os << "NULL";
}

// Passing the raw pointer on lets a null Ptr print as NULL.
std::ostream& operator<<(std::ostream& os, Kel::Ptr<TcpPduPam> const& pam) { return os << pam.ptr(); }

}  // namespace Orvan
