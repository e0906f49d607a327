// The generic value text reader over arbitrary text, through a sample record with a field of
// every scalar kind and a nested record. The reader may refuse text only with a
// Kel::RangeException; anything else (a crash, another exception, undefined behaviour, a
// read past the text) is a finding. Whatever it accepts must print and read back the same.
#include "../platform/tests/SampleRecord.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool same(Sample::Record const& a, Sample::Record const& b) {
  if (std::isnan(a.ratio) && std::isnan(b.ratio)) {
    Sample::Record x = a;
    x.ratio = b.ratio;
    return x == b;
  }
  return a == b;
}

template <class T>
void readAndReadBack(Kel::String8 const& text, bool (*equal)(T const&, T const&)) {
  T value;
  auto pos = text.cbegin();
  try {
    sequenceToValue(pos, text.cend(), &value);
  } catch (Kel::RangeException const&) {
    return;
  }
  if (pos < text.cbegin() || pos > text.cend()) std::abort();
  Kel::String8 const printed = valueToStrep(value);
  T back;
  auto at = printed.cbegin();
  sequenceToValue(at, printed.cend(), &back);  // must not throw: it is the writer's own text
  if (at != printed.cend() || !equal(value, back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Kel::String8 const text(reinterpret_cast<char const*>(data), size);
  readAndReadBack<Sample::Record>(text, same);
  readAndReadBack<Sample::Pair>(text, [](Sample::Pair const& a, Sample::Pair const& b) {
    return a.id == b.id && same(a.inner, b.inner);
  });
  return 0;
}
