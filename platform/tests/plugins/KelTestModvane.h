#pragma once
// What the loader's test plug-ins (kind "KelTestModvane") register with, and how they reach it.
//
// A plug-in reaches the loader's context the way every plug-in does: through a function of the
// loader's owner, resolved by the dynamic linker when the plug-in is loaded. Here the owner is
// the test program, which defines loader() and exports it (it is linked with ENABLE_EXPORTS);
// the plug-ins link only the platform and leave that one symbol to the loading process. A
// plug-in of the library does the same with the library's own loader accessor.
#include <Modvane/Loader.h>

#include <string>
#include <vector>

namespace KelTestModvane {

struct Registry {
  std::vector<std::string> names;  // in the order the plug-ins registered
  void nameIs(char const* name) { names.emplace_back(name); }
};

using Loader = Modvane::Loader<Registry*>;

// Defined by the test program; the context is set only for the duration of a load.
Loader& loader();

// Registers name from a plug-in's static initialiser, when a load is under way.
inline void registerPlugin(char const* name) {
  if (Registry* r = loader().context()) r->nameIs(name);
}

}  // namespace KelTestModvane
