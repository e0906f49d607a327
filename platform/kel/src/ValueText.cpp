/*
 * Turns values into text and back, in a notation like Value('Kel::T', ** {'a': 1, 'b': True}).
 * ValueText appends fields one at a time, and str() closes the text. ValueTextReader consumes the
 * header in its constructor; the caller then alternates nextField() with one read of that field's
 * value until nextField() returns false. Malformed text ends in a RangeException. EnumInfo maps
 * enumeration values to names and back, and enumerations travel as quoted names.
 */
#include <Kel/ValueText.h>

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Kel {

namespace {

template <class T>
String8 decimal(T v) {
  // 24 characters hold any 64-bit value, since the longest unsigned and signed ones both take 20,
  // so the result needs no error check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return String8(buf, size_t(r.ptr - buf));
}

char const hexDigits[] = "0123456789abcdef";

String8 lastComponent(char const* qualified) {
  String8 q(qualified);
  auto at = q.rfind("::");
  return at == String8::npos ? q : q.substr(at + 2);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves pos unmoved when it throws.
template <class T>
T readNumber(String8::IteratorConst& pos, String8::IteratorConst const& end, T min, T max, char const* invalid) {
  // from_chars takes neither leading blanks nor a '+', which is why callers skip blanks first.
  // With max 255, "300" parses but is out of range, and pos still points at the 3. On success pos
  // stops after the last digit.
  char const* first = std::to_address(pos);
  T v = 0;
  auto r = std::from_chars(first, first + (end - pos), v);
  if (r.ec == std::errc::invalid_argument) throw RangeException(invalid);
  if (r.ec == std::errc::result_out_of_range || v < min || v > max) throw RangeException("Number out of range");
  pos += r.ptr - first;
  return v;
}

}  // namespace

String8 valueToStrep(bool b) { return b ? "True" : "False"; }
String8 valueToStrep(U8 v) { return decimal(unsigned(v)); }
String8 valueToStrep(U16 v) { return decimal(v); }
String8 valueToStrep(U32 v) { return decimal(v); }
String8 valueToStrep(U64 v) { return decimal(v); }
String8 valueToStrep(S8 v) { return decimal(int(v)); }
String8 valueToStrep(S16 v) { return decimal(v); }
String8 valueToStrep(S32 v) { return decimal(v); }
String8 valueToStrep(S64 v) { return decimal(v); }

// The shortest digits that read back to the same double, laid out as Python's repr does:
// positional notation for decimal exponents from -4 to 15 (with ".0" when there is no
// fraction), otherwise d.ddde+XX with at least two exponent digits.
String8 valueToStrep(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[40];
  // Scientific form separates the shortest digits from the exponent, which the code below lays out
  // again: 12.5 comes as 1.25e+01, giving digits "125" and exp 1.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));
  String8 out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  String8 digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  auto expText = sci.substr(e + 1);
  // from_chars rejects a leading '+', though it accepts '-'.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  int const n = int(digits.size());
  // 1e16 becomes "1e+16" and 0.000015 becomes "1.5e-05"; the point is left out when there is a
  // single digit.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += decimal(a);
  } else if (exp < 0) {
    out += "0.";
    // 0.00012 has digits "12" and exp -4, so three zeros go between the point and the digits.
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else if (n <= exp + 1) {
    out += digits;
    // The digits end at or before the units place: 1500 has digits "15" and exp 3, so two zeros
    // are added, then ".0" marks it as a double.
    out.append(size_t(exp + 1 - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "125" with exp 1 splits after two digits into "12.5".
    out.append(digits, 0, size_t(exp + 1));
    out += '.';
    out.append(digits, size_t(exp + 1));
  }
  return out;
}

String8 valueToStrep(String8 const& s) {
  String8 out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    // char may be signed; without the cast a byte above 0x7f would be negative and give a wrong
    // index into hexDigits.
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      // Each byte is escaped by itself, so a newline becomes \x0a and a multi-byte character
      // becomes several escapes. readQuoted() restores the same bytes.
      out += "\\x";
      out += hexDigits[u >> 4];
      out += hexDigits[u & 0xf];
    }
  }
  out += '\'';
  return out;
}

String8 valueToStrep(char const* s) { return valueToStrep(String8(s)); }

String8 valueToStrepOfRawPtr(void const* p) {
  char buf[2 + 2 * sizeof(std::uintptr_t)];
  auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
  return "0x" + String8(buf, size_t(r.ptr - buf));
}

// ValueText

ValueText::ValueText(char const* qualifiedTypeName)
    : text_("Value(" + valueToStrep(qualifiedTypeName) + ", ** {") {}

// The name is quoted here, but text goes in as it is, so the caller must pass a value already in
// its text form.
ValueText& ValueText::fieldText(char const* name, String8 const& text) {
  if (!first_) text_ += ", ";
  first_ = false;
  text_ += valueToStrep(name);
  text_ += ": ";
  text_ += text;
  return *this;
}

// The closing goes on a copy, so more fields can be added after a call.
String8 ValueText::str() const { return text_ + "})"; }

// ValueTextReader

ValueTextReader::ValueTextReader(String8::IteratorConst& pos, String8::IteratorConst const& end,
                                 char const* qualifiedTypeName)
    : pos_(pos), end_(end), short_(lastComponent(qualifiedTypeName)) {
  skipBlanks();
  for (char c : std::string_view("Value")) {
    if (pos_ == end_) premature();
    if (*pos_ != c) throw RangeException("invalid text of value type " + short_ + ": expected Value");
    ++pos_;
  }
  expect('(');
  skipBlanks();
  if (pos_ == end_) premature();
  if (*pos_ != '\'') throw RangeException("invalid text of value type " + short_ + ": expected the type name");
  String8 type = readQuoted();
  // The full qualified name has to match; the short one serves just for messages.
  if (type != qualifiedTypeName) {
    throw RangeException("invalid text of value type " + short_ + ": type " + valueToStrep(type));
  }
  expect(',');
  expect('*');
  expect('*');
  expect('{');
}

bool ValueTextReader::nextField(String8& name) {
  // Once the closing "})" has been read, further calls return false without moving the position.
  if (closed_) return false;
  skipBlanks();
  if (pos_ == end_) premature();
  if (*pos_ == '}') {
    ++pos_;
    expect(')');
    closed_ = true;
    return false;
  }
  // Each field but the first needs a comma before it. A comma right before '}' is refused, because
  // a quoted name must follow it.
  if (!firstField_) expect(',');
  firstField_ = false;
  skipBlanks();
  if (pos_ == end_) premature();
  if (*pos_ != '\'') throw RangeException("invalid text of value type " + short_ + ": expected a field name");
  name = readQuoted();
  // The position is now before the value, which the caller must read before asking for the next
  // field.
  expect(':');
  return true;
}

void ValueTextReader::noSuchAttribute(String8 const& name) const {
  throw RangeException(short_ + " has no such attribute: " + name);
}

void ValueTextReader::skipBlanks() {
  while (pos_ != end_ && isBlank(*pos_)) ++pos_;
}

void ValueTextReader::expect(char c) {
  skipBlanks();
  if (pos_ == end_) premature();
  if (*pos_ != c) {
    throw RangeException("invalid text of value type " + short_ + ": expected '" + String8(1, c) + "'");
  }
  ++pos_;
}

void ValueTextReader::premature() const { throw RangeException("premature end of value type " + short_); }

bool ValueTextReader::readBool() {
  skipBlanks();
  if (pos_ == end_) premature();
  // The whole word is taken before comparing, so "True1" is refused instead of being read as True
  // with a rest. On a mismatch the position returns to the start of the word.
  auto start = pos_;
  while (pos_ != end_ && (std::isalnum(static_cast<unsigned char>(*pos_)) || *pos_ == '_')) ++pos_;
  std::string_view word(std::to_address(start), size_t(pos_ - start));
  if (word == "True" || word == "true" || word == "1") return true;
  if (word == "False" || word == "false" || word == "0") return false;
  pos_ = start;
  throw RangeException("Invalid bool");
}

U64 ValueTextReader::readUnsigned(U64 max) {
  skipBlanks();
  if (pos_ == end_) premature();
  return readNumber(pos_, end_, U64(0), max, "Invalid unsigned number");
}

S64 ValueTextReader::readSigned(S64 min, S64 max) {
  skipBlanks();
  if (pos_ == end_) premature();
  return readNumber(pos_, end_, min, max, "Invalid signed number");
}

double ValueTextReader::readDouble() {
  skipBlanks();
  if (pos_ == end_) premature();
  char const* first = std::to_address(pos_);
  double v = 0;
  // from_chars also accepts "nan", "inf" and "-inf", so the special texts valueToStrep(double)
  // writes can be read back.
  auto r = std::from_chars(first, first + (end_ - pos_), v);
  if (r.ec != std::errc()) throw RangeException("Invalid double");
  pos_ += r.ptr - first;
  return v;
}

String8 ValueTextReader::readQuoted() {
  skipBlanks();
  if (pos_ == end_) premature();
  if (*pos_ != '\'') throw RangeException("invalid text of value type " + short_ + ": expected a quoted text");
  ++pos_;
  String8 out;
  for (;;) {
    if (pos_ == end_) premature();
    char c = *pos_++;
    if (c == '\'') return out;
    // Unescaped bytes are kept as they are, and more escapes are accepted than valueToStrep()
    // writes, such as \n and \".
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ == end_) premature();
    char e = *pos_++;
    switch (e) {
      case '\\':
      case '\'':
      case '"':
        out += e;
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        // Both digits must be present before they are indexed. In \x41 they give 4 << 4 | 1, which
        // is 65, the letter A.
        if (end_ - pos_ < 2) premature();
        int hi = hexValue(pos_[0]);
        int lo = hexValue(pos_[1]);
        if (hi < 0 || lo < 0) throw RangeException("Invalid string escape");
        out += char(hi << 4 | lo);
        pos_ += 2;
        break;
      }
      default:
        throw RangeException("Invalid string escape");
    }
  }
}

S64 ValueTextReader::readEnum(EnumInfo const& info) { return info.instance(readQuoted()); }

// EnumInfo

EnumInfo::EnumInfo(char const* qualifiedName, std::initializer_list<std::pair<char const*, S64>> members)
    : qualified_(qualifiedName), short_(lastComponent(qualifiedName)), members_(members) {}

bool EnumInfo::isMember(S64 v) const noexcept {
  for (auto const& m : members_) {
    if (m.second == v) return true;
  }
  return false;
}

String8 EnumInfo::stringValue(S64 v) const {
  for (auto const& m : members_) {
    if (m.second == v) return m.first;
  }
  // A value without a member still gets a text, such as "Kel::E(7)" for a type named Kel::E, while
  // instance() throws for it. Where two members share a value, the first one listed gives the
  // name.
  return String8(qualified_) + "(" + decimal(v) + ")";
}

S64 EnumInfo::instance(U32 v) const {
  // The unsigned reading is tried first. 0xFFFFFFFF gives 4294967295 if that is a member, and
  // otherwise -1 if that is one.
  if (isMember(S64(v))) return S64(v);
  // A member below zero (an enumeration of signed codes) comes as its 32-bit pattern.
  if (S32(v) < 0 && isMember(S64(S32(v)))) return S64(S32(v));
  throw RangeException(qualified_);
}

S64 EnumInfo::instance(String8 const& text) const {
  for (auto const& m : members_) {
    if (text == m.first) return m.second;
  }
  throw RangeException(short_);
}

// Quoted, because readEnum() takes the name through readQuoted().
String8 EnumInfo::valueToStrep(S64 v) const { return Kel::valueToStrep(stringValue(v)); }

}  // namespace Kel
