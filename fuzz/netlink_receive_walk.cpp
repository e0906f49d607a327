// One datagram from the kernel, as arbitrary bytes, through the netlink client state
// machine's receive loop: an AF_UNIX datagram pair stands in for its netlink socket, and the
// message callback reads every byte it is handed. The first byte sets the machine's stage
// (bit 0: a resync in progress, bit 1: the last dump stage running); the rest is the datagram.
#include <Orvan/NetlinkNetNsSm.h>

#include <Flikker/Flikker.h>
#include <Kel/Trace.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

// Every trace level on, into nothing, and the rings open: the traced paths run too.
bool const tracesOn = [] {
  Kel::Trace::sinkIs(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Kel::Trace::enabledIs("*/0-9");
  Flikker::openIs("");
  return true;
}();

class ReadAll : public Orvan::NetlinkMessageCallback {
 public:
  ReadAll() : NetlinkMessageCallback("fuzz") {}
  void callback(nlmsghdr* const& msg) override {
    auto const* bytes = reinterpret_cast<unsigned char const*>(msg);
    unsigned s = 0;
    for (U32 i = 0; i < msg->nlmsg_len; ++i) s += bytes[i];
    sum = s;
  }
  volatile unsigned sum = 0;
};

// The client's side of a resync: its cleanup ends the dump stage.
class Cleanup : public Orvan::CleanupCallback {
 public:
  Cleanup() : CleanupCallback("fuzz"), sm(nullptr) {}
  void callback() override {
    sm->clearResync();
    sm->resyncInProgressIs(false);
  }
  Orvan::NetlinkNetNsSm* sm;
};

class Clear : public Orvan::ClearResyncStateCallback {
 public:
  Clear() : ClearResyncStateCallback("fuzz") {}
  void callback() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  static Kel::Ptr<ReadAll> const msgs(new ReadAll);
  static Kel::Ptr<Cleanup> const cleanup(new Cleanup);
  static Kel::Ptr<Clear> const clear(new Clear);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // Groups 0: no stage sends a request on the pair.
  Kel::Ptr<Orvan::NetlinkNetNsSm> sm = Orvan::netlinkNetNsSmFactory("fuzz", 0, msgs, cleanup, clear);
  cleanup->sm = sm.ptr();
  sm->netlinkFdIs("netlink")->descriptorIs(sv[0]);  // the machine's from now on
  sm->resyncInProgressIs(data[0] & 1);
  sm->requestDumpStateIs(data[0] & 2 ? Orvan::NetlinkNetNsSm::rdsCouldCleanup : Orvan::NetlinkNetNsSm::rdsEnd);
  ::send(sv[1], data + 1, size - 1, 0);
  sm->doServiceNetlinkFd();
  sm = nullptr;
  ::close(sv[1]);
  return 0;
}
