// The raw IPv4 module's attributes and its socket's life cycle, on real sockets of protocol
// 253 in the test program's own namespace: every option as the kernel reads it back after
// enabling and after each live change, the receive filter, the forced receive buffer, the
// packet option, TOS and TTL, and every set-up failure leaving nothing open.
#include "IpSocketPamTestSupport.h"

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Orvan/NetnsUtils.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace IpSocketPamTest;
using Orvan::IpDscp;
using Orvan::IpFilter;
using Orvan::IpPktOption;
using Orvan::IpProtocolNumber;
using Orvan::IpSocketOptions;
using Orvan::IpTtl;

constexpr U32 bit(IpSocketOptions o) { return U32(o); }
constexpr U32 rxBufForced = 100000;  // the kernel keeps twice what it is given
// A program that keeps every packet whole.
sock_filter const acceptAll = {BPF_RET | BPF_K, 0, 0, 0x40000};

class IpSocketPamTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    descriptorsAtStart_ = KelTest::openDescriptors();
    make();
  }
  void TearDown() override {
    recorder_ = nullptr;
    pam_ = nullptr;
    EXPECT_EQ(KelTest::openDescriptors(), descriptorsAtStart_);
    PlatformTest::TearDown();
  }
  void make(char const* ns = Orvan::DEFAULT_NS) {
    recorder_ = nullptr;
    pam_ = Orvan::ipSocketPamFactory("rawPam", IpProtocolNumber::ipProtoExperimental1, Orvan::NamespaceName(ns));
    recorder_ = new Recorder(pam_);
    recorder_->drain = false;
  }
  int fd() const { return descriptorOf(*pam_); }
  U32 traces(int level, std::string const& text) const { return traces_->count("IpSocketPam", level, "rawPam: " + text); }

  int descriptorsAtStart_ = 0;
  Kel::Ptr<IpSocketPam> pam_;
  Kel::Ptr<Recorder> recorder_;
};

TEST_F(IpSocketPamTest, StartsDisabledWithTheDefaults) {
  EXPECT_EQ(pam_->name(), "rawPam");
  EXPECT_EQ(pam_->protocol(), IpProtocolNumber::ipProtoExperimental1);
  EXPECT_EQ(pam_->netNs().value(), Orvan::DEFAULT_NS);
  EXPECT_FALSE(pam_->enabled());
  EXPECT_FALSE(pam_->fileDesc());
  EXPECT_FALSE(pam_->fdSm());
  EXPECT_EQ(pam_->options(), 0u);
  EXPECT_EQ(pam_->txTOS(), IpDscp::ipDscpCS0);
  EXPECT_EQ(pam_->txTTL(), IpTtl(0));
  EXPECT_EQ(pam_->maxRxPktData(), 1500u);
  EXPECT_EQ(pam_->rxFilter(9), IpFilter());
  EXPECT_FALSE(pam_->ipPktOption(IpPktOption::ipPktRouterAlert));
  EXPECT_EQ(IpSocketPam::typeInfo().attr("rxFilter")->id, IpSocketPam::rxFilterId);
  EXPECT_EQ(IpSocketPam::rxFilterId - IpSocketPam::protocolId, 21u);
}

// A plain setter stores and tells only a different value; the first value of each case is
// new, the second the same again.
TEST_F(IpSocketPamTest, SettersTellOnlyAChange) {
  struct Case {
    char const* name;
    std::function<void()> set;
    Seen told;
  };
  Case const cases[] = {
      {"txIfName", [&] { pam_->txIfNameIs("eth7"); }, {"txIfName eth7"}},
      {"txIfIndex", [&] { pam_->txIfIndexIs(7); }, {"txIfIndex 7"}},
      {"txTOS (disabled: handler only)", [&] { pam_->txTOSIs(IpDscp::ipDscpEF); }, {"txTOS"}},
      {"txTTL (disabled: handler only)", [&] { pam_->txTTLIs(IpTtl(7)); }, {"txTTL"}},
      {"txSrcIpAddr", [&] { pam_->txSrcIpAddrIs(IpAddr(0xC0000201)); }, {"txSrcIpAddr 192.0.2.1"}},
      {"txDstIpAddr", [&] { pam_->txDstIpAddrIs(IpAddr(0xC0000202)); }, {"txDstIpAddr"}},
      {"txFlags", [&] { pam_->txFlagsIs(MSG_DONTROUTE); }, {"txFlags"}},
      {"txPktCount", [&] { pam_->txPktCountIs(5); }, {"txPktCount"}},
      {"maxRxPktData", [&] { pam_->maxRxPktDataIs(9000); }, {"maxRxPktData"}},
      {"rxIfIndex", [&] { pam_->rxIfIndexIs(3); }, {"rxIfIndex"}},
      {"rxDstIpAddr", [&] { pam_->rxDstIpAddrIs(IpAddr(1)); }, {"rxDstIpAddr"}},
      {"rxOrigDstIpAddr", [&] { pam_->rxOrigDstIpAddrIs(IpAddr(1)); }, {"rxOrigDstIpAddr"}},
      {"rxTOS", [&] { pam_->rxTOSIs(0x28); }, {"rxTOS"}},
      {"rxTTL", [&] { pam_->rxTTLIs(9); }, {"rxTTL"}},
      {"rxSrcIpAddr", [&] { pam_->rxSrcIpAddrIs(IpAddr(1)); }, {"rxSrcIpAddr"}},
      {"rxFlags", [&] { pam_->rxFlagsIs(MSG_TRUNC); }, {"rxFlags"}},
      {"rxBuf", [&] { pam_->rxBufIs(65536); }, {"rxBuf"}},
      {"rxPktCount", [&] { pam_->rxPktCountIs(2); }, {"rxPktCount"}},
      // No notification for the module's own two operations.
      {"options", [&] { pam_->optionsIs(bit(IpSocketOptions::ipPktInfo)); }, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    c.set();
    EXPECT_EQ(recorder_->take(), c.told);
  }
  EXPECT_EQ(pam_->options(), bit(IpSocketOptions::ipPktInfo));
  EXPECT_EQ(pam_->txPktCountInc(2), 7u);
  EXPECT_EQ(pam_->rxPktCountInc(0), 2u);
  EXPECT_EQ(recorder_->take(), (Seen{"txPktCount"}));
  // The handlers ran on a disabled module: traced, no socket call.
  EXPECT_EQ(traces(8, "void Orvan::IpSocketPam::handleTxTos() const"), 1u);
  EXPECT_EQ(traces(8, "TOS="), 0u);
  EXPECT_EQ(traces(8, "Set TTL="), 0u);
}

TEST_F(IpSocketPamTest, CollectionsTellEachKeyAndKeepTheFilterInKeyOrder) {
  IpFilter const f(0x06, 0, 0, 0x40000);
  for (U8 key : {U8(200), U8(3), U8(7)}) pam_->rxFilterIs(key, f);
  pam_->rxFilterIs(7, f);  // equal: nothing
  std::string keys;
  for (auto it = pam_->rxFilterIter(); it.valid(); ++it) keys += std::to_string(it.key()) + " ";
  EXPECT_EQ(keys, "3 7 200 ");
  EXPECT_EQ(pam_->rxFilterDel(9), IpFilter());  // absent: zero, nobody told
  EXPECT_EQ(pam_->rxFilterDel(200), f);
  pam_->rxFilterDelAll();
  EXPECT_EQ(recorder_->take(),
            (Seen{"rxFilter 200", "rxFilter 3", "rxFilter 7", "rxFilter 200", "rxFilter 3", "rxFilter 7"}));

  auto const ra = IpPktOption::ipPktRouterAlert;
  pam_->ipPktOptionIs(ra, true);
  pam_->ipPktOptionIs(ra, true);
  pam_->ipPktOptionIs(ra, false);  // an entry holding false
  EXPECT_FALSE(pam_->ipPktOptionDel(ra));
  EXPECT_FALSE(pam_->ipPktOptionDel(ra));  // absent: nothing
  pam_->ipPktOptionIs(ra, true);
  pam_->ipPktOptionDelAll();
  EXPECT_EQ(recorder_->take(), (Seen{"ipPktOption ipPktRouterAlert", "ipPktOption ipPktRouterAlert",
                                     "ipPktOption ipPktRouterAlert", "ipPktOption ipPktRouterAlert",
                                     "ipPktOption ipPktRouterAlert"}));
}

TEST_F(IpSocketPamTest, TheDescriptorActivityIsOneOwnedChild) {
  Kel::Ptr<Kel::FileDescriptor> const first = pam_->fileDescNew("first");
  EXPECT_EQ(first->parent(), pam_.ptr());
  try {
    pam_->fileDescNew("second");
    ADD_FAILURE() << "a second activity made";
  } catch (Kel::NameInUseException const& e) {
    EXPECT_STREQ(e.what(), "fileDesc");
  }
  EXPECT_EQ(pam_->fileDescIs("first"), first);
  EXPECT_NE(pam_->fileDescIs("other"), first);
  EXPECT_TRUE(pam_->fileDescDel());
  EXPECT_FALSE(pam_->fileDescDel());
  EXPECT_EQ(recorder_->take(), (Seen{"fileDesc set", "fileDesc set", "fileDesc gone"}));
}

// Users try a read and a send at the first readiness reports, as they do on every module.
struct FirstTry : IpSocketPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::string read;
  void onReadableCount() override {
    if (Pkt::Ptr p = notifier()->rxPkt()) read = bytesOf(*p);
  }
  void onWritableCount() override {
    Pkt::Ptr const p = Orvan::globalPktManager()->newPkt();
    p->newSharedHeadData(4);
    std::memcpy(p->sharedBuffer()->data(), "ping", 4);
    const_cast<IpSocketPam*>(notifier())->txPktIs(p);
  }
};

TEST_F(IpSocketPamTest, TheFirstReadinessReportsFindTheSocketOpen) {
  KELTEST_NEED_SANDBOX();
  pam_->txDstIpAddrIs(IpAddr(0x7F000001));
  Kel::Ptr<FirstTry> const user = new FirstTry(pam_);
  pam_->enabledIs(true);
  EXPECT_EQ(pam_->rxErrors(), 1u);  // the read found nothing yet: EAGAIN
  EXPECT_EQ(pam_->txPktCount(), 1u);
  // The module hears its own datagram on the loopback device.
  ASSERT_TRUE(KelTest::runUntil([&] { return !user->read.empty(); }));
  EXPECT_EQ(user->read.substr(20), "ping");
  pam_->enabledIs(false);
}

TEST_F(IpSocketPamTest, EnablingOpensOneSocketAndDisablingClosesIt) {
  KELTEST_NEED_SANDBOX();
  int const before = KelTest::openDescriptors();
  pam_->enabledIs(true);
  pam_->enabledIs(true);
  ASSERT_TRUE(pam_->enabled());
  EXPECT_EQ(KelTest::openDescriptors(), before + 1);
  ASSERT_TRUE(pam_->fileDesc());
  EXPECT_EQ(pam_->fileDesc()->name(), "rawPam");
  EXPECT_TRUE(pam_->fileDesc()->nonBlocking());
  EXPECT_TRUE(pam_->fdSm());
  EXPECT_EQ(intOption(fd(), SOL_SOCKET, SO_TYPE), SOCK_RAW);
  EXPECT_EQ(intOption(fd(), SOL_SOCKET, SO_PROTOCOL), 253);
  // The new state machine raises both counters once; enabling itself tells nobody.
  EXPECT_EQ(recorder_->take(), (Seen{"fileDesc set", "readableCount", "writableCount"}));
  EXPECT_EQ(traces(3, "IpSocketPam not enabled. Aborting action"), 0u);
  EXPECT_EQ(traces(8, "Socket fd is " + std::to_string(fd())), 1u);

  pam_->enabledIs(false);
  pam_->enabledIs(false);
  EXPECT_FALSE(pam_->enabled());
  EXPECT_FALSE(pam_->fileDesc());
  EXPECT_FALSE(pam_->fdSm());
  EXPECT_EQ(KelTest::openDescriptors(), before);
  EXPECT_EQ(recorder_->take(), (Seen{"fileDesc gone"}));
  EXPECT_EQ(traces(8, "virtual void Orvan::IpSocketPam::enabledIs(bool)( 1 )"), 2u);
  EXPECT_EQ(traces(8, "virtual void Orvan::IpSocketPam::enabledIs(bool)( 0 )"), 2u);

  // A receive on a disabled module: traced, nothing counted.
  EXPECT_FALSE(pam_->rxPkt());
  EXPECT_EQ(traces(3, "IpSocketPam not enabled. Aborting action"), 1u);
  EXPECT_EQ(pam_->rxErrors(), 0u);

  // Destroying an enabled module closes its socket.
  pam_->enabledIs(true);
  make();
  EXPECT_EQ(KelTest::openDescriptors(), before);
}

// Each socket-option bit, how the kernel reads its state back, and how a test forces that
// state behind the module's back.
struct BitCase {
  char const* name;
  IpSocketOptions bit;
  std::function<bool(int)> on;
  std::function<bool(int, bool)> force;
};

BitCase ipBit(char const* name, IpSocketOptions b, int option) {
  return {name, b, [option](int fd) { return intOption(fd, IPPROTO_IP, option) == 1; },
          [option](int fd, bool on) { return setIntOption(fd, IPPROTO_IP, option, on ? 1 : 0); }};
}

std::vector<BitCase> const& bitCases() {
  static std::vector<BitCase> const cases = {
      ipBit("ipFreeBind", IpSocketOptions::ipFreeBind, IP_FREEBIND),
      ipBit("ipHdrIncl", IpSocketOptions::ipHdrIncl, IP_HDRINCL),
      ipBit("ipMulticastLoop", IpSocketOptions::ipMulticastLoop, IP_MULTICAST_LOOP),
      ipBit("ipPktInfo", IpSocketOptions::ipPktInfo, IP_PKTINFO),
      ipBit("ipRecvErr", IpSocketOptions::ipRecvErr, IP_RECVERR),
      ipBit("ipRecvOrigDstAddr", IpSocketOptions::ipRecvOrigDstAddr, IP_RECVORIGDSTADDR),
      ipBit("ipRecvTOS", IpSocketOptions::ipRecvTOS, IP_RECVTOS),
      ipBit("ipRecvTTL", IpSocketOptions::ipRecvTTL, IP_RECVTTL),
      ipBit("ipRouterAlert", IpSocketOptions::ipRouterAlert, IP_ROUTER_ALERT),
      ipBit("ipTransparent", IpSocketOptions::ipTransparent, IP_TRANSPARENT),
      {"ipAttachFilter", IpSocketOptions::ipAttachFilter, [](int fd) { return !filterProgram(fd).empty(); },
       [](int fd, bool on) {
         sock_filter program[] = {acceptAll, acceptAll};  // two: not the module's one
         sock_fprog const fprog{2, program};
         return on ? ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) == 0
                   : setIntOption(fd, SOL_SOCKET, SO_DETACH_FILTER, 0);
       }},
      {"ipRcvBuf", IpSocketOptions::ipRcvBuf,
       [](int fd) { return intOption(fd, SOL_SOCKET, SO_RCVBUF) == int(2 * rxBufForced); },
       [](int fd, bool on) { return setIntOption(fd, SOL_SOCKET, SO_RCVBUFFORCE, on ? int(rxBufForced) : 0); }},
  };
  return cases;
}

U32 allBits() {
  U32 all = 0;
  for (auto const& c : bitCases()) all |= bit(c.bit);
  return all;
}

TEST_F(IpSocketPamTest, EnablingAppliesEveryBitAndSwitchesMulticastLoopOffExplicitly) {
  KELTEST_NEED_SANDBOX();
  struct Case {
    char const* name;
    U32 options;
  } const cases[] = {{"every bit", allBits()}, {"none", 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    pam_->rxFilterIs(0, IpFilter(acceptAll.code, 0, 0, acceptAll.k));
    pam_->rxBufIs(rxBufForced);
    recorder_->take();
    pam_->optionsIs(c.options);
    EXPECT_EQ(recorder_->take(), Seen{});  // stored only
    pam_->enabledIs(true);
    ASSERT_TRUE(pam_->enabled());
    for (auto const& b : bitCases()) EXPECT_EQ(b.on(fd()), (c.options & bit(b.bit)) != 0) << b.name;
    EXPECT_EQ(traces(8, "Options passed in is 0x" + (std::stringstream() << std::hex << c.options).str()), 1u);
    pam_->enabledIs(false);
  }
}

// Each bit turned on and then off again, one at a time, while every other option is forced
// behind the module's back to the opposite of what the module set: only the changed bit may
// move. The step without a change touches nothing.
TEST_F(IpSocketPamTest, LiveChangesTouchOnlyTheChangedBits) {
  KELTEST_NEED_SANDBOX();
  pam_->rxFilterIs(0, IpFilter(acceptAll.code, 0, 0, acceptAll.k));
  pam_->rxBufIs(rxBufForced);
  pam_->enabledIs(true);
  ASSERT_TRUE(pam_->enabled());
  auto const& cases = bitCases();
  auto step = [&](BitCase const* changed) {
    U32 const was = pam_->options();
    for (auto const& c : cases) {
      if (&c == changed) continue;
      ASSERT_TRUE(c.force(fd(), !(was & bit(c.bit)))) << "forcing " << c.name;
    }
    U32 const now = changed ? was ^ bit(changed->bit) : was;
    pam_->optionsIs(now);
    EXPECT_EQ(pam_->options(), now);
    for (auto const& c : cases) {
      bool const expected = &c == changed ? (now & bit(c.bit)) != 0 : !(was & bit(c.bit));
      EXPECT_EQ(c.on(fd()), expected) << c.name;
    }
    for (auto const& c : cases) {
      if (&c == changed) continue;
      ASSERT_TRUE(c.force(fd(), now & bit(c.bit))) << "restoring " << c.name;
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(pass ? "clearing " : "setting ") + c.name);
      step(&c);
    }
  }
  SCOPED_TRACE("no change");
  step(nullptr);
  EXPECT_EQ(traces(8, "virtual void Orvan::IpSocketPam::optionsIs(U32)changedOptions=0"), 1u);
}

TEST_F(IpSocketPamTest, TheFilterIsAttachedInKeyOrderAndClearingTheBitEmptiesIt) {
  KELTEST_NEED_SANDBOX();
  U32 const filter = bit(IpSocketOptions::ipAttachFilter);
  pam_->enabledIs(true);
  // Set with nothing to attach: refused, options as they were.
  try {
    pam_->optionsIs(filter);
    ADD_FAILURE() << "an empty filter attached";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), EINVAL);
    EXPECT_EQ(e.text(), "SO_ATTACH_FILTER option must be supplied with a valid filter");
  }
  EXPECT_EQ(pam_->options(), 0u);

  // tcpdump -y RAW -dd 'ip[1] = 0x28', its jump offsets counting positions in the packed array.
  IpFilter const program[] = {IpFilter(0x30, 0, 0, 1), IpFilter(0x15, 0, 1, 0x28), IpFilter(0x06, 0, 0, 0x40000),
                              IpFilter(0x06, 0, 0, 0)};
  pam_->rxFilterIs(200, program[2]);
  pam_->rxFilterIs(3, program[0]);
  pam_->rxFilterIs(255, program[3]);
  pam_->rxFilterIs(7, program[1]);
  pam_->optionsIs(filter);
  auto const attached = filterProgram(fd());
  ASSERT_EQ(attached.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attached[i].code, program[i].code());
    EXPECT_EQ(attached[i].jt, program[i].jt());
    EXPECT_EQ(attached[i].jf, program[i].jf());
    EXPECT_EQ(attached[i].k, program[i].k());
  }
  std::string const sig = "virtual void Orvan::IpSocketPam::optionsIs(U32)";
  EXPECT_EQ(traces(8, sig + "Filter is: "), 1u);
  EXPECT_EQ(traces(8, sig + "Filter[1] is code: 15 jt: 0 jf: 1 k: 28"), 1u);

  // A changed program alone does not reach the socket.
  pam_->rxFilterDel(7);
  EXPECT_EQ(filterProgram(fd()).size(), 4u);

  recorder_->take();
  pam_->optionsIs(0);
  EXPECT_EQ(recorder_->take(), (Seen{"rxFilter 3", "rxFilter 200", "rxFilter 255"}));
  EXPECT_EQ(pam_->rxFilters(), 0u);
  EXPECT_TRUE(filterProgram(fd()).empty());
}

TEST_F(IpSocketPamTest, TheReceiveBufferIsForcedAndClearedToTheKernelsMinimum) {
  KELTEST_NEED_SANDBOX();
  int const reference = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 253);
  ASSERT_GE(reference, 0);
  ASSERT_TRUE(setIntOption(reference, SOL_SOCKET, SO_RCVBUFFORCE, 0));
  int const minimum = intOption(reference, SOL_SOCKET, SO_RCVBUF);
  ::close(reference);

  pam_->enabledIs(true);
  int const byDefault = intOption(fd(), SOL_SOCKET, SO_RCVBUF);
  pam_->rxBufIs(rxBufForced);  // alone: nothing on the socket
  EXPECT_EQ(intOption(fd(), SOL_SOCKET, SO_RCVBUF), byDefault);
  pam_->optionsIs(bit(IpSocketOptions::ipRcvBuf));
  EXPECT_EQ(intOption(fd(), SOL_SOCKET, SO_RCVBUF), int(2 * rxBufForced));
  pam_->optionsIs(0);
  EXPECT_EQ(intOption(fd(), SOL_SOCKET, SO_RCVBUF), minimum);
  EXPECT_LT(minimum, byDefault);
}

TEST_F(IpSocketPamTest, ThePacketOptionReachesTheSocketAtOnceAndAtEnabling) {
  KELTEST_NEED_SANDBOX();
  auto const ra = IpPktOption::ipPktRouterAlert;
  std::string const routerAlert("\x94\x04\x00\x00", 4);
  pam_->enabledIs(true);
  EXPECT_EQ(ipOptions(fd()), "");
  pam_->ipPktOptionIs(ra, true);
  EXPECT_EQ(ipOptions(fd()), routerAlert);
  pam_->ipPktOptionIs(ra, false);
  EXPECT_EQ(ipOptions(fd()), "");
  EXPECT_EQ(pam_->ipPktOptionIter().key(), ra);  // the entry stays
  pam_->ipPktOptionIs(ra, true);
  pam_->ipPktOptionDel(ra);
  EXPECT_EQ(ipOptions(fd()), "");

  struct Case {
    char const* name;
    U32 options;
    std::string expected;
  } const cases[] = {{"enabled with the option", 0, routerAlert},
                     {"own headers: no option put on", bit(IpSocketOptions::ipHdrIncl), ""}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    pam_->ipPktOptionIs(ra, true);
    pam_->optionsIs(c.options);
    pam_->enabledIs(true);
    EXPECT_EQ(ipOptions(fd()), c.expected);
  }
}

TEST_F(IpSocketPamTest, TosAndTtlAreAppliedByEnablingAndAtOnceWhileEnabled) {
  KELTEST_NEED_SANDBOX();
  // Nothing set: enabling makes neither call and the kernel keeps its defaults.
  pam_->enabledIs(true);
  EXPECT_EQ(intOption(fd(), IPPROTO_IP, IP_TOS), 0);
  EXPECT_EQ(intOption(fd(), IPPROTO_IP, IP_TTL), 64);
  EXPECT_EQ(traces(8, "TOS="), 0u);
  EXPECT_EQ(traces(8, "Set TTL="), 0u);

  make();
  pam_->txTOSIs(IpDscp::ipDscpEF);
  pam_->txTTLIs(IpTtl(7));
  pam_->enabledIs(true);
  EXPECT_EQ(intOption(fd(), IPPROTO_IP, IP_TOS), 184);
  EXPECT_EQ(intOption(fd(), IPPROTO_IP, IP_TTL), 7);
  recorder_->take();
  pam_->txTOSIs(IpDscp::ipDscpAF11);
  pam_->txTTLIs(IpTtl(200));
  EXPECT_EQ(intOption(fd(), IPPROTO_IP, IP_TOS), 40);
  EXPECT_EQ(intOption(fd(), IPPROTO_IP, IP_TTL), 200);
  EXPECT_EQ(recorder_->take(), (Seen{"txTOS", "txTTL"}));
  EXPECT_EQ(traces(8, "TOS=40"), 1u);
  EXPECT_EQ(traces(8, "Set TTL=200"), 1u);
}

// Every failing set-up step closes the socket and leaves the module as it was: disabled, no
// activity, no state machine, no descriptor more. Each runs in a child, some with a
// capability withdrawn or a system call refused.
TEST_F(IpSocketPamTest, ASetUpFailureLeavesNothingOpen) {
  KELTEST_NEED_SANDBOX();
  struct Case {
    char const* name;
    char const* ns;
    std::function<bool()> prepare;  // in the child, before the module is made
    std::function<void(IpSocketPam&)> configure;
    int err;
    char const* text;
    U32 optionTraces = 0;  // refused IP_OPTIONS, only traced
  };
  auto nothing = [] { return true; };
  auto refuseSetsockopt = [] { return KelTest::refuseSyscall(SYS_setsockopt, EACCES); };
  Case const cases[] = {
      {"no such namespace", "orvnosuchns", nothing, [](IpSocketPam&) {}, ENOENT, "socket"},
      {"filter bit without a program", Orvan::DEFAULT_NS, nothing,
       [](IpSocketPam& m) { m.optionsIs(bit(IpSocketOptions::ipAttachFilter)); }, EINVAL,
       "SO_ATTACH_FILTER option must be supplied with a valid filter"},
      {"forced buffer without CAP_NET_ADMIN", Orvan::DEFAULT_NS, [] { return dropEffectiveCapability(CAP_NET_ADMIN); },
       [](IpSocketPam& m) {
         m.rxBufIs(rxBufForced);
         m.optionsIs(bit(IpSocketOptions::ipRcvBuf) | bit(IpSocketOptions::ipPktInfo));
       },
       EPERM, "setsockopt(SO_RCVBUFFORCE)"},
      // Multicast loopback is the first step that throws; a new socket is given IP options
      // only when there are some.
      {"every setsockopt refused, Router Alert on", Orvan::DEFAULT_NS, refuseSetsockopt,
       [](IpSocketPam& m) { m.ipPktOptionIs(IpPktOption::ipPktRouterAlert, true); }, EACCES,
       "setsockopt(IP_MULTICAST_LOOP)", 1},
      {"every setsockopt refused, no packet option", Orvan::DEFAULT_NS, refuseSetsockopt, [](IpSocketPam&) {},
       EACCES, "setsockopt(IP_MULTICAST_LOOP)", 0},
      // A TTL set while disabled goes on after the TOS; its refusal fails the set-up like any step.
      {"TTL refused", Orvan::DEFAULT_NS, [] { return KelTest::refuseSockOpt(IPPROTO_IP, IP_TTL, EACCES); },
       [](IpSocketPam& m) {
         m.txTOSIs(IpDscp::ipDscpEF);
         m.txTTLIs(IpTtl(9));
       },
       EACCES, "setsockopt(IP_TTL)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    int const rc = KelTest::inChild([&] {
      if (!c.prepare()) return 1;
      int const before = KelTest::openDescriptors();
      make(c.ns);
      c.configure(*pam_);
      recorder_->take();
      try {
        pam_->enabledIs(true);
        return 2;
      } catch (Kel::ErrnoException const& e) {
        if (e.errnoValue() != c.err) return 3;
        if (e.text() != c.text) return 4;
      }
      if (pam_->enabled() || pam_->fileDesc() || pam_->fdSm()) return 5;
      if (KelTest::openDescriptors() != before) return 6;
      for (auto const& s : recorder_->seen)
        if (s.rfind("fileDesc", 0) != 0) return 7;  // only the activity's coming and going
      if (traces(2, "Error while setting socket option ") != c.optionTraces) return 8;
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(traces(8, "Socket fd is"), 0u);
}

// On an open socket: a refused TOS or TTL throws with the value stored and nobody told; a
// refused packet option is only traced; a refused live change keeps the old options.
TEST_F(IpSocketPamTest, RefusalsOnAnOpenSocket) {
  KELTEST_NEED_SANDBOX();
  int const rc = KelTest::inChild([&] {
    pam_->enabledIs(true);
    recorder_->take();
    if (!KelTest::refuseSyscall(SYS_setsockopt, EACCES)) return 1;
    auto refusedWith = [](char const* text, std::function<void()> const& f) {
      try {
        f();
      } catch (Kel::ErrnoException const& e) {
        return e.errnoValue() == EACCES && e.text() == text;
      }
      return false;
    };
    if (!refusedWith("setsockopt(IP_TOS)", [&] { pam_->txTOSIs(IpDscp::ipDscpEF); })) return 2;
    if (pam_->txTOS() != IpDscp::ipDscpEF) return 3;
    if (!refusedWith("setsockopt(IP_TTL)", [&] { pam_->txTTLIs(IpTtl(9)); })) return 4;
    if (pam_->txTTL() != IpTtl(9)) return 5;
    if (!recorder_->take().empty()) return 6;
    U32 const live = bit(IpSocketOptions::ipRecvTTL) | bit(IpSocketOptions::ipPktInfo);
    if (!refusedWith("setsockopt(IP_PKTINFO)", [&] { pam_->optionsIs(live); })) return 7;
    if (pam_->options() != 0) return 8;
    pam_->ipPktOptionIs(IpPktOption::ipPktRouterAlert, true);
    if (!pam_->ipPktOption(IpPktOption::ipPktRouterAlert)) return 9;
    if (recorder_->take() != Seen{"ipPktOption ipPktRouterAlert"}) return 10;
    if (traces(2, "Error while setting socket option Permission denied") != 1) return 11;
    pam_->enabledIs(false);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(IpSocketPamTest, ReceiveFailuresAreCountedAndOnlyRealOnesTraced) {
  KELTEST_NEED_SANDBOX();
  pam_->enabledIs(true);
  recorder_->take();
  // Nothing queued: EAGAIN, counted without a trace.
  EXPECT_FALSE(pam_->rxPkt());
  EXPECT_EQ(pam_->rxErrors(), 1u);
  EXPECT_EQ(pam_->rxPktCount(), 0u);
  EXPECT_EQ(traces_->count("IpSocketPam", 2), 0u);
  EXPECT_EQ(recorder_->take(), (Seen{"rxErrors"}));
  int const rc = KelTest::inChild([&] {
    if (!KelTest::refuseSyscall(SYS_recvmsg, EIO)) return 1;
    if (pam_->rxPkt()) return 2;
    if (pam_->rxErrors() != 2 || pam_->rxPktCount() != 0) return 3;
    if (traces(2, "recvmsg failed with 5 (Input/output error) ") != 1) return 4;
    pam_->enabledIs(false);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

using IpSocketPamDeathTest = IpSocketPamTest;

TEST_F(IpSocketPamDeathTest, BrokenPreconditionsStopTheProcess) {
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  EXPECT_DEATH(pam_->txPktIs(pkt), "Assertion failed: IpSocketPam: enabled\\(\\)");
  EXPECT_DEATH(pam_->txPktIs(nullptr), "Assertion failed: IpSocketPam: pkt != __null");
  if (!KelTest::inNetSandbox()) return;
  // Enabled, but the activity taken away behind the module's back.
  EXPECT_DEATH(
      {
        pam_->enabledIs(true);
        pam_->fileDescDel();
        pam_->enabledIs(false);
      },
      "Assertion failed: IpSocketPam: fileDesc\\(\\)");
  EXPECT_DEATH(
      {
        pam_->enabledIs(true);
        pam_->fileDescDel();
        recorder_ = nullptr;
        pam_ = nullptr;
      },
      "Assertion failed: IpSocketPam: fileDesc\\(\\)");
}

}  // namespace
