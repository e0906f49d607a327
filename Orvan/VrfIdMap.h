#pragma once
// The writer that hands out VRF identifiers and publishes them in "vrfIdToName", and the
// readers' side: a name-to-identifier map kept in step with the table by a reverse mapper.
//
// The writer lives in the one process that writes the table. It keeps the last identifier it
// handed out in a 4-byte Quib region named after it, so a restarted writer goes on after it,
// and rebuilds its name map from the rows. Identifiers rise and are reused only after the
// counter wraps; 0 is "default" only and 0xFFFFFFFF is never handed out. A name a row cannot
// hold exactly (over 100 bytes, or with a zero byte) gets no identifier: readers would see
// another name, and a restarted writer would give it a second one.
//
// The reverse mapper hears of each changed identifier of the table, in any order and maybe
// late, looks the row up and adds or removes the name; its cache of identifier -> name lets it
// undo an identifier correctly when a name was withdrawn and published again under another.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Kel/HashMap.h>
#include <Kel/Log.h>
#include <Orvan/VrfIdMapTypes.h>
#include <Quib/Shared.h>

#include <memory>

namespace Vrf {
namespace VrfIdMap {

class Writer : public Kel::PtrInterface {
 public:
  using VrfNameToIdMap = Kel::HashMap<Kel::String8, VrfId>;
  using VrfNameToIdIterator = VrfNameToIdMap::Iterator;

  Kel::Ptr<Status> const& status() const noexcept { return status_; }
  Kel::String8 const& writerName() const noexcept { return writerName_; }

  // The identifier of name, allocated and published when new; null when the table is full
  // (VRF_MAP_OVERFLOW logged) or when no row can hold the name exactly.
  VrfId vrfIs(Kel::String8 const& name);
  // Withdraws name and its row; "default" is never withdrawn.
  void vrfDel(Kel::String8 const& name);
  // Every row and local name gone, identifiers from 1 again, "default" published again.
  void reset();
  // The next allocation wraps to the bottom of the range.
  void prepareVrfIdWrapAround();
  VrfId allocateVrfId();
  void addDefaultVrf();
  void handleInitialized();
  void doCleanup();
  void vrfIdToNameDelAll();

  VrfId vrfNameToId(Kel::String8 const& name) const;
  void vrfNameToIdIs(Kel::String8 const& name, VrfId id);
  VrfId vrfNameToIdDel(Kel::String8 const& name);
  VrfId vrfNameToIdDel(VrfNameToIdIterator& it);
  void vrfNameToIdDelAll();
  VrfNameToIdIterator vrfNameToIdIter() const { return vrfNameToId_.begin(); }
  U32 vrfNameToIds() const noexcept { return vrfNameToId_.size(); }

  Quib::Shared* shmem() const noexcept { return shmem_.get(); }
  void shmemIs(std::unique_ptr<Quib::Shared> shmem) { shmem_ = std::move(shmem); }
  U32* lastVrfIdPtr() const noexcept { return lastVrfIdPtr_; }
  void lastVrfIdPtrIs(U32* p) noexcept { lastVrfIdPtr_ = p; }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }

  Kel::TypeInfo const& fwkType() const override;

 protected:
  ~Writer() override;

 private:
  friend Kel::Ptr<Writer> writerFactory(Kel::Ptr<Status> const& status, Kel::String8 writerName);
  Writer(Kel::Ptr<Status> const& status, Kel::String8 writerName);

  Kel::Ptr<Status> status_;
  Kel::String8 writerName_;
  VrfNameToIdMap vrfNameToId_;
  std::unique_ptr<Quib::Shared> shmem_;
  U32* lastVrfIdPtr_ = nullptr;
  bool initialized_ = false;
};

// status must be attached as the table's writer: Kel::RangeException "status" for none,
// Fenna::AssertException "DrumoMap vrfIdToName: not attached as writer" otherwise, before any
// region is touched.
Kel::Ptr<Writer> writerFactory(Kel::Ptr<Status> const& status, Kel::String8 writerName);

// The log message of a full table.
extern Kel::LogHandle const vrfMapOverflow;

class NameToIdMap : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { vrfNameToIdId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<NameToIdMap, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onVrfNameToId(Kel::String8 const&) {}
    virtual void onVrfNameToIdkelImmediate() {}
    virtual void onVrfNameToId() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    NameToIdMap* notifier() const { return const_cast<NameToIdMap*>(NotifieeConst::notifier()); }
  };
  using VrfNameToIdColl = Kel::ValueColl<Kel::String8, VrfId>;

  NameToIdMap() = default;

  VrfId vrfNameToId(Kel::String8 const& name) const { return vrfNameToId_.get(name); }
  void vrfNameToIdIs(Kel::String8 const& name, VrfId id) { vrfNameToId_.is(name, id); }
  VrfId vrfNameToIdDel(Kel::String8 const& name) { return vrfNameToId_.del(name); }
  VrfId vrfNameToIdDel(VrfNameToIdColl::Iterator const& it) { return vrfNameToId_.del(it); }
  void vrfNameToIdDelAll() { vrfNameToId_.delAll(); }
  void vrfNameToIdNotify(Kel::String8 const& name) { notify(vrfNameToIdId, &NotifieeConst::onVrfNameToId, name); }
  bool vrfNameToIdHas(Kel::String8 const& name) const { return vrfNameToId_.has(name); }
  VrfNameToIdColl::Iterator vrfNameToIdIter() const { return vrfNameToId_.begin(); }
  U32 vrfNameToIds() const noexcept { return vrfNameToId_.size(); }

  Kel::TypeInfo const& fwkType() const override;

 private:
  VrfNameToIdColl vrfNameToId_{*this, vrfNameToIdId, [this](Kel::String8 const& n) { vrfNameToIdNotify(n); },
                               VrfId::null()};
};

Kel::Ptr<NameToIdMap> nameToIdMapFactory();

class NameToIdMapWrapper : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { nameToIdMapId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<NameToIdMapWrapper, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onNameToIdMap() {}
  };

  explicit NameToIdMapWrapper(Kel::Name const& name) : Entity(name) {}
  ~NameToIdMapWrapper() override { nameToIdMapDel(); }

  Kel::Ptr<NameToIdMap> nameToIdMap() const noexcept { return nameToIdMap_.get(); }
  // The child map, created (and notified) when absent.
  Kel::Ptr<NameToIdMap> nameToIdMapIs() {
    return nameToIdMap_.is(Kel::Name(), [](Kel::Name const&) { return nameToIdMapFactory(); });
  }
  Kel::Ptr<NameToIdMap> nameToIdMapDel() { return nameToIdMap_.del(); }
  // Whether name is a key of the child map, whatever its identifier.
  bool vrfIdExists(Kel::String8 const& name) const;

  Kel::TypeInfo const& fwkType() const override;

 private:
  Kel::ChildAttr<NameToIdMap> nameToIdMap_{*this, nameToIdMapId, "nameToIdMap",
                                           [this] { notify(nameToIdMapId, &NotifieeConst::onNameToIdMap); }};
};

Kel::Ptr<NameToIdMapWrapper> nameToIdMapWrapperFactory(Kel::Name name);

class ReverseMapper : public Kel::PtrInterface {
 public:
  using VrfIdToNameCache = Kel::HashMap<VrfId, Kel::String8>;
  using VrfIdToNameCacheIterator = VrfIdToNameCache::Iterator;

  // Both must be non-null. Replays the table, then listens to it.
  static Kel::Ptr<ReverseMapper> ReverseMapperIs(Kel::Ptr<Status const> const& status,
                                                 Kel::Ptr<NameToIdMap> const& nameToIdMap);

  Kel::Ptr<Status const> status() const;
  Kel::Ptr<NameToIdMap> const& nameToIdMap() const noexcept { return nameToIdMap_; }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }

  void handleInitialized();
  void handleVrfIdToName(VrfId id);
  // Watches another table entity; nothing is replayed.
  void statusIs(Kel::Ptr<Status const> const& status);
  Kel::Ptr<Status const> statusDel();
  void hasNotificationActiveIs(bool active);
  virtual void kelDoZombieReactors(bool zombie);

  Kel::String8 vrfIdToNameCache(VrfId id) const;
  void vrfIdToNameCacheIs(VrfId id, Kel::String8 const& name);
  Kel::String8 vrfIdToNameCacheDel(VrfId id);
  Kel::String8 vrfIdToNameCacheDel(VrfIdToNameCacheIterator& it);
  void vrfIdToNameCacheDelAll();
  VrfIdToNameCacheIterator vrfIdToNameCacheIter() const { return cache_.begin(); }
  U32 vrfIdToNameCaches() const noexcept { return cache_.size(); }

  Kel::TypeInfo const& fwkType() const override;

 protected:
  ~ReverseMapper() override;

 private:
  class KelStatus;
  ReverseMapper(Kel::Ptr<Status const> const& status, Kel::Ptr<NameToIdMap> const& nameToIdMap);
  void deleteName(VrfId id, Kel::String8 const& name, char const* signature);

  Kel::Ptr<KelStatus> kelStatus_;
  Kel::Ptr<NameToIdMap> nameToIdMap_;
  VrfIdToNameCache cache_;
  bool initialized_ = false;
};

Kel::Ptr<ReverseMapper> reverseMapperFactory(Kel::Ptr<Status const> const& status,
                                             Kel::Ptr<NameToIdMap> const& nameToIdMap);

}  // namespace VrfIdMap
}  // namespace Vrf
