/*
 * Holds what the owner of a TCP client can observe: the connection state, the last failure,
 * counters, retry timing and the connected socket with its addresses. The client machine writes
 * these values and also reads its state back from them. Setters store through attrIs and notify
 * observers when it returns true, so an observer may run in the middle of a caller's sequence and
 * the order of writes is visible outside.
 */
#include <Orvan/TcpClientStatus.h>

#include <Kel/Assert.h>
#include <Kel/ValueText.h>

#include "TcpSmSupport.h"
#include "TcpTrace.h"

#include <ostream>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("TcpClientServer");
Kel::TypeInfo const tcpClientStatusType("Orvan::TcpClientStatus", &Kel::Entity::typeInfo(),
                                        {{"reason", TcpClientStatus::reasonId},
                                         {"connectionAttemptCount", TcpClientStatus::connectionAttemptCountId},
                                         {"connectionErrorCount", TcpClientStatus::connectionErrorCountId},
                                         {"connectionSuccessCount", TcpClientStatus::connectionSuccessCountId},
                                         {"connectionStatus", TcpClientStatus::connectionStatusId},
                                         {"retryTimerNext", TcpClientStatus::retryTimerNextId},
                                         {"retryTimerInterval", TcpClientStatus::retryTimerIntervalId},
                                         {"connSocket", TcpClientStatus::connSocketId},
                                         {"resetConnSocket", TcpClientStatus::resetConnSocketId}});
}  // namespace

Kel::String8 valueToStrep(TcpConnSocket const& s) {
  // The fd is printed as a raw pointer, which identifies the object without printing its contents.
  return Kel::ValueText("Orvan::TcpConnSocket")
      .fieldText("fd", Kel::valueToStrepOfRawPtr(s.fd().ptr()))
      .field("srcIpAddr", s.srcIpAddr())
      .field("srcPort", s.srcPort())
      .field("dstIpAddr", s.dstIpAddr())
      .field("dstPort", s.dstPort())
      .str();
}

std::ostream& operator<<(std::ostream& os, TcpConnSocket const& s) { return os << valueToStrep(s); }

Kel::TypeInfo const& TcpClientStatus::fwkType() const { return tcpClientStatusType; }

Kel::Ptr<TcpClientStatus> tcpClientStatusFactory() { return new TcpClientStatus(); }

void TcpClientStatus::reasonIs(Kel::String8 const& v) {
  if (attrIs(reason_, v)) notify(reasonId, &NotifieeConst::onReason);
}

// Shared by the counters' setters and increments. The id and the callback must belong to the field
// passed in, as nothing here checks that they match. The field is read again after the
// notification, so the result includes a change made by an observer.
U32 TcpClientStatus::counterIs(U32& field, U32 v, AttrId id, void (NotifieeConst::*cb)()) {
  if (attrIs(field, v)) notify(id, cb);
  return field;
}

U32 TcpClientStatus::connectionAttemptCountInc(U32 n) {
  // The sum is unsigned, so a count of 4294967295 increased by 1 becomes 0. The same holds for the
  // other two counters.
  return counterIs(connectionAttemptCount_, connectionAttemptCount_ + n, connectionAttemptCountId,
                   &NotifieeConst::onConnectionAttemptCount);
}

void TcpClientStatus::connectionAttemptCountIs(U32 v) {
  counterIs(connectionAttemptCount_, v, connectionAttemptCountId, &NotifieeConst::onConnectionAttemptCount);
}

U32 TcpClientStatus::connectionErrorCountInc(U32 n) {
  return counterIs(connectionErrorCount_, connectionErrorCount_ + n, connectionErrorCountId,
                   &NotifieeConst::onConnectionErrorCount);
}

void TcpClientStatus::connectionErrorCountIs(U32 v) {
  counterIs(connectionErrorCount_, v, connectionErrorCountId, &NotifieeConst::onConnectionErrorCount);
}

U32 TcpClientStatus::connectionSuccessCountInc(U32 n) {
  return counterIs(connectionSuccessCount_, connectionSuccessCount_ + n, connectionSuccessCountId,
                   &NotifieeConst::onConnectionSuccessCount);
}

void TcpClientStatus::connectionSuccessCountIs(U32 v) {
  counterIs(connectionSuccessCount_, v, connectionSuccessCountId, &NotifieeConst::onConnectionSuccessCount);
}

void TcpClientStatus::connectionStatusIs(ConnectionStatus v) {
  if (attrIs(connectionStatus_, v)) notify(connectionStatusId, &NotifieeConst::onConnectionStatus);
}

void TcpClientStatus::retryTimerNextIs(double const& v) {
  if (attrIs(retryTimerNext_, v)) notify(retryTimerNextId, &NotifieeConst::onRetryTimerNext);
}

void TcpClientStatus::retryTimerIntervalIs(U32 v) {
  if (attrIs(retryTimerInterval_, v)) notify(retryTimerIntervalId, &NotifieeConst::onRetryTimerInterval);
}

void TcpClientStatus::connSocketIs(TcpConnSocket const& v) {
  if (attrIs(connSocket_, v)) notify(connSocketId, &NotifieeConst::onConnSocket);
}

// Withdraws an established connection and does nothing in other states, which lets
// handleClientError call it for a failed attempt as well. The socket is emptied first and the
// status set to idle after it, so observers get two separate notifications.
void TcpClientStatus::resetConnSocket() {
  TCP_TRACE_AT(trace, 8, TcpTrace::entityText(*this), "");
  if (connectionStatus_ != ConnectionStatus::connected) return;
  connSocketIs(TcpConnSocket());
  connectionStatusIs(ConnectionStatus::idle);
}

// Describes a connected socket by both its ends. The source comes from the socket itself, since
// the kernel may have picked the address and port; the destination is what the caller connected
// to.
TcpConnSocket socketConnected(Kel::Ptr<TcpFd> const& fd, IpGenAddr dstIpAddr, Port dstPort) {
  TCP_TRACE(trace, 8, "Connected: fd=" << fd << " addr=" << dstIpAddr << " port=" << dstPort);
  AddressFamily const af = dstIpAddr.af();
  // The family also tells socketEnd how to read the address, so a destination that is neither IPv4
  // nor IPv6 is a caller's error.
  if (af != AddressFamily::ipv4 && af != AddressFamily::ipv6) KEL_ASSERT(0 && "Unknown af");
  IpGenAddr src;
  Port srcPort;
  // An empty TcpConnSocket is the sign of failure; handleConnect tests its fd and then reports
  // errno.
  if (!TcpSm::socketEnd(fd->sd(), af, false, &src, &srcPort)) return TcpConnSocket();
  return TcpConnSocket(fd, src, srcPort, dstIpAddr, dstPort);
}

}  // namespace Orvan
