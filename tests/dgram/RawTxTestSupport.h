#pragma once
// What the raw transmit and multiplexer tests share: frames built into packets of one or two
// segments, their bytes read back, and a capture that also reports the link-layer address the
// kernel gives each frame (direction and protocol), on an interface of a namespace.
#include "../packet/NetTestSupport.h"

#include <KelTest/Time.h>
#include <Orvan/Pkt.h>

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

namespace RawTxTest {

using Orvan::Pkt;

// The frame in a new packet: its first headBytes in the private head segment, the rest in the
// shared window (one segment when headBytes is 0).
inline Pkt::Ptr framePkt(std::string const& frame, U32 headBytes = 0) {
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  U32 const shared = U32(frame.size()) - headBytes;
  pkt->newSharedHeadData(shared);
  std::memcpy(pkt->sharedBuffer()->data(), frame.data() + headBytes, shared);
  if (headBytes) {
    pkt->newPrivateHeadData(headBytes);
    std::memcpy(pkt->front(), frame.data(), headBytes);
  }
  return pkt;
}

inline std::string bytesOf(Pkt const& p) {
  std::string s;
  for (U32 i = 0; i < p.numIovecs(); ++i) s.append(static_cast<char const*>(p.ioVec()[i].iov_base), p.ioVec()[i].iov_len);
  return s;
}

struct Captured {
  std::string bytes;
  sockaddr_ll from{};
};

// A packet socket on one interface of a namespace, seeing every frame in and out of it.
class Capture {
 public:
  Capture(char const* ns, char const* dev) {
    fd_ = NetTest::socketIn(ns, AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = NetTest::ifIndex(ns, dev);
    if (fd_ >= 0 && (sll.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  Capture(Capture const&) = delete;
  Capture& operator=(Capture const&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The next frame of the test's EtherType, waiting at most waitMs in all; others are skipped.
  std::optional<Captured> next(int waitMs = int(KelTest::waitBound * 1000)) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      Captured c;
      char buf[2048];
      socklen_t len = sizeof c.from;
      ssize_t const n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&c.from), &len);
      if (n >= 0) {
        c.bytes.assign(buf, size_t(n));
        if (NetTest::isTestFrame(c.bytes)) return c;
        continue;
      }
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace RawTxTest
