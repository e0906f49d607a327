/*
 * Joins two packet channel ends in memory, so that what is sent on one can be received on the
 * other. txPktIs puts the packet in the peer's input queue and arms the connector's clock; when
 * that fires, handleClock raises each end's readable count, and observers can then call rxPkt,
 * which dequeues through doGetRxPkt. The connector holds its named ends by reference, while ends_
 * and pointedBy_ are lists of plain pointers that linksDel must clean up before an end goes away.
 */
#include <Orvan/PamConnector.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/NestedReactor.h>
#include <Kel/Trace.h>

#include <algorithm>
#include <limits>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("PamConnector");
Kel::TypeInfo const pamConnectorPamType("Orvan::PamConnectorPam", &Pam::typeInfo(),
                                        {{"pamConnector", PamConnectorPam::pamConnectorId},
                                         {"otherEnd", PamConnectorPam::otherEndId},
                                         {"peekPkt", PamConnectorPam::peekPktId},
                                         {"peekPktCount", PamConnectorPam::peekPktCountId},
                                         {"inputQueue", PamConnectorPam::inputQueueId},
                                         {"inputQueueMetadata", PamConnectorPam::inputQueueMetadataId},
                                         {"maxBuffer", PamConnectorPam::maxBufferId},
                                         {"rxDrops", PamConnectorPam::rxDropsId}});
Kel::TypeInfo const pamConnectorType("Orvan::PamConnector", nullptr, {});

constexpr char const txPktSignature[] = "virtual void Orvan::PamConnectorPam::txPktIs(const Ptr&)";

template <class T>
void erase(std::vector<T*>& v, T* x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}
}  // namespace

// --- PamConnectorPam ----------------------------------------------------------------------

Kel::TypeInfo const& PamConnectorPam::typeInfo() { return pamConnectorPamType; }
Kel::TypeInfo const& PamConnectorPam::fwkType() const { return pamConnectorPamType; }

PamConnectorPam::PamConnectorPam(Kel::Name const& name, PamConnector* connector)
    : Pam(name), pamConnector_(connector) {
  if (connector) connector->ends_.push_back(this);
}

PamConnectorPam::~PamConnectorPam() { linksDel(); }

// Cuts the links to the connector, to the peer and from ends pointing here, without telling
// observers. A repeated call finds nothing left to do. linksLost_ records that a link once
// existed: txPktIs then counts a send as an error, where an end that was never wired fails the
// assertion.
void PamConnectorPam::linksDel() noexcept {
  if (pamConnector_) {
    erase(pamConnector_->ends_, this);
    pamConnector_ = nullptr;
    linksLost_ = true;
  }
  if (otherEnd_) {
    erase(otherEnd_->pointedBy_, this);
    otherEnd_ = nullptr;
    linksLost_ = true;
  }
  for (PamConnectorPam* end : pointedBy_) {
    end->otherEnd_ = nullptr;
    end->linksLost_ = true;
  }
  pointedBy_.clear();
}

void PamConnectorPam::otherEndIs(PamConnectorPam* end) {
  if (end == otherEnd_) return;
  // Links are one-way, so a pair needs a call on each end. The old peer must forget this end, or
  // its later linksDel would clear the otherEnd_ set here.
  if (otherEnd_) erase(otherEnd_->pointedBy_, this);
  otherEnd_ = end;
  if (end) end->pointedBy_.push_back(this);
  versionInc();
  notify(otherEndId, &NotifieeConst::onOtherEnd);
}

void PamConnectorPam::peekPktIs(Kel::Ptr<Pkt const> const& pkt) {
  attrNotifyIs(peekPkt_, pkt, peekPktId, &NotifieeConst::onPeekPkt);
}

void PamConnectorPam::peekPktCountIs(U32 n) {
  attrNotifyIs(peekPktCount_, n, peekPktCountId, &NotifieeConst::onPeekPktCount);
}

U32 PamConnectorPam::peekPktCountInc(U32 n) {
  return counterInc(peekPktCount_, n, peekPktCountId, &NotifieeConst::onPeekPktCount);
}

void PamConnectorPam::maxBufferIs(U32 n) { attrNotifyIs(maxBuffer_, n, maxBufferId, &NotifieeConst::onMaxBuffer); }

void PamConnectorPam::rxDropsIs(U32 n) { attrNotifyIs(rxDrops_, n, rxDropsId, &NotifieeConst::onRxDrops); }

void PamConnectorPam::inputQueueIs(U32 index, Kel::Ptr<Pkt> const& pkt) {
  if (pkt)
    inputQueue_.is(index, pkt);
  else
    inputQueue_.del(index);
}

void PamConnectorPam::inputQueueMetadataIs(InputQueueMetadata m) {
  inputQueue_.metadataIs(m);
  versionInc();
  notify(inputQueueMetadataId, &NotifieeConst::onInputQueueMetadata);
}

void PamConnectorPam::doGetRxPkt() { rxPktHolderIs(inputQueueDeq()); }

// Failure is reported through counters alone. With a link gone, this end's txErrors rises; with
// the peer's queue over its limit, the peer's rxDrops rises instead, and this end still raises its
// writable count.
void PamConnectorPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  KEL_ASSERT_TEXT(otherEnd_ || linksLost_, "otherEnd()");
  KEL_ASSERT_TEXT(pkt, "pkt != __null");
  if (!otherEnd_ || !pamConnector_) {
    KTRACE(trace, 2, "<unknown>", txPktSignature << "Dropping packet");
    txErrorsInc(1);
    return;
  }
  // Observers run below and may drop the peer or the connector.
  Kel::Ptr<PamConnectorPam> const peer = otherEnd_;
  Kel::Ptr<PamConnector> const connector = pamConnector_;
  // The limit is tested before adding: with maxBuffer 4 and 4 packets queued, the fifth is
  // accepted and the sixth is dropped.
  if (peer->inputQueues() > peer->maxBuffer()) {
    KTRACE(trace, 2, "<unknown>", txPktSignature << "Dropping packet");
    peer->rxDropsIs(peer->rxDrops() + 1);
    writableCountInc(1);
    return;
  }
  // Observers of peekPktCount can look at the packet through peekPkt before the peer can dequeue
  // it. Clearing it afterwards keeps this end from holding on to the packet.
  peekPktIs(pkt);
  peekPktCountInc(1);
  peekPktIs(nullptr);
  peer->inputQueueEnq(pkt);
  KTRACE(trace, 2, "<unknown>", "PamConnector: enqueue, total packets: " << peer->inputQueues());
  writableCountInc(1);
  connector->doScheduleEvent();
}

// --- PamConnector -------------------------------------------------------------------------

class PamConnector::KelClock : public Kel::ClockReactor<PamConnector> {
 public:
  using ClockReactor::ClockReactor;
};

Kel::Ptr<PamConnector> pamConnectorFactory(Kel::Ptr<Kel::ActivityConfig> const& config,
                                           Kel::Ptr<Kel::Clock> const& clock) {
  return PamConnector::PamConnectorIs(config, clock);
}

Kel::Ptr<PamConnector> PamConnector::PamConnectorIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                    Kel::Ptr<Kel::Clock> const& clock) {
  if (!clock) throw Kel::RangeException("null clock parameter to PamConnector not allowed");
  Kel::Ptr<PamConnector> connector = new PamConnector(config, clock);
  connector->hasNotificationActiveIs(true);
  return connector;
}

PamConnector::PamConnector(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Kel::Clock> const& clock)
    : config_(config) {
  if (clock) clock_ = new KelClock(clock, this, &PamConnector::handleClock);
  initialized_ = false;
  handleInitialized();
}

PamConnector::~PamConnector() {
  // The clock goes first, so no event reaches ends that are being taken apart. Ends referenced
  // elsewhere outlive the connector, so they are unlinked and not just released.
  clockDel();
  for (auto const& entry : pam_) entry.value()->linksDel();
  pam_.clear();
  // Ends made with this connector and never inserted, or inserted elsewhere.
  while (!ends_.empty()) ends_.back()->linksDel();
}

Kel::TypeInfo const& PamConnector::fwkType() const { return pamConnectorType; }

Kel::Ptr<PamConnectorPam> PamConnector::pam(Kel::Name const& name) const {
  Kel::Ptr<PamConnectorPam> const* end = pam_.find(name);
  return end ? *end : Kel::Ptr<PamConnectorPam>();
}

// Stores the end under its own name. On replacement a local holds the old end until it is
// unlinked. The new end is not wired here: after replacing pam0, pam1 has no peer and its sends
// count as txErrors until otherEndIs is called.
void PamConnector::pamIs(Kel::Ptr<PamConnectorPam> const& end) {
  if (!end) throw Kel::RangeException("null _pam parameter to mutator for PamConnector::pam not allowed");
  if (Kel::Ptr<PamConnectorPam>* slot = pam_.find(end->name())) {
    if (*slot == end) return;
    Kel::Ptr<PamConnectorPam> old = *slot;
    *slot = end;
    old->linksDel();
    return;
  }
  pam_.insert(end->name(), end);
}

Kel::Ptr<PamConnectorPam> PamConnector::pamDel(Kel::Name const& name) {
  Kel::Ptr<PamConnectorPam> end;
  if (pam_.erase(name, &end)) end->linksDel();
  return end;
}

void PamConnector::pamDelAll() {
  while (!pam_.empty()) {
    // The name is copied because pamDel erases the entry that owns the key.
    Kel::Name const name = pam_.begin().key();
    pamDel(name);
  }
}

Kel::Clock::NotifieeConst const* PamConnector::clock() const noexcept { return clock_.ptr(); }

void PamConnector::clockIs(Kel::Ptr<Kel::Clock> const& clock) {
  if (!clock) {
    clockDel();
    return;
  }
  if (clock_ && clock_->notifier() == clock.ptr()) return;
  // The move runs handleClock, whose observers may drop this connector.
  Kel::Keep const keep(this);
  if (!clock_) {
    clock_ = new KelClock(Kel::Ptr<Kel::Clock const>(), this, &PamConnector::handleClock);
    clock_->timeMinIs(Kel::infinity);
    clock_->isRegisteredNotifieeIs(notificationActive_);
  }
  // A local reference, since an observer may call clockDel and reset clock_ while notifierIs is
  // still running.
  Kel::Ptr<KelClock> const reactor = clock_;
  reactor->notifierIs(clock);
}

void PamConnector::clockDel() { Kel::retire(clock_); }

void PamConnector::hasNotificationActiveIs(bool active) {
  notificationActive_ = active;
  if (clock_) clock_->isRegisteredNotifieeIs(active);
}

// Builds the fixed pair and wires it both ways. initialized_ is set first, as doScheduleEvent
// asserts it, and the writable counts rise last, when each end already has its peer.
void PamConnector::handleInitialized() {
  KTRACE(trace, 2, "<unknown>", "void Orvan::PamConnector::handleInitialized()");
  initialized_ = true;
  Kel::Ptr<PamConnectorPam> const pam0 = new PamConnectorPam("pam0", this);
  Kel::Ptr<PamConnectorPam> const pam1 = new PamConnectorPam("pam1", this);
  pamIs(pam0);
  pamIs(pam1);
  pam0->otherEndIs(pam1.ptr());
  pam1->otherEndIs(pam0.ptr());
  if (clock_) clock_->timeMinIs(Kel::infinity);
  pam0->writableCountInc(1);
  pam1->writableCountInc(1);
}

// Arms the clock only when it is idle, that is when timeMin is infinite and so above the largest
// finite double. The delay is 1/1024 second, about 0.98 ms; further sends before it expires leave
// the time alone and share the same event.
void PamConnector::doScheduleEvent() {
  KEL_ASSERT(initialized());
  if (clock_ && clock_->timeMin() > std::numeric_limits<double>::max())
    clock_->timeMinIs(Kel::now() + double(0.0009765625f));
}

void PamConnector::handleClock() {
  if (!initialized_) return;
  // The ends' observers receive inside the loop and may drop this connector.
  Kel::Keep const keep(this);
  handleClockOf("pam0");
  handleClockOf("pam1");
}

void PamConnector::handleClockOf(Kel::Name const& name) {
  Kel::Ptr<PamConnectorPam> const end = pam(name);
  if (!end) return;
  // The count is fixed before the loop, so packets queued while observers run are not added to
  // this round. With 3 queued there are three increments, whether or not the observers dequeue.
  U32 const queued = end->inputQueues();
  KTRACE(trace, 2, "<unknown>", "PamConnector: handleClock " << name << ", total packets: " << queued);
  for (U32 i = 0; i < queued; ++i) {
    end->readableCountInc(1);
    KTRACE(trace, 2, "<unknown>", "PamConnector: handleClock " << name << ", remaining packets: " << end->inputQueues());
  }
}

}  // namespace Orvan
