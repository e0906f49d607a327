#pragma once
// A fixed array with a used length, trivially copyable so that it can sit inside a
// shared-table row. Elements at and beyond the used length are zero.
//
// The index type does the range check (constructing one out of range throws its own text),
// but such types may also add without checking; a write beyond N is therefore refused, with
// the index type's own text where it can give one, and never reaches memory.
#include <Kel/Exception.h>
#include <Kel/String8.h>
#include <Kel/Types.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace Kelo {

template <class T, class Index, U32 N>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>, "PodArray elements are copied as bytes");
  static_assert(N > 0);

 public:
  // The padding too: a row that holds the array is stored as bytes in shared memory.
  PodArray() noexcept { std::memset(static_cast<void*>(this), 0, sizeof *this); }
  // Every byte unset, for a copy that overwrites the whole array at once.
  explicit PodArray(Kel::NoInit) noexcept {}

  // Zero at or beyond the used length.
  T operator[](Index i) const noexcept {
    U32 s = slot(i);
    return s < used_ ? data_[s] : T();
  }
  T at(Index i) const noexcept { return (*this)[i]; }
  void elementIs(Index i, T v) {
    U32 s = checked(i);
    data_[s] = v;
    used_ = std::max(used_, s + 1);
  }
  // Zeroes; deleting the last used element shortens the used length past every trailing zero.
  void elementDel(Index i) {
    U32 s = checked(i);
    if (s >= used_) return;
    data_[s] = T();
    if (s + 1 == used_)
      while (used_ > 0 && data_[used_ - 1] == T()) --used_;
  }
  void elementDelAll() noexcept {
    std::fill(data_, data_ + N, T());
    used_ = 0;
  }
  U32 used() const noexcept { return used_; }
  static constexpr U32 size() noexcept { return N; }
  bool operator==(PodArray const& o) const noexcept {
    return used_ == o.used_ && std::equal(data_, data_ + used_, o.data_);
  }

 private:
  static U32 slot(Index i) noexcept {
    if constexpr (std::is_integral_v<Index> || std::is_enum_v<Index>)
      return U32(i);
    else
      return U32(i.value());
  }
  static U32 checked(Index i) {
    U32 s = slot(i);
    if (s < N) return s;
    if constexpr (requires { Index(i.value()); }) (void)Index(i.value());  // its own range text
    throw Kel::RangeException(Kel::format("PodArray index %u > %u not allowed", s, N - 1));
  }

  T data_[N];
  U32 used_;
};

}  // namespace Kelo
