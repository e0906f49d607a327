// The other processes of the VRF tests: a writer, a reader, or a writer that adds and
// withdraws one-letter names until it is killed. Each runs its own event loop and answers
// one line per command line on standard input; the table lives under $QUIB_DIR.
//
//   vrf_peer writer NAME CAPACITY      vrfIs N, vrfDel N, reset, fill PREFIX COUNT, rows, map,
//                                      logs, die POINT, quit
//   vrf_peer reader                    names, rows, torn, quit
//   vrf_peer churn NAME CAPACITY SEED  reports "up", then changes names until killed
//
// A reader checks every row it reads (at each delivery and at a sweep every millisecond):
// a row is torn when its name is neither "default" nor one letter throughout, which the
// churn writer's names always are.
#include <Kel/Activity.h>
#include <Kel/Log.h>
#include <KelDrumo/DrumoMap.h>
#include <KelTest/Peer.h>
#include <Orvan/VrfIdMap.h>
#include <Orvan/VrfIdMapTypes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace {

using namespace Vrf::VrfIdMap;

std::string rowsText(Status const& s) {
  std::map<U32, std::string> rows;
  for (auto it = s.vrfIdToNameIter(); it.valid(); s.vrfIdToNameIterInc(it)) rows[it.key().value()] = it.row().nameString();
  std::string out = "rows";
  for (auto const& [id, name] : rows) out += " " + std::to_string(id) + "=" + name;
  return out;
}

template <class Map>
std::string namesText(char const* head, Map const& names) {
  std::string out = head;
  for (auto const& [name, id] : names) out += " " + name + "=" + std::to_string(id);
  return out;
}

bool uniform(std::string const& name) {
  return name == "default" || (!name.empty() && std::count(name.begin(), name.end(), name[0]) == long(name.size()));
}

struct Peer {
  Kel::Ptr<Kel::Entity> proc = new Kel::Entity("proc");
  Kel::Ptr<Status> status;
  Kel::Ptr<Writer> writer;
  Kel::Ptr<NameToIdMap> names;
  Kel::Ptr<ReverseMapper> mapper;
  U64 reads = 0, torn = 0;

  void check(VrfEntry const& row) {
    if (row == VrfEntry()) return;
    ++reads;
    if (!uniform(row.nameString())) ++torn;
  }

  std::string answer(std::string const& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "quit") {
      Kel::activityManager()->stop();
      return "bye";
    }
    if (cmd == "rows") return rowsText(*status);
    if (cmd == "mode") return status->vrfIdToNameControl().mode() == KelDrumo::Mode::write ? "write" : "read";
    if (writer) {
      if (cmd == "vrfIs") return "id " + std::to_string(writer->vrfIs(arg).value());
      if (cmd == "vrfDel") {
        writer->vrfDel(arg);
        return "ok";
      }
      if (cmd == "reset") {
        writer->reset();
        return "ok";
      }
      // The next change of the table kills this process at that point.
      if (cmd == "die") {
        static std::map<std::string, Drumo::Table::DeathPoint> const points = {
            {"afterRedo", Drumo::Table::DeathPoint::afterRedo},
            {"afterSeqOdd", Drumo::Table::DeathPoint::afterSeqOdd},
            {"midSlot", Drumo::Table::DeathPoint::midSlot},
            {"midRebuild", Drumo::Table::DeathPoint::midRebuild}};
        auto point = points.find(arg);
        if (point == points.end()) return "unknown point " + arg;
        Drumo::Table::deathPointIs(point->second);
        return "armed";
      }
      if (cmd == "fill") {
        U32 count = 0;
        in >> count;
        std::string out = "ids";
        for (U32 i = 0; i < count; ++i) out += " " + std::to_string(writer->vrfIs(arg + std::to_string(i)).value());
        return out;
      }
      if (cmd == "map") {
        std::map<std::string, U32> m;
        for (auto it = writer->vrfNameToIdIter(); it.valid(); ++it) m[it.key()] = it.value().value();
        return namesText("map", m);
      }
      if (cmd == "logs") {
        std::string out = "logs";
        for (auto const& r : Kel::Log::captured()) out += " " + r.key + ":" + r.text;
        Kel::Log::capturedDelAll();
        return out;
      }
    } else {
      if (cmd == "names") {
        std::map<std::string, U32> m;
        for (auto it = names->vrfNameToIdIter(); it.valid(); ++it) m[it.key()] = it.value().value();
        return namesText("names", m);
      }
      if (cmd == "torn") return "torn " + std::to_string(torn) + " reads " + std::to_string(reads);
    }
    return "unknown " + cmd;
  }
};

Peer* peer = nullptr;

// Every delivered identifier is read back and checked.
class KelRows : public Status::NotifieeConst {
 public:
  using Status::NotifieeConst::NotifieeConst;
  void onVrfIdToName(VrfId id) override { peer->check(notifier()->vrfIdToName(id)); }
};

// A sweep over every row each millisecond, so that reads overlap the writer's changes.
class KelSweep : public Kel::Clock::Notifiee {
 public:
  KelSweep() : Kel::Clock::Notifiee(Kel::activityManager()->clock()) { timeMinIs(Kel::now() + 0.001); }
  void onTime() override {
    peer->status->vrfIdToNameTable().safeForEach([](VrfEntry const& row) { peer->check(row); });
    timeMinIs(Kel::now() + 0.001);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string role = argv[1];
  Peer p;
  peer = &p;
  Kel::Log::captureIs(true);
  if (role == "writer" || role == "churn") {
    if (argc < 4) return 2;
    KelDrumo::mountIs("proc/vrf", KelDrumo::Mode::write, U32(std::atoi(argv[3])));
  }
  p.status = statusFactory("vrf");
  p.status->parentIs(p.proc.ptr());
  if (role == "reader") {
    p.names = nameToIdMapFactory();
    p.mapper = reverseMapperFactory(p.status, p.names);
  } else {
    p.writer = writerFactory(p.status, argv[2]);
  }
  if (role == "churn") {
    std::mt19937 rng(U32(std::atoi(argc > 4 ? argv[4] : "1")));
    KelTest::peerSay("up");
    for (;;) {  // until killed
      for (int i = 0; i < 50; ++i) {
        std::string name(100, char('a' + rng() % 26));
        if (p.writer->vrfNameToId(name) != VrfId::null())
          p.writer->vrfDel(name);
        else
          p.writer->vrfIs(name);
      }
      Kel::activityManager()->runOnce(0.0);  // the doorbell
    }
  }
  Kel::Ptr<KelRows> kelRows;
  Kel::Ptr<KelSweep> kelSweep;
  if (role == "reader") {
    kelRows = new KelRows(p.status);
    kelSweep = new KelSweep;
  }
  KelTest::peerSay("ready");
  // Stopped by "quit" or by the end of the input.
  KelTest::peerServe([&](std::string const& line) { return p.answer(line); });
  if (kelSweep) kelSweep->timeMinIs(Kel::infinity);
  return 0;
}
