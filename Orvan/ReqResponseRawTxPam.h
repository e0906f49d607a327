#pragma once
// The raw transmit module for owners that must not lose a frame to a full send buffer. A
// frame the kernel refuses with EAGAIN is kept in retryPkt with its interface index in
// txIfIndex, and writable notification is switched on on fileDesc; the request/response
// state machine (ReqResponsePamFdSm, which replaces the plain one on enabling) switches it off
// again at the first writable event and raises writableCount once. The owner then sends
// retryPkt() again. The module never resends by itself.
//
// fileDesc stays the activity the state machine watches for as long as the machine exists:
// the machine switches writable notification off on that very activity.
#include <Orvan/RawTxPam.h>

namespace Orvan {

class ReqResponseRawTxPam : public RawTxPam {
 public:
  enum AttrId : Kel::AttributeId {
    reqResponseEnabledId = RawTxPam::endAttributeId,
    retryPktId,
  };
  static constexpr Kel::AttributeId endAttributeId = retryPktId + 1;

  class NotifieeConst : public Kel::NotifieeOf<ReqResponseRawTxPam, RawTxPam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onRetryPkt() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ReqResponseRawTxPam* notifier() const { return const_cast<ReqResponseRawTxPam*>(NotifieeConst::notifier()); }
  };

  // Becomes true only once the request/response state machine is in place, after the four
  // counter rises of enabling.
  bool enabled() const override { return enabled_; }
  void enabledIs(bool enabled) override;
  // A null packet is nothing to send: true, nothing counted. EAGAIN: txDrops, the frame kept
  // in retryPkt, txIfIndex kept, writable notification on. Any other failure: txErrors,
  // retryPkt null, txIfIndex 0. Success: retryPkt null, txIfIndex 0.
  bool sendPkt(Kel::Ptr<Pkt> const& pkt, U32 ifIndex) override;
  // sendPkt(pkt, txIfIndex); sendPkt decides what becomes of txIfIndex.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;

  // The frame last refused with EAGAIN; kept over a disable.
  Kel::Ptr<Pkt> retryPkt() const noexcept { return retryPkt_; }
  virtual void retryPktIs(Kel::Ptr<Pkt> const& pkt);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit ReqResponseRawTxPam(Kel::Name const& name);
  ~ReqResponseRawTxPam() override;

 private:
  friend Kel::Ptr<ReqResponseRawTxPam> reqResponseRawTxPamFactory(Kel::Name const& name);

  bool enabled_ = false;
  Kel::Ptr<Pkt> retryPkt_;
};

Kel::Ptr<ReqResponseRawTxPam> reqResponseRawTxPamFactory(Kel::Name const& name);

}  // namespace Orvan
