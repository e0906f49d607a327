// One arbitrary link message (RTM_NEWLINK or RTM_DELLINK) through the kernel mirror's link
// handlers, outside and during a resync; see MirrorMessageFuzz.h for the first byte.
#include "MirrorMessageFuzz.h"

#include <linux/rtnetlink.h>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  return MirrorMessageFuzz::run(data, size, RTM_NEWLINK, RTM_DELLINK);
}
