#pragma once
// What the ICMPv6 and packet-check tests share: the prelude of their scapy scripts and the
// reading of the frames those print.
#include <string>
#include <vector>

#include "HdrTestSupport.h"

namespace PktUtilsTest {

// Quiet scapy, and out(kind, packet, key=value...) printing one line "F <kind> <hex> k=v ...".
inline std::string const scapyPrelude = R"(
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import *
conf.verb = 0
def out(kind, p, **kv):
    b = p if isinstance(p, bytes) else bytes(p)
    print("F", kind, b.hex(), " ".join("%s=%s" % (k, v) for k, v in kv.items()))
)";

// The frame lines of a script's output; anything else it wrote (a warning) is no frame.
inline std::vector<HdrTest::Frame> frames(std::string const& out) {
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, 2, "F ") == 0) kept += out.substr(at + 2, end - at - 2) + "\n";
    at = end + 1;
  }
  return HdrTest::frames(kept);
}

// Runs a script after the prelude and returns its frames, failing the test unless it printed
// `expected` of them.
inline std::vector<HdrTest::Frame> scapyFrames(std::string const& script, size_t expected) {
  std::string const out = HdrTest::python(scapyPrelude + script);
  std::vector<HdrTest::Frame> f = frames(out);
  EXPECT_EQ(f.size(), expected) << out;
  return f;
}

}  // namespace PktUtilsTest
