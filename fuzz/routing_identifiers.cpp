// Every text parser of the routing and overlay identifiers over arbitrary text. A parser
// may refuse text only with a Kel::RangeException, and a refused text must leave the target
// (and the position of a position-based reader) as it was; anything else escaping, a crash
// or undefined behaviour is a finding. What a parser accepts must print and read back to an
// equal value.
#include <Kel/Exception.h>
#include <Orvan/Orvan.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <type_traits>

namespace {

using Text = Kel::String8;

template <class T>
Text streamed(T const& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
bool identical(T const& a, T const& b) {
  return a == b;
}

// Equality leaves out the display hints; a refused text must not touch them either.
bool identical(Orvan::RouteDistinguisher const& a, Orvan::RouteDistinguisher const& b) {
  return a.rdNboInternal() == b.rdNboInternal() && a.valid() == b.valid() && a.type0LocalType() == b.type0LocalType();
}

bool identical(Orvan::RouteTarget const& a, Orvan::RouteTarget const& b) {
  return a.repValue() == b.repValue() && a.localType() == b.localType();
}

template <class View>
bool identical(View const& a, View const& b)
  requires requires { a.baseRt(); }
{
  return identical(a.baseRt(), b.baseRt());
}

// A type-2 distinguisher whose AS fits 16 bits is stored as given but prints as the text of a
// type-0 value: the one accepted value without a round trip.
template <class T>
bool printsAsAnotherType(T const& v) {
  if constexpr (std::is_same_v<T, Orvan::RouteDistinguisher>) {
    return v.valid() && v.rdType() == Orvan::RouteDistinguisher::Type::type2 &&
           v.type2Administrator().value() <= 0xFFFF;
  } else {
    return false;
  }
}

// Whole-text parser `parse(T&, text)`: refusal keeps the target; acceptance round-trips
// through `print`.
template <class T, class Parse, class Print>
void wholeText(T const& start, Text const& text, Parse parse, Print print) {
  T v = start;
  try {
    parse(v, text);
  } catch (Kel::RangeException const&) {
    check(identical(v, start));
    return;
  }
  T back = start;
  parse(back, print(v));  // the printer's own text: must not throw
  check(back == v || printsAsAnotherType(v));
}

// Position-based reader: refusal keeps target and position; acceptance leaves the position
// inside the text, and the printed text reads back whole.
template <class T, class Print>
void positional(T const& start, Text const& text, Print print) {
  T v = start;
  auto it = text.cbegin();
  try {
    sequenceToValue(it, text.cend(), &v);
  } catch (Kel::RangeException const&) {
    check(v == start && it == text.cbegin());
    return;
  }
  check(it >= text.cbegin() && it <= text.cend());
  Text const printed = print(v);
  T back = start;
  auto at = printed.cbegin();
  sequenceToValue(at, printed.cend(), &back);
  check(back == v && at == printed.cend());
}

// An enumeration accepts exactly its member names, which print back unchanged.
template <class Instance>
void enumName(Text const& text, Instance instance) {
  try {
    check(stringValue(instance(text)) == text);
  } catch (Kel::RangeException const&) {
  }
}

template <class T>
void stringValueIs(T& v, Text const& t) {
  v.stringValueIs(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Text const text(reinterpret_cast<char const*>(data), size);
  auto const textForm = [](auto const& v) { return v.stringValue(); };
  auto const dotted = [](auto const& v) { return v.stringValue(true); };
  auto const out = [](auto const& v) { return streamed(v); };

  Orvan::RouteDistinguisher rd;
  wholeText(rd, text, stringValueIs<Orvan::RouteDistinguisher>, textForm);
  rd.stringValueIs("65000:10.0.0.1");
  wholeText(rd, text, stringValueIs<Orvan::RouteDistinguisher>, textForm);

  Orvan::RouteTarget rt;
  rt.stringValueIs("65000:10.0.0.1");
  wholeText(rt, text, stringValueIs<Orvan::RouteTarget>, textForm);
  Orvan::RouteTargetTypeTransAsn asn;
  asn.baseRtIs(rt);
  wholeText(asn, text, stringValueIs<Orvan::RouteTargetTypeTransAsn>, textForm);
  Orvan::RouteTargetTypeTransIp ip;
  ip.stringValueIs("1.2.3.4:5");
  wholeText(ip, text, stringValueIs<Orvan::RouteTargetTypeTransIp>, textForm);

  wholeText(Vxlan::Vni(77), text, stringValueIs<Vxlan::Vni>, dotted);
  wholeText(Vxlan::VniOrNone(), text, stringValueIs<Vxlan::VniOrNone>, dotted);

  Routing::Isis::SystemId const systemId("0102.0304.0506");
  wholeText(systemId, text, stringValueIs<Routing::Isis::SystemId>, textForm);
  positional(systemId, text, textForm);
  Routing::Isis::AreaId const areaId("ff.ffff.ffff.ffff.ffff.ffff.ffff");
  wholeText(areaId, text, stringValueIs<Routing::Isis::AreaId>, textForm);
  positional(areaId, text, textForm);

  Evpn::Esid esid;
  esid.stringValueIs("9:8:7:6:5");
  wholeText(esid, text, stringValueIs<Evpn::Esid>, textForm);
  positional(esid, text, textForm);
  wholeText(Evpn::EsiOrNone(), text, stringValueIs<Evpn::EsiOrNone>,
            [](Evpn::EsiOrNone const& v) { return v.value().stringValue(); });
  wholeText(Evpn::DFElectionHoldTime(900), text, stringValueIs<Evpn::DFElectionHoldTime>, out);
  positional(Evpn::DFElectionHoldTime(900), text, out);
  wholeText(Evpn::Etid(42), text, stringValueIs<Evpn::Etid>, out);
  positional(Evpn::Etid(42), text, out);

  enumName(text, [](Text const& t) { return Orvan::RouteDistinguisher::TypeInstance(t); });
  enumName(text, [](Text const& t) { return Orvan::RouteDistinguisher::Type0LocalTypeInstance(t); });
  enumName(text, [](Text const& t) { return Orvan::RouteTargetTypeInstance(t); });
  enumName(text, [](Text const& t) { return Orvan::RouteTargetLocalAdminTypeInstance(t); });
  enumName(text, [](Text const& t) { return Pseudowire::PseudowireTypeInstance(t); });
  enumName(text, [](Text const& t) { return Vxlan::AllowLearnModeInstance(t); });
  enumName(text, [](Text const& t) { return Evpn::MultihomeModeInstance(t); });
  enumName(text, [](Text const& t) { return Evpn::EncapTypeInstance(t); });
  enumName(text, [](Text const& t) { return Routing::Isis::LevelInstance(t); });
  return 0;
}
