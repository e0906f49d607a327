#pragma once
// Flikker trace rings: compact records of what the process did lately, one ring of the last
// 4096 records per level (0..9), written beside the trace facility whether or not it is
// enabled, and only while the process has a Flikker trace file open.
//
// A call site is described once (unit, line, text pieces, argument formats); a record keeps
// that description and its typed values, so writing one copies a few words under a lock and
// formats nothing. Texts are built when the rings are read, and for the file's lines when a
// path is open. Once a ring is full nothing is allocated (a record whose strings exceed 160
// bytes grows its slot's own buffer once, kept for later turns), and a closed facility costs
// one load per call site.
//
//   FLIKKER(3, "doInitializeNetlinkSocket requestDump= %b synchronous= %b netns= %s",
//           requestDump, synchronous, nsName);
//   FLIKKER_BLOCK(4, "handleIpNeighborMessage");  // a record when the scope ends
#include <Kel/String8.h>
#include <Kel/Types.h>
#include <Kel/UnitFile.h>

#include <atomic>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace Flikker {

constexpr int levels = 10;         // rings 0..9
constexpr U32 ringRecords = 4096;  // kept per level, the oldest overwritten
constexpr U32 maxArgs = 8;         // per record

// One typed value of a record. Numbers are kept as 32- or 16-bit values, as written; a
// string is viewed while a record is written and owned once read back from a ring.
class Arg {
 public:
  enum class Type : U8 { boolean, int32, int16, dbl, string };

  Arg(bool v) noexcept : type_(Type::boolean) { v_.i = v; }
  Arg(S32 v) noexcept : type_(Type::int32) { v_.i = v; }
  Arg(U32 v) noexcept : type_(Type::int32) { v_.i = v; }
  Arg(S16 v) noexcept : type_(Type::int16) { v_.i = v; }
  Arg(U16 v) noexcept : type_(Type::int16) { v_.i = v; }
  Arg(double v) noexcept : type_(Type::dbl) { v_.d = v; }
  Arg(std::string_view s) noexcept : type_(Type::string) { v_.s = {s.data(), s.size()}; }
  Arg(Kel::String8 const& s) noexcept : Arg(std::string_view(s)) {}
  Arg(std::string const& s) noexcept : Arg(std::string_view(s)) {}
  Arg(char const* s) noexcept : Arg(std::string_view(s ? s : "")) {}
  // Any other pointer would silently become a bool.
  template <class T>
  Arg(T const*) = delete;

  Type type() const noexcept { return type_; }
  // bool as 0/1, integers decimal, double as %g, string raw.
  Kel::String8 text() const;
  S64 integer() const noexcept { return v_.i; }  // boolean, int32, int16
  double dbl() const noexcept { return v_.d; }
  std::string_view string() const noexcept {
    return owned_ ? std::string_view(own_) : std::string_view(v_.s.p, v_.s.n);
  }
  // Same type and value (integers compared as numbers, strings as bytes).
  bool operator==(Arg const& o) const noexcept;

 private:
  friend struct Internal;
  Arg() noexcept = default;

  Type type_ = Type::boolean;
  bool owned_ = false;
  union {
    S64 i;
    double d;
    struct {
      char const* p;
      size_t n;
    } s;
  } v_{};
  Kel::String8 own_;
};
std::ostream& operator<<(std::ostream& os, Arg const& a);

// The description of one call site. Made once, in a function-local static; its contents live
// in the process's registry, never freed, since ring records outlive the static.
class RecordType {
 public:
  struct Timed {};
  // Pieces split at %b %d %x %h %f %s (bool, 32-bit integer in decimal or in hexadecimal,
  // 16-bit integer, double, string); "%%" is a percent sign. Any other conversion, or more
  // than maxArgs, fails an assertion.
  RecordType(char const* file, int line, char const* format);
  // A block timer's: the text is the name, the one argument the elapsed seconds.
  RecordType(char const* file, int line, char const* name, Timed);

  U32 id() const noexcept;
  Kel::String8 unit() const;  // the file name without directory and extension
  int line() const noexcept;

  struct Description;
  Description const* description() const noexcept { return d_; }

 private:
  Description const* d_;
};

namespace detail {
extern std::atomic<bool> open;
}
// "the process has a Flikker trace file open"
inline bool isOpen() noexcept { return detail::open.load(std::memory_order_relaxed); }
// "" keeps the rings in memory only; a path also appends one line per record to that file:
// "L<level> <unit>:<line> <text>", control bytes and backslashes of string values escaped.
// Opening again replaces the file; a failure to open throws Kel::ErrnoException ("open")
// and leaves the state as it was. The rings keep their records across close and reopen.
void openIs(Kel::String8 const& path);
void close();

// Checks the level (0..9) and the arguments against the format by assertion. Nothing is
// written while closed. Use the macros, which describe the call site once.
void write(int level, RecordType const& type, std::initializer_list<Arg> args);

// The text a record of this format and these arguments reads as in its ring, for a trace line
// that says what the record says; the arguments are checked as `write` checks them. Parses
// the format at each call: for the trace facility's enabled path, never for the rings.
Kel::String8 text(char const* format, std::initializer_list<Arg> args);
template <class... A>
Kel::String8 text(char const* format, A const&... args) {
  return text(format, {Arg(args)...});
}

struct Record {
  int level;
  Kel::String8 unit;
  int line;
  Kel::String8 text;  // the pieces with the argument texts in place (%x in hex); a block's name
  std::vector<Arg> args;
};
std::vector<Record> ring(int level);  // oldest first
void ringsDelAll();

// A scoped record: written at the end of the scope, at the level given, if the facility was
// open at both ends; its one argument is the elapsed seconds on Kel::now().
class Block {
 public:
  Block(int level, RecordType const& type) noexcept : level_(level), type_(type) {
    if (isOpen()) start();
  }
  ~Block() {
    if (timing_ && isOpen()) end();
  }
  Block(Block const&) = delete;
  Block& operator=(Block const&) = delete;

 private:
  void start() noexcept;
  void end() noexcept;
  int level_;
  bool timing_ = false;
  RecordType const& type_;
  double start_ = 0;
};

}  // namespace Flikker

#define FLIKKER(level, format, ...)                                                  \
  do {                                                                               \
    if (::Flikker::isOpen()) {                                                       \
      static ::Flikker::RecordType const flikkerRt_(KEL_UNIT_FILE, __LINE__, format);     \
      ::Flikker::write((level), flikkerRt_, {__VA_ARGS__});                          \
    }                                                                                \
  } while (0)

#define FLIKKER_CAT2_(a, b) a##b
#define FLIKKER_CAT_(a, b) FLIKKER_CAT2_(a, b)
// Declares the block's timer; one per line.
#define FLIKKER_BLOCK(level, name)                                                           \
  static ::Flikker::RecordType const FLIKKER_CAT_(flikkerBlockRt_, __LINE__)(                \
      KEL_UNIT_FILE, __LINE__, name, ::Flikker::RecordType::Timed{});                             \
  ::Flikker::Block const FLIKKER_CAT_(flikkerBlock_, __LINE__)((level), FLIKKER_CAT_(flikkerBlockRt_, __LINE__))
