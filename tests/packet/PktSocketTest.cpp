/*
 * Runs the packet sockets against the real kernel, with UDP on loopback for datagrams and tap
 * devices for Ethernet frames. The UDP fixture hands a bound descriptor to a receiver and to a
 * sender, which own it from then on; a datagram then goes through sendPkt or a plain sendto, a
 * wait for readability, and recvPkt. The tap tests put a second endpoint on the same device and
 * check one direction at a time. Failures that are hard to provoke come from an overridden
 * recvfrom or from system calls refused in a child process.
 */
#include <Orvan/PktSocket.h>
#include <Orvan/TapSocket.h>

#include "NetTestSupport.h"

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Shell.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

using Orvan::Pkt;
using Orvan::PktSocket;
using Orvan::TapPktSocket;
using Orvan::TapSocket;

// With port 0 the kernel picks a free port at bind, and localAddress finds out which.
sockaddr_in loopback(U16 port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The descriptor belongs to the caller, who passes it to a socket or closes it.
int boundUdp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback();
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

sockaddr_in localAddress(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// priv, if given, becomes a segment of its own ahead of the shared bytes, so the packet reads as
// priv followed by shared.
Pkt::Ptr pktOf(std::string const& shared, std::string const& priv = "") {
  Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
  p->stringValueIs(shared);
  if (!priv.empty()) {
    p->newPrivateHeadData(U32(priv.size()));
    // Offsets now count from the new head, so this fills the private bytes and leaves the shared
    // ones alone.
    for (U32 i = 0; i < priv.size(); ++i) p->rawByteIs(i, U8(priv[i]));
  }
  return p;
}

// A receiver and a sender on loopback UDP, both through the packet socket.
class PktSocketUdpTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    rx_ = new PktSocket("rx");
    rx_->descriptorIs(boundUdp());
    // Required before recvPkt, which stops the process on a blocking descriptor.
    rx_->fileDescriptor()->nonBlockingIs(true);
    tx_ = new PktSocket("tx");
    tx_->descriptorIs(boundUdp());
    to_ = localAddress(rx_->descriptor());
  }
  void TearDown() override {
    rx_ = nullptr;
    tx_ = nullptr;
    PlatformTest::TearDown();
  }
  Pkt::Ptr receive(sockaddr_in* from = nullptr) {
    // Null means that nothing arrived, so a test has to check the result before using it.
    if (!NetTest::readable(rx_->descriptor())) return Pkt::Ptr();
    return rx_->recvPkt(from);
  }

  PktSocket::Ptr rx_;
  PktSocket::Ptr tx_;
  sockaddr_in to_{};
};

TEST_F(PktSocketUdpTest, NothingWaitingGivesNullAndSaysNothing) {
  testing::internal::CaptureStderr();
  // An empty queue is an ordinary outcome on a non-blocking socket: no exception and no output.
  EXPECT_FALSE(rx_->recvPkt(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PktSocketUdpTest, BothSegmentsGoOutAsOneDatagram) {
  sockaddr_in dst = to_;
  dst.sin_family = AF_UNSPEC;  // the socket sets the family itself
  // 4 bytes of private head and 13 shared ones, counted together.
  EXPECT_EQ(tx_->sendPkt(pktOf("payload bytes", "hdr:"), dst), 17);
  sockaddr_in from{};
  Pkt::Ptr got = receive(&from);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stringValue(), "hdr:payload bytes");
  EXPECT_EQ(got->maxSharedData(), Orvan::globalPktManager()->sharedBufferSize());
  // The received bytes lie in the shared buffer alone, so the vectors in use start at 1, behind
  // the empty private head.
  EXPECT_EQ(got->firstIoVec(), 1);
  EXPECT_EQ(from.sin_port, localAddress(tx_->descriptor()).sin_port);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// Any peer can send an empty datagram: it is a packet of 0 bytes, not a fault.
TEST_F(PktSocketUdpTest, AnEmptyDatagramIsAnEmptyPacket) {
  ASSERT_EQ(tx_->sendPkt(Orvan::globalPktManager()->newPkt(), to_), 0);
  // Sent behind the empty datagram, to show that the empty one is consumed once and does not
  // disturb what follows.
  ASSERT_EQ(tx_->sendPkt(pktOf("next"), to_), 4);
  Pkt::Ptr empty;
  EXPECT_NO_THROW(empty = receive());
  // An empty packet is still a packet; null is kept for nothing waiting.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes(), 0u);
  Pkt::Ptr next = receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stringValue(), "next");
}

// A datagram larger than the packet's room would arrive as a whole-looking packet with its
// tail lost: it is dropped, traced with both sizes and counted, and the receive goes on to
// the next datagram. One that just fits is whole.
TEST_F(PktSocketUdpTest, ADatagramLargerThanThePacketIsDroppedAndCounted) {
  U32 const room = Orvan::globalPktManager()->sharedBufferSize();
  // Uses the plain system call, so the data need not fit into a packet first.
  auto send = [&](std::string const& d) {
    return ::sendto(tx_->descriptor(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  };
  // One byte over the limit and exactly at it.
  std::string const big(room + 1, 'x'), fits(room, 'y');
  ASSERT_EQ(send(big), ssize_t(big.size()));
  ASSERT_EQ(send(big), ssize_t(big.size()));
  ASSERT_EQ(send(fits), ssize_t(fits.size()));
  // This single receive passes over both large datagrams and returns the third.
  Pkt::Ptr got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stringValue(), fits);
  EXPECT_EQ(rx_->oversizedDatagrams(), 2u);
  auto const recs = traces_->records("PktSocket");
  // One trace for each dropped datagram, not one for the whole receive.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, 1);
  EXPECT_EQ(recs[0].name, "rx");
  EXPECT_EQ(recs[0].text, "dropped a datagram of " + std::to_string(room + 1) + " bytes, larger than the packet's " +
                              std::to_string(room));
  // Only oversized ones: nothing waits now.
  ASSERT_EQ(send(big), ssize_t(big.size()));
  ASSERT_TRUE(NetTest::readable(rx_->descriptor()));
  // Readable does not promise a packet: the datagram is dropped, the queue is then empty, and the
  // result is null. The drop is still counted.
  EXPECT_FALSE(rx_->recvPkt(nullptr));
  EXPECT_EQ(rx_->oversizedDatagrams(), 3u);
}

TEST_F(PktSocketUdpTest, AReceiveErrorIsReportedAndThrown) {
  // A connected socket learns from the ICMP answer that nobody listens on the port.
  int closed = boundUdp();
  // The address is read before the close, which leaves a port that was just free and has nobody
  // listening.
  sockaddr_in gone = localAddress(closed);
  ::close(closed);
  ::connect(rx_->descriptor(), reinterpret_cast<sockaddr*>(&gone), sizeof gone);
  ASSERT_EQ(::send(rx_->descriptor(), "x", 1, 0), 1);
  // The answer comes some time after the send. poll reports a pending error even though just
  // POLLIN is asked for, so this waits until the receive will fail.
  pollfd p{rx_->descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  testing::internal::CaptureStderr();
  try {
    rx_->recvPkt(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), ECONNREFUSED);
    EXPECT_EQ(e.text(), "");
  }
  // 111 is ECONNREFUSED on Linux. The text is compared exactly, with two blanks before the number
  // and none after it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " error is  111Connection refused\n");
}

// Interrupted receives are tried again.
class InterruptedTwice : public PktSocket {
 public:
  using PktSocket::PktSocket;
  // recvPkt reaches the kernel through this virtual call. The first two calls fail with EINTR and
  // leave the datagram queued; later ones go on to the real receive.
  int recvfrom(int fd, void* buf, U32 len, int flags, sockaddr* from, U32* fromlen) override {
    if (interruptions_ < 2) {
      ++interruptions_;
      errno = EINTR;
      return -1;
    }
    return PktSocket::recvfrom(fd, buf, len, flags, from, fromlen);
  }
  int interruptions_ = 0;
};

TEST_F(PktSocketUdpTest, AnInterruptedReceiveIsRetried) {
  Kel::Ptr<InterruptedTwice> rx = new InterruptedTwice("rx2");
  rx->descriptorIs(boundUdp());
  rx->fileDescriptor()->nonBlockingIs(true);
  ASSERT_EQ(tx_->sendPkt(pktOf("abc"), localAddress(rx->descriptor())), 3);
  ASSERT_TRUE(NetTest::readable(rx->descriptor()));
  Pkt::Ptr got = rx->recvPkt(nullptr);
  // Both interruptions were used up within one recvPkt, so the caller never sees them.
  EXPECT_EQ(rx->interruptions_, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stringValue(), "abc");
}

TEST_F(PktSocketUdpTest, ANewDescriptorClosesTheOldOne) {
  int const old = tx_->descriptor();
  int const next = boundUdp();
  tx_->descriptorIs(next);
  // fcntl fails on a closed descriptor. next was opened while old was still open, so it cannot
  // have taken over old's number.
  EXPECT_EQ(::fcntl(old, F_GETFD), -1);
  EXPECT_EQ(tx_->fileDescriptor()->descriptor(), next);
  // -1 stands for no descriptor: the present one is closed and none takes its place.
  tx_->descriptorIs(-1);
  EXPECT_EQ(::fcntl(next, F_GETFD), -1);
}

using PktSocketDeathTest = PktSocketUdpTest;

TEST_F(PktSocketDeathTest, ReceivingOnABlockingDescriptorStops) {
  // Set explicitly, so the test does not depend on the mode the descriptor starts in.
  tx_->fileDescriptor()->nonBlockingIs(false);
  EXPECT_DEATH(tx_->recvPkt(nullptr), "Assertion failed: PktSocket: fileDescriptor_->nonBlocking\\(\\)");
}

// Send failures, made by the kernel refusing the call in a child process.
TEST_F(PktSocketDeathTest, TryAgainIsANegativeResultAndOtherFailuresThrow) {
  // Runs in the child process that EXPECT_EXIT starts, so the refused call does not affect this
  // process or later tests.
  auto send = [&] { return tx_->sendPkt(pktOf("abc"), to_); };
  // The exit code and the error output tell the outcomes apart: 0 and silence for EAGAIN, 10 and a
  // message for EPERM, whose number is 1.
  EXPECT_EXIT(NetTest::sendRefusedWith(EAGAIN, send), testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(NetTest::sendRefusedWith(EPERM, send), testing::ExitedWithCode(10),
              "^error sending pkt:1 Operation not permitted\n$");
}

// Tap devices, inside the sandbox.
class TapSocketTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    KELTEST_NEED_SANDBOX();
  }
  // Up, without IPv6 traffic of its own among the frames looked for.
  static bool up(char const* dev) { return NetTest::ipv6Off(dev) && NetTest::linkUp(nullptr, dev); }
};

// A text as a regular expression that matches just it.
std::string literal(std::string const& text) {
  // The expected messages hold parentheses and question marks, which have a meaning in a pattern:
  // "enabled?)" becomes "enabled\?\)".
  std::string re;
  for (char ch : text) {
    if (std::strchr("\\^$.|?*+()[]{}", ch)) re += '\\';
    re += ch;
  }
  return re;
}

// dup returns the lowest free number, so the same answer before and after an operation shows that
// it left no descriptor open there. Descriptor 0 must be open for this.
int lowestFreeDescriptor() {
  int d = ::dup(0);
  ::close(d);
  return d;
}

// If the attribute cannot be read the result is empty, so a missing device shows as a failed
// comparison.
std::string sysfs(std::string const& dev, char const* attr) {
  std::ifstream in("/sys/class/net/" + dev + "/" + attr);
  std::string s;
  std::getline(in, s);
  return s;
}

TEST_F(TapSocketTest, AFrameFromTheKernelSideArrivesByteIdentical) {
  Kel::Ptr<TapPktSocket> tap = new TapPktSocket("orvtap0", TapSocket::typeTap);
  // The device exists only while the tap is open, so bringing it up and attaching to it have to
  // come after the construction.
  ASSERT_TRUE(up("orvtap0"));
  NetTest::LinkTap wire(nullptr, "orvtap0");
  ASSERT_TRUE(wire.ok());
  std::string const frame = NetTest::testFrame("from the kernel side");
  // The shortest Ethernet frame, not counting its check sequence.
  ASSERT_EQ(frame.size(), 60u);
  ASSERT_TRUE(wire.inject(frame));
  Pkt::Ptr got;
  // Other frames may turn up on the device, so up to 64 are read until the marked one appears. The
  // limit keeps steady traffic from holding the loop forever.
  for (int i = 0; i < 64 && NetTest::readable(tap->descriptor()); ++i) {
    got = tap->recvPkt(nullptr);
    // Null is possible even after a successful wait, so it is checked before the contents.
    if (got && NetTest::isTestFrame(got->stringValue())) break;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stringValue(), frame);
  EXPECT_EQ(got->bytes(), 60u);
  EXPECT_EQ(got->maxSharedData(), Orvan::globalPktManager()->sharedBufferSize());
}

TEST_F(TapSocketTest, AFrameSentThroughTheLibraryIsSeenByteIdentical) {
  Kel::Ptr<TapPktSocket> tap = new TapPktSocket("orvtap1", TapSocket::typeTap);
  ASSERT_TRUE(up("orvtap1"));
  NetTest::LinkTap wire(nullptr, "orvtap1");
  ASSERT_TRUE(wire.ok());
  std::string const frame = NetTest::testFrame("sent from two segments");
  // The Ethernet header in the private head room, the rest in the shared buffer.
  Pkt::Ptr pkt = pktOf(frame.substr(14), frame.substr(0, 14));
  // Makes sure the send has to gather from two places: the 14 header bytes and the rest of the
  // frame.
  ASSERT_EQ(pkt->numIovecs(), 2u);
  ASSERT_EQ(tap->sendmsg(pkt), int(frame.size()));
  // The filter passes over frames that are not the one sent here.
  auto seen = wire.capture(NetTest::isTestFrame);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, frame);
}

TEST_F(TapSocketTest, EveryTypeOpensATapWithoutPacketInformation) {
  for (auto type : {TapSocket::typeTap, TapSocket::typeTun}) {
    // Both rounds use the same name, which works because the tap is destroyed at the end of each
    // round; a device still held would be refused as busy.
    Kel::Ptr<TapSocket> tap = new TapSocket("orvtap2", type);
    EXPECT_EQ(tap->type(), type);
    // On Linux 0x1000 means no packet information and 0x0002 a tap device, so typeTun gives a tap
    // as well.
    EXPECT_EQ(sysfs("orvtap2", "tun_flags"), "0x1002");
    EXPECT_FALSE(tap->fileDescriptor()->nonBlocking());
  }
  // Index 0 means that no interface has this name.
  EXPECT_EQ(::if_nametoindex("orvtap2"), 0u) << "the device goes with its descriptor";
}

// The kernel keeps 15 bytes of a name: a longer one would open, and attach to, the device
// of another owner that its first 15 bytes name. It is refused before anything is opened.
TEST_F(TapSocketTest, ANameTheKernelWouldCutIsRefused) {
  // Exactly 15 bytes: the kernel's name field has 16, and one is for the closing zero.
  Kel::Ptr<TapSocket> fits = new TapSocket("orvtap3456789ab", TapSocket::typeTap);
  EXPECT_NE(::if_nametoindex("orvtap3456789ab"), 0u);
  // Removes the device, so that the command below can create a persistent one under the same name.
  fits = nullptr;
  // Someone else's persistent device of the first 15 bytes.
  std::string out;
  ASSERT_TRUE(KelTest::shell("ip tuntap add dev orvtap3456789ab mode tap", &out)) << out;
  // Compared after each refusal; a descriptor left open by a failed construction would raise it.
  int const descriptors = NetTest::openDescriptors();
  // 16 and 20 bytes long, both starting with the full name of the existing device.
  for (char const* name : {"orvtap3456789abc", "orvtap3456789ab-mine"}) {
    SCOPED_TRACE(name);
    try {
      Kel::Ptr<TapSocket> tap = new TapSocket(name, TapSocket::typeTap);
      ADD_FAILURE() << "no exception";
    } catch (Kel::ErrnoException const& e) {
      EXPECT_EQ(e.errnoValue(), EINVAL);
      EXPECT_EQ(e.text(), std::string("interface name longer than 15 bytes: '") + name + "'");
    }
    EXPECT_EQ(NetTest::openDescriptors(), descriptors);
  }
  // A persistent device does not go away with a descriptor, so it has to be deleted explicitly.
  EXPECT_TRUE(KelTest::shell("ip tuntap del dev orvtap3456789ab mode tap", &out)) << out;
}

TEST_F(TapSocketTest, AReadOfNothingFromADeviceThrows) {
  Kel::Ptr<TapPktSocket> tap = new TapPktSocket("orvtap4", TapSocket::typeTap);
  int pipeFds[2];
  // With its writing end closed and nothing written, the pipe reads as end of data, a result of 0.
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(pipeFds[1]);
  // Replaces the tap's own descriptor. The socket owns the pipe's reading end from here on, so the
  // test does not close it.
  tap->descriptorIs(pipeFds[0]);  // not a socket: an end of data, not an empty datagram
  try {
    tap->recvPkt(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (Kel::InternalException const& e) {
    EXPECT_EQ(e.message(), "read from tap socket returned 0");
  }
}

TEST_F(TapSocketTest, ABusyDeviceIsRefusedAndNothingStaysOpen) {
  // Has to stay alive through the second construction, as its hold on the device is what makes the
  // kernel answer busy.
  Kel::Ptr<TapSocket> first = new TapSocket("orvtap5", TapSocket::typeTap);
  int const descriptors = NetTest::openDescriptors();
  try {
    Kel::Ptr<TapSocket> second = new TapSocket("orvtap5", TapSocket::typeTap);
    ADD_FAILURE() << "no exception";
  } catch (Kel::InternalException const& e) {
    EXPECT_EQ(e.message(), "ioctl TUNSETIFF: Device or resource busy (is the kernel tun-enabled?)");
  }
  // The ioctl fails when /dev/net/tun is already open. A constructor that throws gets no call of
  // its class's destructor, so the descriptor has to be released on the way out.
  EXPECT_EQ(NetTest::openDescriptors(), descriptors);
}

using TapSocketDeathTest = TapSocketTest;

TEST_F(TapSocketDeathTest, OpeningFailuresNameTheStepAndHint) {
  struct Case {
    long call;
    int err;
    char const* text;
  };
  // The refused call decides which step the message names, and the error decides the hint: EACCES
  // and EPERM suggest chmod, while ENOENT asks about the kernel.
  Case const cases[] = {
      {SYS_openat, EACCES, "/dev/net/tun: Permission denied (try: sudo chmod 666 /dev/net/tun)"},
      {SYS_openat, ENOENT, "/dev/net/tun: No such file or directory (is the kernel tun-enabled?)"},
      {SYS_ioctl, EPERM, "ioctl TUNSETIFF: Operation not permitted (try: sudo chmod 666 /dev/net/tun)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto open = [&] {
      // Taken before anything is refused or opened, as the mark to compare with after the failure.
      int const lowest = lowestFreeDescriptor();
      // Each way to fail has its own exit code: 90 if the refusal could not be set up, 91 if a
      // descriptor was left open, 92 if no exception came. _exit skips the exit handlers inherited
      // from the test process.
      if (!KelTest::refuseSyscall(c.call, c.err)) ::_exit(90);
      try {
        Kel::Ptr<TapSocket> tap = new TapSocket("orvtap6", TapSocket::typeTap);
      } catch (Kel::InternalException const& e) {
        // Passes the message to the parent, which sees nothing of the child but its error output
        // and exit code.
        std::fprintf(stderr, "%s\n", e.message().c_str());
        ::_exit(lowestFreeDescriptor() == lowest ? 0 : 91);
      }
      ::_exit(92);
    };
    // Anchored at both ends, so extra output from the child fails the test too.
    EXPECT_EXIT(open(), testing::ExitedWithCode(0), "^" + literal(c.text) + "\n$");
  }
}

TEST_F(TapSocketDeathTest, ATapWithoutItsDescriptorStopsWhenDestroyed) {
  // The tap lives entirely in the child. Setting -1 closes its descriptor, and clearing the
  // pointer runs the destructor, whose assertion demands that a descriptor is still there.
  EXPECT_DEATH(
      {
        Kel::Ptr<TapSocket> tap = new TapSocket("orvtap7", TapSocket::typeTap);
        tap->descriptorIs(-1);
        tap = nullptr;
      },
      "Assertion failed: TapSocket: descriptor\\(\\) != -1");
}

}  // namespace
