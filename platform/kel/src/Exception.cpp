/*
 * Joins the caller's text and the system's errno message into one exception message.
 */
#include <Kel/Exception.h>

#include <cstring>

namespace Kel {

namespace {
String8 errnoMessage(int e, String8 const& text) {
  String8 sys = std::strerror(e);
  return text.empty() ? sys : String8(text + ": " + sys);
}
}  // namespace

// The base is initialized first, so text is read before it is moved.
ErrnoException::ErrnoException(int e, String8 text)
    : Exception(errnoMessage(e, text)), errno_(e), text_(std::move(text)) {}

}  // namespace Kel
