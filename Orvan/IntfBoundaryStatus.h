#pragma once
// A set of IPv4 prefixes, each with a boolean, that a process publishes for others. The
// library creates none; a process makes one with intfBoundaryStatusFactory and fills it.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/Prefix.h>

namespace Orvan {

class IntfBoundaryStatus : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { boundaryId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<IntfBoundaryStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onBoundary(Prefix const&) {}
    virtual void onBoundarykelImmediate() {}
    virtual void onBoundary() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    IntfBoundaryStatus* notifier() const { return const_cast<IntfBoundaryStatus*>(NotifieeConst::notifier()); }
  };

  using BoundaryColl = Kel::ValueColl<Prefix, bool>;

  // Destroyed, it drops its pairs without notification.
  explicit IntfBoundaryStatus(Kel::Name const& n) : Entity(n) {}
  bool boundary(Prefix const& p) const { return boundary_.get(p); }
  void boundaryIs(Prefix const& p, bool b) { boundary_.is(p, b); }
  void newBoundary(Prefix const& p, bool b) { boundary_.create(p, b); }
  bool boundaryDel(Prefix const& p) { return boundary_.del(p); }
  bool boundaryDel(BoundaryColl::Iterator const& it) { return boundary_.del(it); }
  void boundaryDelAll() { boundary_.delAll(); }
  void boundaryNotify(Prefix const& p) { notify(boundaryId, &NotifieeConst::onBoundary, p); }
  U32 boundaries() const { return boundary_.size(); }
  BoundaryColl::Iterator boundaryIter() const { return boundary_.begin(); }

  Kel::TypeInfo const& fwkType() const override;

 private:
  BoundaryColl boundary_{*this, boundaryId, [this](Prefix const& p) { boundaryNotify(p); }};
};

Kel::Ptr<IntfBoundaryStatus> intfBoundaryStatusFactory(Kel::Name const& name);

}  // namespace Orvan
