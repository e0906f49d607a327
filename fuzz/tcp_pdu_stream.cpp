// Arbitrary bytes as the stream a peer sends to a simple PDU PAM. The first two bytes set
// maxPduLength (most significant first, values below the header size too); the rest goes
// through an AF_UNIX stream pair in writes of up to 4 KiB, the loop turned until idle after
// each. Every PDU is taken as it completes and must carry the length of its header, from
// 20 to maxPduLength. Each PDU is read into the end of its packet's allocation, so a read
// beyond its room is caught by ASan.
#include <Orvan/SimpleTcpPduPam.h>

#include <Kel/Activity.h>
#include <Kel/Trace.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace Orvan;

// Every trace level on, into nothing: the traced paths run too.
bool const tracesOn = [] {
  Kel::Trace::sinkIs(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Kel::Trace::enabledIs("*/0-9");
  return true;
}();

struct Taker : TcpPduPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onReadableCount() override {
    Kel::Ptr<Pkt> p = notifier()->rxPkt();
    if (!p) return;
    U32 const length = p->sharedBuffer()->dataBytes();
    if (length < SimpleTcpPduPam::headerSize || length > notifier()->maxPduLength()) std::abort();
    if (reinterpret_cast<SimpleTcpPduHdr const*>(p->front())->length.value() != length) std::abort();
  }
};

void turnUntilIdle(Kel::ActivityManager& loop) {
  for (int i = 0; i < 10000 && loop.runOnce(0.0); ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  Kel::Ptr<TcpFd> fd = tcpFdFactory();
  fd->sdIs(sv[0]);  // closed by the TcpFd
  Kel::Ptr<SimpleTcpPduPam> pam = simpleTcpPduPamFactory(fd);
  pam->maxPduLengthIs(U16(data[0] << 8 | data[1]));
  Kel::Ptr<Taker> taker = new Taker(pam);
  pam->enabledIs(true);
  auto const loop = Kel::activityManager();
  turnUntilIdle(*loop);
  for (size_t at = 2; at < size && pam->rxErrors() == 0;) {
    ssize_t const n = ::send(sv[1], data + at, std::min<size_t>(size - at, 4096), MSG_NOSIGNAL);
    if (n <= 0) break;
    at += size_t(n);
    turnUntilIdle(*loop);
  }
  ::shutdown(sv[1], SHUT_WR);
  turnUntilIdle(*loop);
  taker = nullptr;
  pam = nullptr;
  fd = nullptr;
  ::close(sv[1]);
  return 0;
}
