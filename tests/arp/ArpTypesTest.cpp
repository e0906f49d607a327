/*
 * Runs one set of typed tests over twelve ARP and neighbor value types, checking equality,
 * ordering, printing, reading, error messages and registered attributes. The Case specializations
 * feed these tests with a sample, its exact text and one-field variants; record() builds further
 * inputs from them, which readWhole() and readError() parse. A field added to one of the types
 * therefore has to appear in its sample, text, fields() and variants() together. Plain tests at
 * the end pin ordering ties, address families, default values and nested errors, and compare
 * hashes with numbers that an external script computes.
 */
#include "ArpTestSupport.h"

#include <Orvan/ArpTypes.h>

#include <Kel/Entity.h>
#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace ArpTest;

namespace {

// The text is the value as a record prints it, quotes included: an interface is 'Ethernet3/1' with
// its quotes, while an address stands bare. record() pastes it in unchanged.
struct FieldText {
  char const* name;
  char const* text;
};

// A value that differs from its type's sample in one field, and that field's text.
template <class T>
struct Variant {
  T value;
  FieldText field;
};

// Per type: a sample with every field away from its default, its exact text and its
// fields' texts in order, one variant per field, the sample with its first field only, and
// (for the ordered types) the order the type is specified to have, written apart from it.
template <class T>
struct Case;

Orvan::EthAddr const mac1 = mac("02:00:00:00:00:01");
Orvan::EthAddr const mac2 = mac("02:00:00:00:00:02");
Arp::NeighborEntryKey key1() { return {ip6("2001:db8::1"), intf("Ethernet3/1")}; }
// A character array set from a literal is ready before dynamic initialization starts, so the
// textStore strings further down can be built from it at startup.
char const key1Text[] = "Value('Arp::NeighborEntryKey', ** {'ip6Addr': 2001:db8::1, 'intfId': 'Ethernet3/1'})";
char const key2Text[] = "Value('Arp::NeighborEntryKey', ** {'ip6Addr': 2001:db8::2, 'intfId': 'Ethernet3/1'})";

template <>
struct Case<Arp::ArpEntry> {
  static constexpr char const* shortName = "ArpEntry";
  static constexpr char const* text = "Value('Arp::ArpEntry', ** {'ipAddr': 10.1.2.3, 'ethAddr': 02:00:00:00:00:01})";
  static Arp::ArpEntry sample() { return {ip("10.1.2.3"), mac1}; }
  static std::vector<FieldText> fields() { return {{"ipAddr", "10.1.2.3"}, {"ethAddr", "02:00:00:00:00:01"}}; }
  static std::vector<Variant<Arp::ArpEntry>> variants() {
    return {{{ip("10.1.2.4"), mac1}, {"ipAddr", "10.1.2.4"}}, {{ip("10.1.2.3"), mac2}, {"ethAddr", "02:00:00:00:00:02"}}};
  }
  static Arp::ArpEntry firstOnly() { return {ip("10.1.2.3"), {}}; }
  static bool less(Arp::ArpEntry const& a, Arp::ArpEntry const& b) {
    return std::make_tuple(a.ipAddr(), a.ethAddr()) < std::make_tuple(b.ipAddr(), b.ethAddr());
  }
};

// There is no less() here because this type has no comparison operators. The ordering test
// discards its body for such a type, so the absent function is never looked up.
template <>
struct Case<Arp::NeighborEntry> {
  static constexpr char const* shortName = "NeighborEntry";
  static constexpr char const* text =
      "Value('Arp::NeighborEntry', ** {'ip6Addr': 2001:db8::1, 'ethAddr': 02:00:00:00:00:01})";
  static Arp::NeighborEntry sample() { return {ip6("2001:db8::1"), mac1}; }
  static std::vector<FieldText> fields() { return {{"ip6Addr", "2001:db8::1"}, {"ethAddr", "02:00:00:00:00:01"}}; }
  static std::vector<Variant<Arp::NeighborEntry>> variants() {
    return {{{ip6("fe80::1"), mac1}, {"ip6Addr", "fe80::1"}},
            {{ip6("2001:db8::1"), mac2}, {"ethAddr", "02:00:00:00:00:02"}}};
  }
  static Arp::NeighborEntry firstOnly() { return {ip6("2001:db8::1"), {}}; }
};

template <>
struct Case<Arp::ArpGenEntry> {
  static constexpr char const* shortName = "ArpGenEntry";
  static constexpr char const* text =
      "Value('Arp::ArpGenEntry', ** {'ipGenAddr': 10.1.2.3, 'ethAddr': 02:00:00:00:00:01})";
  static Arp::ArpGenEntry sample() { return {gen("10.1.2.3"), mac1}; }
  static std::vector<FieldText> fields() { return {{"ipGenAddr", "10.1.2.3"}, {"ethAddr", "02:00:00:00:00:01"}}; }
  static std::vector<Variant<Arp::ArpGenEntry>> variants() {
    return {{{gen("2001:db8::3"), mac1}, {"ipGenAddr", "2001:db8::3"}},
            {{gen("10.1.2.3"), mac2}, {"ethAddr", "02:00:00:00:00:02"}}};
  }
  static Arp::ArpGenEntry firstOnly() { return {gen("10.1.2.3"), {}}; }
  static bool less(Arp::ArpGenEntry const& a, Arp::ArpGenEntry const& b) {
    return std::make_tuple(a.ipGenAddr(), a.ethAddr()) < std::make_tuple(b.ipGenAddr(), b.ethAddr());
  }
};

template <>
struct Case<Arp::ArpEntryStatus> {
  static constexpr char const* shortName = "ArpEntryStatus";
  static constexpr char const* text =
      "Value('Arp::ArpEntryStatus', ** {'ipAddr': 10.1.2.3, 'ethAddr': 02:00:00:00:00:01, 'isStatic': True})";
  static Arp::ArpEntryStatus sample() { return {ip("10.1.2.3"), mac1, true}; }
  static std::vector<FieldText> fields() {
    return {{"ipAddr", "10.1.2.3"}, {"ethAddr", "02:00:00:00:00:01"}, {"isStatic", "True"}};
  }
  static std::vector<Variant<Arp::ArpEntryStatus>> variants() {
    return {{{ip("10.1.2.4"), mac1, true}, {"ipAddr", "10.1.2.4"}},
            {{ip("10.1.2.3"), mac2, true}, {"ethAddr", "02:00:00:00:00:02"}},
            {{ip("10.1.2.3"), mac1, false}, {"isStatic", "False"}}};
  }
  static Arp::ArpEntryStatus firstOnly() { return {ip("10.1.2.3"), {}, false}; }
  // The order looks at isStatic alone. The sample therefore ties with its address and MAC variants
  // although they are unequal, while the isStatic variant, firstOnly() and the default value come
  // below it.
  static bool less(Arp::ArpEntryStatus const& a, Arp::ArpEntryStatus const& b) { return a.isStatic() < b.isStatic(); }
};

template <>
struct Case<Arp::ArpGenEntryStatus> {
  static constexpr char const* shortName = "ArpGenEntryStatus";
  static constexpr char const* text =
      "Value('Arp::ArpGenEntryStatus', ** {'ipGenAddr': 2001:db8::5, 'ethAddr': 02:00:00:00:00:01, "
      "'isStatic': True})";
  static Arp::ArpGenEntryStatus sample() { return {gen("2001:db8::5"), mac1, true}; }
  static std::vector<FieldText> fields() {
    return {{"ipGenAddr", "2001:db8::5"}, {"ethAddr", "02:00:00:00:00:01"}, {"isStatic", "True"}};
  }
  static std::vector<Variant<Arp::ArpGenEntryStatus>> variants() {
    return {{{gen("10.0.0.5"), mac1, true}, {"ipGenAddr", "10.0.0.5"}},
            {{gen("2001:db8::5"), mac2, true}, {"ethAddr", "02:00:00:00:00:02"}},
            {{gen("2001:db8::5"), mac1, false}, {"isStatic", "False"}}};
  }
  static Arp::ArpGenEntryStatus firstOnly() { return {gen("2001:db8::5"), {}, false}; }
  static bool less(Arp::ArpGenEntryStatus const& a, Arp::ArpGenEntryStatus const& b) {
    return a.isStatic() < b.isStatic();
  }
};

template <>
struct Case<Arp::NeighborEntryKey> {
  static constexpr char const* shortName = "NeighborEntryKey";
  static constexpr char const* text = key1Text;
  static Arp::NeighborEntryKey sample() { return key1(); }
  static std::vector<FieldText> fields() { return {{"ip6Addr", "2001:db8::1"}, {"intfId", "'Ethernet3/1'"}}; }
  static std::vector<Variant<Arp::NeighborEntryKey>> variants() {
    return {{{ip6("2001:db8::2"), intf("Ethernet3/1")}, {"ip6Addr", "2001:db8::2"}},
            {{ip6("2001:db8::1"), intf("Vlan100")}, {"intfId", "'Vlan100'"}}};
  }
  static Arp::NeighborEntryKey firstOnly() { return {ip6("2001:db8::1"), {}}; }
  static bool less(Arp::NeighborEntryKey const& a, Arp::NeighborEntryKey const& b) {
    return std::make_tuple(a.ip6Addr(), a.intfId()) < std::make_tuple(b.ip6Addr(), b.intfId());
  }
};

template <>
struct Case<Arp::NeighborEntryConfig> {
  static constexpr char const* shortName = "NeighborEntryConfig";
  // The text contains a nested record, so it is joined at startup. textStore must stay declared
  // above text: they are initialized in that order, and text points into the string's buffer,
  // which stays put because the string is const.
  static inline std::string const textStore =
      std::string("Value('Arp::NeighborEntryConfig', ** {'key': ") + key1Text + ", 'ethAddr': 02:00:00:00:00:01})";
  static inline char const* const text = textStore.c_str();
  static Arp::NeighborEntryConfig sample() { return {key1(), mac1}; }
  static std::vector<FieldText> fields() { return {{"key", key1Text}, {"ethAddr", "02:00:00:00:00:01"}}; }
  static std::vector<Variant<Arp::NeighborEntryConfig>> variants() {
    return {{{{ip6("2001:db8::2"), intf("Ethernet3/1")}, mac1}, {"key", key2Text}},
            {{key1(), mac2}, {"ethAddr", "02:00:00:00:00:02"}}};
  }
  static Arp::NeighborEntryConfig firstOnly() { return {key1(), {}}; }
};

template <>
struct Case<Arp::NeighborEntryStatus> {
  static constexpr char const* shortName = "NeighborEntryStatus";
  static constexpr char const* text =
      "Value('Arp::NeighborEntryStatus', ** {'ip6Addr': 2001:db8::1, 'ethAddr': 02:00:00:00:00:01, 'isStatic': "
      "True})";
  static Arp::NeighborEntryStatus sample() { return {ip6("2001:db8::1"), mac1, true}; }
  static std::vector<FieldText> fields() {
    return {{"ip6Addr", "2001:db8::1"}, {"ethAddr", "02:00:00:00:00:01"}, {"isStatic", "True"}};
  }
  static std::vector<Variant<Arp::NeighborEntryStatus>> variants() {
    return {{{ip6("::1"), mac1, true}, {"ip6Addr", "::1"}},
            {{ip6("2001:db8::1"), mac2, true}, {"ethAddr", "02:00:00:00:00:02"}},
            {{ip6("2001:db8::1"), mac1, false}, {"isStatic", "False"}}};
  }
  static Arp::NeighborEntryStatus firstOnly() { return {ip6("2001:db8::1"), {}, false}; }
  static bool less(Arp::NeighborEntryStatus const& a, Arp::NeighborEntryStatus const& b) {
    return std::make_tuple(a.ip6Addr(), a.ethAddr(), a.isStatic()) < std::make_tuple(b.ip6Addr(), b.ethAddr(), b.isStatic());
  }
};

template <>
struct Case<Arp::ArpEntryInput> {
  static constexpr char const* shortName = "ArpEntryInput";
  static constexpr char const* text =
      "Value('Arp::ArpEntryInput', ** {'ipAddr': 10.1.2.3, 'ethAddr': 02:00:00:00:00:01, 'priority': 200})";
  static Arp::ArpEntryInput sample() { return {ip("10.1.2.3"), mac1, 200}; }
  static std::vector<FieldText> fields() {
    return {{"ipAddr", "10.1.2.3"}, {"ethAddr", "02:00:00:00:00:01"}, {"priority", "200"}};
  }
  static std::vector<Variant<Arp::ArpEntryInput>> variants() {
    return {{{ip("10.1.2.4"), mac1, 200}, {"ipAddr", "10.1.2.4"}},
            {{ip("10.1.2.3"), mac2, 200}, {"ethAddr", "02:00:00:00:00:02"}},
            {{ip("10.1.2.3"), mac1, 10}, {"priority", "10"}}};
  }
  static Arp::ArpEntryInput firstOnly() { return {ip("10.1.2.3"), {}, 0}; }
  static bool less(Arp::ArpEntryInput const& a, Arp::ArpEntryInput const& b) { return a.priority() < b.priority(); }
};

template <>
struct Case<Arp::NeighborEntryConfigInput> {
  static constexpr char const* shortName = "NeighborEntryConfigInput";
  // The nested key, as the Part shows it.
  static inline std::string const textStore = std::string("Value('Arp::NeighborEntryConfigInput', ** {'key': ") +
                                              key1Text + ", 'ethAddr': 02:00:00:00:00:01, 'priority': 7})";
  static inline char const* const text = textStore.c_str();
  static Arp::NeighborEntryConfigInput sample() { return {key1(), mac1, 7}; }
  static std::vector<FieldText> fields() {
    return {{"key", key1Text}, {"ethAddr", "02:00:00:00:00:01"}, {"priority", "7"}};
  }
  static std::vector<Variant<Arp::NeighborEntryConfigInput>> variants() {
    return {{{{ip6("2001:db8::2"), intf("Ethernet3/1")}, mac1, 7}, {"key", key2Text}},
            {{key1(), mac2, 7}, {"ethAddr", "02:00:00:00:00:02"}},
            {{key1(), mac1, 8}, {"priority", "8"}}};
  }
  static Arp::NeighborEntryConfigInput firstOnly() { return {key1(), {}, 0}; }
};

// Shared data for two distinct nested types with the same fields. The record text carries the
// qualified type name, so each Case that derives from this template adds its own.
template <class E>
struct NextHopCase {
  static constexpr char const* shortName = "Entry";
  static E sample() { return {gen("10.1.2.3"), intf("Ethernet3/1")}; }
  static std::vector<FieldText> fields() { return {{"ipGenAddr", "10.1.2.3"}, {"intfId", "'Ethernet3/1'"}}; }
  static std::vector<Variant<E>> variants() {
    return {{{gen("2001:db8::9"), intf("Ethernet3/1")}, {"ipGenAddr", "2001:db8::9"}},
            {{gen("10.1.2.3"), intf("Vlan100")}, {"intfId", "'Vlan100'"}}};
  }
  static E firstOnly() { return {gen("10.1.2.3"), {}}; }
  static bool less(E const& a, E const& b) {
    return std::make_tuple(a.ipGenAddr(), a.intfId()) < std::make_tuple(b.ipGenAddr(), b.intfId());
  }
};
template <>
struct Case<Arp::MonitoredNexthop::Entry> : NextHopCase<Arp::MonitoredNexthop::Entry> {
  static constexpr char const* text =
      "Value('Arp::MonitoredNexthop::Entry', ** {'ipGenAddr': 10.1.2.3, 'intfId': 'Ethernet3/1'})";
};
template <>
struct Case<Arp::RibNextHop::Entry> : NextHopCase<Arp::RibNextHop::Entry> {
  static constexpr char const* text =
      "Value('Arp::RibNextHop::Entry', ** {'ipGenAddr': 10.1.2.3, 'intfId': 'Ethernet3/1'})";
};

template <class T>
constexpr bool ordered = requires(T a, T b) { a < b; };
// Tries the five operators one by one, so the negative assertions also catch a type that gained
// just operator> or <=>.
template <class T>
constexpr bool anyOrdering = requires(T a, T b) { a < b; } || requires(T a, T b) { a <= b; } ||
                             requires(T a, T b) { a > b; } || requires(T a, T b) { a >= b; } ||
                             requires(T a, T b) { a <=> b; };
static_assert(!anyOrdering<Arp::NeighborEntry>);
static_assert(!anyOrdering<Arp::NeighborEntryConfig>);
static_assert(!anyOrdering<Arp::NeighborEntryConfigInput>);
// Without these assertions a type that lost its operator< would drop out of the ordering test
// unnoticed, because that test does nothing for unordered types.
static_assert(ordered<Arp::ArpEntry> && ordered<Arp::ArpGenEntry> && ordered<Arp::ArpEntryStatus> &&
              ordered<Arp::ArpGenEntryStatus> && ordered<Arp::NeighborEntryKey> && ordered<Arp::NeighborEntryStatus> &&
              ordered<Arp::ArpEntryInput> && ordered<Arp::MonitoredNexthop::Entry> && ordered<Arp::RibNextHop::Entry>);

// Cuts the name out from between the first two quotes of the expected text. For ArpEntry the
// quotes are at positions 6 and 20, which gives 20 - 6 - 1 = 13 characters from position 7:
// Arp::ArpEntry.
template <class T>
std::string qualifiedName() {
  std::string t = Case<T>::text;
  auto open = t.find('\'');
  return t.substr(open + 1, t.find('\'', open + 1) - open - 1);
}

// Joins the fields as given, without checking names, order or repeats, which lets the tests feed
// reordered, duplicate and unknown fields. An empty list gives Value('Arp::ArpEntry', ** {}),
// which must read as the default value.
template <class T>
std::string record(std::vector<FieldText> const& fields) {
  std::string out = "Value('" + qualifiedName<T>() + "', ** {";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += std::string("'") + fields[i].name + "': " + fields[i].text;
  }
  return out + "})";
}

// Reads the whole text, which must be used up.
template <class T>
T readWhole(std::string const& text) {
  // The string is named because it has to outlive the iterators. The constructor moves pos past
  // what it has read, which is how the check below can tell that text is left over.
  Kel::String8 const t(text);
  auto pos = t.cbegin();
  T v(pos, t.cend());
  EXPECT_EQ(pos, t.cend()) << text;
  return v;
}

// Only RangeException becomes a message; another exception type escapes and fails the test. Text
// that parses gives "no error", and readWhole() still records a failure if characters remain.
template <class T>
std::string readError(std::string const& text) {
  try {
    readWhole<T>(text);
  } catch (Kel::RangeException const& e) {
    return e.message();
  }
  return "no error";
}

template <class T>
class ArpTypesTest : public ::testing::Test {};

using ArpTypes = ::testing::Types<Arp::ArpEntry, Arp::NeighborEntry, Arp::ArpGenEntry, Arp::ArpEntryStatus,
                                  Arp::ArpGenEntryStatus, Arp::NeighborEntryKey, Arp::NeighborEntryConfig,
                                  Arp::NeighborEntryStatus, Arp::ArpEntryInput, Arp::NeighborEntryConfigInput,
                                  Arp::MonitoredNexthop::Entry, Arp::RibNextHop::Entry>;
// Each typed test below runs once per listed type and reads its Case, so a new type in the list
// needs a specialization, with less() if the type has operator<.
TYPED_TEST_SUITE(ArpTypesTest, ArpTypes);

// A variant differs from the sample in one field, so an operator== that ignored that field would
// call the two equal and fail under the field's name.
TYPED_TEST(ArpTypesTest, EqualityComparesEveryField) {
  using C = Case<TypeParam>;
  TypeParam const s = C::sample();
  EXPECT_TRUE(s == TypeParam(s));
  EXPECT_FALSE(s != TypeParam(s));
  EXPECT_FALSE(s == TypeParam());
  for (auto const& v : C::variants()) {
    SCOPED_TRACE(v.field.name);
    EXPECT_FALSE(v.value == s);
    EXPECT_TRUE(v.value != s);
    EXPECT_FALSE(s == v.value);
  }
}

// Checks each pair of values in both directions, and each value against itself. ArpEntry has 5
// values, namely the default, the sample, firstOnly() and two variants, hence 25 pairs.
TYPED_TEST(ArpTypesTest, OrdersAsSpecifiedAndDerivesTheOtherThreeFromLess) {
  if constexpr (ordered<TypeParam>) {
    using C = Case<TypeParam>;
    std::vector<TypeParam> values = {TypeParam(), C::sample(), C::firstOnly()};
    for (auto const& v : C::variants()) values.push_back(v.value);
    for (size_t i = 0; i < values.size(); ++i) {
      for (size_t j = 0; j < values.size(); ++j) {
        SCOPED_TRACE(testing::Message() << i << " against " << j);
        TypeParam const& a = values[i];
        TypeParam const& b = values[j];
        EXPECT_EQ(a < b, C::less(a, b));
        // Ties matter here: for two ArpEntryStatus values that differ just in address neither is
        // less, so both <= and >= must hold although == does not.
        EXPECT_EQ(a <= b, !(b < a));
        EXPECT_EQ(a > b, b < a);
        EXPECT_EQ(a >= b, !(a < b));
      }
    }
  }
}

TYPED_TEST(ArpTypesTest, PrintsItsRecordText) {
  using C = Case<TypeParam>;
  TypeParam const s = C::sample();
  EXPECT_EQ(valueToStrep(s), C::text);
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), C::text);
  // Checks the table against itself: fields() joined by record() must give the handwritten text,
  // so the inputs that other tests assemble from fields() have the printed form.
  EXPECT_EQ(record<TypeParam>(C::fields()), C::text);
}

TYPED_TEST(ArpTypesTest, ReadsTheTextBackInAnyFieldOrderWithDefaultsAndTheLaterOfTwo) {
  using C = Case<TypeParam>;
  TypeParam const s = C::sample();
  EXPECT_EQ(readWhole<TypeParam>(C::text), s);
  // An ipunknown default reads back as ::, the same text.
  EXPECT_EQ(valueToStrep(readWhole<TypeParam>(valueToStrep(TypeParam()))), valueToStrep(TypeParam()));

  auto fields = C::fields();
  std::vector<FieldText> reversed(fields.rbegin(), fields.rend());
  EXPECT_EQ(readWhole<TypeParam>(record<TypeParam>(reversed)), s);
  EXPECT_EQ(readWhole<TypeParam>(record<TypeParam>({})), TypeParam());
  EXPECT_EQ(readWhole<TypeParam>(record<TypeParam>({fields.front()})), C::firstOnly());
  EXPECT_EQ(readWhole<TypeParam>(" Value ( '" + qualifiedName<TypeParam>() + "' , ** { } )"), TypeParam())
      << "blanks between tokens";

  for (auto const& v : C::variants()) {
    SCOPED_TRACE(v.field.name);
    auto later = fields;
    later.push_back(v.field);
    EXPECT_EQ(readWhole<TypeParam>(record<TypeParam>(later)), v.value);
    std::vector<FieldText> earlier = {v.field};
    earlier.insert(earlier.end(), fields.begin(), fields.end());
    EXPECT_EQ(readWhole<TypeParam>(record<TypeParam>(earlier)), s);
  }

  // The reader stops behind the closing parenthesis.
  Kel::String8 const trailing = Kel::String8(C::text) + ", more";
  // readWhole() does not fit here, since it demands that nothing is left. After the direct
  // constructor call pos marks where the remainder starts, so a value can be parsed out of longer
  // text.
  auto pos = trailing.cbegin();
  TypeParam const read(pos, trailing.cend());
  EXPECT_EQ(read, s);
  EXPECT_EQ(Kel::String8(pos, trailing.cend()), ", more");
}

TYPED_TEST(ArpTypesTest, ReaderErrorsNameTheTypeOrTheField) {
  using C = Case<TypeParam>;
  std::string const shortName = C::shortName;
  std::string const open = "Value('" + qualifiedName<TypeParam>() + "', ** {";
  EXPECT_EQ(readError<TypeParam>(open), "premature end of value type " + shortName);
  EXPECT_EQ(readError<TypeParam>(record<TypeParam>({{"bogus", "1"}})), shortName + " has no such attribute: bogus");
  // Dropping the last two characters removes the closing brace and parenthesis, so the text breaks
  // off behind a complete last value.
  EXPECT_EQ(readError<TypeParam>(std::string(C::text).substr(0, std::strlen(C::text) - 2)),
            "premature end of value type " + shortName);
  for (auto const& f : C::fields()) {
    SCOPED_TRACE(f.name);
    // An exclamation mark is no valid value for these fields. The front of the message depends on
    // the field's type, so only the ending that names the attribute is compared.
    std::string const e = readError<TypeParam>(record<TypeParam>({{f.name, "!"}}));
    std::string const suffix = std::string(" (attribute ") + f.name + ")";
    // Sizes are unsigned, so without this fatal check a message shorter than the suffix would make
    // the subtraction below wrap around.
    ASSERT_GE(e.size(), suffix.size()) << e;
    EXPECT_EQ(e.substr(e.size() - suffix.size()), suffix) << e;
  }
  EXPECT_NE(readError<TypeParam>("Value('Arp::Other', ** {})"), "no error");
}

TYPED_TEST(ArpTypesTest, IsRegisteredWithItsFieldsInDeclarationOrder) {
  using C = Case<TypeParam>;
  Kel::TypeInfo const* t = Kel::TypeInfo::lookup(qualifiedName<TypeParam>());
  ASSERT_NE(t, nullptr);
  std::vector<Kel::TypeInfo const*> chain;
  // Walks from the type up to its root and inserts each one at the front, so attributes are
  // collected base first. attrs() covers one level only, which puts inherited fields ahead as in
  // fields().
  for (; t; t = t->base()) chain.insert(chain.begin(), t);
  std::vector<std::string> names;
  for (auto const* type : chain)
    for (auto const& a : type->attrs()) names.push_back(a.name);
  std::vector<std::string> expected;
  for (auto const& f : C::fields()) expected.push_back(f.name);
  // Types with a hash() method register it as one more attribute behind the fields. The requires
  // test finds them without a separate list.
  if constexpr (requires(TypeParam v) { v.hash(); }) expected.push_back("hash");
  EXPECT_EQ(names, expected);
}

// Unequal values can tie here, so a std::set or std::map ordered by < would treat a and b as the
// same key although their addresses differ.
TEST(ArpTypesOddities, DerivedTypesOrderByTheirOwnFieldAlone) {
  Arp::ArpEntryStatus const a(ip("10.0.0.1"), mac1, false);
  Arp::ArpEntryStatus const b(ip("10.0.0.2"), mac2, false);
  Arp::ArpEntryStatus const staticLow(ip("1.1.1.1"), mac1, true);
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(b < staticLow) << "false below true whatever the addresses";
  EXPECT_TRUE(a <= b && b <= a && !(a > b));

  Arp::ArpGenEntryStatus const g1(gen("2001:db8::1"), mac1, true);
  Arp::ArpGenEntryStatus const g2(gen("10.0.0.1"), mac1, true);
  EXPECT_TRUE(g1 != g2);
  EXPECT_FALSE(g1 < g2 || g2 < g1);

  Arp::ArpEntryInput const high(ip("1.0.0.1"), mac1, 200);
  Arp::ArpEntryInput const low(ip("9.0.0.9"), mac1, 10);
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(Arp::ArpEntryInput(ip("1.0.0.2"), mac2, 200) < high);
  EXPECT_FALSE(high < Arp::ArpEntryInput(ip("1.0.0.2"), mac2, 200));
}

// In the first pair the MAC and isStatic both favor the other side, mac2 over mac1 and true over
// false, so it holds only if the address is compared before them.
TEST(ArpTypesOddities, BaseTypesOrderFieldByField) {
  // NeighborEntryStatus: the address first, isStatic last.
  EXPECT_TRUE(Arp::NeighborEntryStatus(ip6("2001:db8::1"), mac2, true) <
              Arp::NeighborEntryStatus(ip6("2001:db8::2"), mac1, false));
  EXPECT_TRUE(Arp::NeighborEntryStatus(ip6("2001:db8::1"), mac1, false) <
              Arp::NeighborEntryStatus(ip6("2001:db8::1"), mac1, true));
  // Next hops: ipunknown, then IPv4, then IPv6.
  using E = Arp::MonitoredNexthop::Entry;
  E const unknown(Orvan::IpGenAddr(), intf("Vlan100"));
  E const v4(gen("255.255.255.255"), intf("Vlan100"));
  E const v6(gen("::"), intf("Ethernet3/1"));
  EXPECT_TRUE(unknown < v4 && v4 < v6 && unknown < v6);
}

TEST(ArpTypesOddities, DefaultsAreZeroAddressesAndTheEmptyInterface) {
  Arp::NeighborEntryKey const k;
  EXPECT_EQ(k.intfId().intfId(), Orvan::IntfId::emptyIntfId);
  EXPECT_FALSE(k.intfId());
  EXPECT_EQ(valueToStrep(k), "Value('Arp::NeighborEntryKey', ** {'ip6Addr': ::, 'intfId': ''})");
  // A default IpGenAddr belongs to neither family, yet it prints as :: just like the IPv6 zero
  // address, so the text cannot tell the two apart.
  EXPECT_EQ(Arp::RibNextHop::Entry().ipGenAddr().af(), Orvan::AddressFamily::ipunknown);
  EXPECT_EQ(valueToStrep(Arp::ArpEntryInput()),
            "Value('Arp::ArpEntryInput', ** {'ipAddr': 0.0.0.0, 'ethAddr': 00:00:00:00:00:00, 'priority': 0})");
  EXPECT_EQ(valueToStrep(Arp::ArpGenEntryStatus()),
            "Value('Arp::ArpGenEntryStatus', ** {'ipGenAddr': ::, 'ethAddr': 00:00:00:00:00:00, 'isStatic': False})");
}

// Writing and reading back is not lossless for this value: the family changes from ipunknown to
// ipv6, so == fails while the printed text stays the same. Code that compares a reread record with
// its source has to allow for that.
TEST(ArpTypesOddities, AnIpunknownAddressReadsBackAsIpv6) {
  Arp::ArpGenEntry const unknown;
  Arp::ArpGenEntry const back = readWhole<Arp::ArpGenEntry>(valueToStrep(unknown));
  EXPECT_EQ(back.ipGenAddr().af(), Orvan::AddressFamily::ipv6);
  EXPECT_FALSE(back == unknown);
  EXPECT_EQ(valueToStrep(back), valueToStrep(unknown));
}

TEST(ArpTypesOddities, ArpEntryHasNoIsStatic) {
  EXPECT_EQ(readError<Arp::ArpEntry>("Value('Arp::ArpEntry', ** {'ipAddr': 10.1.2.3, 'isStatic': True})"),
            "ArpEntry has no such attribute: isStatic");
  // An address byte ends at 255, so 300 is refused. The message of the failed value comes first
  // and the attribute is added behind it.
  EXPECT_EQ(readError<Arp::ArpEntry>("Value('Arp::ArpEntry', ** {'ipAddr': 10.1.2.300})"),
            "Invalid IpAddr (attribute ipAddr)");
  EXPECT_EQ(readError<Arp::ArpEntryInput>("Value('Arp::ArpEntryInput', ** {'priority': 256})"),
            "Number out of range (attribute priority)");
  // The inner record fails first and its message names the inner type. The outer reader then
  // appends its own attribute, so a nested error reads from the inside out.
  EXPECT_EQ(readError<Arp::NeighborEntryConfig>("Value('Arp::NeighborEntryConfig', ** {'key': "
                                                "Value('Arp::NeighborEntryKey', ** {'bad': 1})})"),
            "NeighborEntryKey has no such attribute: bad (attribute key)");
}

// The hashes against the python reference in this folder, which shares no code with the
// library.
std::vector<U32> referenceHashes(std::vector<std::pair<std::string, U64>> const& inputs) {
  char path[] = "/tmp/arpHashesXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string lines;
  for (auto const& [addr, id] : inputs) {
    char buf[80];
    // The longest line is 39 characters of IPv6 address, a space, 16 hex digits and a newline,
    // which is 57 plus the terminator and fits the 80 bytes.
    std::snprintf(buf, sizeof buf, "%s %llx\n", addr.c_str(), static_cast<unsigned long long>(id));
    lines += buf;
  }
  EXPECT_EQ(write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
  close(fd);
  // A popen stream opened for reading carries only the script's output, so the input goes through
  // the file and the shell's redirection. ARP_TEST_DIR must name the script's directory at compile
  // time.
  std::string const cmd = std::string("/usr/bin/python3 ") + ARP_TEST_DIR + "/arp_hashes.py < " + path;
  std::vector<U32> out;
  // popen starts a shell, so a missing python3 shows up as no output and not as a null stream. In
  // both cases the result is empty and the caller skips its test.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    unsigned long h;
    while (std::fscanf(p, "%lu", &h) == 1) out.push_back(U32(h));
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST(ArpTypesHash, TheThreeHashingTypesMatchTheReference) {
  std::vector<std::pair<std::string, U64>> inputs = {
      {"::", Orvan::IntfId::emptyIntfId},
      {"2001:db8::1", intf("Ethernet3/1").intfId()},
      {"fe80::1:2:3:4", intf("Vlan100").intfId()},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0xFFFFFFFFFFFFFFFFull},
      {"10.1.2.3", intf("Ethernet3/1").intfId()},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0x8000000012345678ull},
  };
  std::vector<U32> const want = referenceHashes(inputs);
  if (want.empty()) GTEST_SKIP() << "/usr/bin/python3 cannot run here";
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].first);
    Orvan::IntfId const id(inputs[i].second);
    Orvan::IpGenAddr const a = gen(inputs[i].first.c_str());
    EXPECT_EQ(Arp::MonitoredNexthop::Entry(a, id).hash(), want[i]);
    EXPECT_EQ(Arp::RibNextHop::Entry(a, id).hash(), want[i]);
    // NeighborEntryKey takes an IPv6 address, so IPv4 rows are checked on the next hop types
    // alone. For an IPv6 row the three types must give one hash.
    if (a.af() == Orvan::AddressFamily::ipv6) {
      EXPECT_EQ(Arp::NeighborEntryKey(a.v6Addr(), id).hash(), want[i]);
    }
  }
}

TEST(ArpTypesHash, AnIpv4NextHopAndTheIpv6OneOfItsBytesHashAlike) {
  Orvan::IntfId const id = intf("Ethernet3/1");
  Arp::RibNextHop::Entry const v4(gen("10.1.2.3"), id);
  Arp::RibNextHop::Entry const v6(gen("a01:203::"), id);
  EXPECT_EQ(v4.hash(), v6.hash());
  EXPECT_FALSE(v4 == v6);
  EXPECT_TRUE(v4 < v6);
  Arp::MonitoredNexthop::Entry const m4(gen("10.1.2.3"), id);
  Arp::MonitoredNexthop::Entry const m6(gen("a01:203::"), id);
  EXPECT_EQ(m4.hash(), m6.hash());
  EXPECT_FALSE(m4 == m6);
}

}  // namespace
