#pragma once
// The collection semantics of entities, written once: entities here are written by hand, all
// in one shape. Each helper is a member of its entity, given the owner, the attribute id and a
// notify function (a lambda calling the entity's xNotify(key); entities are never copied, so
// capturing `this` is safe).
//
// Every change counts on the owner (versionInc) and then notifies, in that order. Members
// of instantiating collections and owned children get the owner as parent while they are
// in, and lose it when they leave.
//
// The helpers' own destructors never notify: the entity is already half gone when its
// members are destroyed. An entity whose members are "deleted one by one, each notified"
// calls x_.delAll() first in its destructor body. A helper's destructor still clears the
// parent of members that outlive the owner (only their own onParent reactors hear of it), so
// no member is left pointing at a destroyed entity.
//
// A mutator given a null member throws Kel::RangeException; the entity passes the text its
// type uses ("null _x parameter to mutator for T::x not allowed"), or gets nullMemberText.
#include <Kel/Entity.h>
#include <Kel/Exception.h>
#include <Kel/HashMap.h>

#include <functional>
#include <type_traits>
#include <utility>

namespace Kel {

constexpr char const nullMemberText[] = "null member parameter to mutator not allowed";

namespace detail {
template <class V>
struct IsPtr : std::false_type {};
template <class T>
struct IsPtr<Ptr<T>> : std::true_type {};

// Only counted references can be null members; plain values are always accepted.
template <class V>
void checkMember(V const& v, char const* nullText) {
  if constexpr (IsPtr<V>::value) {
    if (!v) throw RangeException(nullText ? nullText : nullMemberText);
  }
}

// Clears the parent of a member leaving owner, unless someone else adopted it meanwhile.
template <class T>
void orphan(Ptr<T> const& m, Entity const& owner) {
  if (m && m->parent() == &owner) m->parentIs(nullptr);
}
}  // namespace detail

// An instantiating collection: members are entities the collection makes, keyed by K.
template <class K, class T>
class InstColl {
 public:
  using Map = HashMap<K, Ptr<T>>;
  using Iterator = typename Map::Iterator;

  InstColl(Entity& owner, AttributeId attr, std::function<void(K const&)> notify,
           char const* nullText = nullptr)
      : owner_(owner), attr_(attr), notify_(std::move(notify)), nullText_(nullText) {}
  InstColl(InstColl const&) = delete;
  InstColl& operator=(InstColl const&) = delete;
  ~InstColl() { orphanAll(); }

  // The keyed read: counts a read on the owner.
  Ptr<T> get(K const& k) const {
    owner_.readCountInc();
    return find(k);
  }
  Ptr<T> find(K const& k) const {
    Ptr<T> const* m = map_.find(k);
    return m ? *m : Ptr<T>();
  }

  // Find or create. Found: counts a change, returns it, tells nobody. Absent: make() it,
  // insert it under the owner, count, notify.
  template <class Make>
  Ptr<T> is(K const& k, Make&& make) {
    if (Ptr<T> const* m = map_.find(k)) {
      owner_.versionInc();
      return *m;
    }
    Ptr<T> m = adopt(k, make);
    owner_.versionInc();
    tell(k);
    return m;
  }
  // newX: the creating half of is(), without count or notification; a present member is
  // returned as it is.
  template <class Make>
  Ptr<T> create(K const& k, Make&& make) {
    if (Ptr<T> const* m = map_.find(k)) return *m;
    return adopt(k, make);
  }

  // Absent: null, nothing else. Present: erase, count, clear the parent, notify.
  Ptr<T> del(K const& k) { return del(map_.at(k)); }
  Ptr<T> del(Iterator const& it) {
    if (!it.valid()) return Ptr<T>();
    K k = it.key();
    Ptr<T> m;
    map_.erase(it, &m);
    owner_.versionInc();
    detail::orphan(m, owner_);
    tell(k);
    return m;
  }
  // Each member deleted as by del(), each notified, in order.
  void delAll() {
    for (Iterator it = map_.begin(); it.valid(); ++it) del(it);
  }
  // For destructors: parents cleared, no count, no notification.
  void clearSilently() {
    orphanAll();
    map_.clear();
  }

  U32 size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  Iterator begin() const noexcept { return map_.begin(); }
  typename Map::End end() const noexcept { return map_.end(); }
  Iterator at(K const& k) const { return map_.at(k); }

 private:
  template <class Make>
  Ptr<T> adopt(K const& k, Make& make) {
    Ptr<T> m = make();
    detail::checkMember(m, nullText_);
    auto [slot, inserted] = map_.insert(k, m);
    if (!inserted) return *slot;  // make() itself inserted k
    m->parentIs(&owner_, attr_);
    return m;
  }
  void orphanAll() {
    for (auto const& e : map_) detail::orphan(e.value(), owner_);
  }
  void tell(K const& k) {
    if (notify_) notify_(k);
  }

  Entity& owner_;
  AttributeId attr_;
  std::function<void(K const&)> notify_;
  char const* nullText_;
  Map map_;
};

// The order a value collection is walked in.
enum class CollOrder { insertion, key };

// A value collection: values (or counted references to shared objects) keyed by K. Reads of
// an absent key give `absent`. Walked in insertion order, or in ascending key order (every
// walk, delAll's notifications included) for the small collections declared CollOrder::key,
// where a new key is placed by a walk from the front.
template <class K, class V, CollOrder order = CollOrder::insertion>
class ValueColl {
 public:
  using Map = HashMap<K, V>;
  using Iterator = typename Map::Iterator;

  ValueColl(Entity& owner, AttributeId attr, std::function<void(K const&)> notify, V absent = V(),
            char const* nullText = nullptr)
      : owner_(owner),
        attr_(attr),
        notify_(std::move(notify)),
        absent_(std::move(absent)),
        nullText_(nullText) {}
  ValueColl(ValueColl const&) = delete;
  ValueColl& operator=(ValueColl const&) = delete;

  V get(K const& k) const {
    V const* v = map_.find(k);
    return v ? *v : absent_;
  }
  V const* find(K const& k) const { return map_.find(k); }
  bool has(K const& k) const { return map_.find(k) != nullptr; }

  // An equal stored value: nothing. Otherwise store (a present key keeps its place), count,
  // notify.
  void is(K const& k, V const& v) {
    detail::checkMember(v, nullText_);
    if (V* stored = map_.find(k)) {
      if (*stored == v) return;
      *stored = v;
    } else {
      place(k, v);
    }
    owner_.versionInc();
    tell(k);
  }
  // newX: store without count or notification. Returns the iterator standing on the entry,
  // the counted handle on its record.
  Iterator create(K const& k, V const& v) {
    detail::checkMember(v, nullText_);
    if (V* stored = map_.find(k))
      *stored = v;
    else
      place(k, v);
    return map_.at(k);
  }

  // Absent: `absent`, nothing else. Present: erase, count, notify; returns the value.
  V del(K const& k) { return del(map_.at(k)); }
  V del(Iterator const& it) {
    if (!it.valid()) return absent_;
    K k = it.key();
    V v = absent_;
    map_.erase(it, &v);
    owner_.versionInc();
    tell(k);
    return v;
  }
  void delAll() {
    for (Iterator it = map_.begin(); it.valid(); ++it) del(it);
  }
  void clearSilently() { map_.clear(); }

  U32 size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  Iterator begin() const noexcept { return map_.begin(); }
  typename Map::End end() const noexcept { return map_.end(); }
  Iterator at(K const& k) const { return map_.at(k); }
  AttributeId attr() const noexcept { return attr_; }

 private:
  void tell(K const& k) {
    if (notify_) notify_(k);
  }
  void place(K const& k, V const& v) {
    if constexpr (order == CollOrder::key) {
      Iterator pos = map_.begin();
      while (pos.valid() && pos.key() < k) ++pos;
      map_.insertBefore(pos, k, v);
    } else {
      map_.insert(k, v);
    }
  }

  Entity& owner_;
  AttributeId attr_;
  std::function<void(K const&)> notify_;
  V absent_;
  char const* nullText_;
  Map map_;
};

// One owned child entity under one attribute.
template <class T>
class ChildAttr {
 public:
  ChildAttr(Entity& owner, AttributeId attr, char const* attrName, std::function<void()> notify,
            char const* nullText = nullptr)
      : owner_(owner), attr_(attr), attrName_(attrName), notify_(std::move(notify)), nullText_(nullText) {}
  ChildAttr(ChildAttr const&) = delete;
  ChildAttr& operator=(ChildAttr const&) = delete;
  ~ChildAttr() { detail::orphan(child_, owner_); }

  Ptr<T> get() const noexcept { return child_; }

  // A child exists: NameInUseException naming the attribute. Else make(n), adopt, count,
  // notify.
  template <class Make>
  Ptr<T> newChild(Name const& n, Make&& make) {
    if (child_) throw NameInUseException(attrName_);
    return replace(n, make);
  }
  // The child named n: returned as it is. Otherwise a new child replaces the old one (if
  // any), which loses its parent.
  template <class Make>
  Ptr<T> is(Name const& n, Make&& make) {
    if (child_ && child_->name() == n) return child_;
    return replace(n, make);
  }
  // None: null. Else detach, count, notify; returns the child.
  Ptr<T> del() {
    if (!child_) return Ptr<T>();
    Ptr<T> old = std::move(child_);
    detail::orphan(old, owner_);
    owner_.versionInc();
    tell();
    return old;
  }
  void clearSilently() {
    Ptr<T> old = std::move(child_);
    detail::orphan(old, owner_);
  }

 private:
  template <class Make>
  Ptr<T> replace(Name const& n, Make& make) {
    Ptr<T> m = make(n);  // first: a failing make() changes nothing
    detail::checkMember(m, nullText_);
    Ptr<T> old = std::move(child_);
    child_ = m;
    detail::orphan(old, owner_);
    m->parentIs(&owner_, attr_);
    owner_.versionInc();
    tell();
    return m;
  }
  void tell() {
    if (notify_) notify_();
  }

  Entity& owner_;
  AttributeId attr_;
  char const* attrName_;
  std::function<void()> notify_;
  char const* nullText_;
  Ptr<T> child_;
};

}  // namespace Kel
