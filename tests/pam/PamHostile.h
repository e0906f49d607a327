#pragma once
// The hostile reactor on packet access modules, for every test program that tries a PAM: a
// reactor that, when it does not act, is a plain user (it reads until rxPkt() returns null at
// each readable report and counts what came), and the frames and datagrams the drives send.
#include <KelTest/Fixture.h>
#include <KelTest/Hostile.h>
#include <KelTest/Sandbox.h>
#include <Orvan/Pam.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace PamHostile {

using Phase = KelTest::HostilePhase;
using Action = KelTest::HostileAction;

// What the reactor and the drive count.
struct Counts {
  U32 readable = 0;
  U32 received = 0;
};

// N: the module's NotifieeConst. A module's own attributes are added by a derived reactor.
// Outside the receive phase it reads at each readable report, inside the module's own pass;
// in the receive phase the drive reads, outside any pass, as a user served by a clock does.
template <class N>
class Reactor : public KelTest::HostileReactor<N> {
 public:
  template <class S>
  Reactor(S const* pam, KelTest::HostileRun& run, Counts* counts)
      : KelTest::HostileReactor<N>(pam, run), counts_(counts) {}

  void onReadableCount() override {
    if (this->hit(Orvan::Pam::readableCountId)) return;
    ++counts_->readable;
    if (this->run_.phase() == Phase::receive) return;
    for (int i = 0; i < 16; ++i) {
      Orvan::Pam const* const pam = this->notifier();
      if (!pam || !pam->rxPkt()) break;
      ++counts_->received;
    }
  }
  void onWritableCount() override { this->hit(Orvan::Pam::writableCountId); }
  void onTxDrops() override { this->hit(Orvan::Pam::txDropsId); }
  void onTxErrors() override { this->hit(Orvan::Pam::txErrorsId); }
  void onRxErrors() override { this->hit(Orvan::Pam::rxErrorsId); }

 private:
  Counts* counts_;
};

// The fixture of a module type's cases. A fixture that leaves SetUp to this one gives its
// drive in describe(): how to make the subject, its phases, what disabling and changing the
// configuration mean; R (a Reactor<T::NotifieeConst>) watches the subject unless the drive
// names a reactor of its own, and counts what it received. A fixture whose runs differ from
// test to test leaves describe() empty and makes them with hostileIs.
template <class T, class R = void>
class Test : public KelTest::PlatformTest {
 protected:
  using H = KelTest::Hostile<T>;
  virtual void describe(typename H::Subject&) {}
  // False for a subject that needs no network sandbox.
  virtual bool sandboxed() const { return true; }
  void SetUp() override {
    KelTest::PlatformTest::SetUp();
    if (sandboxed()) KELTEST_NEED_SANDBOX();
    typename H::Subject s;
    describe(s);
    if (s.make) hostileIs(std::move(s));
  }
  void TearDown() override {
    hostile_.reset();
    KelTest::PlatformTest::TearDown();
  }
  void hostileIs(typename H::Subject s) {
    if constexpr (!std::is_void_v<R>) {
      if (!s.watch) s.watch = [this](T* t, KelTest::HostileRun& run) { return watch<R>(t, run); };
    }
    hostile_ = std::make_unique<H>(std::move(s));
  }
  template <class Watcher>
  Kel::Ptr<Kel::NotifieeBase> watch(T* t, KelTest::HostileRun& run) {
    return new Watcher(t, run, &counts_);
  }
  // Waits for a readable report, or for the action's end, then reads what is queued.
  void receive(H& h) {
    receive(h, [] {});
  }
  // The same for a sender that reports at once (a clock it moves runs the module's reports).
  template <class Send>
  void receive(H& h, Send&& send) {
    U32 const had = counts_.readable;
    send();
    h.waitFor([&] { return counts_.readable > had; });
    for (int i = 0; i < 16; ++i) {
      T const* const t = h.subject();
      if (!t || !t->rxPkt()) break;
      ++counts_.received;
    }
  }
  Counts counts_;
  std::unique_ptr<H> hostile_;
};

// A module switched by enabledIs: enabled and disabled by the drive and the action, opened
// anew to change its configuration (change, when given, runs while it is closed).
template <class T>
void enabledSwitch(typename KelTest::Hostile<T>::Subject& s, void (*change)(T&) = nullptr) {
  s.phases[U32(Phase::enable)] = [](KelTest::Hostile<T>& h) { h.subject()->enabledIs(true); };
  s.phases[U32(Phase::disable)] = [](KelTest::Hostile<T>& h) { h.subject()->enabledIs(false); };
  s.disable = [](T& t) { t.enabledIs(false); };
  s.enabled = [](T const& t) { return t.enabled() || t.fileDesc(); };
  s.reconfigure = [change](T& t) {
    t.enabledIs(false);
    if (change) change(t);
    t.enabledIs(true);
  };
}

// A frame of ethType from the 02:00:00:00:00:01 to the 02:00:00:00:00:02 with a few bytes.
inline std::string frame(U16 ethType) {
  std::string f = std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12);
  f += char(ethType >> 8);
  f += char(ethType & 0xff);
  f += std::string(46, 'x');
  return f;
}

inline Orvan::Pkt::Ptr pktOf(std::string const& bytes) {
  Orvan::Pkt::Ptr const p = Orvan::globalPktManager()->newPkt();
  p->newSharedHeadData(U32(bytes.size()));
  std::memcpy(p->ioVec()[0].iov_base, bytes.data(), bytes.size());
  return p;
}

// Sends bytes out of the device dev through a packet socket of the test's own.
inline bool sendFrameOut(char const* dev, std::string const& bytes) {
  int const s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = int(::if_nametoindex(dev));
  to.sll_halen = 6;
  bool const ok = ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  ssize_t(bytes.size());
  ::close(s);
  return ok;
}

// One datagram of type `type` to 127.0.0.1: a UDP one to port, or a raw one of protocol.
inline bool sendLoopback(int type, int protocol, U16 port, std::string const& bytes) {
  int const s = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool const ok = ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  ssize_t(bytes.size());
  ::close(s);
  return ok;
}

}  // namespace PamHostile
