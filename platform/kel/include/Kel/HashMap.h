#pragma once
// The storage of every keyed collection: a hash map whose members stand in one list, in the
// order they were inserted.
//
// Iterators hold a counted reference to their member, so a walk may erase anything, its own
// member included, and go on. An erased member is taken out of the index at once and its value
// is released, but while an iterator still stands on it it keeps its place in the list (marked
// erased, skipped by every walk); the last iterator to leave it unlinks it. An iterator on an
// erased member therefore continues exactly where that member stood: to the next member still
// present, whether it was there before or inserted since. The order is identical from run to
// run and restartable at a key (at()).
//
// The index over the list is a power-of-two array of buckets, each a chain linked through
// the members themselves, picked by the key's hash multiplied by the golden ratio (so
// hashes that differ only in their high bits, or that are plain numbers, still spread). A
// member keeps its hash, so growing never hashes a key again. The array keeps at least two
// buckets per member, so a lookup seldom reads a member other than its own: in a large map
// each such read is a cache miss.
//
// Not thread-safe: a map and its iterators belong to one thread, the event loop's.
#include <Kel/Assert.h>
#include <Kel/String8.h>
#include <Kel/Types.h>

#include <memory>
#include <new>
#include <utility>

namespace Kel {

template <class K, class V, class H = Hash<K>>
class HashMap {
 public:
  // One member; what a walk hands out.
  class Entry {
   public:
    K const& key() const noexcept { return key_; }
    V& value() noexcept { return value_; }
    V const& value() const noexcept { return value_; }

   private:
    friend class HashMap;
    Entry(K const& k, V v, HashMap* owner) : key_(k), value_(std::move(v)), owner_(owner) {}
    K key_;
    V value_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Entry* chain_ = nullptr;  // the next member of the same bucket
    size_t hash_ = 0;
    HashMap* owner_;   // null once unlinked from the list
    U32 refs_ = 1;     // the list's own reference, plus one per iterator
    bool erased_ = false;
  };

  // The end of every walk, for range-for.
  struct End {};

  class Iterator {
   public:
    Iterator() noexcept = default;
    Iterator(Iterator const& o) noexcept : n_(o.n_) { ref(n_); }
    Iterator(Iterator&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Iterator& operator=(Iterator o) noexcept {
      std::swap(n_, o.n_);  // the old member is released by o
      return *this;
    }
    ~Iterator() { release(n_); }

    // Standing on a member that is still in the map.
    bool valid() const noexcept { return n_ && !n_->erased_; }
    explicit operator bool() const noexcept { return valid(); }
    // Still readable after the member was erased; the value is then the moved-from one.
    K const& key() const {
      KEL_ASSERT_TEXT(n_ != nullptr, "HashMap::Iterator: no member");
      return n_->key_;
    }
    V& value() const {
      KEL_ASSERT_TEXT(n_ != nullptr, "HashMap::Iterator: no member");
      return n_->value_;
    }
    Entry& operator*() const {
      KEL_ASSERT_TEXT(n_ != nullptr, "HashMap::Iterator: no member");
      return *n_;
    }
    Entry* operator->() const { return &**this; }

    // To the next member present; works from a member erased meanwhile.
    Iterator& operator++() {
      if (!n_) return *this;
      Entry* m = n_->next_;
      while (m && m->erased_) m = m->next_;
      *this = Iterator(m);
      return *this;
    }
    bool operator==(Iterator const& o) const noexcept { return n_ == o.n_; }
    bool operator==(End) const noexcept { return !valid(); }

   private:
    friend class HashMap;
    explicit Iterator(Entry* n) noexcept : n_(n) { ref(n_); }
    static void ref(Entry* n) noexcept {
      if (n) ++n->refs_;
    }
    static void release(Entry* n) noexcept {
      if (!n) return;
      if (--n->refs_ == 0) {
        freeEntry(n);  // already out of the list (its map is gone)
      } else if (n->refs_ == 1 && n->erased_ && n->owner_) {
        n->owner_->unlink(n);  // the list held the last reference
      }
    }
    Entry* n_ = nullptr;
  };

  HashMap() = default;
  HashMap(HashMap const&) = delete;
  HashMap& operator=(HashMap const&) = delete;
  // Iterators that outlive the map end their walk; their members die with them.
  ~HashMap() {
    Entry* n = head_;
    while (n) {
      Entry* next = n->next_;
      n->owner_ = nullptr;
      n->prev_ = n->next_ = nullptr;
      if (--n->refs_ == 0) {
        freeEntry(n);
      } else {
        n->erased_ = true;
        [[maybe_unused]] V gone(std::move(n->value_));
      }
      n = next;
    }
    while (spare_) ::operator delete(std::exchange(spare_, spare_->next));
  }

  // The first member; a walk ends at end() or when valid() turns false.
  Iterator begin() const noexcept {
    Entry* n = head_;
    while (n && n->erased_) n = n->next_;
    return Iterator(n);
  }
  End end() const noexcept { return End(); }
  // The last member.
  Iterator last() const noexcept {
    Entry* n = tail_;
    while (n && n->erased_) n = n->prev_;
    return Iterator(n);
  }
  // Restart point: the member of k; invalid when k is absent.
  Iterator at(K const& k) const { return Iterator(lookup(k, H()(k))); }

  V* find(K const& k) {
    Entry* n = lookup(k, H()(k));
    return n ? &n->value_ : nullptr;
  }
  V const* find(K const& k) const { return const_cast<HashMap*>(this)->find(k); }

  // Appends; an existing member is left as it is. The bool tells whether v was inserted.
  std::pair<V*, bool> insert(K const& k, V v) { return insertBefore(Iterator(), k, std::move(v)); }
  // As insert, but placed just before pos (appended when pos stands on nothing), for
  // collections kept in an order of their own.
  std::pair<V*, bool> insertBefore(Iterator const& pos, K const& k, V v) {
    size_t const h = H()(k);
    if (Entry* found = lookup(k, h)) return {&found->value_, false};
    if (2 * (count_ + 1) > bucketCount_) grow();  // a failure changes nothing
    Entry* n = newEntry(k, std::move(v));
    n->hash_ = h;
    Entry*& head = buckets_[bucket(h)];
    n->chain_ = head;
    head = n;
    ++count_;
    Entry* before = pos.n_;
    KEL_ASSERT_TEXT(!before || before->owner_ == this, "HashMap::insertBefore: position of another map");
    if (before) {
      n->prev_ = before->prev_;
      n->next_ = before;
      (n->prev_ ? n->prev_->next_ : head_) = n;
      before->prev_ = n;
    } else {
      n->prev_ = tail_;
      (tail_ ? tail_->next_ : head_) = n;
      tail_ = n;
    }
    return {&n->value_, true};
  }

  // False when k is absent. The removed value goes to *removed, or is released here.
  bool erase(K const& k, V* removed = nullptr) {
    Entry* n = lookup(k, H()(k));
    if (!n) return false;
    unindex(n);
    take(n, removed);
    return true;
  }
  // Erases the member it stands on; it stays there, and its ++ goes on from that place.
  bool erase(Iterator const& it, V* removed = nullptr) {
    if (!it.valid()) return false;
    KEL_ASSERT_TEXT(it.n_->owner_ == this, "HashMap::erase: iterator of another map");
    unindex(it.n_);
    take(it.n_, removed);
    return true;
  }

  U32 size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  void clear() {
    for (Iterator it = begin(); it.valid(); ++it) erase(it);
  }

 private:
  // Only called once the array exists.
  size_t bucket(size_t h) const noexcept { return size_t((U64(h) * 0x9E3779B97F4A7C15ull) >> shift_); }

  Entry* lookup(K const& k, size_t h) const {
    if (!count_) return nullptr;
    for (Entry* e = buckets_[bucket(h)]; e; e = e->chain_)
      if (e->hash_ == h && e->key_ == k) return e;
    return nullptr;
  }
  void unindex(Entry* n) noexcept {
    Entry** at = &buckets_[bucket(n->hash_)];
    while (*at != n) at = &(*at)->chain_;
    *at = n->chain_;
    n->chain_ = nullptr;
    --count_;
  }
  void grow() {
    size_t const oldCount = bucketCount_;
    size_t const newCount = oldCount ? 2 * oldCount : 8;
    std::unique_ptr<Entry*[]> fresh(new Entry*[newCount]());
    std::unique_ptr<Entry*[]> old = std::move(buckets_);
    buckets_ = std::move(fresh);
    bucketCount_ = newCount;
    shift_ = 64 - unsigned(__builtin_ctzll(newCount));
    for (size_t b = 0; b < oldCount; ++b) {
      for (Entry* e = old[b]; e;) {
        Entry* next = e->chain_;
        Entry*& head = buckets_[bucket(e->hash_)];
        e->chain_ = head;
        head = e;
        e = next;
      }
    }
  }

  void take(Entry* n, V* removed) {
    n->erased_ = true;
    V v(std::move(n->value_));
    if (n->refs_ == 1) unlink(n);
    if (removed) *removed = std::move(v);
    // Otherwise v is released here, after the map is consistent again.
  }
  void unlink(Entry* n) noexcept {
    (n->prev_ ? n->prev_->next_ : head_) = n->next_;
    (n->next_ ? n->next_->prev_ : tail_) = n->prev_;
    if (spares_ == spareMax) return freeEntry(n);
    n->~Entry();
    spare_ = ::new (static_cast<void*>(n)) Spare{spare_};
    ++spares_;
  }

  Entry* newEntry(K const& k, V&& v) {
    void* storage;
    if (spare_) {
      storage = std::exchange(spare_, spare_->next);
      --spares_;
    } else {
      storage = ::operator new(sizeof(Entry));
    }
    try {
      return ::new (storage) Entry(k, std::move(v), this);
    } catch (...) {
      ::operator delete(storage);
      throw;
    }
  }
  static void freeEntry(Entry* n) noexcept {
    n->~Entry();
    ::operator delete(n);
  }

  std::unique_ptr<Entry*[]> buckets_;
  size_t bucketCount_ = 0;  // a power of two
  unsigned shift_ = 64;     // 64 minus its bits
  U32 count_ = 0;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  // The storage of the members last unlinked, up to spareMax, kept for the next insertions: a
  // map that gains and loses members at a steady rate (a queue, a set of marks) allocates
  // nothing.
  struct Spare {
    Spare* next;
  };
  static_assert(sizeof(Spare) <= sizeof(Entry));
  static constexpr U32 spareMax = 64;
  Spare* spare_ = nullptr;
  U32 spares_ = 0;
};

}  // namespace Kel
