// The raw IPv4 module's packet paths across a veth pair between two namespaces the test
// makes: the module in "A" on rawa0 (192.0.2.1/24), its peer in "B" on rawb0 (192.0.2.2/24),
// protocol 253, the test thread in neither. What the module sends is read by tcpdump and by
// a plain raw socket on the peer; what it receives is built by scapy or sent by the peer's
// raw socket.
#include "../netns/NetnsTestSupport.h"
#include "../packet/NetTestSupport.h"
#include "IpSocketPamTestSupport.h"

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace IpSocketPamTest;
using Orvan::IpDscp;
using Orvan::IpFilter;
using Orvan::IpPktOption;
using Orvan::IpProtocolNumber;
using Orvan::IpSocketOptions;
using Orvan::IpTtl;

constexpr U32 bit(IpSocketOptions o) { return U32(o); }
IpAddr const addrA(0xC0000201);   // 192.0.2.1
IpAddr const addrA2(0xC0000203);  // 192.0.2.3, a second address of rawa0
IpAddr const addrB(0xC0000202);   // 192.0.2.2

std::string fileText(std::string const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls with a bound; never a sleep that hopes.
template <class Pred>
bool within(double seconds, Pred&& pred) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A program run in the background, its standard output and error in files of their own.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    char outPath[] = "/tmp/orvan-rawip-out-XXXXXX";
    char errPath[] = "/tmp/orvan-rawip-err-XXXXXX";
    int const out = ::mkstemp(outPath);
    int const err = ::mkstemp(errPath);
    out_ = outPath;
    err_ = errPath;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    ::close(err);
  }
  ~Background() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_.c_str());
    ::unlink(err_.c_str());
  }
  std::string out() const { return fileText(out_); }
  std::string err() const { return fileText(err_); }
  // True when it ended within the bound.
  bool finished(double seconds) {
    return pid_ > 0 && within(seconds, [&] { return done_ || (done_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_); });
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  std::string out_;
  std::string err_;
};

// Two namespaces joined by a veth pair, both ends up and addressed.
class TwoNamespaces {
 public:
  TwoNamespaces() {
    ok_ = NetnsTest::ip("netns add " + a_.name()) && NetnsTest::ip("netns add " + b_.name());
    if (!ok_) return;
    veth_ = std::make_unique<NetnsTest::VethPair>("rawa0", a_.name(), "rawb0", b_.name());
    ok_ = veth_->ok() && NetnsTest::ip("-n " + a_.name() + " addr add 192.0.2.1/24 dev rawa0") &&
          NetnsTest::ip("-n " + a_.name() + " addr add 192.0.2.3/24 dev rawa0") &&
          NetnsTest::ip("-n " + b_.name() + " addr add 192.0.2.2/24 dev rawb0") &&
          NetnsTest::ip("-n " + a_.name() + " link set rawa0 up") &&
          NetnsTest::ip("-n " + b_.name() + " link set rawb0 up") && NetnsTest::carrierSeen(a_.name(), {"rawa0"}) &&
          NetnsTest::carrierSeen(b_.name(), {"rawb0"});
  }
  bool ok() const { return ok_; }
  char const* a() const { return a_.c_str(); }
  char const* b() const { return b_.c_str(); }

 private:
  NetnsTest::ScratchNs a_{"orvra"};
  NetnsTest::ScratchNs b_{"orvrb"};
  std::unique_ptr<NetnsTest::VethPair> veth_;  // removed before the namespaces
  bool ok_ = false;
};

// A plain raw socket of protocol 253 on the peer.
class Peer {
 public:
  explicit Peer(char const* ns) : fd_(NetTest::socketIn(ns, AF_INET, SOCK_RAW | SOCK_NONBLOCK, 253)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next datagram, IPv4 header included; empty when none came in time.
  std::string receive() {
    char buf[65536];
    if (!NetTest::readable(fd_)) return {};
    ssize_t const n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  bool send(std::string const& payload, U8 tos = 0, int ttl = 64) {
    int const t = tos;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addrA.valueNbo();
    return ::setsockopt(fd_, IPPROTO_IP, IP_TOS, &t, sizeof t) == 0 &&
           ::setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
           ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(payload.size());
  }

 private:
  int fd_;
};

IpAddr sourceOf(std::string const& datagram) {
  U32 nbo = 0;
  if (datagram.size() >= 20) std::memcpy(&nbo, datagram.data() + 12, 4);
  return IpAddr::fromNbo(nbo);
}

Pkt::Ptr packetOf(std::string const& payload) {
  Pkt::Ptr const p = Orvan::globalPktManager()->newPkt();
  p->newSharedHeadData(U32(payload.size()));
  std::memcpy(p->sharedBuffer()->data(), payload.data(), payload.size());
  return p;
}

class IpSocketPamPathTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    PlatformTest::SetUp();
    nets_ = std::make_unique<TwoNamespaces>();
    ASSERT_TRUE(nets_->ok());
    peer_ = std::make_unique<Peer>(nets_->b());
    ASSERT_TRUE(peer_->ok());
    pam_ = Orvan::ipSocketPamFactory("rawPam", IpProtocolNumber::ipProtoExperimental1,
                                     Orvan::NamespaceName(nets_->a()));
    recorder_ = new Recorder(pam_);
  }
  void TearDown() override {
    recorder_ = nullptr;
    pam_ = nullptr;
    PlatformTest::TearDown();
    peer_.reset();
    nets_.reset();
  }
  void enable(U32 options = 0) {
    pam_->optionsIs(options);
    pam_->txDstIpAddrIs(addrB);
    pam_->enabledIs(true);
    recorder_->take();
  }
  bool receivedAtLeast(size_t n) {
    return KelTest::runUntil([&] { return recorder_->packets.size() >= n; });
  }
  U32 traces(int level, std::string const& text) const { return traces_->count("IpSocketPam", level, "rawPam: " + text); }
  std::string inB(std::string const& cmd) const { return std::string("ip netns exec ") + nets_->b() + " " + cmd; }

  std::unique_ptr<TwoNamespaces> nets_;
  std::unique_ptr<Peer> peer_;
  Kel::Ptr<IpSocketPam> pam_;
  Kel::Ptr<Recorder> recorder_;
};

// TOS and TTL set before enabling, the Router Alert option and the payload, as tcpdump on
// the peer decodes them.
TEST_F(IpSocketPamPathTest, WhatIsSentCarriesTheTosTtlAndRouterAlertTcpdumpSees) {
  pam_->txTOSIs(IpDscp::ipDscpEF);
  pam_->txTTLIs(IpTtl(7));
  pam_->ipPktOptionIs(IpPktOption::ipPktRouterAlert, true);
  enable();
  Background tcpdump({"ip", "netns", "exec", nets_->b(), "timeout", "60", "tcpdump", "-l", "-n", "-vv", "-X", "-c",
                      "1", "-i", "rawb0", "ip proto 253"});
  ASSERT_TRUE(within(KelTest::waitBound, [&] { return tcpdump.err().find("listening on") != std::string::npos; }))
      << tcpdump.err();
  pam_->txPktIs(packetOf("orvan-ip"));  // 8 bytes, at offsets 24..31: one line of -X
  EXPECT_EQ(pam_->txPktCount(), 1u);
  ASSERT_TRUE(tcpdump.finished(KelTest::waitBound)) << tcpdump.err();
  std::string const out = tcpdump.out();
  EXPECT_NE(out.find("tos 0xb8"), std::string::npos) << out;
  EXPECT_NE(out.find("ttl 7,"), std::string::npos) << out;
  EXPECT_NE(out.find("options (RA"), std::string::npos) << out;
  EXPECT_NE(out.find("192.0.2.1 > 192.0.2.2"), std::string::npos) << out;
  EXPECT_NE(out.find("orvan-ip"), std::string::npos) << out;
  // Nothing per packet was set: no control message.
  EXPECT_EQ(traces(8, "IP_PKTINFO option set"), 0u);
  EXPECT_EQ(traces(8, "virtual void Orvan::IpSocketPam::txPktIs(const Ptr&)Sending pkt of size 8"), 1u);
}

TEST_F(IpSocketPamPathTest, TheSourceAddressIsOverriddenForOnePacketOnly) {
  enable();
  pam_->txSrcIpAddrIs(addrA2);
  recorder_->take();
  pam_->txPktIs(packetOf("first"));
  EXPECT_EQ(pam_->txSrcIpAddr(), IpAddr());
  pam_->txPktIs(packetOf("second"));
  std::string const first = peer_->receive();
  std::string const second = peer_->receive();
  EXPECT_EQ(sourceOf(first), addrA2);
  EXPECT_EQ(first.substr(20), "first");
  EXPECT_EQ(sourceOf(second), addrA);
  EXPECT_EQ(second.substr(20), "second");
  EXPECT_EQ(recorder_->take(), (Seen{"txSrcIpAddr 0.0.0.0", "txPktCount", "txPktCount"}));
  EXPECT_EQ(traces(8, "Overriding source ip Address 192.0.2.3"), 1u);
  EXPECT_EQ(traces(8, "IP_PKTINFO option set"), 1u);
}

// The name is looked up in the module's namespace, where rawa0 exists, not in the test
// thread's, where it does not.
TEST_F(IpSocketPamPathTest, TheOutputInterfaceIsFoundInTheModulesNamespaceForOnePacket) {
  enable();
  U32 const index = U32(NetTest::ifIndex(nets_->a(), "rawa0"));
  ASSERT_GT(index, 0u);
  ASSERT_EQ(::if_nametoindex("rawa0"), 0u);  // the test thread's namespace has none
  std::string const i = std::to_string(index);
  struct Case {
    char const* name;
    char const* ifName;
    U32 ifIndex;
    Seen told;
    U32 resolved;  // "Tx IfName set to" traces
    char const* nameAfter;
  } const cases[] = {
      {"by name", "rawa0", 0, {"txIfIndex " + i, "txIfIndex 0", "txIfName ", "txPktCount"}, 1, ""},
      {"by index, the name not looked at", "nosuch0", index, {"txIfIndex 0", "txIfName ", "txPktCount"}, 0, ""},
      {"no such name: sent anyway, the name kept", "nosuch0", 0, {"txPktCount"}, 1, "nosuch0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    pam_->txIfNameIs(c.ifName);
    pam_->txIfIndexIs(c.ifIndex);
    recorder_->take();
    pam_->txPktIs(packetOf(c.name));
    EXPECT_EQ(recorder_->take(), c.told);
    EXPECT_EQ(pam_->txIfIndex(), 0u);
    EXPECT_EQ(pam_->txIfName(), c.nameAfter);
    EXPECT_EQ(traces(8, "Tx IfName set to "), c.resolved);
    EXPECT_EQ(traces(3, "Invalid txIfName supplied."), *c.nameAfter ? 1u : 0u);
    EXPECT_EQ(traces(8, "Transmitting packet through ifindex " + i), *c.nameAfter ? 0u : 1u);
    EXPECT_EQ(peer_->receive().substr(20), c.name);
  }
}

TEST_F(IpSocketPamPathTest, AFailedSendIsCountedAndConsumesThePerPacketSettings) {
  enable();
  pam_->txDstIpAddrIs(IpAddr(0xCB007101));  // 203.0.113.1: no route in A
  pam_->txSrcIpAddrIs(addrA2);
  pam_->txPktIs(packetOf("lost"));
  EXPECT_EQ(pam_->txErrors(), 1u);
  EXPECT_EQ(pam_->txPktCount(), 0u);
  EXPECT_EQ(pam_->txDrops(), 0u);
  EXPECT_EQ(pam_->txSrcIpAddr(), IpAddr());
  EXPECT_EQ(traces(2, "sendmsg failed with 101 (Network is unreachable) "), 1u);
}

// One ICMP error on a socket with ipRecvErr: the peer has no route to the destination and
// answers host unreachable. The module reads it from the socket's error queue, counts it once
// and traces what it says; the socket, ready until its error is read, then lets the loop rest
// for a second, and packets still come in.
TEST_F(IpSocketPamPathTest, AnIcmpErrorIsReadFromTheErrorQueueAndCountedOnce) {
  ASSERT_TRUE(NetTest::sh(inB("sysctl -qw net.ipv4.ip_forward=1")));
  ASSERT_TRUE(NetTest::sh(inB("ip route add unreachable 198.51.100.0/24")));
  ASSERT_TRUE(NetTest::sh(std::string("ip -n ") + nets_->a() + " route add 198.51.100.0/24 via 192.0.2.2"));
  enable(bit(IpSocketOptions::ipRecvErr));
  pam_->txDstIpAddrIs(IpAddr(0xC6336401));  // 198.51.100.1
  U32 const errors = pam_->rxErrors();
  U32 const wakeUps = pam_->readableCount();
  traces_->clear();
  pam_->txPktIs(packetOf("nowhere at all"));  // ICMP quotes 8 bytes at least, or is dropped
  std::string const said = "error queue: No route to host, origin icmp, type 3, code 1, offender 192.0.2.2, for "
                           "198.51.100.1";
  ASSERT_TRUE(KelTest::runUntil([&] { return pam_->rxErrors() != errors; }));
  KelTest::runUntil([] { return false; }, 1.0);
  EXPECT_LE(pam_->readableCount() - wakeUps, 3u);
  EXPECT_EQ(traces(2, said), 1u);
  EXPECT_EQ(pam_->rxErrors() - errors, 1u);
  EXPECT_EQ(pam_->txPktCount(), 1u);

  ASSERT_TRUE(peer_->send("after"));
  ASSERT_TRUE(receivedAtLeast(1));
  EXPECT_EQ(recorder_->packets.back().bytes.substr(20), "after");
}

// A scapy-built datagram, and a second one right behind it: every attribute at once, each
// packet's own, although all four receive options are on.
TEST_F(IpSocketPamPathTest, EveryControlMessageOfEachPacketArrives) {
  enable(bit(IpSocketOptions::ipPktInfo) | bit(IpSocketOptions::ipRecvTTL) | bit(IpSocketOptions::ipRecvTOS) |
         bit(IpSocketOptions::ipRecvOrigDstAddr));
  std::string const script =
      "from scapy.all import IP, Raw, send\n"
      "send([IP(src='192.0.2.2', dst='192.0.2.1', proto=253, tos=0x28, ttl=9)/Raw(b'x'*100),\n"
      "      IP(src='192.0.2.2', dst='192.0.2.3', proto=253, tos=0x48, ttl=33)/Raw(b'y'*10)], verbose=0)\n";
  Background scapy({"ip", "netns", "exec", nets_->b(), "/usr/bin/python3", "-c", script});
  ASSERT_TRUE(receivedAtLeast(2)) << scapy.err();
  ASSERT_TRUE(scapy.finished(KelTest::waitBound));
  U32 const index = U32(NetTest::ifIndex(nets_->a(), "rawa0"));
  auto const& p = recorder_->packets;
  ASSERT_EQ(p[0].bytes.size(), 120u);
  EXPECT_EQ(U8(p[0].bytes[0]), 0x45);
  EXPECT_EQ(p[0].bytes.substr(20), std::string(100, 'x'));
  EXPECT_EQ(p[0].ifIndex, index);
  EXPECT_EQ(p[0].src, addrB);
  EXPECT_EQ(p[0].dst, addrA);
  EXPECT_EQ(p[0].origDst, addrA);
  EXPECT_EQ(p[0].tos, 0x28);
  EXPECT_EQ(p[0].ttl, 9);
  EXPECT_EQ(p[1].bytes.size(), 30u);
  EXPECT_EQ(p[1].dst, addrA2);
  EXPECT_EQ(p[1].origDst, addrA2);
  EXPECT_EQ(p[1].tos, 0x48);
  EXPECT_EQ(p[1].ttl, 33);
  EXPECT_EQ(pam_->rxPktCount(), 2u);
  EXPECT_EQ(traces(8, "TTL of received packet is 0x21"), 1u);
  EXPECT_EQ(traces(8, "Packet arrived on interface index " + std::to_string(index) + " with destination IP of 192.0.2.3"),
            1u);
}

// tcpdump's own program for the TOS byte 0x28, attached as the receive filter.
TEST_F(IpSocketPamPathTest, AFilterFromTcpdumpPassesOnlyItsTos) {
  NetnsTest::Run const compiled = NetnsTest::run("tcpdump -y RAW -dd 'ip[1] = 0x28'");
  ASSERT_EQ(compiled.status, 0);
  U8 key = 0;
  for (auto const& line : NetnsTest::lines(compiled.out)) {
    unsigned code, jt, jf, k;
    ASSERT_EQ(std::sscanf(line.c_str(), "{ %x, %u, %u, %x },", &code, &jt, &jf, &k), 4) << line;
    pam_->rxFilterIs(key, IpFilter(U16(code), U8(jt), U8(jf), k));
    key = U8(key + 10);  // keys need not be contiguous
  }
  enable(bit(IpSocketOptions::ipAttachFilter) | bit(IpSocketOptions::ipRecvTOS));
  // In order on the wire: once the third is in, the second would have been too.
  ASSERT_TRUE(peer_->send("1", 0x28));
  ASSERT_TRUE(peer_->send("2", 0x00));
  ASSERT_TRUE(peer_->send("3", 0x28));
  ASSERT_TRUE(receivedAtLeast(2));
  KelTest::turn();
  ASSERT_EQ(recorder_->packets.size(), 2u);
  EXPECT_EQ(recorder_->packets[0].bytes.substr(20), "1");
  EXPECT_EQ(recorder_->packets[1].bytes.substr(20), "3");
  EXPECT_EQ(pam_->rxPktCount(), 2u);
}

// A datagram longer than the window is cut to it, also when the kernel reports its whole
// length; the window grows its buffer when the process's packet size is smaller.
TEST_F(IpSocketPamPathTest, TheWindowCutsLongDatagramsAndOutgrowsTheProcesssBufferSize) {
  U32 const processSize = Orvan::globalPktManager()->sharedBufferSize();
  struct Case {
    char const* name;
    U32 bufferSize;
    U32 window;
    S32 flags;
    size_t datagram;
    size_t received;
  } const cases[] = {
      {"2000 bytes, default window", processSize, 1500, 0, 2000, 1500},
      {"2000 bytes, whole length reported", processSize, 1500, MSG_TRUNC, 2000, 1500},
      {"a small window", processSize, 100, 0, 1000, 100},
      {"the process's buffers shrunk", 256, 1500, 0, 1000, 1000},
      {"a window above the buffer size", processSize, 4000, 0, 3000, 3000},
  };
  enable();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->packets.clear();
    Orvan::globalPktManager()->sharedBufferSizeIs(c.bufferSize);
    pam_->maxRxPktDataIs(c.window);
    pam_->rxFlagsIs(c.flags);
    std::string payload(c.datagram - 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    ASSERT_TRUE(peer_->send(payload));
    bool const got = receivedAtLeast(1);
    Orvan::globalPktManager()->sharedBufferSizeIs(processSize);
    ASSERT_TRUE(got);
    std::string const& b = recorder_->packets[0].bytes;
    ASSERT_EQ(b.size(), c.received);
    EXPECT_EQ(U16(U8(b[2]) << 8 | U8(b[3])), c.datagram);  // the header's total length
    EXPECT_EQ(b.substr(20), payload.substr(0, c.received - 20));
  }
  EXPECT_EQ(traces(8, "Received packet of size 2000"), 1u);  // the MSG_TRUNC case
}

}  // namespace
