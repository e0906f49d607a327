#include <Orvan/IntfId.h>

#include <Orvan/IntfIdDesc.h>

#include <Kel/Exception.h>

#include <ostream>

namespace Orvan {

namespace {

// Function-local: an identifier may be built from a name in any unit's static
// initialisation, before this unit's own.
IntfIdMgr const& registry() {
  static IntfIdMgr const* const r = Kel::Entity::singleton<IntfIdMgr>().ptr();
  return *r;
}

// Made at load: making the registry loads the interface-type plug-ins.
Kel::Ptr<IntfIdMgr> const keptRegistry = Kel::Entity::singleton<IntfIdMgr>();

}  // namespace

IntfId::IntfId(Kel::String8 const& name) : intfId_(0) { handleInitialized(name); }

void IntfId::handleInitialized(Kel::String8 const& name) {
  intfId_ = name.empty() ? emptyIntfId : registry().stringToIntfId(name);
}

Kel::String8 IntfId::stringValue() const { return registry().intfIdToString(intfId_, true); }

Kel::String8 IntfId::shortName() const { return registry().intfIdToString(intfId_, false); }

std::ostream& operator<<(std::ostream& os, IntfId id) { return os << id.stringValue(); }

Kel::String8 valueToStrep(IntfId id) { return "'" + id.stringValue() + "'"; }

void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, IntfId* out) {
  if (pos == end || *pos != '\'') throw Kel::RangeException("Error deserializing IntfId");
  auto first = pos + 1;
  auto close = first;
  // No escapes: a name cannot hold a single quote.
  while (close != end && *close != '\'') ++close;
  if (close == end) throw Kel::RangeException("Error deserializing IntfId");
  IntfId id;
  id.handleInitialized(Kel::String8(first, close));
  *out = id;
  pos = close + 1;
}

}  // namespace Orvan
