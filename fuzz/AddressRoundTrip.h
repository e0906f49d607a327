#pragma once
// What every address parser's fuzz target checks. The parser may refuse a text only with a
// Kel::RangeException; anything else (a crash, another exception, undefined behaviour, a
// read past the text) is a finding. Whatever it accepts, embedded or whole, must print and
// read back as the same value, and the embedded reader must leave its position inside the
// text.
#include <Kel/Exception.h>
#include <Kel/String8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace FuzzTargets {

template <class T>
void readsBackWhatItPrints(T const& value) {
  Kel::String8 const printed = value.stringValue();
  T back;
  back.stringValueIs(printed);  // must not throw: it is the type's own text
  if (!(back == value)) std::abort();
  auto at = printed.cbegin();
  T again = sequenceToValue(at, printed.cend(), static_cast<T*>(nullptr));
  if (at != printed.cend() || !(again == value)) std::abort();
}

template <class T>
void roundTrip(uint8_t const* data, size_t size) {
  Kel::String8 const text(reinterpret_cast<char const*>(data), size);
  auto pos = text.cbegin();
  try {
    T out;
    T value = sequenceToValue(pos, text.cend(), &out);
    if (pos < text.cbegin() || pos > text.cend() || !(out == value)) std::abort();
    readsBackWhatItPrints(value);
  } catch (Kel::RangeException const&) {
  }
  try {
    T whole;
    whole.stringValueIs(text);
    readsBackWhatItPrints(whole);
  } catch (Kel::RangeException const&) {
  }
}

}  // namespace FuzzTargets
