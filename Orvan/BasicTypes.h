#pragma once
// The small numeric value types and enumerations the rest of the library and its users pass
// around: rates and counts, priorities and QoS classes, ports, autonomous systems, netlink
// identifiers and flag words, route metrics, and the 16-bit checksum and port fields of
// protocol headers. Each type offers only the comparisons it is declared with.
#include <Orvan/NetU.h>
#include <Orvan/ValueType.h>

namespace Orvan {

enum class AddressFamily : U32 { ipunknown = 0, ipv4 = 1, ipv6 = 2 };
ORVAN_ENUM(AddressFamily, "AddressFamily", {"ipunknown", 0}, {"ipv4", 1}, {"ipv6", 2})

enum class GreKeyType : U32 { noGreKey = 0, ingressIntf = 1 };
ORVAN_ENUM(GreKeyType, "GreKeyType", {"noGreKey", 0}, {"ingressIntf", 1})

enum class NamespaceState : U32 { initializing = 0, active = 1, deleting = 2 };
ORVAN_ENUM(NamespaceState, "NamespaceState", {"initializing", 0}, {"active", 1}, {"deleting", 2})

// A rate that accumulates: no comparisons.
template <class D>
class RateOf : public ValueOf<D, double> {
 public:
  using ValueOf<D, double>::ValueOf;
  constexpr D& operator+=(double d) noexcept {
    this->valueIs(this->value() + d);
    return static_cast<D&>(*this);
  }
  constexpr D& operator-=(double d) noexcept {
    this->valueIs(this->value() - d);
    return static_cast<D&>(*this);
  }
};

class BitsPerSecond : public RateOf<BitsPerSecond> {
 public:
  using RateOf::RateOf;
};

class PacketsPerSecond : public RateOf<PacketsPerSecond> {
 public:
  using RateOf::RateOf;
};

class Packets : public ValueOf<Packets, U32, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class Priority : public ValueOf<Priority, U8, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class Cos : public ValueOf<Cos, U32, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class QosGroup : public ValueOf<QosGroup, U32, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// Signed: -1 orders before 0.
class AddressFamilyNumbers : public ValueOf<AddressFamilyNumbers, S32, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class AutonomousSystem : public ValueOf<AutonomousSystem, U32, Compare::ordering> {
 public:
  // AS_TRANS of RFC 6793.
  static constexpr U32 trans = 23456;
  using ValueOf::ValueOf;
  constexpr U32 hash() const noexcept { return OneAtATimeHash().add(value()).value(); }
};

class Port : public ValueOf<Port, U16> {
 public:
  using ValueOf::ValueOf;
};

class NetlinkFamily : public ValueOf<NetlinkFamily, U16, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

class NetlinkMsgType : public ValueOf<NetlinkMsgType, U16, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// Flag words whose named attributes are views of single bits: writing one sets or clears
// that bit only, and names that share a bit are the same bit.
template <class D, class T, Compare C = Compare::equality>
class FlagWordOf : public ValueOf<D, T, C> {
 public:
  using ValueOf<D, T, C>::ValueOf;

 protected:
  constexpr bool bit(T mask) const noexcept { return (this->value() & mask) != 0; }
  constexpr void bitIs(T mask, bool on) noexcept { this->valueIs(on ? T(this->value() | mask) : T(this->value() & ~mask)); }
};

#define ORVAN_FLAG_(name, mask)                                  \
  constexpr bool name() const noexcept { return bit(mask); }     \
  constexpr void name##Is(bool on) noexcept { bitIs(mask, on); }

// The Linux netlink message flags (NLM_F_*).
class NetlinkMsgFlags : public FlagWordOf<NetlinkMsgFlags, U16> {
 public:
  using FlagWordOf::FlagWordOf;
  ORVAN_FLAG_(request, 0x1)
  ORVAN_FLAG_(multi, 0x2)
  ORVAN_FLAG_(ack, 0x4)
  ORVAN_FLAG_(echo, 0x8)
  ORVAN_FLAG_(root, 0x100)
  ORVAN_FLAG_(match, 0x200)
  ORVAN_FLAG_(atomic, 0x400)
  ORVAN_FLAG_(replace, 0x100)
  ORVAN_FLAG_(excl, 0x200)
  ORVAN_FLAG_(create, 0x400)
  ORVAN_FLAG_(append, 0x800)
};

class NetlinkPortId : public ValueOf<NetlinkPortId, U32, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// The Linux routing-netlink multicast group masks (RTMGRP_*).
class NetlinkGroups : public FlagWordOf<NetlinkGroups, U32> {
 public:
  using FlagWordOf::FlagWordOf;
  ORVAN_FLAG_(link, 0x1)
  ORVAN_FLAG_(notify, 0x2)
  ORVAN_FLAG_(neigh, 0x4)
  ORVAN_FLAG_(tc, 0x8)
  ORVAN_FLAG_(ipv4Ifaddr, 0x10)
  ORVAN_FLAG_(ipv4Mroute, 0x20)
  ORVAN_FLAG_(ipv4Route, 0x40)
  ORVAN_FLAG_(ipv4Rule, 0x80)
  ORVAN_FLAG_(ipv6Ifaddr, 0x100)
  ORVAN_FLAG_(ipv6Mroute, 0x200)
  ORVAN_FLAG_(ipv6Route, 0x400)
  ORVAN_FLAG_(ipv6Ifinfo, 0x800)
  ORVAN_FLAG_(decnetIfaddr, 0x1000)
  ORVAN_FLAG_(decnetRoute, 0x4000)
  ORVAN_FLAG_(ipv6Prefix, 0x20000)
};

#undef ORVAN_FLAG_

class RouteMetric : public ValueOf<RouteMetric, U32, Compare::ordering> {
 public:
  using ValueOf::ValueOf;
};

// Its range is the whole byte: nothing to refuse.
class RoutePreference : public ValueOf<RoutePreference, U8> {
 public:
  static constexpr U8 min = 0;
  static constexpr U8 max = 255;
  using ValueOf::ValueOf;
};

class Dscp {
 public:
  constexpr Dscp() noexcept = default;
  constexpr Dscp(U8 value, U8 len) noexcept : value_(value), len_(len) {}
  constexpr U8 value() const noexcept { return value_; }
  constexpr void valueIs(U8 v) noexcept { value_ = v; }
  constexpr U8 len() const noexcept { return len_; }
  constexpr void lenIs(U8 l) noexcept { len_ = l; }
  friend constexpr bool operator==(Dscp, Dscp) noexcept = default;

 private:
  U8 value_ = 0;
  U8 len_ = 0;
};
Kel::String8 valueToStrep(Dscp d);
std::ostream& operator<<(std::ostream& os, Dscp d);

class MetricPref {
 public:
  constexpr MetricPref() noexcept = default;
  constexpr MetricPref(RouteMetric metric, RoutePreference preference) noexcept
      : metric_(metric), preference_(preference) {}
  constexpr RouteMetric metric() const noexcept { return metric_; }
  constexpr void metricIs(RouteMetric m) noexcept { metric_ = m; }
  constexpr RoutePreference preference() const noexcept { return preference_; }
  constexpr void preferenceIs(RoutePreference p) noexcept { preference_ = p; }
  friend constexpr bool operator==(MetricPref const& a, MetricPref const& b) noexcept {
    return a.metric_ == b.metric_ && a.preference_.value() == b.preference_.value();
  }

 private:
  RouteMetric metric_;
  RoutePreference preference_;
};
Kel::String8 valueToStrep(MetricPref const& m);
std::ostream& operator<<(std::ostream& os, MetricPref const& m);

// The 16-bit checksum and port fields of protocol headers: two bytes in wire order, read
// and written in host order like NetU16.
class IpChecksum : public NetBytes<IpChecksum, U16> {
 public:
  static constexpr char typeName[] = "Orvan::IpChecksum";
  using NetBytes::NetBytes;
};

class UdpPort : public NetBytes<UdpPort, U16> {
 public:
  static constexpr char typeName[] = "Orvan::UdpPort";
  using NetBytes::NetBytes;
};

class TcpPort : public NetBytes<TcpPort, U16> {
 public:
  static constexpr char typeName[] = "Orvan::TcpPort";
  using NetBytes::NetBytes;
};

static_assert(sizeof(IpChecksum) == 2 && alignof(IpChecksum) == 1);
static_assert(sizeof(UdpPort) == 2 && sizeof(TcpPort) == 2);

}  // namespace Orvan
