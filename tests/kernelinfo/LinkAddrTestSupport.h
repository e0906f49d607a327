#pragma once
// The link and address tests: routing messages built attribute by attribute and handed over in
// a heap buffer of exactly their length (ASan sees any read past it), the mirror as text, and
// a reader that records what the mirror tells.
#include "MirrorTestSupport.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace MirrorTest {

using KernelNetworkInfo::Interface;
using KernelNetworkInfo::Root;

struct Attr {
  U16 type;
  std::string payload;
};
inline Attr text(U16 type, std::string const& s) { return {type, s + '\0'}; }
inline Attr ifName(std::string const& s) { return text(IFLA_IFNAME, s); }
inline Attr u32(U16 type, U32 v) { return {type, std::string(reinterpret_cast<char const*>(&v), sizeof v)}; }
// 02:00:00:00:00:<last>
inline Attr mac(U8 last, U16 type = IFLA_ADDRESS) { return {type, std::string("\x02\0\0\0\0", 5) + char(last)}; }
inline Attr ip4(U16 type, char const* a) {
  in_addr x{};
  ::inet_pton(AF_INET, a, &x);
  return {type, std::string(reinterpret_cast<char const*>(&x), sizeof x)};
}
inline Attr ip6(U16 type, char const* a) {
  in6_addr x{};
  ::inet_pton(AF_INET6, a, &x);
  return {type, std::string(reinterpret_cast<char const*>(&x), sizeof x)};
}

inline std::string attrs(std::vector<Attr> const& list) {
  std::string out;
  for (Attr const& a : list) {
    rtattr const h{U16(RTA_LENGTH(a.payload.size())), a.type};
    out.append(reinterpret_cast<char const*>(&h), sizeof h).append(a.payload);
    out.resize(RTA_ALIGN(out.size()), '\0');
  }
  return out;
}
template <class Header>
std::string bytesOf(Header const& h) {
  return std::string(reinterpret_cast<char const*>(&h), sizeof h);
}
inline std::string link(U16 type, S32 index, U32 flags = 0, std::vector<Attr> const& list = {}) {
  ifinfomsg h{};
  h.ifi_index = index;
  h.ifi_type = 1;  // ARPHRD_ETHER
  h.ifi_flags = flags;
  return NlTest::message(type, 0, bytesOf(h) + attrs(list));
}
inline std::string newLink(S32 index, std::vector<Attr> const& list = {}, U32 flags = 0) {
  return link(RTM_NEWLINK, index, flags, list);
}
inline std::string delLink(S32 index) { return link(RTM_DELLINK, index); }
inline std::string addr(U16 type, U8 family, U32 index, U8 prefixLen, U8 flags, std::vector<Attr> const& list) {
  ifaddrmsg h{};
  h.ifa_family = family;
  h.ifa_prefixlen = prefixLen;
  h.ifa_flags = flags;
  h.ifa_index = index;
  return NlTest::message(type, 0, bytesOf(h) + attrs(list));
}

// A message in a heap buffer of exactly `len` bytes (all of it by default), its header
// claiming that length, as the receive loop hands it over.
class Held {
 public:
  explicit Held(std::string const& m, size_t len = std::string::npos)
      : len_(std::min(len, m.size())), bytes_(new char[len_]) {
    std::memcpy(bytes_.get(), m.data(), len_);
    U32 const claimed = U32(len_);
    std::memcpy(bytes_.get(), &claimed, sizeof claimed);
  }
  nlmsghdr* msg() const { return reinterpret_cast<nlmsghdr*>(bytes_.get()); }

 private:
  size_t len_;
  std::unique_ptr<char[]> bytes_;
};

// "<index> <name or -> [flags=] [mtu=] [mac=] <addresses> <address>=<flags>", fields at their
// initial value left out.
inline std::string describe(Interface const& i) {
  std::ostringstream o;
  o << i.ifIndex() << ' ' << (i.ifName().empty() ? std::string("-") : std::string(i.ifName()));
  if (i.flags()) o << " flags=0x" << std::hex << i.flags() << std::dec;
  if (i.mtu()) o << " mtu=" << i.mtu();
  if (i.macAddr() != Orvan::EthAddr()) o << " mac=" << i.macAddr();
  for (auto a = i.addrIter(); a.valid(); ++a) o << ' ' << a.key();
  for (auto a = i.addr6Iter(); a.valid(); ++a) o << ' ' << a.key();
  for (auto a = i.addr6flagsIter(); a.valid(); ++a) o << ' ' << a.key() << "=0x" << std::hex << a.value() << std::dec;
  return o.str();
}
// The interfaces by index, then "|" and the by-name entries by name: "5 v0 mtu=1500 | v0=5".
inline std::string describe(Root const& r) {
  std::map<U32, std::string> intfs;
  for (auto it = r.interfaceIter(); it.valid(); ++it) intfs[it.key()] = describe(*it.value());
  std::map<std::string, U32> names;
  for (auto it = r.interfaceByNameIter(); it.valid(); ++it) names[it.key()] = it.value()->ifIndex();
  std::string out;
  for (auto const& [index, line] : intfs) out += (out.empty() ? "" : "; ") + line;
  out += " |";
  for (auto const& [name, index] : names) out += " " + name + "=" + std::to_string(index);
  return out;
}
// A resync's shadow collections, in the same form.
inline std::string describeShadow(KernelNetworkInfo::Manager const& m) {
  std::map<U32, std::string> intfs;
  for (auto it = m.interfaceDuringSyncIter(); it.valid(); ++it) intfs[it.key()] = describe(*it.value());
  std::map<std::string, U32> names;
  for (auto it = m.interfaceByNameDuringSyncIter(); it.valid(); ++it) names[it.key()] = it.value();
  std::string out;
  for (auto const& [index, line] : intfs) out += (out.empty() ? "" : "; ") + line;
  out += " |";
  for (auto const& [name, index] : names) out += " " + name + "=" + std::to_string(index);
  return out;
}

// Records what a Root and each of its interfaces tell, in order: "+5" and "-5" for an interface
// that comes and goes, "n:v0" for a by-name entry, and "5:flags", "5:name", "5:mtu", "5:mac",
// "5:addr", "5:addr6", "5:addr6flags". `onRoot` and `onIntf` run after each record. Held by a
// Kel::Ptr, as every notifiee; it holds the interfaces it watches, not the root.
class Reader : public Root::Notifiee {
 public:
  explicit Reader(Kel::Ptr<Root> const& root) : Root::Notifiee(root.ptr(), Kel::Hold::weak) {
    for (auto it = root->interfaceIter(); it.valid(); ++it) watch(it.value());
  }
  void onInterface(U32 index) override {
    Kel::Ptr<Interface> const intf = notifier()->interface(index);
    record((intf ? "+" : "-") + std::to_string(index));
    if (intf) watch(intf);
    if (onRoot) onRoot(index);
  }
  void onInterfaceByName(Kel::String8 const& name) override { record("n:" + name); }
  std::string log() const { return log_; }
  void clear() { log_.clear(); }

  std::function<void(U32)> onRoot;
  std::function<void(char const*)> onIntf;

 private:
  class IntfReader : public Interface::Notifiee {
   public:
    IntfReader(Interface* i, Reader& r) : Interface::Notifiee(i), r_(r) {}
    void onFlags() override { r_.intfEvent(*notifier(), "flags"); }
    void onIfName() override { r_.intfEvent(*notifier(), "name"); }
    void onMtu() override { r_.intfEvent(*notifier(), "mtu"); }
    void onMacAddr() override { r_.intfEvent(*notifier(), "mac"); }
    void onAddr(Orvan::IpAddrWithMask const&) override { r_.intfEvent(*notifier(), "addr"); }
    void onAddr6(Orvan::Ip6AddrWithMask const&) override { r_.intfEvent(*notifier(), "addr6"); }
    void onAddr6flags(Orvan::Ip6AddrWithMask const&) override { r_.intfEvent(*notifier(), "addr6flags"); }

   private:
    Reader& r_;
  };
  void watch(Kel::Ptr<Interface> const& intf) {
    Kel::Ptr<IntfReader>& r = intfs_[intf->ifIndex()];
    if (!r || r->notifier() != intf.ptr()) r = new IntfReader(intf.ptr(), *this);
  }
  void intfEvent(Interface const& i, char const* what) {
    record(std::to_string(i.ifIndex()) + ":" + what);
    if (onIntf) onIntf(what);
  }
  void record(std::string const& s) { log_ += (log_.empty() ? "" : " ") + s; }

  std::string log_;
  std::map<U32, Kel::Ptr<IntfReader>> intfs_;
};

}  // namespace MirrorTest
