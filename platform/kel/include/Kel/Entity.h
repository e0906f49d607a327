#pragma once
// Entities: named, versioned notifiers placed in a tree, and the type information the
// replicated interface is described by (type names, attribute names and ids).
#include <Kel/Notifier.h>
#include <Kel/String8.h>

#include <initializer_list>
#include <vector>

namespace Kel {

struct AttrInfo {
  char const* name;
  AttributeId id;
};

// One namespace-scope constant per type, registered at load and found by name.
class TypeInfo {
 public:
  TypeInfo(char const* name, TypeInfo const* base, std::initializer_list<AttrInfo> attrs);
  TypeInfo(TypeInfo const&) = delete;
  TypeInfo& operator=(TypeInfo const&) = delete;
  char const* name() const noexcept { return name_; }
  TypeInfo const* base() const noexcept { return base_; }
  std::vector<AttrInfo> const& attrs() const noexcept { return attrs_; }
  // Own attributes first, then the base type's.
  AttrInfo const* attr(char const* name) const noexcept;
  static TypeInfo const* lookup(String8 const& name);

 private:
  char const* name_;
  TypeInfo const* base_;
  std::vector<AttrInfo> attrs_;
};

class Entity : public Notifier {
 public:
  enum AttrId : AttributeId { parentId = 256, versionId = 257 };
  class NotifieeConst : public NotifieeOf<Entity, NotifieeBase> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onParent() {}
    virtual void onVersion() {}
    // The last reference is gone; the entity is destroyed after this pass.
    virtual void onZeroReferences() {}
  };
  using Notifiee = NotifieeConst;

  explicit Entity(Name const& name = Name()) : name_(name) {}

  Name const& name() const noexcept { return name_; }
  Entity* parent() const noexcept { return parent_; }
  AttributeId parentAttrId() const noexcept { return parentAttrId_; }
  // Stores both, notifies onParent, then (parent pinned) runs handleParent(parent) when the
  // parent is non-null. Members are often inserted while their parent is still being built.
  void parentIs(Entity* parent, AttributeId attr = 0);
  void parentAttrIdIs(AttributeId id) noexcept { parentAttrId_ = id; }
  virtual void handleParent(Ptr<Entity> const&) {}
  // Non-empty names from the root down, joined by '/'.
  String8 path() const;

  U64 version() const noexcept { return version_; }
  void versionInc() noexcept { ++version_; }
  U64 readCount() const noexcept { return readCount_; }
  void readCountInc() const noexcept { ++readCount_; }

  TypeInfo const& fwkType() const override;
  static TypeInfo const& typeInfo();

  // One immortal instance per type, made by the first call with nameOnCreation.
  template <class T>
  static Ptr<T> singleton(Name const& nameOnCreation = Name()) {
    static Ptr<T>* p = new Ptr<T>(new T(nameOnCreation));
    return *p;
  }

 protected:
  ~Entity() override = default;
  // Tells onZeroReferences() (only weak notifiees can still be registered), then deletes.
  void zeroReferencesIs() override;

  // Every setter's first step: store and count a change when the value differs.
  template <class T, class U>
  bool attrIs(T& field, U&& value) {
    if (field == value) return false;
    field = std::forward<U>(value);
    versionInc();
    return true;
  }

 private:
  Name name_;
  Entity* parent_ = nullptr;
  AttributeId parentAttrId_ = 0;
  U64 version_ = 0;
  mutable U64 readCount_ = 0;
};

}  // namespace Kel
