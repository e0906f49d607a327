// The other process of the ARP tests: the writer of the ARP and VRF tables, or a reader of the
// ARP table. Each runs its own event loop and answers one line per command line on standard
// input; the tables live under $QUIB_DIR, at "proc/arp" and "proc/vrf".
//
//   arp_peer writer    arp|neighbor VRF INTF ADDR MAC [static], arpDel|neighborDel VRF INTF ADDR,
//                      vrfIs NAME, vrfDel NAME, quit
//   arp_peer reader    rows (both tables' rows), keys (the keys delivered since the last ask),
//                      lookups VRF INTF ADDR MS (lookups for MS milliseconds within one turn:
//                      "found all", "found some" or "found none"), quit
//
// INTF is an interface name or 0x and sixteen hex digits.
#include <Kel/Activity.h>
#include <KelDrumo/DrumoMap.h>
#include <KelTest/Peer.h>
#include <Orvan/ArpTable.h>
#include <Orvan/VrfIdMap.h>
#include <Orvan/VrfIdMapTypes.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Arp::Table::ArpEntry;
using Arp::Table::ArpKey;
using Vrf::VrfIdMap::VrfId;

Orvan::IntfId intfOf(std::string const& text) {
  if (text.rfind("0x", 0) == 0) return Orvan::IntfId(std::stoull(text, nullptr, 16));
  return Orvan::IntfId(Kel::String8(text));
}

std::string join(char const* head, std::set<std::string> const& items) {
  std::string out = head;
  for (std::string const& i : items) out += " " + i;
  return out;
}

struct Peer {
  Kel::Ptr<Kel::Entity> proc = new Kel::Entity("proc");
  Kel::Ptr<Arp::Table::Status> arp;
  Kel::Ptr<Vrf::VrfIdMap::Status> vrf;
  Kel::Ptr<Vrf::VrfIdMap::Writer> names;
  std::set<std::string> delivered;

  std::string answer(std::string const& line) {
    std::istringstream in(line);
    std::string cmd, a, b, c, d, e;
    in >> cmd >> a >> b >> c >> d >> e;
    if (cmd == "quit") {
      Kel::activityManager()->stop();
      return "bye";
    }
    if (cmd == "rows") {
      std::set<std::string> rows;
      for (auto it = arp->arpEntryIter(); it.valid(); arp->arpEntryIterInc(it)) rows.insert(it.row().drumoString());
      for (auto it = arp->neighborEntryIter(); it.valid(); arp->neighborEntryIterInc(it))
        rows.insert(it.row().drumoString());
      return join("rows", rows);
    }
    if (cmd == "keys") {
      std::string out = join("keys", delivered);
      delivered.clear();
      return out;
    }
    // Lookups made before the loop hears of anything that happened to the file since.
    if (cmd == "lookups") {
      ArpKey const key(VrfId(U32(std::stoul(a))), intfOf(b), Orvan::IpGenAddr(Kel::String8(c)));
      auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoul(d));
      U64 found = 0, made = 0;
      do {
        found += arp->arpEntry(key) != ArpEntry();
        ++made;
      } while (std::chrono::steady_clock::now() < end);
      return found == made ? "found all" : found ? "found some" : "found none";
    }
    if (!names) return "unknown " + cmd;
    if (cmd == "vrfIs") return "id " + std::to_string(names->vrfIs(a).value());
    if (cmd == "vrfDel") {
      names->vrfDel(a);
      return "ok";
    }
    ArpKey const key(VrfId(U32(std::stoul(a))), intfOf(b), Orvan::IpGenAddr(Kel::String8(c)));
    if (cmd == "arp" || cmd == "neighbor") {
      ArpEntry const row(key, Orvan::EthAddr(Kel::String8(d)), e == "static", false);
      if (cmd == "arp")
        arp->arpEntryIs(row);
      else
        arp->neighborEntryIs(row);
      return "ok";
    }
    if (cmd == "arpDel") return arp->arpEntryDel(key) == ArpEntry() ? "absent" : "ok";
    if (cmd == "neighborDel") return arp->neighborEntryDel(key) == ArpEntry() ? "absent" : "ok";
    return "unknown " + cmd;
  }
};

Peer* peer = nullptr;

// Every delivered key, with the table it came from.
class KelKeys : public Arp::Table::Status::NotifieeConst {
 public:
  using Arp::Table::Status::NotifieeConst::NotifieeConst;
  void onArpEntry(ArpKey const& k) override { peer->delivered.insert("arp:" + text(k)); }
  void onNeighborEntry(ArpKey const& k) override { peer->delivered.insert("neighbor:" + text(k)); }

 private:
  static std::string text(ArpKey const& k) {
    return std::to_string(k.vrfId().value()) + "," + Arp::Table::intfIdText(k.intfId()) + "," +
           k.addr().stringValue();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string const role = argv[1];
  Peer p;
  peer = &p;
  if (role == "writer") {
    KelDrumo::mountIs("proc/arp", KelDrumo::Mode::write, 1024);
    KelDrumo::mountIs("proc/vrf", KelDrumo::Mode::write, 2048);
  } else if (role != "reader") {
    return 2;
  }
  p.arp = Arp::Table::statusFactory("arp");
  p.arp->parentIs(p.proc.ptr());
  Kel::Ptr<KelKeys> keys;
  if (role == "writer") {
    p.vrf = Vrf::VrfIdMap::statusFactory("vrf");
    p.vrf->parentIs(p.proc.ptr());
    p.names = Vrf::VrfIdMap::writerFactory(p.vrf, "arpPeerWriter");
  } else {
    keys = new KelKeys(p.arp);
  }
  KelTest::peerSay("ready");
  // Stopped by "quit" or by the end of the input.
  KelTest::peerServe([&](std::string const& line) { return p.answer(line); });
  return 0;
}
