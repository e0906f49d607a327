// The VRF table across processes: a writer and readers as separate programs (vrf_peer), the
// writer restarted, stopped readers, a full table of maxVrfs rows, and writers that die
// inside a change or are killed at random.
#include "VrfTestSupport.h"

#include <KelTest/Child.h>
#include <Quib/Shared.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace VrfTest;
using KelTest::Child;

class VrfPeerTest : public VrfFixture {
 protected:
  std::unique_ptr<Child> peer(std::vector<std::string> args, char const* first = "ready") {
    args.insert(args.begin(), VRF_PEER);
    auto c = std::make_unique<Child>(args, std::vector<std::string>{"QUIB_DIR=" + shm_.root(), "KEL_TRACE="});
    std::string line;
    EXPECT_TRUE(c->readLine(line, 20.0)) << "peer " << args[1] << " did not start";
    EXPECT_EQ(line, first);
    return c;
  }
  std::unique_ptr<Child> writer(U32 capacity = 2048) { return peer({"writer", "w", std::to_string(capacity)}); }
  std::unique_ptr<Child> reader() { return peer({"reader"}); }

  // "rows 0=default 1=red" as a reader's "names default=0 red=1".
  static std::string namesOfRows(std::string const& rows) {
    std::istringstream in(rows);
    std::string word;
    in >> word;
    std::map<std::string, std::string> names;
    while (in >> word) {
      size_t eq = word.find('=');
      names[word.substr(eq + 1)] = word.substr(0, eq);
    }
    std::string out = "names";
    for (auto const& [name, id] : names) out += " " + name + "=" + id;
    return out;
  }
  // Each reader's map equals the writer's rows, within the deadline.
  void readersAgree(Child& w, std::vector<Child*> const& readers, double seconds = 20.0) {
    readersHave(namesOfRows(w.ask("rows")), readers, seconds);
  }
  // With no writer: the rows a reader started now reads.
  std::string committedNames() {
    auto fresh = reader();
    return namesOfRows(fresh->ask("rows"));
  }
  void readersHave(std::string const& want, std::vector<Child*> const& readers, double seconds = 20.0) {
    for (Child* r : readers) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      std::string got;
      while ((got = r->ask("names")) != want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(got.substr(0, 200), want.substr(0, 200));
      EXPECT_EQ(got.size(), want.size());
    }
  }
  static bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

TEST_F(VrfPeerTest, ReadersFollowTheWriterItsRestartAndAResetTheyDidNotWatch) {
  auto early = reader();  // before the table exists
  auto w = writer();
  auto late = reader();
  EXPECT_EQ(w->ask("mode"), "write");
  EXPECT_EQ(late->ask("mode"), "read");
  std::vector<Child*> readers{early.get(), late.get()};
  readersAgree(*w, readers);
  struct Step {
    char const* command;
    char const* answer;
  } const steps[] = {{"vrfIs red", "id 1"}, {"vrfIs blue", "id 2"}, {"vrfDel blue", "ok"}, {"vrfIs blue", "id 3"}};
  for (Step const& s : steps) {
    SCOPED_TRACE(s.command);
    EXPECT_EQ(w->ask(s.command), s.answer);
    readersAgree(*w, readers);
  }
  EXPECT_EQ(w->ask("rows"), "rows 0=default 1=red 3=blue");

  // A new writer over the region set to 7 keeps the names and goes on at 8.
  EXPECT_EQ(w->ask("quit"), "bye");
  EXPECT_EQ(w->wait(), 0);
  {
    Quib::Shared region("w", "w", false, 0, false);
    *static_cast<U32*>(region.attach(4, 0)) = 7;
  }
  w = writer();
  EXPECT_EQ(w->ask("map"), "map blue=3 default=0 red=1");
  EXPECT_EQ(w->ask("vrfIs red"), "id 1");
  EXPECT_EQ(w->ask("vrfIs green"), "id 8");
  readersAgree(*w, readers);

  // A reset and one new name while the readers are stopped: when they go on, the removal of
  // 1 -> red and the new 1 -> pink come as one change of that row.
  for (Child* r : readers) r->signal(SIGSTOP);
  EXPECT_EQ(w->ask("reset"), "ok");
  EXPECT_EQ(w->ask("vrfIs pink"), "id 1");
  for (Child* r : readers) r->signal(SIGCONT);
  EXPECT_EQ(w->ask("rows"), "rows 0=default 1=pink");
  readersAgree(*w, readers);
}

TEST_F(VrfPeerTest, TableOfMaxVrfsRows) {
  auto w = writer(2048);
  auto r = reader();
  std::string ids = w->ask("fill v 2047", 60.0);
  EXPECT_EQ(ids.substr(0, 14), "ids 1 2 3 4 5 ");
  EXPECT_EQ(ids.substr(ids.size() - 10), " 2046 2047");
  EXPECT_EQ(w->ask("vrfIs over"), "id 4294967295");
  EXPECT_EQ(w->ask("logs"),
            "logs VRF_MAP_OVERFLOW:A VRF table used internally to map VRF names to VRF identifiers has overflowed at "
            "2048 values.");
  EXPECT_EQ(w->ask("vrfDel v0"), "ok");
  EXPECT_EQ(w->ask("vrfIs over"), "id 2049");
  readersAgree(*w, {r.get()});
}

// A writer killed at each point of a change, then a new writer: the rows are as after the
// change (or, inside a rebuild, as before the write that started it), and readers agree.
TEST_F(VrfPeerTest, WriterDeathAtEachHookPointThenANewWriter) {
  struct Case {
    char const* point;
    bool rebuild;
  } const cases[] = {{"afterRedo", false}, {"afterSeqOdd", false}, {"midSlot", false}, {"midRebuild", true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.point);
    auto w = writer(8);
    auto r = reader();
    EXPECT_EQ(w->ask("reset"), "ok");
    w->ask("vrfIs kept");
    if (c.rebuild) {
      // Five tombstones in sixteen slots: the next write rebuilds first.
      for (int i = 0; i < 5; ++i) w->ask("vrfIs t" + std::to_string(i));
      for (int i = 0; i < 5; ++i) w->ask("vrfDel t" + std::to_string(i));
    }
    readersAgree(*w, {r.get()});
    EXPECT_EQ(w->ask(std::string("die ") + c.point), "armed");
    w->send("vrfIs victim");
    EXPECT_TRUE(killed(w->wait()));
    // Before any other writer: the reader that watched has the committed rows, the dead
    // writer's open change included (a rebuild's, as before the write that started it).
    std::string const committed = committedNames();
    EXPECT_EQ(committed.find("victim") != std::string::npos, !c.rebuild && std::string(c.point) != "afterRedo")
        << committed;
    readersHave(committed, {r.get()});
    w = writer(8);
    std::string rows = w->ask("rows");
    EXPECT_EQ(rows.find("victim") != std::string::npos, !c.rebuild) << rows;
    EXPECT_NE(rows.find("kept"), std::string::npos) << rows;
    EXPECT_EQ(namesOfRows(rows), "names" + w->ask("map").substr(3));
    readersAgree(*w, {r.get()});
    w.reset();
    r.reset();
  }
}

// Writers adding and withdrawing one-letter 100-byte names, each killed at a random moment:
// no reader ever reads a torn row (mixed letters), and at the end the last writer's map, the
// rows and every reader's map agree.
TEST_F(VrfPeerTest, WritersKilledAtRandomLeaveNoTornRow) {
  { writer(64)->ask("quit"); }
  auto r1 = reader();
  auto r2 = reader();
  std::mt19937 rng(26);
  for (int round = 0; round < 20; ++round) {
    auto churn = peer({"churn", "w", "64", std::to_string(rng())}, "up");
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 15000));
    churn->signal(SIGKILL);
    EXPECT_TRUE(killed(churn->wait()));
    // Every row the killed writer committed reaches the readers, rung for or not.
    std::string const committed = committedNames();
    readersHave(committed, {r1.get(), r2.get()});
  }
  auto w = writer(64);
  std::string rows = w->ask("rows");
  EXPECT_EQ(namesOfRows(rows), "names" + w->ask("map").substr(3));
  readersAgree(*w, {r1.get(), r2.get()});
  for (Child* r : {r1.get(), r2.get()}) {
    std::istringstream in(r->ask("torn"));
    std::string word;
    U64 torn = 1, reads = 0;
    in >> word >> torn >> word >> reads;
    EXPECT_EQ(torn, 0u) << "of " << reads << " rows read";
    EXPECT_GT(reads, 0u);
  }
}

}  // namespace
