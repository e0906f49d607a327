#pragma once
// The name of a network namespace as every namespace-aware part of the library passes it:
// a byte string of at most 150 bytes, compared and hashed as that string, so that it serves
// as a collection key. Its bytes are handed to the namespace functions as a C string.
#include <Kel/String8.h>

#include <iosfwd>

namespace Orvan {

class NamespaceName {
 public:
  static constexpr U32 bytesMax = 150;

  NamespaceName() = default;
  // Both refuse more than bytesMax bytes with RangeException "NamespaceName::bytes > 150
  // not allowed". A null pointer is the empty name.
  NamespaceName(char const* text);          // NOLINT: a name converts from its text
  NamespaceName(Kel::String8 const& text);  // NOLINT

  // The default namespace of the namespace utilities (their DEFAULT_NS), read at each call.
  static NamespaceName defaultNamespace();

  Kel::String8 const& value() const noexcept { return value_; }
  // Keeps the name when the text is refused.
  void valueIs(Kel::String8 const& text);
  char const* cStr() const noexcept { return value_.c_str(); }
  bool empty() const noexcept { return value_.empty(); }

  U32 hash() const noexcept { return value_.hash(); }
  bool operator==(NamespaceName const& o) const noexcept { return value_ == o.value_; }
  bool operator!=(NamespaceName const& o) const noexcept { return value_ != o.value_; }

 private:
  Kel::String8 value_;
};

// The bytes as they are, nothing around them.
std::ostream& operator<<(std::ostream& os, NamespaceName const& n);
// The framework's quoted text of the string, inside record texts.
Kel::String8 valueToStrep(NamespaceName const& n);

}  // namespace Orvan

template <>
struct std::hash<Orvan::NamespaceName> {
  size_t operator()(Orvan::NamespaceName const& n) const noexcept { return n.hash(); }
};
