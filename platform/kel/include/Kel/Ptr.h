#pragma once
// Intrusive reference counting.
//
// Rules:
// - Every PtrInterface object lives on the heap and is owned through Ptr. Value types are
//   plain classes, never PtrInterface.
// - Never create and drop a Ptr to `this` inside a constructor: the count is 0 there and
//   dropping it deletes the object being built.
// - When the last reference goes the count is parked at a "dying" value, so Ptrs made while
//   the object is destroyed cannot bring it to 0 a second time.
// - The platform never makes a transient Ptr to an object whose count is 0; where it must
//   hand one out (Entity::parentIs) it pins the object first.
#include <Kel/Assert.h>
#include <Kel/Types.h>

#include <atomic>
#include <cstddef>

// The framework's switch for thread-safe pointers, in the configured <Kel/Config.h>. Off by
// default: every counted object is used on the process's one event-loop thread, and a locked
// instruction per copy of a Ptr is the largest cost of the packet paths. The CMake option
// ORVAN_THREADSAFE_PTR builds the library, and the header every user compiles with, with
// atomic counts, to share counted objects between threads (the event loop's own objects stay
// on its thread but for the release of a time reactor: see <Kel/Activity.h>).
#include <Kel/Config.h>
#include <functional>
#include <type_traits>

namespace Kel {

class TypeInfo;
template <class>
class Ptr;

namespace detail {
// The count of live objects is kept per thread, with plain loads and stores, and summed
// when it is read: a locked increment in every constructor and destructor would cost more
// than the allocation of a recycled packet. An object may die on another thread than the
// one that made it; only the sum means anything. Inline, since every counted object and
// every recycled packet passes here.
struct ThreadLive {
  std::atomic<S64> count;  // written by its own thread only
  U8 state;                // 0 not registered, 1 registered, 2 thread ending
};
// The default TLS model, so that a program can load the library with dlopen.
extern thread_local constinit ThreadLive threadLive;
// A thread's first object, and objects of a thread that is ending.
[[gnu::noinline]] void liveAddSlow(S64 d) noexcept;
S64 liveSum() noexcept;
// `live` is the calling thread's record: a caller on a hot path keeps its address, since each
// lookup of a thread-local of another library is a call.
inline void liveAddTo(ThreadLive& live, S64 d) noexcept {
  if (live.state == 1) [[likely]] {
    live.count.store(live.count.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  } else {
    liveAddSlow(d);
  }
}
inline void liveAdd(S64 d) noexcept { liveAddTo(threadLive, d); }
}  // namespace detail

class PtrInterface {
 public:
  // 0 while the object is being built (before its first Ptr) or destroyed.
  U32 references() const noexcept {
    U32 r = load();
    return r >= dyingRefs ? 0 : r;
  }
  virtual TypeInfo const& fwkType() const;
  // Objects constructed minus destroyed, process-wide (tests catch cycles with it).
  static S64 liveObjects() noexcept;
  // A pool that keeps released objects alive for reuse takes them out of the count while
  // they wait, and puts them back when it hands them out again.
  static void liveObjectParkedIs(bool parked, U32 objects = 1) noexcept {
    detail::liveAdd(parked ? -S64(objects) : S64(objects));
  }
  // The same, for a pool that keeps the calling thread's record (`&detail::threadLive`, taken
  // on that thread) beside its own per-thread state.
  static void liveObjectParkedIs(bool parked, U32 objects, detail::ThreadLive& thisThread) noexcept {
    detail::liveAddTo(thisThread, parked ? -S64(objects) : S64(objects));
  }

 protected:
  PtrInterface() noexcept { detail::liveAdd(1); }
  PtrInterface(PtrInterface const&) noexcept : PtrInterface() {}  // the count is never copied
  PtrInterface& operator=(PtrInterface const&) noexcept { return *this; }
  virtual ~PtrInterface();
  // The last reference is gone; the default deletes the object.
  virtual void zeroReferencesIs();
  // For a pool that keeps a released object whole while it waits: from zeroReferencesIs on
  // the count reads 0 and cannot reach 0 again; this makes it a count of 0 again, for the
  // object to be handed out anew.
  void referencesRevive() const noexcept { revive(); }

 private:
  template <class>
  friend class Ptr;
  friend class Pin;
  static constexpr U32 dyingRefs = 0x40000000;
#if KEL_THREADSAFE_PTR
  U32 load() const noexcept { return refs_.load(std::memory_order_relaxed); }
  void newRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The previous count.
  U32 dropRef() const noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel); }
  void park() const noexcept { refs_.store(dyingRefs, std::memory_order_relaxed); }
  void revive() const noexcept { refs_.store(0, std::memory_order_relaxed); }
  mutable std::atomic<U32> refs_{0};
#else
  U32 load() const noexcept { return refs_; }
  void newRef() const noexcept { ++refs_; }
  U32 dropRef() const noexcept { return refs_--; }
  void park() const noexcept { refs_ = dyingRefs; }
  void revive() const noexcept { refs_ = 0; }
  mutable U32 refs_ = 0;
#endif
  // A new reference unless the count is 0 (being built, or its last reference gone, perhaps
  // on another thread this very moment): only then may one be made from a plain pointer.
#if KEL_THREADSAFE_PTR
  bool newRefIfLive() const noexcept {
    U32 r = load();
    while (r != 0 && r < dyingRefs)
      if (refs_.compare_exchange_weak(r, r + 1, std::memory_order_relaxed)) return true;
    return false;
  }
#else
  bool newRefIfLive() const noexcept {
    if (refs_ == 0 || refs_ >= dyingRefs) return false;
    ++refs_;
    return true;
  }
#endif
  void deleteRef() const noexcept {
    if (dropRef() == 1) {
      park();
      const_cast<PtrInterface*>(this)->zeroReferencesIs();
    }
  }
};

// Empty base of objects reached by plain pointer and never counted (header overlays).
class NrcPtrInterface {};

template <class T>
class Ptr {
 public:
  using element_type = T;
  Ptr() noexcept = default;
  Ptr(std::nullptr_t) noexcept {}
  Ptr(T* p) noexcept : p_(p) { ref(); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(Ptr<U> const& o) noexcept : p_(o.ptr()) {
    ref();
  }
  Ptr(Ptr const& o) noexcept : p_(o.p_) { ref(); }
  Ptr(Ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ptr& operator=(Ptr o) noexcept {
    T* old = p_;
    p_ = o.p_;
    o.p_ = old;  // the old object is released by o's destructor, after the store
    return *this;
  }
  ~Ptr() { unref(); }
  // Platform-internal, for a holder of plain pointers to objects others own (the timer set):
  // a reference to p, or null when p's count is 0.
  static Ptr ifLive(T* p) noexcept {
    Ptr r;
    if (p && static_cast<PtrInterface const*>(p)->newRefIfLive()) r.p_ = p;
    return r;
  }

  T* ptr() const noexcept { return p_; }
  T* operator->() const {
    KEL_ASSERT_TEXT(p_ != nullptr, "Ptr: null dereference");
    return p_;
  }
  T& operator*() const {
    KEL_ASSERT_TEXT(p_ != nullptr, "Ptr: null dereference");
    return *p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  template <class U>
  bool operator==(Ptr<U> const& o) const noexcept {
    return p_ == o.ptr();
  }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }
  template <class U>
  bool operator==(U const* o) const noexcept {
    return p_ == o;
  }
  template <class U>
  bool operator<(Ptr<U> const& o) const noexcept {
    return std::less<void const*>()(p_, o.ptr());
  }

 private:
  void ref() const noexcept {
    if (p_) static_cast<PtrInterface const*>(p_)->newRef();
  }
  void unref() noexcept {
    if (p_) static_cast<PtrInterface const*>(p_)->deleteRef();
  }
  T* p_ = nullptr;
};

template <class T, class U>
Ptr<T> ptrCast(Ptr<U> const& p) {
  return Ptr<T>(dynamic_cast<T*>(p.ptr()));
}
template <class T, class U>
Ptr<T> constPtrCast(Ptr<U> const& p) {
  return Ptr<T>(const_cast<T*>(p.ptr()));
}

// Platform-internal: raises the count for a scope and lowers it again without ever
// deleting, for objects still being built.
class Pin {
 public:
  explicit Pin(PtrInterface const* p) noexcept : p_(p) {
    if (p_) p_->newRef();
  }
  ~Pin() {
    if (p_) p_->dropRef();
  }
  Pin(Pin const&) = delete;
  Pin& operator=(Pin const&) = delete;

 private:
  PtrInterface const* p_;
};

}  // namespace Kel

template <class T>
struct std::hash<Kel::Ptr<T>> {
  size_t operator()(Kel::Ptr<T> const& p) const noexcept { return std::hash<void const*>()(p.ptr()); }
};
