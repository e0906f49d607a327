/*
 * Keeps the latest records of each level in fixed-size rings and, when a path was given to
 * openIs(), appends each record to that file as one line. A RecordType parses its format once,
 * when it is constructed, into a Description that lives as long as the process; write() checks the
 * arguments against it, copies them raw into the level's ring, then builds the file line. Text for
 * the rings is only put together when ring() reads them back. One mutex in the registry guards the
 * rings, the descriptions, the file descriptor and the shared line buffer.
 */
#include <Flikker/Flikker.h>

#include <Kel/Activity.h>
#include <Kel/Assert.h>
#include <Kel/Exception.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>

namespace Flikker {

struct RecordType::Description {
  U32 id;
  Kel::String8 unit;
  int line;
  bool timed;
  std::vector<Kel::String8> pieces;  // one more than formats
  std::vector<Arg::Type> formats;
  U8 hexArgs = 0;  // bit i: argument i is shown in hexadecimal (%x)
};

namespace detail {
// Changed only under the registry's mutex, so write() can load it relaxed once it holds that
// mutex.
std::atomic<bool> open{false};
}

namespace {

using Description = RecordType::Description;

// Strings of a record up to this many bytes together stay in the slot itself; longer ones
// go to the slot's spill string, which keeps its capacity for the next turn of the ring.
constexpr size_t inlineBytes = 160;

// One stored record. The union carries no tag of its own: which member of vals[k] is live follows
// from type->formats[k], so type and vals must be set together.
struct Slot {
  Description const* type = nullptr;
  U8 argc = 0;
  U32 stringBytes = 0;
  union {
    S64 i;
    double d;
    struct {
      U32 off;
      U32 len;
    } s;
  } vals[maxArgs];
  char inl[inlineBytes];
  std::string spill;

  char* stringsFor(size_t n) {
    stringBytes = U32(n);
    if (n <= inlineBytes) return inl;
    spill.resize(n);
    return spill.data();
  }
  char const* strings() const { return stringBytes <= inlineBytes ? inl : spill.data(); }
};

struct Ring {
  std::unique_ptr<Slot[]> slots;  // made at the ring's first record
  U32 next = 0;
  U32 count = 0;

  // Hands out the next slot to overwrite, with its old contents still in it; once count reaches
  // ringRecords this is the oldest record.
  Slot& push() {
    if (!slots) slots.reset(new Slot[ringRecords]);
    Slot& s = slots[next];
    next = (next + 1) % ringRecords;
    if (count < ringRecords) ++count;
    return s;
  }
  // k counts from the oldest record. With ringRecords 8, next 2 and count 5, k = 0 gives (2 + 8 -
  // 5) % 8 = 5. Adding ringRecords first keeps the unsigned sum from going below zero when the
  // records wrap round the end.
  Slot const& at(U32 k) const { return slots[(next + ringRecords - count + k) % ringRecords]; }
};

// Immortal: call sites in static objects may write during process exit.
struct Registry {
  std::mutex mutex;  // everything below
  std::deque<Description> types;  // never moves an element
  Ring rings[levels];
  int fd = -1;
  std::string line;  // the file line being built; keeps its capacity
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// "src/net/Foo.cpp" gives "Foo"; only the last dot counts, so "a.b.cpp" gives "a.b".
Kel::String8 unitOf(char const* file) {
  char const* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  char const* dot = std::strrchr(base, '.');
  return Kel::String8(base, dot ? size_t(dot - base) : std::strlen(base));
}

// A record's file line must stay one line whatever a string value holds.
void appendEscaped(std::string& out, std::string_view s) {
  static char const hex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    // The backslash is doubled so that a literal \n in a value can be told from an escaped
    // newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += char(c);
    }
  }
}

// Doubles get six significant digits: 1234567.0 reads 1.23457e+06. With hex, -1 reads ffffffff.
// Strings are escaped only for the file.
void appendArg(std::string& out, Arg const& a, bool forFile, bool hex = false) {
  char buf[32];
  switch (a.type()) {
    case Arg::Type::boolean:
      out += a.integer() ? '1' : '0';
      return;
    case Arg::Type::int32:
    case Arg::Type::int16:
      if (hex)  // the 32-bit pattern, as %x shows it
        out.append(buf, std::to_chars(buf, buf + sizeof buf, U32(a.integer()), 16).ptr);
      else
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.integer()).ptr);
      return;
    case Arg::Type::dbl:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, a.dbl(), std::chars_format::general, 6).ptr);
      return;
    case Arg::Type::string:
      if (forFile)
        appendEscaped(out, a.string());
      else
        out += a.string();
      return;
  }
}

// A timed record's text is its name; the file line shows the seconds after it.
void appendText(std::string& out, Description const& d, Arg const* args, bool forFile) {
  if (d.timed) {
    out += d.pieces[0];
    if (forFile) {
      out += ' ';
      appendArg(out, args[0], true);
    }
    return;
  }
  // Pieces and arguments alternate, and the last piece closes the text: "a=%d b=%x" has the pieces
  // "a=", " b=" and "", so 10 and 255 give "a=10 b=ff".
  for (size_t i = 0; i < d.formats.size(); ++i) {
    out += d.pieces[i];
    appendArg(out, args[i], forFile, (d.hexArgs >> i) & 1);
  }
  out += d.pieces.back();
}

// Builds a line such as "L3 Foo:42 text". The caller must hold the mutex, since the buffer is
// shared. The line goes out in a single write() to a descriptor opened with O_APPEND, so it is not
// put together from parts in the file.
void writeLine(Registry& r, int level, Description const& d, Arg const* args) {
  std::string& l = r.line;
  l.clear();
  l += 'L';
  l += char('0' + level);
  l += ' ';
  l += d.unit;
  l += ':';
  char buf[16];
  l.append(buf, std::to_chars(buf, buf + sizeof buf, d.line).ptr);
  l += ' ';
  appendText(l, d, args, true);
  l += '\n';
  // A trace file that cannot take the line loses it; the rings still hold the record.
  ssize_t ignored = ::write(r.fd, l.data(), l.size());
  (void)ignored;
}

// Ids start at 1 in order of registration. The returned pointer stays valid because the deque only
// grows at its end and no description is ever removed; slots rely on this too.
Description const* describe(Description d) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  d.id = U32(r.types.size() + 1);
  r.types.push_back(std::move(d));
  return &r.types.back();
}

}  // namespace

struct Internal {
  // Sizes are compared first, so f cannot run past the end of formats. Types must be equal
  // exactly: an int16 argument does not match %d.
  static bool matches(Description const& d, std::initializer_list<Arg> args) noexcept {
    if (args.size() != d.formats.size()) return false;
    auto f = d.formats.begin();
    for (Arg const& a : args)
      if (a.type_ != *f++) return false;
    return true;
  }

  // Strings are copied back to back into one buffer, since the caller's views need not outlive the
  // call; each value keeps its offset and length. "ab" and "cde" become "abcde" with {0, 2} and
  // {2, 3}.
  static void store(Slot& s, Description const& d, std::initializer_list<Arg> args) {
    size_t total = 0;
    for (Arg const& a : args)
      if (a.type_ == Arg::Type::string) total += a.string().size();
    // Offsets and lengths are held in U32.
    KEL_ASSERT(total <= UINT32_MAX);
    s.type = &d;
    s.argc = U8(args.size());
    char* out = s.stringsFor(total);
    U32 off = 0;
    auto* v = s.vals;
    for (Arg const& a : args) {
      if (a.type_ == Arg::Type::string) {
        std::string_view str = a.string();
        if (!str.empty()) std::memcpy(out + off, str.data(), str.size());  // a view may be null
        v->s = {off, U32(str.size())};
        off += U32(str.size());
      } else if (a.type_ == Arg::Type::dbl) {
        v->d = a.v_.d;
      } else {
        v->i = a.v_.i;
      }
      ++v;
    }
  }

  static Arg load(Slot const& s, U32 k) {
    Arg a;
    a.type_ = s.type->formats[k];
    if (a.type_ == Arg::Type::string) {
      // Copied into the Arg itself, as the slot may be overwritten once the mutex is released.
      a.own_.assign(s.strings() + s.vals[k].s.off, s.vals[k].s.len);
      a.owned_ = true;
    } else if (a.type_ == Arg::Type::dbl) {
      a.v_.d = s.vals[k].d;
    } else {
      a.v_.i = s.vals[k].i;
    }
    return a;
  }
};

Kel::String8 Arg::text() const {
  std::string out;
  appendArg(out, *this, false);
  return out;
}

// Values of different types are never equal, even int32 1 and int16 1; doubles compare as usual,
// so a NaN differs from itself.
bool Arg::operator==(Arg const& o) const noexcept {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::dbl:
      return v_.d == o.v_.d;
    case Type::string:
      return string() == o.string();
    default:
      return v_.i == o.v_.i;
  }
}

std::ostream& operator<<(std::ostream& os, Arg const& a) {
  // Indexed by the value of Arg::Type, so the order here must follow that enum.
  static char const* const names[] = {"boolean", "int32", "int16", "dbl", "string"};
  os << names[int(a.type())] << ' ';
  if (a.type() == Arg::Type::string) return os << '"' << a.string() << '"';
  return os << a.text();
}

namespace {
// A call site's pieces and formats, split at the conversions.
Description parsed(char const* file, int line, char const* format) {
  Description d{0, unitOf(file), line, false, {}, {}, 0};
  std::string_view f(format);
  Kel::String8 piece;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      piece += f[i];
      continue;
    }
    // A lone % at the end of the format yields '\0' and fails the assertion below.
    char const c = i + 1 < f.size() ? f[++i] : '\0';
    if (c == '%') {
      piece += '%';
      continue;
    }
    Arg::Type t;
    switch (c) {
      case 'b': t = Arg::Type::boolean; break;
      case 'd': t = Arg::Type::int32; break;
      case 'x':
        t = Arg::Type::int32;
        // The argument's index is the number of formats so far: in "%d %x" the second sets bit 1.
        // The bound keeps the shift in range, because too many conversions are only caught after
        // the loop.
        if (d.formats.size() < maxArgs) d.hexArgs |= U8(1u << d.formats.size());
        break;
      case 'h': t = Arg::Type::int16; break;
      case 'f': t = Arg::Type::dbl; break;
      case 's': t = Arg::Type::string; break;
      default: KEL_ASSERT_TEXT(false, "conversion is one of %b %d %x %h %f %s %%");
    }
    d.formats.push_back(t);
    d.pieces.push_back(std::move(piece));
    // A moved-from string has an unspecified value, so it is emptied before the next piece.
    piece.clear();
  }
  // Added even when empty, which is what gives one more piece than formats.
  d.pieces.push_back(std::move(piece));
  KEL_ASSERT(d.formats.size() <= maxArgs);
  return d;
}
}  // namespace

RecordType::RecordType(char const* file, int line, char const* format)
    : d_(describe(parsed(file, line, format))) {}

// Parses the format at every call and registers nothing, so it neither takes the mutex nor needs
// the rings to be open.
Kel::String8 text(char const* format, std::initializer_list<Arg> args) {
  Description const d = parsed("", 0, format);
  KEL_ASSERT_TEXT(Internal::matches(d, args), "args match the format of the record type");
  std::string out;
  appendText(out, d, args.begin(), false);
  return out;
}

RecordType::RecordType(char const* file, int line, char const* name, Timed)
    : d_(describe(Description{0, unitOf(file), line, true, {name, ""}, {Arg::Type::dbl}, 0})) {}

U32 RecordType::id() const noexcept { return d_->id; }
Kel::String8 RecordType::unit() const { return d_->unit; }
int RecordType::line() const noexcept { return d_->line; }

// The new file is opened before anything is changed, so a failure throws and leaves the current
// file and rings in use. An empty path opens the rings alone and closes any file open before.
void openIs(Kel::String8 const& path) {
  int fd = -1;
  if (!path.empty()) {
    // A NUL would open a shorter path than the one named.
    if (path.find('\0') != std::string::npos) throw Kel::ErrnoException(EINVAL, "open");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw Kel::ErrnoException(errno, "open");
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.fd >= 0) ::close(r.fd);
  r.fd = fd;
  detail::open.store(true, std::memory_order_relaxed);
}

// Records already in the rings stay and can still be read with ring().
void close() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  detail::open.store(false, std::memory_order_relaxed);
  if (r.fd >= 0) ::close(r.fd);
  r.fd = -1;
}

void write(int level, RecordType const& type, std::initializer_list<Arg> args) {
  Description const& d = *type.description();
  KEL_ASSERT(level >= 0 && level < levels);
  // Checked before the open flag is looked at, so mismatched arguments stop the process even while
  // closed.
  KEL_ASSERT_TEXT(Internal::matches(d, args), "args match the format of the record type");
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // close() may have run since the caller last looked at the flag, so it is read again under the
  // mutex.
  if (!detail::open.load(std::memory_order_relaxed)) return;
  Internal::store(r.rings[level].push(), d, args);
  if (r.fd >= 0) writeLine(r, level, d, args.begin());
}

// Returns copies, oldest first, with text unescaped. Writers wait on the mutex until the whole
// ring is copied.
std::vector<Record> ring(int level) {
  KEL_ASSERT(level >= 0 && level < levels);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Ring const& g = r.rings[level];
  std::vector<Record> out;
  out.reserve(g.count);
  for (U32 k = 0; k < g.count; ++k) {
    Slot const& s = g.at(k);
    Record rec{level, s.type->unit, s.type->line, {}, {}};
    rec.args.reserve(s.argc);
    for (U32 i = 0; i < s.argc; ++i) rec.args.push_back(Internal::load(s, i));
    appendText(rec.text, *s.type, rec.args.data(), false);
    out.push_back(std::move(rec));
  }
  return out;
}

void ringsDelAll() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Only the counters are reset; slots and their spill strings keep their memory for later
  // records.
  for (Ring& g : r.rings) g.next = g.count = 0;
}

void Block::start() noexcept {
  start_ = Kel::now();
  timing_ = true;
}

// type_ must take exactly one double, as a timed type does; anything else fails the assertion in
// write(), which aborts and is not caught here.
void Block::end() noexcept {
  try {
    write(level_, type_, {Arg(Kel::now() - start_)});
  } catch (...) {
    // No memory for the ring's first slots: the record is lost, the scope ends as it must.
  }
}

}  // namespace Flikker
