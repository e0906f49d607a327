// The raw IPv6 modules without a network: their enumerations and types, what construction
// leaves in each mode, the test queues, the control-message walk over hand-built buffers,
// and the sends that never reach a socket.
#include "Ip6PamTestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace Ip6Test {
namespace {

using Orvan::Icmp6Pam;
using Orvan::Icmp6PamNd;
using Orvan::Icmp6PamRa;
using Orvan::Ip6PamVrrp;
using Orvan::Pkt;

Ip6Addr addr(char const* text) { return Ip6Addr(Kel::String8(text)); }

// Runs one conversion and returns the message of the Kel::RangeException it throws. The fallback
// text contains neither "Mode" nor "TestBuff", so a check that looks for a type name also fails
// when nothing was thrown.
std::string rangeText(std::function<void()> const& convert) {
  try {
    convert();
  } catch (Kel::RangeException const& e) {
    return e.what();
  }
  return "no exception";
}

// Goes through operator<< and not stringValue(), so the checks on it cover the streaming of the
// enumerations.
template <class E>
std::string textOf(E e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

// Builds a packet with all its bytes in the shared segment. newSharedHeadData() makes the room
// before the copy writes through sharedBuffer(). Addresses and hop limit stay as the factory left
// them; a test that needs them sets them itself.
Ip6PktInfo::Ptr infoOn(U32 ifIndex, std::string const& bytes = "x") {
  Ip6PktInfo::Ptr const info = Orvan::ip6PktInfoFactory();
  Pkt::Ptr const pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(U32(bytes.size()));
  std::memcpy(pkt->sharedBuffer()->data(), bytes.data(), bytes.size());
  info->pktIs(pkt);
  info->ifIndexIs(ifIndex);
  return info;
}

TEST_F(Ip6PamModelTest, EnumerationsNameTheirMembersAndRefuseOthers) {
  struct Case {
    std::string text;
    U32 value;
    bool mode;  // else TestBuff
  } const cases[] = {{"modeDisabled", 0, true}, {"modeSocket", 1, true}, {"modeTest", 2, true},
                     {"testBuffTx", 0, false},  {"testBuffRx", 1, false}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.mode) {
      EXPECT_EQ(textOf(Ip6Pam::Mode(c.value)), c.text);
      EXPECT_EQ(U32(Ip6Pam::ModeInstance(Kel::String8(c.text))), c.value);
      EXPECT_EQ(U32(Ip6Pam::ModeInstance(c.value)), c.value);
    } else {
      EXPECT_EQ(textOf(Ip6Pam::TestBuff(c.value)), c.text);
      EXPECT_EQ(U32(Ip6Pam::TestBuffInstance(Kel::String8(c.text))), c.value);
      EXPECT_EQ(U32(Ip6Pam::TestBuffInstance(c.value)), c.value);
    }
  }
  // The plain cast checks nothing, and streaming such a value gives the type and the number
  // instead of a member name. The Instance functions do check: 3 and 2 below are the first numbers
  // past modeTest (2) and testBuffRx (1), and both throw.
  EXPECT_EQ(textOf(Ip6Pam::Mode(7)), "Ip6Pam::Mode(7)");
  EXPECT_EQ(textOf(Ip6Pam::TestBuff(2)), "Ip6Pam::TestBuff(2)");
  EXPECT_NE(rangeText([] { Ip6Pam::ModeInstance(3); }).find("Ip6Pam::Mode"), std::string::npos);
  EXPECT_NE(rangeText([] { Ip6Pam::TestBuffInstance(2); }).find("Ip6Pam::TestBuff"), std::string::npos);
  // Text has to be the whole member name, so "socket" does not stand for modeSocket. The message
  // for a refused text carries the bare type name, while the one for a refused number carries
  // "Ip6Pam::Mode". The longer name contains the shorter, so it takes both checks to tell them
  // apart.
  std::string const mode = rangeText([] { Ip6Pam::ModeInstance(Kel::String8("socket")); });
  EXPECT_NE(mode.find("Mode"), std::string::npos) << mode;
  EXPECT_EQ(mode.find("Ip6Pam::Mode"), std::string::npos) << mode;
  std::string const buff = rangeText([] { Ip6Pam::TestBuffInstance(Kel::String8("tx")); });
  EXPECT_NE(buff.find("TestBuff"), std::string::npos) << buff;
  EXPECT_EQ(buff.find("Ip6Pam::TestBuff"), std::string::npos) << buff;
}

TEST_F(Ip6PamModelTest, TypesAreRegisteredOnTheirBases) {
  struct Case {
    char const* type;
    char const* base;
    char const* attr;
    Kel::AttributeId id;
  } const cases[] = {
      {"Orvan::Ip6Pam", "Orvan::Pam", "handleDeletion", Ip6Pam::handleDeletionId},
      {"Orvan::Icmp6Pam", "Orvan::Ip6Pam", "mcastGroup", Icmp6Pam::mcastGroupId},
      {"Orvan::Icmp6PamRa", "Orvan::Icmp6Pam", "handleInitializedRa", Icmp6PamRa::handleInitializedRaId},
      {"Orvan::Icmp6PamNd", "Orvan::Icmp6Pam", "initializedNd", Icmp6PamNd::initializedNdId},
      {"Orvan::Ip6PamVrrp", "Orvan::Ip6Pam", "mcastGroup", Ip6PamVrrp::mcastGroupId},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.type);
    Kel::TypeInfo const* const t = Kel::TypeInfo::lookup(c.type);
    // The assertions stop the test before a failed lookup is dereferenced: an unregistered type, a
    // type without a base, or an attribute missing by that name.
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->base(), nullptr);
    EXPECT_STREQ(t->base()->name(), c.base);
    ASSERT_NE(t->attr(c.attr), nullptr);
    EXPECT_EQ(t->attr(c.attr)->id, c.id);
  }
  // The members follow the contract's own attributes, in the registered order.
  EXPECT_EQ(Ip6Pam::modeId, Orvan::Pam::endAttributeId);
  // The ids of a derived module start where those of its base end, so the two ranges do not
  // overlap. An attribute added to Ip6Pam moves the ids of Icmp6Pam with it.
  EXPECT_EQ(Icmp6Pam::doSetIcmp6FilterId, Ip6Pam::endAttributeId);
}

// What each class leaves without a socket: modeDisabled and modeTest open none.
TEST_F(Ip6PamModelTest, ConstructionWithoutSocketSetsEverythingElse) {
  struct Case {
    char const* name;
    // Hands back the base pointer whatever the class, so that one loop body can check them all;
    // the two accessors below cast back to the class that this function made.
    std::function<Kel::Ptr<Ip6Pam>(Ip6Pam::Mode)> make;
    std::function<Ip6Addr(Ip6Pam&)> group;  // null: the class has none
    std::function<bool(Ip6Pam&)> ownInitialized;
  } const cases[] = {
      {"Ip6Pam", [](Ip6Pam::Mode m) { return Orvan::ip6PamFactory("p", m, "nsA"); }, nullptr, nullptr},
      {"Icmp6Pam", [](Ip6Pam::Mode m) { return Kel::Ptr<Ip6Pam>(Orvan::icmp6PamFactory("p", m, "nsA")); },
       [](Ip6Pam& p) { return static_cast<Icmp6Pam&>(p).mcastGroup(); }, nullptr},
      {"Icmp6PamRa", [](Ip6Pam::Mode m) { return Kel::Ptr<Ip6Pam>(Orvan::icmp6PamRaFactory("p", m, "nsA")); },
       [](Ip6Pam& p) { return static_cast<Icmp6Pam&>(p).mcastGroup(); },
       [](Ip6Pam& p) { return static_cast<Icmp6PamRa&>(p).initializedRa(); }},
      {"Icmp6PamNd", [](Ip6Pam::Mode m) { return Kel::Ptr<Ip6Pam>(Orvan::icmp6PamNdFactory("p", m, "nsA")); },
       [](Ip6Pam& p) { return static_cast<Icmp6Pam&>(p).mcastGroup(); },
       [](Ip6Pam& p) { return static_cast<Icmp6PamNd&>(p).initializedNd(); }},
      {"Ip6PamVrrp", [](Ip6Pam::Mode m) { return Kel::Ptr<Ip6Pam>(Orvan::ip6PamVrrpFactory("p", m, "nsA")); },
       [](Ip6Pam& p) { return static_cast<Ip6PamVrrp&>(p).mcastGroup(); },
       [](Ip6Pam& p) { return static_cast<Ip6PamVrrp&>(p).initializedVrrp(); }},
  };
  // The plain Ip6Pam has no entry because its group accessor is null and at() is not reached for
  // it. A class with an accessor but no entry here would make at() throw.
  std::map<std::string, std::string> const groups = {
      {"Icmp6Pam", "::"}, {"Icmp6PamRa", "ff02::2"}, {"Icmp6PamNd", "ff02::1"}, {"Ip6PamVrrp", "ff02::12"}};
  for (Case const& c : cases) {
    for (Ip6Pam::Mode mode : {Ip6Pam::modeDisabled, Ip6Pam::modeTest}) {
      SCOPED_TRACE(std::string(c.name) + " " + stringValue(mode));
      Kel::Ptr<Ip6Pam> const pam = c.make(mode);
      EXPECT_EQ(pam->mode(), mode);
      EXPECT_EQ(pam->netNs(), Orvan::NamespaceName("nsA"));
      EXPECT_EQ(pam->socket(), -1);
      EXPECT_EQ(pam->fileDesc(), nullptr);
      EXPECT_EQ(pam->fdSm(), nullptr);
      EXPECT_EQ(pam->proto(), 0u);
      EXPECT_EQ(pam->maxRxPktData(), 1500u);
      EXPECT_EQ(pam->txPkts() + pam->rxPkts() + pam->numRecvMsgErrors() + pam->numCmsgDataErrors(), 0u);
      EXPECT_EQ(pam->readableCount() + pam->writableCount(), 0u);
      // True in both modes although no socket exists, so initialized() does not tell whether one
      // is open; socket() and fileDesc() do.
      EXPECT_TRUE(pam->initialized());
      // The queues exist in modeTest alone, one for each TestBuff value, with that value as its
      // index, and they start empty.
      if (mode == Ip6Pam::modeTest) {
        EXPECT_EQ(pam->queueCols(), 2u);
        for (Ip6Pam::TestBuff b : {Ip6Pam::testBuffTx, Ip6Pam::testBuffRx}) {
          ASSERT_TRUE(pam->queueCol(b));
          EXPECT_EQ(pam->queueCol(b)->index(), b);
          EXPECT_EQ(pam->queueCol(b)->qs(), 0u);
        }
      } else {
        EXPECT_EQ(pam->queueCols(), 0u);
      }
      if (c.group) { EXPECT_EQ(c.group(*pam).stringValue(), groups.at(c.name)); }
      if (c.ownInitialized) { EXPECT_TRUE(c.ownInitialized(*pam)); }
    }
  }
}

// The values the constructors stored are not told again; later changes are, once each.
TEST_F(Ip6PamModelTest, SubclassSettersTellOnlyChanges) {
  struct Seen : Icmp6PamRa::NotifieeConst {
    using NotifieeConst::NotifieeConst;
    std::vector<std::string> seen;
    void onMcastGroup() override { seen.push_back("mcastGroup " + notifier()->mcastGroup().stringValue()); }
    void onInitializedRa() override { seen.push_back(notifier()->initializedRa() ? "ra true" : "ra false"); }
  };
  Kel::Ptr<Icmp6PamRa> const ra = Orvan::icmp6PamRaFactory("ra", Ip6Pam::modeDisabled, "nsA");
  Kel::Ptr<Seen> const w = new Seen(ra);
  // The constructor stored ff02::2 and true, as the construction test shows. Setting the same
  // values again is no change, so the watcher hears nothing.
  ra->mcastGroupIs(Orvan::ip6AddrAllRouters);
  ra->initializedRaIs(true);
  EXPECT_TRUE(w->seen.empty());
  // The first of these two calls changes the group and is told; the second finds ff02::1 already
  // there. With the flag going to false that makes two entries in all.
  ra->mcastGroupIs(Orvan::ip6AddrAllNodes);
  ra->mcastGroupIs(Orvan::ip6AddrAllNodes);
  ra->initializedRaIs(false);
  EXPECT_EQ(w->seen, (std::vector<std::string>{"mcastGroup ff02::1", "ra false"}));

  struct SeenVrrp : Ip6PamVrrp::NotifieeConst {
    using NotifieeConst::NotifieeConst;
    // Both callbacks raise the same count, so the 0 expected after the two repeated values covers
    // the group and the flag together.
    int told = 0;
    void onMcastGroup() override { ++told; }
    void onInitializedVrrp() override { ++told; }
  };
  Kel::Ptr<Ip6PamVrrp> const vrrp = Orvan::ip6PamVrrpFactory("vrrp", Ip6Pam::modeTest, "nsA");
  Kel::Ptr<SeenVrrp> const v = new SeenVrrp(vrrp);
  vrrp->mcastGroupIs(Orvan::ip6AddrVrrp);
  vrrp->initializedVrrpIs(true);
  EXPECT_EQ(v->told, 0);
  vrrp->mcastGroupIs(Orvan::ip6AddrAllNodes);
  EXPECT_EQ(v->told, 1);
  EXPECT_EQ(vrrp->mcastGroup(), Orvan::ip6AddrAllNodes);
}

// The user's receive in modeTest takes the first packet for the asked interface (0: the
// oldest of any) and leaves the others in their order.
TEST_F(Ip6PamModelTest, TestModeTakesThePacketOfTheAskedInterface) {
  // Traced for the first row: interfaces 2, 3, 2 are queued and the ask for 3 takes position 1
  // from the middle. The asks for any interface then give positions 0 and 2, the remaining order,
  // and the fourth finds the queue empty.
  struct Case {
    char const* name;
    std::vector<U32> injected;  // interface of each injected packet
    std::vector<U32> asks;      // doRecvPktInfo's argument, in turn
    std::vector<int> expect;    // position of the injected packet returned, -1 for null
  } const cases[] = {
      {"2, 3, 2: 3 first", {2, 3, 2}, {3, 0, 0, 0}, {1, 0, 2, -1}},
      {"2, 3, 2: 2 twice", {2, 3, 2}, {2, 2, 2, 0}, {0, 2, -1, 1}},
      {"no such interface", {2, 3}, {5, 0}, {-1, 0}},
      {"empty", {}, {0, 4}, {-1, -1}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("t", Ip6Pam::modeTest, "nsA");
    Kel::Ptr<Watch> const w = new Watch(pam);
    std::vector<Ip6PktInfo::Ptr> sent;
    for (U32 i : c.injected) {
      sent.push_back(infoOn(i));
      // The buffers are named from the test's side: an injected packet waits in testBuffTx until
      // doRecvPktInfo() takes it, and what the module sends lands in testBuffRx. Injecting also
      // raises readableCount and reports it, as arriving data would.
      pam->doSendTestPktInfo(sent.back());
    }
    EXPECT_EQ(std::count(w->seen.begin(), w->seen.end(), "readableCount"), S64(c.injected.size()));
    EXPECT_EQ(pam->readableCount(), c.injected.size());
    // rxPkts follows what the user was handed, not what was injected: an ask that returns null
    // leaves it as it was.
    U64 delivered = 0;
    for (size_t k = 0; k < c.asks.size(); ++k) {
      Ip6PktInfo::Ptr const got = pam->doRecvPktInfo(c.asks[k]);
      if (c.expect[k] < 0) {
        EXPECT_EQ(got, nullptr) << "ask " << k;
      } else {
        EXPECT_EQ(got, sent[size_t(c.expect[k])]) << "ask " << k;  // the very object
        ++delivered;
      }
      EXPECT_EQ(pam->rxPkts(), delivered);
    }
    EXPECT_EQ(pam->txPkts() + pam->numRecvMsgErrors(), 0u);
  }
}

TEST_F(Ip6PamModelTest, TestModeSendQueuesACopyForTheTestSide) {
  Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("t", Ip6Pam::modeTest, "nsA");
  Kel::Ptr<Watch> const w = new Watch(pam);
  Ip6PktInfo::Ptr const info = infoOn(2, "router solicitation");
  info->srcIp6AddrIs(addr("fe80::1"));
  info->dstIp6AddrIs(addr("ff02::2"));
  info->hopLimitIs(7);
  EXPECT_FALSE(pam->doTestRxPeekPktInfo(0));
  // A queued send returns 0, not the number of bytes, and is counted in txPkts like a real one.
  EXPECT_EQ(pam->doSendPktInfo(info), 0);
  EXPECT_EQ(pam->txPkts(), 1u);
  // The send reports txPkts and nothing else; the packet put in testBuffRx raises no readable
  // report, so the test side has to peek or ask for it.
  EXPECT_EQ(w->seen, (std::vector<std::string>{"txPkts"}));
  // Peeking removes nothing, and sees only the interface asked for.
  EXPECT_TRUE(pam->doTestRxPeekPktInfo(0));
  EXPECT_TRUE(pam->doTestRxPeekPktInfo(2));
  EXPECT_FALSE(pam->doTestRxPeekPktInfo(5));
  EXPECT_EQ(pam->queueCol(Ip6Pam::testBuffRx)->qs(), 1u);

  // The sender changes its bytes afterwards: the queued copy keeps what was sent.
  info->pkt()->sharedBuffer()->data()[0] = 'R';
  // An ask for an interface with no packet returns null and leaves the queued one in place for the
  // next ask.
  EXPECT_EQ(pam->doRecvTestPktInfo(5), nullptr);
  Ip6PktInfo::Ptr const copy = pam->doRecvTestPktInfo(0);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, info);
  // The packet has to be a separate object as well. Were it shared with the sender, the 'R'
  // written above would show up in the bytes compared next.
  EXPECT_NE(copy->pkt(), info->pkt());
  EXPECT_EQ(DgramTest::bytesOf(*copy->pkt()), "router solicitation");
  EXPECT_EQ(copy->srcIp6Addr(), addr("fe80::1"));
  EXPECT_EQ(copy->dstIp6Addr(), addr("ff02::2"));
  EXPECT_EQ(copy->ifIndex(), 2u);
  // The copy carries the bytes, both addresses and the interface, but not the hop limit: 7 was set
  // on the original and the copy reads 0.
  EXPECT_EQ(copy->hopLimit(), 0u);
  EXPECT_FALSE(pam->doTestRxPeekPktInfo(0));
  EXPECT_EQ(pam->doRecvTestPktInfo(0), nullptr);
  // Taking a packet on the test side is not a receive by the module, so rxPkts stays at 0.
  EXPECT_EQ(pam->rxPkts(), 0u);

  // A packet in both segments is queued whole, in order.
  Ip6PktInfo::Ptr const two = infoOn(3, "-payload");
  // The private segment goes in front of the shared one, so ioVec()[0] is the new 6 bytes and
  // "-payload" follows as the second segment. A copy of the shared segment alone would lack
  // "header".
  two->pkt()->newPrivateHeadData(6);
  std::memcpy(two->pkt()->ioVec()[0].iov_base, "header", 6);
  ASSERT_EQ(two->pkt()->numIovecs(), 2u);
  EXPECT_EQ(pam->doSendPktInfo(two), 0);
  EXPECT_EQ(DgramTest::bytesOf(*pam->doRecvTestPktInfo(3)->pkt()), "header-payload");

  // Not a test module: nothing to peek at.
  EXPECT_FALSE(Orvan::ip6PamFactory("s", Ip6Pam::modeSocket, "nsA")->doTestRxPeekPktInfo(0));
}

TEST_F(Ip6PamModelTest, HandleDeletionRemovesTheQueuesEachTold) {
  Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("t", Ip6Pam::modeTest, "nsA");
  // A packet still waiting does not keep its queue from being removed. The watcher is made after
  // this injection so that it records the deletion alone.
  pam->doSendTestPktInfo(infoOn(1));
  Kel::Ptr<Watch> const w = new Watch(pam);
  pam->handleDeletion();
  EXPECT_EQ(pam->queueCols(), 0u);
  EXPECT_EQ(w->seen, (std::vector<std::string>{"queueCol testBuffTx", "queueCol testBuffRx"}));
  EXPECT_TRUE(traces_->contains("Ip6Pam", "Socket deleted"));
  // A second call finds no queues left and tells nothing, so deletion may be asked for again.
  pam->handleDeletion();
  EXPECT_EQ(w->seen.size(), 2u);
}

// Without the queue they use, the test operations neither dereference it nor count.
TEST_F(Ip6PamModelTest, TestOperationsWithoutTheirQueue) {
  struct Case {
    char const* name;
    Ip6Pam::Mode mode;
    bool deleted;  // handleDeletion ran first
    // What doSendBuffer() returns. A disabled module takes the send as done, giving 0 and a count
    // of 1; a test module that has lost its queue gives -1 and counts nothing.
    S32 sendResult;
    U64 txPkts;
  } const cases[] = {
      {"modeDisabled", Ip6Pam::modeDisabled, false, 0, 1},  // counted, as a disabled send is
      {"modeTest after handleDeletion", Ip6Pam::modeTest, true, -1, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("t", c.mode, "nsA");
    if (c.deleted) pam->handleDeletion();
    Kel::Ptr<Watch> const w = new Watch(pam);
    // With no queue to put it in, the packet is dropped without a readable report, so a watcher is
    // not woken for data that it could not fetch.
    pam->doSendTestPktInfo(infoOn(1));
    EXPECT_EQ(pam->readableCount(), 0u);
    EXPECT_EQ(pam->doRecvTestPktInfo(0), nullptr);
    EXPECT_EQ(pam->doDequeueTestPktInfo(0, Ip6Pam::testBuffTx), nullptr);
    EXPECT_EQ(pam->doDequeueTestPktInfo(1, Ip6Pam::testBuffRx), nullptr);
    char bytes[] = "abc";
    EXPECT_EQ(pam->doSendBuffer(addr("fe80::1"), addr("ff02::1"), 1, bytes, 3), c.sendResult);
    EXPECT_EQ(pam->txPkts(), c.txPkts);
    EXPECT_EQ(pam->rxPkts(), 0u);
  }
}

TEST_F(Ip6PamModelTest, SendPktInfoRefusesAMissingPacket) {
  Ip6PktInfo::Ptr const empty = Orvan::ip6PktInfoFactory();
  for (Ip6Pam::Mode mode : {Ip6Pam::modeDisabled, Ip6Pam::modeSocket, Ip6Pam::modeTest}) {
    SCOPED_TRACE(stringValue(mode));
    Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("t", mode, "nsA");
    // A null packet information and one that holds no packet are refused alike.
    for (Ip6PktInfo::Ptr const& info : {Ip6PktInfo::Ptr(), empty}) {
      // Cleared first, so that an EINVAL left over from an earlier call cannot satisfy the check.
      errno = 0;
      // The refusal comes before anything that depends on the mode. Otherwise the disabled module
      // would return 0 and count the send, and the socket module, which has no socket here, would
      // fail with EBADF instead of EINVAL.
      EXPECT_EQ(pam->doSendPktInfo(info), -1);
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(pam->txPkts(), 0u);
    if (mode == Ip6Pam::modeTest) { EXPECT_FALSE(pam->doTestRxPeekPktInfo(0)); }
  }
}

// Without a socket: a receive finds none and counts nothing, a disabled send is counted, a
// socket-mode send fails as the system call does and is not counted.
TEST_F(Ip6PamModelTest, WithoutASocket) {
  char bytes[] = "ping";
  Kel::Ptr<Ip6Pam> const disabled = Orvan::ip6PamFactory("d", Ip6Pam::modeDisabled, "nsA");
  EXPECT_EQ(disabled->doRecvPktInfo(0), nullptr);
  EXPECT_EQ(disabled->doSendBuffer(addr("::"), addr("ff02::1"), 0, bytes, 4), 0);
  EXPECT_EQ(disabled->txPkts(), 1u);

  Kel::Ptr<Ip6Pam> const socket = Orvan::ip6PamFactory("s", Ip6Pam::modeSocket, "nsA");
  EXPECT_EQ(socket->doRecvPktInfo(7), nullptr);
  // One trace for each of the two receives above: the disabled module and the socket module report
  // the missing socket in the same way.
  EXPECT_EQ(traces_->count("Ip6Pam", 3, " Socket Uninitialized"), 2u);
  errno = 0;
  EXPECT_LT(socket->doSendBuffer(addr("::"), addr("ff02::1"), 0, bytes, 4), 0);
  // The error of the system call is still in errno after the module has traced the failure, so a
  // caller can read it there.
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(socket->txPkts(), 0u);
  EXPECT_EQ(socket->rxPkts() + socket->numRecvMsgErrors() + socket->numCmsgDataErrors(), 0u);
  EXPECT_TRUE(traces_->contains("Ip6Pam", "sendmsg failed with 9 (Bad file descriptor) ret val: -1 socket: -1"));

  // No socket, no membership, no exception.
  EXPECT_FALSE(socket->doJoinMcastGroup(1, Orvan::ip6AddrAllRouters));
  EXPECT_TRUE(traces_->contains("Ip6Pam", "can't Join or leave (leaveGroup=0) ipv6-allrouters multicast group"));
  socket->doDelSocket();
  socket->doDelSocket();
  // Each call is traced even though there was no socket to close, and the descriptor stays at -1,
  // so repeated deletion is allowed.
  EXPECT_EQ(traces_->count("Ip6Pam", 3, "Socket deleted"), 2u);
  EXPECT_EQ(socket->socket(), -1);
}

using Ip6PamDeathTest = Ip6PamModelTest;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the fixture
// has this second name. Unlike the operations that return null or -1 without their queue, these
// two assert, so a test module must not be asked for them after handleDeletion().
TEST_F(Ip6PamDeathTest, ATestModuleNeedsItsQueues) {
  Kel::Ptr<Ip6Pam> const rx = Orvan::ip6PamFactory("t", Ip6Pam::modeTest, "nsA");
  rx->queueColDel(Ip6Pam::testBuffTx);
  EXPECT_DEATH(rx->doRecvPktInfo(0), HdrTest::assertPattern("Ip6Pam", "queueCol( testBuffTx() )"));
  // A new module, because the first has already lost testBuffTx; here the receiving queue has to
  // be the only one missing.
  Kel::Ptr<Ip6Pam> const peek = Orvan::ip6PamFactory("t", Ip6Pam::modeTest, "nsA");
  peek->queueColDel(Ip6Pam::testBuffRx);
  EXPECT_DEATH(peek->doTestRxPeekPktInfo(0), HdrTest::assertPattern("Ip6Pam", "queueCol( testBuffRx() )"));
}

// --- The control-message walk ------------------------------------------------------------------

// One control message as the test writes it: any length, any data.
struct Cmsg {
  // Written to the header as it is, whatever the size of the data, so that a case can claim more
  // or less than is there.
  size_t len;
  int level;
  int type;
  // What is really laid out; its size, and not len, decides where the next message starts.
  std::string data;
};

// The raw bytes of the structure: 16 of address, then 4 of interface index. Cutting the string to
// 8 bytes therefore leaves half an address and no index.
std::string pktInfoData(U32 ifIndex, char const* dst) {
  in6_pktinfo info{};
  addr(dst).copyToBuffer(info.ipi6_addr.s6_addr);
  info.ipi6_ifindex = ifIndex;
  return std::string(reinterpret_cast<char const*>(&info), sizeof info);
}
std::string intData(int v) { return std::string(reinterpret_cast<char const*>(&v), sizeof v); }

// A well-formed message. The default destination is the all-routers group, which the walk test
// expects in every case it accepts.
Cmsg pktInfo(U32 ifIndex, char const* dst = "ff02::2") {
  return {CMSG_LEN(sizeof(in6_pktinfo)), IPPROTO_IPV6, IPV6_PKTINFO, pktInfoData(ifIndex, dst)};
}
// The kernel passes the hop limit as an int, so the message can also hold values such as 256 or -1
// that no IPv6 header can.
Cmsg hopLimit(int v) { return {CMSG_LEN(sizeof(int)), IPPROTO_IPV6, IPV6_HOPLIMIT, intData(v)}; }

// The messages laid out as the kernel lays them out, each at its aligned place; bytes
// beyond what a message's data fills stay zero. `cut` shortens the buffer.
std::vector<U64> layout(std::vector<Cmsg> const& msgs, size_t* len, size_t cut = 0) {
  // Words of 8 bytes give the headers their alignment. The 512 bytes have to hold all messages of
  // a case, since the copies below do not check for room.
  std::vector<U64> storage(64, 0);
  auto* const base = reinterpret_cast<unsigned char*>(storage.data());
  size_t at = 0;
  for (Cmsg const& m : msgs) {
    cmsghdr h{};
    h.cmsg_len = m.len;
    h.cmsg_level = m.level;
    h.cmsg_type = m.type;
    std::memcpy(base + at, &h, sizeof h);
    std::memcpy(base + at + CMSG_LEN(0), m.data.data(), m.data.size());
    // Advances by the real data: a packet information that claims 200 bytes still takes
    // CMSG_SPACE(20), 40 bytes, so its claimed length runs past the buffer. The cut shortens only
    // the reported length; the bytes beyond it stay in the storage.
    at += CMSG_SPACE(m.data.size());
  }
  *len = at - cut;
  return storage;
}

TEST_F(Ip6PamModelTest, ControlWalkOverHandBuiltBuffers) {
  // Four below the wrap of size_t: rounding it up to a multiple of 8 gives 0. A walk that rounds
  // or adds before comparing would take this length for a small one, so it has to be compared with
  // the bytes left.
  size_t const huge = ~size_t(0) - 3;
  struct Case {
    char const* name;
    std::vector<Cmsg> msgs;
    size_t cut;
    // Accepted needs a packet information with a nonzero index and no message with bad data.
    // Without one the walk refuses but counts no error, even when a hop limit of 255 was read.
    bool accepted;
    // An error is counted for a known message with bad data, and the walk ends there: after index
    // 0 the following 255 is not read. A length that does not fit ends the walk uncounted and
    // keeps what came before. In the last case 64 bytes less 20 leave 44: the first message takes
    // 40, and 4 are too few for a second header.
    U32 ifIndex, hopLimit, errors;
  } const cases[] = {
      {"valid pair", {pktInfo(4), hopLimit(255)}, 0, true, 4, 255, 0},
      {"hop limit first", {hopLimit(7), pktInfo(9)}, 0, true, 9, 7, 0},
      {"hop limit 0", {pktInfo(4), hopLimit(0)}, 0, true, 4, 0, 0},
      {"packet information alone", {pktInfo(4)}, 0, true, 4, 0, 0},
      {"a later packet information replaces", {pktInfo(4), pktInfo(6)}, 0, true, 6, 0, 0},
      {"packet information with index 0", {pktInfo(0), hopLimit(255)}, 0, false, 0, 0, 1},
      {"packet information too short",
       {{CMSG_LEN(8), IPPROTO_IPV6, IPV6_PKTINFO, pktInfoData(4, "ff02::2").substr(0, 8)}}, 0, false, 0, 0, 1},
      {"packet information of the 32-bit build's length",
       {{32, IPPROTO_IPV6, IPV6_PKTINFO, pktInfoData(4, "ff02::2")}}, 0, false, 0, 0, 1},
      {"hop limit 256", {pktInfo(4), hopLimit(256)}, 0, false, 4, 0, 1},
      {"hop limit -1", {pktInfo(4), hopLimit(-1)}, 0, false, 4, 0, 1},
      {"hop limit too short", {pktInfo(4), {CMSG_LEN(2), IPPROTO_IPV6, IPV6_HOPLIMIT, "\x07"}}, 0, false, 4, 0, 1},
      {"hop limit of the 32-bit build's length", {pktInfo(4), {16, IPPROTO_IPV6, IPV6_HOPLIMIT, intData(7)}}, 0,
       false, 4, 0, 1},
      {"another level, ignored",
       {{CMSG_LEN(sizeof(int)), SOL_SOCKET, IPV6_PKTINFO, intData(0)}, pktInfo(4), hopLimit(64)}, 0, true, 4, 64, 0},
      {"another type, ignored", {{CMSG_LEN(sizeof(int)), IPPROTO_IPV6, IPV6_TCLASS, intData(0)}, pktInfo(4)}, 0, true,
       4, 0, 0},
      {"no packet information", {hopLimit(255)}, 0, false, 0, 255, 0},
      {"nothing", {}, 0, false, 0, 0, 0},
      {"length running past the end", {{200, IPPROTO_IPV6, IPV6_PKTINFO, pktInfoData(4, "ff02::2")}}, 0, false, 0,
       0, 0},
      {"second length running past the end", {pktInfo(4), {huge, IPPROTO_IPV6, IPV6_HOPLIMIT, intData(9)}}, 0, true,
       4, 0, 0},
      {"length below a header", {{4, IPPROTO_IPV6, IPV6_PKTINFO, ""}, pktInfo(4)}, 0, false, 0, 0, 0},
      {"buffer cut inside the data", {pktInfo(4)}, 8, false, 0, 0, 0},
      {"buffer cut inside the second header", {pktInfo(4), hopLimit(255)}, CMSG_SPACE(sizeof(int)) - 4, true, 4,
       0, 0},
  };
  // The walk reads just the buffer it is given, so a module that has opened no socket is enough.
  // The cases share it and its error counter adds up, hence the difference taken for each case.
  Kel::Ptr<Ip6Pam> const pam = Orvan::ip6PamFactory("walk", Ip6Pam::modeSocket, "nsA");
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    size_t len = 0;
    std::vector<U64> const bytes = layout(c.msgs, &len, c.cut);
    U32 const before = pam->numCmsgDataErrors();
    // Made anew for each case, so a hop limit of 0 in the table also means that none was stored
    // and nothing carries over from the case before.
    Ip6Pam::RxControl rx;
    EXPECT_EQ(pam->doReadRxControl(bytes.data(), len, rx), c.accepted);
    // An expected index of 0 leaves rx.ifIndex unchecked. A refused case can still expect an
    // index: with hop limit 256 the 4 was stored before the bad message was met.
    if (c.ifIndex) { EXPECT_EQ(rx.ifIndex, c.ifIndex); }
    if (c.accepted) { EXPECT_EQ(rx.dst, Orvan::ip6AddrAllRouters); }
    EXPECT_EQ(rx.hopLimit, c.hopLimit);
    EXPECT_EQ(pam->numCmsgDataErrors() - before, c.errors);
  }
  // The receive buffer holds the two messages the kernel writes, whole.
  EXPECT_EQ(CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)), 64u);
}

}  // namespace
}  // namespace Ip6Test
