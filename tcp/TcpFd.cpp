/*
 * Owns one TCP socket descriptor and, while enabled, the activity object that reports its
 * readiness. A socket comes from socket() or socketAccept(), which hand the number to a new object
 * through sdIs(). enabledIs(true) then gives that number to an activity and makes it non-blocking,
 * and the notifyOn setters work on that activity. Disabling drops the activity but leaves the
 * socket open, so the object can be enabled again; cleanup(), which the destructor also runs,
 * closes it.
 */
#include <Orvan/TcpFd.h>

#include <Kel/Assert.h>
#include <Orvan/NetnsUtils.h>

#include "TcpTrace.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <sstream>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("TcpPduPam");
Kel::TypeInfo const tcpFdType("Orvan::TcpFd", &Kel::Entity::typeInfo(),
                              {{"sd", TcpFd::sdId},
                               {"fileDesc", TcpFd::fileDescId},
                               {"enabled", TcpFd::enabledId},
                               {"initialized", TcpFd::initializedId}});
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);
}  // namespace

TcpFd::TcpFd() { handleInitialized(); }

TcpFd::~TcpFd() {
  cleanup();
  // cleanup() removes the activity only on the way from enabled to disabled, so one made by a
  // direct fileDescIs() call on a disabled object is still here and goes now, without telling
  // observers.
  fileDesc_.clearSilently();
}

Kel::TypeInfo const& TcpFd::fwkType() const { return tcpFdType; }

Kel::Ptr<TcpFd> tcpFdFactory() { return new TcpFd(); }

Kel::Ptr<TcpFd> TcpFd::socket(AddressFamily af, NamespaceName const& networkNamespace) {
  int domain = AF_INET;
  if (af == AddressFamily::ipv6)
    domain = AF_INET6;
  else if (af != AddressFamily::ipv4)
    KEL_ASSERT(0 && "Unknown af");
  // Close-on-exec: a program the owner starts must not keep a listener or a connection
  // open after the owner has closed it.
  int const sd = socketAt(domain, SOCK_STREAM | SOCK_CLOEXEC, 0, networkNamespace.cStr());
  {
    // Tracing can make calls that change errno. The keeper's scope ends before the return, so a
    // caller that gets null can still read why the socket call failed.
    TcpTrace::ErrnoKeeper keep;
    TCP_TRACE(trace, 8, "Socket: af=" << af << " networkNamespace=" << networkNamespace << " sd=" << sd);
  }
  if (sd < 0) return nullptr;
  Kel::Ptr<TcpFd> fd = tcpFdFactory();
  fd->sdIs(sd);
  return fd;
}

Kel::Ptr<TcpFd> TcpFd::socketAccept(Kel::Ptr<TcpFd> const& listener, AddressFamily af,
                                    NamespaceName const& networkNamespace) {
  TCP_TRACE(trace, 8,
            "Accept: fd=" << listener << " af=" << af << " networkNamespace=" << networkNamespace);
  // The peer's address is not kept: the server learns both ends by itself.
  sockaddr_in6 address{};
  // The IPv6 structure is the larger of the two, 28 bytes against 16, so one buffer serves both
  // families and only the length differs.
  socklen_t length = sizeof(sockaddr_in6);
  if (af == AddressFamily::ipv4)
    length = sizeof(sockaddr_in);
  else if (af != AddressFamily::ipv6)
    KEL_ASSERT(0 && "Unknown af");
  int const sd = ::accept4(listener->sd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  {
    TcpTrace::ErrnoKeeper keep;
    TCP_TRACE(trace, 8, "Accept: sd=" << sd);
  }
  if (sd < 0) return nullptr;
  Kel::Ptr<TcpFd> fd = tcpFdFactory();
  fd->sdIs(sd);
  return fd;
}

// Stores the number and nothing else: the previous descriptor is not closed, and an activity
// already running keeps the number it was given. Set it before enabledIs(true), which copies sd_
// into the activity.
void TcpFd::sdIs(int sd) {
  if (attrIs(sd_, sd)) notify(sdId, &NotifieeConst::onSd);
}

Kel::Ptr<Kel::FileDescriptor> TcpFd::fileDescIs(Kel::Name const& name) {
  return fileDesc_.is(name, [](Kel::Name const& n) { return Kel::Ptr<Kel::FileDescriptor>(new Kel::FileDescriptor(n)); });
}

void TcpFd::initializedIs(bool b) {
  if (attrIs(initialized_, b)) notify(initializedId, &NotifieeConst::onInitialized);
}

void TcpFd::handleInitialized() {
  TCP_TRACE_AT(trace, 8, this, "");
  // This must come first, since enabledIs() returns at once while initialized_ is false.
  initializedIs(true);
  enabledIs(false);
}

void TcpFd::enabledIs(bool b) {
  if (!initialized_ || b == enabled_) return;
  TCP_TRACE_AT(trace, 8, this, "Setting enabled to " << int(b));
  enabled_ = b;  // stored without a notification
  if (b) {
    Kel::Ptr<Kel::FileDescriptor> a = fileDescIs("TcpFd");
    a->descriptorIs(sd_);
    a->nonBlockingIs(true);
    return;
  }
  if (Kel::Ptr<Kel::FileDescriptor> a = fileDesc_.get()) {
    // Notifications are switched off while the activity still holds its descriptor, and only then
    // is the number replaced by -1. sd_ itself is untouched.
    if (a->descriptor() != -1) {
      a->notifyOnWritableIs(false);
      a->notifyOnReadableIs(false);
      a->descriptorIs(-1);
    }
    fileDescDel();
  }
}

void TcpFd::cleanup() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_) return;
  // The activity must let go before the close below: the system may give a closed number to the
  // next socket opened, and the activity would then be watching a stranger. A second cleanup()
  // returns above, so the socket is closed once.
  enabledIs(false);
  initializedIs(false);
  if (sd_ >= 0) {
    TCP_TRACE(trace, 8, "Close: sd=" << sd_);
    ::close(sd_);
    sdIs(-1);
  }
}

// The notifyOn setters need an enabled object and assert here otherwise. The getters accept a
// missing activity and answer -1 or false.
Kel::FileDescriptor& TcpFd::activity() const {
  Kel::Ptr<Kel::FileDescriptor> a = fileDesc_.get();
  KEL_ASSERT(a && "enabled");
  return *a;
}

int TcpFd::descriptor() const noexcept {
  Kel::Ptr<Kel::FileDescriptor> a = fileDesc_.get();
  return a ? a->descriptor() : -1;
}

bool TcpFd::notifyOnReadable() const noexcept {
  Kel::Ptr<Kel::FileDescriptor> a = fileDesc_.get();
  return a && a->notifyOnReadable();
}

void TcpFd::notifyOnReadableIs(bool b) { activity().notifyOnReadableIs(b); }

bool TcpFd::notifyOnWritable() const noexcept {
  Kel::Ptr<Kel::FileDescriptor> a = fileDesc_.get();
  return a && a->notifyOnWritable();
}

void TcpFd::notifyOnWritableIs(bool b) { activity().notifyOnWritableIs(b); }

bool TcpFd::notifyOnException() const noexcept {
  Kel::Ptr<Kel::FileDescriptor> a = fileDesc_.get();
  return a && a->notifyOnException();
}

void TcpFd::notifyOnExceptionIs(bool b) { activity().notifyOnExceptionIs(b); }

Kel::String8 TcpFd::formatDerivedType() const {
  std::ostringstream os;
  os << "<sd=" << sd_ << " enabled=" << int(enabled_) << " notifyOnReadable=" << int(notifyOnReadable())
     << " notifyOnWritable=" << int(notifyOnWritable()) << ">";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, TcpFd const* fd) {
  return fd ? os << fd->formatDerivedType() : os << "NULL";
}

std::ostream& operator<<(std::ostream& os, Kel::Ptr<TcpFd> const& fd) { return os << fd.ptr(); }

}  // namespace Orvan
