// Socket options and MD5 signature keys on real sockets, read back from the kernel; the MD5
// request record byte for byte; and MD5 end to end against a peer keyed by the kernel
// interface itself.
#include <Orvan/NetnsUtils.h>
#include <Orvan/TcpFd.h>
#include <Orvan/TcpSmBase.h>

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "TestSm.h"

namespace {

using namespace Orvan;
using TcpTest::TestSm;

IpGenAddrWithMask peer(char const* text) { return IpGenAddrWithMask(Kel::String8(text)); }

int intOption(int sd, int level, int name) {
  int v = -12345;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(sd, level, name, &v, &len), 0);
  return v;
}

bool setInt(int sd, int level, int name, int v) { return ::setsockopt(sd, level, name, &v, sizeof v) == 0; }

// The three integer options of a family, in the order they are applied.
struct Family {
  char const* name;
  int domain;
  AddressFamily af;
  int level;
  int ttl, tos, minTtl;
};
Family const families[] = {
    {"ipv4", AF_INET, AddressFamily::ipv4, IPPROTO_IP, IP_TTL, IP_TOS, IP_MINTTL},
    {"ipv6", AF_INET6, AddressFamily::ipv6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, IPV6_TCLASS, IPV6_MINHOPCOUNT},
};

class TcpSocketOptionsTest : public TcpTest::SmTest {
 protected:
  void TearDown() override {
    for (int sd : sockets_) ::close(sd);
    SmTest::TearDown();
  }
  int tcpSocket(int domain) {
    int sd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(sd, 0);
    sockets_.push_back(sd);
    return sd;
  }
  Kel::Ptr<TestSm> machine(AddressFamily af) {
    Kel::Ptr<TestSm> sm = TestSm::make(wheel_, config_);
    sm->afIs(af);
    return sm;
  }
  U32 traced(char const* prefix) { return traces_->count("TcpClientServer", 8, prefix); }

  std::vector<int> sockets_;
};

// The request as the kernel reads it, written out here from the kernel's layout.
std::vector<U8> record(U16 family, std::vector<U8> const& address, U8 flags, U8 prefixLen, std::string const& key) {
  std::vector<U8> r(216, 0);
  std::memcpy(&r[0], &family, 2);
  std::memcpy(&r[family == AF_INET ? 4 : 8], address.data(), address.size());
  r[128] = flags;
  r[129] = prefixLen;
  U16 const len = U16(key.size());
  std::memcpy(&r[130], &len, 2);
  std::memcpy(&r[136], key.data(), key.size());
  return r;
}

TEST(TcpMd5Record, ByteForByte) {
  std::vector<U8> const ten1{10, 0, 0, 1};
  std::vector<U8> const ten7{10, 0, 0, 7};
  std::vector<U8> const v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<U8> const v6net{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string const key79(79, 'k');
  struct Case {
    char const* name;
    IpGenAddrWithMask peer;
    std::string key;
    int option;
    std::vector<U8> bytes;
  };
  Case const cases[] = {
      {"host", peer("10.0.0.1/32"), "secret", TCP_MD5SIG, record(AF_INET, ten1, 0, 0, "secret")},
      {"prefix", peer("10.0.0.0/24"), "secret", TCP_MD5SIG_EXT, record(AF_INET, {10, 0, 0, 0}, 1, 24, "secret")},
      {"host bits in a prefix as they stand", peer("10.0.0.7/24"), "k", TCP_MD5SIG_EXT, record(AF_INET, ten7, 1, 24, "k")},
      {"removal", peer("10.0.0.1/32"), "", TCP_MD5SIG, record(AF_INET, ten1, 0, 0, "")},
      {"prefix removal", peer("10.0.0.0/8"), "", TCP_MD5SIG_EXT, record(AF_INET, {10, 0, 0, 0}, 1, 8, "")},
      {"ipv6 host", peer("2001:db8::1/128"), "key", TCP_MD5SIG, record(AF_INET6, v6, 0, 0, "key")},
      {"ipv6 prefix", peer("2001:db8::/64"), "key", TCP_MD5SIG_EXT, record(AF_INET6, v6net, 1, 64, "key")},
      {"the longest key", peer("10.0.0.1/32"), key79, TCP_MD5SIG, record(AF_INET, ten1, 0, 0, key79)},
      {"the unspecified address is the wildcard", peer("0.0.0.0/0"), "k", TCP_MD5SIG_EXT,
       record(AF_INET, {0, 0, 0, 0}, 1, 0, "k")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    tcp_md5sig r;
    std::memset(&r, 0xA5, sizeof r);
    EXPECT_EQ(md5SigRecordIs(&r, c.peer, c.key), c.option);
    std::vector<U8> const got(reinterpret_cast<U8 const*>(&r), reinterpret_cast<U8 const*>(&r) + sizeof r);
    EXPECT_EQ(got, c.bytes);
  }
  tcp_md5sig r;
  std::memset(&r, 0xA5, sizeof r);
  EXPECT_EQ(md5SigRecordIs(&r, peer("10.0.0.1/32"), std::string(80, 'k')), -1);
  EXPECT_EQ(std::vector<U8>(reinterpret_cast<U8 const*>(&r), reinterpret_cast<U8 const*>(&r) + sizeof r),
            std::vector<U8>(216, 0))
      << "a key that does not fit leaves no byte of it";
}

// Set, cleared once, then left alone: read back from the kernel after every call.
TEST_F(TcpSocketOptionsTest, SetClearedOnceThenUntouched) {
  for (Family const& f : families) {
    SCOPED_TRACE(f.name);
    int const sd = tcpSocket(f.domain);
    Kel::Ptr<TestSm> sm = machine(f.af);
    int const defaultTtl = intOption(sd, f.level, f.ttl);

    config_->optionsIs(TcpSocketOptions::none);
    traces_->clear();
    EXPECT_EQ(sm->applySocketOptions(sd), 0);
    EXPECT_EQ(traced("Set "), 0u) << "nothing on, nothing was on";

    config_->txTtlIs(IpTtl(7));
    config_->txDsIs(IpDscp::ipDscpEF);
    config_->rxMinTtlIs(IpTtl(5));
    config_->optionsIs(TcpSocketOptions(7));
    traces_->clear();
    EXPECT_EQ(sm->applySocketOptions(sd), 0);
    EXPECT_EQ(intOption(sd, f.level, f.ttl), 7);
    EXPECT_EQ(intOption(sd, f.level, f.tos) & ~3, 184);
    EXPECT_EQ(intOption(sd, f.level, f.minTtl), 5);
    EXPECT_EQ(sm->lastOptionsApplied(), TcpSocketOptions(7));
    EXPECT_TRUE(traces_->contains("TcpClientServer", std::string("Set TxDs: af=") + f.name + " sd=" +
                                                         std::to_string(sd) + " enabled=1 txDs=ipDscpEF"));

    // Off: reset once, the configured values still shown.
    config_->optionsIs(TcpSocketOptions::none);
    traces_->clear();
    EXPECT_EQ(sm->applySocketOptions(sd), 0);
    EXPECT_EQ(intOption(sd, f.level, f.ttl), defaultTtl);
    EXPECT_EQ(intOption(sd, f.level, f.tos) & ~3, 0);
    EXPECT_EQ(intOption(sd, f.level, f.minTtl), 0);
    EXPECT_EQ(sm->lastOptionsApplied(), TcpSocketOptions::none);
    EXPECT_TRUE(traces_->contains("TcpClientServer", std::string("Set TxTtl: af=") + f.name + " sd=" +
                                                         std::to_string(sd) + " enabled=0 txTtl=7"));

    // From now on the options are the socket owner's.
    ASSERT_TRUE(setInt(sd, f.level, f.ttl, 9));
    ASSERT_TRUE(setInt(sd, f.level, f.tos, 0x20));
    ASSERT_TRUE(setInt(sd, f.level, f.minTtl, 3));
    traces_->clear();
    EXPECT_EQ(sm->applySocketOptions(sd), 0);
    EXPECT_EQ(intOption(sd, f.level, f.ttl), 9);
    EXPECT_EQ(intOption(sd, f.level, f.tos) & ~3, 0x20);
    EXPECT_EQ(intOption(sd, f.level, f.minTtl), 3);
    EXPECT_EQ(traced("Set "), 0u);
  }
}

// The kernel keeps its own ECN bits in a TCP socket's traffic class; a stored code point
// whose TOS byte has low bits (46) is accepted like any other.
TEST_F(TcpSocketOptionsTest, TrafficClassIsComparedWithoutTheEcnBits) {
  for (Family const& f : families) {
    SCOPED_TRACE(f.name);
    int const sd = tcpSocket(f.domain);
    Kel::Ptr<TestSm> sm = machine(f.af);
    config_->txDsIs(IpDscp(46));
    config_->optionsIs(TcpSocketOptions::txDs);
    EXPECT_EQ(sm->applySocketOptions(sd), 0);
    EXPECT_EQ(intOption(sd, f.level, f.tos) & ~3, 44);
    EXPECT_EQ(setSocketOptionInteger(sd, f.level, f.tos, 185, true), 0);
    // Any other option must read back exactly.
    EXPECT_EQ(setSocketOptionInteger(sd, f.level, f.ttl, 200, true), 0);
    EXPECT_EQ(setSocketOptionInteger(sd, f.level, f.ttl, 256, false), -1) << "the kernel refuses TTL 256";
    // -1 (the kernel's default) reads back as the default itself: a mismatch, never an assertion.
    errno = 0;
    EXPECT_EQ(setSocketOptionInteger(sd, f.level, f.ttl, -1, true), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

// Clearing asks no read-back: with getsockopt refused, setting fails and clearing succeeds.
TEST_F(TcpSocketOptionsTest, ClearingIsNotReadBack) {
  EXPECT_EXIT(
      {
        int const sd = ::socket(AF_INET, SOCK_STREAM, 0);
        Kel::Ptr<TestSm> sm = machine(AddressFamily::ipv4);
        config_->txTtlIs(IpTtl(9));
        config_->optionsIs(TcpSocketOptions::txTtl);
        if (!KelTest::refuseSyscall(SYS_getsockopt, EPERM)) std::_Exit(3);
        errno = 0;
        if (sm->applySocketOptions(sd) != -1 || errno != EPERM) std::_Exit(1);
        if (sm->lastOptionsApplied() != TcpSocketOptions::none) std::_Exit(4);
        sm->lastOptionsAppliedIs(TcpSocketOptions::txTtl);
        config_->optionsIs(TcpSocketOptions::none);
        std::_Exit(sm->applySocketOptions(sd) == 0 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// The first failure returns at once: what came before stays, nothing after is tried, and the
// applied set is kept.
TEST_F(TcpSocketOptionsTest, TheFirstFailureStopsTheCall) {
  int const sd = tcpSocket(AF_INET);
  Kel::Ptr<TestSm> sm = machine(AddressFamily::ipv6);  // IPv6 options on an IPv4 socket
  config_->md5AuthIs(peer("127.0.0.1/32"), "key");
  config_->rxMinTtlIs(IpTtl(5));
  config_->optionsIs(TcpSocketOptions(TcpSocketOptions::optionTxDsBit | TcpSocketOptions::optionRxMinTtlBit |
                                      TcpSocketOptions::optionMd5AuthBit));
  errno = 0;
  EXPECT_EQ(sm->applySocketOptions(sd), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(sm->lastOptionsApplied(), TcpSocketOptions::none);
  EXPECT_EQ(traced("Set TxTtl"), 0u) << "the TTL flag is clear";
  EXPECT_EQ(traced("Set TxDs"), 1u);
  EXPECT_EQ(traced("Set RxMinTtl"), 0u);
  EXPECT_EQ(traced("Set Md5Auth"), 0u);
  EXPECT_EQ(intOption(sd, IPPROTO_IP, IP_MINTTL), 0);
  bool errorLine = false;
  for (auto const& r : traces_->records("TcpClientServer"))
    if (r.level == 2 && r.text.find("<TestSm> TxDs error: af=ipv6 sd=" + std::to_string(sd) + " ") != std::string::npos)
      errorLine = true;
  EXPECT_TRUE(errorLine);
}

// Keys that break the limits never reach the kernel: the call fails with EINVAL.
TEST_F(TcpSocketOptionsTest, KeysOutsideTheLimitsAreRefused) {
  int const sd = tcpSocket(AF_INET);
  Kel::Ptr<TestSm> sm = machine(AddressFamily::ipv4);
  config_->optionsIs(TcpSocketOptions::md5Auth);
  struct Case {
    char const* name;
    std::string key;
  };
  Case const cases[] = {{"an empty key while on", ""}, {"80 bytes", std::string(80, 'x')}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    config_->md5AuthDelAll();
    config_->md5AuthIs(peer("127.0.0.1/32"), c.key);
    traces_->clear();
    errno = 0;
    EXPECT_EQ(sm->applySocketOptions(sd), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(traces_->count("TcpClientServer", 2, "Md5Auth error: Invalid argument"), 1u);
    EXPECT_EQ(sm->lastOptionsApplied(), TcpSocketOptions::none);
  }
  errno = 0;
  EXPECT_EQ(setSockMd5AuthOption(sd, peer("127.0.0.1/32"), std::string(80, 'x')), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(setSockMd5AuthOption(sd, peer("127.0.0.1/32"), std::string(79, 'x')), 0);
}

// One request per entry; switched off, both keys go; removing what is not there succeeds.
TEST_F(TcpSocketOptionsTest, KeysInstalledAndRemovedPerEntry) {
  int const sd = tcpSocket(AF_INET);
  Kel::Ptr<TestSm> sm = machine(AddressFamily::ipv4);
  EXPECT_EQ(setSockMd5AuthOption(sd, peer("127.0.0.9/32"), ""), 0) << "no key there is what removal asks for";
  config_->md5AuthIs(peer("127.0.0.1/32"), "first");
  config_->md5AuthIs(peer("10.1.0.0/16"), "second");
  config_->optionsIs(TcpSocketOptions::md5Auth);
  traces_->clear();
  EXPECT_EQ(sm->applySocketOptions(sd), 0);
  EXPECT_EQ(traced("Set Md5Auth: sd="), 2u);
  EXPECT_TRUE(traces_->contains("TcpClientServer", "Set Md5Auth: sd=" + std::to_string(sd) + " 10.1.0.0/16"));
  // The kernel holds both: removing each by hand succeeds once.
  config_->optionsIs(TcpSocketOptions::none);
  traces_->clear();
  EXPECT_EQ(sm->applySocketOptions(sd), 0);
  EXPECT_EQ(traced("Set Md5Auth: sd="), 2u);
  traces_->clear();
  EXPECT_EQ(sm->applySocketOptions(sd), 0);
  EXPECT_EQ(traced("Set Md5Auth: sd="), 0u) << "off and was off";
  // A peer of the other family is the kernel's to refuse.
  EXPECT_EQ(setSockMd5AuthOption(sd, peer("::1/128"), "k"), -1);
  EXPECT_EQ(traces_->count("TcpClientServer", 2, "Md5Auth error: "), 1u);
}

// A python3 client that keys its own socket through TCP_MD5SIG: "ok" when its connect is
// answered within 300 ms.
bool md5Connect(U16 port, std::string const& key) {
  std::string const script =
      "import socket,struct,sys\n"
      "port=int(sys.argv[1]); key=sys.argv[2].encode()\n"
      "s=socket.socket()\n"
      "if key:\n"
      "  a=struct.pack('=H',socket.AF_INET)+struct.pack('!H',0)+socket.inet_aton('127.0.0.1')\n"
      "  s.setsockopt(6,14,a.ljust(128,b'\\0')+struct.pack('=BBHI',0,0,len(key),0)+key.ljust(80,b'\\0'))\n"
      "s.settimeout(0.3)\n"
      "try:\n"
      "  s.connect(('127.0.0.1',port)); print('ok')\n"
      "except OSError: print('fail')\n";
  return TcpTest::shOut("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" " + std::to_string(port) +
                        " '" + key + "'") == "ok\n";
}

TEST_F(TcpSocketOptionsTest, Md5EndToEndAgainstAKernelKeyedPeer) {
  std::string const key = "tcp-md5-e2e-key";
  for (char const* entry : {"127.0.0.1/32", "127.0.0.0/8"}) {
    SCOPED_TRACE(entry);
    Kel::Ptr<TcpFd> listener = TcpFd::socket(AddressFamily::ipv4, DEFAULT_NS);
    ASSERT_TRUE(listener);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener->sd(), reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listener->sd(), 8), 0);
    ::getsockname(listener->sd(), reinterpret_cast<sockaddr*>(&a), &len);
    U16 const port = ntohs(a.sin_port);

    config_->md5AuthDelAll();
    config_->md5AuthIs(peer(entry), key);
    config_->optionsIs(TcpSocketOptions::md5Auth);
    Kel::Ptr<TestSm> sm = machine(AddressFamily::ipv4);
    ASSERT_EQ(sm->applySocketOptions(listener->sd()), 0);

    EXPECT_TRUE(md5Connect(port, key));
    EXPECT_FALSE(md5Connect(port, "another-key"));
    EXPECT_FALSE(md5Connect(port, ""));
  }
  // No trace of any level carries the key.
  for (auto const& r : traces_->records()) EXPECT_EQ(r.text.find(key), std::string::npos) << r.text;
}

}  // namespace
