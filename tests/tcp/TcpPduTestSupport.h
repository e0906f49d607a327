#pragma once
// What the PDU PAM tests share: a loopback connection whose near end a PAM gets as a TcpFd
// and whose far end the test drives, simple PDUs, an owner that takes what is delivered, and
// a fixture that gives the packet manager's default size back at the end.
#include <Orvan/SimpleTcpPduPam.h>
#include <Orvan/TcpPduPam.h>

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TcpVethSupport.h"

namespace TcpPduTest {

using namespace Orvan;

// A simple PDU of `length` bytes (a header alone below 20): the length field, then a body of
// `fill`; the header's other bytes hold `other`, which the framing must not read.
inline std::string pdu(U32 length, char fill = 'b', char other = 'h') {
  std::string s(length < SimpleTcpPduPam::headerSize ? SimpleTcpPduPam::headerSize : length, fill);
  for (size_t i = 0; i < SimpleTcpPduPam::headerSize; ++i) s[i] = other;
  s[2] = char(length >> 8);
  s[3] = char(length & 0xff);
  return s;
}

// A loopback connection in the test's namespace: `fd()` holds the near end, for a PAM; the
// test writes and reads the far end, non-blocking.
class Loopback {
 public:
  Loopback() {
    int const l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int const near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l >= 0 && near >= 0 && ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0 &&
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ::connect(near, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      far_ = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (l >= 0) ::close(l);
    EXPECT_GE(far_, 0) << "no loopback connection";
    fd_ = tcpFdFactory();
    fd_->sdIs(near);
  }
  ~Loopback() {
    if (far_ >= 0) ::close(far_);
  }
  Loopback(Loopback const&) = delete;
  Loopback& operator=(Loopback const&) = delete;

  Kel::Ptr<TcpFd> const& fd() const { return fd_; }
  int far() const { return far_; }
  int near() const { return fd_->sd(); }

  // Sends all of bytes, turning the loop while the connection is full, and waits until the
  // kernel has passed every byte to the near end.
  bool write(std::string const& bytes) const {
    size_t sent = 0;
    double const end = TcpTest::realNow() + KelTest::waitBound;
    while (sent < bytes.size() && TcpTest::realNow() < end) {
      ssize_t const n = ::send(far_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      else if (errno != EAGAIN) return false;
      else KelTest::turn();
    }
    return sent == bytes.size() && TcpTest::waitFor([&] { return unsent(far_) == 0; });
  }
  // Shuts the far end's sending side and waits until the near end sees the end of stream.
  bool closeFar() const {
    ::shutdown(far_, SHUT_WR);
    return TcpTest::waitFor([&] {
      pollfd p{near(), POLLRDHUP, 0};
      return ::poll(&p, 1, 0) == 1;
    });
  }
  // Bytes the kernel holds for the near end that nobody has read.
  int queued() const { return inq(near()); }
  // Reads what the far end has been sent, turning the loop until n bytes have come or the
  // wait's bound has passed.
  std::string read(size_t n) const {
    std::string out;
    KelTest::runUntil([&] {
      char buf[65536];
      ssize_t got;
      while ((got = ::recv(far_, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(got));
      return out.size() >= n;
    });
    return out;
  }
  // Closes the far end abortively and waits until the near end has the reset.
  bool resetFar() {
    linger const abortive{1, 0};
    ::setsockopt(far_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(far_);
    far_ = -1;
    return TcpTest::waitFor([&] {
      pollfd p{near(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
    });
  }

  static int inq(int sd) {
    int n = -1;
    return ::ioctl(sd, SIOCINQ, &n) == 0 ? n : -1;
  }
  static int unsent(int sd) {
    int n = -1;
    return ::ioctl(sd, SIOCOUTQNSD, &n) == 0 ? n : -1;
  }
  // Bytes not yet acknowledged by the peer, unsent ones included.
  static int unacked(int sd) {
    int n = -1;
    return ::ioctl(sd, SIOCOUTQ, &n) == 0 ? n : -1;
  }

 private:
  int far_ = -1;
  Kel::Ptr<TcpFd> fd_;
};

// The owner of a PAM: with `take` set it takes each PDU as readableCount rises.
struct Owner : TcpPduPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  bool take = false;
  std::vector<Kel::Ptr<Pkt>> taken;
  void onReadableCount() override {
    if (!take) return;
    if (Kel::Ptr<Pkt> p = notifier()->rxPkt()) taken.push_back(p);
  }
};

// Privileged: the loopback of the sandbox. The packet manager's default size, which every
// PAM sets, is given back at the end.
class PduTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    KELTEST_NEED_SANDBOX();
    savedSize_ = globalPktManager()->sharedBufferSize();
  }
  void TearDown() override {
    globalPktManager()->sharedBufferSizeIs(savedSize_);
    PlatformTest::TearDown();
  }
  // A simple PDU PAM on the near end, enabled unless told otherwise.
  static Kel::Ptr<SimpleTcpPduPam> simplePam(Loopback const& c, U16 maxPduLength = TcpPduPam::defaultMaxPduLength,
                                             bool enable = true) {
    Kel::Ptr<SimpleTcpPduPam> pam = simpleTcpPduPamFactory(c.fd());
    pam->maxPduLengthIs(maxPduLength);
    pam->enabledIs(enable);
    return pam;
  }

  U32 savedSize_ = Pkt::Manager::defaultSharedBufferSize;
};

}  // namespace TcpPduTest
