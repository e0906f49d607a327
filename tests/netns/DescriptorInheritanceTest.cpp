// No descriptor of the library reaches a program the process starts: each module that opens
// descriptors is enabled in turn, every descriptor the process gained must be close-on-exec,
// and a child started with posix_spawn must find none of them open.
#include "NetlinkSmTestSupport.h"
#include "NetnsTestSupport.h"

#include <Orvan/ArpTable.h>
#include <Orvan/EthDevPam.h>
#include <Orvan/Ip6Pam.h>
#include <Orvan/IpSocketPam.h>
#include <Orvan/KernelNetNsInfo.h>
#include <Orvan/KernelNetworkInfo.h>
#include <Orvan/NetnsUtils.h>
#include <Orvan/RawTxPam.h>
#include <Orvan/TapPam.h>
#include <Orvan/TcpClientSm.h>
#include <Orvan/TcpServerSm.h>
#include <Orvan/UdpPam.h>

#include <Flikker/Flikker.h>
#include <KelDrumo/DrumoMap.h>
#include <KelTest/Shm.h>
#include <Ost/TimerWheel.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program; seenByChild hands it to
// posix_spawn so that the child runs with this process's environment.
extern char** environ;

namespace {

// Each open descriptor with the identity of what it refers to: a number closed meanwhile (a
// module's deferred close runs on its own thread) may come back for something else.
std::map<int, std::pair<dev_t, ino_t>> openFds() {
  // Stays empty if the directory cannot be opened. An entry whose fstat fails, such as one closed
  // since readdir returned it, is left out, and so is the descriptor of the directory stream
  // itself, which is gone once this returns.
  std::map<int, std::pair<dev_t, ino_t>> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    int const fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd != ::dirfd(d) && ::fstat(fd, &st) == 0) fds[fd] = {st.st_dev, st.st_ino};
  }
  ::closedir(d);
  return fds;
}

// The descriptors of `fds` that a child started with posix_spawn has open, as it reports them.
std::string seenByChild(std::set<int> const& fds) {
  // Failures are returned as text, so a caller that compares the result with an empty string fails
  // on them too. Both pipe ends are close-on-exec; the child gets only the copy that dup2 makes as
  // descriptor 1, since dup2 clears that flag on the copy.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  // The last "sh" becomes $0, so the numbers appended below start at $1 and "$@" covers them all.
  // For 5 and 9 with only 9 inherited, the child prints "9" and a newline.
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   "for n in \"$@\"; do [ -e /proc/$$/fd/$n ] && echo $n; done; exit 0", "sh"};
  for (int fd : fds) args.push_back(std::to_string(fd));
  // These pointers lead into the strings of args, which must not change until posix_spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int const rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string seen;
  char buf[256];
  // Ends at end of file, which can come only because the parent closed its own write end first;
  // with that end open, read would block after the child had exited.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
  ::close(out[0]);
  if (rc != 0) return "posix_spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seen;
}

// Erases the type of a Ptr so that cases can return different modules alike. The shared_ptr still
// knows how to destroy the Ptr<T> it was made with, so letting go of it drops exactly one
// reference.
template <class T>
std::shared_ptr<void> hold(Kel::Ptr<T> const& p) {
  return std::make_shared<Kel::Ptr<T>>(p);
}

class DescriptorInheritanceTest : public NetlinkSmTest::NetlinkSmFixture {
 protected:
  // The trace file case closes Flikker through its handle already; this also covers a test body
  // that ended early.
  void TearDown() override {
    Flikker::close();
    NetlinkSmFixture::TearDown();
  }
  KelTest::ShmSandbox shm_;
};

TEST_F(DescriptorInheritanceTest, EveryModulesDescriptorsAreCloseOnExec) {
  Kel::Ptr<Ost::TimerWheel> wheel = Ost::TimerWheel::TimerWheelIs();
  // The process id keeps concurrent runs apart. The last case refers to this string from its
  // deleter, so it must outlive that case's handle.
  std::string const traceFile = "/tmp/orvan-cloexec-" + std::to_string(::getpid()) + ".trace";
  struct Case {
    char const* name;
    // Opens the module's descriptors and returns what keeps them open; destroying the result shuts
    // the module down.
    std::function<std::shared_ptr<void>()> enable;
  };
  std::vector<Case> const cases = {
      {"request layer socket",
       [] {
         auto h = std::make_shared<Orvan::netlinkHandle>();
         EXPECT_EQ(Orvan::createNetlinkSocket(h.get(), RTMGRP_LINK, Orvan::DEFAULT_NS, SOCK_RAW, false), 0);
         // The deleter owns a copy of h, so the handle's memory is still valid while its socket is
         // being closed.
         return std::shared_ptr<void>(h.get(), [h](void*) { Orvan::closeNetlinkSocket(h.get()); });
       }},
      {"netlink client machine, both sockets",
       [&] {
         Kel::Ptr<Orvan::NetlinkNetNsSm> const& sm = make(Orvan::DEFAULT_NS, RTMGRP_LINK | RTMGRP_NEIGH);
         sm->doInitializeNetlinkSocket(true, false);
         EXPECT_NE(sm->netlinkSubscriptionSocket(), -1);
         return hold(sm);
       }},
      {"namespace watcher", [] { return hold(KernelNetNsInfo::managerFactory(nullptr, KernelNetNsInfo::rootFactory("ns"))); }},
      {"kernel mirror",
       [] {
         return hold(KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("root"), nullptr,
                                                      KernelNetworkInfo::arpNeighborSharedDataFactory(),
                                                      Orvan::DEFAULT_NS));
       }},
      {"Ip6Pam raw socket",
       [] {
         Kel::Ptr<Orvan::Ip6Pam> const pam = Orvan::ip6PamFactory("raw", Orvan::Ip6Pam::modeSocket, Orvan::DEFAULT_NS);
         pam->doCreateSocket(58);
         EXPECT_GE(pam->socket(), 0);
         return hold(pam);
       }},
      {"UdpPam sending and receiving",
       [] {
         Kel::Ptr<Orvan::UdpPam> const pam = Orvan::udpPamFactory("udp");
         pam->rxIpAddrIs(Orvan::IpAddr(0x7F000001));
         pam->rxPortIs(7392);
         pam->txDstIpAddrIs(Orvan::IpAddr(0x7F000001));
         pam->txPortIs(7392);
         pam->modeIs(Orvan::UdpPam::both);
         EXPECT_TRUE(pam->fileDesc());
         return hold(pam);
       }},
      {"IpSocketPam raw IPv4 socket",
       [] {
         Kel::Ptr<Orvan::IpSocketPam> const pam = Orvan::ipSocketPamFactory(
             "raw4", Orvan::IpProtocolNumber::ipProtoExperimental1, Orvan::NamespaceName(Orvan::DEFAULT_NS));
         pam->enabledIs(true);
         return hold(pam);
       }},
      {"EthDevPam packet socket",
       [] {
         Kel::Ptr<Orvan::EthDevPam> const pam = Orvan::ethDevPamFactory("lo");
         pam->enabledIs(true);
         return hold(pam);
       }},
      {"TapPam device",
       [] {
         Kel::Ptr<Orvan::TapPam> const pam = Orvan::tapPamFactory("tap", "orvcloexec0");
         pam->modeIs(Orvan::TapPam::enabled);
         EXPECT_TRUE(pam->fileDesc());
         // Disables the device explicitly when the handle goes; the captured pam keeps the object
         // alive until then.
         return std::shared_ptr<void>(pam.ptr(), [pam](void*) { pam->modeIs(Orvan::TapPam::disabled); });
       }},
      {"RawTxPam packet socket",
       [] {
         Kel::Ptr<Orvan::RawTxPam> const pam = Orvan::rawTxPamFactory("rawtx");
         pam->enabledIs(true);
         return hold(pam);
       }},
      {"TCP server listening, its accepted socket and the client connected",
       [&] {
         Kel::Ptr<Orvan::TcpServerConfig> sc =
             Orvan::tcpServerConfigFactory(Orvan::IpGenAddr(Kel::String8("127.0.0.1")), Orvan::Port(7393));
         Kel::Ptr<Orvan::TcpServerStatus> ss = Orvan::tcpServerStatusFactory();
         Kel::Ptr<Orvan::TcpServerSm> server = Orvan::tcpServerSmFactory(wheel, sc, ss);
         // The client is created only once the server listens. These checks are EXPECT because
         // ASSERT needs a function returning void, and the lambda returns a handle.
         EXPECT_TRUE(KelTest::runUntil([&] { return ss->listening(); }));
         Kel::Ptr<Orvan::TcpClientConfig> cc =
             Orvan::tcpClientConfigFactory(Orvan::IpGenAddr(Kel::String8("127.0.0.1")), Orvan::Port(7393));
         Kel::Ptr<Orvan::TcpClientStatus> cs = Orvan::tcpClientStatusFactory();
         Kel::Ptr<Orvan::TcpClientSm> client = Orvan::tcpClientSmFactory(wheel, 1, cc, cs);
         // Waits for both ends: the client may be connected before the server has accepted, and
         // the accepted socket must be open when the descriptors are compared.
         EXPECT_TRUE(KelTest::runUntil([&] {
           return cs->connectionStatus() == Orvan::TcpClientStatus::ConnectionStatus::connected && ss->connSockets() == 1;
         }));
         auto all = std::make_shared<std::vector<std::shared_ptr<void>>>();
         *all = {hold(server), hold(ss), hold(client), hold(cs)};
         return std::shared_ptr<void>(all);
       }},
      {"Drumo table, its writer and a reader",
       [] {
         KelDrumo::mountIs("proc/arp", KelDrumo::Mode::write, 64);
         // Two parents of the same name give both tables the path proc/arp that was mounted above,
         // though they are separate entities.
         Kel::Ptr<Kel::Entity> writerProc = new Kel::Entity("proc");
         Kel::Ptr<Kel::Entity> readerProc = new Kel::Entity("proc");
         Kel::Ptr<Arp::Table::Status> writer = Arp::Table::statusFactory("arp");
         writer->parentIs(writerProc.ptr());
         Kel::Ptr<Arp::Table::Status> reader = Arp::Table::statusFactory("arp");
         reader->parentIs(readerProc.ptr());
         auto all = std::make_shared<std::vector<std::shared_ptr<void>>>();
         *all = {hold(writer), hold(reader), hold(writerProc), hold(readerProc)};
         return std::shared_ptr<void>(all);
       }},
      {"Flikker trace file",
       [&] {
         Flikker::openIs(traceFile.c_str());
         // A shared_ptr runs its deleter even when it holds a null pointer, unlike unique_ptr, so
         // this serves purely as a cleanup action.
         return std::shared_ptr<void>(nullptr, [&](void*) {
           Flikker::close();
           ::unlink(traceFile.c_str());
         });
       }},
  };
  ASSERT_TRUE(NetnsTest::ip("link set lo up"));
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const before = openFds();
    // Must live until the child has reported; it is released at the end of each round, before the
    // next case takes its own snapshot.
    std::shared_ptr<void> const module = c.enable();
    std::set<int> gained;
    // A number counts as gained if it is new or now refers to something else: if 7 was a socket
    // before and is a different one now, it is checked.
    for (auto const& [fd, id] : openFds())
      if (auto const was = before.find(fd); was == before.end() || was->second != id) gained.insert(fd);
    // Without this, a module that opened nothing would pass the checks below unexamined.
    EXPECT_FALSE(gained.empty());
    for (int fd : gained) {
      // The sign is tested first because a failed fcntl gives -1, which has every bit set and
      // would look like FD_CLOEXEC.
      int const flags = ::fcntl(fd, F_GETFD);
      EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
    }
    // Confirms the effect of the flags in a real child.
    EXPECT_EQ(seenByChild(gained), "");
  }
  sm_ = nullptr;
}

}  // namespace
