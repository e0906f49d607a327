#pragma once
// The netlink client state machine's tests: recording callbacks, a fixture that owns one
// machine, netlink messages built byte by byte, and a datagram socket pair that stands in for
// the machine's netlink socket.
#include "NetlinkTestSupport.h"
#include "NetnsTestSupport.h"

#include <Orvan/NetlinkNetNsSm.h>

#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace NetlinkSmTest {

using Orvan::NetlinkNetNsSm;

// What reached the message callback; `action` runs after each message is recorded.
class MsgLog : public Orvan::NetlinkMessageCallback {
 public:
  MsgLog() : NetlinkMessageCallback("msgs") {}
  void callback(nlmsghdr* const& msg) override {
    types.push_back(msg->nlmsg_type);
    seqs.push_back(msg->nlmsg_seq);
    ++counts[msg->nlmsg_type];
    bytes += msg->nlmsg_len;
    if (action) action(msg);
  }
  std::vector<U16> types;
  std::vector<U32> seqs;
  std::map<U16, U32> counts;
  U64 bytes = 0;
  std::function<void(nlmsghdr*)> action;
};

// The calls of a cleanup or clear-resync callback; `action` runs at each.
template <class Base>
class CallLog : public Base {
 public:
  explicit CallLog(char const* name) : Base(name) {}
  void callback() override {
    ++calls;
    if (action) action();
  }
  int calls = 0;
  std::function<void()> action;
};
using CleanupLog = CallLog<Orvan::CleanupCallback>;
using ClearLog = CallLog<Orvan::ClearResyncStateCallback>;

// One netlink message, padded to 4 bytes; `len` overrides the length the header claims.
inline std::string nlMsg(U16 type, U16 flags = 0, U32 seq = 0, std::string const& payload = {}, U32 len = 0) {
  std::string m = NlTest::message(type, seq, payload, flags);
  if (len) std::memcpy(m.data(), &len, sizeof len);
  m.resize(NLMSG_ALIGN(m.size()), '\0');
  return m;
}
inline std::string nlError(S32 code) { return nlMsg(NLMSG_ERROR, 0, 0, std::string(reinterpret_cast<char*>(&code), 4)); }

// Every test owns at most one machine; the callbacks hold no reference back to it.
class NetlinkSmFixture : public NetnsTest::NetnsFixture {
 protected:
  void SetUp() override {
    NetnsFixture::SetUp();
    msgs_ = new MsgLog;
    cleanup_ = new CleanupLog("cleanup");
    clear_ = new ClearLog("clear");
  }
  void TearDown() override {
    sm_ = nullptr;
    msgs_ = nullptr;
    cleanup_ = nullptr;
    clear_ = nullptr;
    NetnsFixture::TearDown();
  }
  Kel::Ptr<NetlinkNetNsSm> const& make(std::string const& ns, U32 groups) {
    sm_ = Orvan::netlinkNetNsSmFactory(ns.c_str(), groups, msgs_, cleanup_, clear_);
    return sm_;
  }
  U32 traced(int level, std::string_view prefix = {}) const { return traces_->count("NetlinkNetNsSm", level, prefix); }

  Kel::Ptr<MsgLog> msgs_;
  Kel::Ptr<CleanupLog> cleanup_;
  Kel::Ptr<ClearLog> clear_;
  Kel::Ptr<NetlinkNetNsSm> sm_;
};

// A non-blocking UDP socket connected to a loopback port nobody listens on: after a datagram
// sent on it, its next receive fails with the kernel's ECONNREFUSED. Put in place of a
// reader's netlink socket, it makes a real receive failure. -1 when it cannot be made.
inline int refusingSocket() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof to;
  int const gone = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool const named = gone >= 0 && ::bind(gone, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                     ::getsockname(gone, reinterpret_cast<sockaddr*>(&to), &len) == 0;
  if (gone >= 0) ::close(gone);
  if (!named) return -1;
  int const s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The machine reads one end of a datagram socket pair as if it were its netlink socket; the
// test writes datagrams into the other. The machine closes its end (at a resync trigger or
// when it goes).
class Injector {
 public:
  explicit Injector(NetlinkNetNsSm& sm) {
    sm.netlinkFdIs("netlink")->descriptorIs(pair_.lib);
    sm.netlinkFd()->nonBlockingIs(true);
    pair_.lib = -1;  // the machine's now
  }
  bool send(std::string const& datagram) const { return pair_.put(datagram); }

 private:
  NlTest::DgramPair pair_;
};

}  // namespace NetlinkSmTest
