#pragma once
// A member of a bundle of Ethernet devices sharing one packet socket, and the ring its
// owner queues the member's frames in.
#include <Orvan/EthDevPam.h>

#include <array>

namespace Orvan {

// A member of a bundle of devices sharing one packet socket. In common-socket mode the
// bundle's owner reads that socket and queues this member's frames with writeNewRxPkt into
// a ring of 129 slots (128 frames at most), which rxPkt() takes from while enableBulkPamRead
// is set. When the ring is full, headDropPolicy drops the oldest frame, else the new one.
// Queueing raises no readableCount: the owner tells the user. In per-interface mode the
// member is an EthDevPam and the ring is not read.
class EthDevPamInBundle : public EthDevPam {
 public:
  enum AttrId : Kel::AttributeId {
    curReadIndxId = EthDevPam::endAttributeId,
    curWriteIndxId,
    savedPktArrayId,
    headDropPolicyId,
    enableBulkPamReadId,
    dropPktCountId,
    enqueuedPktCountId,
    dequeuedPktCountId,
    maxQueuedPktCountId,
    writeNewRxPktId,
    readNewRxPktId,
    curRxPktsId,
  };
  static constexpr Kel::AttributeId endAttributeId = curRxPktsId + 1;
  static constexpr U32 ringSlots = PktArrayIndx::slots;

  class NotifieeConst : public Kel::NotifieeOf<EthDevPamInBundle, EthDevPam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onCurReadIndx() {}
    virtual void onCurWriteIndx() {}
    virtual void onSavedPktArray(PktArrayIndx) {}
    virtual void onSavedPktArray() {}
    virtual void onHeadDropPolicy() {}
    virtual void onEnableBulkPamRead() {}
    virtual void onDropPktCount() {}
    virtual void onEnqueuedPktCount() {}
    virtual void onDequeuedPktCount() {}
    virtual void onMaxQueuedPktCount() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    EthDevPamInBundle* notifier() const { return const_cast<EthDevPamInBundle*>(NotifieeConst::notifier()); }
  };

  // The slots that hold a packet, in slot order.
  class SavedPktArrayIterator {
   public:
    SavedPktArrayIterator(EthDevPamInBundle const& ring, U32 slot) noexcept : ring_(&ring), slot_(slot) { skip(); }
    bool valid() const noexcept { return slot_ < ringSlots; }
    PktArrayIndx key() const noexcept { return PktArrayIndx(slot_); }
    Kel::Ptr<Pkt> const& value() const noexcept { return ring_->slots_[slot_]; }
    SavedPktArrayIterator& operator++() noexcept {
      ++slot_;
      skip();
      return *this;
    }

   private:
    void skip() noexcept {
      while (slot_ < ringSlots && !ring_->slots_[slot_]) ++slot_;
    }
    EthDevPamInBundle const* ring_;
    U32 slot_;
  };

  // An outsider may store any number; the ring refuses to use one beyond 128.
  U8 curReadIndx() const noexcept { return curReadIndx_; }
  virtual void curReadIndxIs(U8 i);
  U8 curWriteIndx() const noexcept { return curWriteIndx_; }
  virtual void curWriteIndxIs(U8 i);
  Kel::Ptr<Pkt> const& savedPktArray(PktArrayIndx i) const noexcept { return slots_[i.value()]; }
  SavedPktArrayIterator savedPktArrayIter() const noexcept { return SavedPktArrayIterator(*this, 0); }
  // The packet that was there; null, and nobody told, when the slot was empty.
  virtual Kel::Ptr<Pkt> savedPktArrayDel(PktArrayIndx i);
  virtual Kel::Ptr<Pkt> savedPktArrayDel(SavedPktArrayIterator const& it);
  void savedPktArrayDelAll();
  virtual void savedPktArrayNotify(PktArrayIndx i);
  virtual void savedPktArrayIs(PktArrayIndx i, Kel::Ptr<Pkt> const& pkt);
  bool headDropPolicy() const noexcept { return headDropPolicy_; }
  virtual void headDropPolicyIs(bool b);
  bool enableBulkPamRead() const noexcept { return enableBulkPamRead_; }
  virtual void enableBulkPamReadIs(bool b);
  U64 dropPktCount() const noexcept { return dropPktCount_; }
  virtual U64 dropPktCountInc(U64 n);
  virtual void dropPktCountIs(U64 v);
  U64 enqueuedPktCount() const noexcept { return enqueuedPktCount_; }
  virtual U64 enqueuedPktCountInc(U64 n);
  virtual void enqueuedPktCountIs(U64 v);
  U64 dequeuedPktCount() const noexcept { return dequeuedPktCount_; }
  virtual U64 dequeuedPktCountInc(U64 n);
  virtual void dequeuedPktCountIs(U64 v);
  U64 maxQueuedPktCount() const noexcept { return maxQueuedPktCount_; }
  virtual U64 maxQueuedPktCountInc(U64 n);
  virtual void maxQueuedPktCountIs(U64 v);

  void writeNewRxPkt(Kel::Ptr<Pkt> const& pkt);
  // The oldest queued frame, or null.
  Kel::Ptr<Pkt> readNewRxPkt();
  U8 curRxPkts() const noexcept;

  void doGetRxPkt() override;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit EthDevPamInBundle(Kel::String8 const& deviceName) : EthDevPam(deviceName) {}
  ~EthDevPamInBundle() override = default;

 private:
  friend Kel::Ptr<EthDevPamInBundle> ethDevPamInBundleFactory(Kel::String8 const& deviceName);
  static constexpr U8 nextSlot(U8 i) noexcept { return i + 1u < ringSlots ? U8(i + 1) : U8(0); }

  U8 curReadIndx_ = 0;
  U8 curWriteIndx_ = 0;
  std::array<Kel::Ptr<Pkt>, ringSlots> slots_;
  bool headDropPolicy_ = false;
  bool enableBulkPamRead_ = false;
  U64 dropPktCount_ = 0;
  U64 enqueuedPktCount_ = 0;
  U64 dequeuedPktCount_ = 0;
  U64 maxQueuedPktCount_ = 0;
};

Kel::Ptr<EthDevPamInBundle> ethDevPamInBundleFactory(Kel::String8 const& deviceName);

}  // namespace Orvan
