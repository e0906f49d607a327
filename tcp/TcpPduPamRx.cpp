// The PDU PAM's receive: the length prefix, the body read in place as the socket allows,
// and what a read failure does to the connection.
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

}  // namespace Orvan
