/*
 * Records the name "a_first" from a static initialiser, so loading the plug-in is all it takes.
 */
#include "KelTestModvane.h"

namespace {
struct Registration {
  Registration() { KelTestModvane::registerPlugin("a_first"); }
} const registration;
}  // namespace
