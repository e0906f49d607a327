// The PDU PAM's transmit: whole packets and caller vectors, what the socket did not take
// kept as a shadow until it is writable again.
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

// Finds where the next send must start after a partial one. For entries of 10, 20 and 30 bytes
// with 25 written, the first is used up and leaves 15, which is less than 20, so the result is
// index 1 with 15 bytes sent. Empty entries are stepped over, and an index equal to iovLen means
// that everything went out.
IovPosition iovPositionAfter(SocketIovec const* iov, U16 iovLen, U16 written) {
  U16 curr = 0;
  while (curr < iovLen && written >= iov[curr].iov_len) {
    written = U16(written - iov[curr].iov_len);
    ++curr;
  }
  if (curr == iovLen) KEL_ASSERT(0 == written);
  return {curr, written};
}

void TcpPduPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  TCP_TRACE_AT(trace, 8, this, "");
  // One send at a time: a packet or vector still being held must finish before the next is handed
  // in.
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
  // A packet other than the shadow is new, and its full length is counted. When the shadow is
  // resumed, the length left from the last attempt must stand.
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
      // Nothing was taken, so the whole packet is copied and waits for the socket to become
      // writable. An interrupted call is treated the same way, with no immediate retry.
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
    // The shadow and the length are cleared before the count rises, because an observer of the
    // count may call txPktIs() straight away, and that asserts an empty shadow.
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
  // The copy holds the whole packet, so the sent part is skipped by moving its offset. With 100
  // bytes and 30 sent, 70 remain and the next send starts at byte 30 of the copy.
  txRemainingLengthDec(U16(r));
  if (!still() || !txPktHolderShadow_) return;
  txPktHolderShadow_->beginOffsetInc(S16(r));
  writableIs(false);
  if (still()) writableNotifyIs(true);
}

// Copies the unsent packet, so that the wait does not depend on the caller's buffer. During a
// resumed send the shadow is already that copy, and the call returns false.
bool TcpPduPam::saveShadowPktCopy(Kel::Ptr<Pkt> const& pkt) {
  TCP_TRACE_AT(trace, 8, this, "");
  if (txPktHolderShadow_) {
    KEL_ASSERT(pkt == txPktHolderShadow());
    return false;
  }
  // The single memcpy below needs the data in one contiguous piece.
  KEL_ASSERT(pkt->numIovecs() == 1);
  Kel::Ptr<Pkt> const copy = globalPktManager()->newPkt();
  copy->newSharedHeadData(txRemainingLength_);
  std::memcpy(copy->front(), pkt->offsetFront(), txRemainingLength_);
  txPktHolderShadowIs(copy);
  return true;
}

// The vector is not copied. The caller must keep the array and its buffers in place until the
// writable count rises or the send fails, and must expect the entries to be altered by partial
// sends.
void TcpPduPam::txIovIs(SocketIovec* iov, U16 iovLen) {
  TCP_TRACE_AT(trace, 8, this, "iovLen: " << iovLen);
  KEL_ASSERT(!txPktHolderShadow());
  KEL_ASSERT(!txIovHolderShadow());
  Kel::Keep const keep(this);
  U32 const turn = turns_;
  // Stored before the first attempt, so if the socket takes nothing, sendIov() has only to wait
  // for writability.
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
  // The cast relies on SocketIovec having the same layout as the system's iovec.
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
      // The vector is let go before the error is counted, so an observer of txErrors finds no send
      // in progress.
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
  // The entry is trimmed in place. In the case of 10, 20 and 30 bytes with 25 written, entry 1
  // moves forward by 15 and keeps 5 bytes, and the shadow becomes that entry with a length of 2.
  curr.iov_base = static_cast<U8*>(curr.iov_base) + at.sent;
  curr.iov_len -= at.sent;
  txIovHolderShadowIs(&curr);
  if (!still()) return;
  txIovLenHolderShadowIs(U16(iovLen - at.index));
  if (!still()) return;
  writableIs(false);
  if (still()) writableNotifyIs(true);
}

// Resumes the held packet or vector when the socket has room again. At most one of them is set, as
// txPktIs() and txIovIs() both assert.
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
    // With nothing held, further writable events would be pointless, so they are turned off. The
    // writable count does not rise here, since no send has completed.
    writableNotifyIs(false);
    writableIs(true);
  }
}

void TcpPduPam::handleWriteError() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_) return;
  // Writable events stop before observers learn of the error, so the socket does not trigger
  // another attempt by itself.
  writableNotifyIs(false);
  txErrorsInc(1);
}

}  // namespace Orvan
