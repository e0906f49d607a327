/*
 * Records the name "b_second" from a static initialiser, so loading the plug-in is all it takes.
 */
#include "KelTestModvane.h"

namespace {
struct Registration {
  Registration() { KelTestModvane::registerPlugin("b_second"); }
} const registration;
}  // namespace
