#pragma once
// What the kernel mirror's fuzz targets share: the tests' sandbox (the Managers' namespace does
// not exist there, so they open no socket of their own), every trace level on into nothing
// with the rings open, so that the traced paths run too, and datagram pairs standing in for
// the Manager's sockets.
#include <Flikker/Flikker.h>
#include <Kel/Trace.h>
#include <KelTest/Sandbox.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace MirrorFuzz {

// Per program, at its start: one per target.
[[maybe_unused]] static bool const sandboxed = KelTest::enterNetSandbox();

[[maybe_unused]] static bool const tracesOn = [] {
  Kel::Trace::sinkIs(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Kel::Trace::enabledIs("*/0-9");
  Flikker::openIs("");
  return true;
}();

// One end of a non-blocking datagram pair, the other in *other; -1 when none could be made.
inline int pairOf(int* other) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  *other = sv[1];
  return sv[0];
}

}  // namespace MirrorFuzz
