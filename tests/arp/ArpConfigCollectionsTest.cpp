// The collection rules of the ARP configuration types, written once as two scripts (value
// collections, instantiating collections) and run over each of the nineteen collections.
// A driver works one collection of one owner through small numbers: key i, value variant j;
// what the owner's reactor hears is read from the shared log.
#include "ArpConfigTestSupport.h"

#include <KelTest/Fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace ArpTest;

namespace {

// Streams the value through its own operator<<, with bools spelt as words, so one script can
// compare bools, numbers and whole entries as text. Expected and actual values both pass through
// here, so the exact format does not matter as long as two different values print differently.
template <class V>
std::string valueText(V const& v) {
  std::ostringstream os;
  os << std::boolalpha << v;
  return os.str();
}

// Walks forward from it with nothing but operator== on the keys, which suits address, interface,
// prefix and entry keys alike. When k is absent the result is an iterator that is no longer valid,
// so a caller that goes on to read its key must know that k is present.
template <class It, class K>
It seek(It it, K const& k) {
  while (it.valid() && !(it.key() == k)) ++it;
  return it;
}

// An owner and whatever holds it in place (its root, when it is a member).
template <class O>
struct Held {
  // Declared before owner, so it is destroyed after it: the reference to the inner object goes
  // first and the root that holds the tree goes last.
  Kel::Ptr<Kel::Entity> root;
  Kel::Ptr<O> owner;
};

// Type-free face of one collection. Keys and variants go in as small ints and results come out as
// text, which is what lets a single list of steps serve collections whose key and value types have
// nothing in common.
class Driver {
 public:
  // Needed because the tests own drivers through a unique_ptr to a base class and delete them that
  // way.
  virtual ~Driver() = default;
  virtual Kel::Entity const& owner() const = 0;
  virtual std::string key(int i) const = 0;
  // The scripts expect insertion order, not key order: once key 3 is in and key 1 is added again,
  // the text is key 3 followed by key 1.
  virtual std::string keys() const = 0;  // in iteration order
  // Adds one more reactor to the owner and may be called repeatedly. The log must outlive the
  // driver, which keeps the reactors, and tag tells their lines apart when several share that log.
  virtual void watch(Log* log, std::string const& tag, bool throws) = 0;
  virtual std::string del(int i) = 0;
  // The iterator form at key i (0: an iterator on no member): what it removed, then where the
  // iterator stands and where it goes next.
  virtual std::string delAt(int i) = 0;
  virtual void delAll() = 0;
  virtual void notify(int i) = 0;
};

// Driver for collections that hold plain values. Variant j picks one of two values for a key, so a
// script can tell an equal store from a changed one.
class ValueDriver : public Driver {
 public:
  virtual void put(int i, int j) = 0;
  virtual std::string read(int i) const = 0;
  virtual std::string make(int i, int j) = 0;  // the entry newX stands on, "<key>=<value>"
  virtual std::string value(int i, int j) const = 0;
  // The text of a default-made value, which is what a delete that finds nothing has to return.
  virtual std::string absent() const = 0;
};

// Driver for collections that make their own member objects. Its operations return a description
// that includes the object's number, and a first sighting assigns that number, so even read()
// alters the driver and the order of calls decides the numbers.
class InstDriver : public Driver {
 public:
  virtual std::string put(int i) = 0;
  virtual std::string read(int i) = 0;
  virtual std::string make(int i) = 0;
  virtual std::string fill(int i) = 0;  // puts something into member i
  // How member i reads: the n-th member object the driver has seen, attached or detached,
  // with or without the contents fill() put there.
  virtual std::string member(int i, int n, bool attached, bool full) const = 0;
};

// The shared half of both drivers, over a case C naming the owner, its reactor and the
// collection's operations.
template <class C, class Base>
class DriverOf : public Base {
 public:
  using Owner = typename C::Owner;
  // A fresh owner is built for each driver, so no contents, counters or reactors carry over from
  // one test to the next.
  DriverOf() : held_(C::owner()) {}
  Kel::Entity const& owner() const override { return *held_.owner; }
  std::string key(int i) const override { return keyText(C::key(i)); }
  std::string keys() const override {
    std::string out;
    // Collects the keys through the iterator and not by keyed reads, because keyed reads of an
    // instantiating collection move the read count that the steps check.
    for (auto it = C::iter(o()); it.valid(); ++it) out += (out.empty() ? "" : " ") + keyText(it.key());
    return out;
  }
  void watch(Log* log, std::string const& tag, bool throws) override {
    // The reactor is bound to the owner on construction. Whether it throws is set before any
    // change can reach it, and seen_ then keeps a reference for the life of the driver.
    Kel::Ptr<typename C::Seen> s = new typename C::Seen(held_.owner.ptr(), log, tag);
    s->throwsIs(throws);
    seen_.push_back(s);
  }
  // Hands the delete's result to text(), where the two derived drivers differ: one prints a value,
  // the other describes a member object.
  std::string del(int i) override { return text(C::del(o(), C::key(i))); }
  std::string delAt(int i) override {
    // Default-made, so with i of 0 it stands on no member and goes to the delete as it is.
    decltype(C::iter(o())) it;
    if (i) it = seek(C::iter(o()), C::key(i));
    // The same C::del as the keyed form: its key parameter is generic, so passing an iterator
    // selects the collection's iterator overload.
    std::string out = text(C::del(o(), it));
    // Returns before the key is read, since an iterator on no member has none to show.
    if (!i) return out;
    // Reads the key after the removal, which checks that the iterator still stands on the removed
    // place. With keys 2 and 3, delAt(2) gives the removed value, "at" key 2, "then" key 3;
    // removing the last key ends in "end". Key i must be present.
    out += " at " + keyText(it.key());
    ++it;
    return out + " then " + (it.valid() ? keyText(it.key()) : "end");
  }
  void delAll() override { C::delAll(o()); }
  void notify(int i) override { C::notify(o(), C::key(i)); }

 protected:
  // Gives a mutable owner from a const method, because constness stops at the pointer. The const
  // reads and the changing calls can therefore share it.
  Owner& o() const { return *held_.owner; }
  // The parameter type is whatever the keyed delete returns. The derived classes spell it as the
  // value type or as a pointer to the member, so their overrides compile only while the delete
  // really returns that type.
  virtual std::string text(decltype(C::del(std::declval<Owner&>(), C::key(1))) const& v) = 0;

  // Stands before seen_ so that destruction, which runs in reverse, releases the reactors before
  // the owner they watch.
  Held<Owner> held_;
  std::vector<Kel::Ptr<typename C::Seen>> seen_;
};

// Fills in the value half. A case supplies value(i, j), and the same function yields both what is
// stored and what the script expects to read back.
template <class C>
class ValueDriverOf : public DriverOf<C, ValueDriver> {
 public:
  using typename DriverOf<C, ValueDriver>::Owner;
  void put(int i, int j) override { C::put(this->o(), i, j); }
  std::string read(int i) const override { return valueText(C::read(this->o(), C::key(i))); }
  std::string make(int i, int j) override {
    // newX returns an iterator on the entry it made; key and value are read through it, so the
    // result shows where that iterator stands and not just what was passed in.
    auto it = C::make(this->o(), i, j);
    return keyText(it.key()) + "=" + valueText(it.value());
  }
  std::string value(int i, int j) const override { return valueText(C::value(i, j)); }
  // Value-initialises the type that C::value returns: false for the bool collections, 0 for the
  // number and a default-made entry for the rest.
  std::string absent() const override { return valueText(decltype(C::value(1, 1))()); }

 private:
  std::string text(decltype(C::value(1, 1)) const& v) override { return valueText(v); }
};

// Fills in the member half. Results pass through describe(), while member() builds the expected
// text in the same layout; a change to one layout has to be made in the other as well.
template <class C>
class InstDriverOf : public DriverOf<C, InstDriver> {
 public:
  using Member = typename C::Member;
  // Lets go of the remembered members before the base part releases the reactors and the owner.
  ~InstDriverOf() override { known_.clear(); }
  std::string put(int i) override { return describe(C::put(this->o(), C::key(i))); }
  std::string read(int i) override { return describe(C::read(this->o(), C::key(i))); }
  std::string make(int i) override { return describe(C::make(this->o(), C::key(i))); }
  std::string fill(int i) override {
    // Goes through the keyed read, which costs the owner one read; the script's step for filling a
    // member expects exactly that. The member must exist, since the pointer is dereferenced
    // without a test.
    Kel::Ptr<Member> m = C::read(this->o(), C::key(i));
    C::fill(*m);
    return describe(m);
  }
  std::string member(int i, int n, bool attached, bool full) const override {
    // Builds the expectation from numbers alone and touches no object. For the second vrf member
    // seen, attached and filled, under key 1 of the ConfigVrf case, the tail reads
    // "parent=owner@259 #2 full". The key appears between the quotes only where the case says its
    // members are named.
    return this->key(i) + " name='" + (C::named ? this->key(i) : "") + "' parent=" +
           (attached ? "owner@" + std::to_string(C::id) : "none") + " #" + std::to_string(n) + (full ? " full" : "");
  }

 private:
  std::string text(Kel::Ptr<Member> const& m) override { return describe(m); }
  // Finds the object by address among those already seen, or appends it, and prints its place
  // counted from 1. The parent must be this very owner to print as "owner@" with the attribute
  // identifier; a different parent prints "other", so adoption by the wrong object shows up as a
  // mismatch.
  std::string describe(Kel::Ptr<Member> const& m) {
    if (!m) return "null";
    size_t n = 0;
    while (n < known_.size() && known_[n] != m) ++n;
    if (n == known_.size()) known_.push_back(m);
    Kel::Entity const* p = m->parent();
    std::string parent = p == &this->o() ? "owner@" + std::to_string(m->parentAttrId()) : p ? "other" : "none";
    return keyText(C::memberKey(*m)) + " name='" + m->name() + "' parent=" + parent + " #" + std::to_string(n + 1) +
           (C::filled(*m) ? " full" : "");
  }
  // Holding references and not bare addresses keeps a deleted member's memory from being reused.
  // Otherwise a member made later under the same key could land at the old address and pass for
  // the old object.
  std::vector<Kel::Ptr<Member>> known_;  // identity: the n-th object seen
};

// The generated operations every collection `x` has under its own name.
#define ARP_COLL_OPS(x)                                                 \
  static auto read(Owner const& o, auto const& k) { return o.x(k); }   \
  static auto del(Owner& o, auto const& k) { return o.x##Del(k); }     \
  static void delAll(Owner& o) { o.x##DelAll(); }                      \
  static void notify(Owner& o, auto const& k) { o.x##Notify(k); }      \
  static auto iter(Owner const& o) { return o.x##Iter(); }

// Adds i to a fixed base, so small numbers give neighbouring, distinct addresses.
Orvan::IpAddr v4(int i) { return Orvan::IpAddr(0x0A000000u + U32(i)); }
// The decimal digits of i are parsed as a hexadecimal group: the result equals i only up to 9,
// though different numbers still give different addresses.
Orvan::Ip6Addr v6(int i) { return ip6(("2001:db8::" + std::to_string(i)).c_str()); }
// Only the last part varies, so variants 1 and 2 differ and neither is a default-made address.
Orvan::EthAddr macOf(int j) { return Orvan::EthAddr(0x0200, 0, U16(j)); }
Orvan::IntfId eth(int i) { return intf(("Ethernet3/" + std::to_string(i)).c_str()); }
Kel::Name nameOf(char const* what, int i) { return what + std::to_string(i); }
// The scalar values: variant 1 is the type's default, so that removing it shows a removal
// that returns what an absent key gives.
bool flag(int j) { return j == 2; }
// The scripts need just two things from this: variant 1 equals U32(), and variant 2 differs from
// it.
U32 number(int j) { return j == 2 ? 6 : 0; }

template <class O>
Held<O> alone(Kel::Ptr<O> o) {
  // The owner stands in no tree here, so the same object fills both places.
  return {o, o};
}

// ---- value collections

struct InputIpv6 {
  using Owner = Arp::ArpInputVrfConfig;
  using Seen = InputVrfConfigSeen;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::ArpInputConfig> root = Arp::arpInputConfigFactory("config");
    // Takes the member that a new root already has, by a plain read. It has to be there, because
    // o() dereferences the owner without a test.
    return {root, root->vrf("default")};
  }
  // The interface stays fixed and the address alone tells the keys apart.
  static Arp::NeighborEntryKey key(int i) { return {v6(i), eth(1)}; }
  static Arp::NeighborEntryConfigInput value(int i, int j) { return {key(i), macOf(j), U8(j)}; }
  // The entry carries its own key, so the setter takes one argument. Collections of bools and
  // numbers take key and value separately; put() and make() hide that difference from the driver.
  static void put(Owner& o, int i, int j) { o.ipv6Is(value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newIpv6(value(i, j)); }
  // Pastes the name into the generated calls: ipv6, ipv6Del, ipv6DelAll, ipv6Notify and ipv6Iter.
  // It must follow the Owner alias, which its parameter lists use.
  ARP_COLL_OPS(ipv6)
};
struct InputIpv4 {
  using Owner = Arp::ArpInputVrfConfig;
  using Seen = InputVrfConfigSeen;
  // A free-standing owner of the same type that the case above takes from a root, so the rules are
  // run on both kinds.
  static Held<Owner> owner() { return alone(Arp::arpInputVrfConfigFactory("red")); }
  static Orvan::IpAddr key(int i) { return v4(i); }
  static Arp::ArpEntryInput value(int i, int j) { return {key(i), macOf(j), U8(j)}; }
  static void put(Owner& o, int i, int j) { o.ipv4Is(value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newIpv4(value(i, j)); }
  ARP_COLL_OPS(ipv4)
};
struct StaticArp {
  using Owner = Arp::StaticArpIntfStatus;
  using Seen = StaticArpSeen;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::ArpInputStatus> root = Arp::arpInputStatusFactory("status");
    // Here the last step is find-or-create: it makes the interface's member and returns it as the
    // owner under test.
    return {root, root->vrf("default")->ipv4Is(eth(1))};
  }
  static Orvan::IpAddr key(int i) { return v4(i); }
  static Arp::ArpEntry value(int i, int j) { return {key(i), macOf(j)}; }
  static void put(Owner& o, int i, int j) { o.staticArpIs(value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newStaticArp(value(i, j)); }
  ARP_COLL_OPS(staticArp)
};
struct StaticNeighbor {
  using Owner = Arp::StaticNeighborIntfStatus;
  using Seen = StaticNeighborSeen;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::ArpInputVrfStatus> root = Arp::arpInputVrfStatusFactory("red");
    return {root, root->ipv6Is(eth(1))};
  }
  static Orvan::Ip6Addr key(int i) { return v6(i); }
  static Arp::NeighborEntry value(int i, int j) { return {key(i), macOf(j)}; }
  static void put(Owner& o, int i, int j) { o.staticNeighborIs(value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newStaticNeighbor(value(i, j)); }
  ARP_COLL_OPS(staticNeighbor)
};
struct IpAddrs {
  using Owner = Arp::VirtualSubnetStatus;
  using Seen = SubnetSeen;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::ArpVirtualSubnetStatusDir> root = Arp::arpVirtualSubnetStatusDirFactory("vs");
    // The owner sits two levels below the root, and each level is made on the way down. Keys 1 to
    // 3 used by the script lie inside this subnet.
    return {root, root->virtualSubnetIntfStatusIs(eth(1))->virtualSubnetIs(Orvan::Prefix(v4(0), 24))};
  }
  static Orvan::IpAddr key(int i) { return v4(i); }
  // The key plays no part in a scalar value; the parameter is kept so that all cases offer the
  // same value(i, j).
  static bool value(int, int j) { return flag(j); }
  static void put(Owner& o, int i, int j) { o.ipAddrsIs(key(i), value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newIpAddrs(key(i), value(i, j)); }
  ARP_COLL_OPS(ipAddrs)
};
struct MonitoredInput {
  using Owner = Arp::MonitoredNexthop::Input::Status;
  using Seen = MonInputSeen;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::MonitoredNexthop::Input::VrfStatusDir> root = Arp::MonitoredNexthop::Input::vrfStatusDirFactory("in");
    return {root, root->vrfStatusIs("red")};
  }
  static Arp::MonitoredNexthop::Entry key(int i) { return {Orvan::IpGenAddr(v4(i)), eth(1)}; }
  static bool value(int, int j) { return flag(j); }
  static void put(Owner& o, int i, int j) { o.nextHopIs(key(i), value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newNextHop(key(i), value(i, j)); }
  ARP_COLL_OPS(nextHop)
};
struct Client {
  using Owner = Arp::MonitoredNexthop::ClientApps;
  using Seen = ClientAppsSeen;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::MonitoredNexthop::VrfStatusDir> root = Arp::MonitoredNexthop::vrfStatusDirFactory("mon");
    // The owner is the set of clients of one next hop, reached through a vrf and then a next-hop
    // entry, both created by these calls.
    return {root, root->vrfStatusIs("red")->nextHopIs({Orvan::IpGenAddr(v4(1)), eth(1)})};
  }
  static Kel::Name key(int i) { return nameOf("client", i); }
  static bool value(int, int j) { return flag(j); }
  static void put(Owner& o, int i, int j) { o.clientIs(key(i), value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newClient(key(i), value(i, j)); }
  ARP_COLL_OPS(client)
};
struct Request {
  using Owner = Arp::RibNextHop::RequestSet;
  using Seen = RequestSeen;
  static Held<Owner> owner() { return alone(Arp::RibNextHop::requestSetFactory("rib")); }
  static Arp::RibNextHop::Entry key(int i) { return {Orvan::IpGenAddr(v6(i)), eth(2)}; }
  // The one collection of numbers: its default is 0 where the bool collections have false.
  static U32 value(int, int j) { return number(j); }
  static void put(Owner& o, int i, int j) { o.requestIs(key(i), value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newRequest(key(i), value(i, j)); }
  ARP_COLL_OPS(request)
};
struct Response {
  using Owner = Arp::RibNextHop::ResponseSet;
  using Seen = ResponseSeen;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::RibNextHop::ResponseDir> root = Arp::RibNextHop::responseDirFactory("rib");
    return {root, root->vrfIs("red")};
  }
  static Arp::RibNextHop::Entry key(int i) { return {Orvan::IpGenAddr(v4(i)), eth(2)}; }
  static bool value(int, int j) { return flag(j); }
  static void put(Owner& o, int i, int j) { o.responseIs(key(i), value(i, j)); }
  static auto make(Owner& o, int i, int j) { return o.newResponse(key(i), value(i, j)); }
  ARP_COLL_OPS(response)
};

// ---- instantiating collections; the script starts from an empty collection, so the input
// roots give up their "default" first.

struct ConfigVrf {
  using Owner = Arp::ArpInputConfig;
  using Member = Arp::ArpInputVrfConfig;
  using Seen = InputConfigSeen;
  // The collection's attribute identifier. It is expected twice: as the members' parentAttrId()
  // and in the line logged when a handler throws.
  static constexpr Kel::AttributeId id = 259;
  static constexpr bool named = true;
  static Held<Owner> owner() {
    Kel::Ptr<Owner> o = Arp::arpInputConfigFactory("config");
    // Runs before a reactor is attached, so nobody hears it. It may move the owner's counters,
    // which does no harm because run() compares differences.
    o->vrfDelAll();
    return alone(o);
  }
  static Kel::Name key(int i) { return nameOf("vrf", i); }
  static auto put(Owner& o, Kel::Name const& k) { return o.vrfIs(k); }
  static auto make(Owner& o, Kel::Name const& k) { return o.newVrf(k); }
  static Kel::Name memberKey(Member const& m) { return m.name(); }
  // Changes the member, not the owner: the script expects the owner's change count to stand still
  // while this runs.
  static void fill(Member& m) { m.ipv4Is({v4(1), macOf(1), 1}); }
  static bool filled(Member const& m) { return m.ipv4s() > 0; }
  ARP_COLL_OPS(vrf)
};
struct StatusVrf {
  using Owner = Arp::ArpInputStatus;
  using Member = Arp::ArpInputVrfStatus;
  using Seen = InputStatusSeen;
  static constexpr Kel::AttributeId id = 258;
  static constexpr bool named = true;
  static Held<Owner> owner() {
    Kel::Ptr<Owner> o = Arp::arpInputStatusFactory("status");
    o->vrfDelAll();
    return alone(o);
  }
  static Kel::Name key(int i) { return nameOf("vrf", i); }
  static auto put(Owner& o, Kel::Name const& k) { return o.vrfIs(k); }
  static auto make(Owner& o, Kel::Name const& k) { return o.newVrf(k); }
  static Kel::Name memberKey(Member const& m) { return m.name(); }
  // The contents may themselves be a made object, as here; filled() just asks whether the member's
  // own collection has something in it.
  static void fill(Member& m) { m.ipv4Is(eth(1)); }
  static bool filled(Member const& m) { return m.ipv4s() > 0; }
  ARP_COLL_OPS(vrf)
};
struct VrfStatusIpv6 {
  using Owner = Arp::ArpInputVrfStatus;
  using Member = Arp::StaticNeighborIntfStatus;
  using Seen = InputVrfStatusSeen;
  static constexpr Kel::AttributeId id = 258;
  static constexpr bool named = false;
  static Held<Owner> owner() { return alone(Arp::arpInputVrfStatusFactory("red")); }
  static Orvan::IntfId key(int i) { return eth(i); }
  static auto put(Owner& o, Orvan::IntfId k) { return o.ipv6Is(k); }
  static auto make(Owner& o, Orvan::IntfId k) { return o.newIpv6(k); }
  static Orvan::IntfId memberKey(Member const& m) { return m.intfId(); }
  static void fill(Member& m) { m.staticNeighborIs({v6(1), macOf(1)}); }
  static bool filled(Member const& m) { return m.staticNeighbors() > 0; }
  ARP_COLL_OPS(ipv6)
};
struct VrfStatusIpv4 {
  using Owner = Arp::ArpInputVrfStatus;
  using Member = Arp::StaticArpIntfStatus;
  using Seen = InputVrfStatusSeen;
  static constexpr Kel::AttributeId id = 259;
  static constexpr bool named = false;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::ArpInputStatus> root = Arp::arpInputStatusFactory("status");
    // The "default" vrf of a root serves as owner here, while the ipv6 case above works on a vrf
    // that stands alone. That member is itself the owner, so it stays, unlike in the two vrf
    // cases.
    return {root, root->vrf("default")};
  }
  static Orvan::IntfId key(int i) { return eth(i); }
  static auto put(Owner& o, Orvan::IntfId k) { return o.ipv4Is(k); }
  static auto make(Owner& o, Orvan::IntfId k) { return o.newIpv4(k); }
  static Orvan::IntfId memberKey(Member const& m) { return m.intfId(); }
  static void fill(Member& m) { m.staticArpIs({v4(1), macOf(1)}); }
  static bool filled(Member const& m) { return m.staticArps() > 0; }
  ARP_COLL_OPS(ipv4)
};
struct SubnetIntf {
  using Owner = Arp::ArpVirtualSubnetStatusDir;
  using Member = Arp::ArpVirtualSubnetIntfStatus;
  using Seen = SubnetDirSeen;
  static constexpr Kel::AttributeId id = 259;
  static constexpr bool named = false;
  static Held<Owner> owner() { return alone(Arp::arpVirtualSubnetStatusDirFactory("vs")); }
  static Orvan::IntfId key(int i) { return eth(i); }
  static auto put(Owner& o, Orvan::IntfId k) { return o.virtualSubnetIntfStatusIs(k); }
  static auto make(Owner& o, Orvan::IntfId k) { return o.newVirtualSubnetIntfStatus(k); }
  static Orvan::IntfId memberKey(Member const& m) { return m.intfId(); }
  static void fill(Member& m) { m.virtualSubnetIs(Orvan::Prefix(v4(0), 24)); }
  static bool filled(Member const& m) { return m.virtualSubnets() > 0; }
  ARP_COLL_OPS(virtualSubnetIntfStatus)
};
struct Subnet {
  using Owner = Arp::ArpVirtualSubnetIntfStatus;
  using Member = Arp::VirtualSubnetStatus;
  using Seen = SubnetIntfSeen;
  static constexpr Kel::AttributeId id = 259;
  static constexpr bool named = false;
  static Held<Owner> owner() {
    Kel::Ptr<Arp::ArpVirtualSubnetStatusDir> root = Arp::arpVirtualSubnetStatusDirFactory("vs");
    return {root, root->virtualSubnetIntfStatusIs(eth(1))};
  }
  // Shifts i above the 16 host bits, so key(2) is 0x0A020000 with length 16. Adding i at the
  // bottom would put the three keys in one and the same /16 network.
  static Orvan::Prefix key(int i) { return Orvan::Prefix(Orvan::IpAddr(0x0A000000u + (U32(i) << 16)), 16); }
  static auto put(Owner& o, Orvan::Prefix const& k) { return o.virtualSubnetIs(k); }
  static auto make(Owner& o, Orvan::Prefix const& k) { return o.newVirtualSubnet(k); }
  static Orvan::Prefix memberKey(Member const& m) { return m.subnet(); }
  static void fill(Member& m) { m.ipAddrsIs(v4(1), true); }
  static bool filled(Member const& m) { return m.ipAddrsCount() > 0; }
  ARP_COLL_OPS(virtualSubnet)
};
struct MonitoredInputVrf {
  using Owner = Arp::MonitoredNexthop::Input::VrfStatusDir;
  using Member = Arp::MonitoredNexthop::Input::Status;
  using Seen = MonInputDirSeen;
  static constexpr Kel::AttributeId id = 258;
  static constexpr bool named = true;
  static Held<Owner> owner() { return alone(Arp::MonitoredNexthop::Input::vrfStatusDirFactory("in")); }
  static Kel::Name key(int i) { return nameOf("vrf", i); }
  static auto put(Owner& o, Kel::Name const& k) { return o.vrfStatusIs(k); }
  static auto make(Owner& o, Kel::Name const& k) { return o.newVrfStatus(k); }
  static Kel::Name memberKey(Member const& m) { return m.name(); }
  static void fill(Member& m) { m.nextHopIs({Orvan::IpGenAddr(v4(1)), eth(1)}, true); }
  static bool filled(Member const& m) { return m.nextHops() > 0; }
  ARP_COLL_OPS(vrfStatus)
};
struct MonitoredVrf {
  using Owner = Arp::MonitoredNexthop::VrfStatusDir;
  using Member = Arp::MonitoredNexthop::Status;
  using Seen = MonDirSeen;
  static constexpr Kel::AttributeId id = 258;
  static constexpr bool named = true;
  static Held<Owner> owner() { return alone(Arp::MonitoredNexthop::vrfStatusDirFactory("mon")); }
  static Kel::Name key(int i) { return nameOf("vrf", i); }
  static auto put(Owner& o, Kel::Name const& k) { return o.vrfStatusIs(k); }
  static auto make(Owner& o, Kel::Name const& k) { return o.newVrfStatus(k); }
  static Kel::Name memberKey(Member const& m) { return m.name(); }
  static void fill(Member& m) { m.nextHopIs({Orvan::IpGenAddr(v4(1)), eth(1)}); }
  static bool filled(Member const& m) { return m.nextHops() > 0; }
  ARP_COLL_OPS(vrfStatus)
};
struct MonitoredNextHop {
  using Owner = Arp::MonitoredNexthop::Status;
  using Member = Arp::MonitoredNexthop::ClientApps;
  using Seen = MonStatusSeen;
  static constexpr Kel::AttributeId id = 258;
  static constexpr bool named = false;
  static Held<Owner> owner() { return alone(Arp::MonitoredNexthop::statusFactory("red")); }
  // Uses IPv6 next hops as keys, while fill() in the vrf case above stores an IPv4 one in the same
  // kind of entry.
  static Arp::MonitoredNexthop::Entry key(int i) { return {Orvan::IpGenAddr(v6(i)), eth(1)}; }
  static auto put(Owner& o, Arp::MonitoredNexthop::Entry const& k) { return o.nextHopIs(k); }
  static auto make(Owner& o, Arp::MonitoredNexthop::Entry const& k) { return o.newNextHop(k); }
  static Arp::MonitoredNexthop::Entry memberKey(Member const& m) { return m.entry(); }
  static void fill(Member& m) { m.clientIs("bgp", true); }
  static bool filled(Member const& m) { return m.clients() > 0; }
  ARP_COLL_OPS(nextHop)
};
struct ResponseVrf {
  using Owner = Arp::RibNextHop::ResponseDir;
  using Member = Arp::RibNextHop::ResponseSet;
  using Seen = ResponseDirSeen;
  static constexpr Kel::AttributeId id = 258;
  static constexpr bool named = true;
  static Held<Owner> owner() { return alone(Arp::RibNextHop::responseDirFactory("rib")); }
  static Kel::Name key(int i) { return nameOf("vrf", i); }
  static auto put(Owner& o, Kel::Name const& k) { return o.vrfIs(k); }
  static auto make(Owner& o, Kel::Name const& k) { return o.newVrf(k); }
  static Kel::Name memberKey(Member const& m) { return m.name(); }
  static void fill(Member& m) { m.responseIs({Orvan::IpGenAddr(v4(1)), eth(1)}, true); }
  static bool filled(Member const& m) { return m.responses() > 0; }
  ARP_COLL_OPS(vrf)
};

#undef ARP_COLL_OPS

// One row of a parameter table. It holds a factory and not a driver, because the tables are built
// during static initialisation and a test must get an owner of its own.
template <class D>
struct Case {
  // Becomes the last part of the test's name, so it must be unique within its table and use only
  // letters, digits and underscores.
  char const* name;  // the owner type and the collection
  // Must match the reactor's own wording exactly, since told() builds the expected lines from it.
  char const* attr;  // what its reactor logs
  Kel::AttributeId id;
  std::function<std::unique_ptr<D>()> driver;
};
using ValueCase = Case<ValueDriver>;
using InstCase = Case<InstDriver>;

// The identifier is passed in because the value cases have no id member; it is needed only for the
// line a throwing handler leaves in the log.
template <class C>
ValueCase valueCase(char const* name, char const* attr, Kel::AttributeId id) {
  return {name, attr, id, [] { return std::make_unique<ValueDriverOf<C>>(); }};
}
// Takes the identifier from the case itself, which also uses it for the parent text, so the two
// expectations cannot drift apart.
template <class C>
InstCase instCase(char const* name, char const* attr) {
  return {name, attr, C::id, [] { return std::make_unique<InstDriverOf<C>>(); }};
}

// A new value collection needs a case struct and a row here; the script then runs over it without
// further code.
std::vector<ValueCase> const valueCases = {
    valueCase<InputIpv6>("ArpInputVrfConfig_ipv6", "ipv6", 258),
    valueCase<InputIpv4>("ArpInputVrfConfig_ipv4", "ipv4", 259),
    valueCase<StaticArp>("StaticArpIntfStatus_staticArp", "staticArp", 259),
    valueCase<StaticNeighbor>("StaticNeighborIntfStatus_staticNeighbor", "staticNeighbor", 259),
    valueCase<IpAddrs>("VirtualSubnetStatus_ipAddrs", "ipAddrs", 260),
    valueCase<MonitoredInput>("MonitoredNexthop_Input_Status_nextHop", "nextHop", 258),
    valueCase<Client>("MonitoredNexthop_ClientApps_client", "client", 259),
    valueCase<Request>("RibNextHop_RequestSet_request", "request", 258),
    valueCase<Response>("RibNextHop_ResponseSet_response", "response", 258),
};

std::vector<InstCase> const instCases = {
    instCase<ConfigVrf>("ArpInputConfig_vrf", "vrf"),
    instCase<StatusVrf>("ArpInputStatus_vrf", "vrf"),
    instCase<VrfStatusIpv6>("ArpInputVrfStatus_ipv6", "ipv6"),
    instCase<VrfStatusIpv4>("ArpInputVrfStatus_ipv4", "ipv4"),
    instCase<SubnetIntf>("ArpVirtualSubnetStatusDir_virtualSubnetIntfStatus", "virtualSubnetIntfStatus"),
    instCase<Subnet>("ArpVirtualSubnetIntfStatus_virtualSubnet", "virtualSubnet"),
    instCase<MonitoredInputVrf>("MonitoredNexthop_Input_VrfStatusDir_vrfStatus", "vrfStatus"),
    instCase<MonitoredVrf>("MonitoredNexthop_VrfStatusDir_vrfStatus", "vrfStatus"),
    instCase<MonitoredNextHop>("MonitoredNexthop_Status_nextHop", "nextHop"),
    instCase<ResponseVrf>("RibNextHop_ResponseDir_vrf", "vrf"),
};

// One step: what it does and returns, what the reactor hears, how the owner's counts move.
struct Step {
  char const* name;
  // Called once, between two readings of the counters, so whatever it does on the owner counts
  // towards changes and reads.
  std::function<std::string()> act;
  // Worked out while the list is being built, before the first step runs. It may therefore use
  // key(), value() and member(), but nothing that depends on the collection's state at that step.
  std::string result;
  Log told;
  // The expected rise of the owner's version() over this step, not a running total.
  U64 changes;
  // Left out in rows that expect no read; keyed reads and fill() of an instantiating collection
  // give 1.
  U64 reads = 0;
};

template <class D>
class CollectionTest : public KelTest::PlatformTest, public ::testing::WithParamInterface<Case<D>> {
 protected:
  // Counted from after the fixture's own set-up, which makes the loop's first objects.
  void SetUp() override {
    KelTest::PlatformTest::SetUp();
    // live_ starts before the driver is made and ends after it is gone, so the owner, its members
    // and the reactors come and go entirely within its lifetime.
    live_.emplace();
    d_ = this->GetParam().driver();
  }
  void TearDown() override {
    // Must come before live_.reset(), or the driver's objects would still exist when the count
    // ends.
    d_.reset();
    live_.reset();
    KelTest::PlatformTest::TearDown();
  }
  // "<attr> <key i> in|out" for each (i, in) given.
  Log told(std::vector<std::pair<int, bool>> const& heard, std::string const& tag = "") const {
    Log out;
    // Keeps the order given, which is the order the reactor must hear. For the client collection,
    // {3, false} and {1, false} give "client", key 3, "out" and then "client", key 1, "out".
    for (auto const& [i, in] : heard) out.push_back(tag + this->GetParam().attr + " " + d_->key(i) + (in ? " in" : " out"));
    return out;
  }
  // Steps share one owner, so each starts from what the one before left. The log is cleared and
  // both counters are read just before the action. The checks do not stop the run, so after a
  // failed step the later ones may fail merely as a result.
  void run(std::vector<Step> const& steps) {
    for (Step const& s : steps) {
      SCOPED_TRACE(s.name);
      log_.clear();
      U64 const changes = d_->owner().version();
      U64 const reads = d_->owner().readCount();
      EXPECT_EQ(s.act(), s.result);
      EXPECT_EQ(log_, s.told);
      // Both counters run on for the owner's whole life, including its set-up, hence the
      // difference.
      EXPECT_EQ(d_->owner().version() - changes, s.changes);
      EXPECT_EQ(d_->owner().readCount() - reads, s.reads);
    }
  }
  // A handler that throws: its reactor hears the collection's identifier, the next reactor
  // is still called, and the change stays.
  void throwingHandler(std::function<void()> const& change, std::string const& stays) {
    // The thrower is attached first, so hearing "b: " afterwards proves that its exception did not
    // cut the round short. For the request collection the log is "a: " with key 1 in, "a:
    // exception 258", then "b: " with key 1 in.
    d_->watch(&log_, "a: ", true);
    d_->watch(&log_, "b: ", false);
    // The exception must not come out of this call; if it did, the checks below would not be
    // reached.
    change();
    Log const expected = {told({{1, true}}, "a: ")[0], "a: exception " + std::to_string(this->GetParam().id),
                          told({{1, true}}, "b: ")[0]};
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(d_->keys(), stays);
  }

  std::optional<KelTest::LiveObjects> live_;
  // The reactors write here through a plain pointer, so it is declared before d_ and outlives the
  // driver.
  Log log_;
  std::unique_ptr<D> d_;
};

using ValueCollectionTest = CollectionTest<ValueDriver>;
using InstCollectionTest = CollectionTest<InstDriver>;

TEST_P(ValueCollectionTest, FollowsTheValueCollectionRules) {
  ValueDriver& d = *d_;
  d.watch(&log_, "", false);
  auto k = [&](int i) { return d.key(i); };
  // The keys move through 1; 1 2; 2; 2 3; 3; 3 1; none. Rows rely on what earlier rows left, so
  // inserting or reordering one means working out the later expectations again.
  std::vector<Step> const steps = {
      {"a new key is stored and told", [&] { d.put(1, 1); return d.read(1); }, d.value(1, 1), told({{1, true}}), 1},
      {"an equal value changes nothing", [&] { d.put(1, 1); return d.read(1); }, d.value(1, 1), {}, 0},
      {"a second key", [&] { d.put(2, 1); return d.keys(); }, k(1) + " " + k(2), told({{2, true}}), 1},
      {"a changed value is stored in place",
       [&] {
         // Stored first, in a statement of its own, and read afterwards. Key 1 still comes before
         // key 2 in the result, which shows that the entry was changed and not removed and added
         // again.
         d.put(1, 2);
         return d.read(1) + " | " + d.keys();
       },
       d.value(1, 2) + " | " + k(1) + " " + k(2), told({{1, true}}), 1},
      {"deleting an absent key gives the default and changes nothing", [&] { return d.del(3); }, d.absent(), {}, 0},
      {"a delete tells after the removal", [&] { return d.del(1); }, d.value(1, 2), told({{1, false}}), 1},
      {"a third key", [&] { d.put(3, 2); return d.keys(); }, k(2) + " " + k(3), told({{3, true}}), 1},
      {"the iterator form removes and leaves the iterator in place", [&] { return d.delAt(2); },
       d.value(2, 1) + " at " + k(2) + " then " + k(3), told({{2, false}}), 1},
      {"the iterator form on no member gives the default", [&] { return d.delAt(0); }, d.absent(), {}, 0},
      {"newX neither counts nor tells",
       [&] {
         // Kept apart from the call to keys(): within one sum the two operands could be evaluated
         // in either order, and the keys might be listed before the entry exists.
         std::string const made = d.make(1, 1);
         return made + " | " + d.keys();
       },
       k(1) + "=" + d.value(1, 1) + " | " + k(3) + " " + k(1), {}, 0},
      {"notify tells and changes nothing", [&] { d.notify(1); return d.read(1); }, d.value(1, 1), told({{1, true}}), 0},
      {"DelAll tells each member", [&] { d.delAll(); return d.keys(); }, "", told({{3, false}, {1, false}}), 2},
  };
  run(steps);
}

TEST_P(ValueCollectionTest, AThrowingHandlerIsContained) {
  // Variant 2 differs from the default in all the value cases, so the read below tells a value
  // that stayed from a key that is missing.
  throwingHandler([&] { d_->put(1, 2); }, d_->key(1));
  EXPECT_EQ(d_->read(1), d_->value(1, 2));
}

TEST_P(InstCollectionTest, FollowsTheInstantiatingCollectionRules) {
  InstDriver& d = *d_;
  d.watch(&log_, "", false);
  // Shortens the rows; full is left out where the member has no contents.
  auto m = [&](int i, int n, bool attached, bool full = false) { return d.member(i, n, attached, full); };
  // Object numbers follow first sightings: key 1 is #1, key 1 made again after its delete is #2,
  // key 2 is #3 and key 3, from newX, is #4. The second put of key 1 must still give #1, which
  // proves that the member was found and not replaced.
  std::vector<Step> const steps = {
      {"find-or-create makes the member under the owner and tells", [&] { return d.put(1); }, m(1, 1, true),
       told({{1, true}}), 1},
      {"find-or-create of a present key counts a change and tells nobody", [&] { return d.put(1); }, m(1, 1, true),
       {}, 1},
      {"a keyed read counts a read", [&] { return d.read(1); }, m(1, 1, true), {}, 0, 1},
      {"a keyed read of an absent key counts one too", [&] { return d.read(3); }, "null", {}, 0, 1},
      {"contents go into the member", [&] { return d.fill(1); }, m(1, 1, true, true), {}, 0, 1},
      {"deleting an absent key gives null and changes nothing", [&] { return d.del(3); }, "null", {}, 0},
      {"a delete tells after the removal, clears the parent and leaves the contents", [&] { return d.del(1); },
       m(1, 1, false, true), told({{1, false}}), 1},
      {"the key again makes another member", [&] { return d.put(1); }, m(1, 2, true), told({{1, true}}), 1},
      {"a second key", [&] { return d.put(2); }, m(2, 3, true), told({{2, true}}), 1},
      {"the iterator form removes and leaves the iterator in place", [&] { return d.delAt(1); },
       m(1, 2, false) + " at " + d.key(1) + " then " + d.key(2), told({{1, false}}), 1},
      {"the iterator form on no member gives null", [&] { return d.delAt(0); }, "null", {}, 0},
      {"newX neither counts nor tells, and adopts", [&] { return d.make(3); }, m(3, 4, true), {}, 0},
      {"notify tells and changes nothing", [&] { d.notify(3); return d.keys(); }, d.key(2) + " " + d.key(3),
       told({{3, true}}), 0},
      {"DelAll tells each member", [&] { d.delAll(); return d.keys(); }, "", told({{2, false}, {3, false}}), 2},
  };
  run(steps);
}

TEST_P(InstCollectionTest, AThrowingHandlerIsContained) {
  // The key list is enough here, as find-or-create takes no value that could be lost.
  throwingHandler([&] { d_->put(1); }, d_->key(1));
}

// Gives the tests readable names in place of an index; a run can then be filtered by owner type
// and collection.
template <class D>
std::string caseName(::testing::TestParamInfo<Case<D>> const& info) {
  return info.param.name;
}

// Runs both tests of the suite, the script and the throwing handler, for each row of the table.
INSTANTIATE_TEST_SUITE_P(Each, ValueCollectionTest, ::testing::ValuesIn(valueCases), caseName<ValueDriver>);
INSTANTIATE_TEST_SUITE_P(Each, InstCollectionTest, ::testing::ValuesIn(instCases), caseName<InstDriver>);

}  // namespace
