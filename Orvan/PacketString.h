#pragma once
// Byte strings of packets that either own their bytes or only point at bytes someone else
// owns (a packet's buffer), and a store that keeps each distinct byte string once.
//
// The pointing form exists so that a packet's bytes can be hashed, compared and looked up in
// place: it allocates nothing, and the bytes it points at must stay alive and unchanged while
// it is used. Every copy owns its bytes, so whatever is stored is a copy.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Kel/String8.h>

#include <ostream>
#include <string_view>

namespace Orvan {

class PacketString {
 public:
  PacketString() = default;
  explicit PacketString(Kel::String const& s) : str_(s) {}
  // Copies own their bytes, whichever form the source has.
  PacketString(PacketString const& o) : str_(o.view()) {}
  PacketString& operator=(PacketString const& o) {
    if (this != &o) {
      str_ = Kel::String(o.view());
      sdata_ = nullptr;
      slen_ = 0;
      shallow_ = false;
    }
    return *this;
  }

  // Points at l bytes at s, which stay the caller's; the owned bytes no longer count.
  void shallowDataIs(U8* s, U32 l) noexcept {
    sdata_ = s;
    slen_ = l;
    shallow_ = true;
  }

  Kel::String const& str() const noexcept { return str_; }
  U8* sdata() const noexcept { return sdata_; }
  U32 slen() const noexcept { return slen_; }
  bool shallow() const noexcept { return shallow_; }
  U32 size() const noexcept { return shallow_ ? slen_ : str_.bytes(); }
  U8 const* data() const noexcept { return shallow_ ? sdata_ : reinterpret_cast<U8 const*>(str_.data()); }
  std::string_view view() const noexcept { return {reinterpret_cast<char const*>(data()), size()}; }
  U32 hash() const noexcept;

  // Byte-wise, as unsigned bytes; a proper prefix orders first.
  bool operator==(PacketString const& o) const noexcept { return view() == o.view(); }
  bool operator!=(PacketString const& o) const noexcept { return !(*this == o); }
  bool operator<(PacketString const& o) const noexcept { return view() < o.view(); }
  bool operator<=(PacketString const& o) const noexcept { return !(o < *this); }
  bool operator>(PacketString const& o) const noexcept { return !(*this <= o); }
  bool operator>=(PacketString const& o) const noexcept { return !(*this < o); }

 private:
  Kel::String str_;
  U8* sdata_ = nullptr;
  U32 slen_ = 0;
  bool shallow_ = false;
};

Kel::String8 valueToStrep(PacketString const& s);
std::ostream& operator<<(std::ostream& os, PacketString const& s);

// One stored byte string; its contents never change.
class PacketContents : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { contentsId = Kel::firstAttributeId };
  explicit PacketContents(PacketString const& contents) : contents_(contents) {}
  PacketString const& contents() const noexcept { return contents_; }
  Kel::TypeInfo const& fwkType() const override;

 private:
  PacketString const contents_;
};

class DedupedPacketContents : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { packetContentsId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<DedupedPacketContents, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onPacketContents(PacketString const&) {}
    virtual void onPacketContents() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    DedupedPacketContents* notifier() const { return const_cast<DedupedPacketContents*>(NotifieeConst::notifier()); }
  };
  using PacketContentsColl = Kel::InstColl<PacketString, PacketContents>;

  explicit DedupedPacketContents(Kel::Name const& name) : Entity(name) {}

  // Looked up with s as it is: a pointing key finds its entry without copying.
  Kel::Ptr<PacketContents> packetContents(PacketString const& s) const { return packetContents_.get(s); }
  // Found: returned, nobody told. Absent: stored as a copy, notified.
  Kel::Ptr<PacketContents> packetContentsIs(PacketString const& s) {
    return packetContents_.is(s, [&] { return Kel::Ptr<PacketContents>(new PacketContents(s)); });
  }
  Kel::Ptr<PacketContents> packetContentsDel(PacketString const& s) { return packetContents_.del(s); }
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
