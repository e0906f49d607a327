#include <Orvan/OrvanUtils.h>

#include <Orvan/Checksum.h>
#include <Orvan/IntfIdTrie.h>

#include <Kel/Assert.h>
#include <Kel/Trace.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace Orvan {

// The one's-complement sum does not depend on byte order (RFC 1071, 2.B): the native-order
// checksum is the big-endian one with its bytes swapped on a little-endian machine. Pieces
// of at most 65534 bytes are folded in between, so no carry is lost at any length.
U16 ipChksum(void const* data, U32 len) {
  auto p = static_cast<U8 const*>(data);
  constexpr U32 piece = 65534;
  U32 sum = 0;
  while (len > piece) {
    sum = ipChecksumChunk(p, U16(piece), sum);
    sum = (sum & 0xFFFF) + (sum >> 16);
    p += piece;
    len -= piece;
  }
  U16 const c = ipChecksumCalc(p, U16(len), sum).value();
  if constexpr (std::endian::native == std::endian::little) {
    return U16(c >> 8 | c << 8);
  } else {
    return c;
  }
}


namespace {

Kel::TraceHandle const& trace() {
  static Kel::TraceHandle const* const th = new Kel::TraceHandle("OrvanUtils");
  return *th;
}

char const* const traceName = "<unknown>";

// Group 1: the last run of characters other than digits and "/" that only numbers and
// separators follow; groups 2 to 4: up to three numbers, each but the last optionally
// followed by "/"; group 5: a number after ".".
char const naturalPattern[] = R"(([^0-9\/]+)(?:(\d+)\/?)?(?:(\d+)\/?)?(?:(\d+))?(?:\.(\d+))?$)";
constexpr U32 groups = 5;

// Compiled once per process, with the JIT where the machine has one; the compiled pattern
// is only read by a match, and each thread matches into a block of its own.
struct Pattern {
  pcre2_code* code = nullptr;
  bool jit = false;
};

Pattern const& pattern() {
  static Pattern const* const p = [] {
    auto* pat = new Pattern;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pat->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(naturalPattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_EXTENDED, &error, &offset, nullptr);
    if (!pat->code) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(error, text, sizeof text);
      KTRACE(trace(), 1, traceName,
             "pcre_compile failed ( offset: " << offset << " ), " << reinterpret_cast<char const*>(text));
      KEL_ASSERT(false);
    }
    pat->jit = pcre2_jit_compile(pat->code, PCRE2_JIT_COMPLETE) == 0;
    return pat;
  }();
  return *p;
}

// The calling thread's match block, freed when the thread ends.
pcre2_match_data* matchData(Pattern const& pat) {
  struct Block {
    pcre2_match_data* data;
    ~Block() { pcre2_match_data_free(data); }
  };
  thread_local Block const block{pcre2_match_data_create_from_pattern(pat.code, nullptr)};
  KEL_ASSERT(block.data != nullptr);
  return block.data;
}

// Matches a full name against the natural pattern: 1 + the highest group that took part,
// or a negative number when the name does not match.
int intfNameKey(Kel::String8 const& name, Pattern const& pat, pcre2_match_data* match) {
  auto subject = reinterpret_cast<PCRE2_SPTR>(name.data());
  if (pat.jit) return pcre2_jit_match(pat.code, subject, name.size(), 0, 0, match, nullptr);
  return pcre2_match(pat.code, subject, name.size(), 0, 0, match, nullptr);
}

// What a sort needs of one name, kept so that the name is formatted and matched once and
// not at every comparison.
struct NameKey {
  U64 id = 0;
  int count = 0;  // the match count; no match when <= 0
  Kel::String8 name;
  std::string group1;
  PCRE2_SIZE begin[groups + 1] = {};
  PCRE2_SIZE end[groups + 1] = {};
  S64 number[groups + 1] = {};

  std::string_view group(U32 i) const {
    return begin[i] == PCRE2_UNSET ? std::string_view() : std::string_view(name).substr(begin[i], end[i] - begin[i]);
  }
};

// strtol of a digit run, saturating where a prefix's own digits make it too long.
S64 numberOf(std::string_view digits) {
  S64 v = 0;
  for (char c : digits) {
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

NameKey makeKey(IntfId id) {
  NameKey k;
  k.id = id.intfId();
  k.name = id.stringValue();
  Pattern const& pat = pattern();
  pcre2_match_data* const match = matchData(pat);
  k.count = intfNameKey(k.name, pat, match);
  for (U32 i = 0; i <= groups; ++i) k.begin[i] = k.end[i] = PCRE2_UNSET;
  if (k.count > 0) {
    PCRE2_SIZE const* ov = pcre2_get_ovector_pointer(match);
    U32 set = U32(k.count) < groups + 1 ? U32(k.count) : groups + 1;
    for (U32 i = 0; i < set; ++i) {
      k.begin[i] = ov[2 * i];
      k.end[i] = ov[2 * i + 1];
    }
    k.group1 = std::string(k.group(1));
    for (U32 i = 2; i <= groups; ++i) k.number[i] = numberOf(k.group(i));
  }
  return k;
}

// Keys by identifier, valid for one build of the trie: a registration changes names. One
// per thread.
class NameKeys {
 public:
  static constexpr U32 maxKeys = 1u << 16;

  // The indices of both keys; each is made on its first use.
  std::pair<U32, U32> find(IntfId a, IntfId b) {
    IntfIdTrie const* trie = IntfIdTrie::trie();
    U64 generation = trie ? trie->generation() : 0;
    if (generation != generation_ || keys_.size() + 2 > maxKeys) {
      keys_.clear();
      slots_.assign(slots_.size(), 0);
      generation_ = generation;
    }
    U32 ia = find(a);
    U32 ib = find(b);
    return {ia, ib};
  }
  NameKey const& operator[](U32 i) const { return keys_[i]; }

 private:
  static U32 hashOf(U64 id, U32 bits) { return U32((id * 0x9E3779B97F4A7C15ull) >> (64 - bits)); }

  U32 find(IntfId id) {
    if (slots_.empty()) grow();
    U32 m = U32(slots_.size()) - 1;
    for (U32 s = hashOf(id.intfId(), bits_);; s = (s + 1) & m) {
      U32 at = slots_[s];
      if (at == 0) break;
      if (keys_[at - 1].id == id.intfId()) return at - 1;
    }
    // May throw (an identifier without a name): nothing is stored then.
    keys_.push_back(makeKey(id));
    if (keys_.size() * 2 > slots_.size()) {
      grow();
    } else {
      insert(U32(keys_.size() - 1));
    }
    return U32(keys_.size() - 1);
  }
  void insert(U32 index) {
    U32 m = U32(slots_.size()) - 1;
    U32 s = hashOf(keys_[index].id, bits_);
    while (slots_[s] != 0) s = (s + 1) & m;
    slots_[s] = index + 1;
  }
  void grow() {
    bits_ = slots_.empty() ? 10 : bits_ + 1;
    slots_.assign(size_t(1) << bits_, 0);
    for (U32 i = 0; i < keys_.size(); ++i) insert(i);
  }

  U64 generation_ = 0;
  U32 bits_ = 0;
  std::vector<NameKey> keys_;
  std::vector<U32> slots_;  // key index + 1; 0 is a free slot
};

NameKeys& nameKeys() {
  thread_local NameKeys keys;
  return keys;
}

S32 byBytes(std::string_view a, std::string_view b) {
  int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

S32 compareIntfName(IntfId a, IntfId b) {
  NameKeys& keys = nameKeys();
  auto [ia, ib] = keys.find(a, b);
  NameKey const& ka = keys[ia];
  NameKey const& kb = keys[ib];
  int const ra = ka.count;
  int const rb = kb.count;
  // A name the pattern does not match has no groups to compare: it goes after every name
  // that matches.
  if (ra <= 0 || rb <= 0) {
    if (ra > 0) return -1;
    if (rb > 0) return 1;
    return byBytes(ka.name, kb.name);
  }
  int const n = ra < rb ? ra : rb;
  bool const tracing = trace().enabled(1);
  for (int i = 1; i < n; ++i) {
    if (tracing) KTRACE(trace(), 1, traceName, "a substr=" << ka.group(U32(i)) << ", b substr=" << kb.group(U32(i)));
    S32 cmp;
    if (i == 1) {
      cmp = std::strcmp(ka.group1.c_str(), kb.group1.c_str());
    } else {
      S64 na = ka.number[i], nb = kb.number[i];
      if (tracing) KTRACE(trace(), 1, traceName, "   apart=" << na << ", bpart=" << nb);
      cmp = na > nb ? 1 : na < nb ? -1 : 0;
    }
    if (cmp != 0) {
      if (tracing) KTRACE(trace(), 1, traceName, "   cmp=" << cmp);
      return cmp;
    }
  }
  return ra > rb ? 1 : ra < rb ? -1 : 0;
}

U32 intfToU32(IntfId intfId) {
  U64 const id = intfId.intfId();
  KEL_ASSERT(!(id >> 32));
  return U32(id);
}

IntfId u32ToIntfId(U32 v) {
  IntfId id;
  id.intfIdIs(v);
  return id;
}

}  // namespace Orvan
