#pragma once
// What the module tests share: a module whose receive step hands out scripted packets, and a
// notifiee that writes down every callback of the contract in the order it came.
#include <Orvan/Pam.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace PamTest {

class ScriptedPam : public Orvan::Pam {
 public:
  explicit ScriptedPam(Kel::Name const& name = "scripted") : Pam(name) {}
  std::deque<Kel::Ptr<Orvan::Pkt>> incoming;
  int receives = 0;
  void doGetRxPkt() override {
    ++receives;
    if (incoming.empty()) return;
    rxPktHolderIs(incoming.front());
    incoming.pop_front();
  }

 protected:
  ~ScriptedPam() override = default;
};

// "readableCount", "savedPacket 7", ... and the identifier of every failed callback.
struct Log : Orvan::Pam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> seen;
  std::vector<Kel::AttributeId> failures;
  void onReadableCount() override { seen.push_back("readableCount"); }
  void onWritableCount() override { seen.push_back("writableCount"); }
  void onTxDrops() override { seen.push_back("txDrops"); }
  void onTxErrors() override { seen.push_back("txErrors"); }
  void onRxErrors() override { seen.push_back("rxErrors"); }
  void onSavedPacket(U16 i) override { seen.push_back("savedPacket " + std::to_string(i)); }
  void onSavedPacketRx(U16 i) override { seen.push_back("savedPacketRx " + std::to_string(i)); }
  void onNotificationException(Kel::AttributeId id) override { failures.push_back(id); }
  std::vector<std::string> take() { return std::exchange(seen, {}); }
};

using Seen = std::vector<std::string>;

}  // namespace PamTest
