// The test plug-in of kind "IntfIdModvane": loaded by the interface registry while libOrvan
// initialises, it registers its types through the loader's context.
#include "IntfIdTestTypes.h"

namespace {
struct Registration {
  Registration() {
    if (Orvan::IntfIdMgr* mgr = Orvan::IntfIdDescModvaneLoader::DefaultModvaneLoader()->context())
      IntfIdTestTypes::registerTypes(*mgr);
  }
} const registration;
}  // namespace
