// Interface names over arbitrary bytes, with the test plug-in's types (from MODVANE_PATH, or
// registered here in test mode when no plug-in was found). A name may be refused only with a
// Kel::RangeException, and with the same one as the byte scan's; anything else is a finding.
// Every accepted name has the scan's identifier and prints back to a name that parses to the
// same identifier, and the natural order of accepted names is antisymmetric.
#include "../tests/plugins/IntfIdTestTypes.h"

#include <Orvan/IntfId.h>
#include <Orvan/IntfIdDesc.h>
#include <Orvan/IntfIdTrie.h>
#include <Orvan/OrvanUtils.h>

#include <Kel/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int sign(S32 v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Orvan::IntfIdMgr& mgr = IntfIdTestTypes::registryWithTypes();
  Kel::String8 const text(reinterpret_cast<char const*>(data), size);

  // The framework form reads a quoted name from the same bytes.
  try {
    auto pos = text.cbegin();
    Orvan::IntfId read;
    Orvan::sequenceToValue(pos, text.cend(), &read);
    check(pos > text.cbegin() && pos <= text.cend());
  } catch (Kel::RangeException const&) {
  }

  // Most names are read a word at a time and the others left to the byte scan: both ways give
  // the same identifier or the same refusal.
  std::optional<U64> scanned;
  std::string scanError;
  try {
    scanned = Orvan::IntfIdTrie::trie()->stringToIntfIdByScan(text.data(), U32(text.bytes()));
  } catch (Kel::RangeException const& e) {
    scanError = e.message();
  }
  U64 id;
  try {
    id = mgr.stringToIntfId(text);
  } catch (Kel::RangeException const& e) {
    check(!scanned && e.message() == scanError);
    return 0;
  }
  check(scanned && *scanned == id);
  check(!text.empty() || id == Orvan::IntfId::emptyIntfId);
  Kel::String8 const printed = mgr.intfIdToString(id, true);
  check(mgr.stringToIntfId(printed) == id);
  check(mgr.intfIdToString(id, false).bytes() <= printed.bytes());

  static Orvan::IntfId previous("Ethernet3/1");
  Orvan::IntfId const accepted(id);
  check(sign(Orvan::compareIntfName(accepted, previous)) == -sign(Orvan::compareIntfName(previous, accepted)));
  check(Orvan::compareIntfName(accepted, accepted) == 0);
  previous = accepted;
  return 0;
}
