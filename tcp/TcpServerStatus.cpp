/*
 * Holds what can be observed about one listener: whether it listens, the reason text, running
 * counters and the queue of accepted sockets. TcpServerSm writes all this and reads the listening
 * flag back to choose its next step, while connections leave the queue through getConnSocket or a
 * deletion. The scalar setters store through attrIs and notify observers when it returns true, so
 * foreign code may run before a setter returns.
 */
#include <Orvan/TcpServerStatus.h>

#include "TcpTrace.h"

namespace Orvan {

namespace {
Kel::TraceHandle const trace("TcpClientServer");
Kel::TypeInfo const tcpServerStatusType("Orvan::TcpServerStatus", &Kel::Entity::typeInfo(),
                                        {{"listening", TcpServerStatus::listeningId},
                                         {"reason", TcpServerStatus::reasonId},
                                         {"serverStartTimes", TcpServerStatus::serverStartTimesId},
                                         {"serverTimedOutTimes", TcpServerStatus::serverTimedOutTimesId},
                                         {"connSocketMetadata", TcpServerStatus::connSocketMetadataId},
                                         {"connSocket", TcpServerStatus::connSocketId},
                                         {"connSocketCount", TcpServerStatus::connSocketCountId},
                                         {"getConnSocket", TcpServerStatus::getConnSocketId}});
}  // namespace

Kel::TypeInfo const& TcpServerStatus::fwkType() const { return tcpServerStatusType; }

Kel::Ptr<TcpServerStatus> tcpServerStatusFactory() { return new TcpServerStatus(); }

void TcpServerStatus::listeningIs(bool v) {
  if (attrIs(listening_, v)) notify(listeningId, &NotifieeConst::onListening);
}

void TcpServerStatus::reasonIs(Kel::String8 const& v) {
  if (attrIs(reason_, v)) notify(reasonId, &NotifieeConst::onReason);
}

// Shared by the three counters. The field is read again after the notification, so the result
// includes a change an observer made meanwhile. The sum is unsigned: with the field at 4 an
// increment of 1 passes 5, and at the largest U32 it passes 0.
U32 TcpServerStatus::counterIs(U32& field, U32 v, AttrId id, void (NotifieeConst::*cb)()) {
  if (attrIs(field, v)) notify(id, cb);
  return field;
}

U32 TcpServerStatus::serverStartTimesInc(U32 n) {
  return counterIs(serverStartTimes_, serverStartTimes_ + n, serverStartTimesId, &NotifieeConst::onServerStartTimes);
}

void TcpServerStatus::serverStartTimesIs(U32 v) {
  counterIs(serverStartTimes_, v, serverStartTimesId, &NotifieeConst::onServerStartTimes);
}

U32 TcpServerStatus::serverTimedOutTimesInc(U32 n) {
  return counterIs(serverTimedOutTimes_, serverTimedOutTimes_ + n, serverTimedOutTimesId,
                   &NotifieeConst::onServerTimedOutTimes);
}

void TcpServerStatus::serverTimedOutTimesIs(U32 v) {
  counterIs(serverTimedOutTimes_, v, serverTimedOutTimesId, &NotifieeConst::onServerTimedOutTimes);
}

U32 TcpServerStatus::connSocketCountInc(U32 n) {
  return counterIs(connSocketCount_, connSocketCount_ + n, connSocketCountId, &NotifieeConst::onConnSocketCount);
}

void TcpServerStatus::connSocketCountIs(U32 v) {
  counterIs(connSocketCount_, v, connSocketCountId, &NotifieeConst::onConnSocketCount);
}

void TcpServerStatus::connSocketMetadataIs(ConnSocketMetadata m) {
  connSocket_.metadataIs(m);
  // Unlike the setters above, this one compares nothing: the version rises and observers are
  // called even when the same metadata is set again.
  versionInc();
  notify(connSocketMetadataId, &NotifieeConst::onConnSocketMetadata);
}

TcpConnSocket TcpServerStatus::connSocketDel(U32 index) { return connSocket_.del(index); }

TcpConnSocket TcpServerStatus::connSocketDel(ConnSocketQueue::Iterator const& it) { return connSocket_.del(it); }

void TcpServerStatus::connSocketNotify(U32 index) { notify(connSocketId, &NotifieeConst::onConnSocket, index); }

void TcpServerStatus::connSocketEnq(TcpConnSocket const& v) { connSocket_.enq(v); }

TcpConnSocket TcpServerStatus::connSocketDeq() { return connSocket_.deq(); }

void TcpServerStatus::connSocketIs(U32 index, TcpConnSocket const& v) { connSocket_.is(index, v); }

void TcpServerStatus::connSocketDelAll() {
  while (!connSocket_.empty()) connSocketDel(connSocket_.begin());
}

TcpConnSocket TcpServerStatus::getConnSocket() {
  TCP_TRACE_AT(trace, 8, TcpTrace::entityText(*this), "");
  // Takes the socket out of the queue, so a second call yields the next one.
  return connSocketDeq();
}

}  // namespace Orvan
