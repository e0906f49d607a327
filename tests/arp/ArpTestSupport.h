/*
 * Turns text literals into address, MAC and interface values through the library's own text
 * constructors, so test tables can hold values in the spelling that their expected output uses.
 */
#pragma once
// Values from their texts, for the ARP tests' tables.
#include <Orvan/EthAddr.h>
#include <Orvan/IntfId.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpGenAddr.h>

namespace ArpTest {

inline Orvan::IpAddr ip(char const* t) { return Orvan::IpAddr(Kel::String8(t)); }
inline Orvan::Ip6Addr ip6(char const* t) { return Orvan::Ip6Addr(Kel::String8(t)); }
inline Orvan::IpGenAddr gen(char const* t) { return Orvan::IpGenAddr(Kel::String8(t)); }
inline Orvan::EthAddr mac(char const* t) { return Orvan::EthAddr(Kel::String8(t)); }
inline Orvan::IntfId intf(char const* t) { return Orvan::IntfId(Kel::String8(t)); }

}  // namespace ArpTest
