#include <Orvan/IntfIdTrie.h>

#include <Orvan/IntfIdDesc.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Trace.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Orvan {

namespace {

// Made on first use: the trie is built while plug-ins load, inside the library's static
// initialisation.
Kel::TraceHandle const& trace() {
  static Kel::TraceHandle const* const th = new Kel::TraceHandle("IntfIdDesc");
  return *th;
}

constexpr U32 nodeBytes = sizeof(IntfIdTrie::Node);
constexpr U64 emptyIntfId = IntfId::emptyIntfId;
// Above every part's mask: a number that does not fit in 32 bits stays too large instead of
// wrapping into a small accepted one.
constexpr U64 saturated = 0x100000000ull;
constexpr U64 pow10[10] = {1,      10,      100,      1000,      10000,
                           100000, 1000000, 10000000, 100000000, 1000000000};

// Plug-ins are trusted to keep their parts within the 64 bits, but a shift past them must
// not be undefined behaviour.
constexpr U64 shl(U64 v, U8 s) noexcept { return s < 64 ? v << s : 0; }
constexpr U64 shr(U64 v, U8 s) noexcept { return s < 64 ? v >> s : 0; }

U32 maskOf(U8 size) noexcept { return size >= 32 ? 0xFFFFFFFFu : (1u << size) - 1u; }

U32 recordBytes(size_t prefixLen) noexcept {
  size_t b = offsetof(IntfIdTrie::Record, prefix) + prefixLen + 1;
  return U32((b + alignof(IntfIdTrie::Record) - 1) & ~(alignof(IntfIdTrie::Record) - 1));
}

// A set of record indices (type id x 4 + subtype < 512).
struct RecordSet {
  U64 w[8] = {};
  void set(U32 r) noexcept { w[r >> 6] |= U64(1) << (r & 63); }
  U32 count() const noexcept {
    U32 n = 0;
    for (U64 x : w) n += U32(std::popcount(x));
    return n;
  }
  RecordSet operator&(RecordSet const& o) const noexcept {
    RecordSet s;
    for (int i = 0; i < 8; ++i) s.w[i] = w[i] & o.w[i];
    return s;
  }
  U32 first() const noexcept {
    for (U32 i = 0; i < 8; ++i)
      if (w[i]) return i * 64 + U32(std::countr_zero(w[i]));
    return maxRecordsNone;
  }
  static constexpr U32 maxRecordsNone = 0xFFFFFFFFu;
};

bool isDigit(unsigned char c) noexcept { return unsigned(c - '0') < 10; }
bool isNumberByte(unsigned char c) noexcept { return isDigit(c) || c == '/' || c == '.'; }

template <class W>
W load(char const* p) noexcept {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The prefix bytes of a name against a record's prefix; both hold at least n bytes. Short
// prefixes are compared as two overlapping words, with no loop to mispredict.
inline bool samePrefix(char const* a, char const* b, U32 n) noexcept {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return ((load<U64>(a) ^ load<U64>(b)) | (load<U64>(a + n - 8) ^ load<U64>(b + n - 8))) == 0;
  }
  if (n >= 4) return ((load<U32>(a) ^ load<U32>(b)) | (load<U32>(a + n - 4) ^ load<U32>(b + n - 4))) == 0;
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Names a word at a time. Almost every name ends in a few short numbers: "Ethernet3/1/4",
// "Vlan100", "Port-Channel5.100". The last eight bytes of such a name, in one 64-bit word with
// the last byte on top, hold all of them; the nearest byte that is not a digit is found for a
// whole number at once, and its digits are converted together, where a loop over the bytes
// would take a step and a branch per digit.
constexpr U64 lowBits = 0x0101010101010101ull;  // 1 in each byte
constexpr U64 highBits = 0x8080808080808080ull;

// The high bit of each byte of x that is below 10: where x holds the name's bytes less '0',
// the digits. A byte of 128 or more never is one; the sum cannot carry into the next byte.
constexpr U64 smallBytes(U64 x) noexcept { return ~(((x & ~highBits) + lowBits * (0x80 - 10)) | x) & highBits; }

// The number that four digit values write, one in each byte of x, byte 0 the most significant
// (a 0 byte on the left is a leading zero): a pair of digits in each half, then the two pairs.
constexpr U32 digitsValue(U32 x) noexcept {
  x = x * 10 + (x >> 8);
  return ((x & 0x00FF00FFu) * (1 + (100u << 16))) >> 16;
}

// Loads in the order of the name's bytes, the first byte lowest.
template <class W>
W loadLittle(char const* p) noexcept {
  W w = load<W>(p);
  if constexpr (std::endian::native == std::endian::big) w = W(__builtin_bswap64(U64(w)) >> (64 - 8 * sizeof w));
  return w;
}

// The last bytes of a name, at most eight, the last byte on top and zero bytes below a shorter
// name. Reads the name's own bytes only: a short name in overlapping loads, never a whole word.
U64 tailWord(char const* s, U32 len) noexcept {
  if (len >= 8) return loadLittle<U64>(s + len - 8);
  if (len >= 4) return (U64(loadLittle<U32>(s + len - 4)) << 32) | (U64(loadLittle<U32>(s)) << (8 * (8 - len)));
  auto const byte = [s](U32 i) { return U64(static_cast<unsigned char>(s[i])); };
  return (byte(len - 1) << 56) | (byte(len / 2) << (8 * (8 - len + len / 2))) | (byte(0) << (8 * (8 - len)));
}

// The numbers at the end of a name.
struct Numbers {
  U64 part[4];  // part 0 the rightmost
  U32 count;
  U32 prefixLen;
  bool dot;
};

// The numbers as the last word of a name holds them, or false when the word cannot settle
// them: they may begin left of it, or the scan would refuse them. len is at least 1.
bool readNumbers(char const* name, U32 len, Numbers* r) noexcept {
  constexpr U32 slash = '/' ^ '0', dot = '.' ^ '0';  // the separators less '0'; they differ in bit 0
  U64 values = tailWord(name, len) ^ (lowBits * '0');
  U64 stops = ~smallBytes(values) & highBits;  // the bytes that are not digits
  // A name that does not end in a digit is left to the scan: it has no numbers to read, or a
  // separator at the end.
  if (stops >> 63) return false;
  r->count = 0;
  r->dot = false;
  U32 used = 0;  // bits of the word, from the end of the name
  for (;;) {
    if (stops == 0) return false;  // the digits may go on left of the word
    // The digits of this number end at the top of the word; the bytes from the stop down are
    // masked to 0.
    U32 const bits = U32(__builtin_clzll(stops));
    U64 const digits = values & ~(~U64(0) >> bits);
    U32 const last4 = digitsValue(U32(digits >> 32));  // a number of more than 4 digits is rare
    r->part[r->count] = bits <= 32 ? last4 : digitsValue(U32(digits)) * 10000 + last4;
    used += bits;
    U64 const stopOnTop = values << bits;  // the byte left of the digits
    if (stopOnTop >> 57 != slash >> 1) {  // neither separator
      ++r->count;
      r->prefixLen = len - used / 8;
      return true;
    }
    // A separator, with a digit directly left of it; a fourth one, or a "." left of another
    // separator, is refused.
    bool const isDot = stopOnTop >> 56 == dot;
    if (r->count == 3 || (isDot && r->count != 0)) return false;
    r->dot = r->dot || isDot;
    ++r->count;
    used += 8;
    // The next number to the top; two shifts, because the two together may be 64.
    values = stopOnTop << 8;
    stops = stops << bits << 8;
    if (stops >> 63) return false;
  }
}

[[noreturn, gnu::cold]] void throwName(char const* before, char const* name, U32 len, char const* after) {
  std::string text(before);
  text.append(name, len);
  text += after;
  throw Kel::RangeException(std::move(text));
}

}  // namespace

// The character table of one build and the recursive node maker.
struct IntfIdTrie::Builder {
  IntfIdTrie& trie;
  U32 positions;
  std::vector<RecordSet> charFreq;        // positions x slots
  std::vector<char const*> prefixOf;      // by record index, for traces
  RecordSet const& at(U32 p, U32 ch) const { return charFreq[p * slots + ch]; }

  U32 buildIntfTrie(RecordSet const& s, U32 depth) {
    U32 const c = s.count();
    if (trace().enabled(8)) {
      KTRACE(trace(), 8, trie.traceName(), "Prefix List len " << c << " depth " << depth);
      for (U32 r = 0; r < maxRecords; ++r)
        if (s.w[r >> 6] >> (r & 63) & 1) KTRACE(trace(), 8, trie.traceName(), "\t" << prefixOf[r]);
    }
    U32 best = 0, position = 0;
    for (U32 p = 0; p < positions; ++p) {
      U32 used = 0, members = 0;
      for (U32 ch = 0; ch < slots; ++ch) {
        U32 n = (s & at(p, ch)).count();
        if (n) {
          ++used;
          members += n;
        }
      }
      KTRACE(trace(), 9, trie.traceName(),
             "Character position " << p << " numCharsUsed " << used << " numPrefixUsed " << members);
      if (members != c) break;  // a member ended before p
      if (used > best) {
        best = used;
        position = p;
        if (used == c) break;  // every member has its own character here
      }
    }
    KTRACE(trace(), 8, trie.traceName(), "Most unique character position " << position << " unique count " << best);

    U32 const index = trie.nodeCount_;
    trie.reallocPage((index + 1) * nodeBytes);
    ++trie.nodeCount_;
    std::memset(&trie.intfTrie()[index], 0, nodeBytes);
    trie.intfTrie()[index].position = position;
    for (U32 ch = 0; ch < slots; ++ch) {
      RecordSet t = s & at(position, ch);
      U32 n = t.count();
      U32 slot = 0;
      if (n == 1) {
        slot = leafTag | t.first();
      } else if (n > 1) {
        KEL_ASSERT(depth != 255);
        slot = buildIntfTrie(t, depth + 1);
      }
      // The page may have moved while the child was built.
      trie.intfTrie()[index].slot[ch] = slot;
    }
    return index;
  }
};

char const* IntfIdTrie::traceName() const noexcept { return mgr_ ? mgr_->name().c_str() : "<unknown>"; }

void IntfIdTrie::reallocPage(U32 size) {
  if (pageBytes_ >= size) return;
  U32 const pageSize = U32(::sysconf(_SC_PAGESIZE));
  U32 const capacity = (size / pageSize + 1) * pageSize;
  KTRACE(trace(), 1, traceName(), "Allocating " << capacity << " bytes " << size);
  void* block = nullptr;
  int rc = ::posix_memalign(&block, pageSize, capacity);
  KEL_ASSERT(rc == 0);
  if (page_) std::memcpy(block, page_, pageBytes_);
  std::free(page_);
  page_ = static_cast<unsigned char*>(block);
  pageBytes_ = capacity;
}

void IntfIdTrie::build() {
  ++generation_;
  maxRecordIndex_ = 0;
  nodeCount_ = 0;
  intfTypes_ = nullptr;

  struct Prefix {
    U32 record;
    IntfIdDesc const* desc;
    U32 subType;
    Kel::String8 text;
  };
  std::vector<Prefix> prefixes;
  U32 recordArea = 0;
  U32 positions = 0;
  for (auto it = mgr_->intfIdDescIter(); it.valid(); ++it) {
    IntfIdDesc const* d = it.value().ptr();
    for (U32 k = 0; k < IntfIdDesc::prefixes; ++k) {
      if (!d->hasPrefix(k)) continue;
      Kel::String8 p = d->prefix(k);
      U32 r = U32(d->typeId()) * 4 + k;
      // A node tests one byte position and a record keeps its prefix length in a byte.
      KEL_ASSERT_TEXT(p.bytes() < 256, "prefix( k ).bytes() < 256");
      for (char ch : p)
        KEL_ASSERT_TEXT(static_cast<unsigned char>(ch) >= 1 && static_cast<unsigned char>(ch) < slots,
                        "prefix character in 1 .. 122");
      if (r > maxRecordIndex_) maxRecordIndex_ = U16(r);
      recordArea += recordBytes(p.bytes());
      if (p.bytes() + 1 > positions) positions = p.bytes() + 1;
      prefixes.push_back({r, d, k, std::move(p)});
    }
  }
  // Descriptors that name no prefix select nothing either: without a prefix there is no
  // character table to build nodes from.
  if (prefixes.empty()) return;

  Builder b{*this, positions, std::vector<RecordSet>(size_t(positions) * slots), std::vector<char const*>(maxRecords)};
  RecordSet all;
  for (Prefix const& p : prefixes) {
    all.set(p.record);
    b.prefixOf[p.record] = p.text.c_str();
    for (U32 i = 0; i < p.text.bytes(); ++i)
      b.charFreq[i * slots + static_cast<unsigned char>(p.text[i])].set(p.record);
    b.charFreq[p.text.bytes() * slots + 0].set(p.record);
  }
  if (trace().enabled(9)) {
    for (Prefix const& p : prefixes)
      for (U32 i = 0; i < p.text.bytes(); ++i)
        KTRACE(trace(), 9, traceName(),
               "prefix " << p.text << " char " << p.text[i] << " count "
                         << b.at(i, static_cast<unsigned char>(p.text[i])).count());
  }
  b.buildIntfTrie(all, 1);

  U32 const nodeArea = U32(nodeCount_) * nodeBytes;
  U32 const tableBytes = (U32(maxRecordIndex_) + 1) * U32(sizeof(Record*));
  reallocPage(nodeArea + tableBytes + recordArea);
  std::memset(page_ + nodeArea, 0, tableBytes + recordArea);
  intfTypes_ = reinterpret_cast<Record**>(page_ + nodeArea);
  KTRACE(trace(), 1, traceName(),
         "Total memory size " << (nodeArea + tableBytes + recordArea) << " intfTypes memory size "
                              << (tableBytes + recordArea) << " intfTrie memory size " << nodeArea);

  unsigned char* next = page_ + nodeArea + tableBytes;
  for (Prefix const& p : prefixes) {
    Record* rec = reinterpret_cast<Record*>(next);
    next += recordBytes(p.text.bytes());
    U32 const intfType = p.record;
    intfTypes_[intfType] = rec;
    rec->index = U16(p.record);
    rec->prefixLen = U8(p.text.bytes());
    rec->minParts = p.desc->minPart();
    rec->dotSeparatorPresent = false;
    U32 slashBits = 0, dotBits = 32;
    bool slashSeparatorSeen = false;
    for (U32 i = 0; i < IntfIdDesc::parts; ++i) {
      IntfIdPart const& part = p.desc->part(i);
      if (part.size == 0) break;
      U32* counter = &slashBits;
      if (part.isDot()) {
        KEL_ASSERT(! slashSeparatorSeen);
        KEL_ASSERT_TEXT(intfTypes_[intfType]->dotSeparatorPresent == false,
                        "intfTypes[ intfType ]->dotSeparatorPresent == false");
        rec->dotSeparatorPresent = true;
        rec->separator[i] = '.';
        counter = &dotBits;
      } else {
        slashSeparatorSeen = true;
        rec->separator[i] = '/';
      }
      rec->mask[i] = maskOf(part.size);
      rec->zeroBased[i] = part.zeroBased;
      rec->shift[i] = U8(*counter > 255 ? 255 : *counter);
      *counter += part.size;
      rec->numParts = U8(i + 1);
    }
    std::memcpy(rec->prefix, p.text.data(), p.text.bytes() + 1);
    ShortPrefix sp = p.desc->shortPrefixSubType(p.subType);
    KEL_ASSERT_TEXT(sp.bytes() < 6, "i->shortPrefixSubType( j.key() ).bytes() < 6");
    std::memcpy(rec->shortPrefix, sp.text().c_str(), sp.bytes() + 1);
    KTRACE(trace(), 9, traceName(), "intfType " << intfType << " prefix " << p.text << " len " << p.text.bytes());
  }
  if (trace().enabled(0)) traceTree(0, 0);
}

void IntfIdTrie::noMatch(char const* name, U32 len) const {
  KTRACE(trace(), 3, traceName(), "No Match " << std::string_view(name, len));
  throwName("Invalid IntfId <", name, len, ">");
}

void IntfIdTrie::wrongPartCount(Record const* rec, char const* name, U32 len) const {
  KTRACE(trace(), 3, traceName(),
         "Matched " << rec->prefix << " but too few/many parts. min:" << unsigned(rec->minParts)
                    << " max:" << unsigned(rec->numParts));
  throwName("Invalid IntfId too few/many parts <", name, len, ">");
}

// One step per tested position, as the trie was built.
inline IntfIdTrie::Record const* IntfIdTrie::findRecord(unsigned char const* prefix, U32 n) const noexcept {
  if (!intfTypes_) return nullptr;  // no descriptor, no node
  Node const* nodes = intfTrie();
  for (Node const* nd = nodes;;) {
    U32 const p = nd->position;
    U32 c = 0;  // slot 0 at the end of the prefix
    if (p < n) {
      c = prefix[p];
      if (c >= slots) return nullptr;
    } else if (p > n) {
      return nullptr;
    }
    U32 const slot = nd->slot[c];
    if (slot == 0) return nullptr;
    if (slot >= leafTag) return intfTypes_[slot & ~leafTag];
    nd = nodes + slot;
  }
}

// False for every name that the word cannot settle, refused ones included.
inline bool IntfIdTrie::byWord(char const* name, U32 len, U64* id) const noexcept {
  Numbers t;
  // Prefixes of more than 16 bytes are rare; the scan compares them.
  if (len == 0 || !readNumbers(name, len, &t) || t.prefixLen > 16) return false;
  U32 const n = t.prefixLen;
  Record const* rec = findRecord(reinterpret_cast<unsigned char const*>(name), n);
  if (!rec) return false;

  // The checks of the scan, without their order: any failing one leaves the name to the scan.
  U32 const dotPart = rec->dotSeparatorPresent;
  U32 const absentDot = dotPart & U32(!t.dot);  // the parts move up one
  U32 const count = t.count + absentDot;
  if (U32(t.dot) > dotPart || rec->prefixLen != n || !samePrefix(rec->prefix, name, n) || count > rec->numParts ||
      count < rec->minParts)
    return false;

  U64 const r = rec->index;
  U64 v = ((r >> 2) << 25) | (r << 62);  // type id (index / 4) at bit 25, subtype (index % 4) at 62
  U32 k = 0;
  do {  // there is a number: readNumbers leaves names without one to the scan
    U32 const i = k + absentDot;
    U64 const value = t.part[k];
    // 0 where the part is not zero-based, or above the mask, in one unsigned comparison: a
    // refused 0 wraps to the top.
    U64 const least = rec->zeroBased[i] == 0;
    if (value - least > rec->mask[i] - least) return false;
    v |= shl(value, rec->shift[i]);
  } while (++k < t.count);
  *id = v;
  return true;
}

U64 IntfIdTrie::stringToIntfId(char const* name, U32 len) const {
  U64 id;
  return byWord(name, len, &id) ? id : stringToIntfIdByScan(name, len);
}

U64 IntfIdTrie::stringToIntfIdByScan(char const* name, U32 len) const {
  auto const* s = reinterpret_cast<unsigned char const*>(name);
  // One slot more than a name can fill: an absent dot part moves every part up by one.
  U64 parts[5] = {0, 0, 0, 0, 0};
  U32 count = 0;
  bool dot = false;
  U32 n = len;

  if (len > 0 && isNumberByte(s[len - 1])) {
    bool separatorSeen = false;
    U32 i = len;
    for (;;) {
      // One run of digits, right to left: a digit's weight is fixed by the digits already
      // read. Leading zeros add nothing however many there are; any other digit past the
      // tenth is above every mask and saturates, so no run can wrap into a small number.
      U64 value = 0;
      for (U32 k = 0; i > 0; ++k, --i) {
        U32 const d = U32(s[i - 1]) - '0';
        if (d >= 10) break;
        if (k < 10) [[likely]]
          value += d * pow10[k];
        else if (d != 0)
          value = saturated;
      }
      if (i == 0 || (s[i - 1] != '/' && s[i - 1] != '.')) {
        parts[count++] = value;
        break;
      }
      // s[i - 1] is a separator and completes the number to its right.
      if (i == len || i < 2 || !isDigit(s[i - 2])) throwName("Invalid IntfId <", name, len, ">");
      bool const isDot = s[i - 1] == '.';
      if (isDot && separatorSeen) throwName("Invalid IntfId <", name, len, ">");
      if (count == 3) throwName("Invalid IntfId, too many parts <", name, len, ">");
      parts[count++] = value;
      dot = dot || isDot;
      separatorSeen = true;
      --i;
    }
    n = i;
  }

  Record const* rec = findRecord(s, n);
  if (!rec) {
    if (len == 0) return emptyIntfId;
    noMatch(name, len);
  }

  bool absentDot = false;
  if (dot) {
    if (!rec->dotSeparatorPresent) throwName("Invalid IntfId <", name, len, "> - . not expected");
  } else if (rec->dotSeparatorPresent) {
    if (count == 0 && rec->minParts != 0) throwName("Invalid IntfId, zero parts not valid <", name, len, ">");
    for (U32 i = count; i > 0; --i) parts[i] = parts[i - 1];
    parts[0] = 0;
    ++count;
    absentDot = true;
  }

  if (rec->prefixLen != n || !samePrefix(rec->prefix, name, n)) noMatch(name, len);

  U64 id = (U64(rec->index / 4) << 25) | (U64(rec->index % 4) << 62);

  if (count > rec->numParts || count < rec->minParts) [[unlikely]]
    wrongPartCount(rec, name, len);
  // All four slots without a branch per part: the slots beyond count hold 0, which fits
  // every mask and shifts in nothing; only the zero test must be limited to the count. The
  // first failing part decides, its size before its 0.
  U32 tooLarge = 0, zero = 0;
#pragma GCC unroll 4
  for (U32 i = 0; i < 4; ++i) {
    tooLarge |= U32(parts[i] > rec->mask[i]) << i;
    zero |= (U32(parts[i] == 0) & U32(rec->zeroBased[i] == 0)) << i;
    id |= shl(parts[i], rec->shift[i]);
  }
  zero &= ((1u << count) - 1) & ~U32(absentDot);  // the absent dot part is part 0
  if (tooLarge | zero) [[unlikely]] {
    if (std::countr_zero(tooLarge) <= std::countr_zero(zero))
      throwName("Invalid IntfId, part too large <", name, len, ">");
    throwName("Invalid IntfId, zero not valid <", name, len, ">");
  }
  return id;
}

Kel::String8 IntfIdTrie::intfIdToString(U64 id, bool fullName) const {
  Record const* rec = record(id);
  if (!rec || rec->prefix[0] == 0) {
    if (id == emptyIntfId) return Kel::String8();
    KTRACE(trace(), 3, traceName(), "No match for id" << id);
    throw Kel::RangeException(Kel::format("Invalid IntfId 0x%llx", static_cast<unsigned long long>(id)));
  }
  char const* prefix = (!fullName && rec->shortPrefix[0]) ? rec->shortPrefix : rec->prefix;
  size_t prefixLen = (prefix == rec->prefix) ? rec->prefixLen : std::strlen(prefix);
  // The prefix, then at most four numbers of ten digits, each after a separator.
  char buf[256 + 4 * 11];
  std::memcpy(buf, prefix, prefixLen);
  char* out = buf + prefixLen;
  bool first = true;
  for (U32 i = rec->numParts; i-- > 0;) {
    U32 v = U32(shr(id, rec->shift[i]) & rec->mask[i]);
    if (v == 0 && !rec->zeroBased[i]) continue;
    if (!first) *out++ = rec->separator[i];
    first = false;
    out = std::to_chars(out, buf + sizeof buf, v).ptr;
  }
  return Kel::String8(buf, size_t(out - buf));
}

char const* IntfIdTrie::typeIdPrefix(U8 typeId) const noexcept {
  U32 r = U32(typeId) * 4;
  if (!intfTypes_ || r > maxRecordIndex_) return nullptr;
  Record const* rec = intfTypes_[r];
  return rec && rec->prefix[0] ? rec->prefix : nullptr;
}

U8 IntfIdTrie::numParts(U64 id) const {
  Record const* r = record(id);
  KEL_ASSERT(r != nullptr);
  U8 parts = 0;
  for (U32 i = 0; i < r->numParts; ++i) {
    U32 v = U32(shr(id, r->shift[i]) & r->mask[i]);
    if (v != 0 || r->zeroBased[i]) {
      ++parts;
    } else if (r->separator[i] != '.') {
      break;
    }
  }
  return parts;
}

U32 IntfIdTrie::part(U64 id, U8 n) const {
  Record const* r = record(id);
  KEL_ASSERT(r != nullptr && n < r->numParts);
  return U32(shr(id, r->shift[n]) & r->mask[n]);
}

U64 IntfIdTrie::intfIdWithPart(U64 id, U8 n, U32 v) const {
  Record const* r = record(id);
  KEL_ASSERT(r != nullptr && n < r->numParts);
  return (id & ~shl(r->mask[n], r->shift[n])) | shl(v, r->shift[n]);
}

void IntfIdTrie::traceTree(U32 node, U8 indent) const {
  if (node >= nodeCount_) return;
  Node const& nd = intfTrie()[node];
  std::string pad(size_t(indent) * 4, ' ');
  KTRACE(trace(), 0, traceName(), pad << (indent ? "\\_ " : "") << "index " << nd.position << " ");
  auto leaf = [&](U32 slot) {
    U32 r = slot & ~leafTag;
    Record const* rec = r <= maxRecordIndex_ && intfTypes_ ? intfTypes_[r] : nullptr;
    return std::string("- ") + (rec ? rec->prefix : "") + " (" + std::to_string(r) + ")";
  };
  for (U32 ch = 0; ch < slots; ++ch) {
    if (ch != 0 && ch < 45) continue;
    U32 slot = nd.slot[ch];
    if (slot == 0) continue;
    if ((slot & leafTag) == leafTag) {
      if (ch == 0)
        KTRACE(trace(), 0, traceName(), pad << "  \\_ end " << leaf(slot));
      else
        KTRACE(trace(), 0, traceName(), pad << "  \\_ \"" << char(ch) << "\" " << leaf(slot));
    } else {
      KTRACE(trace(), 0, traceName(), pad << "  \\_ \"" << char(ch) << "\"-|");
      traceTree(slot, U8(indent + 1));
    }
  }
}

}  // namespace Orvan
