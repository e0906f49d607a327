// The shared ARP table's row as another process may have written it: the first 40 bytes of
// the input are a row image (zero-padded), the whole input also a text for the key and row
// readers. Nothing may stop the process: an interface of no registered type, any family, any
// flag byte. The row prints a text that reads back to the same text, and to an equal row
// wherever the address has a form the library builds (IPv4 with twelve zero bytes, or IPv6),
// unless the registry's name of its interface does not read back; a text the readers accept
// prints and reads back likewise.
#include "../tests/plugins/IntfIdTestTypes.h"

#include <Orvan/ArpTable.h>

#include <Kel/Exception.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using Arp::Table::ArpEntry;
using Arp::Table::ArpKey;

void check(bool ok) {
  if (!ok) std::abort();
}

bool canonical(Orvan::IpGenAddr a) {
  if (a.af() == Orvan::AddressFamily::ipv6) return true;
  return a.af() == Orvan::AddressFamily::ipv4 && Orvan::IpGenAddr(a.v4Addr()) == a;
}

// The registry prints some numbers of a registered type under a name that reads back to
// another number or not at all; such a row's text is printed only.
bool intfReadsBack(Orvan::IntfId id) {
  Kel::String8 name;
  if (!Arp::Table::intfIdName(id, &name)) return true;  // printed as its number
  try {
    return Orvan::IntfId(name) == id;
  } catch (Kel::RangeException const&) {
    return false;
  }
}

ArpKey keyOf(ArpKey const& k) { return k; }
ArpKey keyOf(ArpEntry const& e) { return e.key(); }

template <class T>
void readBack(T const& value, Kel::String8 const& printed) {
  ArpKey const k = keyOf(value);
  if (!intfReadsBack(k.intfId())) return;
  bool const mustEqual = canonical(k.addr());
  auto at = printed.cbegin();
  T back;
  try {
    back = T(at, printed.cend());
  } catch (Kel::RangeException const&) {
    std::abort();  // its own text
  }
  check(at == printed.cend());
  check(valueToStrep(back) == printed);
  if (mustEqual) check(back == value);
}

template <class T>
void readText(Kel::String8 const& text) {
  auto pos = text.cbegin();
  try {
    T const value(pos, text.cend());
    check(pos > text.cbegin() && pos <= text.cend());
    readBack(value, valueToStrep(value));
  } catch (Kel::RangeException const&) {  // a refusal, the one allowed
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  IntfIdTestTypes::registryWithTypes();
  unsigned char image[sizeof(ArpEntry)] = {};
  std::memcpy(image, data, std::min(size, sizeof image));
  ArpEntry row;
  std::memcpy(static_cast<void*>(&row), image, sizeof row);
  ArpKey const key = row.key();
  check(key == key && !(key < key) && key <= key && !(key > key));
  check(row == row);
  (void)key.hash();
  (void)row.drumoString();
  readBack(key, valueToStrep(key));
  readBack(row, valueToStrep(row));

  Kel::String8 const text(reinterpret_cast<char const*>(data), size);
  readText<ArpKey>(text);
  readText<ArpEntry>(text);
  return 0;
}
