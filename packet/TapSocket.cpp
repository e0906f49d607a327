/*
 * Opens the kernel's tap device and moves whole Ethernet frames through its descriptor. The
 * TapSocket constructor has openTap check the name and attach the interface, then stores the
 * descriptor in the base class, where sendmsg later finds it. A failed step throws, so no object
 * is left without its interface.
 */
#include <Orvan/TapSocket.h>

#include "IntfName.h"

#include <Kel/Assert.h>
#include <Kel/Exception.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Orvan {

namespace {

[[noreturn]] void bad(char const* what) {
  int const e = errno;
  Kel::String8 text(what);
  text += ": ";
  text += std::strerror(e);
  text += (e == EACCES || e == EPERM) ? " (try: sudo chmod 666 /dev/net/tun)" : " (is the kernel tun-enabled?)";
  throw Kel::InternalException(text);
}

int openTap(Kel::String8 const& name) {
  // The copy into ifr_name below has no bound of its own and relies on this check.
  checkInterfaceName(name);
  int const fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) bad("/dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // IFF_NO_PI keeps the kernel from putting four bytes of packet information before each frame.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // close may overwrite errno, from which bad builds its text.
    int const e = errno;
    ::close(fd);
    errno = e;
    bad("ioctl TUNSETIFF");
  }
  return fd;
}

}  // namespace

TapSocket::TapSocket(Kel::String8 const& name, Type type) : PktSocket(name), type_(type) {
  descriptorIs(openTap(name));
}

TapSocket::~TapSocket() {
  KEL_ASSERT(descriptor() != -1);
  descriptorIs(-1);
}

TapPktSocket::TapPktSocket(Kel::String8 const& name, Type type) : TapSocket(name, type) {
  fileDescriptor()->nonBlockingIs(true);
}

int TapPktSocket::recvfrom(int fd, void* buf, U32 len, int, sockaddr* from, U32* fromlen) {
  // A tap read names no sender, so the address comes back as zeros.
  if (from && fromlen) std::memset(from, 0, *fromlen);
  return int(::read(fd, buf, len));
}

int TapPktSocket::sendmsg(Pkt::Ptr const& pkt) {
  int r;
  do {
    r = int(::writev(descriptor(), pkt->ioVec(), int(pkt->numIovecs())));
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace Orvan
