/*
 * Stands in for the raw sender in tests: a frame that would go to a socket is put, with its
 * interface index, in an in-memory queue that a test then peeks at or takes from. Frames enter
 * through sendPkt, which the base class's txPktIs calls with the current txIfIndex. Index 0 is
 * refused on sending, which leaves it free to mean any interface when reading.
 */
#include <Orvan/RawTestTxPam.h>

#include <Kel/Assert.h>
#include <Kel/Trace.h>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("RawTxPam");
Kel::TypeInfo const rawPktInfoType("Orvan::RawPktInfo", nullptr,
                                   {{"pkt", Kel::firstAttributeId}, {"ifIndex", Kel::firstAttributeId + 1}});
// sendPkt is listed under the base class's id because it overrides that method; the queue members
// have ids of their own.
Kel::TypeInfo const rawTestTxPamType("Orvan::RawTestTxPam", &RawTxPam::typeInfo(),
                                     {{"sendPkt", RawTxPam::sendPktId},
                                      {"rxTestPktQueue", RawTestTxPam::rxTestPktQueueId},
                                      {"rxTestPktQueueMetadata", RawTestTxPam::rxTestPktQueueMetadataId},
                                      {"doRecvTestPktInfo", RawTestTxPam::doRecvTestPktInfoId},
                                      {"doTestRxPeekPktInfo", RawTestTxPam::doTestRxPeekPktInfoId},
                                      {"handleDeletion", RawTestTxPam::handleDeletionId}});
}  // namespace

Kel::TypeInfo const& RawPktInfo::fwkType() const { return rawPktInfoType; }

Kel::Ptr<RawPktInfo> rawPktInfoFactory() { return new RawPktInfo(); }

Kel::TypeInfo const& RawTestTxPam::typeInfo() { return rawTestTxPamType; }
Kel::TypeInfo const& RawTestTxPam::fwkType() const { return rawTestTxPamType; }

Kel::Ptr<RawTestTxPam> rawTestTxPamFactory(Kel::Name const& name) { return new RawTestTxPam(name); }

RawTestTxPam::RawTestTxPam(Kel::Name const& name) : RawTxPam(name) {}

RawTestTxPam::~RawTestTxPam() { rxTestPktQueue_.clearSilently(); }

// Unlike the base version, this does not test enabled(), so frames are queued even when the module
// was never enabled. A true result means queued.
bool RawTestTxPam::sendPkt(Kel::Ptr<Pkt> const& pkt, U32 ifIndex) {
  if (!pkt) {
    KTRACE(trace, 2, "<unknown>", "virtual bool Orvan::RawTestTxPam::sendPkt(const Ptr&, U32) null pkt");
    txErrorsInc(1);
    return false;
  }
  KEL_ASSERT(pkt->bytes() != 0);
  // The base txPktIs resets txIfIndex to 0 after each send, so a second txPktIs without a new
  // index ends here and counts one error.
  if (ifIndex == 0) {
    KTRACE(trace, 2, "<unknown>",
           "virtual bool Orvan::RawTestTxPam::sendPkt(const Ptr&, U32) invalid ifindex " << ifIndex);
    txErrorsInc(1);
    return false;
  }
  KTRACE(trace, 6, "<unknown>", "Sending pkt of size " << pkt->bytes() << " via ifindex " << ifIndex);
  rxTestPktQueueEnq(new RawPktInfo(pkt, ifIndex));
  KTRACE(trace, 3, "<unknown>", "Test raw pktInfoq size: " << rxTestPktQueue_.size());
  return true;
}

// Scans from the head, so the earliest match wins; with no match the returned iterator is not
// valid, and callers must test it.
RawTestTxPam::RxTestPktQueue::Iterator RawTestTxPam::firstFor(U32 ifIndex) const {
  RxTestPktQueue::Iterator it = rxTestPktQueue_.begin();
  while (it.valid() && it.value()->ifIndex() != ifIndex) ++it;
  return it;
}

// With entries for interfaces 3, 5 and 3 queued, asking for 5 removes the middle one and leaves
// the others in order; asking for 0 then takes the first 3. No match gives null.
Kel::Ptr<RawPktInfo> RawTestTxPam::doRecvTestPktInfo(U32 ifIndex) {
  if (ifIndex == 0) return rxTestPktQueueDeq();
  RxTestPktQueue::Iterator const it = firstFor(ifIndex);
  return it.valid() ? rxTestPktQueueDel(it) : Kel::Ptr<RawPktInfo>();
}

bool RawTestTxPam::doTestRxPeekPktInfo(U32 ifIndex) const {
  KTRACE(trace, 3, "<unknown>", "bool Orvan::RawTestTxPam::doTestRxPeekPktInfo(U32) const");
  KTRACE(trace, 3, "<unknown>", " pktInfoqs: " << rxTestPktQueue_.size());
  if (ifIndex == 0) return !rxTestPktQueue_.empty();
  return firstFor(ifIndex).valid();
}

void RawTestTxPam::handleDeletion() {
  KTRACE(trace, 3, "<unknown>", "void Orvan::RawTestTxPam::handleDeletion()");
  // Each entry is deleted while the iterator stands on it, so the loop depends on queue iterators
  // that can still advance after that.
  for (RxTestPktQueue::Iterator it = rxTestPktQueue_.begin(); it.valid(); ++it) rxTestPktQueueDel(it);
}

// A null info removes the entry at index instead of storing a null, which firstFor would
// dereference.
void RawTestTxPam::rxTestPktQueueIs(U32 index, Kel::Ptr<RawPktInfo> const& info) {
  if (info)
    rxTestPktQueue_.is(index, info);
  else
    rxTestPktQueue_.del(index);
}

void RawTestTxPam::rxTestPktQueueMetadataIs(RxTestPktQueueMetadata m) {
  rxTestPktQueue_.metadataIs(m);
  // The metadata and version change before the notification, so observers see the new state.
  // Nothing is compared, so setting an equal value notifies too.
  versionInc();
  notify(rxTestPktQueueMetadataId, &NotifieeConst::onRxTestPktQueueMetadata);
}

}  // namespace Orvan
