// One arbitrary address message (RTM_NEWADDR or RTM_DELADDR) through the kernel mirror's
// address handlers, outside and during a resync; see MirrorMessageFuzz.h for the first byte.
#include "MirrorMessageFuzz.h"

#include <linux/rtnetlink.h>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  return MirrorMessageFuzz::run(data, size, RTM_NEWADDR, RTM_DELADDR);
}
