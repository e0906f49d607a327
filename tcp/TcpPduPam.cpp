#include <Orvan/TcpPduPam.h>

#include <Kel/Assert.h>
#include <Kel/Life.h>
#include <Kel/ValueText.h>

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
Kel::TraceHandle const trace("TcpPduPam");
Kel::TypeInfo const tcpPduFdSmType("Orvan::TcpPduFdSm", nullptr, {});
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

// The errno of a failed call, traced as "<what> <errno> (<text> )" by the caller.
struct Failure {
  int number;
  char const* text;
};
Failure lastFailure() {
  int const e = errno;
  return {e, std::strerror(e)};
}
}  // namespace

// --- values ---------------------------------------------------------------------------------

Kel::String8 valueToStrep(TcpKeepaliveOptions o) {
  return Kel::ValueText("Orvan::TcpKeepaliveOptions")
      .field("idleTime", o.idleTime())
      .field("probeInterval", o.probeInterval())
      .field("probeCount", o.probeCount())
      .str();
}

std::ostream& operator<<(std::ostream& os, TcpKeepaliveOptions o) { return os << valueToStrep(o); }

IovPosition iovPositionAfter(SocketIovec const* iov, U16 iovLen, U16 written) {
  U16 curr = 0;
  while (curr < iovLen && written >= iov[curr].iov_len) {
    written = U16(written - iov[curr].iov_len);
    ++curr;
  }
  if (curr == iovLen) KEL_ASSERT(0 == written);
  return {curr, written};
}

// --- readiness ------------------------------------------------------------------------------

class TcpPduFdSm::KelFileDesc : public Kel::FileDescriptor::Notifiee {
 public:
  KelFileDesc(Kel::FileDescriptor* a, TcpPduFdSm* sm) : Kel::FileDescriptor::Notifiee(a), sm_(sm) {}
  void smIs(TcpPduFdSm* sm) noexcept { sm_ = sm; }
  void onReadableCount() override {
    if (sm_) sm_->handleReadable();
  }
  void onWritableCount() override {
    if (sm_) sm_->handleWriteable();
  }
  void onNotifier() override {
    onReadableCount();
    if (!zombie()) onWritableCount();
  }

 private:
  TcpPduFdSm* sm_;  // plain back pointer, cleared when the machine drops this reactor
};

Kel::Ptr<TcpPduFdSm> TcpPduFdSm::TcpPduFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd,
                                              TcpPduPam* pam) {
  Kel::Ptr<TcpPduFdSm> sm = new TcpPduFdSm(config, fd, pam);
  sm->hasNotificationActiveIs(true);
  return sm;
}

TcpPduFdSm::TcpPduFdSm(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd, TcpPduPam* pam)
    : config_(config), fd_(fd), tcpPduPam_(pam) {
  // Made on the activity directly: no handler runs before the machine is complete.
  if (fd_) fileDescIs(fd_->fileDesc());
  handleInitialized();
}

TcpPduFdSm::~TcpPduFdSm() { TcpSm::drop(fileDesc_); }

Kel::TypeInfo const& TcpPduFdSm::fwkType() const { return tcpPduFdSmType; }

void TcpPduFdSm::tcpPduPamDel() noexcept {
  tcpPduPam_ = nullptr;
  TcpSm::drop(fileDesc_);
}

Kel::Ptr<Kel::FileDescriptor> TcpPduFdSm::fileDesc() const noexcept { return TcpSm::notifierOf(fileDesc_); }

void TcpPduFdSm::fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc) {
  Kel::Ptr<TcpPduFdSm> self = initialized_ ? this : nullptr;  // the handlers may drop this machine
  TcpSm::bind(fileDesc_, fileDesc.ptr(), this);
}

Kel::Ptr<Kel::FileDescriptor> TcpPduFdSm::fileDescDel() { return TcpSm::drop(fileDesc_); }

void TcpPduFdSm::hasNotificationActiveIs(bool active) {
  notificationActive_ = active;
  TcpSm::activeIs(active, fileDesc_);
}

void TcpPduFdSm::activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config) { config_ = config; }

void TcpPduFdSm::kelDoZombieReactors(bool zombie) { TcpSm::zombieIs(zombie, fileDesc_); }

// Both the machine and the PAM are held for the step: the PAM's owner may disable or drop
// the PAM from inside it.
void TcpPduFdSm::handleReadable() {
  if (!initialized_ || !tcpPduPam_) return;
  Kel::Ptr<TcpPduFdSm> self = this;
  Kel::Ptr<TcpPduPam> pam = tcpPduPam_;
  pam->socketReadableCountInc(1);
}

void TcpPduFdSm::handleWriteable() {
  if (!initialized_ || !tcpPduPam_) return;
  Kel::Ptr<TcpPduFdSm> self = this;
  Kel::Ptr<TcpPduPam> pam = tcpPduPam_;
  pam->socketWritableCountInc(1);
}

void TcpPduFdSm::handleInitialized() { initialized_ = true; }

// --- the PAM --------------------------------------------------------------------------------

Kel::TypeInfo const& TcpPduPam::typeInfo() { return tcpPduPamType; }
Kel::TypeInfo const& TcpPduPam::fwkType() const { return tcpPduPamType; }

Kel::Ptr<TcpPduPam> tcpPduPamFactory(Kel::Ptr<TcpFd> const& fd) { return new TcpPduPam(fd); }

TcpPduPam::TcpPduPam(Kel::Ptr<TcpFd> const& fd) : Pam("TcpPduPam"), fd_(fd) {
  KEL_ASSERT(fd_);
  handleInitialized();
}

// What cleanup() does, telling nobody: an owner that dropped the PAM from one of its
// notifications would otherwise be called again, on a PAM being destroyed.
TcpPduPam::~TcpPduPam() {
  if (Kel::Ptr<TcpPduFdSm> const sm = std::move(tcpPduFdSm_)) {
    sm->hasNotificationActiveIs(false);
    sm->tcpPduPamDel();
  }
  if (initialized_ && enabled_) fd_->enabledIs(false);
}

void TcpPduPam::handleInitialized() {
  TCP_TRACE_AT(trace, 8, this, "");
  globalPktManager()->sharedBufferSizeIs(maxPduLength_);
  initializedIs(true);
  enabledIs(false);
}

void TcpPduPam::cleanup() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_) return;
  enabledIs(false);
  initializedIs(false);
}

void TcpPduPam::enabledIs(bool on) {
  if (!initialized_ || enabled_ == on) return;
  TCP_TRACE_AT(trace, 8, this, "Setting enabled to " << int(on));
  // Each step tells observers, who may drop the PAM, or disable or enable it again: the steps
  // after that are then theirs to take, and this call stops.
  Kel::Keep const keep(this);
  attrIs(enabled_, on);
  U32 const turn = ++turns_;
  using Step = void (*)(TcpPduPam&);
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
        p.writableNotifyIs(false);
        p.readableNotifyIs(true);
        p.handleKeepaliveOptions();
      },
      [](TcpPduPam& p) { p.writableCountInc(1); },
  };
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
    if (!initialized_ || turns_ != turn) return;
  }
  notify(enabledId, &NotifieeConst::onEnabled);
}

void TcpPduPam::initializedIs(bool b) { attrNotifyIs(initialized_, b, initializedId, &NotifieeConst::onInitialized); }

void TcpPduPam::fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc) {
  attrNotifyIs(fileDesc_, fileDesc, fileDescId, &NotifieeConst::onFileDesc);
}

Kel::Ptr<TcpPduFdSm> TcpPduPam::tcpPduFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd,
                                             TcpPduPam* pam) {
  if (tcpPduFdSm_ && tcpPduFdSm_->fd() == fd && tcpPduFdSm_->tcpPduPam() == pam) {
    tcpPduFdSm_->activityConfigIs(config);
    return tcpPduFdSm_;
  }
  Kel::Ptr<TcpPduFdSm> sm = TcpPduFdSm::TcpPduFdSmIs(config, fd, pam);
  if (Kel::Ptr<TcpPduFdSm> old = std::exchange(tcpPduFdSm_, sm)) old->tcpPduPamDel();
  versionInc();
  notify(tcpPduFdSmId, &NotifieeConst::onTcpPduFdSm);
  return sm;
}

Kel::Ptr<TcpPduFdSm> TcpPduPam::tcpPduFdSmDel() {
  Kel::Ptr<TcpPduFdSm> sm = std::move(tcpPduFdSm_);
  if (!sm) return sm;
  versionInc();
  notify(tcpPduFdSmId, &NotifieeConst::onTcpPduFdSm);
  sm->hasNotificationActiveIs(false);
  sm->tcpPduPamDel();
  return sm;
}

void TcpPduPam::readableNotifyIs(bool on) const {
  if (fileDesc_) fileDesc_->notifyOnReadableIs(on);
}

void TcpPduPam::writableNotifyIs(bool on) const {
  if (fileDesc_) fileDesc_->notifyOnWritableIs(on);
}

// --- receive --------------------------------------------------------------------------------

U16 TcpPduPam::getPduSize() {
  TCP_TRACE_AT(trace, 8, this, "");
  return 0;
}

void TcpPduPam::handleSocketReadable() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_ || !fileDesc_ || fileDesc_->descriptor() == -1) return;
  // Each step tells observers, who may drop the PAM, disable it or enable it anew: the read
  // stops there.
  Kel::Keep const keep(this);
  U32 const turn = turns_;
  auto const still = [&] { return initialized_ && turns_ == turn; };
  if (!rxPktHolderShadow_) {
    Kel::Ptr<Pkt> const pkt = globalPktManager()->newPkt();
    if (!pkt) {
      TCP_TRACE_AT(trace, 5, this, "Failed to obtain new packet object");
      return;
    }
    // Exactly maxPduLength bytes of room after the empty window; a buffer that is too small,
    // whoever set the manager's size, is replaced by a larger one.
    pkt->newSharedHeadData(maxPduLength_);
    pkt->delSharedTailData(maxPduLength_);
    rxPktHolderShadowIs(pkt);
    if (!still()) return;
    U16 const size = getPduSize();
    if (!pduSizeAccepted(size, 0)) return;
    rxRemainingLengthIs(size);
    if (!still()) return;
  }
  KEL_ASSERT(rxRemainingLength());
  // Held: a reactor told of the read may release the PAM's own reference.
  Kel::Ptr<Pkt> const shadow = rxPktHolderShadow_;
  if (!socketRead(shadow) || !still() || rxRemainingLength_ != 0) return;

  U32 const held = shadow->sharedBuffer()->dataBytes();
  U16 const size = getPduSize();
  if (!pduSizeAccepted(size, held)) return;
  rxRemainingLengthIs(U16(size - held));
  if (!still()) return;
  TCP_TRACE_AT(trace, 5, this, "PDU size: " << size << " Remaining: " << rxRemainingLength_);
  if (rxRemainingLength_ != 0) return;
  readableNotifyIs(false);
  readableIs(true);
  if (still()) readableCountInc(1);
}

bool TcpPduPam::pduSizeAccepted(U16 size, U32 held) {
  Kel::Ptr<Pkt> const& pkt = rxPktHolderShadow_;
  // The room the PDU under way was given, which a raised maxPduLength does not widen.
  U32 const room = pkt ? held + pkt->sharedBuffer()->tailRoom() : 0;
  char const* refused = nullptr;
  if (size > maxPduLength_ || size > room)
    refused = "PDU length too big";
  else if (size == 0 && held == 0)
    refused = "PDU framing not implemented";
  else if (size < held)
    refused = "PDU length too small";
  if (!refused) return true;
  rxErrorReasonIs(refused);
  handleReadError();
  return false;
}

bool TcpPduPam::socketRead(Kel::Ptr<Pkt> const& pkt) {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_) return false;
  ssize_t const n = ::recv(fileDesc_->descriptor(), pkt->offsetFront(), rxRemainingLength_, MSG_DONTWAIT);
  if (n < 0) {
    Failure const f = lastFailure();
    TCP_TRACE_AT(trace, 5, this, "Recv failed with " << f.number << " (" << f.text << ")");
    if (f.number == EAGAIN || f.number == EINTR) return true;
    rxErrorReasonIs(f.text);
    handleReadError();
    return false;
  }
  if (n == 0) {
    TCP_TRACE_AT(trace, 5, this, "Connection closed by peer");
    rxErrorReasonIs("Connection closed by peer");
    handleReadError();
    return false;
  }
  // recv never returns more than it was asked for, which fits the room.
  U16 const got = U16(n);
  rxRemainingLengthDec(got);
  pkt->newSharedTailData(got);
  pkt->beginOffsetInc(S16(got));  // modulo 2^16, as the offsets count
  TCP_TRACE_AT(trace, 6, this, "Read " << got << " bytes");
  return true;
}

void TcpPduPam::handleReadError() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_) return;
  rxPktHolderShadowIs(nullptr);
  TCP_TRACE_AT(trace, 2, this, "Clear remainingLength" << rxRemainingLength_);
  rxRemainingLengthIs(0);
  readableNotifyIs(false);
  rxErrorsInc(1);
}

void TcpPduPam::doGetRxPkt() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!readable_) return;
  rxPktHolderIs(rxPktHolderShadow_);
  rxPktHolderShadowIs(nullptr);
  readableIs(false);
  readableNotifyIs(true);
}

// --- transmit -------------------------------------------------------------------------------

void TcpPduPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  TCP_TRACE_AT(trace, 8, this, "");
  KEL_ASSERT(!txPktHolderShadow());
  KEL_ASSERT(!txIovHolderShadow());
  KEL_ASSERT(pkt->sharedBuffer()->dataBytes() <= maxPduLength());
  sendPkt(pkt);
}

// Each step tells observers, who may drop the PAM, disable it or enable it anew: the send
// stops there, and what it held goes with the state the observer made.
void TcpPduPam::sendPkt(Kel::Ptr<Pkt> const& pkt) {
  TCP_TRACE_AT(trace, 8, this, "");
  KEL_ASSERT(fileDesc() && "enabled");
  Kel::Keep const keep(this);
  Kel::Ptr<Pkt> const held = pkt;  // the caller's may be the shadow a step lets go
  U32 const turn = turns_;
  auto const still = [&] { return initialized_ && turns_ == turn; };
  if (held != txPktHolderShadow_) {
    txRemainingLengthIs(U16(held->offsetBytes()));
    if (!still()) return;
  }
  U16 const remaining = txRemainingLength_;
  ssize_t const r = ::send(fileDesc_->descriptor(), held->offsetFront(), remaining, MSG_DONTWAIT | MSG_NOSIGNAL);
  writeLengthIs(r < 0 ? 0 : U16(r));
  if (!still()) return;
  if (r < 0) {
    Failure const f = lastFailure();
    TCP_TRACE_AT(trace, 4, this, "Send failed with " << f.number << " (" << f.text << " )");
    if (f.number == EINTR || f.number == EAGAIN) {
      saveShadowPktCopy(held);
      if (!still()) return;
      writableIs(false);
      if (still()) writableNotifyIs(true);
    } else {
      txErrorReasonIs(f.text);
      if (still()) handleWriteError();
    }
    return;
  }
  if (r >= remaining) {
    KEL_ASSERT_TEXT(r == remaining, "ret == txRemainingLength()");
    TCP_TRACE_AT(trace, 4, this, "Sent " << r << " bytes");
    txPktHolderShadowIs(nullptr);
    if (!still()) return;
    txRemainingLengthIs(0);
    if (!still()) return;
    writableNotifyIs(false);
    writableIs(true);
    if (still()) writableCountInc(1);
    return;
  }
  TCP_TRACE_AT(trace, 4, this, "Sent " << r << " bytes. Remaining to send " << remaining - r);
  saveShadowPktCopy(held);
  if (!still()) return;
  txRemainingLengthDec(U16(r));
  if (!still() || !txPktHolderShadow_) return;
  txPktHolderShadow_->beginOffsetInc(S16(r));
  writableIs(false);
  if (still()) writableNotifyIs(true);
}

bool TcpPduPam::saveShadowPktCopy(Kel::Ptr<Pkt> const& pkt) {
  TCP_TRACE_AT(trace, 8, this, "");
  if (txPktHolderShadow_) {
    KEL_ASSERT(pkt == txPktHolderShadow());
    return false;
  }
  KEL_ASSERT(pkt->numIovecs() == 1);
  Kel::Ptr<Pkt> const copy = globalPktManager()->newPkt();
  copy->newSharedHeadData(txRemainingLength_);
  std::memcpy(copy->front(), pkt->offsetFront(), txRemainingLength_);
  txPktHolderShadowIs(copy);
  return true;
}

void TcpPduPam::txIovIs(SocketIovec* iov, U16 iovLen) {
  TCP_TRACE_AT(trace, 8, this, "iovLen: " << iovLen);
  KEL_ASSERT(!txPktHolderShadow());
  KEL_ASSERT(!txIovHolderShadow());
  Kel::Keep const keep(this);
  U32 const turn = turns_;
  txIovHolderShadowIs(iov);
  if (!initialized_ || turns_ != turn) return;
  txIovLenHolderShadowIs(iovLen);
  if (!initialized_ || turns_ != turn) return;
  sendIov(iov, iovLen);
}

void TcpPduPam::sendIov(SocketIovec* iov, U16 iovLen) {
  TCP_TRACE_AT(trace, 8, this, "iovLen: " << iovLen);
  KEL_ASSERT(fileDesc() && "enabled");
  // As in sendPkt: each step's observers may drop, disable or reopen the PAM.
  Kel::Keep const keep(this);
  U32 const turn = turns_;
  auto const still = [&] { return initialized_ && turns_ == turn; };
  // writev's scatter/gather with send's flags: a peer that has gone yields EPIPE, never
  // SIGPIPE, whatever the process does with the signal.
  msghdr msg{};
  msg.msg_iov = reinterpret_cast<iovec*>(iov);
  msg.msg_iovlen = iovLen;
  ssize_t const w = ::sendmsg(fileDesc_->descriptor(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  writeLengthIs(w < 0 ? 0 : U16(w));
  if (!still()) return;
  if (w < 0) {
    Failure const f = lastFailure();
    TCP_TRACE_AT(trace, 4, this, "Send failed with " << f.number << " (" << f.text << " )");
    if (f.number == EINTR || f.number == EAGAIN) {
      writableIs(false);
      if (still()) writableNotifyIs(true);
    } else {
      txErrorReasonIs(f.text);
      if (!still()) return;
      txIovHolderShadowIs(nullptr);
      if (!still()) return;
      txIovLenHolderShadowIs(0);
      if (still()) handleWriteError();
    }
    return;
  }
  // Counted in 16 bits: an array holds at most 65535 bytes.
  IovPosition const at = iovPositionAfter(iov, iovLen, U16(w));
  if (at.index == iovLen) {
    TCP_TRACE_AT(trace, 4, this, "Sent " << w << " bytes");
    txIovHolderShadowIs(nullptr);
    if (!still()) return;
    txIovLenHolderShadowIs(0);
    if (!still()) return;
    writableNotifyIs(false);
    writableIs(true);
    if (still()) writableCountInc(1);
    return;
  }
  TCP_TRACE_AT(trace, 4, this, "Partial send " << w << " bytes. Curr iovec: " << at.index);
  SocketIovec& curr = iov[at.index];
  curr.iov_base = static_cast<U8*>(curr.iov_base) + at.sent;
  curr.iov_len -= at.sent;
  txIovHolderShadowIs(&curr);
  if (!still()) return;
  txIovLenHolderShadowIs(U16(iovLen - at.index));
  if (!still()) return;
  writableIs(false);
  if (still()) writableNotifyIs(true);
}

void TcpPduPam::handleSocketWritable() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_) return;
  if (txPktHolderShadow_) {
    KEL_ASSERT_TEXT(!txIovHolderShadow_, "!iov");
    Kel::Ptr<Pkt> const shadow = txPktHolderShadow_;  // sendPkt lets the attribute go
    sendPkt(shadow);
  } else if (txIovHolderShadow_) {
    sendIov(txIovHolderShadow_, txIovLenHolderShadow_);
  } else {
    TCP_TRACE_AT(trace, 4, this, "Nothing to send");
    writableNotifyIs(false);
    writableIs(true);
  }
}

void TcpPduPam::handleWriteError() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_) return;
  writableNotifyIs(false);
  txErrorsInc(1);
}

// --- keepalive ------------------------------------------------------------------------------

void TcpPduPam::keepaliveOptsIs(TcpKeepaliveOptions const& opts) {
  if (!attrIs(keepaliveOpts_, opts)) return;
  handleKeepaliveOptions();
  notify(keepaliveOptsId, &NotifieeConst::onKeepaliveOpts);
}

void TcpPduPam::handleKeepaliveOptions() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_ || !enabled_) return;
  int const sd = fd_->sd();
  bool const on = keepaliveOpts_.enabled();
  if (sd == -1) {
    KEL_ASSERT(keepaliveOpts().enabled() == false);
    return;
  }
  struct Option {
    int level;
    int name;
    int value;
    char const* label;
  };
  Option const enable[] = {{SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
                           {IPPROTO_TCP, TCP_KEEPIDLE, int(keepaliveOpts_.idleTime()), "TCP_KEEPIDLE"},
                           {IPPROTO_TCP, TCP_KEEPINTVL, int(keepaliveOpts_.probeInterval()), "TCP_KEEPINTVL"},
                           {IPPROTO_TCP, TCP_KEEPCNT, int(keepaliveOpts_.probeCount()), "TCP_KEEPCNT"}};
  Option const disable[] = {{SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE"}};
  for (Option const& o : on ? std::span<Option const>(enable) : std::span<Option const>(disable)) {
    if (::setsockopt(sd, o.level, o.name, &o.value, sizeof o.value) == 0) continue;
    Failure const f = lastFailure();
    Kel::String8 const reason = Kel::String8("setsockopt() error while setting ") + o.label + ": " + f.text;
    TCP_TRACE_AT(trace, 2, this, "Setsockopt failed with " << f.number << " (" << f.text << " )");
    tcpOptErrorReasonIs(reason);
    tcpOptErrorsInc(1);
    return;
  }
  if (on)
    TCP_TRACE_AT(trace, 3, this,
                 "Setsockopt(): TCP Keepalive enabled ( idletime: " << keepaliveOpts_.idleTime() << ", probeinterval: "
                                                                    << keepaliveOpts_.probeInterval() << ", probetime: "
                                                                    << keepaliveOpts_.probeCount() << " )");
  else
    TCP_TRACE_AT(trace, 3, this, "Setsockopt(): TCP Keepalive disabled");
}

// --- plain setters --------------------------------------------------------------------------

U32 TcpPduPam::socketReadableCountInc(U32 n) {
  U32 const v = socketReadableCount_ + n;
  if (attrIs(socketReadableCount_, v)) {
    Kel::Keep const keep(this);
    handleSocketReadable();
    notify(socketReadableCountId, &NotifieeConst::onSocketReadableCount);
  }
  return v;
}
void TcpPduPam::socketReadableCountIs(U32 v) {
  attrNotifyIs(socketReadableCount_, v, socketReadableCountId, &NotifieeConst::onSocketReadableCount);
}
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
void TcpPduPam::maxPduLengthIs(U16 n) { attrNotifyIs(maxPduLength_, n, maxPduLengthId, &NotifieeConst::onMaxPduLength); }
void TcpPduPam::txPktHolderShadowIs(Kel::Ptr<Pkt> const& pkt) {
  attrNotifyIs(txPktHolderShadow_, pkt, txPktHolderShadowId, &NotifieeConst::onTxPktHolderShadow);
}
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
  os << "<fd=" << fd_ << " readable=" << int(readable_) << " writable=" << int(writable_)
     << " this=" << TcpSm::thisText(this) << ">";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, TcpPduPam const* pam) {
  return pam ? os << pam->formatDerivedType() : os << "NULL";
}

std::ostream& operator<<(std::ostream& os, Kel::Ptr<TcpPduPam> const& pam) { return os << pam.ptr(); }

}  // namespace Orvan
