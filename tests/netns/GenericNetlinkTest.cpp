// The generic-netlink channel on a kernel without the platform's module: the refusals, then
// the message layout and the send with a family identifier set by hand.
#include <Orvan/GenericNetlink.h>

#include <KelTest/Capture.h>
#include <KelTest/Sandbox.h>

#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/socket.h>
#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The test stands in for libnl's connect and family lookup, forwarding to them unless a test
// forges: a forger sends a reply-shaped datagram to the socket's port at one of the two
// moments, and the stand-in lookup reports whether anything was there to be read as its
// answer.
namespace {
enum class Forge { never, afterBind, atLookup };
Forge forgeAt = Forge::never;
int queuedAtLookup = -1;

template <class Fn>
Fn real(char const* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// From another netlink socket of this process, as another local process would send.
void forgeTo(nl_sock* sk) {
  int const f = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = nl_socket_get_local_port(sk);
  nlmsghdr forged{};
  forged.nlmsg_len = sizeof forged;
  forged.nlmsg_type = NLMSG_DONE;
  ::sendto(f, &forged, sizeof forged, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to);
  ::close(f);
}
}  // namespace

extern "C" int genl_connect(nl_sock* sk) {
  int const rc = real<int (*)(nl_sock*)>("genl_connect")(sk);
  if (rc == 0 && forgeAt == Forge::afterBind) forgeTo(sk);
  return rc;
}

extern "C" int genl_ctrl_resolve(nl_sock* sk, char const* name) {
  if (forgeAt == Forge::never) return real<int (*)(nl_sock*, char const*)>("genl_ctrl_resolve")(sk, name);
  if (forgeAt == Forge::atLookup) forgeTo(sk);
  char buf[64];
  queuedAtLookup = ::recv(nl_socket_get_fd(sk), buf, sizeof buf, MSG_DONTWAIT) >= 0 ? 1 : 0;
  return 42;
}

namespace {

// Restores the process-wide identifier the tests set.
class GenericNetlink : public ::testing::Test {
 protected:
  void TearDown() override { Orvan::genericFamilyId = 0; }
};

TEST_F(GenericNetlink, AbsentFamilyIsRefused) {
  KELTEST_NEED_SANDBOX();
  KelTest::TraceCapture traces;
  ifmanymsg* const untouched = reinterpret_cast<ifmanymsg*>(0x1234);
  ifmanymsg* hdr = untouched;
  EXPECT_EQ(Orvan::allocDellinkManyMsg(&hdr), nullptr);
  EXPECT_EQ(hdr, untouched);
  EXPECT_EQ(traces.count("NetlinkUtils", 0, "tolvek netlink not initialized"), 1u);

  EXPECT_EQ(Orvan::createGenericNetlinkSocket(), nullptr);
  EXPECT_LT(Orvan::genericFamilyId, 0);
  EXPECT_EQ(traces.count("NetlinkUtils", 0, "tolvek_netlink not found"), 1u);
  EXPECT_EQ(traces.count("NetlinkUtils", 9, "nl_sock* Orvan::createGenericNetlinkSocket()"), 1u);
  EXPECT_EQ(Orvan::allocDellinkManyMsg(&hdr), nullptr);
  EXPECT_EQ(hdr, untouched);
  EXPECT_EQ(traces.count("NetlinkUtils", 0, "tolvek netlink not initialized"), 2u);
}

TEST_F(GenericNetlink, ForgedAnswersNeverReachTheFamilyLookup) {
  KELTEST_NEED_SANDBOX();
  for (Forge const when : {Forge::afterBind, Forge::atLookup}) {
    SCOPED_TRACE(when == Forge::afterBind ? "forged before the socket was connected" : "forged at the lookup");
    forgeAt = when;
    queuedAtLookup = -1;
    nl_sock* const sk = Orvan::createGenericNetlinkSocket();
    forgeAt = Forge::never;
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(queuedAtLookup, 0);
    EXPECT_EQ(Orvan::genericFamilyId, 42);
    nl_socket_free(sk);
  }
}

[[noreturn]] void connectRefused() {
  if (!KelTest::refuseSyscall(SYS_socket, EACCES)) ::_exit(90);
  KelTest::TraceCapture traces;
  Orvan::genericFamilyId = 7;
  bool const ok = Orvan::createGenericNetlinkSocket() == nullptr &&
                  traces.count("NetlinkUtils", 0, "failed to connect to generic socket") == 1 &&
                  Orvan::genericFamilyId == 7;  // no lookup happened
  ::_exit(ok ? 0 : 1);
}

TEST_F(GenericNetlink, ConnectFailureKeepsTheIdentifier) {
  EXPECT_EXIT(connectRefused(), testing::ExitedWithCode(0), "");
}

// An identifier no family has: the kernel drops the message with an error nobody reads.
constexpr int unusedFamily = 0x7ff0;

TEST_F(GenericNetlink, MessageLayoutAndSend) {
  KELTEST_NEED_SANDBOX();
  Orvan::genericFamilyId = unusedFamily;
  KelTest::TraceCapture traces;
  ifmanymsg* hdr = nullptr;
  nl_msg* const msg = Orvan::allocDellinkManyMsg(&hdr);
  ASSERT_NE(msg, nullptr);
  ASSERT_NE(hdr, nullptr);
  nlmsghdr const* const n = nlmsg_hdr(msg);
  auto const* const g = static_cast<genlmsghdr const*>(nlmsg_data(n));
  EXPECT_EQ(n->nlmsg_type, unusedFamily);
  EXPECT_EQ(n->nlmsg_len, NLMSG_HDRLEN + GENL_HDRLEN + sizeof(ifmanymsg));
  EXPECT_EQ(n->nlmsg_len, 16u + 4u + 1028u);
  EXPECT_EQ(g->cmd, 1);
  EXPECT_EQ(g->version, 0);
  EXPECT_EQ(reinterpret_cast<char const*>(hdr), reinterpret_cast<char const*>(g) + GENL_HDRLEN);
  std::memset(hdr, 0xa5, sizeof *hdr);  // the caller's record, all of it writable

  nl_sock* const sk = nl_socket_alloc();
  ASSERT_NE(sk, nullptr);
  ASSERT_EQ(genl_connect(sk), 0);
  // Kept by the caller: sent twice, then freed by the library.
  EXPECT_EQ(Orvan::sendGenericNetlinkMsg(sk, msg, false), 1048);
  EXPECT_EQ(Orvan::sendGenericNetlinkMsg(sk, msg, true), 1048);
  ifmanymsg* hdr2 = nullptr;
  nl_msg* const kept = Orvan::allocDellinkManyMsg(&hdr2);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Orvan::sendGenericNetlinkMsg(sk, kept, false), 1048);
  nlmsg_free(kept);
  nl_socket_free(sk);
  EXPECT_EQ(traces.count("NetlinkUtils", 9, "int Orvan::sendGenericNetlinkMsg(nl_sock*, nl_msg*, bool)"), 3u);
  EXPECT_EQ(traces.count("NetlinkUtils", 9, "nl_msg* Orvan::allocDellinkManyMsg(ifmanymsg**)"), 2u);
  EXPECT_EQ(traces.count("NetlinkUtils", 0), 0u);
}

TEST_F(GenericNetlink, FailedSendStillFreesWhenAsked) {
  KELTEST_NEED_SANDBOX();
  Orvan::genericFamilyId = unusedFamily;
  ifmanymsg* hdr = nullptr;
  nl_msg* const msg = Orvan::allocDellinkManyMsg(&hdr);
  ASSERT_NE(msg, nullptr);
  nl_sock* const sk = nl_socket_alloc();  // never connected: the send fails
  ASSERT_NE(sk, nullptr);
  EXPECT_LT(Orvan::sendGenericNetlinkMsg(sk, msg, true), 0);
  nl_socket_free(sk);  // ASan sees the message freed
}

}  // namespace
