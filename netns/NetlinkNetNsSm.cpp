/*
 * Keeps a client's picture of one network namespace's links, addresses and neighbours in step with
 * the kernel over two route netlink sockets. One carries the dump requests and their answers,
 * while the other, bound to the multicast groups, queues the changes made meanwhile and takes over
 * as the socket being read once the dump is done. doServiceNetlinkFd reads datagrams, hands
 * messages to the client and, at a dump's end, lets doRunRequestDumpSm ask for the next table.
 * Lost messages or socket errors close the read socket and schedule a resync through
 * ResyncHelperSm, whose timer leads back to doResync. Client callbacks may change the sockets or
 * drop the machine, so the code after them checks what is left.
 */
#include <Orvan/NetlinkNetNsSm.h>

#include "NetlinkReader.h"

#include <Orvan/NetlinkUtils.h>

#include <Flikker/Flikker.h>
#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/NestedReactor.h>
#include <Kel/Trace.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Orvan {

namespace {

Kel::TraceHandle const trace("NetlinkNetNsSm");
char const* const traceName = "<unknown>";

// Seconds one call of doServiceNetlinkFd may go on taking datagrams. The clock is looked at before
// each receive, so a datagram already taken is worked through even when the time runs out in the
// middle of it.
constexpr double serviceBudget = 1.0;

}  // namespace

// Every line goes to the facility and, at the same level, to the Flikker ring. A line both
// say alike is one call: the ring's format, its values in place for the facility. The ring
// record is written whether or not the facility is enabled. Where the two say it differently,
// KTRACE and FLIKKER stand apart.
#define NLSM_TRACE(level, ...)                                     \
  do {                                                             \
    KTRACE(trace, level, traceName, ::Flikker::text(__VA_ARGS__)); \
    FLIKKER(level, __VA_ARGS__);                                   \
  } while (0)

// Callbacks

void NetlinkMessageCallback::callback(nlmsghdr* const&) {
  // The base bodies can be called but must be overridden. A client that forgets this gets past
  // construction, which tests only for null, and meets the assertion when the first message
  // arrives.
  KEL_ASSERT_TEXT(false, "NetlinkMessageCallback::callback not overwritten");
}
void CleanupCallback::callback() { KEL_ASSERT_TEXT(false, "CleanupCallback::callback not overwritten"); }
void ClearResyncStateCallback::callback() {
  KEL_ASSERT_TEXT(false, "ClearResyncStateCallback::callback not overwritten");
}

Kel::TypeInfo const& NetlinkMessageCallback::typeInfo() {
  // Built on first use and not freed, so the reference stays good for code that runs while static
  // objects are being destroyed.
  static Kel::TypeInfo const* const info =
      new Kel::TypeInfo("Orvan::NetlinkMessageCallback", &Kel::Entity::typeInfo(), {});
  return *info;
}
Kel::TypeInfo const& NetlinkMessageCallback::fwkType() const { return typeInfo(); }
Kel::TypeInfo const& CleanupCallback::typeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo("Orvan::CleanupCallback", &Kel::Entity::typeInfo(), {});
  return *info;
}
Kel::TypeInfo const& CleanupCallback::fwkType() const { return typeInfo(); }
Kel::TypeInfo const& ClearResyncStateCallback::typeInfo() {
  static Kel::TypeInfo const* const info =
      new Kel::TypeInfo("Orvan::ClearResyncStateCallback", &Kel::Entity::typeInfo(), {});
  return *info;
}
Kel::TypeInfo const& ClearResyncStateCallback::fwkType() const { return typeInfo(); }

Kel::TypeInfo const& ResyncHelperSm::typeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo("Orvan::ResyncHelperSm", nullptr, {});
  return *info;
}
Kel::TypeInfo const& ResyncHelperSm::fwkType() const { return typeInfo(); }

Kel::TypeInfo const& NetlinkNetNsSm::typeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo("Orvan::NetlinkNetNsSm", nullptr, {});
  return *info;
}
Kel::TypeInfo const& NetlinkNetNsSm::fwkType() const { return typeInfo(); }

namespace {
// The array matters for the calls that fill it: they build the type records while the library's
// static objects are initialised, before any machine exists.
[[maybe_unused]] Kel::TypeInfo const* const registeredTypes[] = {
    &NetlinkMessageCallback::typeInfo(), &CleanupCallback::typeInfo(), &ClearResyncStateCallback::typeInfo(),
    &ResyncHelperSm::typeInfo(), &NetlinkNetNsSm::typeInfo()};
}  // namespace

// ResyncHelperSm

void ResyncHelperSm::activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config) {
  ResyncHelper::activityConfigIs(config);
}
void ResyncHelperSm::kelDoZombieReactors(bool zombie) { ResyncHelper::kelDoZombieReactors(zombie); }

void ResyncHelperSm::traced(Step step) {
  // Without a default label, the compiler's switch warning can point at a Step that was added
  // without its line here.
  switch (step) {
    case Step::initialized:
      NLSM_TRACE(7, "void Orvan::ResyncHelperSm::handleInitialized()");
      break;
    case Step::scheduleResync:
      NLSM_TRACE(7, "void Orvan::ResyncHelperSm::doScheduleResync()");
      break;
    case Step::cancelResync:
      NLSM_TRACE(7, "void Orvan::ResyncHelperSm::doCancelScheduledResync()");
      break;
    case Step::scheduleCleanup:
      NLSM_TRACE(7, "void Orvan::ResyncHelperSm::doScheduleCleanup()");
      break;
    case Step::cancelCleanup:
      NLSM_TRACE(7, "void Orvan::ResyncHelperSm::doCancelScheduledCleanup()");
      break;
    case Step::resyncTimeout:
      NLSM_TRACE(7, "void Orvan::ResyncHelperSm::handleResyncTimeout()");
      break;
    case Step::cleanupTimeout:
      NLSM_TRACE(7, "void Orvan::ResyncHelperSm::handleCleanupTimeout()");
      break;
  }
}

char const* ResyncHelperSm::unitFile() noexcept { return KEL_UNIT_FILE; }

// Runs from a timer, so the dump is not waited for: doResync sends the first request and the
// activity loop reads the answers.
void ResyncHelperSm::resyncDue() { netlinkSm()->doResync(false); }

// The same client callback that doRunRequestDumpSm runs when the last dump of a resync ends, so
// the client must be ready to be entered from a timer too.
void ResyncHelperSm::cleanupDue() { netlinkSm()->cleanupCallback()->callback(); }

// NetlinkNetNsSm

// A message callback may drop the client's last reference to the state machine.
class NetlinkNetNsSm::KelNetlinkFd : public Kel::ReadableReactor<NetlinkNetNsSm> {
 public:
  using ReadableReactor::ReadableReactor;
};

namespace {
template <class T>
void refuseNull(Kel::Ptr<T> const& p, char const* text) {
  if (!p) throw Kel::RangeException(text);
}
}  // namespace

Kel::Ptr<NetlinkNetNsSm> NetlinkNetNsSm::NetlinkNetNsSmIs(
    NamespaceName const& netNs, U32 netlinkGroups, Kel::Ptr<NetlinkMessageCallback> const& nlMsgCallback,
    Kel::Ptr<CleanupCallback> const& cleanupCallback, Kel::Ptr<ClearResyncStateCallback> const& clearResyncCallback) {
  // The callbacks are used without a test, deep inside the event loop.
  refuseNull(nlMsgCallback, "null nlMsgCallback parameter to NetlinkNetNsSm not allowed");
  refuseNull(cleanupCallback, "null cleanupCallback parameter to NetlinkNetNsSm not allowed");
  refuseNull(clearResyncCallback, "null clearResyncCallback parameter to NetlinkNetNsSm not allowed");
  return new NetlinkNetNsSm(netNs, netlinkGroups, nlMsgCallback, cleanupCallback, clearResyncCallback);
}

Kel::Ptr<NetlinkNetNsSm> netlinkNetNsSmFactory(NamespaceName netNs, U32 netlinkGroups,
                                               Kel::Ptr<NetlinkMessageCallback> const& nlMsgCallback,
                                               Kel::Ptr<CleanupCallback> const& cleanupCallback,
                                               Kel::Ptr<ClearResyncStateCallback> const& clearResyncCallback) {
  Kel::Ptr<NetlinkNetNsSm> sm =
      NetlinkNetNsSm::NetlinkNetNsSmIs(netNs, netlinkGroups, nlMsgCallback, cleanupCallback, clearResyncCallback);
  // At this point the machine has only its resync helper, as no read activity exists yet. No
  // socket is opened before the caller asks for one with doInitializeNetlinkSocket or doResync.
  sm->hasNotificationActiveIs(true);
  return sm;
}

NetlinkNetNsSm::NetlinkNetNsSm(NamespaceName const& netNs, U32 netlinkGroups,
                               Kel::Ptr<NetlinkMessageCallback> const& nlMsgCallback,
                               Kel::Ptr<CleanupCallback> const& cleanupCallback,
                               Kel::Ptr<ClearResyncStateCallback> const& clearResyncCallback)
    : netNs_(netNs),
      netlinkGroups_(netlinkGroups),
      nlMsgCallback_(nlMsgCallback),
      cleanupCallback_(cleanupCallback),
      clearResyncCallback_(clearResyncCallback),
      recvSize_(NetlinkReader::recvBufferBytes) {
  handleInitialized();
}

NetlinkNetNsSm::~NetlinkNetNsSm() {
  // Closes both sockets first, so the netlinkFdDel that follows finds descriptor -1 and only has
  // the reactor to retire. The helper goes last, because closing sockets schedules nothing on it.
  handleDestruction();
  netlinkFdDel();
  resyncHelperSmDel();
}

void NetlinkNetNsSm::handleInitialized() {
  NLSM_TRACE(7, "void Orvan::NetlinkNetNsSm::handleInitialized()");
  Kel::Ptr<Kel::Clock const> const clock = Kel::activityManager()->clock();
  // One clock drives both of the helper's timers. The helper is given a pointer back to this
  // machine, which resyncHelperSmDel must clear before the machine goes.
  resyncHelperSmIs(nullptr, clock, clock, this);
  initializedIs(true);
}

void NetlinkNetNsSm::handleDestruction() {
  NLSM_TRACE(7, "void Orvan::NetlinkNetNsSm::handleDestruction()");
  closeReadSocket();
  closeSubscriptionSocket(-1);
}

void NetlinkNetNsSm::readSocketIs(int fd) {
  // Needs an existing netlinkFd_. Changes of the read socket go through here because the
  // descriptor number alone cannot show a replacement: if a callback closes socket 7 and opens
  // another, the kernel may give out 7 again. The count has then moved by two, say from 4 to 6,
  // and the loops that noted 4 know that their socket is gone.
  netlinkFd_->descriptorIs(fd);
  ++readSocketChanges_;
}

int NetlinkNetNsSm::closeReadSocket() {
  // With nothing open it gives -1. Otherwise the result is the number just closed, good only for
  // comparing with other numbers and no longer for use.
  if (!netlinkFd_ || netlinkFd_->descriptor() == -1) return -1;
  int const fd = netlinkFd_->descriptor();
  // The activity lets go of the descriptor before the close, so it does not watch a number that
  // the kernel may already have given to another file.
  readSocketIs(-1);
  ::close(fd);
  return fd;
}

void NetlinkNetNsSm::closeSubscriptionSocket(int alreadyClosed) {
  int const sub = netlinkSubscriptionSocket_;
  if (sub == -1) return;
  // A number the caller has just closed is only forgotten, since a second close could hit an
  // unrelated file that received the same number. With sub 9, passing 7 closes 9 and passing 9
  // does not; passing -1 means nothing was closed before, so 9 is closed.
  if (sub != alreadyClosed) ::close(sub);
  netlinkSubscriptionSocketIs(-1);
}

void NetlinkNetNsSm::hasNotificationActiveIs(bool active) {
  if (resyncHelperSm_) resyncHelperSm_->hasNotificationActiveIs(active);
  if (kelNetlinkFd_) kelNetlinkFd_->hasNotificationActiveIs(active);
}

// Attribute operations

void NetlinkNetNsSm::recvBufferSizeIs(U32 v) { recvBufferSize_ = v; }
// The Inc forms return the total after the addition and, being unsigned, wrap round to zero past
// the largest U32.
U32 NetlinkNetNsSm::eagainCountInc(U32 n) { return eagainCount_ += n; }
void NetlinkNetNsSm::eagainCountIs(U32 v) { eagainCount_ = v; }
U32 NetlinkNetNsSm::einvalCountInc(U32 n) { return einvalCount_ += n; }
void NetlinkNetNsSm::einvalCountIs(U32 v) { einvalCount_ = v; }
U32 NetlinkNetNsSm::enoentCountInc(U32 n) { return enoentCount_ += n; }
void NetlinkNetNsSm::enoentCountIs(U32 v) { enoentCount_ = v; }
U32 NetlinkNetNsSm::enobufsCountInc(U32 n) { return enobufsCount_ += n; }
void NetlinkNetNsSm::enobufsCountIs(U32 v) { enobufsCount_ = v; }
U32 NetlinkNetNsSm::edumpintrsCountInc(U32 n) { return edumpintrsCount_ += n; }
void NetlinkNetNsSm::edumpintrsCountIs(U32 v) { edumpintrsCount_ = v; }
void NetlinkNetNsSm::eagainMaxCountIs(U32 v) { eagainMaxCount_ = v; }
U32 NetlinkNetNsSm::doneCountInc(U32 n) { return doneCount_ += n; }
void NetlinkNetNsSm::doneCountIs(U32 v) { doneCount_ = v; }
U32 NetlinkNetNsSm::seqInc(U32 n) { return seq_ += n; }
void NetlinkNetNsSm::seqIs(U32 v) { seq_ = v; }
void NetlinkNetNsSm::requestDumpStateIs(RequestDumpState s) { requestDumpState_ = s; }
void NetlinkNetNsSm::resyncInProgressIs(bool b) { resyncInProgress_ = b; }
void NetlinkNetNsSm::resyncAttemptsIs(U32 v) { resyncAttempts_ = v; }
void NetlinkNetNsSm::netlinkSubscriptionSocketIs(S32 fd) { netlinkSubscriptionSocket_ = fd; }
void NetlinkNetNsSm::initializedIs(bool b) { initialized_ = b; }

void NetlinkNetNsSm::resyncHelperSmDel() {
  if (!resyncHelperSm_) return;
  // The timers are silenced before the back pointer is cleared, because resyncDue and cleanupDue
  // follow netlinkSm() without a null test.
  resyncHelperSm_->kelDoZombieReactors(true);
  resyncHelperSm_->netlinkSmIs(nullptr);
  resyncHelperSm_ = nullptr;
}

Kel::Ptr<ResyncHelperSm> NetlinkNetNsSm::resyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                          Kel::Ptr<Kel::Clock const> const& resyncClock,
                                                          Kel::Ptr<Kel::Clock const> const& cleanupClock,
                                                          NetlinkNetNsSm* netlinkSm) {
  // The old helper is taken down first, so two sets of timers cannot both drive this machine.
  resyncHelperSmDel();
  resyncHelperSm_ = ResyncHelperSm::ResyncHelperSmIs(config, resyncClock, cleanupClock, netlinkSm);
  return resyncHelperSm_;
}

// The socket read goes with its activity: nobody else would close it.
void NetlinkNetNsSm::netlinkFdDel() {
  // Must come before netlinkFd_ is dropped, as the descriptor to close is known only through it.
  closeReadSocket();
  Kel::retire(kelNetlinkFd_);
  netlinkFd_ = nullptr;
}

Kel::Ptr<Kel::FileDescriptor> NetlinkNetNsSm::netlinkFdIs(Kel::Name const& name) {
  // An existing activity is returned as it is and the given name is ignored, which lets each
  // reopening call this again and keep the same reactor.
  if (netlinkFd_) return netlinkFd_;
  netlinkFd_ = new Kel::FileDescriptor(name);
  kelNetlinkFd_ = new KelNetlinkFd(netlinkFd_, this, &NetlinkNetNsSm::handleNetlinkFdReadable);
  // The handler does its own test for a descriptor, so an activity that carries none yet passes
  // through it without a read.
  handleNetlinkFdReadable();
  return netlinkFd_;
}

// Sockets and dump stages

void NetlinkNetNsSm::doInitializeNetlinkSocket(bool requestDump, bool synchronous) {
  Kel::Keep const keep(this);
  KTRACE(trace, 3, traceName,
         "doInitializeNetlinkSocket" << ": " << " requestDump=" << int(requestDump) << " synchronous="
                                     << int(synchronous) << " netns=" << netNs_);
  FLIKKER(3, "doInitializeNetlinkSocket requestDump=%b synchronous=%b netns=%s", requestDump, synchronous,
          netNs_.value());
  // Noted before the close, because closeSubscriptionSocket below needs the number to avoid
  // closing the same descriptor twice.
  int const old = netlinkFd_ ? netlinkFd_->descriptor() : -1;
  if (old != -1) {
    NLSM_TRACE(3, "closing old netlink socket %d", old);
    closeReadSocket();
  }
  // A subscription socket still waiting after a resync trigger is replaced too, or each such
  // resync would lose one descriptor.
  if (netlinkSubscriptionSocket_ != -1 && netlinkSubscriptionSocket_ != old) {
    NLSM_TRACE(3, "closing old netlink subscription socket %d", netlinkSubscriptionSocket_);
  }
  closeSubscriptionSocket(old);

  int const dumpFd = NetlinkReader::openRouteSocket(netNs_.cStr());
  if (dumpFd < 0) return openingFailed();
  int const subFd = NetlinkReader::openRouteSocket(netNs_.cStr());
  if (subFd < 0) {
    // close may change errno, and openingFailed chooses between a quiet return and an exception by
    // its value.
    int const err = errno;
    ::close(dumpFd);
    errno = err;
    return openingFailed();
  }
  NLSM_TRACE(7, "Binding to groups 0x%x", netlinkGroups_);
  // Binding comes before any dump request. A change made while the kernel is answering the dump is
  // then queued on this socket and read after the switch, so it is not missed between dump and
  // subscription.
  if (NetlinkReader::bindGroups(subFd, netlinkGroups_) != 0) {
    // Both descriptors are still plain locals here, so they must be closed before the throw; once
    // stored in the machine they are closed by its own methods.
    int const err = errno;
    ::close(dumpFd);
    ::close(subFd);
    errno = err;
    throwErrnoException("bind");
  }
  adjustRecvBufSize(dumpFd);
  adjustRecvBufSize(subFd);
  NLSM_TRACE(7, "Setting netlinkFd to socket descriptor %d", dumpFd);
  netlinkFdIs("netlink");
  readSocketIs(dumpFd);
  // doServiceNetlinkFd reads until the socket reports EAGAIN. On a blocking socket its last
  // receive would wait for data and hold up the whole activity loop.
  netlinkFd_->nonBlockingIs(true);
  netlinkSubscriptionSocketIs(subFd);
  if (requestDump) doRequestDump(synchronous);
}

// The namespace is gone or cannot be entered yet: the resync cycle tries again.
void NetlinkNetNsSm::openingFailed() {
  // For these two errors it returns normally with no read socket open, which doResync takes as its
  // sign to schedule another attempt. Other errors leave as an exception. The counters are set to
  // 1 rather than raised, so they tell that the error was met, not how often.
  if (errno == EINVAL) {
    einvalCountIs(1);
  } else if (errno == ENOENT) {
    enoentCountIs(1);
  } else {
    throwErrnoException("socket");
  }
}

void NetlinkNetNsSm::adjustRecvBufSize(S32 sock) {
  NLSM_TRACE(7, "void Orvan::NetlinkNetNsSm::adjustRecvBufSize(S32)");
  S32 const before = NetlinkReader::rcvBufSize(sock);
  KTRACE(trace, 2, traceName, "SO_RCVBUF before change: size=" << before);
  FLIKKER(2, "SO_RCVBUF before change: size= %d", before);
  bool refused = false;
  S32 const size = NetlinkReader::rcvBufSizeWanted(recvBufferSize_, &refused);
  if (refused) NLSM_TRACE(0, "An error occured while converting env DOZI_RCVBUFSIZE");
  KTRACE(trace, 2, traceName, "requested size of SO_RCVBUFFORCE=" << size);
  FLIKKER(2, "requested size of SO_RCVBUFFORCE= %d", size);
  NetlinkReader::rcvBufSizeForce(sock, size);
  // Read back rather than assumed: Linux doubles the value it is given, so a request for 1048576
  // that takes effect shows as 2097152, and without the needed privilege the old size stays.
  S32 const after = NetlinkReader::rcvBufSize(sock);
  KTRACE(trace, 2, traceName, "SO_RCVBUF after change: size=" << after);
  FLIKKER(2, "SO_RCVBUF after change: size= %d", after);
}

void NetlinkNetNsSm::doRequestDump(bool synchronous) {
  Kel::Keep const keep(this);
  NLSM_TRACE(7, "void Orvan::NetlinkNetNsSm::doRequestDump(bool)");
  // Both values are noted before the first callback can run, since a callback may end the resync
  // or replace the socket.
  bool const wasResync = resyncInProgress_;
  U32 const reading = readSocketChanges_;
  // Only one dump sequence may run at a time. doResync resets the stage of an unfinished one
  // before it comes here.
  KEL_ASSERT_TEXT(requestDumpState_ == rdsEnd, "requestDumpState_ == rdsEnd_");
  requestDumpStateIs(rdsStart);
  doRunRequestDumpSm();
  if (!synchronous) {
    NLSM_TRACE(2, "letting activity loop finish request");
    return;
  }
  for (U32 retries = 0;;) {
    // A callback took the socket away or replaced it: the dump read from it is over.
    if (readDescriptorGone() || readSocketChanges_ != reading) return;
    if (requestDumpState_ == rdsEnd) {
      // A first dump switches to the subscription socket here. In a resync the client does it
      // through resyncDone, once it has cleaned up its old entries.
      if (!wasResync) doSwitchNetlinkSockets();
      return;
    }
    ServiceNetlinkFdState const r = doServiceNetlinkFd();
    if (r == nlFail) return;
    if (r == nlSuccess) {
      // Only empty turns in a row count towards the limit. With eagainMaxCount_ at 3, two nlRetry
      // results and then a finished dump start again from 0, while a third nlRetry in a row gives
      // up. A turn that read messages but met no end of a dump counts as nlRetry as well.
      retries = 0;
    } else if (++retries >= eagainMaxCount_) {
      break;
    }
  }
  KTRACE(trace, 0, traceName, "recovering form too many EAGAIN errors");
  FLIKKER(0, "recovering from too many EAGAIN errors");
  doTriggerResync();
  eagainCountInc(1);
}

void NetlinkNetNsSm::sendRequest(unsigned short type, RequestDumpState next) {
  // A failed send throws before the sequence number or the stage moves.
  sendNetlinkRequest(netlinkFd_->descriptor(), seq_, type);
  seqInc(1);
  // The stored stage names what may be asked for after this dump's NLMSG_DONE, not the dump now
  // running.
  requestDumpStateIs(next);
}

void NetlinkNetNsSm::doRunRequestDumpSm() {
  Kel::Keep const keep(this);
  KTRACE(trace, 2, traceName, "doRunRequestDumpSm" << ": " << " requestDumpState_=" << requestDumpState_);
  FLIKKER(2, "doRunRequestDumpSm: requestDumpState_=%d", U32(requestDumpState_));
  // Sends at most one request per call, because a netlink socket runs one dump at a time; the next
  // call comes when that dump has ended. Tables whose groups were not wanted fall through. With
  // link and neighbour groups only, the first call sends RTM_GETLINK, the second skips addresses
  // and sends RTM_GETNEIGH, and the third reaches the cleanup stage.
  switch (requestDumpState_) {
    case rdsStart:
      if (netlinkGroups_ & RTMGRP_LINK) {
        NLSM_TRACE(2, "Want link information");
        sendRequest(RTM_GETLINK, rdsCouldSendIpRequest);
        break;
      }
      [[fallthrough]];
    case rdsCouldSendIpRequest:
      if (netlinkGroups_ & (RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR)) {
        NLSM_TRACE(2, "Want ip information");
        sendRequest(RTM_GETADDR, rdsCouldSendNeighborRequest);
        break;
      }
      [[fallthrough]];
    case rdsCouldSendNeighborRequest:
      if (netlinkGroups_ & RTMGRP_NEIGH) {
        NLSM_TRACE(2, "Want neighbor information");
        sendRequest(RTM_GETNEIGH, rdsCouldCleanup);
        break;
      }
      [[fallthrough]];
    case rdsCouldCleanup:
      if (resyncInProgress_) {
        // Set before the callback, since the stage may have been reached by falling through from
        // an earlier one, and the client may call clearResync inside the callback. Set afterwards,
        // it would overwrite that rdsEnd.
        requestDumpStateIs(rdsCouldCleanup);
        cleanupCallback_->callback();
      } else {
        requestDumpStateIs(rdsEnd);
      }
      break;
    case rdsEnd:
      // doRequestDump sets rdsStart before it calls, and doServiceNetlinkFd returns early when no
      // dump runs, so neither comes here in this state.
      KEL_ASSERT_TEXT(false, "Unexpectedly arrived in end state");
      break;
  }
  KTRACE(trace, 2, traceName, " new requestDumpState_=" << requestDumpState_);
  FLIKKER(2, " new requestDumpState_=%d", U32(requestDumpState_));
}

void NetlinkNetNsSm::doSwitchNetlinkSockets() {
  NLSM_TRACE(7, "void Orvan::NetlinkNetNsSm::doSwitchNetlinkSockets()");
  KEL_ASSERT_TEXT(netlinkFd_, "netlinkFd()");
  int const sd = netlinkFd_->descriptor();
  int const sd2 = netlinkSubscriptionSocket_;
  KEL_ASSERT_TEXT((sd != -1) && (sd2 != -1), "( sd != -1 ) && ( sd2 != -1 )");
  KEL_ASSERT_TEXT(sd != sd2, "sd != sd2");
  NLSM_TRACE(7, "Switching netlinkFd to socket descriptor %d", sd2);
  // The activity moves to the new descriptor before the old one is closed. With the dump on 7 and
  // the subscription on 8, it then reads 8, which holds the changes queued since the bind, and 7
  // is closed.
  readSocketIs(sd2);
  // Only the dump socket was made non-blocking when the two were opened, so the new one needs it
  // now.
  netlinkFd_->nonBlockingIs(true);
  NLSM_TRACE(7, "Closing previous netlinkFd %d", sd);
  ::close(sd);
  // Forgotten, not closed: the descriptor now belongs to the read activity, and a later
  // closeSubscriptionSocket must not close it.
  netlinkSubscriptionSocketIs(-1);
}

// Resynchronisation

void NetlinkNetNsSm::doTriggerResync() {
  NLSM_TRACE(7, "void Orvan::NetlinkNetNsSm::doTriggerResync()");
  if (netlinkFd_ && netlinkFd_->descriptor() != -1) {
    int const fd = netlinkFd_->descriptor();
    NLSM_TRACE(2, "closing old netlink socket %d", fd);
    closeReadSocket();
  }
  // Reopening is left to the helper because callers may be in the middle of the receive loop. The
  // dump stage and the subscription socket stay as they are until doResync and
  // doInitializeNetlinkSocket clear them away.
  if (resyncHelperSm_) resyncHelperSm_->doScheduleResync();
}

void NetlinkNetNsSm::doResync(bool synchronous) {
  Kel::Keep const keep(this);
  KTRACE(trace, 2, traceName, "doResync" << ": " << " synchronous=" << int(synchronous));
  FLIKKER(2, "doResync synchronous=%b", synchronous);
  if (resyncInProgress_) {
    NLSM_TRACE(1, "resyncing when a resync is already in progress");
    // The callback tells the client that the resync it was following starts over. Having had no
    // activity before is not a reason to stop, so the state is noted first.
    bool const hadActivity = bool(netlinkFd_);
    clearResyncCallback_->callback();
    // The client took the read activity away: it asked for no socket.
    if (hadActivity && !netlinkFd_) return;
  }
  resyncAttemptsIs(resyncAttempts_ + 1);
  NLSM_TRACE(2, "starting resync, resyncAttempts() %d", resyncAttempts_);
  resyncInProgressIs(true);
  if (resyncHelperSm_) {
    // A resync can also be called directly while a timer is pending. Left alone, the timer would
    // start another resync over this one, or run the client's cleanup before the new dump is
    // complete.
    resyncHelperSm_->doCancelScheduledResync();
    resyncHelperSm_->doCancelScheduledCleanup();
  }
  // A trigger in the middle of a dump left its stage behind; the new dump starts afresh.
  if (requestDumpState_ != rdsEnd) {
    KTRACE(trace, 2, traceName, "ending unfinished dump in " << requestDumpState_);
    FLIKKER(2, "ending unfinished dump in %d", U32(requestDumpState_));
    // doRequestDump asserts that the stage is rdsEnd.
    clearResync();
  }
  // Whatever made the reopening fail (no descriptor or memory left, a refused bind or dump
  // request) may pass like a missing namespace does: an exception here would leave the
  // clock's handler with no attempt scheduled, and the view would never be resynced again.
  try {
    doInitializeNetlinkSocket(true, synchronous);
  } catch (Kel::ErrnoException const& e) {
    ++reopenErrorCount_;
    NLSM_TRACE(0, "reopening for a resync failed: %s", e.what());
    // The failure may come after the new sockets were installed, for instance from a refused dump
    // request. The trigger closes the read socket, and the subscription socket is closed by the
    // next opening.
    doTriggerResync();
    return;
  }
  // Covers what raises no exception: openingFailed returns quietly for a missing namespace and
  // leaves no descriptor.
  if (readDescriptorGone()) doTriggerResync();
}

// Resets only the dump stage. Sockets, timers and resyncInProgress_ are left alone.
void NetlinkNetNsSm::clearResync() { requestDumpStateIs(rdsEnd); }

// For the client to call when its cleanup after a resync is finished. Both sockets must still be
// open, as the switch asserts it.
void NetlinkNetNsSm::resyncDone() { doSwitchNetlinkSockets(); }

// Receive loop

// Each message goes to the client, which may release the machine, take its socket away or
// replace it: the machine is kept to the end, and nothing it received from a socket it no
// longer reads is handed on or counted.
NetlinkNetNsSm::ServiceNetlinkFdState NetlinkNetNsSm::doServiceNetlinkFd() {
  Kel::Keep const keep(this);
  double const startTime = Kel::now();
  KTRACE(trace, 7, traceName, "doServiceNetlinkFd" << ": " << " startTime=" << startTime << ", ns=" << netNs_);
  FLIKKER(7, "doServiceNetlinkFd startTime=%f, ns=%s", startTime, netNs_.value());
  KEL_ASSERT_TEXT(netlinkFd_, "netlinkFd()");
  KEL_ASSERT(netlinkFd()->descriptor() >= 0);
  double const deadline = startTime + serviceBudget;
  // Comparing with this later tells whether a dump ended during this very call.
  U32 const origDoneCount = doneCount_;
  U32 const reading = readSocketChanges_;
  ServiceNetlinkFdState result = nlRetry;
  NetlinkReader::RecvBuffer buf(recvSize_);
  while (deadline > Kel::now()) {
    int const fd = netlinkFd_->descriptor();
    bool fromKernel = true;
    // MSG_TRUNC makes the kernel report a datagram's full length even when it did not fit: 140
    // bytes sent into a buffer of 100 give 140, which the size test below relies on.
    ssize_t const got = NetlinkReader::receive(fd, buf.data(), buf.size(), MSG_TRUNC, &fromKernel);
    // Tested before the length, so an oversized datagram from another sender is dropped without
    // setting off a resync.
    if (!fromKernel) {
      NLSM_TRACE(0, "Dropped a netlink datagram of %d bytes not sent by the kernel", S32(got));
      continue;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        NLSM_TRACE(7, "No more data to read");
        result = nlRetry;
        break;
      }
      // The kernel reports this when the socket's queue overflowed and messages were dropped.
      // Which ones is unknown, so only a new dump makes the picture whole again.
      if (errno == ENOBUFS) {
        NLSM_TRACE(0, "recovering from ENOBUFS");
        enobufsCountInc(1);
        doTriggerResync();
        return nlFail;
      }
      // Thrown, it would leave the socket in the loop, perhaps ready for ever; a fresh socket
      // and a dump repair whatever it cost.
      int const err = errno;
      ++recvErrorCount_;
      NLSM_TRACE(0, "recv failed, resyncing: %s", std::strerror(err));
      doTriggerResync();
      return nlFail;
    }
    NLSM_TRACE(7, "Got %d bytes from netlink fd=%d", S32(got), fd);
    if (size_t(got) > buf.size()) {
      // Cut off, so messages were lost: start over, into a buffer that holds such a datagram.
      NLSM_TRACE(0, "Dropped a netlink datagram of %d bytes, more than the receive buffer's %d", S32(got),
                 U32(buf.size()));
      // The buffer of this call keeps its size; the new one applies from the next call, when the
      // reopened socket is read.
      recvSize_ = NetlinkReader::recvSizeFor(size_t(got));
      doTriggerResync();
      return nlFail;
    }
    NetlinkReader::MsgWalk walk(buf.data(), size_t(got));
    while (nlmsghdr* const msg = walk.front()) {
      NLSM_TRACE(7, "Netlink message: seq: %x len: 0x%x type: 0x%x flags: 0x%x", msg->nlmsg_seq, msg->nlmsg_len,
                 U32(msg->nlmsg_type), U32(msg->nlmsg_flags));
      // The kernel sets this flag when a table changed while it was being dumped, so entries may
      // be missing or doubled. The answers received so far are given up and the dump starts over.
      if (msg->nlmsg_flags & NLM_F_DUMP_INTR) {
        KTRACE(trace, 0, traceName, "NLM_F_DUMP_INTR");
        FLIKKER(0, "received NLM_F_DUMP_INTR");
        edumpintrsCountInc(1);
        doTriggerResync();
        // Before the callback, which may open new sockets of its own.
        closeSubscriptionSocket(-1);
        clearResyncCallback_->callback();
        return nlFail;
      }
      if (msg->nlmsg_type == NLMSG_DONE) {
        NLSM_TRACE(7, "NLMSG_DONE");
        walk.pop();
        // One dump ends once: a second end in the same turn is none of ours, and counting it
        // would advance the stages past a dump that has not run.
        if (doneCount_ != origDoneCount) {
          NLSM_TRACE(0, "Ignoring a second NLMSG_DONE");
          continue;
        }
        doneCountInc(1);
        // Leaves only this datagram. The outer loop goes on until the socket is empty or the time
        // is spent, and the stages advance once, after it.
        break;
      }
      if (msg->nlmsg_type == NLMSG_ERROR) {
        // By netlink's convention the code is a negative errno, such as -16 for EBUSY, or 0 for an
        // acknowledgement.
        S32 code = 0;
        if (NetlinkReader::errorCode(msg, &code)) {
          NLSM_TRACE(0, "NLMSG_ERROR (%d)", code);
        } else {
          NLSM_TRACE(0, "NLMSG_ERROR without its error code");
        }
      } else if (msg->nlmsg_type == NLMSG_NOOP) {
        NLSM_TRACE(7, "NLMSG_NOOP");
      } else {
        // msg points into the local receive buffer, so a client that needs it later must copy it
        // before returning.
        nlMsgCallback_->callback(msg);
      }
      if (readDescriptorGone() || readSocketChanges_ != reading) {
        NLSM_TRACE(2, "netlink descriptor was unset");
        // Leaves without running the stages even if a dump's end was counted, because the current
        // stage may belong to a dump on the new socket.
        return nlFail;
      }
      walk.pop();
    }
    // The walk stops at the first piece that is not a whole message, and what is left of the
    // datagram is reported and skipped.
    if (walk.left() != 0) {
      NLSM_TRACE(0, "Failed to parse %d bytes of netlink message!", U32(walk.left()));
    }
  }
  double const endTime = Kel::now();
  KTRACE(trace, 7, traceName, "doServiceNetlinkFd" << ": " << " endTime=" << endTime);
  FLIKKER(7, "doServiceNetlinkFd endTime=%f", endTime);
  // Without a dump's end, an emptied socket gives nlRetry and a spent time budget gives nlFail.
  if (doneCount_ == origDoneCount) return deadline > Kel::now() ? result : nlFail;
  // No dump of ours runs, so this is the end of none: the stages stay where they are.
  if (requestDumpState_ == rdsEnd) {
    NLSM_TRACE(0, "NLMSG_DONE while no dump runs");
    return nlSuccess;
  }
  // Asks for the next wanted table or, after the last one, ends the dump or starts the client's
  // cleanup.
  doRunRequestDumpSm();
  return nlSuccess;
}

void NetlinkNetNsSm::handleNetlinkFdReadable() {
  Kel::Keep const keep(this);
  NLSM_TRACE(7, "void Orvan::NetlinkNetNsSm::handleNetlinkFdReadable()");
  // netlinkFdIs calls this directly, and a client may have removed the activity, so both pointers
  // are tested before use.
  if (!kelNetlinkFd_ || !netlinkFd_) {
    NLSM_TRACE(7, "fd was deleted");
    return;
  }
  if (netlinkFd_->descriptor() < 0) {
    NLSM_TRACE(7, "No valid fd yet");
    return;
  }
  NLSM_TRACE(7, "Netlink socket readable");
  // The result serves the waiting loop in doRequestDump. Here it can be ignored, since a failure
  // that needs a resync has already scheduled it.
  doServiceNetlinkFd();
}

}  // namespace Orvan
