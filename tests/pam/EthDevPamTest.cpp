// The Ethernet-device modules without a device: their attributes, the process's packet
// buffer size, the tagged send vector, the walk over received auxiliary data, the bundle
// ring, and the preconditions that stop the process.
#include "../packet/HdrTestSupport.h"
#include "PamTestSupport.h"

#include <KelTest/Fixture.h>
#include <Orvan/EthDevPam.h>

#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Orvan::EthDevPam;
using Orvan::EthDevPamInBundle;
using Orvan::Pkt;
using Orvan::PktArrayIndx;
using PamTest::rangeError;

// Every attribute callback of the module, by name, in the order they came.
struct Log : EthDevPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  // Names are appended in the order the callbacks come, so comparing the whole vector checks which
  // attributes changed, how often and in what order.
  std::vector<std::string> seen;
  void onEthProtocol() override { seen.push_back("ethProtocol"); }
  void onListenAddr() override { seen.push_back("listenAddr"); }
  void onFilterProgram() override { seen.push_back("filterProgram"); }
  void onMaxRxPktData() override { seen.push_back("maxRxPktData"); }
  void onIfIndex() override { seen.push_back("ifIndex"); }
  void onNetNs() override { seen.push_back("netNs"); }
  void onNonBlocking() override { seen.push_back("nonBlocking"); }
  void onAllMulticast() override { seen.push_back("allMulticast"); }
  void onBroadcast() override { seen.push_back("broadcast"); }
  void onSockRcvBuf() override { seen.push_back("sockRcvBuf"); }
  void onSockPrio() override { seen.push_back("sockPrio"); }
  void onPktReuse() override { seen.push_back("pktReuse"); }
  void onSavedPkt() override { seen.push_back("savedPkt"); }
  void onPerIntfSocket() override { seen.push_back("perIntfSocket"); }
  void onSeparateDot1QHdr() override { seen.push_back("separateDot1QHdr"); }
  void onEnabled() override { seen.push_back("enabled"); }
  void onCreateKelFileDescOnEnabled() override { seen.push_back("createKelFileDescOnEnabled"); }
  void onKelFileDescDesired() override { seen.push_back("kelFileDescDesired"); }
  void onSd() override { seen.push_back("sd"); }
  void onMmsgInitialized() override { seen.push_back("mmsgInitialized"); }
  void onSocketReadLimit() override { seen.push_back("socketReadLimit"); }
};

// Setting a module's frame size also changes the buffer size of the one packet manager the process
// has. Tests built on this fixture may therefore change it freely, because the fixture puts it
// back.
class EthDevPamTest : public KelTest::PlatformTest {
 protected:
  // The size outlives the module that set it. SettersTellOncePerChange, for one, leaves a frame
  // size of 2000 behind, and a later test that expects 1536 for a new module would fail without
  // this reset.
  void TearDown() override {
    Orvan::globalPktManager()->sharedBufferSizeIs(Pkt::Manager::defaultSharedBufferSize);
    PlatformTest::TearDown();
  }
};

TEST_F(EthDevPamTest, ANewModuleHoldsTheDefaultsAndOpensNothing) {
  Kel::Ptr<EthDevPam> const m = Orvan::ethDevPamFactory("eth7");
  // The factory's argument becomes the device name only; the module's own name stays empty.
  EXPECT_EQ(m->name(), "");
  EXPECT_EQ(m->deviceName(), "eth7");
  EXPECT_EQ(m->netNs(), Orvan::NamespaceName::defaultNamespace());
  EXPECT_EQ(EthDevPam::defaultNsName(), Orvan::NamespaceName::defaultNamespace());
  EXPECT_EQ(m->ethProtocol(), 0);
  EXPECT_EQ(m->listenAddr(), Orvan::EthAddr());
  EXPECT_EQ(m->filterProgram(), Orvan::SockFilterProgram());
  EXPECT_EQ(m->maxRxPktData(), 1518u);
  EXPECT_EQ(m->ifIndex(), 0u);
  EXPECT_TRUE(m->nonBlocking());
  EXPECT_FALSE(m->allMulticast() || m->broadcast() || m->pktReuse() || m->separateDot1QHdr() || m->enabled());
  EXPECT_EQ(m->sockRcvBuf() + m->sockPrio(), 0u);
  EXPECT_TRUE(m->perIntfSocket());
  EXPECT_TRUE(m->createKelFileDescOnEnabled());
  EXPECT_FALSE(m->kelFileDescDesired() || m->mmsgInitialized());
  // A new module holds descriptor 0, not -1, so the tests that want an invalid descriptor set -1
  // themselves.
  EXPECT_EQ(m->sd(), 0);
  EXPECT_EQ(m->socketReadLimit(), 15);
  EXPECT_FALSE(m->fileDesc() || m->fdSm() || m->savedPkt());
  EXPECT_EQ(Orvan::globalPktManager()->sharedBufferSize(), 1536u);  // making one leaves the size alone
  EXPECT_STREQ(m->fwkType().name(), "Orvan::EthDevPam");
}

// Each setter tells once per change and nothing for the value held; disabled, none of them
// reaches the kernel.
TEST_F(EthDevPamTest, SettersTellOncePerChange) {
  // One module serves all the rows, so settings pile up from row to row. Row order matters:
  // perIntfSocket is already false when kelFileDescDesired becomes true.
  Kel::Ptr<EthDevPam> const m = Orvan::ethDevPamFactory("eth7");
  Kel::Ptr<Log> const log = new Log(m);
  // The packet is made once, outside the lambda, so that both calls pass the same pointer. A
  // newPkt() inside the lambda would be a real change each time and would be told twice.
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  Orvan::SockFilter code[1];
  // The name is both the trace label and the one log entry expected. Each value differs from the
  // module's default, as with socketReadLimit going from 15 to 64, so the first call is a change
  // and the second repeats the value held.
  struct Case {
    char const* name;
    std::function<void()> set;
  } const cases[] = {
      {"ethProtocol", [&] { m->ethProtocolIs(0x88b5); }},
      {"listenAddr", [&] { m->listenAddrIs(Orvan::EthAddr(0x0100, 0x5e00, 0x0001)); }},
      {"filterProgram", [&] { m->filterProgramIs(Orvan::SockFilterProgram(1, code)); }},
      {"maxRxPktData", [&] { m->maxRxPktDataIs(2000); }},
      {"ifIndex", [&] { m->ifIndexIs(4); }},
      {"netNs", [&] { m->netNsIs(Orvan::NamespaceName("other")); }},
      {"nonBlocking", [&] { m->nonBlockingIs(false); }},
      {"allMulticast", [&] { m->allMulticastIs(true); }},
      {"broadcast", [&] { m->broadcastIs(true); }},
      {"sockRcvBuf", [&] { m->sockRcvBufIs(65536); }},
      {"sockPrio", [&] { m->sockPrioIs(15); }},
      {"pktReuse", [&] { m->pktReuseIs(true); }},
      {"savedPkt", [&] { m->savedPktIs(pkt); }},
      {"perIntfSocket", [&] { m->perIntfSocketIs(false); }},
      {"separateDot1QHdr", [&] { m->separateDot1QHdrIs(true); }},
      {"createKelFileDescOnEnabled", [&] { m->createKelFileDescOnEnabledIs(false); }},
      {"kelFileDescDesired", [&] { m->kelFileDescDesiredIs(true); }},  // common socket: no activity
      {"sd", [&] { m->sdIs(-1); }},
      {"mmsgInitialized", [&] { m->mmsgInitializedIs(true); }},
      {"socketReadLimit", [&] { m->socketReadLimitIs(64); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    log->seen.clear();
    c.set();
    c.set();
    // Exactly one entry shows more than the silence of the second call: it also shows that no
    // setter changed another attribute that has a callback here.
    EXPECT_EQ(log->seen, std::vector<std::string>{c.name});
  }
  EXPECT_FALSE(m->fileDesc());
  EXPECT_FALSE(m->enabled());
}

TEST_F(EthDevPamTest, RangesAreRefusedWithTheValueKept) {
  Kel::Ptr<EthDevPam> const m = Orvan::ethDevPamFactory("eth7");
  // Both starting values differ from the defaults of 0 and 15. A refused call that fell back to
  // the default, rather than keeping the value, would show in the checks below.
  m->sockPrioIs(6);
  m->socketReadLimitIs(20);
  EXPECT_EQ(rangeError([&] { m->sockPrioIs(16); }), "EthDevPam::sockPrio < 0 or > 15 not allowed");
  // 0 and -1 lie below the lower bound and 65 is the first value above the upper one. The bounds
  // themselves, 1 and 64, are accepted further down.
  for (S32 n : {0, -1, 65}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(rangeError([&] { m->socketReadLimitIs(n); }), "EthDevPam::socketReadLimit < 1 or > 64 not allowed");
  }
  EXPECT_EQ(m->sockPrio(), 6u);
  EXPECT_EQ(m->socketReadLimit(), 20);
  m->socketReadLimitIs(1);
  m->socketReadLimitIs(64);
  EXPECT_EQ(m->socketReadLimit(), 64);
}

// The packet manager follows the last change, never below its own default, and the trace
// says what was set.
TEST_F(EthDevPamTest, FrameSizeSetsTheProcessBufferSizeNeverBelowTheDefault) {
  // Two modules share the one process-wide size, which shows that the last change wins and not the
  // largest frame. When b goes from 4000 back to 1518 the size falls to 1536, although a still
  // holds 9000.
  Kel::Ptr<EthDevPam> const a = Orvan::ethDevPamFactory("eth1");
  Kel::Ptr<EthDevPam> const b = Orvan::ethDevPamFactory("eth2");
  // The size is the frame plus 18, raised to at least 1536: 9000 gives 9018, while 100 gives 118
  // and so 1536. The sum stops at the largest U32; if 0xFFFFFFFF wrapped it would come to 17 and
  // end as 1536. The trace follows a change of the frame size, even where the buffer size stays
  // the same, hence "from 1536 to 1536".
  struct Case {
    EthDevPam* module;
    U32 frame;
    U32 size;
    char const* trace;  // null: no change, nothing traced
  } const cases[] = {
      {a.ptr(), 9000, 9018, "Changing the packet manager buffer size from 1536 to 9018"},
      {a.ptr(), 9000, 9018, nullptr},
      {b.ptr(), 1518, 9018, nullptr},  // b's own value already
      {b.ptr(), 4000, 4018, "Changing the packet manager buffer size from 9018 to 4018"},
      {b.ptr(), 1518, 1536, "Changing the packet manager buffer size from 4018 to 1536"},
      {a.ptr(), 100, 1536, "Changing the packet manager buffer size from 1536 to 1536"},
      {a.ptr(), 0xFFFFFFFF, 0xFFFFFFFF, "Changing the packet manager buffer size from 1536 to 4294967295"},
      {a.ptr(), 1518, 1536, "Changing the packet manager buffer size from 4294967295 to 1536"},
  };
  // The rows are one sequence and can't be reordered alone: the "from" number in each trace is the
  // size the row before left behind.
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.module->deviceName()) + " " + std::to_string(c.frame));
    traces_->clear();
    c.module->maxRxPktDataIs(c.frame);
    EXPECT_EQ(Orvan::globalPktManager()->sharedBufferSize(), c.size);
    if (c.trace) {
      EXPECT_EQ(traces_->count("EthDevPam", 3, "Changing maxRxPktData to " + std::to_string(c.frame)), 1u);
      EXPECT_EQ(traces_->count("EthDevPam", 3, c.trace), 1u);
    } else {
      EXPECT_TRUE(traces_->records("EthDevPam").empty());
    }
  }
  // A packet made now takes its capacity from the manager's current size, so the large sizes set
  // earlier leave no mark on it.
  EXPECT_EQ(Orvan::globalPktManager()->newPkt()->maxSharedData(), 1536u);
}

TEST_F(EthDevPamTest, ADisabledModuleNeitherReceivesNorSends) {
  for (bool perIntf : {true, false}) {
    SCOPED_TRACE(perIntf);
    Kel::Ptr<EthDevPam> const m = Orvan::ethDevPamFactory("eth7");
    m->perIntfSocketIs(perIntf);
    // With -1 a stray system call would fail on a bad descriptor. The module's initial 0 could be
    // a real open descriptor, usually standard input.
    m->sdIs(-1);
    EXPECT_FALSE(m->rxPkt());
    EXPECT_EQ(m->rxPktBulk(), 0);
    EXPECT_FALSE(m->hasDataOnSocket());
    m->txPktIs(HdrTest::pktOf(HdrTest::zeros(60)));
    // The packet handed to a disabled module is let go without being counted, neither as a drop
    // nor as an error.
    EXPECT_EQ(m->txDrops() + m->txErrors() + m->rxErrors(), 0u);
    // The bulk read returned before it marked its message state as initialized, so a disabled
    // module does not even begin that setup.
    EXPECT_FALSE(m->mmsgInitialized());
    EXPECT_FALSE(m->txPkt());  // the contract's txPkt is not kept
  }
}

// --- The tagged send vector ---------------------------------------------------------------

// A frame of `total` bytes whose first `priv` lie in the private head room.
Pkt::Ptr frameOf(U32 priv, U32 total) {
  // Bytes count up from 1, so within the 60 bytes used here no two are alike and a lost, repeated
  // or misplaced piece shows in the comparison. With priv 5 and total 60, the packet is built from
  // bytes 6 to 60 and bytes 1 to 5 are then copied into the private segment in front.
  std::string bytes;
  for (U32 i = 0; i < total; ++i) bytes.push_back(char(i + 1));
  Pkt::Ptr p = HdrTest::pktOf(bytes.substr(priv));
  // Without a private segment, entry 0 of the vector would be the packet's other data, so the copy
  // is made only after the private room exists.
  if (priv) {
    p->newPrivateHeadData(priv);
    std::memcpy(p->ioVec()[0].iov_base, bytes.data(), priv);
  }
  return p;
}

TEST(EthDevPamTxVector, TheTagGoesAfterTheMacAddressesWithoutAnEmptyEntry) {
  // An 802.1Q tag in network order: TPID 0x8100, then a TCI of 0x0064, which is VLAN 100 with
  // priority 0.
  U8 const tag[4] = {0x81, 0x00, 0x00, 0x64};
  // The lengths give the expected cut. With 5 private bytes of 60, the addresses take those 5 and
  // 7 of the other 55, then come the tag and the remaining 48. With 20 private bytes the first
  // segment itself is cut, into 12 and 8 around the tag. A frame under 12 bytes goes out as it
  // was.
  struct Case {
    char const* name;
    U32 priv, total;
    bool emptyPrivate;  // a private segment in use with nothing in it
    std::vector<size_t> lengths;  // 4: the tag
    bool tagged;
  } const cases[] = {
      {"one 60-byte segment", 0, 60, false, {12, 4, 48}, true},
      {"byte 12 on the boundary", 12, 60, false, {12, 4, 48}, true},
      {"split in the second", 5, 60, false, {5, 7, 4, 48}, true},
      {"split in the first", 20, 60, false, {12, 4, 8, 40}, true},
      {"exactly the addresses", 0, 12, false, {12, 4}, true},
      {"empty private segment", 0, 60, true, {12, 4, 48}, true},
      {"too short", 0, 11, false, {11}, false},
      {"too short in two", 4, 11, false, {4, 7}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt::Ptr const p = frameOf(c.priv, c.total);
    // Adding four bytes of head room and taking them back leaves a segment of length zero in use.
    // The assertion makes sure of that, since otherwise the row would only repeat the plain
    // 60-byte case.
    if (c.emptyPrivate) {
      p->newPrivateHeadData(4);
      p->delPrivateHeadData(4);
      ASSERT_EQ(p->numIovecs(), 2u);
    }
    iovec out[Orvan::taggedIoVecMax];
    U32 const n = Orvan::vlanTaggedIoVec(*p, tag, out);
    std::vector<size_t> lengths;
    std::string sent;
    for (U32 i = 0; i < n; ++i) {
      lengths.push_back(out[i].iov_len);
      sent.append(static_cast<char const*>(out[i].iov_base), out[i].iov_len);
    }
    // The lengths show where the vector was cut and the joined bytes show that the content is
    // right; either check alone could pass with the other wrong.
    EXPECT_EQ(lengths, c.lengths);
    std::string frame;
    for (U32 i = 0; i < c.total; ++i) frame.push_back(char(i + 1));
    if (c.tagged) frame.insert(12, std::string(reinterpret_cast<char const*>(tag), 4));
    EXPECT_EQ(HdrTest::hex(sent), HdrTest::hex(frame));
  }
}

// --- The auxiliary data walk --------------------------------------------------------------

// A control buffer as the kernel fills it: messages one after the other, each padded.
struct Control {
  // The bytes are read through cmsghdr pointers, so the array needs that type's alignment. The 256
  // bytes have room for the two small messages that the longest rows add; add() itself does not
  // check.
  alignas(cmsghdr) U8 bytes[256] = {};
  size_t used = 0;
  // A message with `data`, its cmsg_len given or CMSG_LEN of the data.
  Control& add(int level, int type, std::string const& data, size_t cmsgLen = 0) {
    auto* c = reinterpret_cast<cmsghdr*>(bytes + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    // A given cmsgLen makes the header claim a false length, while the data and the step to the
    // next message keep their real size. Zero means the true length, so a claimed length of zero
    // can't be tested this way.
    c->cmsg_len = cmsgLen ? cmsgLen : CMSG_LEN(data.size());
    std::memcpy(CMSG_DATA(c), data.data(), data.size());
    // CMSG_SPACE counts the padding after the data and CMSG_LEN does not. Stepping by the latter
    // could put the next header at an unaligned place where the walk would not look for it.
    used += CMSG_SPACE(data.size());
    return *this;
  }
  static std::string aux(U32 status, U16 tci, U16 tpid) {
    // In the status, 0x10 is TP_STATUS_VLAN_VALID and 0x40 is TP_STATUS_VLAN_TPID_VALID. So 0x51
    // has both, 0x10 has a tag whose TPID must be ignored in favour of 0x8100, and 0x41 has no
    // valid tag whatever the other fields hold.
    tpacket_auxdata a{};
    a.tp_status = status;
    a.tp_vlan_tci = tci;
    a.tp_vlan_tpid = tpid;
    return std::string(reinterpret_cast<char const*>(&a), sizeof a);
  }
  Orvan::RxVlanTag walk(size_t controlLen) {
    // A controlLen smaller than what was filled plays a control buffer cut short: the bytes beyond
    // it are there, but the walk must not use them.
    msghdr m{};
    m.msg_control = bytes;
    m.msg_controllen = controlLen;
    return Orvan::rxVlanTag(m);
  }
};

TEST(EthDevPamAuxData, OnlyAWholeAuxiliaryMessageWithAValidTagGivesOne) {
  // The length a complete message must claim. On a 64-bit system it is a 16-byte header plus 20
  // bytes of data, 36 in all, so the rows with 35 or with a buffer cut to 32 give no tag.
  size_t const whole = CMSG_LEN(sizeof(tpacket_auxdata));
  struct Case {
    char const* name;
    std::function<void(Control&)> fill;
    S64 controlLen;  // -1: what was filled
    bool present;
    U16 tci, tpid;
  } const cases[] = {
      {"nothing", [](Control&) {}, 0, false, 0, 0},
      {"tag, TPID not valid", [](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 0x6064, 0x9999)); }, -1, true, 0x6064, 0x8100},
      {"tag with TPID", [](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x51, 5, 0x88a8)); }, -1, true, 5, 0x88a8},
      {"no tag", [](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x41, 5, 0x88a8)); }, -1, false, 0, 0},
      {"cut to 32 bytes", [](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 7, 0)); }, 32, false, 0, 0},
      {"one byte short", [=](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 7, 0), whole - 1); }, -1, false, 0, 0},
      {"length past the buffer", [](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 7, 0), 200); }, -1, false, 0, 0},
      {"header too short", [](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 7, 0), 8); }, -1, false, 0, 0},
      {"control shorter than a header", [](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 7, 0)); }, 15, false, 0, 0},
      {"another level", [](Control& c) { c.add(SOL_SOCKET, PACKET_AUXDATA, Control::aux(0x10, 7, 0)); }, -1, false, 0, 0},
      {"another type", [](Control& c) { c.add(SOL_PACKET, PACKET_AUXDATA + 1, Control::aux(0x10, 7, 0)); }, -1, false, 0, 0},
      {"after another message",
       [](Control& c) {
         // The 16 bytes of the first message make the walk step over a whole message of another
         // kind. Their filling of 'x' would give odd values if they were taken for auxiliary data.
         c.add(SOL_SOCKET, SO_TIMESTAMP, std::string(16, 'x')).add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 9, 0));
       },
       -1, true, 9, 0x8100},
      {"second message cut",
       [](Control& c) {
         c.add(SOL_SOCKET, SO_TIMESTAMP, std::string(16, 'x')).add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 9, 0));
       },
       CMSG_SPACE(16) + 30, false, 0, 0},
      {"first of two wins",
       [](Control& c) {
         c.add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 1, 0)).add(SOL_PACKET, PACKET_AUXDATA, Control::aux(0x10, 2, 0));
       },
       -1, true, 1, 0x8100},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Control control;
    c.fill(control);
    // The sign is tested before the conversion, because -1 as a size_t would be an enormous
    // length.
    Orvan::RxVlanTag const tag = control.walk(c.controlLen < 0 ? control.used : size_t(c.controlLen));
    EXPECT_EQ(tag.present, c.present);
    // The tci and tpid columns count only for rows with a tag; the zeros in the others are not
    // compared.
    if (c.present) {
      EXPECT_EQ(tag.tci, c.tci);
      EXPECT_EQ(tag.tpid, c.tpid);
    }
  }
}

// --- The bundle ring ----------------------------------------------------------------------

class EthDevPamRingTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    reset();
  }
  // The ring's counters only add up, so each table row starts with a new ring. The 200 packets are
  // more than a test stores between two resets, the most being 134.
  void reset() {
    ring_ = Orvan::ethDevPamInBundleFactory("eth3");
    pkts_.clear();
    for (U32 i = 0; i < 200; ++i) pkts_.push_back(Orvan::globalPktManager()->newPkt());
    stored_ = 0;
  }
  // Packets are taken in order and never reused before a reset, which is what lets read() name a
  // packet by its number. The index is not checked, so a test must not store more than 200.
  void store(U32 n) {
    for (U32 i = 0; i < n; ++i) ring_->writeNewRxPkt(pkts_[stored_++]);
  }
  // Which packet a read returned: its number in the order stored, -1 for none.
  int read() {
    // This takes the packet out of the ring and so moves the counts. An empty ring returns null,
    // which matches no entry in pkts_ and gives -1.
    Pkt::Ptr const p = ring_->readNewRxPkt();
    for (size_t i = 0; i < pkts_.size(); ++i)
      if (pkts_[i] == p) return int(i);
    return -1;
  }
  Kel::Ptr<EthDevPamInBundle> ring_;
  std::vector<Pkt::Ptr> pkts_;
  U32 stored_ = 0;
};

TEST_F(EthDevPamRingTest, StoresAndReadsKeepTheCountsAndThePolicy) {
  // The ring holds at most 128 packets. On the 129th store, the default policy drops the new
  // packet and leaves enqueued at 128, while head drop takes it in, makes enqueued 129 and
  // discards packet 0. Both count one drop, and a head drop does not count as dequeued.
  struct Case {
    char const* name;
    bool headDrop;
    U32 stores, readsFirst, storesAfter;
    U32 queued;
    U64 dropped, enqueued, dequeued, maxQueued;
    int nextRead;  // the packet the next read returns
  } const cases[] = {
      {"new member", false, 0, 0, 0, 0, 0, 0, 0, 0, -1},
      {"three, one read", false, 3, 1, 0, 2, 0, 3, 1, 3, 1},
      {"full", false, 128, 0, 0, 128, 0, 128, 0, 128, 0},
      {"full, new one dropped", false, 129, 0, 0, 128, 1, 128, 0, 128, 0},
      {"full, oldest dropped", true, 129, 0, 0, 128, 1, 129, 0, 128, 1},
      {"oldest dropped twice", true, 130, 0, 0, 128, 2, 130, 0, 128, 2},
      {"emptied and refilled across the end", false, 120, 120, 14, 14, 0, 134, 120, 120, 120},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ring_->headDropPolicyIs(c.headDrop);
    store(c.stores);
    for (U32 i = 0; i < c.readsFirst; ++i) EXPECT_EQ(read(), int(i));
    store(c.storesAfter);
    EXPECT_EQ(ring_->curRxPkts(), c.queued);
    EXPECT_EQ(ring_->dropPktCount(), c.dropped);
    EXPECT_EQ(ring_->enqueuedPktCount(), c.enqueued);
    EXPECT_EQ(ring_->dequeuedPktCount(), c.dequeued);
    EXPECT_EQ(ring_->maxQueuedPktCount(), c.maxQueued);
    // This read comes after the counter checks because it changes dequeued and the number queued.
    EXPECT_EQ(read(), c.nextRead);
    EXPECT_LE(ring_->curWriteIndx(), 128);
    EXPECT_LE(ring_->curReadIndx(), 128);
  }
}

// There are 129 slots, 0 to 128, for at most 128 packets, so equal indices can only mean empty.
// The write index after the 128th store is 128 and after the 129th is 0; after 131 stores and
// reads both stand at 131 - 129 = 2.
TEST_F(EthDevPamRingTest, IndicesWrapFrom128ToZero) {
  std::vector<int> writes;
  for (U32 i = 0; i < 131; ++i) {
    store(1);
    writes.push_back(ring_->curWriteIndx());
    EXPECT_EQ(read(), int(i));
  }
  EXPECT_EQ(writes[127], 128);
  EXPECT_EQ(writes[128], 0);
  EXPECT_EQ(writes[129], 1);
  EXPECT_EQ(ring_->curReadIndx(), 2);

  // The count comes from the indices alone, not from the slots, which are all empty here. From 120
  // to 5 there are 9 slots up to 128 and 5 from 0 to 4, so 14.
  ring_->curReadIndxIs(120);
  ring_->curWriteIndxIs(5);
  EXPECT_EQ(ring_->curRxPkts(), 14);
  // An index no slot has is refused when it is used.
  ring_->curWriteIndxIs(200);
  EXPECT_EQ(rangeError([&] { store(1); }),
            "PktArrayIndx::value < PktArrayIndx::min or > PktArrayIndx::max not allowed");
  EXPECT_EQ(rangeError([&] { ring_->savedPktArrayIs(PktArrayIndx(129u), nullptr); }),
            "PktArrayIndx::value < PktArrayIndx::min or > PktArrayIndx::max not allowed");
}

// A head-dropped packet stays in its slot until a store there; a read empties its slot.
TEST_F(EthDevPamRingTest, SlotsHoldWhatTheRingLastStoredThere) {
  ring_->headDropPolicyIs(true);
  // The last of these stores goes to slot 128 and drops packet 0 by moving the read index to 1, so
  // all 129 slots now hold a packet while only 128 are queued.
  store(129);
  EXPECT_EQ(ring_->savedPktArray(PktArrayIndx(0u)), pkts_[0]);  // dropped, still held
  EXPECT_EQ(ring_->savedPktArray(PktArrayIndx(128u)), pkts_[128]);
  EXPECT_EQ(read(), 1);
  EXPECT_FALSE(ring_->savedPktArray(PktArrayIndx(1u)));
  // Of the 129 slots only slot 1 was emptied by the read. The iterator skips it but counts slot 0,
  // whose packet is no longer queued.
  U32 held = 0;
  for (auto it = ring_->savedPktArrayIter(); it.valid(); ++it) ++held;
  EXPECT_EQ(held, 128u);
  EXPECT_EQ(ring_->savedPktArrayDel(PktArrayIndx(0u)), pkts_[0]);
  EXPECT_FALSE(ring_->savedPktArrayDel(PktArrayIndx(0u)));
  ring_->savedPktArrayDelAll();
  EXPECT_FALSE(ring_->savedPktArrayIter().valid());
}

TEST_F(EthDevPamRingTest, ReceiveReadsTheRingOnlyForACommonSocketWithBulkRead) {
  // The ring is filled before any receive, so a null from rxPkt() below means the ring was not
  // consulted, not that it was empty.
  store(3);
  EXPECT_FALSE(ring_->rxPkt());  // per interface, disabled: the ring is not read
  EXPECT_EQ(ring_->curRxPkts(), 3);
  ring_->perIntfSocketIs(false);
  EXPECT_FALSE(ring_->rxPkt());
  EXPECT_EQ(ring_->curRxPkts(), 3);
  ring_->enableBulkPamReadIs(true);
  EXPECT_EQ(ring_->rxPkt(), pkts_[0]);
  EXPECT_EQ(ring_->rxPkt(), pkts_[1]);
  EXPECT_EQ(ring_->rxPkt(), pkts_[2]);
  EXPECT_FALSE(ring_->rxPkt());
  EXPECT_EQ(ring_->readableCount(), 0u);  // queueing tells no user
  EXPECT_EQ(ring_->dequeuedPktCount(), 3u);
  // The trace comes once for each of the six rxPkt() calls, including the two that leave the ring
  // alone and the one that finds it empty.
  EXPECT_EQ(traces_->count("EthDevPam", 8, "virtual void Orvan::EthDevPamInBundle::doGetRxPkt()"), 6u);
}

// A reactor told of a step may let the module go: the store or read it interrupted ends whole.
TEST_F(EthDevPamRingTest, ReactorDroppingTheModuleMidCallLeavesTheCallWhole) {
  enum class At { enqueued, dropped, read };
  // The reactor holds the module weakly and points at the fixture's ring_. Clearing that pointer
  // from inside a callback releases the last outside reference while the module's own method is
  // still running.
  struct Dropper : EthDevPamInBundle::NotifieeConst {
    Dropper(EthDevPamInBundle const* m, Kel::Ptr<EthDevPamInBundle>* owner, At at)
        : NotifieeConst(m, Kel::Hold::weak), owner_(owner), at_(at) {}
    void onEnqueuedPktCount() override { dropIf(At::enqueued); }
    void onDropPktCount() override { dropIf(At::dropped); }
    void onCurReadIndx() override { dropIf(At::read); }
    void dropIf(At at) {
      if (at == at_) *owner_ = nullptr;
    }
    Kel::Ptr<EthDevPamInBundle>* owner_;
    At at_;
  };
  // The ring is filled just far enough for the wanted callback to come: 128 packets so that the
  // next store drops one, and a single packet so that there is one to read.
  struct Case {
    char const* name;
    At at;
    U32 storedFirst;
  } const cases[] = {
      {"store", At::enqueued, 0},
      {"store over a full ring", At::dropped, 128},
      {"read", At::read, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ring_->headDropPolicyIs(true);
    store(c.storedFirst);
    Kel::Ptr<Dropper> const dropper = new Dropper(ring_.ptr(), &ring_, c.at);
    // ring_ alone holds the module: the reactor's hold is weak.
    EthDevPamInBundle* const ring = ring_.ptr();
    // The call goes through a plain pointer because ring_ becomes null during it. The read must
    // still return packet 0, so the result has to survive the loss of the owner.
    if (c.at == At::read)
      EXPECT_EQ(ring->readNewRxPkt(), pkts_[0]);
    else
      ring->writeNewRxPkt(pkts_[stored_]);
    // A null ring_ proves that the callback came; without this check a row could pass without the
    // module ever being let go.
    EXPECT_FALSE(ring_);
  }
}

// --- Preconditions ------------------------------------------------------------------------

TEST(EthDevPamDeathTest, BrokenPreconditionsStopTheProcess) {
  // The threadsafe style runs the test binary again for each death test instead of going on from a
  // bare fork, which matters if the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The factory accepts an empty device name; the check comes only when the module is enabled.
  EXPECT_DEATH(Orvan::ethDevPamFactory("")->enabledIs(true), HdrTest::assertPattern("EthDevPam", "!deviceName().empty()"));
  // The device name is filled in here, so what stops the process is the missing interface index,
  // which a common socket needs before it can be enabled.
  EXPECT_DEATH(
      {
        Kel::Ptr<EthDevPam> const m = Orvan::ethDevPamFactory("eth7");
        m->perIntfSocketIs(false);
        m->enabledIs(true);
      },
      HdrTest::assertPattern("EthDevPam", "ifIndex()"));
  EXPECT_DEATH(Orvan::ethDevPamFactory("eth7")->setAuxData(-1, true), HdrTest::assertPattern("EthDevPam", "sd >= 0"));
  // The index is set and the module enabled first, so that neither the check above nor the quiet
  // discard of a disabled module comes before the check on the empty packet.
  EXPECT_DEATH(
      {
        // A common socket with nothing to join reaches no system call before the send.
        Kel::Ptr<EthDevPam> const m = Orvan::ethDevPamFactory("eth7");
        m->perIntfSocketIs(false);
        m->ifIndexIs(1);
        m->sdIs(-1);
        m->enabledIs(true);
        m->txPktIs(Orvan::globalPktManager()->newPkt());
      },
      HdrTest::assertPattern("EthDevPam", "pkt->bytes() != 0"));
}

}  // namespace
