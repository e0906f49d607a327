#pragma once
// What the module tests share: a module whose receive step hands out scripted packets, a
// notifiee that writes down every callback of the contract in the order it came, and small
// helpers: a packet's bytes, a shell command's output, an exception's text.
#include <Kel/Exception.h>
#include <Orvan/Pam.h>

#include <cstdio>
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

// The bytes of the segments in use, in order.
inline std::string bytesOf(Orvan::Pkt const& p) {
  std::string s;
  for (U32 i = 0; i < p.numIovecs(); ++i) s.append(static_cast<char const*>(p.ioVec()[i].iov_base), p.ioVec()[i].iov_len);
  return s;
}

// Standard output and error of a shell command.
inline std::string shOut(std::string const& cmd) {
  std::string out;
  if (FILE* f = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The text of the Kel::RangeException f throws, or "no exception".
template <class F>
std::string rangeError(F&& f) {
  try {
    f();
  } catch (Kel::RangeException const& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace PamTest
