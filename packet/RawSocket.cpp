/*
 * Opens raw IPv4 and link-layer sockets and turns failed system calls into exceptions. Both
 * constructors follow one order: create the descriptor, hand it to the base object, make it
 * non-blocking, then configure it. The handover comes early so that a later throw still closes the
 * descriptor through the base destructor. Sending builds an IPv4 address and goes through the
 * inherited sendmsg, which retries interrupted calls.
 */
#include <Orvan/RawSocket.h>

#include "IntfName.h"

#include <Kel/Exception.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Orvan {

namespace {

Kel::TypeInfo const managerType("Orvan::RawSocket::Manager", &Kel::Entity::typeInfo(), {});

// Reads errno at the moment of the call, so nothing that may change it can come between the failed
// system call and this one.
[[noreturn]] void fail() { throw Kel::ErrnoException(errno, ""); }

int bufSize(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0) fail();
  return v;
}

// Returns 0 on success, not the size. Linux doubles the value it is given: after setting 65536,
// where the system limit allows it, bufSize reports 131072.
int bufSizeIs(int fd, int option, U32 bytes) {
  int v = int(bytes);
  int r = ::setsockopt(fd, SOL_SOCKET, option, &v, sizeof v);
  if (r != 0) fail();
  return r;
}

// A throw-away socket for interface requests, closed on every way out.
struct RequestSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~RequestSocket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The terminating zero must fit too: with IFNAMSIZ at 16, a name of 15 characters passes and one
// of 16 throws EINVAL.
void checkInterfaceName(Kel::String8 const& name) {
  if (name.size() + 1 > IFNAMSIZ)
    throw Kel::ErrnoException(
        EINVAL, Kel::format("interface name longer than %d bytes: '%s'", IFNAMSIZ - 1, name.c_str()));
}

int RawSocket::sendBufSize() const { return bufSize(descriptor(), SO_SNDBUF); }
int RawSocket::recvBufSize() const { return bufSize(descriptor(), SO_RCVBUF); }
int RawSocket::setSendBufSize(U32 bytes) { return bufSizeIs(descriptor(), SO_SNDBUF, bytes); }
int RawSocket::setRecvBufSize(U32 bytes) { return bufSizeIs(descriptor(), SO_RCVBUF, bytes); }

int RawSocket::sendPkt(Pkt::Ptr const& pkt, IpAddr dst) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = 0;
  to.sin_addr.s_addr = dst.valueNbo();
  int const r = sendmsg(pkt, to);
  // A full send queue is reported as a negative result with errno left at EAGAIN, for the caller
  // to retry; other errors throw.
  if (r >= 0 || errno == EAGAIN) return r;
  fail();
}

IpSocket::IpSocket(Kel::String8 const& name, Protocol protocol, Options options)
    : RawSocket(name, protocol),
      ipProtocol_(protocol.value() == Protocol::any ? U32(IPPROTO_RAW) : protocol.value()),
      options_(options) {
  int const fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, int(ipProtocol_));
  if (fd < 0) fail();
  descriptorIs(fd);
  fileDescriptor()->nonBlockingIs(true);
  if (options_ & optionHeaderIncluded) {
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) fail();
  }
}

void IpSocket::deviceIs(Kel::String8 const& name) {
  device_ = name;
  checkInterfaceName(name);
  // The length counts the terminating zero. An empty name removes the binding to a device.
  if (::setsockopt(descriptor(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), socklen_t(name.size() + 1)) != 0) fail();
}

void IpSocket::bind(IpAddr addr) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(U16(ipProtocol_ & 0xFFFF));
  a.sin_addr.s_addr = addr.valueNbo();
  if (::bind(descriptor(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail();
}

EthSocket::EthSocket(Kel::String8 const& name, Kel::String8 const& device, Protocol protocol)
    : RawSocket(name, protocol) {
  checkInterfaceName(device);
  // The number goes to the kernel as it is, not in network order; the bind below sets the
  // protocol that counts.
  int const p = protocol.value() == Protocol::any ? ETH_P_ALL : int(protocol.value());
  int const fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, p);
  if (fd < 0) fail();
  descriptorIs(fd);
  fileDescriptor()->nonBlockingIs(true);
  device_ = device;

  ifreq ifr{};
  // The length check above keeps this copy inside ifr_name, and the zeroed struct supplies the
  // terminator.
  std::memcpy(ifr.ifr_name, device.data(), device.size());
  {
    RequestSocket req;
    if (req.fd < 0 || ::ioctl(req.fd, SIOCGIFINDEX, &ifr) != 0) fail();
    // The index shares a union with the hardware address, so it must be saved before the next
    // request overwrites it. The name lies outside that union and serves both requests.
    ifIndex_ = ifr.ifr_ifindex;
    if (::ioctl(req.fd, SIOCGIFHWADDR, &ifr) != 0) fail();
  }

  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = ifIndex_;
  ll.sll_hatype = ARPHRD_ETHER;
  ll.sll_pkttype = 0;
  ll.sll_halen = ETH_ALEN;
  std::memcpy(ll.sll_addr, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) fail();
}

Kel::TypeInfo const& RawSocket::Manager::fwkType() const { return managerType; }

RawSocket::Manager::~Manager() { std::fputs("in RawSocket::~Manager()\n", stderr); }

Kel::Ptr<RawSocket::Manager> RawSocketManagerFactory() {
  return Kel::Ptr<RawSocket::Manager>(new RawSocket::Manager("RawSocket::Manager"));
}

}  // namespace Orvan
