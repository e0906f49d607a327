// The TCP descriptor entity on real sockets, and socketConnected on real connections.
#include <Orvan/NetnsUtils.h>
#include <Orvan/TcpClientStatus.h>
#include <Orvan/TcpFd.h>

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "TcpTestSupport.h"

namespace {

using namespace Orvan;
using TcpTest::printed;

// Records the callbacks in order, which matters for cleanup, where fileDesc, initialized and sd
// are expected in that sequence. No row of the lifecycle table expects "enabled": turning the
// descriptor on or off is seen through fileDesc.
struct FdSeen : TcpFd::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> calls;
  void onSd() override { calls.push_back("sd"); }
  void onFileDesc() override { calls.push_back("fileDesc"); }
  void onEnabled() override { calls.push_back("enabled"); }
  void onInitialized() override { calls.push_back("initialized"); }
};

// Needs an open descriptor, because a failing fcntl returns -1, which has every bit set and would
// read as non-blocking.
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A loopback listener on an ephemeral port of the family; its port in host order.
int listener(int family, U16* port) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The IPv6 structure is the larger one, so it has room for either family. Zeroing it leaves the
  // port at 0, which makes bind choose a free port.
  sockaddr_in6 a{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    // On failure the port is left unwritten, so callers must look at the result before using it.
    return -1;
  }
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin6_port);  // sin_port and sin6_port share their offset
  // The caller owns the listening socket from here on.
  return s;
}

// Connects a blocking socket to text:port.
bool connectTo(int sd, char const* text, U16 port) {
  sockaddr_in6 a{};
  socklen_t len;
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr) == 1) {
    reinterpret_cast<sockaddr_in*>(&a)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (inet_pton(AF_INET6, text, &a.sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
  }
  return ::connect(sd, reinterpret_cast<sockaddr*>(&a), len) == 0;
}

// Asks the kernel for the port of the local end, in host order. It serves both families because
// the port has the same offset in each structure.
U16 localPort(int sd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ::getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

class TcpFdTest : public KelTest::PlatformTest {};

TEST_F(TcpFdTest, LifecycleOnARealSocket) {
  Kel::Ptr<TcpFd> fresh = tcpFdFactory();
  // A new entity has no socket, hence -1, but already counts as initialized; only cleanup turns
  // that off.
  EXPECT_EQ(printed(fresh), "<sd=-1 enabled=0 notifyOnReadable=0 notifyOnWritable=0>");
  EXPECT_TRUE(fresh->initialized());
  EXPECT_EQ(printed(Kel::Ptr<TcpFd>()), "NULL");

  Kel::Ptr<TcpFd> fd = TcpFd::socket(AddressFamily::ipv4, DEFAULT_NS);
  ASSERT_TRUE(fd);
  // Kept apart from the entity because cleanup resets fd->sd() to -1, while the checks still need
  // the number to see whether the kernel descriptor is open and to find the close trace.
  int const sd = fd->sd();
  ASSERT_GE(sd, 0);
  EXPECT_FALSE(nonBlocking(sd)) << "opened blocking";
  EXPECT_TRUE(traces_->contains("TcpPduPam", "Socket: af=ipv4 networkNamespace=" + std::string(DEFAULT_NS) +
                                                 " sd=" + std::to_string(sd)));
  Kel::Ptr<FdSeen> seen = new FdSeen(fd);
  // Remembers the activity from the first enabling. Enabling twice must keep it, and enabling
  // again after a disable must produce another.
  Kel::Ptr<Kel::FileDescriptor> first;
  std::string const sdText = std::to_string(sd);
  struct Case {
    char const* name;
    std::function<void()> step;
    // These are separate states: after a disable there is no activity, yet the entity is still
    // initialized and its socket still open.
    bool enabled, initialized, hasActivity, open;
    std::vector<std::string> calls;
    U32 enabledTraces;  // "Setting enabled to " lines
    U32 closeTraces;
  };
  // The rows are one life story and must run in this order. Cleaning up an enabled descriptor
  // disables it first, hence one "Setting enabled to" trace beside the close trace. After that,
  // neither a second cleanup nor enabling has any effect.
  Case const cases[] = {
      {"enabled", [&] { fd->enabledIs(true); first = fd->fileDesc(); }, true, true, true, true, {"fileDesc"}, 1, 0},
      {"enabled twice: one activity", [&] {
         fd->enabledIs(true);
         EXPECT_EQ(fd->fileDesc(), first);
       }, true, true, true, true, {}, 0, 0},
      {"disabled: the socket stays open", [&] { fd->enabledIs(false); }, false, true, false, true, {"fileDesc"}, 1, 0},
      {"disabled again: nothing", [&] { fd->enabledIs(false); }, false, true, false, true, {}, 0, 0},
      {"re-enabled: a new activity", [&] {
         fd->enabledIs(true);
         EXPECT_NE(fd->fileDesc(), first);
       }, true, true, true, true, {"fileDesc"}, 1, 0},
      {"cleaned up", [&] { fd->cleanup(); }, false, false, false, false, {"fileDesc", "initialized", "sd"}, 1, 1},
      {"cleaned up again: nothing", [&] { fd->cleanup(); }, false, false, false, false, {}, 0, 0},
      {"enabling once cleaned up: nothing", [&] { fd->enabledIs(true); }, false, false, false, false, {}, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    seen->calls.clear();
    // The trace counts in the table are per step, so earlier traces have to go, just like the
    // earlier calls.
    traces_->clear();
    c.step();
    EXPECT_EQ(fd->enabled(), c.enabled);
    EXPECT_EQ(fd->initialized(), c.initialized);
    EXPECT_EQ(bool(fd->fileDesc()), c.hasActivity);
    EXPECT_EQ(TcpTest::fdOpen(sd), c.open);
    EXPECT_EQ(seen->calls, c.calls);
    U32 settings = 0;
    for (auto const& r : traces_->records("TcpPduPam"))
      if (r.text.find("Setting enabled to ") != std::string::npos) ++settings;
    EXPECT_EQ(settings, c.enabledTraces);
    EXPECT_EQ(traces_->count("TcpPduPam", 8, "Close: sd=" + sdText), c.closeTraces);
    // With an activity, the socket must be non-blocking and watched exactly once. Without one,
    // descriptor() is -1 even in the disabled rows, where sd is still open.
    if (c.hasActivity) {
      EXPECT_EQ(fd->fileDesc()->name(), "TcpFd");
      EXPECT_EQ(fd->descriptor(), sd);
      EXPECT_TRUE(nonBlocking(sd));
      EXPECT_EQ(Kel::activityManager()->watchedDescriptors(), 1u);
      EXPECT_EQ(printed(fd), "<sd=" + sdText + " enabled=1 notifyOnReadable=" +
                                 std::to_string(int(fd->notifyOnReadable())) + " notifyOnWritable=0>");
    } else {
      EXPECT_EQ(fd->descriptor(), -1);
      EXPECT_FALSE(fd->notifyOnReadable() || fd->notifyOnWritable() || fd->notifyOnException());
      EXPECT_EQ(Kel::activityManager()->watchedDescriptors(), 0u);
    }
  }
  EXPECT_EQ(fd->sd(), -1);
  first = nullptr;
}

TEST_F(TcpFdTest, SwitchesReachTheActivityAndDestructionCloses) {
  Kel::Ptr<TcpFd> fd = TcpFd::socket(AddressFamily::ipv6, DEFAULT_NS);
  ASSERT_TRUE(fd);
  int const sd = fd->sd();
  fd->enabledIs(true);
  // The switches need an enabled descriptor; the death test at the end shows this same setter
  // aborting on one that is not.
  fd->notifyOnReadableIs(false);
  fd->notifyOnWritableIs(true);
  fd->notifyOnExceptionIs(true);
  EXPECT_FALSE(fd->fileDesc()->notifyOnReadable());
  EXPECT_TRUE(fd->fileDesc()->notifyOnWritable());
  EXPECT_TRUE(fd->notifyOnException());
  EXPECT_EQ(printed(fd), "<sd=" + std::to_string(sd) + " enabled=1 notifyOnReadable=0 notifyOnWritable=1>");
  // Releases the descriptor while it is still enabled and without a call to cleanup, so
  // destruction alone has to end the watching and close the socket.
  fd = nullptr;
  EXPECT_FALSE(TcpTest::fdOpen(sd));
  EXPECT_EQ(Kel::activityManager()->watchedDescriptors(), 0u);
}

TEST_F(TcpFdTest, SocketInANamespaceAndInAMissingOne) {
  KELTEST_NEED_SANDBOX();
  char const* const ns = "tcpfdtest";
  ASSERT_TRUE(TcpTest::sh(std::string("ip netns add ") + ns));
  Kel::Ptr<TcpFd> fd = TcpFd::socket(AddressFamily::ipv4, ns);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->sd(), F_GETFD) & FD_CLOEXEC) << "a program the owner starts gets none of it";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is fixed so that the socket listings below can be searched for it. The address stays
  // zero, which binds to all local addresses.
  a.sin_port = htons(4179);
  ASSERT_EQ(::bind(fd->sd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd->sd(), 1), 0);
  // A socket stays in the network namespace it was created in, so the listing taken inside must
  // show the port and the one taken outside must not.
  EXPECT_THAT(TcpTest::shOut(std::string("ip netns exec ") + ns + " ss -ltnH"), testing::HasSubstr(":4179"));
  EXPECT_THAT(TcpTest::shOut("ss -ltnH"), testing::Not(testing::HasSubstr(":4179"))) << "not in the test's own";
  // Closed before the namespace is deleted, since an open socket would keep the namespace alive
  // after its name is gone.
  fd = nullptr;
  EXPECT_TRUE(TcpTest::sh(std::string("ip netns del ") + ns));

  // Successful calls do not reset errno, so it is cleared first; a value other than 0 afterwards
  // then comes from the failed attempt.
  errno = 0;
  EXPECT_FALSE(TcpFd::socket(AddressFamily::ipv6, "nosuchns"));
  EXPECT_NE(errno, 0);
}

TEST_F(TcpFdTest, AcceptingFromAnEnabledListener) {
  U16 port = 0;
  int const ls = listener(AF_INET, &port);
  ASSERT_GE(ls, 0);
  Kel::Ptr<TcpFd> listenFd = tcpFdFactory();
  listenFd->sdIs(ls);
  // Enabling makes the listener non-blocking. Without that, the accept below, with no client
  // waiting, would block instead of failing with EAGAIN.
  listenFd->enabledIs(true);
  errno = 0;
  EXPECT_FALSE(TcpFd::socketAccept(listenFd, AddressFamily::ipv4, DEFAULT_NS));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(traces_->contains("TcpPduPam", "Accept: fd=" + printed(listenFd) + " af=ipv4 networkNamespace="));
  EXPECT_TRUE(traces_->contains("TcpPduPam", "Accept: sd=-1"));

  int const client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before anyone accepts, and the connection is then waiting.
  ASSERT_TRUE(connectTo(client, "127.0.0.1", port));
  Kel::Ptr<TcpFd> accepted = TcpFd::socketAccept(listenFd, AddressFamily::ipv4, DEFAULT_NS);
  ASSERT_TRUE(accepted);
  EXPECT_GE(accepted->sd(), 0);
  // The accepted socket does not take over the listener's state: it starts disabled and, as Linux
  // does not pass O_NONBLOCK on through accept, blocking.
  EXPECT_FALSE(accepted->enabled());
  EXPECT_TRUE(::fcntl(accepted->sd(), F_GETFD) & FD_CLOEXEC) << "a program the owner starts gets none of it";
  EXPECT_FALSE(nonBlocking(accepted->sd())) << "no mode change";
  ::close(client);
}

// The source of a connected client is its local end, read in the destination's family.
TEST_F(TcpFdTest, SocketConnectedReadsTheLocalEnd) {
  struct Case {
    char const* name;
    int listenFamily;
    AddressFamily clientFamily;
    char const* dst;
    char const* expectedSrc;
  };
  // In the last row the families differ: an IPv6 socket reaches an IPv4 listener through a mapped
  // address. Its local end must be reported in mapped form with the IPv6 family, not as plain
  // 127.0.0.1.
  Case const cases[] = {
      {"ipv4", AF_INET, AddressFamily::ipv4, "127.0.0.1", "127.0.0.1"},
      {"ipv6", AF_INET6, AddressFamily::ipv6, "::1", "::1"},
      {"ipv6 to an IPv4-mapped server", AF_INET, AddressFamily::ipv6, "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    U16 port = 0;
    int const ls = listener(c.listenFamily, &port);
    // A missing IPv6 loopback is recorded as a failure but only skips this row, so the mapped case
    // after it still runs. Any other listener failure ends the test.
    if (ls < 0 && c.listenFamily == AF_INET6) {
      ADD_FAILURE() << "no IPv6 loopback here";
      continue;
    }
    ASSERT_GE(ls, 0);
    Kel::Ptr<TcpFd> fd = TcpFd::socket(c.clientFamily, DEFAULT_NS);
    ASSERT_TRUE(fd);
    // The descriptor has not been enabled and so still blocks, which means the connection is
    // complete before its local end is read.
    ASSERT_TRUE(connectTo(fd->sd(), c.dst, port));
    IpGenAddr const dst{Kel::String8(c.dst)};
    TcpConnSocket const s = socketConnected(fd, dst, Port(port));
    EXPECT_EQ(s.fd(), fd);
    EXPECT_EQ(s.srcIpAddr(), IpGenAddr(Kel::String8(c.expectedSrc)));
    EXPECT_EQ(s.srcIpAddr().af(), c.clientFamily);
    // The kernel picked the source port, so the expected value is read from the socket separately.
    EXPECT_EQ(s.srcPort().value(), localPort(fd->sd()));
    EXPECT_NE(s.srcPort().value(), 0);
    EXPECT_EQ(s.dstIpAddr(), dst);
    EXPECT_EQ(s.dstPort().value(), port);
    EXPECT_TRUE(traces_->contains("TcpClientServer", "Connected: fd=" + printed(fd) + " addr=" + printed(dst) +
                                                         " port=" + std::to_string(port)));
    ::close(ls);
  }
  // No descriptor: getsockname fails, the value is empty and errno tells why.
  errno = 0;
  // A new entity holds -1, which getsockname rejects with EBADF. The IPv6 call below checks that
  // the other family also ends in an empty value.
  TcpConnSocket const none = socketConnected(tcpFdFactory(), IpGenAddr(IpAddr(0x7F000001)), Port(1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(none, TcpConnSocket());
  EXPECT_EQ(socketConnected(tcpFdFactory(), IpGenAddr(Kel::String8("::1")), Port(1)), TcpConnSocket());
}

using TcpFdDeathTest = TcpFdTest;

// EXPECT_DEATH runs each statement in a child process, so the aborts leave this one running. The
// suite has its own name because googletest runs suites ending in DeathTest before the others.
TEST_F(TcpFdDeathTest, BrokenPreconditions) {
  EXPECT_DEATH(TcpFd::socket(AddressFamily::ipunknown, DEFAULT_NS), testing::HasSubstr("0 && \"Unknown af\""));
  EXPECT_DEATH(TcpFd::socketAccept(tcpFdFactory(), AddressFamily(7), DEFAULT_NS),
               testing::HasSubstr("0 && \"Unknown af\""));
  EXPECT_DEATH(tcpFdFactory()->notifyOnReadableIs(true), testing::HasSubstr("enabled"));
  // The unknown family of the default address is what aborts here: the same call with a valid
  // family and no socket returns an empty value in the test above.
  EXPECT_DEATH(socketConnected(tcpFdFactory(), IpGenAddr(), Port(1)), testing::HasSubstr("Unknown af"));
}

}  // namespace
