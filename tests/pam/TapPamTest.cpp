// The tap module against the kernel, inside the test program's own network namespace: the
// device as `ip` and sysfs show it, frames the kernel sends out of it (an ARP request that
// ping provokes, frames injected by a packet socket), frames written to it as the kernel's
// neighbour table and tcpdump see them, and every failure path leaving no device and no
// descriptor.
#include "../packet/HdrTestSupport.h"
#include "../packet/NetTestSupport.h"
#include "PamTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Orvan/TapPam.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Orvan::Pkt;
using Orvan::TapPam;
using PamTest::bytesOf;
using PamTest::Seen;
using PamTest::shOut;

std::string fileText(std::string const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool linkExists(std::string const& dev) { return ::access(("/sys/class/net/" + dev).c_str(), F_OK) == 0; }

// Keeps every frame rxPkt() returns, reading until it returns null at each readable event.
struct Reader : TapPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<Pkt::Ptr> frames;
  Seen seen;
  void onReadableCount() override {
    while (Pkt::Ptr p = notifier()->rxPkt()) frames.push_back(p);
  }
  void onMode() override { seen.push_back("mode " + stringValue(notifier()->mode())); }
  void onFileDesc() override { seen.push_back(notifier()->fileDesc() ? "fileDesc set" : "fileDesc gone"); }
  Pkt::Ptr firstOfType(U16 ethType) const {
    for (auto const& f : frames) {
      std::string const b = bytesOf(*f);
      if (b.size() >= 14 && U8(b[12]) == ethType >> 8 && U8(b[13]) == (ethType & 0xFF)) return f;
    }
    return nullptr;
  }
};

class TapPamTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    NetTest::ipv6OffForNewLinks(nullptr);  // no router solicitations among the frames
    descriptorsAtStart_ = NetTest::openDescriptors();
  }
  void TearDown() override {
    reader_ = nullptr;
    tap_ = nullptr;
    PlatformTest::TearDown();
  }
  void make(char const* dev) {
    tap_ = Orvan::tapPamFactory("tapPam", dev);
    reader_ = new Reader(tap_);
  }
  int descriptorsAtStart_ = 0;
  Kel::Ptr<TapPam> tap_;
  Kel::Ptr<Reader> reader_;
};

TEST(TapPamMode, TextsAndConversions) {
  EXPECT_EQ(stringValue(TapPam::disabled), "disabled");
  EXPECT_EQ(stringValue(TapPam::enabled), "enabled");
  EXPECT_EQ(stringValue(TapPam::Mode(5)), "TapPam::Mode(5)");
  EXPECT_EQ(TapPam::ModeInstance(1u), TapPam::enabled);
  EXPECT_EQ(TapPam::ModeInstance(Kel::String8("disabled")), TapPam::disabled);
  try {
    TapPam::ModeInstance(2u);
    ADD_FAILURE() << "2 accepted";
  } catch (Kel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "TapPam::Mode");
  }
  try {
    TapPam::ModeInstance(Kel::String8("up"));
    ADD_FAILURE() << "up accepted";
  } catch (Kel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "Mode");
  }
}

TEST_F(TapPamTest, TheDescriptorActivityIsOneOwnedChild) {
  make("orvtapx");
  Kel::Ptr<Kel::FileDescriptor> const first = tap_->fileDescNew("first");
  EXPECT_EQ(first->parent(), tap_.ptr());
  try {
    tap_->fileDescNew("second");
    ADD_FAILURE() << "a second activity made";
  } catch (Kel::NameInUseException const& e) {
    EXPECT_STREQ(e.what(), "fileDesc");
  }
  EXPECT_EQ(tap_->fileDescIs("first"), first);
  Kel::Ptr<Kel::FileDescriptor> const other = tap_->fileDescIs("other");
  EXPECT_NE(other, first);
  EXPECT_EQ(first->parent(), nullptr);
  EXPECT_EQ(tap_->fileDescDel(), other);
  EXPECT_FALSE(tap_->fileDescDel());
  EXPECT_EQ(reader_->seen, (Seen{"fileDesc set", "fileDesc set", "fileDesc gone"}));
}

TEST_F(TapPamTest, EnablingCreatesAnUpTapAndDisablingRemovesIt) {
  KELTEST_NEED_SANDBOX();
  make("orvtap0");
  EXPECT_EQ(tap_->deviceName(), "orvtap0");
  EXPECT_FALSE(tap_->fileDesc());
  EXPECT_FALSE(linkExists("orvtap0"));

  tap_->modeIs(TapPam::enabled);
  std::string const link = shOut("ip -d link show orvtap0");
  EXPECT_NE(link.find("tun type tap"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  ASSERT_TRUE(tap_->fileDesc());
  EXPECT_EQ(tap_->fileDesc()->name(), "tapPam");
  EXPECT_TRUE(tap_->fileDesc()->nonBlocking());
  ASSERT_TRUE(tap_->fdSm());
  EXPECT_EQ(tap_->fdSm()->fileDesc(), tap_->fileDesc().ptr());
  EXPECT_EQ(tap_->fdSm()->pam(), tap_.ptr());
  EXPECT_EQ(tap_->readableCount(), 1u);  // a first receive and send tried at once
  EXPECT_EQ(tap_->writableCount(), 1u);
  EXPECT_EQ(reader_->seen, (Seen{"fileDesc set", "mode enabled"}));
  EXPECT_TRUE(traces_->contains("TapPam", "tapPam: creating tap device; deviceName: orvtap0"));
  EXPECT_EQ(traces_->count("TapPam", 1, "tapPam: mode is enabled"), 1u);
  EXPECT_EQ(traces_->count("TapPam", 2, "tapPam: devname created: orvtap0"), 1u);
  EXPECT_EQ(traces_->count("TapPam", 2, "tapPam: read failed"), 0u);  // nothing waiting is no failure

  traces_->clear();
  tap_->modeIs(TapPam::enabled);
  EXPECT_TRUE(traces_->records("TapPam").empty());

  tap_->modeIs(TapPam::disabled);
  EXPECT_FALSE(linkExists("orvtap0"));
  EXPECT_FALSE(tap_->fileDesc());
  EXPECT_FALSE(tap_->fdSm());
  EXPECT_EQ(NetTest::openDescriptors(), descriptorsAtStart_);
  EXPECT_EQ(traces_->count("TapPam", 1, "tapPam: deleting tap device; deviceName: orvtap0"), 1u);
  EXPECT_FALSE(tap_->rxPkt());
  EXPECT_EQ(tap_->txErrors() + tap_->txDrops() + tap_->rxErrors(), 0u);
}

// The kernel's ARP request for a neighbour on the tap's subnet comes out of rxPkt(); our
// reply, written with txPktIs from two segments, resolves the neighbour.
TEST_F(TapPamTest, AnArpRequestComesOutAndAReplyGoesIn) {
  KELTEST_NEED_SANDBOX();
  make("orvtap1");
  tap_->modeIs(TapPam::enabled);
  ASSERT_TRUE(NetTest::sh("ip addr add 10.78.0.1/24 dev orvtap1"));
  // The reply resolves only an entry still unresolved: after three probes (3 s) it would fail
  // and be collected, long before a loaded machine sends the reply.
  ASSERT_TRUE(NetTest::sh("sysctl -w net.ipv4.neigh.orvtap1.mcast_solicit=1000"));
  ASSERT_TRUE(NetTest::sh("ping -c1 -W1 10.78.0.2 >/dev/null 2>&1 &"));
  ASSERT_TRUE(KelTest::runUntil([&] { return bool(reader_->firstOfType(0x0806)); }));
  std::string const request = bytesOf(*reader_->firstOfType(0x0806));

  std::string const parsed = HdrTest::python(R"PY(
import sys, logging
logging.getLogger('scapy.runtime').setLevel(logging.ERROR)
from scapy.layers.l2 import Ether, ARP
f = Ether(bytes.fromhex(sys.stdin.read().strip()))
a = f[ARP]
print(a.op, a.psrc, a.pdst, a.hwsrc == f.src, f.dst)
)PY",
                                             HdrTest::hex(request));
  EXPECT_EQ(parsed, "1 10.78.0.1 10.78.0.2 True ff:ff:ff:ff:ff:ff\n");

  std::string const tapMac = request.substr(6, 6);
  std::string const peerMac("\x02\x00\x00\x00\x00\x02", 6);
  std::string const ethernet = tapMac + peerMac + std::string("\x08\x06", 2);
  std::string const arp = std::string("\x00\x01\x08\x00\x06\x04\x00\x02", 8) + peerMac +
                          std::string("\x0a\x4e\x00\x02", 4) + tapMac + std::string("\x0a\x4e\x00\x01", 4);
  Pkt::Ptr reply = Orvan::globalPktManager()->newPkt();
  reply->newSharedHeadData(U32(arp.size()));
  std::memcpy(reply->sharedBuffer()->data(), arp.data(), arp.size());
  reply->newPrivateHeadData(U32(ethernet.size()));
  std::memcpy(reply->front(), ethernet.data(), ethernet.size());
  ASSERT_EQ(reply->numIovecs(), 2u);

  char out[] = "/tmp/orvan-tap-dump-XXXXXX";
  int const outFd = ::mkstemp(out);
  ASSERT_GE(outFd, 0);
  ::close(outFd);
  std::string const err = std::string(out) + ".err";
  ASSERT_TRUE(NetTest::sh("timeout 60 tcpdump -l -n -e -c1 -i orvtap1 'arp[6:2] = 2' > " + std::string(out) + " 2> " +
                          err + " &"));
  ASSERT_TRUE(KelTest::runUntil([&] { return fileText(err).find("listening on") != std::string::npos; }));

  tap_->txPktIs(reply);
  EXPECT_EQ(traces_->count("TapPam", 6, "tapPam: Sending packet of size 42"), 1u);
  EXPECT_TRUE(KelTest::runUntil([&] {
    return shOut("ip neigh show dev orvtap1").find("10.78.0.2 lladdr 02:00:00:00:00:02") != std::string::npos;
  }))
      << shOut("ip neigh show dev orvtap1");
  EXPECT_TRUE(KelTest::runUntil([&] { return fileText(out).find("is-at 02:00:00:00:00:02") != std::string::npos; }))
      << fileText(out) << fileText(err);
  ::unlink(out);
  ::unlink(err.c_str());
  EXPECT_EQ(traces_->count("TapPam", 2), 2u);  // "fd: " and "devname created: " only
}

TEST_F(TapPamTest, AFrameLiesBehindTheHeadRoomAndTheReadAsksForTheRest) {
  KELTEST_NEED_SANDBOX();
  make("orvtap2");
  tap_->modeIs(TapPam::enabled);
  NetTest::LinkTap wire(nullptr, "orvtap2");
  ASSERT_TRUE(wire.ok());
  std::string const frame = NetTest::testFrame("head room");
  U32 const size = Orvan::globalPktManager()->sharedBufferSize();
  struct {
    U32 headRoom;
    U32 received;  // 0: nothing
  } const cases[] = {{0, 60}, {100, 60}, {size - 60, 60}, {size - 30, 30}, {size, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.headRoom);
    tap_->headRoomIs(c.headRoom);
    reader_->frames.clear();
    ASSERT_TRUE(wire.inject(frame));
    if (!c.received) {
      // Asked for 0 bytes: nothing read, the frame stays queued.
      traces_->clear();
      EXPECT_FALSE(tap_->rxPkt());
      EXPECT_EQ(traces_->count("TapPam", 6, "tapPam: Received packet of size 0"), 1u);
      tap_->headRoomIs(0);
      ASSERT_TRUE(KelTest::runUntil([&] { return !reader_->frames.empty(); }));
      EXPECT_EQ(bytesOf(*reader_->frames[0]), frame);
      continue;
    }
    ASSERT_TRUE(KelTest::runUntil([&] { return !reader_->frames.empty(); }));
    Pkt const& p = *reader_->frames[0];
    EXPECT_EQ(p.numIovecs(), 1u);
    EXPECT_EQ(p.sharedBuffer()->headRoom(), c.headRoom);
    EXPECT_EQ(p.bytes(), c.received);
    EXPECT_EQ(bytesOf(p), frame.substr(0, c.received));
  }

  try {
    tap_->headRoomIs(size + 1);
    ADD_FAILURE() << "a head room above the buffer accepted";
  } catch (Kel::RangeException const&) {
  }
  EXPECT_EQ(tap_->headRoom(), 0u);

  // The process's buffers shrank below the head room: nothing is read, nothing is lost.
  tap_->headRoomIs(1000);
  Orvan::globalPktManager()->sharedBufferSizeIs(512);
  reader_->frames.clear();
  ASSERT_TRUE(wire.inject(frame));
  ASSERT_TRUE(NetTest::readable(tap_->fileDesc()->descriptor()));
  EXPECT_FALSE(tap_->rxPkt());
  Orvan::globalPktManager()->sharedBufferSizeIs(size);
  EXPECT_EQ(bytesOf(*tap_->rxPkt()), frame);
}

TEST_F(TapPamTest, AFailedWriteIsTracedAndCountsNothing) {
  KELTEST_NEED_SANDBOX();
  make("orvtap3");
  Pkt::Ptr runt = Orvan::globalPktManager()->newPkt();
  runt->newSharedHeadData(5);
  tap_->txPktIs(runt);  // disabled: dropped without a trace
  EXPECT_TRUE(traces_->records("TapPam").empty());
  tap_->modeIs(TapPam::enabled);
  tap_->txPktIs(runt);  // shorter than an Ethernet header: the driver refuses it
  EXPECT_EQ(traces_->count("TapPam", 2, "tapPam: write failed with 22 (Invalid argument) "), 1u);
  EXPECT_EQ(tap_->txErrors() + tap_->txDrops(), 0u);
}

// The device deleted from outside: every read of its descriptor would fail with EBADFD for
// ever, the descriptor ready all the while. The first such read disables the module: the
// descriptor leaves the loop, one rxErrors and one trace line say why, and the owner hears the
// mode; the dead device wakes nobody for a second, and enabling again makes one that works.
TEST_F(TapPamTest, ADeviceDeletedFromOutsideDisablesTheModule) {
  KELTEST_NEED_SANDBOX();
  make("orvtap7");
  tap_->modeIs(TapPam::enabled);
  U32 const watched = Kel::activityManager()->watchedDescriptors();
  U32 const wakeUps = tap_->readableCount();
  reader_->seen.clear();
  traces_->clear();
  ASSERT_TRUE(NetTest::sh("ip link del orvtap7"));
  ASSERT_TRUE(KelTest::runUntil([&] { return tap_->mode() == TapPam::disabled; }));
  KelTest::runUntil([] { return false; }, 1.0);
  EXPECT_LE(tap_->readableCount() - wakeUps, 3u);
  EXPECT_EQ(tap_->rxErrors(), 1u);
  EXPECT_EQ(traces_->count("TapPam", 2,
                           "tapPam: read failed with " + std::to_string(EBADFD) + " (" + std::strerror(EBADFD) +
                               "): the device is gone, disabling"),
            1u);
  EXPECT_EQ(traces_->count("TapPam", 2), 1u);
  EXPECT_EQ(reader_->seen, (Seen{"fileDesc gone", "mode disabled"}));
  EXPECT_FALSE(tap_->fileDesc());
  EXPECT_EQ(Kel::activityManager()->watchedDescriptors(), watched - 1);
  EXPECT_EQ(NetTest::openDescriptors(), descriptorsAtStart_);

  tap_->modeIs(TapPam::enabled);
  ASSERT_TRUE(linkExists("orvtap7"));
  ASSERT_TRUE(NetTest::sh("ip addr add 10.79.0.1/24 dev orvtap7"));
  ASSERT_TRUE(NetTest::sh("ping -c1 -W1 10.79.0.2 >/dev/null 2>&1 &"));
  EXPECT_TRUE(KelTest::runUntil([&] { return bool(reader_->firstOfType(0x0806)); }, 5.0));
  tap_->modeIs(TapPam::disabled);
}

TEST_F(TapPamTest, PersistenceKeepsTheDeviceOnlyWhenTheModuleIsNotDisabled) {
  KELTEST_NEED_SANDBOX();
  make("orvtap4");
  tap_->persistentIs(true);
  tap_->modeIs(TapPam::enabled);
  EXPECT_TRUE(linkExists("orvtap4"));
  tap_->modeIs(TapPam::disabled);  // persistence is cleared first
  EXPECT_FALSE(linkExists("orvtap4"));

  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    make("orvtap4");
    tap_->persistentIs(persistent);
    tap_->modeIs(TapPam::enabled);
    reader_ = nullptr;
    tap_ = nullptr;  // released while enabled: its descriptor is closed
    EXPECT_EQ(NetTest::openDescriptors(), descriptorsAtStart_);
    EXPECT_EQ(linkExists("orvtap4"), persistent);
    EXPECT_EQ(Kel::activityManager()->watchedDescriptors(), 0u);
  }
  EXPECT_TRUE(NetTest::sh("ip link del orvtap4"));
}

TEST_F(TapPamTest, RefusedNamesLeaveNoDeviceAndNoDescriptor) {
  KELTEST_NEED_SANDBOX();
  ASSERT_TRUE(NetTest::sh("ip link add orvbusy type veth peer name orvbusyp"));
  std::string const linksBefore = shOut("ls /sys/class/net");
  char const* const names[] = {"", "orvtap567890abcd", "orvtap%d", "orvtap with a far too long name", "orvbusy", "lo"};
  for (char const* name : names) {
    SCOPED_TRACE(name);
    make(name);
    try {
      tap_->modeIs(TapPam::enabled);
      ADD_FAILURE() << "created";
    } catch (Kel::ErrnoException const& e) {
      EXPECT_EQ(e.errnoValue(), EINVAL);
      EXPECT_EQ(e.text(), "ioctl TUNSETIFF");
    }
    EXPECT_EQ(tap_->mode(), TapPam::enabled);
    EXPECT_FALSE(tap_->fileDesc());
    EXPECT_FALSE(tap_->fdSm());
    EXPECT_EQ(reader_->seen, Seen{});  // told nothing of the failed change
    EXPECT_EQ(NetTest::openDescriptors(), descriptorsAtStart_);
    EXPECT_EQ(shOut("ls /sys/class/net"), linksBefore);

    traces_->clear();
    tap_->modeIs(TapPam::enabled);  // no change, no attempt
    Pkt::Ptr pkt = Orvan::globalPktManager()->newPkt();
    pkt->newSharedHeadData(60);
    tap_->txPktIs(pkt);
    EXPECT_FALSE(tap_->rxPkt());
    EXPECT_TRUE(traces_->records("TapPam").empty());
  }

  // After a failure a retry is disabled, then enabled: the device is made afresh.
  make("orvbusy");
  EXPECT_THROW(tap_->modeIs(TapPam::enabled), Kel::ErrnoException);
  ASSERT_TRUE(NetTest::sh("ip link del orvbusy"));
  traces_->clear();
  tap_->modeIs(TapPam::disabled);
  EXPECT_EQ(traces_->records("TapPam").size(), 1u);  // the mode change alone
  tap_->modeIs(TapPam::enabled);
  EXPECT_TRUE(linkExists("orvbusy"));
  EXPECT_TRUE(tap_->fdSm());
}

// The interface socket refused after the device was made persistent: the failure removes
// the device all the same and closes everything it opened.
TEST_F(TapPamTest, AFailureAfterPersistenceLeavesNoDevice) {
  KELTEST_NEED_SANDBOX();
  EXPECT_EXIT(
      {
        make("orvtap6");
        tap_->persistentIs(true);
        int const before = NetTest::openDescriptors();
        if (!KelTest::refuseSyscall(SYS_socket, EACCES)) ::_exit(90);
        try {
          tap_->modeIs(TapPam::enabled);
          ::_exit(91);
        } catch (Kel::ErrnoException const& e) {
          if (e.errnoValue() != EACCES || e.text() != "socket") ::_exit(92);
        }
        if (linkExists("orvtap6")) ::_exit(93);
        if (NetTest::openDescriptors() != before) ::_exit(94);
        if (tap_->mode() != TapPam::enabled || tap_->fileDesc() || tap_->fdSm()) ::_exit(95);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(linkExists("orvtap6"));
}

}  // namespace
