#pragma once
#include <Nemvo/Nemvo.h>

namespace Orvan {

// The namespace library's text of its last failure on this thread; it may give none at all.
inline char const* nemvoText() {
  char const* text = netnsGetTracebuffer();
  return text ? text : "";
}

}  // namespace Orvan
