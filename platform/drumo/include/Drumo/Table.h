#pragma once
// The untyped shared-memory table: one writer and any number of readers, in one Quib file
// per table. Keys and rows are fixed-size byte images; the typed binding (KelDrumo) gives
// them their types.
//
// File layout (U32 words in the host's byte order):
//   header     magic "DRM1", layoutVersion, keySize, rowSize, capacity, slotCount (a power of
//              two >= 2 x capacity), seq (odd while the writer changes anything), members,
//              tombstones, generation (+1 at every initialisation), writerPid, doorbell byte;
//              then the redo record: state, slot index, counts and the slot's new image
//   slots      slotCount x { U32 change (+1 at every change of the slot), U8 state
//              (0 empty, 1 used, 2 tombstone: the key it removed, a zero row), padding, key,
//              row }
//   aside      slotCount slots where a rebuild lays out the new array (the writer's only)
//
// The writer is never torn: every change is first written whole into the redo record, then
// copied into its slot between an odd and an even seq. A writer killed anywhere leaves each
// row as before or as after its change; the next writer replays the record at open, before
// it makes seq even, so the slot's change rises and readers deliver its key. Readers copy
// under the seqlock (seq, the bytes, an acquire fence, seq again) and so read no torn row.
// The writer's lock is an OFD lock over the file, which readers can test without taking: a
// live writer is waited for; a change that no lock holder can close is read from its redo
// record (a dead writer's: the state its next writer completes), or reported at once when the
// record cannot be one (garbage). A writer that opens a table counts its slots rather than
// trusting the header's counts.
//
// Readers never trust the file: the header is checked against the file's size and the
// binding's key and row sizes before a slot is read, probes are bounded, and a short, foreign
// or garbage file is "not yet initialised" or a Fenna::CorruptionDetectedException, never a
// read outside the mapping. A writer never shrinks the file; another process that does cannot
// make a reader's lookup fault (the mapping reads as an empty table until the next scan drops
// it), and a reader follows its name to a file removed or replaced.
#include <Fenna/Exception.h>
#include <Kel/Assert.h>
#include <Kel/String8.h>
#include <Kel/Types.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace Drumo {

// The shared words of the header. The fixed part is the first 64 bytes.
struct FileHeader {
  U32 magic;
  U32 layoutVersion;
  U32 keySize;
  U32 rowSize;
  U32 capacity;
  U32 slotCount;
  U32 seq;
  U32 members;
  U32 tombstones;
  U32 generation;
  U32 writerPid;
  U8 doorbell;
  U8 pad[3];
  U32 reserved[4];
  U32 redoState;  // 0 none, 1 one slot, 2 a rebuild from the aside array
  U32 redoSlot;
  U32 redoMembers;
  U32 redoTombstones;
  // the redo image of one slot follows
};
static_assert(offsetof(FileHeader, redoState) == 64 && sizeof(FileHeader) == 80);

class Table {
  static constexpr size_t stateOffset = 4;
  static constexpr size_t keyOffset = 8;

 public:
  static constexpr U32 npos = 0xFFFFFFFF;
  static constexpr U32 magicValue = U32('D') | U32('R') << 8 | U32('M') << 16 | U32('1') << 24;
  static constexpr U32 layoutVersionValue = 1;
  static constexpr U32 maxCapacity = 1u << 21;
  static constexpr U32 maxKeySize = 1024;
  static constexpr U32 maxRowSize = 1u << 16;
  // Retries of a reader that spin before it yields, and between its tests of the writer's lock.
  static constexpr U32 spinRetries = 1024;
  // Retries of a reader before a writer that holds its lock counts as stalled.
  static constexpr U32 stallRetries = 1000000;
  static constexpr U8 emptyState = 0, usedState = 1, tombState = 2;
  // The slot of {change, state, padding, key, row} rounded up to a power of two, so that slots
  // never straddle more cache lines than they must.
  static constexpr U32 slotShiftOf(U32 keySize, U32 rowSize) noexcept {
    U32 shift = 4;
    while ((size_t(1) << shift) < keyOffset + size_t(keySize) + rowSize) ++shift;
    return shift;
  }
  // The header, the redo image of one slot included, in whole cache lines.
  static constexpr size_t headerBytesOf(U32 slotSize) noexcept {
    return (sizeof(FileHeader) + slotSize + 63) / 64 * 64;
  }

  // How the table sees its keys: the typed layer's hash() and ==, over key images.
  struct KeyOps {
    U32 (*hash)(void const* key);
    bool (*equal)(void const* a, void const* b);
  };
  enum class WriteResult { stored, kept, full };

  // Test hook: the writer of this process kills itself with SIGKILL at the point, on the
  // (passes + 1)th time it gets there.
  enum class DeathPoint { none, afterRedo, afterSeqOdd, midSlot, rebuildAside, midRebuild };
  static void deathPointIs(DeathPoint point, U32 passes = 0) noexcept;

  // Opens or creates the Quib file `name` and takes its write lock (F_OFD_SETLK over the
  // whole file): null when another binding, here or in another process, holds it. A file that
  // is new, empty, of another layout or capacity, or unsound is initialised (generation + 1);
  // one left by a writer that died is repaired. Rings the doorbell.
  static std::unique_ptr<Table> openWriter(Kel::String8 const& name, U32 keySize, U32 rowSize, U32 capacity,
                                           KeyOps ops);
  // Opens the file, creating it empty when absent, and watches it (inotify: the doorbell, a
  // writer's close, a removal). Maps nothing yet: the first scan() does.
  // Kel::ErrnoException naming the failed call.
  static std::unique_ptr<Table> openReader(Kel::String8 const& name, U32 keySize, U32 rowSize, KeyOps ops);
  ~Table();
  Table(Table const&) = delete;
  Table& operator=(Table const&) = delete;

  bool writer() const noexcept { return writer_; }
  bool mapped() const noexcept { return slots_ != nullptr; }
  Kel::String8 const& name() const noexcept { return name_; }
  int notifyFd() const noexcept { return notifyFd_; }
  U32 keySize() const noexcept { return keySize_; }
  U32 rowSize() const noexcept { return rowSize_; }
  U32 capacity() const noexcept { return capacity_; }
  U32 slotCount() const noexcept { return mask_ + 1; }
  U32 generation() const noexcept { return generation_; }
  // Rows now; a reader checks the count against the capacity.
  U32 members() const;

  // eq(keyImage) tells the key; copy(rowImage) takes the row out. A reader copies under the
  // seqlock and may call copy several times: only the last call of a true result counts.
  template <class Eq, class Copy>
  [[gnu::always_inline]] inline bool lookup(U32 hash, Eq const& eq, Copy const& copy) const;
  // The same for a binding whose key and row sizes are the table's, known at compile time: the
  // slot size becomes a constant of the probe. Other sizes stop the process.
  template <U32 KeySize, U32 RowSize, class Eq, class Copy>
  [[gnu::always_inline]] inline bool lookup(U32 hash, Eq const& eq, Copy const& copy) const;
  // Untyped: through the KeyOps.
  bool lookup(void const* key, void* row) const;

  // Writer only. A present key is replaced (replace) or kept; a new key finds the table full
  // when it holds capacity rows. fill(keyOut, rowOut) copies the new key and row images.
  template <class Eq, class Fill>
  [[gnu::always_inline]] inline WriteResult write(U32 hash, Eq const& eq, Fill const& fill, bool replace);
  template <U32 KeySize, U32 RowSize, class Eq, class Fill>
  [[gnu::always_inline]] inline WriteResult write(U32 hash, Eq const& eq, Fill const& fill, bool replace);
  template <class Eq, class Copy>
  bool remove(U32 hash, Eq const& eq, Copy const& copy);
  WriteResult write(void const* key, void const* row, bool replace);
  bool remove(void const* key, void* removedRow);

  // The first used slot at or after `from` in slot order, its key and row copied out; npos at
  // the end. Rows never move on removal, so a walk survives removals.
  U32 next(U32 from, void* key, void* row) const;

  // Reader: what changed since the last scan.
  struct Changes {
    std::vector<U8> keys;  // count() key images, in slot order
    bool whole = false;    // the table as a whole changed: deliver after the keys
    Kel::String8 corruption;
    U32 count(U32 keySize) const noexcept { return U32(keys.size() / keySize); }
    void clear() {
      keys.clear();
      whole = false;
      corruption.clear();
    }
  };
  // Drains the doorbell, follows the name to a new file (the old one's keys reported as
  // gone), maps the file once its header is valid and compares every slot's
  // change with the private copy. For a changed slot the key it held before (when gone or
  // different) and the key it holds now are reported. The first mapping of the initial scan
  // reports nothing (rows that exist before a reader attaches are not changes); a later first
  // mapping, a new generation and the first scan after a corruption report every key seen or
  // present, then the whole table. A file cut short under the mapping reports every key it
  // knew and the whole table with the corruption, once. Never throws a corruption: it lands
  // in out.corruption with the keys found before it.
  void scan(Changes& out, bool initial = false);

  // Writer: the doorbell, a pwrite of one byte, whose IN_MODIFY event wakes the readers
  // (stores through the mapping make none). unrung() tells whether a change waits for it.
  bool ring();
  bool unrung() const noexcept { return unrung_; }

  // Test hook: the next operation of this object throws the message as a corruption.
  void injectCorruption(Kel::String8 const& message) {
    injected_ = message;
    fastIs();
  }

 private:
  enum class HeaderState { notInitialised, shorter, valid };

  Table(Kel::String8 name, U32 keySize, U32 rowSize, KeyOps ops, bool writer);

  U8* slot(U32 i) const noexcept { return slots_ + (size_t(i) << slotShift_); }
  // Which path an operation takes without further checks (none while unmapped or a corruption
  // is injected), in one word with the table's key and row sizes (below 2^16 and 2^32): an
  // operation of fixed sizes tests both at once.
  enum class Fast : U8 { none, reader, writer };
  static constexpr U64 fastWord(Fast f, U32 keySize, U32 rowSize) noexcept {
    return U64(f) << 48 | U64(rowSize) << 16 | keySize;
  }
  void fastIs() const noexcept {
    Fast f = !slots_ || !injected_.empty() ? Fast::none : writer_ ? Fast::writer : Fast::reader;
    fast_ = fastWord(f, keySize_, rowSize_);
  }
  // Stores in program order for a process that dies between them (x86 keeps the order of
  // stores; this keeps the compiler from moving them).
  static void storeOrder() noexcept { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
  FileHeader* header() const noexcept { return reinterpret_cast<FileHeader*>(base_); }
  // The slot array, read once before a bracket: the seqlock's acquire loads would make the
  // compiler read the fields again inside it.
  struct Slots {
    U8* base;
    U32 mask;
    U32 shift;
    U8* at(U32 i) const noexcept { return base + (size_t(i) << shift); }
  };
  // A reader's view of a change that no live writer will close: the committed state the
  // next writer completes, that is the redo record's image in place of its slot, or the
  // aside array of a rebuild.
  struct RedoSlots {
    U8* base;
    U32 mask;
    U32 shift;
    U8* redone;  // the slot the image stands for, or null
    U8* image;
    U8* at(U32 i) const noexcept {
      U8* s = base + (size_t(i) << shift);
      return s == redone ? image : s;
    }
  };
  Slots slots() const noexcept { return {slots_, mask_, slotShift_}; }
  // Where a walk from a key's home ended: the key's slot (found); else the empty slot that
  // ended it, or with Place the slot a new key takes (its own tombstone, else the first
  // tombstone, else that empty slot); npos on an unknown state or a walk through every slot.
  struct Probe {
    U32 slot;
    bool found;
  };
  // The one walk over the slots from a key's home, for lookups, removals, stores and a
  // rebuild's placement: each slot visited at most once, each state checked on the way. It
  // never throws (a reader's bytes may be torn, its bracket judges them); hit() does.
  // Place costs a key compare per tombstone, so only the writer's store asks for it.
  template <bool Place = false, class View, class Eq>
  [[gnu::always_inline]] static inline Probe probe(View const& g, U32 hash, Eq const& eq) noexcept;
  // Whether the probe found its key; a corruption when it went astray.
  bool hit(Probe p) const {
    if (p.slot == npos) [[unlikely]]
      strayProbe();
    return p.found;
  }
  [[noreturn]] void strayProbe() const;
  // A lookup's view of the slots: constants when the sizes are.
  struct Geometry {
    U32 keySize;
    U32 rowSize;
    U32 shift;
    size_t slotsOffset;
  };
  template <U32 KeySize, U32 RowSize>
  struct FixedGeometry {
    static constexpr U32 keySize = KeySize, rowSize = RowSize, shift = slotShiftOf(KeySize, RowSize);
    static constexpr size_t slotsOffset = headerBytesOf(1u << shift);
  };
  Geometry geometry() const noexcept { return {keySize_, rowSize_, slotShift_, headerBytes()}; }
  template <class Geo, class Eq, class Copy>
  [[gnu::always_inline]] inline bool find(Geo geo, U32 hash, Eq const& eq, Copy const& copy) const;
  // Every case of a lookup: probes past the first slot, retries, corruption, nothing mapped.
  // Eq and Copy by value: a caller that passes its closures' addresses would keep them in
  // memory on the inline path too.
  template <class Geo, class Eq, class Copy>
  [[gnu::noinline]] bool findSlow(Geo geo, U32 hash, Eq eq, Copy copy) const;
  // A reader's copy under the seqlock: read(view) again until seq was even and the same
  // around it, or, in a change that no live writer holds, from its redo record under the same
  // seq. False when the generation moved.
  template <class F>
  [[gnu::always_inline]] inline bool bracket(F const& read) const;
  // The read from the redo record: 1 done, 0 to try again, -1 the generation moved.
  template <class F>
  [[gnu::noinline]] int redoRead(F const& read, U32 seq) const;

  void checkInjected() const {
    if (!injected_.empty()) [[unlikely]]
      throwInjected();
  }
  [[noreturn]] void throwInjected() const;
  [[noreturn]] void corrupt(char const* what) const;
  // One more retry of a reader bracket: spins, then yields; a corruption past stallRetries,
  // or once no process holds the writer's lock (true then instead where redo is set: the
  // caller may read the committed state).
  bool retry(U32& tries, bool redo = false) const;
  // Whether a writer, in this process or another, holds the file's lock.
  bool writerLive() const noexcept;
  // One slot's change: its new image (fill gives key and row) into the redo record, seq odd,
  // the image into the slot, seq even.
  template <class Geo, class Fill>
  [[gnu::always_inline]] inline void commit(Geo geo, U32 i, U8 state, Fill const& fill, U32 members,
                                            U32 tombstones);
  // The redo record's other fields, then seq odd; returns the even seq it started from.
  inline U32 openChange(FileHeader* h, U32 i, U32 members, U32 tombstones, bool dying);
  template <class Geo, class Eq, class Fill>
  [[gnu::always_inline]] inline WriteResult store(Geo geo, U32 hash, Eq const& eq, Fill const& fill, bool replace);
  // Why a writer's change cannot take its fast path: a broken precondition or an injected
  // corruption.
  void notWriting(U32 keySize, U32 rowSize) const;
  static void dieInSlot(U8* slot, U8 const* image, U32 bytes) noexcept;
  static void dieAt(DeathPoint p) noexcept;
  static DeathPoint deathPoint_;
  void rebuild();
  void repair();
  bool recount();
  void initialise(U32 generation);
  void mapWriter(U32 capacity);
  HeaderState readHeader(FileHeader& h, size_t fileBytes) const;
  bool refresh(Changes& out, bool initial);
  bool scanSlots(Changes& out);
  void fullDelivery(Changes& out);
  void gone(Changes& out);
  int openWatched();
  void followName(Changes& out);
  // Copies slot i's change, state and key under the seqlock; false when the generation moved.
  bool readSlot(U32 i, U32& change, U8& state, U8* key) const;
  void unmap() noexcept;
  size_t headerBytes() const noexcept { return headerBytesOf(slotSize_); }

  Kel::String8 name_;
  U32 keySize_;
  U32 rowSize_;
  U32 slotSize_;
  U32 slotShift_;
  KeyOps ops_;
  bool writer_;
  int fd_ = -1;
  int notifyFd_ = -1;
  int wd_ = -1;
  // What a lookup reads, side by side.
  mutable U64 fast_ = 0;
  U8* base_ = nullptr;
  U8* slots_ = nullptr;  // null while a reader has mapped nothing
  U32 mask_ = 0;
  U32 generation_ = 0;
  size_t mappedBytes_ = 0;
  U32 guard_ = npos;  // a reader's mapping in the SIGBUS guard
  U32 capacity_ = 0;
  // Writer: its own counts. Reader: resync after a corruption; ever mapped.
  U32 members_ = 0;
  U32 tombstones_ = 0;
  bool unrung_ = false;
  mutable bool resync_ = false;
  mutable bool stalled_ = false;
  mutable U32 stalledSeq_ = 0;
  mutable U32 redoSeq_ = 0;  // an odd seq whose change was read from its redo record
  bool everMapped_ = false;
  bool cut_ = false;  // a file shorter than its table was reported
  mutable Kel::String8 injected_;
  // Reader: per slot {U32 change, U8 used, U8 keyed (used or a tombstone), padding, key}.
  std::vector<U8> seen_;
  size_t seenStride_ = 0;
};

template <bool Place, class View, class Eq>
Table::Probe Table::probe(View const& g, U32 hash, Eq const& eq) noexcept {
  U32 i = hash & g.mask;
  U32 free = npos;
  bool own = false;
  for (U32 n = 0; n <= g.mask; ++n, i = (i + 1) & g.mask) {
    U8 const* s = g.at(i);
    U8 const st = __atomic_load_n(s + stateOffset, __ATOMIC_RELAXED);
    if (st == emptyState) return {Place && free != npos ? free : i, false};
    if (st == usedState) {
      if (eq(s + keyOffset)) return {i, true};
    } else if (st != tombState) {
      break;
    } else if constexpr (Place) {
      // A key comes back to its own tombstone: the slot a reader saw it in is where it
      // changes again, and a reader that looked it up hears of it.
      if (!own && eq(s + keyOffset)) {
        free = i;
        own = true;
      } else if (free == npos) {
        free = i;
      }
    }
  }
  return {npos, false};
}

template <class Eq, class Copy>
bool Table::lookup(U32 hash, Eq const& eq, Copy const& copy) const {
  return find(geometry(), hash, eq, copy);
}

template <U32 KeySize, U32 RowSize, class Eq, class Copy>
bool Table::lookup(U32 hash, Eq const& eq, Copy const& copy) const {
  return find(FixedGeometry<KeySize, RowSize>{}, hash, eq, copy);
}

// A reader's lookup that ends in the key's home slot, a hit or an empty slot under one quiet
// bracket, is the common case: that slot alone is read inline, and every other case walks
// with probe() in findSlow(). The writer, which needs no bracket, walks inline.
template <class Geo, class Eq, class Copy>
bool Table::find(Geo geo, U32 hash, Eq const& eq, Copy const& copy) const {
  U64 const fast = fast_;
  // Read once: after the seqlock's acquire load the compiler would read them again.
  U8 const* const base = base_;
  U32 const mask = mask_;
  if (fast == fastWord(Fast::reader, geo.keySize, geo.rowSize)) [[likely]] {
    FileHeader const* const h = reinterpret_cast<FileHeader const*>(base);
    U32 const generation = generation_;
    U32 const s1 = __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
    // Tests joined with | and &, not || and &&, for fewer branches: the key bytes of a slot not
    // in use are read harmlessly, they are the slot's own.
    if (((s1 & 1) | (__atomic_load_n(&h->generation, __ATOMIC_RELAXED) ^ generation)) == 0) [[likely]] {
      U8 const* const s = base + geo.slotsOffset + (size_t(hash & mask) << geo.shift);
      U8 const st = __atomic_load_n(s + stateOffset, __ATOMIC_RELAXED);
      if ((st == usedState) & eq(s + keyOffset)) [[likely]] {
        copy(s + keyOffset + geo.keySize);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&h->seq, __ATOMIC_RELAXED) == s1) [[likely]]
          return true;
      } else if (st == emptyState) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&h->seq, __ATOMIC_RELAXED) == s1) return false;
      }
    }
  } else if (fast == fastWord(Fast::writer, geo.keySize, geo.rowSize)) {
    Slots const g{const_cast<U8*>(base) + geo.slotsOffset, mask, geo.shift};
    Probe const p = probe(g, hash, eq);
    if (p.found) copy(g.at(p.slot) + keyOffset + geo.keySize);
    return hit(p);
  }
  return findSlow(geo, hash, eq, copy);
}

template <class Geo, class Eq, class Copy>
bool Table::findSlow(Geo geo, U32 hash, Eq eq, Copy copy) const {
  KEL_ASSERT(keySize_ == geo.keySize && rowSize_ == geo.rowSize);
  checkInjected();
  if (fast_ != fastWord(Fast::reader, geo.keySize, geo.rowSize)) return false;  // nothing mapped yet
  Probe p{};
  if (!bracket([&](auto const& g) {
        p = probe(g, hash, eq);
        if (p.found) copy(g.at(p.slot) + keyOffset + geo.keySize);
      }))
    return false;
  return hit(p);
}

template <class F>
bool Table::bracket(F const& read) const {
  FileHeader const* const h = header();
  U32 const generation = generation_;
  Slots const g{slots_, mask_, slotShift_};
  for (U32 tries = 0;;) {
    U32 s1 = __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
    if (s1 & 1) {
      if (retry(tries, true)) {
        if (int r = redoRead(read, s1); r != 0) return r > 0;
      }
      continue;
    }
    // A new generation: this mapping's geometry is stale until the next scan remaps it.
    if (__atomic_load_n(&h->generation, __ATOMIC_RELAXED) != generation) {
      resync_ = true;
      return false;
    }
    read(g);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&h->seq, __ATOMIC_RELAXED) == s1) return true;
    retry(tries);
  }
}

// The change stays open under seq until the next writer's repair closes it, which only copies
// the record's image (or the aside array) over the live slots: the bytes read here hold still
// while seq does. An initialisation clears the magic first and moves the generation.
template <class F>
int Table::redoRead(F const& read, U32 seq) const {
  FileHeader const* const h = header();
  U32 const state = __atomic_load_n(&h->redoState, __ATOMIC_ACQUIRE);
  U32 const redoSlot = __atomic_load_n(&h->redoSlot, __ATOMIC_RELAXED);
  U8* const image = base_ + sizeof(FileHeader);
  RedoSlots v{slots_, mask_, slotShift_, nullptr, image};
  if (state == 1 && redoSlot <= mask_ && __atomic_load_n(image + stateOffset, __ATOMIC_RELAXED) <= tombState)
    v.redone = slot(redoSlot);
  else if (state == 2)
    v.base = slots_ + (size_t(mask_ + 1) << slotShift_);
  else
    corrupt("writer stalled inside a change");
  if (__atomic_load_n(&h->magic, __ATOMIC_RELAXED) != magicValue) return 0;
  if (__atomic_load_n(&h->generation, __ATOMIC_RELAXED) != generation_) {
    resync_ = true;
    return -1;
  }
  read(v);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&h->seq, __ATOMIC_RELAXED) != seq || __atomic_load_n(&h->magic, __ATOMIC_RELAXED) != magicValue ||
      __atomic_load_n(&h->generation, __ATOMIC_RELAXED) != generation_ ||
      __atomic_load_n(&h->redoState, __ATOMIC_RELAXED) != state || __atomic_load_n(&h->redoSlot, __ATOMIC_RELAXED) != redoSlot)
    return 0;
  redoSeq_ = seq;
  return 1;
}

template <class Eq, class Fill>
Table::WriteResult Table::write(U32 hash, Eq const& eq, Fill const& fill, bool replace) {
  return store(geometry(), hash, eq, fill, replace);
}

template <U32 KeySize, U32 RowSize, class Eq, class Fill>
Table::WriteResult Table::write(U32 hash, Eq const& eq, Fill const& fill, bool replace) {
  return store(FixedGeometry<KeySize, RowSize>{}, hash, eq, fill, replace);
}

template <class Geo, class Eq, class Fill>
Table::WriteResult Table::store(Geo geo, U32 hash, Eq const& eq, Fill const& fill, bool replace) {
  if (fast_ != fastWord(Fast::writer, geo.keySize, geo.rowSize)) [[unlikely]]
    notWriting(geo.keySize, geo.rowSize);
  if (tombstones_ > (mask_ + 1) / 4) [[unlikely]]
    rebuild();
  Slots const g{base_ + geo.slotsOffset, mask_, geo.shift};
  Probe const p = probe<true>(g, hash, eq);
  if (hit(p)) {
    if (!replace) return WriteResult::kept;
    commit(geo, p.slot, usedState, fill, members_, tombstones_);
    return WriteResult::stored;
  }
  if (members_ >= capacity_) return WriteResult::full;
  bool const tomb = g.at(p.slot)[stateOffset] == tombState;
  commit(geo, p.slot, usedState, fill, members_ + 1, tombstones_ - tomb);
  return WriteResult::stored;
}

template <class Eq, class Copy>
bool Table::remove(U32 hash, Eq const& eq, Copy const& copy) {
  KEL_ASSERT(writer_);
  checkInjected();
  Probe const p = probe(slots(), hash, eq);
  if (!hit(p)) return false;
  U8 const* const s = slot(p.slot);
  copy(s + keyOffset + keySize_);
  // The tombstone keeps the key it removed: a reader whose lookup saw the row after its last
  // scan of the slot hears of the key when the slot changes.
  U8 const* const key = s + keyOffset;
  commit(
      geometry(), p.slot, tombState,
      [this, key](U8* k, U8* row) {
        std::memmove(k, key, keySize_);
        std::memset(row, 0, rowSize_);
      },
      members_ - 1, tombstones_ + 1);
  return true;
}

inline U32 Table::openChange(FileHeader* h, U32 i, U32 members, U32 tombstones, bool dying) {
  h->redoSlot = i;
  h->redoMembers = members;
  h->redoTombstones = tombstones;
  storeOrder();
  __atomic_store_n(&h->redoState, 1, __ATOMIC_RELAXED);
  storeOrder();
  if (dying) [[unlikely]]
    dieAt(DeathPoint::afterRedo);
  U32 sq = h->seq;
  __atomic_store_n(&h->seq, sq + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  if (dying) [[unlikely]]
    dieAt(DeathPoint::afterSeqOdd);
  return sq;
}

template <class Geo, class Fill>
void Table::commit(Geo geo, U32 i, U8 state, Fill const& fill, U32 members, U32 tombstones) {
  // Read once: the stores below through byte pointers would make the compiler read them again.
  U8* const base = base_;
  bool const dying = deathPoint_ != DeathPoint::none;
  FileHeader* const h = reinterpret_cast<FileHeader*>(base);
  U8* const image = base + sizeof(FileHeader);
  U8* const s = base + geo.slotsOffset + (size_t(i) << geo.shift);
  U32 change;
  std::memcpy(&change, s, sizeof change);
  ++change;
  auto put = [&](U8* dst) {
    std::memcpy(dst, &change, sizeof change);
    dst[stateOffset] = state;
    fill(dst + keyOffset, dst + keyOffset + geo.keySize);
  };
  put(image);
  U32 sq = openChange(h, i, members, tombstones, dying);
  if (dying) [[unlikely]]
    dieInSlot(s, image, 1u << geo.shift);
  put(s);
  __atomic_store_n(&h->members, members, __ATOMIC_RELAXED);
  __atomic_store_n(&h->tombstones, tombstones, __ATOMIC_RELAXED);
  __atomic_store_n(&h->seq, sq + 2, __ATOMIC_RELEASE);
  // A writer that dies before this line is replayed, idempotently.
  storeOrder();
  h->redoState = 0;
  members_ = members;
  tombstones_ = tombstones;
  unrung_ = true;
}

}  // namespace Drumo
