#pragma once
// The framework's generic value text, its reader, and enumeration tables.
//
// Record text: Value('<qualified type>', ** {'<field>': <text>, ...}), fields in declaration
// order, inherited fields first. Booleans are True/False, integers decimal (a byte never
// prints as a character), floating point the shortest round-trip text with ".0" on integral
// values, texts single-quoted with \\ and \' escaped and other non-printable bytes as \xNN.
#include <Kel/Exception.h>
#include <Kel/String8.h>

#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace Kel {

class EnumInfo;

String8 valueToStrep(bool b);
String8 valueToStrep(U8 v);
String8 valueToStrep(U16 v);
String8 valueToStrep(U32 v);
String8 valueToStrep(U64 v);
String8 valueToStrep(S8 v);
String8 valueToStrep(S16 v);
String8 valueToStrep(S32 v);
String8 valueToStrep(S64 v);
String8 valueToStrep(double v);
String8 valueToStrep(String8 const& s);
String8 valueToStrep(char const* s);
String8 valueToStrepOfRawPtr(void const* p);  // "0x" + lower-case hex, null "0x0"

class ValueText {
 public:
  explicit ValueText(char const* qualifiedTypeName);
  // Appends valueToStrep(v), found by argument-dependent lookup for the library's types.
  template <class T>
  ValueText& field(char const* name, T const& v) {
    using Kel::valueToStrep;
    return fieldText(name, valueToStrep(v));
  }
  ValueText& fieldText(char const* name, String8 const& text);  // a field's own text, verbatim
  String8 str() const;                                           // no field: "Value('T', ** {})"

 private:
  String8 text_;
  bool first_ = true;
};

// Reads the record text back. Errors are RangeExceptions with the framework's texts:
// "premature end of value type <Short>", "<Short> has no such attribute: <name>", and an
// error inside a field re-raised as "<inner text> (attribute <name>)". <Short> is the last
// component of the qualified type name. Malformed tokens raise "invalid text of value type
// <Short>: ..."; the scalar readers raise "Invalid bool", "Invalid unsigned number", "Invalid
// signed number", "Number out of range", "Invalid double" and "Invalid string escape", and
// "premature end of value type <Short>" wherever the text ends early.
class ValueTextReader {
 public:
  // Reads: Value ( 'T' , ** {   with blanks allowed between tokens; T must be the
  // qualified type name.
  ValueTextReader(String8::IteratorConst& pos, String8::IteratorConst const& end,
                  char const* qualifiedTypeName);
  // False after reading the closing "})"; reads the ',' before every pair but the first,
  // then 'name' and ':'. Once closed it reads nothing more and stays false.
  bool nextField(String8& name);
  [[noreturn]] void noSuchAttribute(String8 const& name) const;
  // The reader is called as reader(pos, end), or with no argument when it reads through
  // this object (readBool() and the like).
  template <class F>
  void readField(String8 const& name, F&& reader) {
    try {
      skipBlanks();
      if constexpr (std::is_invocable_v<F&, String8::IteratorConst&, String8::IteratorConst const&>) {
        reader(pos_, end_);
      } else {
        reader();
      }
    } catch (RangeException const& e) {
      throw RangeException(e.message() + " (attribute " + name + ")");
    }
  }
  bool readBool();  // True, False, true, false, 1, 0
  U64 readUnsigned(U64 max = std::numeric_limits<U64>::max());
  S64 readSigned(S64 min = std::numeric_limits<S64>::min(), S64 max = std::numeric_limits<S64>::max());
  double readDouble();   // also inf, -inf and nan
  String8 readQuoted();  // '...' with the escapes valueToStrep writes (and \", \n, \r, \t)
  S64 readEnum(EnumInfo const& info);  // a quoted member name
  String8::IteratorConst& pos() noexcept { return pos_; }
  String8::IteratorConst const& end() const noexcept { return end_; }
  String8 const& shortName() const noexcept { return short_; }

 private:
  void skipBlanks();
  void expect(char c);
  [[noreturn]] void premature() const;
  String8::IteratorConst& pos_;
  String8::IteratorConst end_;
  String8 short_;
  bool firstField_ = true;
  bool closed_ = false;
};

// One per enumeration: member names and values, and the conversions every enumeration
// of the library offers.
class EnumInfo {
 public:
  EnumInfo(char const* qualifiedName, std::initializer_list<std::pair<char const*, S64>> members);
  char const* qualifiedName() const noexcept { return qualified_; }
  String8 const& shortName() const noexcept { return short_; }
  bool isMember(S64 v) const noexcept;
  // The member's name, else "<qualified>(<signed decimal>)".
  String8 stringValue(S64 v) const;
  // A non-member number: RangeException(<qualified>). A negative member is given as its
  // 32-bit two's-complement pattern (0xFFFFFFFF for -1).
  S64 instance(U32 v) const;
  // Exact member names only, else RangeException(<last name component>).
  S64 instance(String8 const& text) const;
  // "'name'" inside record texts (a non-member quoted the same way).
  String8 valueToStrep(S64 v) const;
  std::vector<std::pair<char const*, S64>> const& members() const noexcept { return members_; }

 private:
  char const* qualified_;
  String8 short_;
  std::vector<std::pair<char const*, S64>> members_;
};

}  // namespace Kel
