#include <Kel/Entity.h>
#include <Kel/Ptr.h>

namespace Kel {

namespace {
std::atomic<S64> liveCount{0};
TypeInfo const& ptrInterfaceType() {
  static TypeInfo const* t = new TypeInfo("Kel::PtrInterface", nullptr, {});
  return *t;
}
}  // namespace

PtrInterface::PtrInterface() noexcept { liveCount.fetch_add(1, std::memory_order_relaxed); }
PtrInterface::PtrInterface(PtrInterface const&) noexcept : PtrInterface() {}
PtrInterface::~PtrInterface() { liveCount.fetch_sub(1, std::memory_order_relaxed); }
void PtrInterface::zeroReferencesIs() { delete this; }
TypeInfo const& PtrInterface::fwkType() const { return ptrInterfaceType(); }
S64 PtrInterface::liveObjects() noexcept { return liveCount.load(std::memory_order_relaxed); }

}  // namespace Kel
