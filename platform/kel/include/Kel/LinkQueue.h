#pragma once
// The one link queue: entries keyed by a U32 index, in ascending index order, with the
// bookkeeping {headIndex, nextIndex} that every queue attribute of the system shares.
//
// The index rules:
// - enq takes nextIndex, or the tail's index + 1 when the tail's index is not below
//   nextIndex; nextIndex becomes index + 1. The index space is a ring: an index whose
//   successor is headIndex, or one still in use, means the ring is full.
// - Removing the head moves headIndex to the new head (to nextIndex when the queue became
//   empty) and keeps nextIndex above the tail; removing the tail while others remain sets
//   nextIndex to the new tail + 1, so the removed index is handed out again.
// - The metadata itself changes silently; every insertion or removal counts on the owner
//   and notifies its index.
#include <Kel/Collections.h>
#include <Kel/Exception.h>
#include <Kel/HashMap.h>

#include <algorithm>
#include <utility>

namespace Kel {

struct LinkQueueMetadata {
  U32 headIndex = 0;
  U32 nextIndex = 0;
  bool operator==(LinkQueueMetadata const&) const = default;
};

template <class V>
class LinkQueue {
 public:
  using Map = HashMap<U32, V>;
  using Iterator = typename Map::Iterator;  // key() is the index

  // owner: null for a queue that is not an entity's attribute.
  LinkQueue(Entity* owner, NotifyHook<void(U32)> notify, V absent = V(), char const* nullText = nullptr)
      : owner_(owner), notify_(std::move(notify)), absent_(std::move(absent)), nullText_(nullText) {}
  LinkQueue(LinkQueue const&) = delete;
  LinkQueue& operator=(LinkQueue const&) = delete;

  U32 enq(V const& v) {
    detail::checkMember(v, nullText_);
    U32 index = meta_.nextIndex;
    if (!map_.empty()) {
      U32 tail = map_.last().key();
      if (tail >= meta_.nextIndex) index = tail + 1;
    }
    append(index, v);
    changed(index);
    return index;
  }
  // Empty: `absent`, nothing else.
  V deq() {
    if (map_.empty()) return absent_;
    return remove(map_.begin());
  }

  V get(U32 index) const {
    V const* v = map_.find(index);
    return v ? *v : absent_;
  }
  // Present: kept when the value is equal and the index is below the entry count, else
  // stored. Absent: linked in at its place in index order; at nextIndex behind the tail it is
  // appended as by enq, full check included.
  void is(U32 index, V const& v) {
    detail::checkMember(v, nullText_);
    if (V* stored = map_.find(index)) {
      if (index < map_.size() && *stored == v) return;
      *stored = v;
    } else if (index == meta_.nextIndex && (map_.empty() || map_.last().key() < index)) {
      append(index, v);
    } else {
      Iterator pos = map_.begin();
      while (pos.valid() && pos.key() < index) ++pos;
      bool first = pos == map_.begin();
      bool last = !pos.valid();
      map_.insertBefore(pos, index, v);
      if (first) meta_.headIndex = index;
      if (last) meta_.nextIndex = std::max(meta_.nextIndex, U32(index + 1));
    }
    changed(index);
  }

  // Absent: `absent`, nothing else.
  V del(U32 index) {
    Iterator it = map_.at(index);
    return it.valid() ? remove(it) : absent_;
  }
  V del(Iterator const& it) { return it.valid() ? remove(it) : absent_; }
  // Head by head until empty: one notification per entry, in index order.
  void delAll() {
    while (!map_.empty()) remove(map_.begin());
  }
  // For destructors: entries released, no count, no notification.
  void clearSilently() {
    map_.clear();
    meta_.headIndex = meta_.nextIndex;
  }

  U32 size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  LinkQueueMetadata metadata() const noexcept { return meta_; }
  void metadataIs(LinkQueueMetadata m) noexcept { meta_ = m; }
  Iterator begin() const noexcept { return map_.begin(); }
  typename Map::End end() const noexcept { return map_.end(); }

 private:
  void append(U32 index, V const& v) {
    bool wasEmpty = map_.empty();
    if (!wasEmpty && (U32(index + 1) == meta_.headIndex || map_.find(index)))
      throw RangeException("linkqueue index space full");
    map_.insert(index, v);
    if (wasEmpty) meta_.headIndex = index;
    meta_.nextIndex = index + 1;
  }
  V remove(Iterator const& it) {
    U32 index = it.key();
    bool head = it == map_.begin();
    bool tail = it == map_.last();
    V v = absent_;
    map_.erase(it, &v);
    if (map_.empty()) {
      meta_.headIndex = meta_.nextIndex;
    } else if (head) {
      meta_.headIndex = map_.begin().key();
      meta_.nextIndex = std::max(meta_.nextIndex, U32(map_.last().key() + 1));
    } else if (tail) {
      meta_.nextIndex = map_.last().key() + 1;
    }
    changed(index);
    return v;
  }
  void changed(U32 index) {
    if (owner_) owner_->versionInc();
    if (notify_) notify_(index);
  }

  Entity* owner_;
  NotifyHook<void(U32)> notify_;
  V absent_;
  char const* nullText_;
  LinkQueueMetadata meta_;
  Map map_;
};

}  // namespace Kel
