/*
 * Two entity types: a Directory holds Members by name, and a Member holds texts by number. Their
 * operations go straight to a collection object, which reports a change through the callback it
 * was built with. That callback calls the entity's own notify method, which hands reactors the
 * changed key but not the value, so a reactor reads the value back from the entity.
 */
#pragma once
// Sample type 1: a directory of member entities with a value collection in each member.
// Every entity with collections is written by hand in exactly this shape; copy it.
#include <Kel/Collections.h>
#include <Kel/Entity.h>

namespace Sample {

// A member: a value collection `label`, texts keyed by a number.
class Member : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { labelId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<Member, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onLabel(U32) {}
    virtual void onLabelkelImmediate() {}
    virtual void onLabel() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    // Hides the const notifier() of the base, so that a reactor derived from Notifiee may change
    // the entity it watches.
    Member* notifier() const { return const_cast<Member*>(NotifieeConst::notifier()); }
  };

  using LabelColl = Kel::ValueColl<U32, Kel::String8>;

  explicit Member(Kel::Name const& n) : Entity(n) {}
  Kel::String8 label(U32 k) const { return label_.get(k); }
  void labelIs(U32 k, Kel::String8 const& v) { label_.is(k, v); }
  void newLabel(U32 k, Kel::String8 const& v) { label_.create(k, v); }
  Kel::String8 labelDel(U32 k) { return label_.del(k); }
  Kel::String8 labelDel(LabelColl::Iterator const& it) { return label_.del(it); }
  void labelDelAll() { label_.delAll(); }
  void labelNotify(U32 k) { notify(labelId, &NotifieeConst::onLabel, k); }
  U32 labels() const { return label_.size(); }
  LabelColl::Iterator labelIter() const { return label_.begin(); }

  Kel::TypeInfo const& fwkType() const override;

 private:
  // The callback captures this, so the collection is tied to this one object and must not outlive
  // it.
  LabelColl label_{*this, labelId, [this](U32 const& k) { labelNotify(k); }};
};

// The directory: an instantiating collection `member`, members keyed by name.
class Directory : public Kel::Entity {
 public:
  // Ids are unique only within one entity type: memberId has the same number as Member::labelId.
  enum AttrId : Kel::AttributeId { memberId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<Directory, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onMember(Kel::Name const&) {}
    virtual void onMemberkelImmediate() {}
    virtual void onMember() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Directory* notifier() const { return const_cast<Directory*>(NotifieeConst::notifier()); }
  };

  using MemberColl = Kel::InstColl<Kel::Name, Member>;

  explicit Directory(Kel::Name const& n) : Entity(n) {}
  // The deletion belongs in this body: member_, its callback and the Entity base are still whole
  // here, so memberNotify can still reach the reactors.
  ~Directory() override { member_.delAll(); }  // members deleted one by one, notified
  Kel::Ptr<Member> member(Kel::Name const& n) const { return member_.get(n); }
  Kel::Ptr<Member> memberIs(Kel::Name const& n) {
    // The factory names the new member after its key, so that name and key agree.
    return member_.is(n, [&] { return Kel::Ptr<Member>(new Member(n)); });
  }
  Kel::Ptr<Member> newMember(Kel::Name const& n) {
    return member_.create(n, [&] { return Kel::Ptr<Member>(new Member(n)); });
  }
  Kel::Ptr<Member> memberDel(Kel::Name const& n) { return member_.del(n); }
  Kel::Ptr<Member> memberDel(MemberColl::Iterator const& it) { return member_.del(it); }
  void memberDelAll() { member_.delAll(); }
  void memberNotify(Kel::Name const& n) { notify(memberId, &NotifieeConst::onMember, n); }
  U32 members() const { return member_.size(); }
  MemberColl::Iterator memberIter() const { return member_.begin(); }

  Kel::TypeInfo const& fwkType() const override;

 private:
  MemberColl member_{*this, memberId, [this](Kel::Name const& n) { memberNotify(n); }};
};

}  // namespace Sample
