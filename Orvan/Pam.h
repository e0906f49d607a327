#pragma once
// The packet access contract every packet access module (PAM) fulfils and every user of one
// relies on. A user watches readableCount and, told of a change, calls rxPkt() until it
// returns null; it sends with txPktIs(pkt). The counters count readiness events and failures,
// never queued packets. savedPacket and savedPacketRx are per-slot storage for modules that
// receive several packets in one system call.
//
// Modules derive from Pam, number their own attributes from Pam::endAttributeId, derive their
// NotifieeConst from Pam::NotifieeConst and append their virtual operations after
// rxPktHolderIs. Nothing here throws: a notifiee's exception stops at its notification pass.
#include <Kel/Entity.h>
#include <Orvan/Pkt.h>

#include <type_traits>
#include <vector>

namespace Orvan {

class Pam : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId {
    readableCountId = Kel::firstAttributeId,
    writableCountId,
    rxPktId,
    txPktId,
    txDropsId,
    txErrorsId,
    rxErrorsId,
    rxPktHolderId,
    doGetRxPktId,
    savedPacketId,
    savedPacketRxId,
  };
  // The first attribute id of a derived module.
  static constexpr Kel::AttributeId endAttributeId = savedPacketRxId + 1;

  class NotifieeConst : public Kel::NotifieeOf<Pam, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onReadableCount() {}
    virtual void onWritableCount() {}
    virtual void onTxDrops() {}
    virtual void onTxErrors() {}
    virtual void onRxErrors() {}
    virtual void onSavedPacket(U16) {}
    virtual void onSavedPacketkelImmediate() {}
    virtual void onSavedPacket() {}
    virtual void onSavedPacketRx(U16) {}
    virtual void onSavedPacketRxkelImmediate() {}
    virtual void onSavedPacketRx() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Pam* notifier() const { return const_cast<Pam*>(NotifieeConst::notifier()); }
  };

  // A position in savedPacket or savedPacketRx; past the end beyond the highest index the
  // storage covers.
  template <class V>
  class SlotIterator {
   public:
    SlotIterator(std::vector<V> const& slots, U32 index) noexcept : slots_(&slots), index_(index) {}
    bool valid() const noexcept { return index_ < slots_->size(); }
    U16 key() const noexcept { return U16(index_); }
    SlotIterator& operator++() noexcept {
      ++index_;
      return *this;
    }

   private:
    std::vector<V> const* slots_;
    U32 index_;
  };
  using SavedPacketIterator = SlotIterator<Kel::Ptr<Pkt>>;
  using SavedPacketRxIterator = SlotIterator<U8>;

  // Receives one packet: the module's doGetRxPkt(), then the packet it left in rxPktHolder,
  // which is emptied. Null: nothing was received.
  Kel::Ptr<Pkt> rxPkt() const;
  Kel::Ptr<Pkt> const& txPkt() const noexcept { return txPkt_; }
  Kel::Ptr<Pkt> const& rxPktHolder() const noexcept { return rxPktHolder_; }

  U32 readableCount() const noexcept { return readableCount_; }
  U32 writableCount() const noexcept { return writableCount_; }
  U32 txDrops() const noexcept { return txDrops_; }
  U32 txErrors() const noexcept { return txErrors_; }
  U32 rxErrors() const noexcept { return rxErrors_; }

  Kel::Ptr<Pkt> savedPacket(U16 index) const noexcept {
    return index < savedPacket_.size() ? savedPacket_[index] : Kel::Ptr<Pkt>();
  }
  SavedPacketIterator savedPacketIter() const noexcept { return SavedPacketIterator(savedPacket_, 0); }
  SavedPacketIterator savedPacketIter(U16 index) const noexcept { return SavedPacketIterator(savedPacket_, index); }
  void savedPacketDelAll();
  bool savedPacketRx(U16 index) const noexcept { return index < savedPacketRx_.size() && savedPacketRx_[index]; }
  SavedPacketRxIterator savedPacketRxIter() const noexcept { return SavedPacketRxIterator(savedPacketRx_, 0); }
  SavedPacketRxIterator savedPacketRxIter(U16 index) const noexcept {
    return SavedPacketRxIterator(savedPacketRx_, index);
  }
  void savedPacketRxDelAll();

  // The module's receive step: reads at most one packet from its channel and, if it got one,
  // stores it with rxPktHolderIs. The base is reached only by a module that lacks one.
  virtual void doGetRxPkt();
  // Each increment adds n modulo 2^32 and returns the new value; a pass runs only when n is
  // not 0. A setter given the value held does nothing.
  virtual U32 readableCountInc(U32 n);
  virtual void readableCountIs(U32 v);
  virtual U32 writableCountInc(U32 n);
  virtual void writableCountIs(U32 v);
  virtual U32 txDropsInc(U32 n);
  virtual void txDropsIs(U32 v);
  virtual U32 txErrorsInc(U32 n);
  virtual void txErrorsIs(U32 v);
  virtual U32 rxErrorsInc(U32 n);
  virtual void rxErrorsIs(U32 v);
  // Removing an entry that held nothing tells nobody and returns null (false).
  virtual Kel::Ptr<Pkt> savedPacketDel(U16 index);
  virtual Kel::Ptr<Pkt> savedPacketDel(SavedPacketIterator const& it);
  virtual void savedPacketNotify(U16 index);
  virtual void savedPacketIs(U16 index, Kel::Ptr<Pkt> const& pkt);
  virtual bool savedPacketRxDel(U16 index);
  virtual bool savedPacketRxDel(SavedPacketRxIterator const& it);
  virtual void savedPacketRxNotify(U16 index);
  virtual void savedPacketRxIs(U16 index, bool flag);
  // The module's send; the base only keeps the packet in txPkt.
  virtual void txPktIs(Kel::Ptr<Pkt> const& pkt);
  // Replaces the held packet; no notification.
  virtual void rxPktHolderIs(Kel::Ptr<Pkt> const& pkt);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit Pam(Kel::Name const& name);
  ~Pam() override;

 protected:
  // A module's setters and increments: store, count and notify only on a change.
  template <class T, class V, class Callback>
  void attrNotifyIs(T& field, V const& value, Kel::AttributeId id, Callback cb) {
    if (attrIs(field, value)) notify(id, cb);
  }
  template <class N, class Callback>
  N counterInc(N& counter, std::type_identity_t<N> n, Kel::AttributeId id, Callback cb) {
    N const v = N(counter + n);
    attrNotifyIs(counter, v, id, cb);
    return v;
  }
  // For a module that handles a change of readableCount before its observers hear of it:
  // stores v and counts a change (false: v was held already); readableCountNotify() then
  // tells the observers.
  bool readableCountStoreIs(U32 v) { return attrIs(readableCount_, v); }
  void readableCountNotify() { notify(readableCountId, &NotifieeConst::onReadableCount); }

 private:
  U32 readableCount_ = 0;
  U32 writableCount_ = 0;
  U32 txDrops_ = 0;
  U32 txErrors_ = 0;
  U32 rxErrors_ = 0;
  // Released in reverse: savedPacketRx, savedPacket, rxPktHolder, txPkt.
  Kel::Ptr<Pkt> txPkt_;
  Kel::Ptr<Pkt> rxPktHolder_;
  std::vector<Kel::Ptr<Pkt>> savedPacket_;
  std::vector<U8> savedPacketRx_;
};

}  // namespace Orvan
