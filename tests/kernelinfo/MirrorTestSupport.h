#pragma once
// The kernel mirror's tests: a fixture that owns the caller's side (root, neighbour directory,
// shared data) and at most one Manager, namespaces filled by the ip tool, and a datagram socket
// pair that stands in for the Manager's netlink socket.
#include "tests/netns/NetlinkSmTestSupport.h"

#include <Orvan/KernelNetworkInfo.h>

#include <KelTest/Time.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace MirrorTest {

using KernelNetworkInfo::Manager;
using NetlinkSmTest::nlMsg;

constexpr char facility[] = "KernelNetworkInfo";
// Manual time steps just short of a deadline.
constexpr double eps = 1.0 / 1024;

using NetnsTest::batch;
using NetnsTest::neighbours;

// A veth pair that stays quiet: no link-local addresses, so nothing changes behind a test.
inline std::vector<std::string> const quietLinks = {
    "link add v0 type veth peer name v1",
    "link set v0 addrgenmode none",
    "link set v1 addrgenmode none",
    "link set v0 up",
    "link set v1 up",
};

// The groups a netlink socket is bound to.
inline U32 boundGroups(int fd) {
  sockaddr_nl addr{};
  socklen_t len = sizeof addr;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? addr.nl_groups : 0xFFFFFFFF;
}
inline S32 rcvBuf(int fd) {
  S32 size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
}

// Every test owns the caller's side of at most one Manager, which it drops before the end.
// A line the facility and the ring say alike: its level, the prefix that finds it, its texts.
struct SaidAlike {
  int level;
  char const* prefix;
  std::vector<std::string> texts;
};

class MirrorFixture : public NetnsTest::NetnsFixture {
 protected:
  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped()) return;
    root_ = KernelNetworkInfo::rootFactory("root");
    dir_ = Arp::neighborDirFactory("neighbours");
    shared_ = KernelNetworkInfo::arpNeighborSharedDataFactory();
  }
  void TearDown() override {
    mgr_ = nullptr;
    for (char const* v : {"DOZI_RCVBUFSIZE", "DOZI_DUMP_INTR", "DOZI_DO_PARTIAL_RESYNC"}) ::unsetenv(v);
    NetnsFixture::TearDown();
  }
  // With `neighbours`, the Manager mirrors them into dir_.
  Manager::Ptr const& make(std::string const& ns, bool neighbours = false) {
    mgr_ = nullptr;
    root_ = KernelNetworkInfo::rootFactory("root");
    mgr_ = KernelNetworkInfo::managerFactory(nullptr, root_, neighbours ? dir_ : nullptr, shared_, ns.c_str());
    return mgr_;
  }
  // A namespace of the test, with the ip tool's commands run in it.
  std::string const& filledNs(std::vector<std::string> const& commands = quietLinks) {
    EXPECT_TRUE(NetnsTest::ip("netns add " + ns_.name()));
    EXPECT_TRUE(commands.empty() || batch(ns_.name(), commands));
    return ns_.name();
  }
  int readFd() const { return mgr_->netlinkFd() ? mgr_->netlinkFd()->descriptor() : -1; }
  U32 traced(int level, std::string_view prefix = {}) const { return traces_->count(facility, level, prefix); }
  // Each line's facility lines and ring records of its level that begin with its prefix read
  // as its texts, in order: a line written by one call to both reads the same in each.
  void expectSaidAlike(std::vector<SaidAlike> const& lines) const {
    for (SaidAlike const& l : lines) {
      SCOPED_TRACE(l.prefix);
      std::vector<std::string> traced, ring;
      for (auto const& r : traces_->records(facility))
        if (r.level == l.level && std::string_view(r.text).starts_with(l.prefix)) traced.push_back(r.text);
      for (auto const& r : flikker_->records(l.level))
        if (r.unit == facility && std::string_view(r.text).starts_with(l.prefix)) ring.push_back(r.text);
      EXPECT_EQ(traced, l.texts);
      EXPECT_EQ(ring, l.texts);
    }
  }
  // The entries of a handler: "void KernelNetworkInfo::Manager::<name>(nlmsghdr* const&)".
  U32 handled(char const* name) const {
    return traced(8, std::string("void KernelNetworkInfo::Manager::") + name + "(nlmsghdr* const&)");
  }

  NetnsTest::ScratchNs ns_{"orvmir"};
  Kel::Ptr<KernelNetworkInfo::Root> root_;
  Kel::Ptr<Arp::NeighborDir> dir_;
  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> shared_;
  Manager::Ptr mgr_;
};

// The Manager reads one end of a datagram socket pair as its netlink socket (the one it had is
// closed); the test writes what the kernel would send into the other, and reads its requests.
class Injector {
 public:
  explicit Injector(Manager& m) {
    Kel::Ptr<Kel::FileDescriptor> const fd = m.netlinkFdIs("netlink");
    int const old = fd->descriptor();
    fd->descriptorIs(pair_.lib);
    fd->nonBlockingIs(true);
    if (old >= 0) ::close(old);
    pair_.lib = -1;  // the Manager's now
  }
  bool send(std::string const& datagram) const { return pair_.put(datagram); }
  // The next request the Manager sent, or "".
  std::string take() const { return pair_.take(); }

 private:
  NlTest::DgramPair pair_;
};

}  // namespace MirrorTest
