// The control bytes the kernel returns with a raw IPv6 datagram, as arbitrary bytes, through
// the raw IPv6 module's control-message walk. The bytes lie in an allocation of exactly
// their length (aligned as the kernel's buffer is), so a read past the returned length is
// caught.
#include <Orvan/Ip6Pam.h>

#include <Kel/Trace.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Every trace level on, into nothing: the traced paths run too.
bool const tracesOn = [] {
  Kel::Trace::sinkIs(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Kel::Trace::enabledIs("*/0-9");
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static Kel::Ptr<Orvan::Ip6Pam> const pam = Orvan::ip6PamFactory("fuzz", Orvan::Ip6Pam::modeDisabled, "");
  std::unique_ptr<unsigned char[]> const control(new unsigned char[size ? size : 1]);
  if (size) std::memcpy(control.get(), data, size);
  U32 const errors = pam->numCmsgDataErrors();
  Orvan::Ip6Pam::RxControl rx;
  bool const accepted = pam->doReadRxControl(control.get(), size, rx);
  // A delivered datagram has its interface and a hop limit a byte holds; a refusal counts
  // at most once.
  if (accepted && (rx.ifIndex == 0 || rx.hopLimit > 255)) std::abort();
  if (pam->numCmsgDataErrors() - errors > 1) std::abort();
  return 0;
}
