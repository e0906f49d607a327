#pragma once
// The next hops client applications want monitored, requested and reported per VRF by the
// platform's processes (nothing in the library reads them):
//   Input::VrfStatusDir  VRF name -> Input::Status
//   Input::Status        Entry -> bool (nextHop)
//   VrfStatusDir         VRF name -> Status
//   Status               Entry -> ClientApps (nextHop)
//   ClientApps           client name -> bool (client)
//
// The type names, attribute names and identifiers of each TypeInfo are what other processes
// read. The collections keep the neighbour directories' rules (Orvan/NeighborDir.h); a
// ClientApps has an empty name and is told apart by its entry. Destroying a status
// directory deletes its Status entities one by one, each notified, and each of those its
// ClientApps the same way; the value collections go silently.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/ArpTypes.h>

namespace Arp::MonitoredNexthop {

namespace Input {

class Status : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { nextHopId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<Status, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onNextHop(Entry const&) {}
    virtual void onNextHopkelImmediate() {}
    virtual void onNextHop() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Status* notifier() const { return const_cast<Status*>(NotifieeConst::notifier()); }
  };

  using NextHopColl = Kel::ValueColl<Entry, bool>;
  using KelNextHop = NextHopColl::Map::Entry;

  explicit Status(Kel::Name const& n) : Entity(n) {}

  bool nextHop(Entry const& e) const { return nextHop_.get(e); }
  bool nextHopHas(Entry const& e) const { return nextHop_.has(e); }
  void nextHopIs(Entry const& e, bool v) { nextHop_.is(e, v); }
  NextHopColl::Iterator newNextHop(Entry const& e, bool v) { return nextHop_.create(e, v); }
  // The removed value: false both when nothing was removed and when false was.
  bool nextHopDel(Entry const& e) { return nextHop_.del(e); }
  bool nextHopDel(NextHopColl::Iterator const& it) { return nextHop_.del(it); }
  void nextHopDelAll() { nextHop_.delAll(); }
  void nextHopNotify(Entry const& e) { notify(nextHopId, &NotifieeConst::onNextHop, e); }
  U32 nextHops() const noexcept { return nextHop_.size(); }
  NextHopColl::Iterator nextHopIter() const noexcept { return nextHop_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  NextHopColl nextHop_{*this, nextHopId, [this](Entry const& e) { nextHopNotify(e); }};
};

Kel::Ptr<Status> statusFactory(Kel::Name const& name);

}  // namespace Input

class ClientApps : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { entryId = Kel::firstAttributeId, clientId };
  class NotifieeConst : public Kel::NotifieeOf<ClientApps, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onClient(Kel::Name const&) {}
    virtual void onClientkelImmediate() {}
    virtual void onClient() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ClientApps* notifier() const { return const_cast<ClientApps*>(NotifieeConst::notifier()); }
  };

  using ClientColl = Kel::ValueColl<Kel::Name, bool>;
  using KelClient = ClientColl::Map::Entry;

  explicit ClientApps(Entry const& entry) : entry_(entry) {}

  Entry entry() const noexcept { return entry_; }

  bool client(Kel::Name const& n) const { return client_.get(n); }
  bool clientHas(Kel::Name const& n) const { return client_.has(n); }
  void clientIs(Kel::Name const& n, bool v) { client_.is(n, v); }
  ClientColl::Iterator newClient(Kel::Name const& n, bool v) { return client_.create(n, v); }
  // The removed value: false both when nothing was removed and when false was.
  bool clientDel(Kel::Name const& n) { return client_.del(n); }
  bool clientDel(ClientColl::Iterator const& it) { return client_.del(it); }
  void clientDelAll() { client_.delAll(); }
  void clientNotify(Kel::Name const& n) { notify(clientId, &NotifieeConst::onClient, n); }
  U32 clients() const noexcept { return client_.size(); }
  ClientColl::Iterator clientIter() const noexcept { return client_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  Entry const entry_;
  ClientColl client_{*this, clientId, [this](Kel::Name const& n) { clientNotify(n); }};
};

class Status : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { nextHopId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<Status, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onNextHop(Entry const&) {}
    virtual void onNextHopkelImmediate() {}
    virtual void onNextHop() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Status* notifier() const { return const_cast<Status*>(NotifieeConst::notifier()); }
  };

  using NextHopColl = Kel::InstColl<Entry, ClientApps>;

  explicit Status(Kel::Name const& n) : Entity(n) {}
  ~Status() override { nextHop_.delAll(); }  // members deleted one by one, notified

  Kel::Ptr<ClientApps> nextHop(Entry const& e) const { return nextHop_.get(e); }
  Kel::Ptr<ClientApps> nextHopIs(Entry const& e) { return nextHop_.is(e, [&] { return make(e); }); }
  Kel::Ptr<ClientApps> newNextHop(Entry const& e) { return nextHop_.create(e, [&] { return make(e); }); }
  Kel::Ptr<ClientApps> nextHopDel(Entry const& e) { return nextHop_.del(e); }
  Kel::Ptr<ClientApps> nextHopDel(NextHopColl::Iterator const& it) { return nextHop_.del(it); }
  void nextHopDelAll() { nextHop_.delAll(); }
  void nextHopNotify(Entry const& e) { notify(nextHopId, &NotifieeConst::onNextHop, e); }
  U32 nextHops() const noexcept { return nextHop_.size(); }
  NextHopColl::Iterator nextHopIter() const noexcept { return nextHop_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  static Kel::Ptr<ClientApps> make(Entry const& e) { return new ClientApps(e); }

  NextHopColl nextHop_{*this, nextHopId, [this](Entry const& e) { nextHopNotify(e); }};
};

// A directory of one Status per VRF name. The input side's and the status side's are this one
// shape over their own Status, each with its own type name.
template <class S>
class VrfStatusDirOf : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { vrfStatusId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<VrfStatusDirOf, Kel::Entity::NotifieeConst> {
    using Base = Kel::NotifieeOf<VrfStatusDirOf, Kel::Entity::NotifieeConst>;

   public:
    using Base::Base;
    virtual void onVrfStatus(Kel::Name const&) {}
    virtual void onVrfStatuskelImmediate() {}
    virtual void onVrfStatus() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    VrfStatusDirOf* notifier() const { return const_cast<VrfStatusDirOf*>(NotifieeConst::notifier()); }
  };

  using VrfStatusColl = Kel::InstColl<Kel::Name, S>;

  explicit VrfStatusDirOf(Kel::Name const& n) : Entity(n) {}
  ~VrfStatusDirOf() override { vrfStatus_.delAll(); }  // members deleted one by one, notified

  Kel::Ptr<S> vrfStatus(Kel::Name const& n) const { return vrfStatus_.get(n); }
  Kel::Ptr<S> vrfStatusIs(Kel::Name const& n) { return vrfStatus_.is(n, [&] { return make(n); }); }
  Kel::Ptr<S> newVrfStatus(Kel::Name const& n) { return vrfStatus_.create(n, [&] { return make(n); }); }
  Kel::Ptr<S> vrfStatusDel(Kel::Name const& n) { return vrfStatus_.del(n); }
  Kel::Ptr<S> vrfStatusDel(typename VrfStatusColl::Iterator const& it) { return vrfStatus_.del(it); }
  void vrfStatusDelAll() { vrfStatus_.delAll(); }
  void vrfStatusNotify(Kel::Name const& n) { this->notify(vrfStatusId, &NotifieeConst::onVrfStatus, n); }
  U32 vrfStatuses() const noexcept { return vrfStatus_.size(); }
  typename VrfStatusColl::Iterator vrfStatusIter() const noexcept { return vrfStatus_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  static Kel::Ptr<S> make(Kel::Name const& n) { return new S(n); }

  VrfStatusColl vrfStatus_{*this, vrfStatusId, [this](Kel::Name const& n) { vrfStatusNotify(n); }};
};

namespace Input {
using VrfStatusDir = VrfStatusDirOf<Status>;
Kel::Ptr<VrfStatusDir> vrfStatusDirFactory(Kel::Name const& name);
}  // namespace Input
using VrfStatusDir = VrfStatusDirOf<Status>;

template <>
Kel::TypeInfo const& Input::VrfStatusDir::fwkType() const;
template <>
Kel::TypeInfo const& Input::VrfStatusDir::typeInfo();
template <>
Kel::TypeInfo const& VrfStatusDir::fwkType() const;
template <>
Kel::TypeInfo const& VrfStatusDir::typeInfo();

Kel::Ptr<VrfStatusDir> vrfStatusDirFactory(Kel::Name const& name);
Kel::Ptr<Status> statusFactory(Kel::Name const& name);

}  // namespace Arp::MonitoredNexthop
