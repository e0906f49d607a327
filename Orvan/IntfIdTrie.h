#pragma once
// The compiled form of the interface-type registry: one record per registered prefix, saying
// how a name's numbers are packed into an identifier, and a trie over all prefixes that
// finds the record of a name by testing as few character positions as the prefixes allow.
//
// There is one trie per process, made by the registry's start-up and rebuilt in full by
// build() whenever a descriptor is registered or removed. Nodes, the record table and the
// records live in one page-aligned block that grows in whole pages and never shrinks.
//
// Names come from users and are never trusted: every byte is read as unsigned, numbers
// saturate instead of wrapping, and no name can reach an assertion. The assertions of
// build() report invalid descriptors, a plug-in's programming error.
#include <Kel/String8.h>

namespace Orvan {

class IntfIdMgr;

class IntfIdTrie {
 public:
  static constexpr U32 slots = 123;  // character codes 0 .. 122; slot 0 is the end of a prefix
  static constexpr U32 leafTag = 0xFFFFFC00u;
  static constexpr U32 maxRecords = 512;

  struct Node {
    U32 position;
    U32 slot[slots];
  };
  static_assert(sizeof(Node) == 496);

  struct Record {
    U32 mask[4];
    U16 index;
    U8 shift[4];
    U8 zeroBased[4];
    char separator[4];
    U8 dotSeparatorPresent;
    U8 prefixLen;
    U8 minParts;
    U8 numParts;
    char shortPrefix[6];
    char prefix[1];  // the prefix text and its terminating zero run on past the struct
  };

  explicit IntfIdTrie(IntfIdMgr const* mgr) noexcept : mgr_(mgr) {}
  IntfIdTrie(IntfIdTrie const&) = delete;
  IntfIdTrie& operator=(IntfIdTrie const&) = delete;

  // The process's trie: null until the registry's start-up made it.
  static IntfIdTrie* trie() noexcept { return trie_; }
  static void trieIs(IntfIdTrie* t) noexcept { trie_ = t; }

  void build();
  // Throws Kel::RangeException with one of the "Invalid IntfId ..." texts.
  U64 stringToIntfId(char const* name, U32 len) const;
  // The same conversion a byte at a time, for any name. stringToIntfId reads the numbers of a
  // name from its last eight bytes at once and leaves every name it cannot settle that way,
  // every refused one included, to this scan, which throws the error; public for the tests
  // that compare the two.
  U64 stringToIntfIdByScan(char const* name, U32 len) const;
  // Throws Kel::RangeException "Invalid IntfId 0x<hex>" for an identifier without a record.
  Kel::String8 intfIdToString(U64 id, bool fullName) const;
  // The prefix of subtype 0 of a type, or null when there is none.
  char const* typeIdPrefix(U8 typeId) const noexcept;

  // Field access by the record of the identifier's type and subtype.
  U8 numParts(U64 id) const;
  U32 part(U64 id, U8 n) const;
  U64 intfIdWithPart(U64 id, U8 n, U32 v) const;

  void traceTree(U32 node, U8 indent) const;

  // The record of an identifier, or null.
  Record const* record(U64 id) const noexcept {
    U32 r = recordIndex(id);
    return r <= maxRecordIndex_ && intfTypes_ ? intfTypes_[r] : nullptr;
  }
  static constexpr U32 recordIndex(U64 id) noexcept { return U32((id >> 25) & 0x7F) * 4 + U32(id >> 62); }
  U32 nodeCount() const noexcept { return nodeCount_; }
  Node const& node(U32 i) const noexcept { return intfTrie()[i]; }
  U32 pageBytes() const noexcept { return pageBytes_; }
  // Counts the builds: whoever caches what a name looked like compares it.
  U64 generation() const noexcept { return generation_; }

 private:
  struct Builder;
  Node* intfTrie() const noexcept { return reinterpret_cast<Node*>(page_); }
  Record const* findRecord(unsigned char const* prefix, U32 n) const noexcept;
  bool byWord(char const* name, U32 len, U64* id) const noexcept;
  void reallocPage(U32 size);
  char const* traceName() const noexcept;
  [[noreturn, gnu::cold]] void noMatch(char const* name, U32 len) const;
  [[noreturn, gnu::cold]] void wrongPartCount(Record const* rec, char const* name, U32 len) const;

  // Constant-initialised: null before any static initialiser of the library runs.
  static inline IntfIdTrie* trie_ = nullptr;

  IntfIdMgr const* mgr_;
  U16 maxRecordIndex_ = 0;
  Record** intfTypes_ = nullptr;
  U16 nodeCount_ = 0;
  unsigned char* page_ = nullptr;
  U32 pageBytes_ = 0;
  U64 generation_ = 0;
};

}  // namespace Orvan
