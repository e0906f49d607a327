// The PDU PAM's transmit side: the walk over an array after a partial send, packets and
// arrays through a socket that takes a little at a time, hard failures after a reset, and
// the preconditions.
#include <Orvan/SimpleTcpPduPam.h>
#include <Orvan/TcpPduPam.h>

#include <KelTest/Sandbox.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TcpPduTestSupport.h"
#include "TcpVethSupport.h"

namespace {

using namespace Orvan;
using TcpPduTest::Loopback;
using TcpPduTest::pdu;

class TcpPduTxTest : public TcpPduTest::PduTest {};

std::string sha256Hex(std::string const& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// A packet holding bytes in its shared segment, begin offset 0.
Kel::Ptr<Pkt> packetOf(std::string const& bytes) {
  Kel::Ptr<Pkt> p = globalPktManager()->newPkt();
  p->newSharedHeadData(U32(bytes.size()));
  std::memcpy(p->front(), bytes.data(), bytes.size());
  return p;
}

void sendBufferIs(int sd, int bytes) { ::setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

TEST(TcpPduIovWalk, WhereAPartialSendStopped) {
  char b[64];
  SocketIovec three[] = {{b, 10}, {b, 20}, {b, 30}};
  SocketIovec gap[] = {{b, 10}, {b, 0}, {b, 5}};
  struct Case {
    char const* name;
    SocketIovec const* iov;
    U16 written;
    U16 index, sent;
  };
  Case const cases[] = {
      {"nothing", three, 0, 0, 0},
      {"part of the first", three, 4, 0, 4},
      {"the first and half the second", three, 20, 1, 10},
      {"exactly two of three", three, 30, 2, 0},
      {"all three", three, 60, 3, 0},
      {"an empty element after the last byte counts as sent", gap, 10, 2, 0},
      {"all, an empty element inside", gap, 15, 3, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    IovPosition const at = iovPositionAfter(c.iov, 3, c.written);
    EXPECT_EQ(at.index, c.index);
    EXPECT_EQ(at.sent, c.sent);
  }
  EXPECT_DEATH(iovPositionAfter(three, 3, 61), testing::HasSubstr("0 == written"));
}

// A python3 peer that reads nothing until SIGUSR1, then everything, and prints how many
// bytes it got and their SHA-256; "done" follows, so that the line before it is whole
// when "done" has been read.
std::string const pausedReader =
    "import hashlib, signal, socket\n"
    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
    "l = socket.socket()\n"
    "l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
    "l.bind(('127.0.0.1', 0))\n"
    "l.listen(1)\n"
    "print('port', l.getsockname()[1], flush=True)\n"
    "c, _ = l.accept()\n"
    "signal.sigwait({signal.SIGUSR1})\n"
    "h, n = hashlib.sha256(), 0\n"
    "while True:\n"
    "  b = c.recv(1 << 20)\n"
    "  if not b: break\n"
    "  h.update(b)\n"
    "  n += len(b)\n"
    "print('got', n, h.hexdigest(), flush=True)\n"
    "print('done', flush=True)\n";

// Packets through a socket that refuses and takes part: the PAM's copy holds exactly what
// is left, the caller's packet is free at once, each PDU raises writableCount once, and the
// peer gets the stream byte for byte.
TEST_F(TcpPduTxTest, PartialSendsKeepACopyAndTheStreamArrivesWhole) {
  TcpTest::Peer peer("", TcpTest::python(pausedReader));
  ASSERT_TRUE(peer.waitOutput("\n"));
  int port = 0;
  std::istringstream(peer.output().substr(peer.output().find("port") + 4)) >> port;
  ASSERT_GT(port, 0) << peer.output();
  int const sd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sendBufferIs(sd, 4096);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(U16(port));
  ASSERT_EQ(::connect(sd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Kel::Ptr<TcpFd> fd = tcpFdFactory();
  fd->sdIs(sd);
  Kel::Ptr<SimpleTcpPduPam> pam = simpleTcpPduPamFactory(fd);
  pam->enabledIs(true);

  // The peer does not read: the socket fills up until nothing more is in flight, so that
  // the first PDU finds no room at all.
  std::string expected;
  std::string const filler = pdu(1000, 'f');
  auto fill = [&] {
    ssize_t n;
    while ((n = ::send(sd, filler.data(), filler.size(), MSG_DONTWAIT)) > 0) expected.append(filler, 0, size_t(n));
    return errno == EAGAIN;
  };
  ASSERT_TRUE(fill());
  ASSERT_TRUE(TcpTest::waitFor([&] { return Loopback::unacked(sd) == Loopback::unsent(sd); }));
  ASSERT_TRUE(fill());

  U32 const sizes[] = {9600, 20, 100, 9600, 5000, 7777, 9600, 333, 21, 9600, 4000, 9600};
  Kel::Ptr<Pkt> pkt = globalPktManager()->newPkt();
  U32 pending = 0, refused = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(testing::Message() << "PDU " << i);
    std::string const bytes = pdu(sizes[i], char('a' + i), char('A' + i));
    ASSERT_TRUE(KelTest::runUntil([&] { return pam->writable(); }));
    pkt->resetSharedData();
    pkt->newSharedHeadData(U32(bytes.size()));
    std::memcpy(pkt->front(), bytes.data(), bytes.size());
    U32 const before = pam->writableCount();
    pam->txPktIs(pkt);
    // Overwritten at once: what goes later comes from the PAM's copy.
    std::memset(pkt->front(), 'Z', bytes.size());
    expected += bytes;
    if (pam->writable()) {
      EXPECT_EQ(pam->writableCount(), before + 1);
      EXPECT_EQ(pam->writeLength(), bytes.size());
      EXPECT_FALSE(pam->txPktHolderShadow());
    } else {
      ++pending;
      if (pam->writeLength() == 0) ++refused;
      Kel::Ptr<Pkt> const& copy = pam->txPktHolderShadow();
      ASSERT_TRUE(copy);
      EXPECT_NE(copy, pkt);
      EXPECT_EQ(U32(pam->writeLength()) + pam->txRemainingLength(), bytes.size());
      EXPECT_EQ(copy->offsetBytes(), pam->txRemainingLength());
      EXPECT_EQ(std::string(reinterpret_cast<char const*>(copy->offsetFront()), copy->offsetBytes()),
                bytes.substr(pam->writeLength()));
      EXPECT_EQ(pam->writableCount(), before);
      EXPECT_TRUE(fd->notifyOnWritable());
      EXPECT_EQ(pam->txErrors(), 0u);
    }
    if (i == 0) {
      EXPECT_EQ(refused, 1u) << "a full socket refuses the whole first PDU";
      peer.signal(SIGUSR1);
    }
  }
  ASSERT_TRUE(KelTest::runUntil([&] { return pam->writable(); }));
  EXPECT_EQ(pam->writableCount(), 1 + std::size(sizes));
  EXPECT_GE(pending, 5u) << "every 9600-byte PDU exceeds the send buffer";
  EXPECT_FALSE(fd->notifyOnWritable());
  EXPECT_EQ(pam->txErrors(), 0u);
  ::shutdown(sd, SHUT_WR);
  ASSERT_TRUE(peer.waitOutput("done"));
  std::string const out = peer.output();
  std::istringstream got(out.substr(out.find("got") + 3));
  size_t n = 0;
  std::string hex;
  got >> n >> hex;
  EXPECT_EQ(n, expected.size()) << out;
  EXPECT_EQ(hex, sha256Hex(expected));
}

// An array the socket takes in parts: the PAM advances the caller's element in place and
// resumes from it until the last byte has gone.
TEST_F(TcpPduTxTest, AnArraySendResumesFromTheElementItStoppedIn) {
  Loopback conn;
  sendBufferIs(conn.near(), 4096);
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn);
  std::string parts[] = {std::string(30000, 'x'), std::string(20000, 'y'), std::string(15000, 'z')};
  SocketIovec iov[3];
  for (int i = 0; i < 3; ++i) iov[i] = {parts[i].data(), parts[i].size()};
  pam->txIovIs(iov, 3);
  ASSERT_FALSE(pam->writable()) << "65000 bytes through a small send buffer";
  U32 const first = pam->writeLength();
  IovPosition const at = iovPositionAfter(iov, 3, U16(first));
  ASSERT_LT(at.index, 3u);
  EXPECT_EQ(pam->txIovHolderShadow(), &iov[at.index]);
  EXPECT_EQ(pam->txIovLenHolderShadow(), 3 - at.index);
  size_t const sentBefore = at.index == 0 ? 0 : at.index == 1 ? 30000 : 50000;
  EXPECT_EQ(first, sentBefore + size_t(static_cast<char*>(iov[at.index].iov_base) - parts[at.index].data()));
  EXPECT_EQ(pam->writableCount(), 1u);

  std::string const received = conn.read(65000);
  EXPECT_TRUE(pam->writable());
  EXPECT_EQ(pam->writableCount(), 2u);
  EXPECT_FALSE(pam->txIovHolderShadow());
  EXPECT_EQ(pam->txIovLenHolderShadow(), 0u);
  EXPECT_TRUE(received == parts[0] + parts[1] + parts[2]) << received.size() << " bytes";
}

// After the peer resets, every send fails hard: counted with the reason, nothing kept, the
// next PDU sent from its own start; a process that takes SIGPIPE's default is not ended.
TEST_F(TcpPduTxTest, HardFailuresAfterAResetAreCountedAndNeverSignal) {
  Loopback conn;
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn);
  ASSERT_TRUE(conn.resetFar());
  struct Case {
    U32 length;
    int err;
  };
  Case const cases[] = {{300, ECONNRESET}, {40, EPIPE}};
  U32 errors = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.length);
    pam->txPktIs(packetOf(pdu(c.length)));
    EXPECT_EQ(pam->txErrors(), ++errors);
    EXPECT_EQ(pam->txErrorReason(), std::strerror(c.err));
    EXPECT_EQ(pam->txRemainingLength(), c.length) << "the PDU's own length";
    EXPECT_EQ(pam->writeLength(), 0u);
    EXPECT_TRUE(pam->writable());
    EXPECT_FALSE(pam->txPktHolderShadow());
    EXPECT_FALSE(conn.fd()->notifyOnWritable());
  }
  std::string part(100, 'p');
  SocketIovec iov[] = {{part.data(), part.size()}};
  pam->txIovIs(iov, 1);
  EXPECT_EQ(pam->txErrors(), ++errors);
  EXPECT_FALSE(pam->txIovHolderShadow());
  EXPECT_EQ(pam->txIovLenHolderShadow(), 0u);
  EXPECT_TRUE(pam->writable());

  int const status = KelTest::inChild([&] {
    ::signal(SIGPIPE, SIG_DFL);
    pam->txPktIs(packetOf(pdu(20)));
    pam->txIovIs(iov, 1);
    return pam->txErrors() == errors + 2 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

// Sending needs an enabled PAM with nothing pending and a PDU within maxPduLength.
TEST_F(TcpPduTxTest, PreconditionsStopTheProcessByName) {
  Loopback conn;
  Kel::Ptr<SimpleTcpPduPam> pam = simplePam(conn, 65535, false);
  EXPECT_DEATH(pam->txPktIs(packetOf(pdu(20))), testing::HasSubstr("fileDesc() && \"enabled\""));
  std::string part(20, 'p');
  SocketIovec one[] = {{part.data(), part.size()}};
  EXPECT_DEATH(pam->txIovIs(one, 1), testing::HasSubstr("fileDesc() && \"enabled\""));
  pam->enabledIs(true);
  pam->maxPduLengthIs(9600);
  EXPECT_DEATH(pam->txPktIs(packetOf(pdu(9601))), testing::HasSubstr("pkt->sharedBuffer()->dataBytes() <= maxPduLength()"));
  pam->maxPduLengthIs(65535);
  sendBufferIs(conn.near(), 4096);
  pam->txPktIs(packetOf(pdu(65535)));
  ASSERT_TRUE(pam->txPktHolderShadow());
  EXPECT_DEATH(pam->txPktIs(packetOf(pdu(20))), testing::HasSubstr("!txPktHolderShadow()"));
  EXPECT_DEATH(pam->txIovIs(one, 1), testing::HasSubstr("!txPktHolderShadow()"));
  pam->cleanup();
  EXPECT_DEATH(pam->txPktIs(packetOf(pdu(20))), testing::HasSubstr("fileDesc() && \"enabled\""));
}

}  // namespace
