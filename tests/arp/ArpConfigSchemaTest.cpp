// The replicated interface of the ARP configuration types: each type's qualified name and
// its own attributes, names and identifiers in registration order, read back by name as
// another process finds them. A wrong order here is a silent break between processes.
#include "ArpConfigTestSupport.h"

#include <Kel/Entity.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// info holds the accessor, not its result, so building this namespace-scope table calls no
// typeInfo(); the calls come in the test body, after static initialisation.
struct Schema {
  char const* type;
  Kel::TypeInfo const& (*info)();
  // Order counts here, since the vectors are compared element by element.
  std::vector<std::pair<std::string, Kel::AttributeId>> attrs;
};

// In each row the identifiers start at 258 and rise by one, so an attribute's number follows from
// its place: "vrf" is 259 in ArpInputConfig, where "priority" comes first, but 258 in
// ArpInputStatus. Putting an attribute in the middle renumbers those after it. The two constant
// table sizes of Hardware::Status take numbers as well, 259 and 262.
std::vector<Schema> const schemas = {
    {"Arp::ArpInputConfig", &Arp::ArpInputConfig::typeInfo, {{"priority", 258}, {"vrf", 259}, {"doInit", 260}}},
    {"Arp::ArpInputVrfConfig", &Arp::ArpInputVrfConfig::typeInfo, {{"ipv6", 258}, {"ipv4", 259}}},
    {"Arp::ArpInputStatus", &Arp::ArpInputStatus::typeInfo, {{"vrf", 258}, {"doInit", 259}}},
    {"Arp::ArpInputVrfStatus", &Arp::ArpInputVrfStatus::typeInfo, {{"ipv6", 258}, {"ipv4", 259}}},
    {"Arp::StaticArpIntfStatus", &Arp::StaticArpIntfStatus::typeInfo, {{"intfId", 258}, {"staticArp", 259}}},
    {"Arp::StaticNeighborIntfStatus",
     &Arp::StaticNeighborIntfStatus::typeInfo,
     {{"intfId", 258}, {"staticNeighbor", 259}}},
    {"Arp::Hardware::Status",
     &Arp::Hardware::Status::typeInfo,
     {{"arpTableSize", 258},
      {"defaultArpTableSize", 259},
      {"arpDosRate", 260},
      {"neighborTableSize", 261},
      {"defaultNeighborTableSize", 262},
      {"neighborDosRate", 263}}},
    {"Arp::ArpVirtualSubnetStatusDir",
     &Arp::ArpVirtualSubnetStatusDir::typeInfo,
     {{"vmac", 258}, {"virtualSubnetIntfStatus", 259}}},
    {"Arp::ArpVirtualSubnetIntfStatus",
     &Arp::ArpVirtualSubnetIntfStatus::typeInfo,
     {{"intfId", 258}, {"virtualSubnet", 259}}},
    {"Arp::VirtualSubnetStatus", &Arp::VirtualSubnetStatus::typeInfo, {{"subnet", 258}, {"srcIp", 259}, {"ipAddrs", 260}}},
    {"Arp::MonitoredNexthop::Input::VrfStatusDir",
     &Arp::MonitoredNexthop::Input::VrfStatusDir::typeInfo,
     {{"vrfStatus", 258}}},
    {"Arp::MonitoredNexthop::Input::Status", &Arp::MonitoredNexthop::Input::Status::typeInfo, {{"nextHop", 258}}},
    {"Arp::MonitoredNexthop::VrfStatusDir", &Arp::MonitoredNexthop::VrfStatusDir::typeInfo, {{"vrfStatus", 258}}},
    {"Arp::MonitoredNexthop::Status", &Arp::MonitoredNexthop::Status::typeInfo, {{"nextHop", 258}}},
    {"Arp::MonitoredNexthop::ClientApps",
     &Arp::MonitoredNexthop::ClientApps::typeInfo,
     {{"entry", 258}, {"client", 259}}},
    {"Arp::RibNextHop::RequestSet", &Arp::RibNextHop::RequestSet::typeInfo, {{"request", 258}}},
    {"Arp::RibNextHop::ResponseDir", &Arp::RibNextHop::ResponseDir::typeInfo, {{"vrf", 258}}},
    {"Arp::RibNextHop::ResponseSet", &Arp::RibNextHop::ResponseSet::typeInfo, {{"response", 258}}},
};

TEST(ArpConfigSchemaTest, EveryTypeIsFoundByNameWithItsAttributesInRegistrationOrder) {
  for (Schema const& s : schemas) {
    SCOPED_TRACE(s.type);
    // The lookup comes before this loop calls s.info(), so it does not lean on that call to
    // register the type.
    Kel::TypeInfo const* t = Kel::TypeInfo::lookup(s.type);
    // An ASSERT, because t is dereferenced below; a missing type ends the test, and the rows after
    // it are not tried.
    ASSERT_NE(t, nullptr);
    // Addresses are compared: the name must lead to the very TypeInfo object the class returns,
    // not to one that merely looks alike.
    EXPECT_EQ(t, &s.info());
    EXPECT_EQ(t->base(), &Kel::Entity::typeInfo());
    std::vector<std::pair<std::string, Kel::AttributeId>> found;
    // attrs() must give the type's own attributes alone. One inherited from Kel::Entity would turn
    // up in found and break the equality.
    for (Kel::AttrInfo const& a : t->attrs()) found.emplace_back(a.name, a.id);
    EXPECT_EQ(found, s.attrs);
  }
}

// An instance reports its own type, and the members the collections make are of theirs.
TEST(ArpConfigSchemaTest, InstancesReportTheirType) {
  Kel::Ptr<Arp::ArpInputStatus> status = Arp::arpInputStatusFactory("in");
  // This relies on the status holding "default" from its creation; nothing here adds it.
  Kel::Ptr<Arp::ArpInputVrfStatus> vrf = status->vrf("default");
  Kel::Ptr<Arp::MonitoredNexthop::Status> mon = Arp::MonitoredNexthop::statusFactory("red");
  Kel::Ptr<Arp::ArpVirtualSubnetStatusDir> dir = Arp::arpVirtualSubnetStatusDirFactory("vs");
  Kel::Ptr<Arp::ArpVirtualSubnetIntfStatus> intf = dir->virtualSubnetIntfStatusIs(ArpTest::intf("Ethernet3/1"));
  struct Case {
    // The pointer's static type is the base class for every row, so a correct name can only come
    // from the object itself.
    Kel::Ptr<Kel::Entity const> e;
    char const* type;
  };
  // The ArpInputVrfConfig and ResponseSet rows take their member from a temporary root that is
  // released at the end of this declaration. The row's own Ptr keeps the member alive, so its type
  // is read after that root's handle has gone.
  std::vector<Case> const cases = {
      {status, "Arp::ArpInputStatus"},
      {vrf, "Arp::ArpInputVrfStatus"},
      {vrf->ipv4Is(ArpTest::intf("Ethernet3/1")), "Arp::StaticArpIntfStatus"},
      {vrf->ipv6Is(ArpTest::intf("Ethernet3/1")), "Arp::StaticNeighborIntfStatus"},
      {Arp::arpInputConfigFactory("c")->vrf("default"), "Arp::ArpInputVrfConfig"},
      {Arp::Hardware::statusFactory("hw"), "Arp::Hardware::Status"},
      {intf, "Arp::ArpVirtualSubnetIntfStatus"},
      {intf->virtualSubnetIs(Orvan::Prefix(ArpTest::ip("10.1.0.0"), 16)), "Arp::VirtualSubnetStatus"},
      {mon, "Arp::MonitoredNexthop::Status"},
      {mon->nextHopIs({ArpTest::gen("10.0.0.1"), ArpTest::intf("Ethernet3/1")}), "Arp::MonitoredNexthop::ClientApps"},
      {Arp::MonitoredNexthop::Input::statusFactory("red"), "Arp::MonitoredNexthop::Input::Status"},
      {Arp::MonitoredNexthop::vrfStatusDirFactory("mon"), "Arp::MonitoredNexthop::VrfStatusDir"},
      {Arp::MonitoredNexthop::Input::vrfStatusDirFactory("in"), "Arp::MonitoredNexthop::Input::VrfStatusDir"},
      {Arp::RibNextHop::responseDirFactory("rib")->vrfIs("red"), "Arp::RibNextHop::ResponseSet"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type);
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.e->fwkType().name(), c.type);
  }
}

}  // namespace
