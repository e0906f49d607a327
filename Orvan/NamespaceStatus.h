#pragma once
// The life-cycle state of network namespaces as processes publish it for each other: one
// NamespaceStatusLocal per namespace, gathered in a NamespaceStatusLocalDir keyed by the
// namespace's name. The library creates none of them; a process makes the directory with
// namespaceStatusLocalDirFactory and fills it.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/NamespaceName.h>

namespace Orvan {

class NamespaceStatusLocal : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { nsNameId = Kel::firstAttributeId, stateId };
  class NotifieeConst : public Kel::NotifieeOf<NamespaceStatusLocal, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onState() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    NamespaceStatusLocal* notifier() const { return const_cast<NamespaceStatusLocal*>(NotifieeConst::notifier()); }
  };

  // The entity's own name stays empty: the namespace's name is its key.
  explicit NamespaceStatusLocal(NamespaceName const& nsName) : nsName_(nsName) {}

  NamespaceName const& nsName() const noexcept { return nsName_; }
  NamespaceState state() const noexcept { return state_; }
  void stateIs(NamespaceState s) {
    if (attrIs(state_, s)) notify(stateId, &NotifieeConst::onState);
  }

  Kel::TypeInfo const& fwkType() const override;

 private:
  NamespaceName const nsName_;
  NamespaceState state_ = NamespaceState::initializing;
};

class NamespaceStatusLocalDir : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { nsId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<NamespaceStatusLocalDir, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onNs(NamespaceName const&) {}
    virtual void onNskelImmediate() {}
    virtual void onNs() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    NamespaceStatusLocalDir* notifier() const {
      return const_cast<NamespaceStatusLocalDir*>(NotifieeConst::notifier());
    }
  };

  using NsColl = Kel::InstColl<NamespaceName, NamespaceStatusLocal>;

  explicit NamespaceStatusLocalDir(Kel::Name const& n) : Entity(n) {}
  ~NamespaceStatusLocalDir() override { ns_.delAll(); }  // members deleted one by one, notified
  Kel::Ptr<NamespaceStatusLocal> ns(NamespaceName const& n) const { return ns_.get(n); }
  Kel::Ptr<NamespaceStatusLocal> nsIs(NamespaceName const& n) {
    return ns_.is(n, [&] { return Kel::Ptr<NamespaceStatusLocal>(new NamespaceStatusLocal(n)); });
  }
  Kel::Ptr<NamespaceStatusLocal> newNs(NamespaceName const& n) {
    return ns_.create(n, [&] { return Kel::Ptr<NamespaceStatusLocal>(new NamespaceStatusLocal(n)); });
  }
  Kel::Ptr<NamespaceStatusLocal> nsDel(NamespaceName const& n) { return ns_.del(n); }
  Kel::Ptr<NamespaceStatusLocal> nsDel(NsColl::Iterator const& it) { return ns_.del(it); }
  void nsDelAll() { ns_.delAll(); }
  void nsNotify(NamespaceName const& n) { notify(nsId, &NotifieeConst::onNs, n); }
  U32 nss() const { return ns_.size(); }
  NsColl::Iterator nsIter() const { return ns_.begin(); }

  Kel::TypeInfo const& fwkType() const override;

 private:
  NsColl ns_{*this, nsId, [this](NamespaceName const& n) { nsNotify(n); }};
};

Kel::Ptr<NamespaceStatusLocalDir> namespaceStatusLocalDirFactory(Kel::Name const& name);

}  // namespace Orvan
