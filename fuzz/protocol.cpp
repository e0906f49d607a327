// The protocol selector's reader over arbitrary text, both doors (a position in a text, and
// one word of a stream). It may refuse only with a Kel::RangeException, and a refusal keeps
// the number. An accepted name takes five or six characters, and its printed word, quoted,
// reads back as the same protocol.
#include <Orvan/Protocol.h>

#include <Kel/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace {

void readsBackItsWord(Orvan::Protocol p) {
  Kel::String8 const quoted = Kel::String8("'") + p.name() + "'";
  Orvan::Protocol back;
  auto at = quoted.cbegin();
  back.setFromSequence(at, quoted.cend());  // must not throw: a known word
  if (at != quoted.cend() || back.value() != p.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Kel::String8 const text(reinterpret_cast<char const*>(data), size);
  Orvan::Protocol p(0x12345);
  auto pos = text.cbegin();
  try {
    p.setFromSequence(pos, text.cend());
    long const taken = pos - text.cbegin();
    if (pos > text.cend() || (taken != 5 && taken != 6)) std::abort();
    readsBackItsWord(p);
  } catch (Kel::RangeException const&) {
    if (p.value() != 0x12345 || pos != text.cbegin()) std::abort();
  }
  try {
    std::istringstream is(text);
    readsBackItsWord(Orvan::Protocol(is));
  } catch (Kel::RangeException const&) {
  }
  return 0;
}
