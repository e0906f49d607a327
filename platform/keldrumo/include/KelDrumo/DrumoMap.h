#pragma once
// The typed binding of a shared-memory table, the member a Status entity carries for each
// of its tables.
//
// A binding attaches when its owner gets a parent: at owner.path() + "/" + tableName, whose
// file is <Quib root>/drumo/<that path>. It writes when the owner's path is mounted write in
// this process and the table has no writer yet, and reads otherwise. A reader owns a
// Kel::FileDescriptor named "drumo" on the table's inotify descriptor: each wake-up compares
// the slots and calls onKey(key) per changed key, then onTable() where the table changed as a
// whole, so delivery comes at a loop turn after the writer's change. A writer delivers
// nothing (its owner notifies synchronously) and rings the readers' doorbell once per loop
// turn, at open and at release.
//
// Keys: any trivially copyable type with hash() and ==; rows: any trivially copyable type
// whose key() gives its key, stored as its sizeof(Row) bytes, padding included. A row type
// meant for other processes has the exact image of its format (pack it, static_assert its size
// and offsets) and no pointer.
// A row type with a constructor from Kel::noInit (bytes unset) is read straight into the row
// lookup() returns; another is read into bytes and copied once more.
#include <Drumo/Table.h>
#include <Fenna/Exception.h>
#include <Kel/Activity.h>
#include <Kel/Entity.h>
#include <Kel/Exception.h>
#include <Kel/String8.h>
#include <Kel/Types.h>

#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

namespace KelDrumo {

enum class Mode { read, write };

// The process-wide mount table: which entity paths this process writes, and their capacity.
void mountIs(Kel::String8 const& entityPath, Mode mode, U32 capacity = 1024);
void mountDel(Kel::String8 const& entityPath);
void mountDelAll();  // tests

namespace detail {
class Binding;
}

// Read-only facts about one bound table.
class CollectionControl {
 public:
  Kel::String8 const& tableName() const noexcept;
  Kel::String8 path() const;  // owner path + "/" + table name; empty while unattached
  Mode mode() const noexcept;
  bool attached() const noexcept;
  U32 capacity() const noexcept;
  U32 members() const;  // 0 while unattached or when the table cannot be trusted

 private:
  friend class detail::Binding;
  explicit CollectionControl(detail::Binding const& b) : b_(b) {}
  detail::Binding const& b_;
};

namespace detail {

// What the typed binding does without its types: attaching, the reader's wake-ups and the
// writer's doorbell, the corruption handler.
class Binding {
 public:
  Binding(Kel::String8 tableName, Kel::Entity& owner, U32 keySize, U32 rowSize, Drumo::Table::KeyOps ops,
          std::function<void(void const*)> onKey, std::function<void()> onTable);
  ~Binding();
  Binding(Binding const&) = delete;
  Binding& operator=(Binding const&) = delete;

  void handleParent(Kel::Entity const& owner);
  Drumo::Table* table() const noexcept { return table_.get(); }
  // The table, when this binding writes it; Fenna::AssertException otherwise.
  Drumo::Table& writerTable() const {
    if (!table_ || mode_ != Mode::write) [[unlikely]]
      notWriter();
    return *table_;
  }
  [[noreturn]] void notWriter() const;
  // A change waits for the doorbell.
  void changed() {
    if (!bellArmed_) armBell();
  }
  [[noreturn]] void full() const;
  void corruption(Kel::String8 const& message) const;
  void corruptionHandlerIs(std::function<void(Kel::String8 const&)> handler) { handler_ = std::move(handler); }
  CollectionControl const& control() const noexcept { return control_; }
  void injectCorruption(Kel::String8 const& message);
  Kel::String8 const& tableName() const noexcept { return tableName_; }
  [[noreturn]] void noDirectWrite() const;

 private:
  friend class KelDrumo::CollectionControl;
  class KelWake;
  class KelBell;
  void armBell();
  void ringBell();
  void handleWake();
  void release();

  Kel::String8 tableName_;
  Kel::Entity& owner_;
  U32 keySize_;
  U32 rowSize_;
  Drumo::Table::KeyOps ops_;
  std::function<void(void const*)> onKey_;
  std::function<void()> onTable_;
  std::function<void(Kel::String8 const&)> handler_;
  std::unique_ptr<Drumo::Table> table_;
  Kel::String8 path_;
  Mode mode_ = Mode::read;
  Kel::Ptr<Kel::FileDescriptor> wakeFd_;
  Kel::Ptr<KelWake> kelWake_;
  Kel::Ptr<KelBell> kelBell_;
  bool bellArmed_ = false;
  U32 attachments_ = 0;  // a delivery stops when a callback attaches the binding elsewhere
  Drumo::Table::Changes changes_;
  CollectionControl control_{*this};
};

}  // namespace detail

template <class Key, class Row>
class DrumoMap {
  static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Row>,
                "shared rows and keys are copied as bytes");

 public:
  class Iterator {
   public:
    bool valid() const noexcept { return slot_ != Drumo::Table::npos; }
    Key const& key() const noexcept { return key_; }
    Row const& row() const noexcept { return row_; }

   private:
    friend class DrumoMap;
    U32 slot_ = Drumo::Table::npos;
    Key key_{};
    Row row_{};
  };

  DrumoMap(Kel::String8 tableName, Kel::Entity& owner, std::function<void(Key const&)> onKey,
           std::function<void()> onTable)
      : binding_(std::move(tableName), owner, sizeof(Key), sizeof(Row), {&hashOf, &equalOf},
                 [f = std::move(onKey)](void const* p) {
                   Key k;
                   std::memcpy(static_cast<void*>(&k), p, sizeof k);
                   if (f) f(k);
                 },
                 std::move(onTable)) {}

  void handleParent(Kel::Entity const& owner) { binding_.handleParent(owner); }

  // Full: Kel::MemoryLimitExceededException; a reader or an unattached binding:
  // Fenna::AssertException. Any operation may throw Fenna::CorruptionDetectedException.
  [[gnu::always_inline]] inline void write(Row const& row, bool replace = true) {
    Drumo::Table& t = binding_.writerTable();
    Key k = row.key();
    auto fill = [&](U8* keyOut, U8* rowOut) {
      std::memcpy(keyOut, &k, sizeof k);
      std::memcpy(rowOut, &row, sizeof row);
    };
    if (t.write<sizeof(Key), sizeof(Row)>(k.hash(), equal(k), fill, replace) == Drumo::Table::WriteResult::full)
      binding_.full();
    binding_.changed();
  }
  bool remove(Key const& key, Row& removed) {
    Drumo::Table& t = binding_.writerTable();
    if (!t.remove(key.hash(), equal(key), [&](U8 const* p) { std::memcpy(static_cast<void*>(&removed), p, sizeof removed); }))
      return false;
    binding_.changed();
    return true;
  }
  // Row() when absent or unattached.
  [[gnu::always_inline]] inline Row lookup(Key const& key) const {
    // Copied straight into the row returned where the row type can be made without zeroing
    // it (zeroing costs more than the lookup), through bytes otherwise.
    if constexpr (std::is_constructible_v<Row, Kel::NoInit>) {
      return lookupInPlace(key);
    } else {
      alignas(Row) unsigned char image[sizeof(Row)];
      return copyOut(key, image) ? std::bit_cast<Row>(image) : Row();
    }
  }

  // Whether key has a row, without copying it out.
  bool contains(Key const& key) const {
    Drumo::Table* t = binding_.table();
    return t && t->lookup<sizeof(Key), sizeof(Row)>(key.hash(), equal(key), [](U8 const*) {});
  }

  // Slot order; rows never move on removal, so a walk survives removing the row under it.
  Iterator first() const {
    Iterator it;
    seek(it, 0);
    return it;
  }
  void next(Iterator& it) const {
    if (it.valid()) seek(it, it.slot_ + 1);
  }
  U32 members() const {
    Drumo::Table* t = binding_.table();
    return t ? t->members() : 0;
  }

  // A staging copy of the row of key (a default row when absent), published by directCommit.
  Row* directWrite(Key const& key) {
    binding_.writerTable();
    staging_ = lookup(key);
    pending_ = true;
    return &staging_;
  }
  void directCommit() {
    if (!pending_) binding_.noDirectWrite();
    pending_ = false;
    write(staging_, true);
  }

  // The safe forms: a corruption goes to the handler; a change then fails with
  // Fenna::AssertException, a lookup gives Row(), a walk ends and returns false.
  [[gnu::always_inline]] inline void safeWrite(Row const& row) {
    try {
      write(row);
    } catch (Fenna::CorruptionDetectedException const& e) {
      binding_.corruption(e.what());
      throw Fenna::AssertException("DrumoMap::safeWrite() in no man's land");
    }
  }
  bool safeRemove(Key const& key, Row& removed) {
    try {
      return remove(key, removed);
    } catch (Fenna::CorruptionDetectedException const& e) {
      binding_.corruption(e.what());
      throw Fenna::AssertException("DrumoMap::safeRemove() in no man's land");
    }
  }
  void safeDirectCommit() {
    try {
      directCommit();
    } catch (Fenna::CorruptionDetectedException const& e) {
      binding_.corruption(e.what());
      throw Fenna::AssertException("DrumoMap::directCommit() in no man's land");
    }
  }
  [[gnu::always_inline]] inline Row safeLookup(Key const& key) const {
    try {
      return lookup(key);
    } catch (Fenna::CorruptionDetectedException const& e) {
      binding_.corruption(e.what());
      return Row();
    }
  }
  [[gnu::always_inline]] inline bool safeContains(Key const& key) const {
    try {
      return contains(key);
    } catch (Fenna::CorruptionDetectedException const& e) {
      binding_.corruption(e.what());
      return false;
    }
  }
  // f(row) for every row in slot order.
  template <class F>
  bool safeForEach(F&& f) const {
    try {
      for (Iterator it = first(); it.valid(); next(it)) f(it.row());
      return true;
    } catch (Fenna::CorruptionDetectedException const& e) {
      binding_.corruption(e.what());
      return false;
    }
  }

  // Hands a corruption that a raw operation threw to the handler, for a caller that must know
  // where its walk stopped (the safe forms do this themselves).
  void corruptionReport(Kel::String8 const& message) const { binding_.corruption(message); }
  // Default: a level-0 trace on facility "Drumo".
  void corruptionHandlerIs(std::function<void(Kel::String8 const&)> handler) {
    binding_.corruptionHandlerIs(std::move(handler));
  }
  CollectionControl const& control() const noexcept { return binding_.control(); }
  // Test hook: the next operation on the table throws the message as a corruption.
  void injectCorruption(Kel::String8 const& message) { binding_.injectCorruption(message); }

 private:
  static U32 hashOf(void const* p) {
    Key k;
    std::memcpy(static_cast<void*>(&k), p, sizeof k);
    return U32(k.hash());
  }
  static bool equalOf(void const* a, void const* b) {
    Key x, y;
    std::memcpy(static_cast<void*>(&x), a, sizeof x);
    std::memcpy(static_cast<void*>(&y), b, sizeof y);
    return x == y;
  }
  // The key by value: the slow path's call would otherwise keep the caller's key in memory.
  static auto equal(Key const& key) {
    return [k = key](U8 const* p) {
      Key x;
      std::memcpy(static_cast<void*>(&x), p, sizeof x);
      return x == k;
    };
  }
  // Apart from lookup(), whose other branch would keep the compiler from building the row in
  // the caller's place.
  [[gnu::always_inline]] inline Row lookupInPlace(Key const& key) const {
    Row row(Kel::noInit);
    // As bytes: an assignment need not set the padding, which would keep bytes never set.
    if (!copyOut(key, &row)) std::memcpy(static_cast<void*>(&row), &absentRow(), sizeof row);
    return row;
  }
  // Row() in static storage, zeroed before it is built: its padding is zero.
  static Row const& absentRow() noexcept {
    static Row const absent;
    return absent;
  }
  [[gnu::always_inline]] inline bool copyOut(Key const& key, void* row) const {
    Drumo::Table* t = binding_.table();
    return t && t->lookup<sizeof(Key), sizeof(Row)>(key.hash(), equal(key),
                                                     [row](U8 const* p) { std::memcpy(row, p, sizeof(Row)); });
  }
  void seek(Iterator& it, U32 from) const {
    Drumo::Table* t = binding_.table();
    it.slot_ = t ? t->next(from, &it.key_, &it.row_) : Drumo::Table::npos;
  }

  detail::Binding binding_;
  Row staging_{};
  bool pending_ = false;
};

}  // namespace KelDrumo
