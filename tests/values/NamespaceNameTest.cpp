/*
 * Checks NamespaceName's 150-byte limit, its byte-for-byte storage, its equality and hash, and the
 * default name it takes from DEFAULT_NS. Refusals go through refusal(), which turns a
 * RangeException into its text so that every outcome compares as a plain string. The last test
 * repoints the global DEFAULT_NS, so it creates a DefaultNsGuard before anything else to put the
 * old pointer back.
 */
#include <Orvan/NamespaceName.h>

#include <Kel/Exception.h>
#include <Kel/HashMap.h>
#include <Nemvo/Nemvo.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Orvan::NamespaceName;

constexpr char tooLong[] = "NamespaceName::bytes > 150 not allowed";

// Catches only RangeException, so an exception of another type escapes and fails the test.
template <class F>
std::string refusal(F f) {
  try {
    f();
  } catch (Kel::RangeException const& e) {
    return e.what();
  }
  return "accepted";
}

// Restores the namespace utilities' default name after a test points it elsewhere.
class DefaultNsGuard {
 public:
  // Saves the pointer and not the text, so the old string must still exist when the guard goes.
  DefaultNsGuard() : saved_(DEFAULT_NS) {}
  ~DefaultNsGuard() { DEFAULT_NS = saved_; }
  DefaultNsGuard(DefaultNsGuard const&) = delete;
  DefaultNsGuard& operator=(DefaultNsGuard const&) = delete;

 private:
  char const* saved_;
};

TEST(NamespaceNameTest, LengthLimitHoldsForEveryWayInAndARefusalChangesNothing) {
  struct Case {
    size_t bytes;
    bool accepted;
  } const cases[] = {{0, true}, {1, true}, {149, true}, {150, true}, {151, false}, {4096, false}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string const text(c.bytes, 'n');
    std::string const expected = c.accepted ? "accepted" : tooLong;
    EXPECT_EQ(refusal([&] { NamespaceName{Kel::String8(text)}; }), expected);
    EXPECT_EQ(refusal([&] { NamespaceName{text.c_str()}; }), expected);
    // Starts from a known value: 151 bytes must leave "before" in place, while the accepted empty
    // text must replace it.
    NamespaceName n("before");
    EXPECT_EQ(refusal([&] { n.valueIs(text); }), expected);
    EXPECT_EQ(n.value(), c.accepted ? text : "before");
  }
}

TEST(NamespaceNameTest, BytesAreTakenAndWrittenAsTheyAre) {
  EXPECT_EQ(NamespaceName(static_cast<char const*>(nullptr)).value(), "");
  EXPECT_TRUE(NamespaceName().empty());

  // The explicit 5 keeps the bytes after the zero; without it the literal would end at "a".
  Kel::String8 const withZero(std::string("a\0b\n'", 5));
  NamespaceName const n(withZero);
  EXPECT_EQ(n.value().size(), 5u);
  std::ostringstream os;
  os << n;
  EXPECT_EQ(os.str(), std::string(withZero));
  EXPECT_EQ(Orvan::valueToStrep(n), "'a\\x00b\\x0a\\''");
  // A C string ends at its zero byte.
  EXPECT_EQ(NamespaceName(withZero.c_str()).value(), "a");
}

TEST(NamespaceNameTest, EqualityAndHashAreThoseOfTheBytes) {
  EXPECT_EQ(NamespaceName("blue"), NamespaceName(Kel::String8("blue")));
  EXPECT_NE(NamespaceName("blue"), NamespaceName("Blue"));
  EXPECT_NE(NamespaceName("blue"), NamespaceName("blue "));
  EXPECT_EQ(NamespaceName("blue").hash(), Kel::String8("blue").hash());

  Kel::HashMap<NamespaceName, int> byName;
  byName.insert("red", 1);
  byName.insert("blue", 2);
  EXPECT_FALSE(byName.insert(NamespaceName(Kel::String8("red")), 3).second);
  ASSERT_NE(byName.find("blue"), nullptr);
  EXPECT_EQ(*byName.find("blue"), 2);
  EXPECT_EQ(byName.find("green"), nullptr);
}

TEST(NamespaceNameTest, DefaultNamespaceIsReadFromTheUtilitiesAtEachCall) {
  DefaultNsGuard guard;
  EXPECT_EQ(NamespaceName::defaultNamespace().value(), Kel::String8(DEFAULT_NS));

  DEFAULT_NS = "other";
  EXPECT_EQ(NamespaceName::defaultNamespace(), NamespaceName("other"));
  DEFAULT_NS = nullptr;
  EXPECT_EQ(NamespaceName::defaultNamespace(), NamespaceName());

  // DEFAULT_NS holds only a pointer, so both strings are named locals that outlive the calls
  // reading them.
  std::string const limit(150, 'd');
  DEFAULT_NS = limit.c_str();
  EXPECT_EQ(NamespaceName::defaultNamespace().value(), limit);
  std::string const over(151, 'd');
  DEFAULT_NS = over.c_str();
  EXPECT_EQ(refusal([] { NamespaceName::defaultNamespace(); }), tooLong);
}

}  // namespace
