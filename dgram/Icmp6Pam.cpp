/*
 * Opens and configures raw ICMPv6 sockets on top of Ip6Pam, in a general form and two specialised
 * ones, each with its own filter step and default multicast group. The specialised constructors
 * run a handler that, in modeSocket alone, opens the socket through doCreateSocket, then sets the
 * ICMPv6 options, then the filter. The order matters, as each later step works on the descriptor
 * the first one stored. A socket option the kernel refuses ends in a Kel::ErrnoException.
 */
#include <Orvan/Icmp6Pam.h>

#include <Kel/Exception.h>
#include <Kel/Trace.h>

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("Icmp6Pam");
char const* const traceName = "<unknown>";

Kel::TypeInfo const icmp6PamType("Orvan::Icmp6Pam", &Ip6Pam::typeInfo(),
                                 {{"doSetIcmp6Filter", Icmp6Pam::doSetIcmp6FilterId},
                                  {"doCreateIcmp6Socket", Icmp6Pam::doCreateIcmp6SocketId},
                                  {"doJoinDefaultMcastGroup", Icmp6Pam::doJoinDefaultMcastGroupId},
                                  {"doLeaveDefaultMcastGroup", Icmp6Pam::doLeaveDefaultMcastGroupId},
                                  {"mcastGroup", Icmp6Pam::mcastGroupId}});
// Takes the address of icmp6PamType, so it stays below it: objects of one source file are
// constructed from top to bottom.
Kel::TypeInfo const icmp6PamRaType("Orvan::Icmp6PamRa", &icmp6PamType,
                                   {{"doCreateIcmp6RaSocket", Icmp6PamRa::doCreateIcmp6RaSocketId},
                                    {"doSetRaFilter", Icmp6PamRa::doSetRaFilterId},
                                    {"initializedRa", Icmp6PamRa::initializedRaId},
                                    {"handleInitializedRa", Icmp6PamRa::handleInitializedRaId}});
Kel::TypeInfo const icmp6PamNdType("Orvan::Icmp6PamNd", &icmp6PamType,
                                   {{"doCreateIcmp6NdSocket", Icmp6PamNd::doCreateIcmp6NdSocketId},
                                    {"doSetNdFilter", Icmp6PamNd::doSetNdFilterId},
                                    {"initializedNd", Icmp6PamNd::initializedNdId},
                                    {"handleInitializedNd", Icmp6PamNd::handleInitializedNdId}});

// Throws straight after the failed call, before anything else can overwrite errno. The descriptor
// stays open here, since the module holds it and closes it.
void option(int fd, int level, int opt, int value, char const* call) {
  if (::setsockopt(fd, level, opt, &value, sizeof value) != 0) throw Kel::ErrnoException(errno, call);
}
}  // namespace

Kel::TypeInfo const& Icmp6Pam::typeInfo() { return icmp6PamType; }
Kel::TypeInfo const& Icmp6Pam::fwkType() const { return icmp6PamType; }
Kel::TypeInfo const& Icmp6PamRa::typeInfo() { return icmp6PamRaType; }
Kel::TypeInfo const& Icmp6PamRa::fwkType() const { return icmp6PamRaType; }
Kel::TypeInfo const& Icmp6PamNd::typeInfo() { return icmp6PamNdType; }
Kel::TypeInfo const& Icmp6PamNd::fwkType() const { return icmp6PamNdType; }

Kel::Ptr<Icmp6Pam> icmp6PamFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs) {
  return new Icmp6Pam(name, mode, netNs);
}
Kel::Ptr<Icmp6PamRa> icmp6PamRaFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs) {
  return new Icmp6PamRa(name, mode, netNs);
}
Kel::Ptr<Icmp6PamNd> icmp6PamNdFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs) {
  return new Icmp6PamNd(name, mode, netNs);
}

// --- Icmp6Pam --------------------------------------------------------------------------------

void Icmp6Pam::mcastGroupIs(Ip6Addr const& group) { mcastGroup_.is(group); }

// With a socket already open doCreateSocket returns at once, so a second call just sets the
// options again on the same descriptor.
void Icmp6Pam::doCreateIcmp6Socket() {
  doCreateSocket(icmp6Proto);
  doSetIcmp6Filter();
}

// Selects no message types, despite the name. The checksum offset of 2 skips the ICMPv6 type (byte
// 0) and code (byte 1), so the kernel fills in bytes 2 and 3 on sending and verifies them on
// receipt.
void Icmp6Pam::doSetIcmp6Filter() {
  KTRACE(trace, 3, traceName, "void Orvan::Icmp6Pam::doSetIcmp6Filter()");
  int const fd = socket();
  option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "setsockopt(IPV6_RECVPKTINFO) for icmpv6 socket");
  option(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1, "setsockopt(IPV6_RECVHOPLIMIT) for ipv6 socket");
  // The raw level: the kernel refuses IPV6_CHECKSUM at the IPv6 level on ICMPv6 sockets.
  option(fd, SOL_RAW, IPV6_CHECKSUM, 2, "setsockopt(IPV6_CHECKSUM) for icmpv6 socket");
}

void Icmp6Pam::doSetOnLinkTypeFilter(U8 type) {
  int const fd = socket();
  doSetOnLinkFilter();
  icmp6_filter filter;
  // Block all first, then open one type; the reverse order would block that type too. Each call
  // starts afresh: 133 followed by 134 leaves only 134 passing.
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(type, &filter);
  if (::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
    throw Kel::ErrnoException(errno, "setsockopt(ICMPV6_FILTER) for icmpv6 socket");
}

// --- Icmp6PamRa ------------------------------------------------------------------------------

Icmp6PamRa::Icmp6PamRa(Kel::Name const& name, Mode mode, NamespaceName const& netNs) : Icmp6Pam(name, mode, netNs) {
  // If this throws, C++ still destroys the finished base part, and ~Ip6Pam closes a socket that
  // was already stored.
  handleInitializedRa();
}

void Icmp6PamRa::initializedRaIs(bool v) {
  attrNotifyIs(initializedRa_, v, initializedRaId, &NotifieeConst::onInitializedRa);
}

void Icmp6PamRa::doCreateIcmp6RaSocket() {
  doCreateIcmp6Socket();
  doSetRaFilter();
}

void Icmp6PamRa::handleInitializedRa() {
  KTRACE(trace, 1, traceName, "void Orvan::Icmp6PamRa::handleInitializedRa() mode is: " << mode());
  // In the other modes no descriptor is opened. A throw from here skips the flag and the group
  // below.
  if (mode() == modeSocket) doCreateIcmp6RaSocket();
  initializedRa_ = true;
  // Records the group without joining it; a join also needs an interface index.
  mcastGroup_.initialIs(ip6AddrAllRouters);
}

// --- Icmp6PamNd ------------------------------------------------------------------------------

Icmp6PamNd::Icmp6PamNd(Kel::Name const& name, Mode mode, NamespaceName const& netNs) : Icmp6Pam(name, mode, netNs) {
  handleInitializedNd();
}

void Icmp6PamNd::initializedNdIs(bool v) {
  attrNotifyIs(initializedNd_, v, initializedNdId, &NotifieeConst::onInitializedNd);
}

void Icmp6PamNd::doCreateIcmp6NdSocket() {
  doCreateIcmp6Socket();
  doSetNdFilter();
}

// Same sequence as handleInitializedRa, with the all-nodes group as the default instead of
// all-routers.
void Icmp6PamNd::handleInitializedNd() {
  KTRACE(trace, 1, traceName, "void Orvan::Icmp6PamNd::handleInitializedNd() mode is: " << mode());
  if (mode() == modeSocket) doCreateIcmp6NdSocket();
  initializedNd_ = true;
  mcastGroup_.initialIs(ip6AddrAllNodes);
}

}  // namespace Orvan
