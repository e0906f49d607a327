/*
 * Pairs a host name or an address with a port as plain values that can be compared and hashed. The
 * host name form has equality and a hash but no order, while the two address forms also sort by
 * address and then port. Hashes are computed from the current fields on each call, so a setter
 * changes the hash and an endpoint must not be modified while it serves as a key in a container.
 */
#pragma once
// One end of a transport conversation: a host name, an IPv4 or an IPv6 address with a
// port. Ports are plain host-order numbers here, not the wire-order fields of headers.
#include <Kel/String8.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/ValueType.h>

#include <iosfwd>
#include <utility>

namespace Orvan {

class HostAndPort {
 public:
  HostAndPort() = default;
  // The name is stored as given, with no check or lookup; taking it by value lets a caller's
  // temporary be moved into place.
  HostAndPort(Kel::String8 hostname, U16 port) : hostname_(std::move(hostname)), port_(port) {}

  Kel::String8 const& hostname() const noexcept { return hostname_; }
  void hostnameIs(Kel::String8 const& h) { hostname_ = h; }
  U16 port() const noexcept { return port_; }
  void portIs(U16 p) noexcept { port_ = p; }

  U32 hash() const noexcept { return OneAtATimeHash().add(port_).xorIn(hostname_.hash()).value(); }
  // Host names compare by their bytes: letter case counts.
  bool operator==(HostAndPort const& o) const noexcept { return hostname_ == o.hostname_ && port_ == o.port_; }
  bool operator!=(HostAndPort const& o) const noexcept { return !(*this == o); }

 private:
  Kel::String8 hostname_;
  U16 port_ = 0;
};

class IpAndPort : public OrderFromLess<IpAndPort> {
 public:
  constexpr IpAndPort() noexcept = default;
  constexpr IpAndPort(IpAddr ip, U16 port) noexcept : ip_(ip), port_(port) {}

  constexpr IpAddr ip() const noexcept { return ip_; }
  constexpr void ipIs(IpAddr a) noexcept { ip_ = a; }
  constexpr U16 port() const noexcept { return port_; }
  constexpr void portIs(U16 p) noexcept { port_ = p; }

  // The port is XORed into the low 16 bits before mixing, so distinct endpoints can collide:
  // address value 0x0A000001 with port 80 and 0x0A000000 with port 81 both give 0x0A000051.
  // Equality must settle a hash match.
  constexpr U32 hash() const noexcept { return hash32shift(ip_.value() ^ port_); }
  constexpr bool operator==(IpAndPort const& o) const noexcept { return ip_ == o.ip_ && port_ == o.port_; }
  constexpr bool operator!=(IpAndPort const& o) const noexcept { return !(*this == o); }
  // Ports matter only between equal addresses: there, port 80 sorts before 443.
  constexpr bool operator<(IpAndPort const& o) const noexcept {
    return ip_ != o.ip_ ? ip_ < o.ip_ : port_ < o.port_;
  }

 private:
  IpAddr ip_;
  U16 port_ = 0;
};

class Ip6AndPort : public OrderFromLess<Ip6AndPort> {
 public:
  constexpr Ip6AndPort() noexcept = default;
  constexpr Ip6AndPort(Ip6Addr const& ip, U16 port) noexcept : ip_(ip), port_(port) {}

  constexpr Ip6Addr const& ip() const noexcept { return ip_; }
  constexpr void ipIs(Ip6Addr const& a) noexcept { ip_ = a; }
  constexpr U16 port() const noexcept { return port_; }
  constexpr void portIs(U16 p) noexcept { port_ = p; }

  // The address is first reduced to its own 32-bit hash, so two addresses that collide there also
  // collide here for the same port.
  constexpr U32 hash() const noexcept { return hash32shift(ip_.hash() ^ port_); }
  constexpr bool operator==(Ip6AndPort const& o) const noexcept { return ip_ == o.ip_ && port_ == o.port_; }
  constexpr bool operator!=(Ip6AndPort const& o) const noexcept { return !(*this == o); }
  // Reads the same two fields as equality, so two endpoints neither of which is less are equal.
  constexpr bool operator<(Ip6AndPort const& o) const noexcept {
    return ip_ != o.ip_ ? ip_ < o.ip_ : port_ < o.port_;
  }

 private:
  Ip6Addr ip_;
  U16 port_ = 0;
};

// The framework's record texts: Value('Orvan::IpAndPort', ** {'ip': 10.0.0.1, 'port': 80}).
Kel::String8 valueToStrep(HostAndPort const& v);
Kel::String8 valueToStrep(IpAndPort const& v);
Kel::String8 valueToStrep(Ip6AndPort const& v);
std::ostream& operator<<(std::ostream& os, HostAndPort const& v);
std::ostream& operator<<(std::ostream& os, IpAndPort const& v);
std::ostream& operator<<(std::ostream& os, Ip6AndPort const& v);

}  // namespace Orvan
