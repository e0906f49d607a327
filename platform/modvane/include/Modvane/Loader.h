#pragma once
// The plug-in loader. Plug-ins are shared objects found by kind; they register from their
// static initialisers, reading what they register with from the loader's context, which
// is set for the duration of a load. There is no entry-point symbol: a plug-in finds the
// loader through a function of the loader's owner (the library, or a test program linked with
// exported symbols), which the dynamic linker resolves when the plug-in is loaded.
#include <Kel/String8.h>

namespace Modvane {

template <class Ctx>
class Loader {
 public:
  Loader(Kel::String8 kind, Ctx context) : kind_(std::move(kind)), context_(context) {}
  Kel::String8 const& kind() const noexcept { return kind_; }
  Ctx context() const noexcept { return context_; }
  void contextIs(Ctx c) noexcept { context_ = c; }

 private:
  Kel::String8 kind_;
  Ctx context_;
};

namespace Impl {
struct LoaderImpl {
  // Loads every "*.so" of <dir>/<kind>/ for each dir of MODVANE_PATH (colon-separated,
  // default "/usr/lib/modvane"; the default alone in a setuid or file-capability program), in
  // name order, each path at most once per process, with dlopen(RTLD_NOW | RTLD_LOCAL). A
  // folder or file that others may write to is not loaded from. A failure or a refusal is
  // traced on facility "Modvane" at level 0 and the load goes on. Returns the number of
  // plug-ins loaded by this call.
  static U32 loadModvanes(Kel::String8 const& loaderKind, Kel::String8 const& kind,
                          Kel::String8 const& unused1, Kel::String8 const& unused2);
};
}  // namespace Impl

}  // namespace Modvane
