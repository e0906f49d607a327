/*
 * Holds a namespace name to its byte limit: text is measured by checkBytes before it is stored, so
 * a refused valueIs leaves the old name in place.
 */
#include <Orvan/NamespaceName.h>

#include <Kel/Exception.h>
#include <Kel/ValueText.h>
#include <Nemvo/Nemvo.h>

#include <cstring>
#include <ostream>

namespace Orvan {

namespace {
constexpr char tooLongText[] = "NamespaceName::bytes > 150 not allowed";

void checkBytes(size_t bytes) {
  if (bytes > NamespaceName::bytesMax) throw Kel::RangeException(tooLongText);
}
}  // namespace

// Looks at no more than the 151 bytes that decide the refusal.
NamespaceName::NamespaceName(char const* text) {
  // A null pointer is no error; value_ keeps its default.
  if (!text) return;
  checkBytes(strnlen(text, bytesMax + 1));
  value_ = text;
}

NamespaceName::NamespaceName(Kel::String8 const& text) {
  checkBytes(text.size());
  value_ = text;
}

void NamespaceName::valueIs(Kel::String8 const& text) {
  checkBytes(text.size());
  value_ = text;
}

NamespaceName NamespaceName::defaultNamespace() { return NamespaceName(DEFAULT_NS); }

std::ostream& operator<<(std::ostream& os, NamespaceName const& n) {
  // Written by size, so a zero byte inside the name does not cut the output short.
  return os.write(n.value().data(), std::streamsize(n.value().size()));
}

Kel::String8 valueToStrep(NamespaceName const& n) { return Kel::valueToStrep(n.value()); }

}  // namespace Orvan
