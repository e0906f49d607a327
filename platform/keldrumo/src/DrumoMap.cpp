/*
 * Attaches one named table to an owner entity and passes row changes between the table's writer
 * and its readers. mountIs() records which entity paths may write; handleParent() consults that
 * record only when it attaches, so a mount must be in place before then and a later change leaves
 * an open table alone. A writer announces its changes from a timer through armBell() and
 * ringBell(). A reader is woken through the table's descriptor, and handleWake() turns a scan into
 * key and table callbacks. release() ends either role.
 */
#include <KelDrumo/DrumoMap.h>

#include <Kel/Activity.h>
#include <Kel/Trace.h>

#include <unordered_map>

namespace KelDrumo {
namespace {

Kel::TraceHandle const trace("Drumo");

struct Mount {
  Mode mode;
  U32 capacity;
};

// Built at the first call and never deleted, so it works from static initializers and destructors
// in other files, whatever their order.
std::unordered_map<Kel::String8, Mount>& mounts() {
  static auto* m = new std::unordered_map<Kel::String8, Mount>;
  return *m;
}

}  // namespace

// The check comes before the map is touched, so a refused capacity leaves an earlier mount as it
// was. maxCapacity itself is accepted; a second call for the same path replaces the first.
void mountIs(Kel::String8 const& entityPath, Mode mode, U32 capacity) {
  if (capacity == 0 || capacity > Drumo::Table::maxCapacity)
    throw Kel::RangeException(Kel::format("KelDrumo mount %s: capacity %u not allowed", entityPath.c_str(), capacity));
  mounts()[entityPath] = Mount{mode, capacity};
}

void mountDel(Kel::String8 const& entityPath) { mounts().erase(entityPath); }

void mountDelAll() { mounts().clear(); }

Kel::String8 const& CollectionControl::tableName() const noexcept { return b_.tableName_; }
Kel::String8 CollectionControl::path() const { return b_.path_; }
Mode CollectionControl::mode() const noexcept { return b_.mode_; }
bool CollectionControl::attached() const noexcept { return b_.table_ != nullptr; }
U32 CollectionControl::capacity() const noexcept { return b_.table_ ? b_.table_->capacity() : 0; }

// Reading the count can uncover corruption, which is reported here and not thrown. A result of 0
// therefore means empty, detached or corrupt.
U32 CollectionControl::members() const {
  try {
    return b_.table_ ? b_.table_->members() : 0;
  } catch (Fenna::CorruptionDetectedException const& e) {
    b_.corruption(e.what());
    return 0;
  }
}

namespace detail {

// The reader's half of the wake path. The null check covers a reactor that outlives its binding
// because something else still holds a reference.
class Binding::KelWake : public Kel::FileDescriptor::Notifiee {
 public:
  KelWake(Kel::Ptr<Kel::FileDescriptor> const& fd, Binding* b) : Kel::FileDescriptor::Notifiee(fd), b_(b) {}
  void bindingIs(Binding* b) { b_ = b; }
  void onReadableCount() override {
    if (b_) b_->handleWake();
  }

 private:
  Binding* b_;  // plain back pointer, cleared by the binding
};

class Binding::KelBell : public Kel::Clock::Notifiee {
 public:
  explicit KelBell(Binding* b) : Kel::Clock::Notifiee(Kel::activityManager()->clock()), b_(b) {}
  void bindingIs(Binding* b) { b_ = b; }
  void onTime() override {
    if (b_) b_->ringBell();
  }

 private:
  Binding* b_;
};

Binding::Binding(Kel::String8 tableName, Kel::Entity& owner, U32 keySize, U32 rowSize, Drumo::Table::KeyOps ops,
                 std::function<void(void const*)> onKey, std::function<void()> onTable)
    : tableName_(std::move(tableName)),
      owner_(owner),
      keySize_(keySize),
      rowSize_(rowSize),
      ops_(ops),
      onKey_(std::move(onKey)),
      onTable_(std::move(onTable)) {}

Binding::~Binding() { release(); }

// Each member is tested first, so this can run on a binding that is detached or only partly
// attached. The descriptor is given up before the table it came from is reset. Cancelling the
// timer drops any pending ring, which is why the table is rung directly before it goes.
void Binding::release() {
  if (kelWake_) {
    kelWake_->zombieIs(true);
    kelWake_->bindingIs(nullptr);
    kelWake_ = nullptr;
  }
  if (wakeFd_) {
    wakeFd_->descriptorIs(-1);
    wakeFd_ = nullptr;
  }
  if (kelBell_) {
    kelBell_->timeMinIs(Kel::infinity);
    kelBell_->zombieIs(true);
    kelBell_->bindingIs(nullptr);
    kelBell_ = nullptr;
  }
  // No change stays unrung.
  if (table_ && table_->writer() && table_->unrung()) table_->ring();
  bellArmed_ = false;
  table_.reset();
  path_.clear();
  mode_ = Mode::read;
}

void Binding::handleParent(Kel::Entity const& owner) {
  Kel::String8 entityPath = owner.path();
  // With entityPath "x/y" and tableName_ "t", path is "x/y/t" and the file "drumo/x/y/t". An
  // unchanged path keeps the open table; a changed one reattaches.
  Kel::String8 path = entityPath + "/" + tableName_;
  if (table_ && path == path_) return;
  release();
  // Lets handleWake() notice that a callback attached the binding again.
  ++attachments_;
  Kel::String8 file = "drumo/" + path;
  std::unique_ptr<Drumo::Table> t;
  auto m = mounts().find(entityPath);
  if (m != mounts().end() && m->second.mode == Mode::write) {
    t = Drumo::Table::openWriter(file, keySize_, rowSize_, m->second.capacity, ops_);
    if (!t)
      KTRACE(trace, 1, owner_.name().c_str(), path << ": the table has a writer; attached as reader");
  }
  // A writer returns here without a descriptor or wake reactor; only readers are woken.
  if (t) {
    table_ = std::move(t);
    mode_ = Mode::write;
    path_ = path;
    return;
  }
  t = Drumo::Table::openReader(file, keySize_, rowSize_, ops_);
  Kel::Ptr<Kel::FileDescriptor> fd = new Kel::FileDescriptor("drumo");
  fd->nonBlockingIs(true);
  fd->descriptorIs(t->notifyFd());
  table_ = std::move(t);
  mode_ = Mode::read;
  path_ = path;
  wakeFd_ = fd;
  kelWake_ = new KelWake(fd, this);
  // The rows already there are not changes.
  table_->scan(changes_, true);
  if (!changes_.corruption.empty()) corruption(changes_.corruption);
}

void Binding::notWriter() const {
  throw Fenna::AssertException("DrumoMap " + tableName_ + ": not attached as writer");
}

void Binding::full() const {
  throw Kel::MemoryLimitExceededException(
      Kel::format("DrumoMap %s: full at %u rows", tableName_.c_str(), table_->capacity()));
}

void Binding::noDirectWrite() const {
  throw Fenna::AssertException("DrumoMap " + tableName_ + ": directCommit() without directWrite()");
}

void Binding::corruption(Kel::String8 const& message) const {
  if (handler_) {
    handler_(message);
  } else {
    KTRACE(trace, 0, owner_.name().c_str(), message);
  }
}

void Binding::injectCorruption(Kel::String8 const& message) {
  if (!table_) throw Fenna::AssertException("DrumoMap " + tableName_ + ": not attached");
  table_->injectCorruption(message);
}

// Does nothing for a reader. A due time of 0.0 has already passed, so the bell rings when the loop
// next serves its timers, and the changes made until then share one ring.
void Binding::armBell() {
  if (!table_ || !table_->writer()) return;
  if (!kelBell_) kelBell_ = new KelBell(this);
  bellArmed_ = true;
  kelBell_->timeMinIs(0.0);
}

void Binding::ringBell() {
  bellArmed_ = false;
  if (table_ && table_->unrung() && !table_->ring())
    KTRACE(trace, 0, owner_.name().c_str(), path_ << ": doorbell pwrite failed");
}

void Binding::handleWake() {
  if (!table_) return;
  // A callback may drop the owner's last outside reference, or attach it elsewhere.
  Kel::Ptr<Kel::Entity const> keep;
  if (owner_.references() > 0) keep = &owner_;
  U32 const attachment = attachments_;
  // The walk uses a local object because a callback that leads to handleParent() makes it scan
  // into changes_, which would alter the key list under the loop.
  Drumo::Table::Changes ch = std::move(changes_);
  table_->scan(ch);
  U32 n = ch.count(keySize_);
  // Keys lie back to back: with keySize_ 8, key 2 starts at byte 16. Widening to size_t keeps the
  // product from wrapping at 32 bits. The loop stops once a callback has reattached the binding,
  // as the remaining keys belong to the former table.
  for (U32 i = 0; i < n && attachments_ == attachment; ++i) onKey_(ch.keys.data() + size_t(i) * keySize_);
  if (ch.whole && attachments_ == attachment && onTable_) onTable_();
  if (!ch.corruption.empty()) corruption(ch.corruption);
  changes_ = std::move(ch);
}

}  // namespace detail
}  // namespace KelDrumo
