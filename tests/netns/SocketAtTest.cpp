// Sockets in a namespace and moving the thread into one, against the kernel and the ip tool.
#include "NetnsTestSupport.h"

#include <Orvan/NetnsUtils.h>

#include <Nemvo/Nemvo.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <string>

namespace {

using NetnsTest::inodeOf;
using NetnsTest::ip;
using NetnsTest::run;
using NetnsTest::socketNs;
using NetnsTest::threadNs;

// Opens sockets in named network namespaces and moves the calling thread between namespaces, then
// checks each effect against the kernel. Namespaces are told apart by inode number: the one behind
// a name's path, the one a socket belongs to and the one the thread is in, with home_ as the
// starting point. The thread's namespace and the recorded traces are state that outlives a single
// call. So the tests clear the traces before a call they count, and a test that moves the thread
// also moves it back.
class SocketAtTest : public NetnsTest::NetnsFixture {};

// A name the library cannot reach: the result, the errno and the namespace library's text
// of socketAt and setNsByName, each the same through its flat twin.
TEST_F(SocketAtTest, UnreachableNamesFailWithTheLibrarysValueErrnoAndOneTrace) {
  NetnsTest::ScratchNs missing;
  NetnsTest::ScratchNs unmounted;
  // An ordinary empty file under the namespace path: open succeeds on it, but setns answers EINVAL
  // because no namespace is mounted there. O_EXCL makes the setup fail if the name is already
  // taken.
  int fd = ::open(unmounted.path().c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The text names the step that failed: open for an absent file, setns for a file that is no
  // namespace, and name for a string refused as a name. "../x", for example, must give
  // "netnsSocketAt failed : name ../x: Invalid argument".
  struct Case {
    std::string name;
    int err;
    std::string text;
  } const cases[] = {
      {missing.name(), ENOENT, "open " + missing.path() + ": No such file or directory"},
      {unmounted.name(), EINVAL, "setns " + unmounted.name() + ": Invalid argument"},
      {"", EINVAL, "name : Invalid argument"},
      {"../x", EINVAL, "name ../x: Invalid argument"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    struct Twin {
      char const* what;
      int (*socket)(int, int, int, char const*);
      int (*setns)(char const*);
    } const twins[] = {{"Orvan", Orvan::socketAt, Orvan::setNsByName}, {"flat", socket_at, setns_by_name}};
    for (auto const& t : twins) {
      SCOPED_TRACE(t.what);
      // Without these resets a trace or an errno left by the previous twin or case could satisfy
      // the checks.
      traces_->clear();
      errno = 0;
      EXPECT_EQ(t.socket(AF_INET, SOCK_DGRAM, 0, c.name.c_str()), -1);
      EXPECT_EQ(errno, c.err);
      // The bare count rules out a second error trace; the next count pins the text of the one
      // there is.
      EXPECT_EQ(errorTraces(), 1u);
      EXPECT_EQ(errorTraces("netnsSocketAt failed : " + c.text), 1u);

      traces_->clear();
      EXPECT_EQ(t.setns(c.name.c_str()), -1);
      EXPECT_EQ(errorTraces(), 1u);
      EXPECT_EQ(errorTraces("Cannot setns to " + c.name + " : " + c.text), 1u);
      EXPECT_EQ(threadNs(), home_);
    }
  }
  ::unlink(unmounted.path().c_str());
}

TEST_F(SocketAtTest, ASocketBelongsToTheNamespaceAndTheThreadStaysHome) {
  NetnsTest::ScratchNs ns;
  ASSERT_TRUE(ip("netns add " + ns.name()));
  U64 const nsInode = inodeOf(ns.path());
  // If the two inodes were equal, the checks below could not tell one namespace from the other.
  ASSERT_NE(nsInode, home_);

  traces_->clear();
  int const s = Orvan::socketAt(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP, ns.c_str());
  ASSERT_GE(s, 0);
  EXPECT_EQ(socketNs(s), nsInode);
  EXPECT_EQ(threadNs(), home_);
  std::string const sig = "int Orvan::socketAt(int, int, int, const char*)";
  // The two traces differ right after the signature, "ns " against " opened", so neither count
  // picks up the other.
  EXPECT_EQ(traces_->count("NetnsUtils", 9, sig + "ns " + ns.name()), 1u);
  EXPECT_EQ(traces_->count("NetnsUtils", 9, sig + " opened socket " + std::to_string(s) + " in ns " + ns.name()), 1u);
  EXPECT_EQ(errorTraces(), 0u);
  // Type, flags and protocol reach the kernel as given.
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  // getsockopt overwrites len with the size it returned, so it is set again before the second
  // call.
  len = sizeof protocol;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_EQ(protocol, IPPROTO_UDP);
  // SO_TYPE reports the type without its flags. O_NONBLOCK is a file status flag and FD_CLOEXEC a
  // descriptor flag, hence the two different fcntl reads.
  EXPECT_TRUE(::fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);

  // A plain socket made next is the caller's own.
  int const plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(socketNs(plain), home_);
  ::close(plain);

  // The namespace's own tools see the port there, and only there.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into the same
  // structure.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  len = sizeof any;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&any), &len), 0);
  // The colon and the trailing space keep port 5353 from matching 15353 or 53530.
  std::string const port = ":" + std::to_string(ntohs(any.sin_port)) + " ";
  auto there = run("ip netns exec " + ns.name() + " ss -Huln");
  auto here = run("ss -Huln");
  ASSERT_EQ(there.status, 0);
  ASSERT_EQ(here.status, 0);
  EXPECT_NE(there.out.find(port), std::string::npos) << there.out;
  EXPECT_EQ(here.out.find(port), std::string::npos) << here.out;
  ::close(s);
  EXPECT_TRUE(ip("netns del " + ns.name()));
}

TEST_F(SocketAtTest, SetNsByNameMovesTheThreadUntilItGoesBack) {
  NetnsTest::ScratchNs ns;
  ASSERT_TRUE(ip("netns add " + ns.name()));
  U64 const nsInode = inodeOf(ns.path());
  for (auto move : {Orvan::setNsByName, setns_by_name}) {
    ASSERT_EQ(move(ns.c_str()), 0);
    EXPECT_EQ(threadNs(), nsInode);
    int const plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(socketNs(plain), nsInode);
    ::close(plain);
    // From there the default is still the program's own namespace.
    int const s = Orvan::socketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, Orvan::DEFAULT_NS);
    EXPECT_EQ(socketNs(s), home_);
    ::close(s);
    // socketAt must return the thread to where it was before the call, which here is not home.
    EXPECT_EQ(threadNs(), nsInode);
    EXPECT_EQ(move(Orvan::DEFAULT_NS), 0);
    EXPECT_EQ(threadNs(), home_);
  }
  // One trace for each round of the loop: the flat twin reports under the same signature, and the
  // moves back carry the default name instead.
  EXPECT_EQ(traces_->count("NetnsUtils", 9, std::string("int Orvan::setNsByName(const char*)") + ns.name()), 2u);
  EXPECT_EQ(errorTraces(), 0u);
  EXPECT_TRUE(ip("netns del " + ns.name()));
}

TEST(SocketAtExports, FlatTwinsHavePlainSymbolNames) {
  // The lookup by plain name succeeds only for an exported symbol with C linkage; a mangled name
  // would give null.
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "socket_at"), reinterpret_cast<void*>(&socket_at));
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "setns_by_name"), reinterpret_cast<void*>(&setns_by_name));
  EXPECT_STREQ(Orvan::DEFAULT_NS, Orvan::defaultNsStr.c_str());
  EXPECT_STREQ(Orvan::DEFAULT_NS, ::DEFAULT_NS);
}

}  // namespace
