/*
 * Registers type descriptions by name and gives entities their parent link, path and end of life.
 * A TypeInfo enters itself in the registry as it is constructed, under the mutex that lookups take
 * too.
 */
#include <Kel/Entity.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Kel {

namespace {
struct TypeRegistry {
  std::mutex mutex;
  std::map<std::string, TypeInfo const*> byName;
};
TypeRegistry& types() {
  static TypeRegistry* r = new TypeRegistry;
  return *r;
}
}  // namespace

TypeInfo::TypeInfo(char const* name, TypeInfo const* base, std::initializer_list<AttrInfo> attrs)
    : name_(name), base_(base), attrs_(attrs) {
  TypeRegistry& r = types();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.byName[name] = this;
}

AttrInfo const* TypeInfo::attr(char const* name) const noexcept {
  // The type's own attributes are searched before its base's, so a derived entry hides a base
  // entry of the same name.
  for (TypeInfo const* t = this; t; t = t->base_)
    for (AttrInfo const& a : t->attrs_)
      if (std::strcmp(a.name, name) == 0) return &a;
  return nullptr;
}

TypeInfo const* TypeInfo::lookup(String8 const& name) {
  TypeRegistry& r = types();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

TypeInfo const& Entity::typeInfo() {
  static TypeInfo const* t = new TypeInfo("Kel::Entity", nullptr, {});
  return *t;
}

TypeInfo const& Entity::fwkType() const { return typeInfo(); }

void Entity::parentIs(Entity* parent, AttributeId attr) {
  // Set before notifying, so that onParent handlers already see the new parent.
  parent_ = parent;
  parentAttrId_ = attr;
  notify(parentId, &NotifieeConst::onParent);
  if (parent) {
    Pin pin(parent);
    handleParent(Ptr<Entity>(parent));
  }
}

String8 Entity::path() const {
  std::vector<Entity const*> chain;
  for (Entity const* e = this; e; e = e->parent_) chain.push_back(e);
  String8 out;
  // The chain starts at this entity, so it is walked backwards: root "a", an unnamed child and its
  // child "b" give "a/b".
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->name_.empty()) continue;
    if (!out.empty()) out += '/';
    out += (*it)->name_;
  }
  return out;
}

void Entity::zeroReferencesIs() {
  // Notifiees are told while the entity is still whole.
  notify(0, &NotifieeConst::onZeroReferences);
  delete this;
}

}  // namespace Kel
