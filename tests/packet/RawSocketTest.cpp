/*
 * Exercises raw IP and link-layer sockets against the running kernel rather than a mock. One
 * fixture joins two network namespaces by a veth pair, opens the sockets under test at one end,
 * and captures or injects whole frames at the other, so that sent and received bytes can be
 * compared exactly. A second fixture does without the link and checks socket options, buffer
 * sizes, lifetimes and error results. A socket keeps the namespace it was created in, so the
 * namespace has to be entered for construction but not for later sends and receives.
 */
#include <Orvan/RawSocket.h>

#include "NetTestSupport.h"

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>

#include <netinet/ip.h>

#include <cerrno>
#include <optional>
#include <string>

namespace {

using NetTest::VethBetweenNamespaces;
using Orvan::EthSocket;
using Orvan::IpAddr;
using Orvan::IpSocket;
using Orvan::Pkt;
using Orvan::Protocol;

// An experimental IP protocol number, so that nothing else on the link is taken for ours.
constexpr U8 testProto = 253;
// The veth ends must carry these addresses: one test binds to the first, and the sending test
// repeats both as literal bytes in the header it expects.
IpAddr const aAddr(0x0A4D0001);  // 10.77.0.1
IpAddr const bAddr(0x0A4D0002);  // 10.77.0.2

Pkt::Ptr pktOf(std::string const& bytes) {
  Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
  p->stringValueIs(bytes);
  return p;
}

// Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the
// complement is returned. The bytes 45 00 00 1C give 0x4500 + 0x001C = 0x451C, hence 0xBAE3. Empty
// input gives 0xFFFF.
U16 checksum(std::string const& bytes) {
  U32 sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += U32(U8(bytes[i]) << 8 | U8(bytes[i + 1]));
  // An odd last byte counts as the high half of a word padded with zero.
  if (bytes.size() % 2) sum += U32(U8(bytes.back()) << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return U16(~sum);
}

// A whole IPv4 datagram with a right header checksum, as the kernel would send it.
std::string ipDatagram(IpAddr src, IpAddr dst, std::string const& payload, U16 id = 0x1234) {
  // Starting from zeros matters: the checksum field, bytes 10 and 11, must be zero while the
  // header is summed.
  std::string h(20, '\0');
  U16 const total = U16(20 + payload.size());
  h[0] = 0x45;
  h[2] = char(total >> 8);
  h[3] = char(total);
  h[4] = char(id >> 8);
  h[5] = char(id);
  h[6] = 0x40;  // don't fragment
  h[8] = 64;
  h[9] = char(testProto);
  U32 s = src.value(), d = dst.value();
  // Most significant byte first, with shifts 24, 16, 8 and 0, so 0x0A4D0001 is written as 0A 4D 00
  // 01.
  for (int i = 0; i < 4; ++i) {
    h[12 + i] = char(s >> (24 - 8 * i));
    h[16 + i] = char(d >> (24 - 8 * i));
  }
  U16 const c = checksum(h);
  h[10] = char(c >> 8);
  h[11] = char(c);
  return h + payload;
}

// Both MACs are raw 6-byte strings, not text. The explicit length 2 keeps the zero byte of the
// EtherType, which a plain C string would drop.
std::string ethernetOf(std::string const& dstMac, std::string const& srcMac, std::string const& ip) {
  return dstMac + srcMac + std::string("\x08\x00", 2) + ip;
}

// 34 is 14 bytes of Ethernet plus 20 of IPv4, so the protocol byte at 23 can be read. The filter
// passes over other traffic on the link, such as ARP.
bool isTestDatagram(std::string const& frame) {
  return frame.size() >= 34 && frame[12] == '\x08' && frame[13] == '\x00' && U8(frame[14 + 9]) == testProto;
}

// Sockets of the library in namespace A; the kernel's view of the wire from B.
class RawSocketTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    KELTEST_NEED_SANDBOX();
    veth_.emplace();
    ASSERT_TRUE(veth_->ok()) << "could not make the namespaces and the veth pair";
    wire_.emplace(VethBetweenNamespaces::b, VethBetweenNamespaces::bDev);
    ASSERT_TRUE(wire_->ok());
    aMac_ = VethBetweenNamespaces::mac(VethBetweenNamespaces::a, VethBetweenNamespaces::aDev);
    bMac_ = VethBetweenNamespaces::mac(VethBetweenNamespaces::b, VethBetweenNamespaces::bDev);
    // The injected frames are built by plain concatenation; a MAC of another length would shift
    // the EtherType and all that follows.
    ASSERT_EQ(aMac_.size(), 6u);
  }
  void TearDown() override {
    // The tap goes before the namespaces and the link it listens on.
    wire_.reset();
    veth_.reset();
    PlatformTest::TearDown();
  }
  // Builds the socket while the guard holds namespace A. The guard ends on return, but the socket
  // still belongs to A.
  template <class T, class... Args>
  Kel::Ptr<T> inA(Args&&... args) {
    NetTest::InNamespace in(VethBetweenNamespaces::a);
    EXPECT_TRUE(in.ok());
    return Kel::Ptr<T>(new T(std::forward<Args>(args)...));
  }
  // The next packet on s that f accepts, within the kernel's bound.
  template <class F>
  Pkt::Ptr receive(Orvan::PktSocket& s, F f) {
    // Packets that f refuses are consumed and lost. The loop gives up after 64 rounds, or as soon
    // as nothing becomes readable, and the caller then gets a null pointer.
    for (int i = 0; i < 64 && NetTest::readable(s.descriptor()); ++i)
      if (Pkt::Ptr p = s.recvPkt(nullptr); p && f(p->stringValue())) return p;
    return Pkt::Ptr();
  }

  // Optional, so that nothing is created before SetUp has passed its sandbox check.
  std::optional<VethBetweenNamespaces> veth_;
  std::optional<NetTest::LinkTap> wire_;
  std::string aMac_;
  std::string bMac_;
};

TEST_F(RawSocketTest, AnIpSendIsSeenOnThePeer) {
  auto sock = inA<IpSocket>("ip", Protocol(testProto), 0);
  EXPECT_EQ(sock->ipProtocol(), testProto);
  std::string const payload = "raw payload across the veth";
  // The count covers the payload handed in, not the 20-byte header the kernel puts before it.
  ASSERT_EQ(sock->sendPkt(pktOf(payload), bAddr), int(payload.size()));
  auto seen = wire_->capture(isTestDatagram);
  ASSERT_TRUE(seen);
  std::string const& f = *seen;
  EXPECT_EQ(f.substr(0, 6), bMac_);
  EXPECT_EQ(f.substr(14 + 12, 4), std::string("\x0A\x4D\x00\x01", 4));
  EXPECT_EQ(f.substr(14 + 16, 4), std::string("\x0A\x4D\x00\x02", 4));
  EXPECT_EQ(f.substr(14 + 20), payload);
}

// With the header supplied by the sender, the peer sees exactly the bytes given.
TEST_F(RawSocketTest, AnIpSendWithItsOwnHeaderArrivesByteIdentical) {
  auto sock = inA<IpSocket>("ip", Protocol(testProto), IpSocket::optionHeaderIncluded);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(sock->descriptor(), IPPROTO_IP, IP_HDRINCL, &on, &len), 0);
  EXPECT_EQ(on, 1);
  // Even with a supplied header, Linux writes the total length and checksum itself, and the id
  // when it is zero. The bytes survive unchanged because this datagram already has the right
  // values and the nonzero id 0x1234.
  std::string const datagram = ipDatagram(aAddr, bAddr, "header included");
  ASSERT_EQ(sock->sendPkt(pktOf(datagram), bAddr), int(datagram.size()));
  auto seen = wire_->capture(isTestDatagram);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->substr(14), datagram);
}

TEST_F(RawSocketTest, AnInjectedDatagramReachesTheIpSocketByteIdentical) {
  auto sock = inA<IpSocket>("ip", Protocol(testProto), 0);
  sock->bind(aAddr);
  std::string const datagram = ipDatagram(bAddr, aAddr, "from the peer");
  ASSERT_TRUE(wire_->inject(ethernetOf(aMac_, bMac_, datagram)));
  // A raw IPv4 socket delivers the IP header too, even without the header option, so the protocol
  // is at byte 9 and the comparison below takes in the whole datagram.
  Pkt::Ptr got = receive(*sock, [](std::string const& d) { return d.size() > 9 && U8(d[9]) == testProto; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stringValue(), datagram);
}

TEST_F(RawSocketTest, AnInjectedFrameReachesTheEthernetSocketByteIdentical) {
  auto sock = inA<EthSocket>("eth", VethBetweenNamespaces::aDev, Protocol(Protocol::any));
  EXPECT_EQ(sock->device(), VethBetweenNamespaces::aDev);
  EXPECT_EQ(sock->ifIndex(), NetTest::ifIndex(VethBetweenNamespaces::a, VethBetweenNamespaces::aDev));
  // Frames of another EtherType are not for it: only IPv4 is received.
  ASSERT_TRUE(wire_->inject(NetTest::testFrame("not IPv4")));
  std::string const frame = ethernetOf(aMac_, bMac_, ipDatagram(bAddr, aAddr, "a whole frame"));
  ASSERT_TRUE(wire_->inject(frame));
  ASSERT_TRUE(NetTest::readable(sock->descriptor()));
  // Read without a filter on purpose: had the non-IPv4 frame been queued, it would come out first
  // and the comparison would fail.
  Pkt::Ptr got = sock->recvPkt(nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stringValue(), frame);
}

// A link-layer socket takes no IPv4 address: every send through the inherited calls is
// refused by the kernel, and reported.
TEST_F(RawSocketTest, AnEthernetSocketCannotSendToAnIpAddress) {
  auto sock = inA<EthSocket>("eth", VethBetweenNamespaces::aDev, Protocol(Protocol::any));
  try {
    sock->sendPkt(pktOf(ethernetOf(bMac_, aMac_, ipDatagram(aAddr, bAddr, "x"))), bAddr);
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), EINVAL);
  }
}

TEST_F(RawSocketTest, DevicesThatDoNotExistOrDoNotFit) {
  auto sock = inA<IpSocket>("ip", Protocol(testProto), 0);
  sock->deviceIs(VethBetweenNamespaces::aDev);
  EXPECT_EQ(sock->device(), VethBetweenNamespaces::aDev);
  try {
    sock->deviceIs("nosuchdev");
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), ENODEV);
    EXPECT_EQ(e.text(), "");
  }
  // The name is kept although the call threw, so device() tells what was asked for, not what the
  // socket is bound to.
  EXPECT_EQ(sock->device(), "nosuchdev");

  // 16 bytes and more would be cut by the kernel to another name: refused, naming it.
  Kel::String8 const longName = "va-and-then-more";
  // The name has 16 characters, one more than fits beside the terminating null in the kernel's
  // 16-byte field.
  try {
    sock->deviceIs(longName);
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), EINVAL);
    EXPECT_EQ(e.text(), "interface name longer than 15 bytes: 'va-and-then-more'");
  }
  EXPECT_EQ(sock->device(), longName);

  // These sockets are constructed directly, not through inA, so the test enters the namespace
  // itself and stays there to its end.
  NetTest::InNamespace in(VethBetweenNamespaces::a);
  try {
    Kel::Ptr<EthSocket> eth = new EthSocket("eth", "nosuchdev", Protocol(Protocol::any));
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), ENODEV);
  }
  // dup returns the lowest free descriptor, so this notes which one is next. If it is 7 and the
  // failing constructor left one open, the second dup would give 8.
  int const lowest = ::dup(0);
  ::close(lowest);
  try {
    Kel::Ptr<EthSocket> eth = new EthSocket("eth", longName, Protocol(Protocol::any));
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.text(), "interface name longer than 15 bytes: 'va-and-then-more'");
  }
  int const after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, lowest) << "nothing stays open";
}

class RawSocketLocalTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    KELTEST_NEED_SANDBOX();
  }
};

TEST_F(RawSocketLocalTest, AnyProtocolOpensTheRawProtocol) {
  Kel::Ptr<IpSocket> sock = new IpSocket("ip", Protocol(Protocol::any), 0);
  EXPECT_EQ(sock->ipProtocol(), 255u);
  int proto = 0;
  socklen_t len = sizeof proto;
  ASSERT_EQ(::getsockopt(sock->descriptor(), SOL_SOCKET, SO_PROTOCOL, &proto, &len), 0);
  EXPECT_EQ(proto, 255);
  EXPECT_TRUE(sock->fileDescriptor()->nonBlocking());
  EXPECT_NO_THROW(sock->bind(IpAddr::ipAddrLoopback));
  EXPECT_THROW(sock->bind(IpAddr(0x0A4D0009)), Kel::ErrnoException) << "not an address of this host";

  // Linux turns header inclusion on by itself for protocol 255, so the default has to be checked
  // on a socket of another protocol.
  Kel::Ptr<IpSocket> plain = new IpSocket("ip", Protocol(testProto), 0);
  // Starts at 1, the opposite of the expected result, so an untouched variable cannot pass.
  int on = 1;
  ASSERT_EQ(::getsockopt(plain->descriptor(), IPPROTO_IP, IP_HDRINCL, &on, &len), 0);
  EXPECT_EQ(on, 0);
}

TEST_F(RawSocketLocalTest, BufferSizesAreTheKernelsFigures) {
  Kel::Ptr<IpSocket> sock = new IpSocket("ip", Protocol(testProto), 0);
  EXPECT_EQ(sock->setRecvBufSize(100000), 0);
  EXPECT_EQ(sock->setSendBufSize(50000), 0);
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  ::getsockopt(sock->descriptor(), SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  ::getsockopt(sock->descriptor(), SOL_SOCKET, SO_SNDBUF, &snd, &len);
  // Compared with what the kernel reports, not with the request: Linux caps the requested size at
  // a system limit and then doubles it for its own bookkeeping.
  EXPECT_EQ(sock->recvBufSize(), rcv);
  EXPECT_EQ(sock->sendBufSize(), snd);
  EXPECT_GE(rcv, 100000);
  sock->descriptorIs(-1);
  EXPECT_THROW(sock->recvBufSize(), Kel::ErrnoException);
  EXPECT_THROW(sock->setSendBufSize(1), Kel::ErrnoException);
}

TEST_F(RawSocketLocalTest, ManagersAreOnePerCallAndSayWhenTheyGo) {
  auto m1 = Orvan::RawSocketManagerFactory();
  auto m2 = Orvan::RawSocketManagerFactory();
  // Both managers are still alive here, so different pointers do mean different objects.
  EXPECT_NE(m1, m2);
  EXPECT_EQ(m1->name(), "RawSocket::Manager");
  Kel::Ptr<IpSocket> sock = m1->newIpSocket("ip", Protocol(testProto), 0);
  EXPECT_EQ(sock->protocol().value(), testProto);
  testing::internal::CaptureStderr();
  // This must drop the last reference. If the socket held one to its manager, the destructor's
  // line would not appear within the capture.
  m1 = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "in RawSocket::~Manager()\n");
  EXPECT_GE(sock->descriptor(), 0) << "a socket outlives its manager";
}

using RawSocketDeathTest = RawSocketLocalTest;

TEST_F(RawSocketDeathTest, TryAgainIsANegativeResultAndOtherFailuresThrowSilently) {
  Kel::Ptr<IpSocket> sock = new IpSocket("ip", Protocol(testProto), 0);
  auto send = [&] { return sock->sendPkt(pktOf("abc"), IpAddr::ipAddrLoopback); };
  // Each send runs in a child process whose exit code carries the outcome, 0 for EAGAIN and 10 for
  // EPERM. The pattern ^$ also demands that nothing was written to stderr.
  EXPECT_EXIT(NetTest::sendRefusedWith(EAGAIN, send), testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(NetTest::sendRefusedWith(EPERM, send), testing::ExitedWithCode(10), "^$");
}

}  // namespace
