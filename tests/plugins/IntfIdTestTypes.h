#pragma once
// The interface types of the test plug-in (kind "IntfIdModvane"). The plug-in registers them
// from its static initialiser; a program that finds no plug-in (a fuzz target run by hand)
// registers the same ones in test mode.
#include <Orvan/IntfIdDesc.h>

namespace IntfIdTestTypes {

constexpr U8 ethernet = 10;      // Ethernet3/1/4, Management1; three slash parts
constexpr U8 portChannel = 11;   // Port-Channel5, Port-Channel5.100; a dot part
constexpr U8 vlan = 12;          // Vlan1 .. Vlan4095
constexpr U8 loopback = 13;      // Loopback0; zero-based
constexpr U8 cpu = 14;           // Cpu; no parts at all
constexpr U8 tunnel = 15;        // Tunnel0, TunnelGre0, Vxlan0: one prefix inside another
constexpr U8 types[] = {ethernet, portChannel, vlan, loopback, cpu, tunnel};

inline Kel::Ptr<Orvan::IntfIdDesc> desc(U8 typeId, char const* prefix, U8 minPart, char const* shortPrefix) {
  Kel::Ptr<Orvan::IntfIdDesc> d = new Orvan::IntfIdDesc(typeId, prefix, minPart);
  if (shortPrefix) d->shortPrefixIs(shortPrefix);
  return d;
}

// The descriptors: each complete before it is registered.
inline void registerTypes(Orvan::IntfIdMgr& mgr) {
  using Orvan::IntfIdPart;
  auto eth = desc(ethernet, "Ethernet", 1, "Et");
  eth->prefixIs(1, "Management");
  eth->shortPrefixSubTypeIs(1, "Ma");
  for (U8 i = 0; i < 3; ++i) eth->partIs(i, IntfIdPart(8, false, "/"));
  mgr.intfIdDescIs(eth);

  auto po = desc(portChannel, "Port-Channel", 1, "Po");
  po->partIs(0, IntfIdPart(20, false, "."));
  po->partIs(1, IntfIdPart(16, false, "/"));
  mgr.intfIdDescIs(po);

  auto vl = desc(vlan, "Vlan", 1, "Vl");
  vl->partIs(0, IntfIdPart(12, false, "/"));
  mgr.intfIdDescIs(vl);

  auto lo = desc(loopback, "Loopback", 1, "Lo");
  lo->partIs(0, IntfIdPart(16, true, "/"));
  mgr.intfIdDescIs(lo);

  mgr.intfIdDescIs(desc(cpu, "Cpu", 0, nullptr));

  auto tu = desc(tunnel, "Tunnel", 1, "Tu");
  tu->prefixIs(1, "TunnelGre");
  tu->shortPrefixSubTypeIs(1, "TuG");
  tu->prefixIs(2, "Vxlan");
  tu->shortPrefixSubTypeIs(2, "Vx");
  tu->partIs(0, IntfIdPart(16, true, "/"));
  mgr.intfIdDescIs(tu);
}

// The process's registry with these types: the plug-in's when it was found, otherwise
// registered here once in test mode.
inline Orvan::IntfIdMgr& registryWithTypes() {
  static Orvan::IntfIdMgr* const mgr = [] {
    Orvan::IntfIdMgr* m = Kel::Entity::singleton<Orvan::IntfIdMgr>().ptr();
    if (!m->intfIdDesc(ethernet)) {
      m->testModeIs(true);
      registerTypes(*m);
      m->testModeIs(false);
    }
    return m;
  }();
  return *mgr;
}

}  // namespace IntfIdTestTypes
