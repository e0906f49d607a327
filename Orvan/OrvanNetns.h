#pragma once
// Namespace entities: setting one attribute acts on a network namespace in the process that
// applies the value. `Netns::nsIs` moves the applying thread (the event loop) into the named
// namespace and leaves it there; `NetnsFactory::netnsIs` deletes the named namespace and
// creates it anew, empty but for "lo" (the default name pins the process's own namespace
// instead). Each stores the name only when its action succeeded, repeats the action on every
// set and notifies nobody; a failure is traced, never thrown. Destroying either changes no
// namespace.
#include <Kel/Entity.h>
#include <Orvan/NamespaceName.h>

namespace Orvan {

class Netns : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { nsId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<Netns, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onNs() {}
  };
  using Notifiee = NotifieeConst;

  explicit Netns(Kel::Name const& name) : Entity(name) {}
  NamespaceName const& ns() const noexcept { return ns_; }
  void nsIs(NamespaceName const& ns);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~Netns() override = default;

 private:
  NamespaceName ns_;
};

class NetnsFactory : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { netnsId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<NetnsFactory, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onNetns() {}
  };
  using Notifiee = NotifieeConst;

  explicit NetnsFactory(Kel::Name const& name) : Entity(name) {}
  NamespaceName const& netns() const noexcept { return netns_; }
  void netnsIs(NamespaceName const& netns);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~NetnsFactory() override = default;

 private:
  NamespaceName netns_;
};

Kel::Ptr<Netns> netnsFactory(Kel::Name const& name);
Kel::Ptr<NetnsFactory> netnsFactoryFactory(Kel::Name const& name);

}  // namespace Orvan
