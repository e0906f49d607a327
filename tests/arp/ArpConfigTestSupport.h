/*
 * Turns what entities tell their reactors into lines of text, so that a test can check content and
 * order by comparing one list. A recorder attaches to its entity on construction. Each handler
 * passes its attribute name to note(), with the key and a new iterator if the attribute is a
 * collection; note() looks up the key's state at that moment and say() appends the line. Recorders
 * only borrow the log, so it must outlive them, and several may share one, told apart by their
 * tags.
 */
#pragma once
// Recording reactors for the ARP configuration entities (static and input configuration,
// virtual subnets, monitored and RIB next hops). Each writes "<tag><attribute> <key> in|out"
// to a shared log, where out means the collection no longer holds the key while the handler
// runs (read through the iterator, which counts no read); plain attributes log
// "<tag><attribute>". A recorder set to throw throws from every handler after logging, and
// logs "<tag>exception <id>" when the failure reaches it.
#include "ArpTestSupport.h"

#include <Orvan/ArpInput.h>
#include <Orvan/ArpVirtualSubnet.h>
#include <Orvan/MonitoredNexthop.h>
#include <Orvan/RibNextHop.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ArpTest {

using Log = std::vector<std::string>;

// Works for any key with a stream operator. Tests build expected lines with it too, so that they
// need not spell out a key's format.
template <class K>
std::string keyText(K const& k) {
  std::ostringstream os;
  os << k;
  return os.str();
}

// A linear search. The iterator is taken by value, so advancing it here leaves the caller's own
// where it was.
template <class It, class K>
bool holds(It it, K const& k) {
  for (; it.valid(); ++it)
    if (it.key() == k) return true;
  return false;
}

// O is the entity type. The base class is that type's own reactor interface, so each recorder
// below only overrides handlers and inherits this constructor.
template <class O>
class Seen : public O::NotifieeConst {
 public:
  // A weak hold lets a member die while its reactor stays, as a cascade needs.
  Seen(O const* o, Log* log, std::string tag = "", Kel::Hold h = Kel::Hold::counted)
      : O::NotifieeConst(o, h), log_(log), tag_(std::move(tag)) {}
  void throwsIs(bool t) { throws_ = t; }
  // Writes to the log directly: say() would throw again while throws_ is set.
  void onNotificationException(Kel::AttributeId id) override {
    log_->push_back(tag_ + "exception " + std::to_string(id));
  }

 protected:
  // Dereferences the notifier, so it is meant for use inside a handler, while there is an entity
  // to read.
  O const& o() const { return *this->notifier(); }
  // Whether the key is in or out is found by searching now, not passed in by the handler. After
  // vrfDel("default") the search fails and the line reads "vrf default out".
  template <class K, class It>
  void note(char const* attr, K const& k, It it) {
    say(std::string(attr) + " " + keyText(k) + (holds(it, k) ? " in" : " out"));
  }
  void note(char const* attr) { say(attr); }

 private:
  void say(std::string const& what) {
    // Logged before the throw, so a failing handler still leaves proof that it ran.
    log_->push_back(tag_ + what);
    if (throws_) throw std::runtime_error("handler failed");
  }
  Log* log_;
  std::string tag_;
  bool throws_ = false;
};

// The strings passed to note() are what tests compare with, so they must match the attribute
// names. doInit is not recorded here.
struct InputConfigSeen : Seen<Arp::ArpInputConfig> {
  using Seen::Seen;
  void onPriority() override { note("priority"); }
  void onVrf(Kel::Name const& n) override { note("vrf", n, o().vrfIter()); }
};
// The two keys differ: ipv6 entries are filed by address and interface together, ipv4 entries by
// address alone.
struct InputVrfConfigSeen : Seen<Arp::ArpInputVrfConfig> {
  using Seen::Seen;
  void onIpv6(Arp::NeighborEntryKey const& k) override { note("ipv6", k, o().ipv6Iter()); }
  void onIpv4(Orvan::IpAddr a) override { note("ipv4", a, o().ipv4Iter()); }
};
struct InputStatusSeen : Seen<Arp::ArpInputStatus> {
  using Seen::Seen;
  void onVrf(Kel::Name const& n) override { note("vrf", n, o().vrfIter()); }
};
// On the status side both collections are keyed by interface, unlike the configuration above.
struct InputVrfStatusSeen : Seen<Arp::ArpInputVrfStatus> {
  using Seen::Seen;
  void onIpv6(Orvan::IntfId i) override { note("ipv6", i, o().ipv6Iter()); }
  void onIpv4(Orvan::IntfId i) override { note("ipv4", i, o().ipv4Iter()); }
};
struct StaticArpSeen : Seen<Arp::StaticArpIntfStatus> {
  using Seen::Seen;
  void onStaticArp(Orvan::IpAddr a) override { note("staticArp", a, o().staticArpIter()); }
};
struct StaticNeighborSeen : Seen<Arp::StaticNeighborIntfStatus> {
  using Seen::Seen;
  void onStaticNeighbor(Orvan::Ip6Addr const& a) override { note("staticNeighbor", a, o().staticNeighborIter()); }
};
// The two default sizes are constants of the type and cannot change, so they need no handler.
struct HardwareSeen : Seen<Arp::Hardware::Status> {
  using Seen::Seen;
  void onArpTableSize() override { note("arpTableSize"); }
  void onArpDosRate() override { note("arpDosRate"); }
  void onNeighborTableSize() override { note("neighborTableSize"); }
  void onNeighborDosRate() override { note("neighborDosRate"); }
};
struct SubnetDirSeen : Seen<Arp::ArpVirtualSubnetStatusDir> {
  using Seen::Seen;
  void onVmac() override { note("vmac"); }
  void onVirtualSubnetIntfStatus(Orvan::IntfId i) override {
    note("virtualSubnetIntfStatus", i, o().virtualSubnetIntfStatusIter());
  }
};
struct SubnetIntfSeen : Seen<Arp::ArpVirtualSubnetIntfStatus> {
  using Seen::Seen;
  void onVirtualSubnet(Orvan::Prefix const& p) override { note("virtualSubnet", p, o().virtualSubnetIter()); }
};
// Hears changes to the address set while the subnet lives, but nothing when the subnet is
// destroyed.
struct SubnetSeen : Seen<Arp::VirtualSubnetStatus> {
  using Seen::Seen;
  void onSrcIp() override { note("srcIp"); }
  void onIpAddrs(Orvan::IpAddr a) override { note("ipAddrs", a, o().ipAddrsIter()); }
};
struct MonInputDirSeen : Seen<Arp::MonitoredNexthop::Input::VrfStatusDir> {
  using Seen::Seen;
  void onVrfStatus(Kel::Name const& n) override { note("vrfStatus", n, o().vrfStatusIter()); }
};
struct MonInputSeen : Seen<Arp::MonitoredNexthop::Input::Status> {
  using Seen::Seen;
  void onNextHop(Arp::MonitoredNexthop::Entry const& e) override { note("nextHop", e, o().nextHopIter()); }
};
// Logs the same text as MonInputDirSeen, though for a different type; give them tags if they share
// a log.
struct MonDirSeen : Seen<Arp::MonitoredNexthop::VrfStatusDir> {
  using Seen::Seen;
  void onVrfStatus(Kel::Name const& n) override { note("vrfStatus", n, o().vrfStatusIter()); }
};
struct MonStatusSeen : Seen<Arp::MonitoredNexthop::Status> {
  using Seen::Seen;
  void onNextHop(Arp::MonitoredNexthop::Entry const& e) override { note("nextHop", e, o().nextHopIter()); }
};
// Clients are filed by name. As with SubnetSeen, destroying the entity produces no line.
struct ClientAppsSeen : Seen<Arp::MonitoredNexthop::ClientApps> {
  using Seen::Seen;
  void onClient(Kel::Name const& n) override { note("client", n, o().clientIter()); }
};
struct RequestSeen : Seen<Arp::RibNextHop::RequestSet> {
  using Seen::Seen;
  void onRequest(Arp::RibNextHop::Entry const& e) override { note("request", e, o().requestIter()); }
};
struct ResponseDirSeen : Seen<Arp::RibNextHop::ResponseDir> {
  using Seen::Seen;
  void onVrf(Kel::Name const& n) override { note("vrf", n, o().vrfIter()); }
};
// Requests and responses share the RibNextHop::Entry key type, so only the attribute word tells
// their lines apart.
struct ResponseSeen : Seen<Arp::RibNextHop::ResponseSet> {
  using Seen::Seen;
  void onResponse(Arp::RibNextHop::Entry const& e) override { note("response", e, o().responseIter()); }
};

}  // namespace ArpTest
