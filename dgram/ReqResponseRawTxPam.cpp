/*
 * Sends packets through a raw socket and keeps the one packet that the socket was too full to
 * take. sendPkt sorts each attempt: a success or a hard failure clears retryPkt and the interface,
 * while EAGAIN stores the packet there and asks the activity to report when the socket is
 * writable. Enabling starts the activity with this module's own state machine.
 */
#include <Orvan/ReqResponseRawTxPam.h>

#include <Kel/Assert.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>

#include <cerrno>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("ReqResponseRawTxPam");
Kel::TypeInfo const reqResponseRawTxPamType("Orvan::ReqResponseRawTxPam", &RawTxPam::typeInfo(),
                                            {{"txPkt", Pam::txPktId},
                                             {"enabled", ReqResponseRawTxPam::reqResponseEnabledId},
                                             {"sendPkt", RawTxPam::sendPktId},
                                             {"retryPkt", ReqResponseRawTxPam::retryPktId}});
}  // namespace

Kel::TypeInfo const& ReqResponseRawTxPam::typeInfo() { return reqResponseRawTxPamType; }
Kel::TypeInfo const& ReqResponseRawTxPam::fwkType() const { return reqResponseRawTxPamType; }

Kel::Ptr<ReqResponseRawTxPam> reqResponseRawTxPamFactory(Kel::Name const& name) {
  return new ReqResponseRawTxPam(name);
}

ReqResponseRawTxPam::ReqResponseRawTxPam(Kel::Name const& name) : RawTxPam(name) {}

// Cleared directly, since retryPktIs would call observers on an object being destroyed.
ReqResponseRawTxPam::~ReqResponseRawTxPam() { retryPkt_ = nullptr; }

void ReqResponseRawTxPam::enabledIs(bool enabled) {
  KTRACE(trace, 2, "<unknown>", "virtual void Orvan::ReqResponseRawTxPam::enabledIs(bool) enable " << int(enabled));
  // The counters raised on the way reach reactors that may drop or disable the module.
  Kel::Keep const keep(this);
  RawTxPam::enabledIs(enabled);
  // enabled_ still holds the state left by the last call, so a repeated enable does not start the
  // activity again. The base is asked too, because an observer may have disabled it meanwhile.
  if (enabled && !enabled_ && RawTxPam::enabled()) {
    KTRACE(trace, 6, "<unknown>", "Setting fdSm in ReqResponseRawTxPam");
    pamFd().start(fileDesc(), [](Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Kel::FileDescriptor> const& fd,
                                 Pam* pam) -> Kel::Ptr<PamFdSm> {
      return ReqResponsePamFdSm::ReqResponsePamFdSmIs(config, fd, pam);
    });
  }
  enabled_ = RawTxPam::enabled();
}

void ReqResponseRawTxPam::txPktIs(Kel::Ptr<Pkt> const& pkt) { sendPkt(pkt, txIfIndex()); }

// True means sent or nothing to send; false does not tell a packet kept for retry from one given
// up.
bool ReqResponseRawTxPam::sendPkt(Kel::Ptr<Pkt> const& pkt, U32 ifIndex) {
  errno = 0;
  if (!pkt) {
    KTRACE(trace, 6, "<unknown>", "pkt is NULL. Returning from sendPkt");
    return true;
  }
  if (!enabled()) {
    KTRACE(trace, 6, "<unknown>", "enabled_ is False. Returning from sendPkt");
    return false;
  }
  KEL_ASSERT(pkt->bytes() != 0);
  if (ifIndex == 0) {
    KTRACE(trace, 2, "<unknown>",
           "virtual bool Orvan::ReqResponseRawTxPam::sendPkt(const Ptr&, U32) invalid ifindex " << ifIndex);
    txErrorsInc(1);
    return false;
  }
  KTRACE(trace, 6, "<unknown>", "Sending pkt of size " << pkt->bytes() << " via ifindex " << ifIndex);
  // Each step's observers may drop or disable the module; the activity is read again after
  // them, and a retry packet is kept over a disable.
  Kel::Keep const keep(this);
  if (doSendMsg(*pkt, ifIndex) >= 0) {
    retryPktIs(nullptr);
    txIfIndexIs(0);
    return true;
  }
  // Saved before the tracing and the counters' observers can overwrite errno.
  int const e = errno;
  traceSendFailure(trace, e);
  // Unlike after a success or a hard failure, txIfIndex stays as it is, so the stored packet can
  // still go out by it.
  if (e == EAGAIN) {
    KTRACE(trace, 2, "<unknown>", "sendmsg failed with EAGAIN or EWOULDBLOCK error code. Try to resend the packet");
    // The reactors told below may drop the caller's reference.
    Kel::Ptr<Pkt> const kept = pkt;
    txDropsInc(1);
    retryPktIs(kept);
    // Asked for only once the packet is stored, so that a reactor to writability finds it.
    if (Kel::Ptr<Kel::FileDescriptor> const activity = fileDesc()) activity->notifyOnWritableIs(true);
    return false;
  }
  KTRACE(trace, 2, "<unknown>", "sendmsg failed and we do not retry sending the packet");
  retryPktIs(nullptr);
  txIfIndexIs(0);
  txErrorsInc(1);
  return false;
}

void ReqResponseRawTxPam::retryPktIs(Kel::Ptr<Pkt> const& pkt) {
  attrNotifyIs(retryPkt_, pkt, retryPktId, &NotifieeConst::onRetryPkt);
}

}  // namespace Orvan
