#pragma once
// The twelve value types of the ARP and neighbour model: an address bound to a MAC address,
// with or without a static flag or a priority, the key of an IPv6 binding on one interface,
// and the next-hop keys of the monitored and RIB next-hop requests.
//
// Every type compares equal field by field, inherited fields included. Ordering comes two
// ways: a type with no base orders by its fields in declaration order; a derived type
// (ArpEntryStatus, ArpGenEntryStatus, ArpEntryInput) orders by its own field alone, so its
// `<` disagrees with `==` (two ArpEntryStatus of different addresses and the same flag are
// unequal and neither is below the other). Such types are therefore no keys of ordered
// containers, and the library keys none so. NeighborEntry, NeighborEntryConfig and
// NeighborEntryConfigInput have no ordering at all.
//
// The text form is the framework's record text, Value('Arp::ArpEntry', ** {'ipAddr':
// 10.1.2.3, 'ethAddr': 02:00:00:00:00:01}), and reads back through the constructor from
// text (any field order, missing fields at their defaults, a repeated field's later value).
// An ipunknown IpGenAddr prints as "::" and so reads back as the IPv6 ::; for the two real
// families the text reads back equal.
#include <Kel/String8.h>
#include <Orvan/EthAddr.h>
#include <Orvan/IntfId.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpGenAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/ValueType.h>

#include <iosfwd>

namespace Arp {

using TextPos = Kel::String8::IteratorConst;

class ArpEntry : public Orvan::OrderFromLess<ArpEntry> {
 public:
  constexpr ArpEntry() noexcept = default;
  constexpr ArpEntry(Orvan::IpAddr ipAddr, Orvan::EthAddr ethAddr) noexcept : ipAddr_(ipAddr), ethAddr_(ethAddr) {}
  // Reads the text form and leaves pos behind it; Kel::RangeException on bad text.
  ArpEntry(TextPos& pos, TextPos const& end);

  constexpr Orvan::IpAddr ipAddr() const noexcept { return ipAddr_; }
  constexpr void ipAddrIs(Orvan::IpAddr v) noexcept { ipAddr_ = v; }
  constexpr Orvan::EthAddr ethAddr() const noexcept { return ethAddr_; }
  constexpr void ethAddrIs(Orvan::EthAddr v) noexcept { ethAddr_ = v; }

  friend constexpr bool operator==(ArpEntry const& a, ArpEntry const& b) noexcept {
    return a.ipAddr_ == b.ipAddr_ && a.ethAddr_ == b.ethAddr_;
  }
  friend constexpr bool operator<(ArpEntry const& a, ArpEntry const& b) noexcept {
    return a.ipAddr_ != b.ipAddr_ ? a.ipAddr_ < b.ipAddr_ : a.ethAddr_ < b.ethAddr_;
  }

 private:
  Orvan::IpAddr ipAddr_;
  Orvan::EthAddr ethAddr_;
};

class NeighborEntry {
 public:
  constexpr NeighborEntry() noexcept = default;
  constexpr NeighborEntry(Orvan::Ip6Addr ip6Addr, Orvan::EthAddr ethAddr) noexcept
      : ip6Addr_(ip6Addr), ethAddr_(ethAddr) {}
  NeighborEntry(TextPos& pos, TextPos const& end);

  constexpr Orvan::Ip6Addr ip6Addr() const noexcept { return ip6Addr_; }
  constexpr void ip6AddrIs(Orvan::Ip6Addr v) noexcept { ip6Addr_ = v; }
  constexpr Orvan::EthAddr ethAddr() const noexcept { return ethAddr_; }
  constexpr void ethAddrIs(Orvan::EthAddr v) noexcept { ethAddr_ = v; }

  friend constexpr bool operator==(NeighborEntry const& a, NeighborEntry const& b) noexcept {
    return a.ip6Addr_ == b.ip6Addr_ && a.ethAddr_ == b.ethAddr_;
  }

 private:
  Orvan::Ip6Addr ip6Addr_;
  Orvan::EthAddr ethAddr_;
};

class ArpGenEntry : public Orvan::OrderFromLess<ArpGenEntry> {
 public:
  constexpr ArpGenEntry() noexcept = default;
  constexpr ArpGenEntry(Orvan::IpGenAddr ipGenAddr, Orvan::EthAddr ethAddr) noexcept
      : ipGenAddr_(ipGenAddr), ethAddr_(ethAddr) {}
  ArpGenEntry(TextPos& pos, TextPos const& end);

  constexpr Orvan::IpGenAddr ipGenAddr() const noexcept { return ipGenAddr_; }
  constexpr void ipGenAddrIs(Orvan::IpGenAddr v) noexcept { ipGenAddr_ = v; }
  constexpr Orvan::EthAddr ethAddr() const noexcept { return ethAddr_; }
  constexpr void ethAddrIs(Orvan::EthAddr v) noexcept { ethAddr_ = v; }

  friend constexpr bool operator==(ArpGenEntry const& a, ArpGenEntry const& b) noexcept {
    return a.ipGenAddr_ == b.ipGenAddr_ && a.ethAddr_ == b.ethAddr_;
  }
  friend constexpr bool operator<(ArpGenEntry const& a, ArpGenEntry const& b) noexcept {
    return a.ipGenAddr_ != b.ipGenAddr_ ? a.ipGenAddr_ < b.ipGenAddr_ : a.ethAddr_ < b.ethAddr_;
  }

 private:
  Orvan::IpGenAddr ipGenAddr_;
  Orvan::EthAddr ethAddr_;
};

// Orders by isStatic alone (false first).
class ArpEntryStatus : public ArpEntry, public Orvan::OrderFromLess<ArpEntryStatus> {
 public:
  constexpr ArpEntryStatus() noexcept = default;
  constexpr ArpEntryStatus(Orvan::IpAddr ipAddr, Orvan::EthAddr ethAddr, bool isStatic) noexcept
      : ArpEntry(ipAddr, ethAddr), isStatic_(isStatic) {}
  ArpEntryStatus(TextPos& pos, TextPos const& end);

  constexpr bool isStatic() const noexcept { return isStatic_; }
  constexpr void isStaticIs(bool v) noexcept { isStatic_ = v; }

  friend constexpr bool operator==(ArpEntryStatus const& a, ArpEntryStatus const& b) noexcept {
    return static_cast<ArpEntry const&>(a) == static_cast<ArpEntry const&>(b) && a.isStatic_ == b.isStatic_;
  }
  friend constexpr bool operator<(ArpEntryStatus const& a, ArpEntryStatus const& b) noexcept {
    return !a.isStatic_ && b.isStatic_;
  }

 private:
  bool isStatic_ = false;
};

// Orders by isStatic alone (false first).
class ArpGenEntryStatus : public ArpGenEntry, public Orvan::OrderFromLess<ArpGenEntryStatus> {
 public:
  constexpr ArpGenEntryStatus() noexcept = default;
  constexpr ArpGenEntryStatus(Orvan::IpGenAddr ipGenAddr, Orvan::EthAddr ethAddr, bool isStatic) noexcept
      : ArpGenEntry(ipGenAddr, ethAddr), isStatic_(isStatic) {}
  ArpGenEntryStatus(TextPos& pos, TextPos const& end);

  constexpr bool isStatic() const noexcept { return isStatic_; }
  constexpr void isStaticIs(bool v) noexcept { isStatic_ = v; }

  friend constexpr bool operator==(ArpGenEntryStatus const& a, ArpGenEntryStatus const& b) noexcept {
    return static_cast<ArpGenEntry const&>(a) == static_cast<ArpGenEntry const&>(b) && a.isStatic_ == b.isStatic_;
  }
  friend constexpr bool operator<(ArpGenEntryStatus const& a, ArpGenEntryStatus const& b) noexcept {
    return !a.isStatic_ && b.isStatic_;
  }

 private:
  bool isStatic_ = false;
};

class NeighborEntryKey : public Orvan::OrderFromLess<NeighborEntryKey> {
 public:
  constexpr NeighborEntryKey() noexcept = default;
  constexpr NeighborEntryKey(Orvan::Ip6Addr ip6Addr, Orvan::IntfId intfId) noexcept
      : ip6Addr_(ip6Addr), intfId_(intfId) {}
  NeighborEntryKey(TextPos& pos, TextPos const& end);

  constexpr Orvan::Ip6Addr ip6Addr() const noexcept { return ip6Addr_; }
  constexpr void ip6AddrIs(Orvan::Ip6Addr v) noexcept { ip6Addr_ = v; }
  constexpr Orvan::IntfId intfId() const noexcept { return intfId_; }
  constexpr void intfIdIs(Orvan::IntfId v) noexcept { intfId_ = v; }

  constexpr U32 hash() const noexcept { return Orvan::hash32shift(ip6Addr_.hash() ^ intfId_.hash()); }

  friend constexpr bool operator==(NeighborEntryKey const& a, NeighborEntryKey const& b) noexcept {
    return a.ip6Addr_ == b.ip6Addr_ && a.intfId_ == b.intfId_;
  }
  friend constexpr bool operator<(NeighborEntryKey const& a, NeighborEntryKey const& b) noexcept {
    return a.ip6Addr_ != b.ip6Addr_ ? a.ip6Addr_ < b.ip6Addr_ : a.intfId_ < b.intfId_;
  }

 private:
  Orvan::Ip6Addr ip6Addr_;
  Orvan::IntfId intfId_;
};

class NeighborEntryConfig {
 public:
  constexpr NeighborEntryConfig() noexcept = default;
  constexpr NeighborEntryConfig(NeighborEntryKey key, Orvan::EthAddr ethAddr) noexcept : key_(key), ethAddr_(ethAddr) {}
  NeighborEntryConfig(TextPos& pos, TextPos const& end);

  constexpr NeighborEntryKey key() const noexcept { return key_; }
  constexpr void keyIs(NeighborEntryKey v) noexcept { key_ = v; }
  constexpr Orvan::EthAddr ethAddr() const noexcept { return ethAddr_; }
  constexpr void ethAddrIs(Orvan::EthAddr v) noexcept { ethAddr_ = v; }

  friend constexpr bool operator==(NeighborEntryConfig const& a, NeighborEntryConfig const& b) noexcept {
    return a.key_ == b.key_ && a.ethAddr_ == b.ethAddr_;
  }

 private:
  NeighborEntryKey key_;
  Orvan::EthAddr ethAddr_;
};

// Ordered lexicographically: ip6Addr, ethAddr, isStatic. Not derived from NeighborEntry.
class NeighborEntryStatus : public Orvan::OrderFromLess<NeighborEntryStatus> {
 public:
  constexpr NeighborEntryStatus() noexcept = default;
  constexpr NeighborEntryStatus(Orvan::Ip6Addr ip6Addr, Orvan::EthAddr ethAddr, bool isStatic) noexcept
      : ip6Addr_(ip6Addr), ethAddr_(ethAddr), isStatic_(isStatic) {}
  NeighborEntryStatus(TextPos& pos, TextPos const& end);

  constexpr Orvan::Ip6Addr ip6Addr() const noexcept { return ip6Addr_; }
  constexpr void ip6AddrIs(Orvan::Ip6Addr v) noexcept { ip6Addr_ = v; }
  constexpr Orvan::EthAddr ethAddr() const noexcept { return ethAddr_; }
  constexpr void ethAddrIs(Orvan::EthAddr v) noexcept { ethAddr_ = v; }
  constexpr bool isStatic() const noexcept { return isStatic_; }
  constexpr void isStaticIs(bool v) noexcept { isStatic_ = v; }

  friend constexpr bool operator==(NeighborEntryStatus const& a, NeighborEntryStatus const& b) noexcept {
    return a.ip6Addr_ == b.ip6Addr_ && a.ethAddr_ == b.ethAddr_ && a.isStatic_ == b.isStatic_;
  }
  friend constexpr bool operator<(NeighborEntryStatus const& a, NeighborEntryStatus const& b) noexcept {
    if (a.ip6Addr_ != b.ip6Addr_) return a.ip6Addr_ < b.ip6Addr_;
    if (a.ethAddr_ != b.ethAddr_) return a.ethAddr_ < b.ethAddr_;
    return !a.isStatic_ && b.isStatic_;
  }

 private:
  Orvan::Ip6Addr ip6Addr_;
  Orvan::EthAddr ethAddr_;
  bool isStatic_ = false;
};

// Orders by priority alone, unsigned.
class ArpEntryInput : public ArpEntry, public Orvan::OrderFromLess<ArpEntryInput> {
 public:
  constexpr ArpEntryInput() noexcept = default;
  constexpr ArpEntryInput(Orvan::IpAddr ipAddr, Orvan::EthAddr ethAddr, U8 priority) noexcept
      : ArpEntry(ipAddr, ethAddr), priority_(priority) {}
  ArpEntryInput(TextPos& pos, TextPos const& end);

  constexpr U8 priority() const noexcept { return priority_; }
  constexpr void priorityIs(U8 v) noexcept { priority_ = v; }

  friend constexpr bool operator==(ArpEntryInput const& a, ArpEntryInput const& b) noexcept {
    return static_cast<ArpEntry const&>(a) == static_cast<ArpEntry const&>(b) && a.priority_ == b.priority_;
  }
  friend constexpr bool operator<(ArpEntryInput const& a, ArpEntryInput const& b) noexcept {
    return a.priority_ < b.priority_;
  }

 private:
  U8 priority_ = 0;
};

class NeighborEntryConfigInput : public NeighborEntryConfig {
 public:
  constexpr NeighborEntryConfigInput() noexcept = default;
  constexpr NeighborEntryConfigInput(NeighborEntryKey key, Orvan::EthAddr ethAddr, U8 priority) noexcept
      : NeighborEntryConfig(key, ethAddr), priority_(priority) {}
  NeighborEntryConfigInput(TextPos& pos, TextPos const& end);

  constexpr U8 priority() const noexcept { return priority_; }
  constexpr void priorityIs(U8 v) noexcept { priority_ = v; }

  friend constexpr bool operator==(NeighborEntryConfigInput const& a, NeighborEntryConfigInput const& b) noexcept {
    return static_cast<NeighborEntryConfig const&>(a) == static_cast<NeighborEntryConfig const&>(b) &&
           a.priority_ == b.priority_;
  }

 private:
  U8 priority_ = 0;
};

// The key shape of both next-hop requests: an address of either family on an interface.
// The hash takes the sixteen address bytes and the interface, not the family, so an IPv4
// entry and the IPv6 one whose address starts with the same four bytes hash alike.
template <class D>
class NextHopEntry : public Orvan::OrderFromLess<D> {
 public:
  constexpr NextHopEntry() noexcept = default;
  constexpr NextHopEntry(Orvan::IpGenAddr ipGenAddr, Orvan::IntfId intfId) noexcept
      : ipGenAddr_(ipGenAddr), intfId_(intfId) {}

  constexpr Orvan::IpGenAddr ipGenAddr() const noexcept { return ipGenAddr_; }
  constexpr void ipGenAddrIs(Orvan::IpGenAddr v) noexcept { ipGenAddr_ = v; }
  constexpr Orvan::IntfId intfId() const noexcept { return intfId_; }
  constexpr void intfIdIs(Orvan::IntfId v) noexcept { intfId_ = v; }

  constexpr U32 hash() const noexcept { return Orvan::hash32shift(ipGenAddr_.hash() ^ intfId_.hash()); }

  friend constexpr bool operator==(D const& a, D const& b) noexcept {
    return a.ipGenAddr_ == b.ipGenAddr_ && a.intfId_ == b.intfId_;
  }
  friend constexpr bool operator<(D const& a, D const& b) noexcept {
    return a.ipGenAddr_ != b.ipGenAddr_ ? a.ipGenAddr_ < b.ipGenAddr_ : a.intfId_ < b.intfId_;
  }

 private:
  Orvan::IpGenAddr ipGenAddr_;
  Orvan::IntfId intfId_;
};

namespace MonitoredNexthop {
class Entry : public NextHopEntry<Entry> {
 public:
  using NextHopEntry::NextHopEntry;
  constexpr Entry() noexcept = default;
  Entry(TextPos& pos, TextPos const& end);
};
}  // namespace MonitoredNexthop

namespace RibNextHop {
class Entry : public NextHopEntry<Entry> {
 public:
  using NextHopEntry::NextHopEntry;
  constexpr Entry() noexcept = default;
  Entry(TextPos& pos, TextPos const& end);
};
}  // namespace RibNextHop

// The record text, and the reader behind the constructors from text: it starts from the
// defaults and, on a Kel::RangeException, leaves the value partly read.
#define ARP_VALUE_TEXT_(T)                                \
  Kel::String8 valueToStrep(T const& v);                  \
  std::ostream& operator<<(std::ostream& os, T const& v); \
  void sequenceToValue(TextPos& pos, TextPos const& end, T* out);
ARP_VALUE_TEXT_(ArpEntry)
ARP_VALUE_TEXT_(NeighborEntry)
ARP_VALUE_TEXT_(ArpGenEntry)
ARP_VALUE_TEXT_(ArpEntryStatus)
ARP_VALUE_TEXT_(ArpGenEntryStatus)
ARP_VALUE_TEXT_(NeighborEntryKey)
ARP_VALUE_TEXT_(NeighborEntryConfig)
ARP_VALUE_TEXT_(NeighborEntryStatus)
ARP_VALUE_TEXT_(ArpEntryInput)
ARP_VALUE_TEXT_(NeighborEntryConfigInput)
namespace MonitoredNexthop {
ARP_VALUE_TEXT_(Entry)
}
namespace RibNextHop {
ARP_VALUE_TEXT_(Entry)
}
#undef ARP_VALUE_TEXT_

}  // namespace Arp
