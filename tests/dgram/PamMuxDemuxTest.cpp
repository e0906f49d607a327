// The multiplexer between scripted modules in process, under manual time: its collections and
// reactors, the modes and directions, the 1-second budget with its deferral queue served one
// entry per clock turn, a missing one PAM, and hooks that tear it down under its feet (run
// under ASan). At the end, connector ends multiplexed onto a raw transmit module whose frames
// a capture on a veth peer sees, each with its key.
#include "../pam/PamTestSupport.h"
#include "RawTxTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Orvan/PamConnector.h>
#include <Orvan/PamMuxDemux.h>
#include <Orvan/RawTxPam.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using Orvan::PamMuxDemux;
using Orvan::Pkt;
using RawTxTest::bytesOf;
using RawTxTest::framePkt;
using Strings = std::vector<std::string>;

// A module holding scripted packets and keeping the bytes of what it is given to send.
class TestPam : public PamTest::ScriptedPam {
 public:
  explicit TestPam(Kel::Name const& name) : ScriptedPam(name) {}
  Strings sent;
  std::function<void()> onTx;   // after a packet is kept
  double receiveSeconds = 0.0;  // manual time spent by every receive
  void hold(Strings const& payloads) {
    for (auto const& p : payloads) incoming.push_back(framePkt(p));
  }
  void doGetRxPkt() override {
    if (receiveSeconds > 0) KelTest::ManualTime::set(Kel::now() + receiveSeconds);
    ScriptedPam::doGetRxPkt();
  }
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override {
    sent.push_back(bytesOf(*pkt));
    // A copy: the call may replace or drop the hook.
    if (std::function<void()> const hook = onTx) hook();
  }

 protected:
  ~TestPam() override = default;
};

std::string keyBytes(U32 key) {
  return {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
}

// The wrapping of the tests: an optional outer header, then the key in 4 bytes, most
// significant first, then the packet. The hooks run last, so that one may release the
// multiplexer.
class KeyMux : public PamMuxDemux {
 public:
  explicit KeyMux(Kel::Ptr<Orvan::Pam> const& one, std::string header = {})
      : PamMuxDemux(one), header_(std::move(header)) {}
  // Called through a copy: a hook may release the multiplexer, and with it itself.
  using Hook = std::function<void(Kel::Ptr<Pkt> const&, U32)>;
  Hook onEncapsulate;
  Hook onDecapsulate;
  std::function<bool(Kel::Ptr<Pkt> const&)> filter;

  void doEncapsulate(Kel::Ptr<Pkt> const& pkt, U32 from) override {
    U32 const n = U32(header_.size()) + 4;
    pkt->newSharedHeadData(n);
    std::string const prefix = header_ + keyBytes(from);
    std::memcpy(pkt->sharedBuffer()->data(), prefix.data(), n);
    if (Hook const hook = onEncapsulate) hook(pkt, from);
  }
  bool filterManyPamInboundPacket(Kel::Ptr<Pkt> const& pkt, U32) override { return !filter || filter(pkt); }
  U32 decapsulate(Kel::Ptr<Pkt> const& pkt) override {
    U32 key = invalidPacket;
    U32 const n = U32(header_.size()) + 4;
    if (pkt->numIovecs() == 1 && pkt->bytes() >= n) {
      U8 const* k = pkt->sharedBuffer()->data() + header_.size();
      key = U32(k[0]) << 24 | U32(k[1]) << 16 | U32(k[2]) << 8 | k[3];
      pkt->delSharedHeadData(n);
    }
    if (Hook const hook = onDecapsulate) hook(pkt, key);
    return key;
  }

 protected:
  ~KeyMux() override = default;

 private:
  std::string const header_;
};

Kel::Ptr<KeyMux> keyMux(Kel::Ptr<Orvan::Pam> const& one, std::string header = {}) {
  Kel::Ptr<KeyMux> m = new KeyMux(one, std::move(header));
  m->hasNotificationActiveIs(true);
  return m;
}

class PamMuxDemuxTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    Orvan::globalPktManager();  // made once per process: not an object a test leaks
  }
  void TearDown() override {
    mux_ = nullptr;
    PlatformTest::TearDown();
  }
  U32 traces(int level, std::string_view prefix) const { return traces_->count("PamMuxDemux", level, prefix); }
  Kel::Ptr<TestPam> pam(Kel::Name const& name, Strings const& payloads = {}) {
    Kel::Ptr<TestPam> p = new TestPam(name);
    p->hold(payloads);
    return p;
  }
  // Every forwarded packet moves manual time on by 0.4 s: three fill a budget.
  void slowHooks() {
    auto const tick = [](Kel::Ptr<Pkt> const&, U32) { KelTest::ManualTime::set(Kel::now() + 0.4); };
    mux_->onEncapsulate = tick;
    mux_->onDecapsulate = tick;
  }
  double wakeUp() const { return mux_->clock()->timeMin(); }
  std::vector<U32> deferred() const {
    std::vector<U32> keys;
    for (auto it = mux_->pamDeferredIter(); it.valid(); ++it) keys.push_back(it.value());
    return keys;
  }

  Kel::Ptr<TestPam> one_ = pam("one");
  Kel::Ptr<KeyMux> mux_;
};

TEST(PamMuxDemuxMode, TextsAndConversions) {
  EXPECT_EQ(stringValue(PamMuxDemux::both), "both");
  EXPECT_EQ(stringValue(PamMuxDemux::Mode(7)), "PamMuxDemux::Mode(7)");
  EXPECT_EQ(PamMuxDemux::ModeInstance(2u), PamMuxDemux::demux);
  EXPECT_EQ(PamMuxDemux::ModeInstance(Kel::String8("mux")), PamMuxDemux::mux);
  try {
    PamMuxDemux::ModeInstance(4u);
    ADD_FAILURE() << "4 accepted";
  } catch (Kel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "PamMuxDemux::Mode");
  }
  try {
    PamMuxDemux::ModeInstance(Kel::String8("up"));
    ADD_FAILURE() << "up accepted";
  } catch (Kel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "Mode");
  }
  EXPECT_EQ(PamMuxDemux::invalidPacket, 4294967295u);
}

// A new multiplexer reads nothing of a one PAM that holds packets already; it has attached the
// activity clock, parked it, and found no reader under key 0.
TEST_F(PamMuxDemuxTest, ANewMultiplexerWaitsForItsOnePam) {
  one_->hold({"x", "y"});
  mux_ = keyMux(one_);
  EXPECT_EQ(mux_->mode(), PamMuxDemux::disabled);
  EXPECT_EQ(mux_->manyPams() + mux_->manyPamSms() + mux_->pamDeferreds(), 0u);
  EXPECT_FALSE(mux_->initialized());
  EXPECT_EQ(mux_->onePam(), one_);
  ASSERT_TRUE(mux_->clock());
  EXPECT_EQ(mux_->clock()->notifier(), Kel::activityManager()->clock().ptr());
  EXPECT_EQ(wakeUp(), INFINITY);
  EXPECT_EQ(traces(1, "void Orvan::PamMuxDemux::handleInitialized()"), 1u);
  EXPECT_EQ(traces(2, "pamKey 0 not found"), 1u);
  EXPECT_EQ(one_->receives, 0);

  mux_->onePamIs(one_);
  EXPECT_EQ(one_->receives, 0);
  one_->readableCountInc(1);
  EXPECT_EQ(one_->receives, 3);
  Kel::Ptr<TestPam> const other = pam("other", {"z"});
  mux_->onePamIs(other);
  EXPECT_EQ(other->receives, 2);  // the packet, then the empty answer
  EXPECT_EQ(traces(7, "Discarding Pkt from other. Size: 1 since mode is disabled."), 1u);
  one_->readableCountInc(1);
  EXPECT_EQ(one_->receives, 3);
}

// Withdrawn, the reactors read nothing, not even a reader made meanwhile; back, they wait for
// the next notification.
TEST_F(PamMuxDemuxTest, NotificationsWithdrawnReadNothing) {
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::both);
  Kel::Ptr<TestPam> const early = pam("early");
  mux_->manyPamIs(1, early);
  mux_->hasNotificationActiveIs(false);
  early->hold({"a"});
  early->readableCountInc(1);
  Kel::Ptr<TestPam> const late = pam("late", {"b"});
  mux_->manyPamIs(2, late);
  one_->hold({keyBytes(1) + "c"});
  one_->readableCountInc(1);
  EXPECT_EQ(late->receives + one_->receives, 0);
  EXPECT_EQ(early->incoming.size(), 1u);
  mux_->hasNotificationActiveIs(true);
  EXPECT_EQ(late->receives + one_->receives, 0);
  late->readableCountInc(1);
  one_->readableCountInc(1);
  EXPECT_EQ(one_->sent, (Strings{keyBytes(2) + "b"}));
  EXPECT_EQ(early->sent, (Strings{"c"}));
}

TEST_F(PamMuxDemuxTest, ReadersFollowTheirEntries) {
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::mux);
  Kel::Ptr<TestPam> const p = pam("p", {"a"});
  Kel::Ptr<TestPam> const q = pam("q", {"b"});
  mux_->manyPamIs(7, p);
  EXPECT_EQ(mux_->manyPam(7), p);
  EXPECT_EQ(mux_->manyPamSm(7), p);
  EXPECT_EQ(one_->sent, (Strings{keyBytes(7) + "a"}));
  mux_->manyPamIs(7, p);
  EXPECT_EQ(p->receives, 2);
  mux_->manyPamIs(7, q);
  EXPECT_EQ(mux_->manyPamSm(7), q);
  EXPECT_EQ(one_->sent.back(), keyBytes(7) + "b");
  p->hold({"late"});
  p->readableCountInc(1);  // no reader on it any more
  EXPECT_EQ(p->incoming.size(), 1u);
  mux_->manyPamIs(7, nullptr);
  EXPECT_EQ(mux_->manyPams() + mux_->manyPamSms(), 0u);

  mux_->manyPamIs(8, p);
  EXPECT_FALSE(mux_->manyPamDel(9));
  EXPECT_EQ(mux_->manyPamSms(), 1u);
  EXPECT_EQ(mux_->manyPamDel(8), p);
  EXPECT_EQ(mux_->manyPamSms(), 0u);

  mux_->pamDeferredEnq(5);
  mux_->pamDeferredEnq(5);
  EXPECT_EQ(mux_->pamDeferredDeq(), 5u);
  EXPECT_EQ(mux_->pamDeferredDeq(), 5u);
  EXPECT_EQ(mux_->pamDeferredDeq(), 0u);
  EXPECT_EQ(mux_->onePamDel(), one_);
  EXPECT_FALSE(mux_->onePamDel());
  EXPECT_TRUE(mux_->clockDel());
  EXPECT_FALSE(mux_->clockDel());
}

// Each mode decides which side is read; what is read in mode disabled is dropped.
TEST_F(PamMuxDemuxTest, ModesAndDirections) {
  struct Case {
    PamMuxDemux::Mode mode;
    Strings toOne;   // sent on the one PAM
    Strings toMany;  // sent on the many PAM 7
    size_t leftInMany, leftInOne;
    U32 discardedMany, discardedOne;  // traced as discarded in mode disabled
  } const cases[] = {
      {PamMuxDemux::disabled, {}, {}, 0, 0, 2, 3},
      {PamMuxDemux::mux, {keyBytes(7) + "a", keyBytes(7) + "b"}, {}, 0, 3, 0, 0},
      {PamMuxDemux::demux, {}, {"c"}, 2, 0, 0, 0},
      {PamMuxDemux::both, {keyBytes(7) + "a", keyBytes(7) + "b"}, {"c"}, 0, 0, 0, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(stringValue(c.mode));
    traces_->clear();
    Kel::Ptr<TestPam> const one = pam("one", {keyBytes(7) + "c", keyBytes(12) + "d", "e"});
    Kel::Ptr<TestPam> const many = pam("many", {"a", "b"});
    mux_ = keyMux(one);
    mux_->modeIs(c.mode);
    mux_->manyPamIs(7, many);
    one->readableCountInc(1);
    EXPECT_EQ(one->sent, c.toOne);
    EXPECT_EQ(many->sent, c.toMany);
    EXPECT_EQ(many->incoming.size(), c.leftInMany);
    EXPECT_EQ(one->incoming.size(), c.leftInOne);
    EXPECT_EQ(traces(7, "Discarding Pkt to single dest one. Size: 1 since mode is disabled."), c.discardedMany);
    EXPECT_EQ(traces(7, "Discarding Pkt from one. Size: "), c.discardedOne);
    bool const demuxes = c.mode == PamMuxDemux::demux || c.mode == PamMuxDemux::both;
    EXPECT_EQ(traces(3, "No corresponding output for key: 12"), demuxes ? 1u : 0u);
    EXPECT_EQ(traces(7, "Invalid packet"), demuxes ? 1u : 0u);
    EXPECT_EQ(traces(7, "Pkt to 7 (many). Size: 1"), demuxes ? 1u : 0u);
    EXPECT_EQ(traces(8, "Pkt from single source one. Size: "), demuxes || c.mode == PamMuxDemux::disabled ? 3u : 0u);
    bool const muxes = c.mode == PamMuxDemux::mux || c.mode == PamMuxDemux::both;
    EXPECT_EQ(traces(7, "Pkt to single dest one. Size: 5"), muxes ? 2u : 0u);
    EXPECT_EQ(traces(8, "Pkt from many source 7 (many). Size: 1"), c.leftInMany ? 0u : 2u);
    // Changing the mode reads nothing.
    U32 const receives = U32(one->receives + many->receives);
    mux_->modeIs(PamMuxDemux::both);
    EXPECT_EQ(U32(one->receives + many->receives), receives);
  }
}

TEST_F(PamMuxDemuxTest, AFilteredPacketIsNeitherWrappedNorSent) {
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::mux);
  U32 wrapped = 0;
  mux_->onEncapsulate = [&](Kel::Ptr<Pkt> const&, U32) { ++wrapped; };
  mux_->filter = [](Kel::Ptr<Pkt> const& p) { return bytesOf(*p) != "drop"; };
  mux_->manyPamIs(1, pam("many", {"keep", "drop", "also"}));
  EXPECT_EQ(one_->sent, (Strings{keyBytes(1) + "keep", keyBytes(1) + "also"}));
  EXPECT_EQ(wrapped, 2u);
  EXPECT_EQ(traces(7, " Pkt is filtered out. Discarding "), 1u);
  EXPECT_EQ(traces(7, "Pkt to single dest "), 2u);
}

// Each packet the one PAM gives goes to the PAM its key names as the entries stand: small keys
// and large ones alike, through creation, re-pointing and each kind of removal.
TEST_F(PamMuxDemuxTest, DemuxFollowsEveryChangeOfTheEntries) {
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::demux);
  U32 const keys[] = {0, 7, 1023, 1024, 4096, 65536, 0xFFFFFFFEu};
  Kel::Ptr<TestPam> const a = pam("a");
  Kel::Ptr<TestPam> const b = pam("b");
  struct Step {
    char const* name;
    std::function<void(U32)> change;  // applied to every key
    TestPam* target;                  // null: no entry is left
  } const steps[] = {
      {"added", [&](U32 k) { mux_->manyPamIs(k, a); }, a.ptr()},
      {"re-pointed", [&](U32 k) { mux_->manyPamIs(k, b); }, b.ptr()},
      {"set to null", [&](U32 k) { mux_->manyPamIs(k, nullptr); }, nullptr},
      {"added again", [&](U32 k) { mux_->manyPamIs(k, a); }, a.ptr()},
      {"removed by key", [&](U32 k) { mux_->manyPamDel(k); }, nullptr},
      {"added once more", [&](U32 k) { mux_->manyPamIs(k, b); }, b.ptr()},
      {"all removed", [&](U32) { mux_->manyPamDelAll(); }, nullptr},
  };
  for (Step const& step : steps) {
    SCOPED_TRACE(step.name);
    traces_->clear();
    a->sent.clear();
    b->sent.clear();
    Strings expected;
    for (U32 k : keys) {
      step.change(k);
      EXPECT_EQ(mux_->manyPam(k).ptr(), step.target);
      one_->hold({keyBytes(k) + std::to_string(k)});
      if (step.target) expected.push_back(std::to_string(k));
    }
    one_->readableCountInc(1);
    EXPECT_EQ(step.target == a.ptr() ? a->sent : b->sent, expected);
    EXPECT_TRUE((step.target == a.ptr() ? b : a)->sent.empty());
    EXPECT_EQ(traces(3, "No corresponding output for key: "), step.target ? 0u : std::size(keys));
  }
}

// A target whose send re-points its key, removes it with the last reference to itself, or
// replaces the one PAM: the rest of the burst goes where the entries say now, and nothing
// released is touched (ASan watches).
TEST_F(PamMuxDemuxTest, ASendThatChangesTheEntriesRoutesTheRestAnew) {
  struct Case {
    char const* name;
    // Given the multiplexer, the first target (which the multiplexer alone holds), a second
    // PAM and a one PAM in waiting.
    std::function<void(KeyMux&, TestPam& first, Kel::Ptr<TestPam> const& second, Kel::Ptr<TestPam> const& next)> arm;
    Strings toSecond;
    size_t leftInOne;
    U32 unrouted;
  } const cases[] = {
      {"re-points its key",
       [](KeyMux& m, TestPam& first, Kel::Ptr<TestPam> const& second, Kel::Ptr<TestPam> const&) {
         first.onTx = [&m, second] { m.manyPamIs(5, second); };
       },
       {"y", "z"}, 0, 0},
      {"removes its key and itself",
       [](KeyMux& m, TestPam& first, Kel::Ptr<TestPam> const&, Kel::Ptr<TestPam> const&) {
         first.onTx = [&m] { m.manyPamDel(5); };
       },
       {}, 0, 2},
      {"replaces the one PAM",
       [](KeyMux& m, TestPam& first, Kel::Ptr<TestPam> const&, Kel::Ptr<TestPam> const& next) {
         first.onTx = [&m, next] { m.onePamIs(next); };
       },
       {"n"}, 2, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    KelTest::LiveObjects live;
    {
      Kel::Ptr<TestPam> const one = pam("one", {keyBytes(5) + "x", keyBytes(5) + "y", keyBytes(5) + "z"});
      Kel::Ptr<TestPam> const second = pam("second");
      Kel::Ptr<TestPam> const next = pam("next", {keyBytes(6) + "n"});
      Kel::Ptr<KeyMux> const m = keyMux(one);
      m->modeIs(PamMuxDemux::demux);
      m->manyPamIs(6, second);
      Kel::Ptr<TestPam> first = pam("first");
      m->manyPamIs(5, first);
      c.arm(*m, *first, second, next);
      first = nullptr;
      one->readableCountInc(1);
      EXPECT_EQ(traces(7, "Pkt to 5 (first). Size: 1"), 1u);
      EXPECT_EQ(second->sent, c.toSecond);
      EXPECT_EQ(one->incoming.size(), c.leftInOne);
      EXPECT_EQ(traces(3, "No corresponding output for key: 5"), c.unrouted);
      if (Kel::Ptr<Orvan::Pam> const left = m->manyPam(5)) static_cast<TestPam&>(*left).onTx = nullptr;
    }
  }
}

// Three packets fill a budget; the reader queues its key and the clock serves it at its next
// turn, one entry per turn, until the PAM is empty.
TEST_F(PamMuxDemuxTest, AnOverrunReaderResumesAtTheClocksNextTurn) {
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::mux);
  slowHooks();
  Strings ten;
  for (char c = '0'; c <= '9'; ++c) ten.push_back(std::string(1, c));
  mux_->manyPamIs(4, pam("many", ten));
  std::vector<size_t> perTurn{one_->sent.size()};
  EXPECT_EQ(deferred(), (std::vector<U32>{4}));
  EXPECT_EQ(wakeUp(), 0.0);
  EXPECT_EQ(traces(7, "Packet processing exceeds 1 second. Reschedule."), 1u);
  for (int turn = 0; turn < 4; ++turn) {
    KelTest::turn();
    perTurn.push_back(one_->sent.size());
  }
  EXPECT_EQ(perTurn, (std::vector<size_t>{3, 6, 9, 10, 10}));
  EXPECT_EQ(one_->sent.back(), keyBytes(4) + "9");
  EXPECT_TRUE(deferred().empty());
  EXPECT_EQ(wakeUp(), INFINITY);
  EXPECT_EQ(traces(3, "void Orvan::PamMuxDemux::handleTime()"), 4u);
}

TEST_F(PamMuxDemuxTest, ResumptionTakesTurnsInQueueOrder) {
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::both);
  slowHooks();
  Kel::Ptr<TestPam> const a = pam("a", {"a0", "a1", "a2", "a3", "a4", "a5", "a6"});
  mux_->manyPamIs(1, a);
  mux_->manyPamIs(2, pam("b", {"b0", "b1", "b2", "b3", "b4", "b5", "b6"}));
  one_->hold({keyBytes(1) + "x", keyBytes(1) + "y", keyBytes(1) + "z", keyBytes(1) + "w"});
  one_->readableCountInc(1);
  EXPECT_EQ(deferred(), (std::vector<U32>{1, 2, PamMuxDemux::invalidPacket}));
  std::vector<std::vector<U32>> queues;
  while (!deferred().empty() && queues.size() < 10) {
    KelTest::turn();
    queues.push_back(deferred());
  }
  std::vector<std::vector<U32>> const expected = {
      {2, PamMuxDemux::invalidPacket, 1}, {PamMuxDemux::invalidPacket, 1, 2}, {1, 2}, {2}, {}};
  EXPECT_EQ(queues, expected);
  EXPECT_EQ(one_->sent.size(), 14u);
  EXPECT_EQ(a->sent, (Strings{"x", "y", "z", "w"}));
}

// The queue holds twice as many entries as there are readers; a refused deferral still arms
// the clock. Without readers the one PAM can never queue.
TEST_F(PamMuxDemuxTest, TheQueueIsBoundedByTheReaders) {
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::mux);
  Strings many(12, "p");
  Kel::Ptr<TestPam> const readers[] = {pam("a", many), pam("b", many), pam("c", many)};
  slowHooks();
  // Seven overruns: one as each reader is added, four more.
  for (U32 k = 0; k < 3; ++k) mux_->manyPamIs(k + 1, readers[k]);
  for (int i = 0; i < 4; ++i) readers[i % 3]->readableCountInc(1);
  EXPECT_EQ(deferred(), (std::vector<U32>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(traces(3, "pamDeferred queue is too long"), 1u);
  EXPECT_EQ(wakeUp(), 0.0);
  mux_->pamDeferredDelAll();

  Kel::Ptr<TestPam> const lone = pam("lone", {keyBytes(1) + "a", keyBytes(1) + "b", keyBytes(1) + "c", "d"});
  mux_ = keyMux(lone);
  mux_->modeIs(PamMuxDemux::demux);
  slowHooks();
  traces_->clear();
  lone->readableCountInc(1);
  EXPECT_EQ(traces(3, "pamDeferred queue is too long"), 1u);
  EXPECT_TRUE(deferred().empty());
  EXPECT_EQ(wakeUp(), 0.0);
  KelTest::turn();
  EXPECT_EQ(traces(2, "pamKey 0 not found"), 1u);
  EXPECT_EQ(wakeUp(), INFINITY);
}

TEST_F(PamMuxDemuxTest, AClockTurnOnAnEmptyQueueResumesTheReaderOfKeyZero) {
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::mux);
  Kel::Ptr<TestPam> const zero = pam("zero");
  mux_->manyPamIs(0, zero);
  zero->hold({"q"});
  mux_->handleTime();
  EXPECT_EQ(one_->sent, (Strings{keyBytes(0) + "q"}));
}

// Without a one PAM a reader drops what its PAM holds, in every mode but demux, so that a
// level-triggered channel is not left readable; its budget still applies.
TEST_F(PamMuxDemuxTest, WithoutAOnePamAReaderDrainsAndDrops) {
  struct Case {
    char const* name;
    std::function<void(PamMuxDemux&)> loseOnePam;
    PamMuxDemux::Mode mode;
  } const cases[] = {
      {"made without one", nullptr, PamMuxDemux::mux},
      {"onePamIs(null)", [](PamMuxDemux& m) { m.onePamIs(nullptr); }, PamMuxDemux::both},
      {"onePamDel()", [](PamMuxDemux& m) { m.onePamDel(); }, PamMuxDemux::mux},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    mux_ = keyMux(c.loseOnePam ? Kel::Ptr<Orvan::Pam>(one_) : nullptr);
    if (c.loseOnePam) c.loseOnePam(*mux_);
    EXPECT_FALSE(mux_->onePam());
    mux_->modeIs(c.mode);
    Kel::Ptr<TestPam> const many = pam("many", {"a", "b"});
    mux_->manyPamIs(3, many);
    EXPECT_TRUE(many->incoming.empty());
    EXPECT_EQ(traces(3, "No single dest: discarding Pkt from many source 3. Size: 1"), 2u);
    many->hold({"c", "d", "e", "f"});
    many->receiveSeconds = 0.4;
    many->readableCountInc(1);
    EXPECT_EQ(many->incoming.size(), 1u);
    EXPECT_EQ(deferred(), (std::vector<U32>{3}));
    EXPECT_TRUE(one_->sent.empty());
  }
  // In mode disabled the discard names no one PAM.
  traces_->clear();
  mux_ = keyMux(nullptr);
  mux_->manyPamIs(3, pam("many", {"a"}));
  EXPECT_EQ(traces(7, "Discarding Pkt to single dest . Size: 1 since mode is disabled."), 1u);
}

// The one PAM's entry served after the one PAM went: read from nothing, consumed.
TEST_F(PamMuxDemuxTest, AQueuedEntryOfAOnePamThatWentReadsNothing) {
  one_->hold({keyBytes(1) + "a", keyBytes(1) + "b", keyBytes(1) + "c", keyBytes(1) + "d"});
  mux_ = keyMux(one_);
  mux_->modeIs(PamMuxDemux::demux);
  Kel::Ptr<TestPam> const many = pam("many");
  mux_->manyPamIs(1, many);
  slowHooks();
  one_->readableCountInc(1);
  ASSERT_EQ(deferred(), (std::vector<U32>{PamMuxDemux::invalidPacket}));
  EXPECT_EQ(mux_->onePamDel(), one_);
  int const receives = one_->receives;
  KelTest::turn();
  EXPECT_EQ(one_->receives, receives);
  EXPECT_TRUE(deferred().empty());
  EXPECT_EQ(wakeUp(), INFINITY);
  EXPECT_EQ(many->sent.size(), 3u);
}

// Hooks and target modules that remove a reader, the one PAM or the multiplexer itself from
// under the activation: it ends there, and nothing is touched afterwards (ASan watches).
TEST_F(PamMuxDemuxTest, TearingItDownFromInsideEndsTheActivation) {
  struct Case {
    char const* name;
    PamMuxDemux::Mode mode;
    // Given the multiplexer's only outside reference, the target and the many PAM.
    std::function<void(Kel::Ptr<KeyMux>&, TestPam& one, TestPam& many)> arm;
    size_t leftInMany, leftInOne;
  } const cases[] = {
      {"a hook removes the reader", PamMuxDemux::mux,
       [](Kel::Ptr<KeyMux>& m, TestPam&, TestPam&) {
         m->onEncapsulate = [mux = m.ptr()](Kel::Ptr<Pkt> const&, U32 k) { mux->manyPamDel(k); };
       },
       2, 3},
      {"a hook releases the multiplexer", PamMuxDemux::mux,
       [](Kel::Ptr<KeyMux>& m, TestPam&, TestPam&) {
         m->onEncapsulate = [&m](Kel::Ptr<Pkt> const&, U32) { m = nullptr; };
       },
       2, 3},
      {"the one PAM's send releases the multiplexer", PamMuxDemux::mux,
       [](Kel::Ptr<KeyMux>& m, TestPam& one, TestPam&) { one.onTx = [&m] { m = nullptr; }; }, 2, 3},
      {"the one PAM's send removes it", PamMuxDemux::mux,
       [](Kel::Ptr<KeyMux>& m, TestPam& one, TestPam&) { one.onTx = [mux = m.ptr()] { mux->onePamIs(nullptr); }; },
       0, 3},
      {"a many PAM's send releases the multiplexer", PamMuxDemux::demux,
       [](Kel::Ptr<KeyMux>& m, TestPam&, TestPam& many) { many.onTx = [&m] { m = nullptr; }; }, 3, 2},
      {"a many PAM's send removes the one PAM", PamMuxDemux::demux,
       [](Kel::Ptr<KeyMux>& m, TestPam&, TestPam& many) { many.onTx = [mux = m.ptr()] { mux->onePamDel(); }; }, 3,
       2},
      {"decapsulation releases the multiplexer", PamMuxDemux::demux,
       [](Kel::Ptr<KeyMux>& m, TestPam&, TestPam&) {
         m->onDecapsulate = [&m](Kel::Ptr<Pkt> const&, U32) { m = nullptr; };
       },
       3, 2},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    KelTest::LiveObjects live;
    {
      Kel::Ptr<TestPam> const one = pam("one", {keyBytes(5) + "x", keyBytes(5) + "y", keyBytes(5) + "z"});
      Kel::Ptr<TestPam> const many = pam("many");
      Kel::Ptr<KeyMux> m = keyMux(one);
      m->modeIs(c.mode);
      m->manyPamIs(5, many);
      many->hold({"a", "b", "c"});
      c.arm(m, *one, *many);
      if (c.mode == PamMuxDemux::mux)
        many->readableCountInc(1);
      else
        one->readableCountInc(1);
      EXPECT_EQ(many->incoming.size(), c.leftInMany);
      EXPECT_EQ(one->incoming.size(), c.leftInOne);
      many->onTx = nullptr;
      one->onTx = nullptr;
      m = nullptr;
    }
  }
}

// The same from an activation the clock resumed.
TEST_F(PamMuxDemuxTest, ReleasedInsideAResumedActivation) {
  KelTest::LiveObjects live;
  Kel::Ptr<TestPam> const many = pam("many", {"a", "b", "c", "d", "e"});
  {
    Kel::Ptr<KeyMux> m = keyMux(one_);
    m->modeIs(PamMuxDemux::mux);
    int wrapped = 0;
    m->onEncapsulate = [&](Kel::Ptr<Pkt> const&, U32) {
      KelTest::ManualTime::set(Kel::now() + 0.4);
      if (++wrapped == 4) m = nullptr;
    };
    m->manyPamIs(1, many);
    ASSERT_EQ(many->incoming.size(), 2u);
    KelTest::turn();
    EXPECT_FALSE(m);
  }
  EXPECT_EQ(many->incoming.size(), 1u);
  EXPECT_EQ(one_->sent.size(), 3u);
}

TEST(PamMuxDemuxDeathTest, TheBaseHasNoWrapping) {
  Kel::Ptr<PamTest::ScriptedPam> const one = new PamTest::ScriptedPam("one");
  Kel::Ptr<PamTest::ScriptedPam> const many = new PamTest::ScriptedPam("many");
  many->incoming.push_back(framePkt("a"));
  one->incoming.push_back(framePkt("abcde"));
  Kel::Ptr<PamMuxDemux> const mux = PamMuxDemux::PamMuxDemuxIs(one);
  mux->modeIs(PamMuxDemux::both);
  EXPECT_DEATH(mux->manyPamIs(1, many), "Need to implement doEncapsulate in a derived class");
  EXPECT_DEATH(one->readableCountInc(1), "Need to implement decapsulate in a derived class");
}

// --- End to end ------------------------------------------------------------------------

// Connector ends as the many PAMs, a raw transmit module as the one PAM, each frame with the
// key of the end it came from, as a capture on the veth peer sees it.
TEST_F(PamMuxDemuxTest, ConnectorEndsMultiplexedOntoARawTransmitModule) {
  KELTEST_NEED_SANDBOX();
  NetTest::VethBetweenNamespaces veth;
  ASSERT_TRUE(veth.ok());
  RawTxTest::Capture capture(veth.b, veth.bDev);
  ASSERT_TRUE(capture.ok());
  U32 const ifIndex = U32(NetTest::ifIndex(veth.a, veth.aDev));
  Kel::Ptr<Orvan::RawTxPam> const raw = Orvan::rawTxPamFactory("raw");
  raw->netNsIs(veth.a);
  raw->ethProtocolIs(0x88B5);
  raw->enabledIs(true);

  std::string const ethernet = NetTest::testFrame("").substr(0, 14);
  mux_ = keyMux(raw, ethernet);
  mux_->onEncapsulate = [&](Kel::Ptr<Pkt> const&, U32) { raw->txIfIndexIs(ifIndex); };
  mux_->modeIs(PamMuxDemux::mux);
  Kel::Ptr<Orvan::PamConnector> const connectors[] = {
      Orvan::pamConnectorFactory(nullptr, Kel::activityManager()->clock()),
      Orvan::pamConnectorFactory(nullptr, Kel::activityManager()->clock())};
  for (U32 k = 0; k < 2; ++k) mux_->manyPamIs(k + 10, connectors[k]->pam("pam1"));

  connectors[0]->pam("pam0")->txPktIs(framePkt("first"));
  connectors[1]->pam("pam0")->txPktIs(framePkt("second"));
  connectors[0]->pam("pam0")->txPktIs(framePkt("third"));
  KelTest::ManualTime::advance(0.01);
  Strings seen;
  for (int i = 0; i < 3; ++i) {
    auto const got = capture.next();
    ASSERT_TRUE(got);
    seen.push_back(got->bytes);
  }
  EXPECT_EQ(seen, (Strings{ethernet + keyBytes(10) + "first", ethernet + keyBytes(10) + "third",
                           ethernet + keyBytes(11) + "second"}));
  EXPECT_EQ(raw->txErrors() + raw->txDrops(), 0u);
  mux_ = nullptr;
  raw->enabledIs(false);
}

}  // namespace
