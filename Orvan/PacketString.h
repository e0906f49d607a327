#pragma once
// Packet byte strings and a store that keeps each distinct contents once.
//
// A PacketString either owns its bytes or points at bytes someone else owns (a packet's
// buffer), so a packet can be hashed, compared and looked up in place without a copy. The
// pointing ("shallow") form never frees or changes the bytes, and they must stay alive and
// unchanged while it, or a lookup with it, uses them. Every copy is owned: whatever keeps a
// PacketString beyond the call that was given it never points into someone else's memory.
// Owned bytes are immutable and shared between copies, so storing a contents copies its
// bytes once however many keys and entities hold it.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Kel/Ptr.h>
#include <Kel/String8.h>
#include <Orvan/Ordering.h>

#include <ostream>
#include <utility>

namespace Orvan {

class PacketString : public OrderFromLess<PacketString> {
 public:
  PacketString() noexcept = default;  // owned and empty
  explicit PacketString(Kel::String const& s);
  // Both yield the owned form: a shallow source's bytes are copied.
  PacketString(PacketString const& o);
  PacketString& operator=(PacketString const& o);

  // The owned bytes; they count only while the string is not shallow.
  Kel::String const& str() const noexcept;
  // Owned form holding s.
  void strIs(Kel::String const& s);
  U8 const* sdata() const noexcept { return sdata_; }
  U32 slen() const noexcept { return slen_; }
  bool shallow() const noexcept { return shallow_; }
  // Points at the l bytes at s, which stay the caller's; the owned bytes are kept but no
  // longer count. A null s must come with l 0.
  void shallowDataIs(U8 const* s, U32 l);

  // The bytes, whichever form holds them.
  U8 const* data() const noexcept;
  U32 size() const noexcept;
  // 0 for no bytes, else Paul Hsieh's hash of the bytes.
  U32 hash() const noexcept;

  friend bool operator==(PacketString const& a, PacketString const& b) noexcept;
  friend bool operator<(PacketString const& a, PacketString const& b) noexcept;

  // The record text of the four attributes.
  Kel::String8 stringValue() const;
  friend Kel::String8 valueToStrep(PacketString const& s) { return s.stringValue(); }
  friend std::ostream& operator<<(std::ostream& os, PacketString const& s) { return os << s.stringValue(); }

 private:
  // Immutable once made, so copies may share it.
  class Bytes final : public Kel::PtrInterface {
   public:
    explicit Bytes(Kel::String s) : s_(std::move(s)) {}
    Kel::String const& str() const noexcept { return s_; }

   private:
    ~Bytes() override = default;
    Kel::String const s_;
  };
  Kel::Ptr<Bytes const> owned_;  // null: no owned bytes
  U8 const* sdata_ = nullptr;
  U32 slen_ = 0;
  bool shallow_ = false;
};

// One distinct contents of a DedupedPacketContents. Its contents is owned and never changes;
// it is also its key in the store.
class PacketContents : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { contentsId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<PacketContents, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    PacketContents* notifier() const { return const_cast<PacketContents*>(NotifieeConst::notifier()); }
  };

  // The entity's own name stays empty: its contents is its key.
  explicit PacketContents(PacketString const& contents) : contents_(contents) {}

  PacketString const& contents() const noexcept { return contents_; }

  Kel::TypeInfo const& fwkType() const override;

 private:
  PacketString const contents_;
};

// Keeps each distinct byte string once, found by the bytes themselves: a shallow key that
// points into a packet finds the stored entry without copying the packet's bytes, and only
// a new contents is copied, once.
class DedupedPacketContents : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { packetContentsId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<DedupedPacketContents, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onPacketContents(PacketString const&) {}
    virtual void onPacketContentskelImmediate() {}
    virtual void onPacketContents() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    DedupedPacketContents* notifier() const {
      return const_cast<DedupedPacketContents*>(NotifieeConst::notifier());
    }
  };

  using PacketContentsColl = Kel::InstColl<PacketString, PacketContents>;

  explicit DedupedPacketContents(Kel::Name const& n) : Entity(n) {}
  Kel::Ptr<PacketContents> packetContents(PacketString const& s) const { return packetContents_.get(s); }
  // Find or create: a new entry holds an owned copy of s and is told to the observers.
  Kel::Ptr<PacketContents> packetContentsIs(PacketString const& s);
  Kel::Ptr<PacketContents> packetContentsDel(PacketString const& s) { return packetContents_.del(s); }
  Kel::Ptr<PacketContents> packetContentsDel(PacketContentsColl::Iterator const& it) {
    return packetContents_.del(it);
  }
  void packetContentsDelAll() { packetContents_.delAll(); }
  void packetContentsNotify(PacketString const& s) {
    notify(packetContentsId, &NotifieeConst::onPacketContents, s);
  }
  U32 packetContentss() const { return packetContents_.size(); }
  PacketContentsColl::Iterator packetContentsIter() const { return packetContents_.begin(); }

  Kel::TypeInfo const& fwkType() const override;

 private:
  PacketContentsColl packetContents_{*this, packetContentsId,
                                     [this](PacketString const& s) { packetContentsNotify(s); }};
};

Kel::Ptr<DedupedPacketContents> dedupedPacketContentsFactory(Kel::Name const& name);

}  // namespace Orvan
