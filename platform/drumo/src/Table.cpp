#include <Drumo/Table.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Quib/Shared.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace Drumo {
namespace {

U32 deathPasses = 0;

// The writer's lock: F_WRLCK over the whole file (start and length 0).
struct flock writeLock() {
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return l;
}

U32 slotCountOf(U32 capacity) {
  U32 n = 8;
  while (n < 2 * capacity) n *= 2;
  return n;
}

// Readers' mappings that a file cut short must not make fault. Another process may shrink the
// file at any moment, and a lookup between wake-ups must stay a few loads: on SIGBUS inside a
// guarded mapping the handler lays zero pages over all of it and the load is made again.
// Zeros are an empty table of generation 0 and an even seq: a lookup finds nothing, and the
// next scan sees the mark and drops the mapping. Lookups cost nothing more.
struct Guarded {
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> bytes{0};
  std::atomic<bool> lost{false};
};
constexpr U32 maxGuarded = 4096;
Guarded guarded[maxGuarded];
std::mutex guardLock;  // registration only: the handler reads the words alone
struct sigaction previousBus;

void onBus(int sig, siginfo_t* info, void* context) {
  uintptr_t const at = uintptr_t(info->si_addr);
  for (Guarded& g : guarded) {
    uintptr_t const begin = g.begin.load(std::memory_order_acquire);
    size_t const bytes = g.bytes.load(std::memory_order_relaxed);
    if (begin == 0 || at - begin >= bytes) continue;
    int const saved = errno;
    void* p = ::mmap(reinterpret_cast<void*>(begin), bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (p == MAP_FAILED) break;
    g.lost.store(true, std::memory_order_release);
    return;
  }
  // Not ours: what was there before decides.
  if (previousBus.sa_flags & SA_SIGINFO) {
    previousBus.sa_sigaction(sig, info, context);
  } else if (previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
    previousBus.sa_handler(sig);
  } else {
    // The fault comes again on return, with the default action.
    ::signal(SIGBUS, SIG_DFL);
  }
}

// The slot of the mapping, or maxGuarded when every slot is taken (the mapping then goes
// unguarded, as before).
U32 guard(void const* begin, size_t bytes) {
  std::lock_guard<std::mutex> l(guardLock);
  static bool const installed = [] {
    struct sigaction sa{};
    sa.sa_sigaction = &onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, &previousBus) == 0;
  }();
  if (!installed) return maxGuarded;
  for (U32 i = 0; i < maxGuarded; ++i) {
    if (guarded[i].begin.load(std::memory_order_relaxed) != 0) continue;
    guarded[i].lost.store(false, std::memory_order_relaxed);
    guarded[i].bytes.store(bytes, std::memory_order_relaxed);
    guarded[i].begin.store(uintptr_t(begin), std::memory_order_release);
    return i;
  }
  return maxGuarded;
}

// Before the munmap: another mapping may take the addresses at once.
void unguard(U32 i) {
  if (i >= maxGuarded) return;
  std::lock_guard<std::mutex> l(guardLock);
  guarded[i].begin.store(0, std::memory_order_release);
}

bool guardLost(U32 i) { return i < maxGuarded && guarded[i].lost.load(std::memory_order_acquire); }

}  // namespace

Table::DeathPoint Table::deathPoint_ = Table::DeathPoint::none;

void Table::dieAt(DeathPoint p) noexcept {
  if (deathPoint_ != p) return;
  if (deathPasses > 0) {
    --deathPasses;
    return;
  }
  ::raise(SIGKILL);
}

void Table::deathPointIs(DeathPoint point, U32 passes) noexcept {
  deathPoint_ = point;
  deathPasses = passes;
}

Table::Table(Kel::String8 name, U32 keySize, U32 rowSize, KeyOps ops, bool writer)
    : name_(std::move(name)),
      keySize_(keySize),
      rowSize_(rowSize),
      slotSize_(1u << slotShiftOf(keySize, rowSize)),
      slotShift_(slotShiftOf(keySize, rowSize)),
      ops_(ops),
      writer_(writer) {
  KEL_ASSERT(keySize > 0 && keySize <= maxKeySize && rowSize > 0 && rowSize <= maxRowSize);
}

Table::~Table() {
  unmap();
  if (notifyFd_ >= 0) ::close(notifyFd_);
  if (fd_ >= 0) ::close(fd_);  // releases the writer's lock
}

void Table::unmap() noexcept {
  unguard(guard_);
  guard_ = npos;
  if (base_) ::munmap(base_, mappedBytes_);
  base_ = slots_ = nullptr;
  mappedBytes_ = 0;
  fastIs();
}

void Table::throwInjected() const {
  Kel::String8 m = std::move(injected_);
  injected_.clear();
  fastIs();
  throw Fenna::CorruptionDetectedException(m);
}

void Table::notWriting(U32 keySize, U32 rowSize) const {
  KEL_ASSERT(writer_);
  KEL_ASSERT(keySize_ == keySize && rowSize_ == rowSize);
  checkInjected();
}

void Table::corrupt(char const* what) const {
  if (!writer_) resync_ = true;
  throw Fenna::CorruptionDetectedException("Drumo table " + name_ + ": " + what);
}

void Table::strayProbe() const { corrupt("probe through every slot or unknown slot state"); }

bool Table::retry(U32& tries, bool redo) const {
  // A writer found stalled at this seq before is reported again at once: one wait per stall,
  // not one per operation. So is a dead writer's change read from its record before.
  if (base_) {
    U32 const seq = __atomic_load_n(&header()->seq, __ATOMIC_RELAXED);
    if (redo && (seq & 1) && seq == redoSeq_) return true;
    if (stalled_) {
      if (seq == stalledSeq_) corrupt("writer stalled inside a change");
      stalled_ = false;
    }
  }
  if (++tries < spinRetries) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return false;
  }
  // Past the spin, a change that no process holds the lock for is never closed: its writer
  // died inside it, or no writer wrote these bytes. Waiting for it would only cost time.
  bool const live = tries >= stallRetries || tries % spinRetries != 0 || writerLive();
  if (tries < stallRetries && live) {
    ::sched_yield();
    return false;
  }
  if (redo && !live) return true;
  if (base_) {
    stalled_ = true;
    stalledSeq_ = __atomic_load_n(&header()->seq, __ATOMIC_RELAXED);
  }
  corrupt("writer stalled inside a change");
}

bool Table::writerLive() const noexcept {
  struct flock l = writeLock();
  // A test that fails tells nothing: the retry bound still ends the wait.
  return ::fcntl(fd_, F_OFD_GETLK, &l) != 0 || l.l_type != F_UNLCK;
}

// --- writer ---------------------------------------------------------------------------------

std::unique_ptr<Table> Table::openWriter(Kel::String8 const& name, U32 keySize, U32 rowSize, U32 capacity,
                                         KeyOps ops) {
  KEL_ASSERT(capacity > 0 && capacity <= maxCapacity);
  std::unique_ptr<Table> t(new Table(name, keySize, rowSize, ops, true));
  t->fd_ = Quib::openFile(name, O_RDWR | O_CREAT);
  // An OFD lock rather than flock: readers test it (F_OFD_GETLK) to tell a dead writer from
  // a busy one, and it binds the open file, so a second binding in this process is refused too.
  struct flock lock = writeLock();
  if (::fcntl(t->fd_, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return nullptr;
    throw Kel::ErrnoException(errno, "fcntl(F_OFD_SETLK, " + Quib::filePath(name) + ")");
  }
  t->mapWriter(capacity);
  t->ring();
  return t;
}

void Table::mapWriter(U32 capacity) {
  U32 slots = slotCountOf(capacity);
  size_t bytes = headerBytes() + 2 * size_t(slots) * slotSize_;
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw Kel::ErrnoException(errno, "fstat(" + Quib::filePath(name_) + ")");
  FileHeader old{};
  bool keep = false;
  if (size_t(st.st_size) >= sizeof old && ::pread(fd_, &old, sizeof old, 0) == ssize_t(sizeof old)) {
    keep = size_t(st.st_size) >= bytes && old.magic == magicValue && old.layoutVersion == layoutVersionValue &&
           old.keySize == keySize_ && old.rowSize == rowSize_ && old.capacity == capacity &&
           old.slotCount == slots;
  }
  // Readers may map the file: it only ever grows.
  if (size_t(st.st_size) < bytes && ::ftruncate(fd_, off_t(bytes)) != 0)
    throw Kel::ErrnoException(errno, "ftruncate(" + Quib::filePath(name_) + ")");
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw Kel::ErrnoException(errno, "mmap(" + Quib::filePath(name_) + ")");
  base_ = static_cast<U8*>(p);
  mappedBytes_ = bytes;
  slots_ = base_ + headerBytes();
  mask_ = slots - 1;
  capacity_ = capacity;
  FileHeader* h = header();
  if (keep) {
    generation_ = h->generation;
    members_ = h->members;
    tombstones_ = h->tombstones;
    repair();
    if (!recount()) initialise(generation_ + 1);
  } else {
    initialise(size_t(st.st_size) >= sizeof old ? old.generation + 1 : 1);
  }
  h->writerPid = U32(::getpid());
  fastIs();
}

void Table::initialise(U32 generation) {
  FileHeader* h = header();
  U32 sq = h->seq | 1;
  __atomic_store_n(&h->seq, sq, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  // An initialisation cut short leaves no magic, so the next writer starts it again.
  __atomic_store_n(&h->magic, 0, __ATOMIC_RELAXED);
  storeOrder();
  std::memset(slots_, 0, size_t(mask_ + 1) * slotSize_);
  h->layoutVersion = layoutVersionValue;
  h->keySize = keySize_;
  h->rowSize = rowSize_;
  h->capacity = capacity_;
  h->slotCount = mask_ + 1;
  h->members = h->tombstones = 0;
  h->generation = generation;
  h->redoState = 0;
  storeOrder();
  __atomic_store_n(&h->magic, magicValue, __ATOMIC_RELAXED);
  __atomic_store_n(&h->seq, sq + 1, __ATOMIC_RELEASE);
  generation_ = generation;
  members_ = tombstones_ = 0;
}

// Replays what a writer that died left in the redo record, then makes seq even.
void Table::repair() {
  FileHeader* h = header();
  U8* image = base_ + sizeof(FileHeader);
  U32 state = h->redoState;
  bool sound = state == 0 ||
               (state == 1 && h->redoSlot <= mask_ && image[stateOffset] <= tombState) || state == 2;
  sound = sound && h->redoMembers <= capacity_ && h->redoTombstones <= mask_ + 1;
  if (state != 0 && !sound) {
    initialise(generation_ + 1);
    return;
  }
  U32 sq = h->seq;
  if (state != 0) {
    if (!(sq & 1)) {
      __atomic_store_n(&h->seq, ++sq, __ATOMIC_RELAXED);
      __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    if (state == 1)
      std::memcpy(slot(h->redoSlot), image, slotSize_);
    else
      std::memcpy(slots_, slots_ + size_t(mask_ + 1) * slotSize_, size_t(mask_ + 1) * slotSize_);
    h->members = members_ = h->redoMembers;
    h->tombstones = tombstones_ = h->redoTombstones;
    unrung_ = true;
  }
  if (sq & 1) __atomic_store_n(&h->seq, sq + 1, __ATOMIC_RELEASE);
  storeOrder();
  h->redoState = 0;
}

// The counts come from the slots, not from the header's words: a damaged count would make
// the table full, or its count wrap, for good. False when the slots cannot be a table.
bool Table::recount() {
  U32 used = 0, tombs = 0;
  for (U32 i = 0; i <= mask_; ++i) {
    U8 st = slot(i)[stateOffset];
    if (st > tombState) return false;
    used += st == usedState;
    tombs += st == tombState;
  }
  if (used > capacity_) return false;
  FileHeader* h = header();
  if (h->members != used || h->tombstones != tombs) {
    __atomic_store_n(&h->members, used, __ATOMIC_RELAXED);
    __atomic_store_n(&h->tombstones, tombs, __ATOMIC_RELAXED);
    unrung_ = true;
  }
  members_ = used;
  tombstones_ = tombs;
  return true;
}

void Table::dieInSlot(U8* slot, U8 const* image, U32 bytes) noexcept {
  std::memcpy(slot, image, bytes / 2);
  dieAt(DeathPoint::midSlot);
}

// Lays the used slots out afresh in the aside array, each slot's change raised, then copies
// it over the live array under one bracket (redone from the aside array after a death).
void Table::rebuild() {
  U32 count = mask_ + 1;
  U8* aside = slots_ + size_t(count) * slotSize_;
  for (U32 i = 0; i < count; ++i) {
    U8* a = aside + size_t(i) * slotSize_;
    std::memset(a, 0, slotSize_);
    U32 change;
    std::memcpy(&change, slot(i), sizeof change);
    ++change;
    std::memcpy(a, &change, sizeof change);
  }
  if (deathPoint_ != DeathPoint::none) [[unlikely]]
    dieAt(DeathPoint::rebuildAside);
  U32 placed = 0;
  for (U32 i = 0; i < count; ++i) {
    U8 const* s = slot(i);
    if (s[stateOffset] != usedState) continue;
    // Bytes changed behind the writer's back: the aside array could never hold them all.
    if (++placed > capacity_) corrupt("more used slots than its capacity");
    // The aside array holds used and empty slots only: the walk ends at the first empty one.
    Probe const p = probe(Slots{aside, mask_, slotShift_}, ops_.hash(s + keyOffset), [](U8 const*) { return false; });
    hit(p);
    U8* a = aside + size_t(p.slot) * slotSize_;
    std::memcpy(a + stateOffset, s + stateOffset, slotSize_ - stateOffset);
  }
  FileHeader* h = header();
  h->redoMembers = members_;
  h->redoTombstones = 0;
  storeOrder();
  __atomic_store_n(&h->redoState, 2, __ATOMIC_RELAXED);
  storeOrder();
  U32 sq = h->seq;
  __atomic_store_n(&h->seq, sq + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  size_t bytes = size_t(count) * slotSize_;
  if (deathPoint_ != DeathPoint::none) [[unlikely]] {
    std::memcpy(slots_, aside, bytes / 2);
    dieAt(DeathPoint::midRebuild);
  }
  std::memcpy(slots_, aside, bytes);
  __atomic_store_n(&h->tombstones, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&h->seq, sq + 2, __ATOMIC_RELEASE);
  storeOrder();
  h->redoState = 0;
  tombstones_ = 0;
  unrung_ = true;
}

bool Table::ring() {
  KEL_ASSERT(writer_);
  U8 b = U8(header()->doorbell + 1);
  unrung_ = false;
  for (;;) {
    if (::pwrite(fd_, &b, 1, offsetof(FileHeader, doorbell)) == 1) return true;
    if (errno != EINTR) return false;
  }
}

Table::WriteResult Table::write(void const* key, void const* row, bool replace) {
  return write(
      ops_.hash(key), [&](U8 const* k) { return ops_.equal(k, key); },
      [&](U8* k, U8* r) {
        std::memcpy(k, key, keySize_);
        std::memcpy(r, row, rowSize_);
      },
      replace);
}

bool Table::remove(void const* key, void* removedRow) {
  return remove(
      ops_.hash(key), [&](U8 const* k) { return ops_.equal(k, key); },
      [&](U8 const* r) { std::memcpy(removedRow, r, rowSize_); });
}

// --- both -----------------------------------------------------------------------------------

U32 Table::members() const {
  checkInjected();
  if (writer_) return members_;
  if (!slots_) return 0;
  U32 m = __atomic_load_n(&header()->members, __ATOMIC_ACQUIRE);
  if (m > capacity_) corrupt("more members than its capacity");
  return m;
}

bool Table::lookup(void const* key, void* row) const {
  return lookup(
      ops_.hash(key), [&](U8 const* k) { return ops_.equal(k, key); },
      [&](U8 const* r) { std::memcpy(row, r, rowSize_); });
}

U32 Table::next(U32 from, void* key, void* row) const {
  checkInjected();
  if (!slots_) return npos;
  for (U32 i = from; i <= mask_; ++i) {
    U8 st = emptyState;
    auto read = [&](auto const& v) {
      U8 const* s = v.at(i);
      st = __atomic_load_n(s + stateOffset, __ATOMIC_RELAXED);
      if (st == usedState) {
        std::memcpy(key, s + keyOffset, keySize_);
        std::memcpy(row, s + keyOffset + keySize_, rowSize_);
      }
    };
    // The only writer reads its own table without the bracket.
    if (writer_)
      read(slots());
    else if (!bracket(read))
      return npos;
    if (st > tombState) corrupt("unknown slot state");
    if (st == usedState) return i;
  }
  return npos;
}

// --- reader ---------------------------------------------------------------------------------

std::unique_ptr<Table> Table::openReader(Kel::String8 const& name, U32 keySize, U32 rowSize, KeyOps ops) {
  std::unique_ptr<Table> t(new Table(name, keySize, rowSize, ops, false));
  t->notifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (t->notifyFd_ < 0) throw Kel::ErrnoException(errno, "inotify_init1");
  t->fd_ = t->openWatched();
  t->seenStride_ = 8 + keySize;
  return t;
}

// The file at the name, created empty when absent, watched for the writer's doorbell
// (IN_MODIFY), its close (IN_CLOSE_WRITE: a writer that died rang for nothing it changed since
// its last loop turn), and its link count (IN_ATTRIB: removed or replaced under the name).
int Table::openWatched() {
  int fd = Quib::openFile(name_, O_RDONLY | O_CREAT);
  int wd = ::inotify_add_watch(notifyFd_, Quib::filePath(name_).c_str(),
                               IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DONT_FOLLOW);
  if (wd < 0) {
    int e = errno;
    ::close(fd);
    throw Kel::ErrnoException(e, "inotify_add_watch(" + Quib::filePath(name_) + ")");
  }
  if (wd_ >= 0 && wd_ != wd) ::inotify_rm_watch(notifyFd_, wd_);
  wd_ = wd;
  return fd;
}

// Whether the name still leads to this reader's file; a file removed or replaced (a cleanup
// of the folder, a writer that made it anew) is left for the one now at the name, and the
// old table's keys are reported as gone.
void Table::followName(Changes& out) {
  struct stat mine, now;
  if (::fstat(fd_, &mine) == 0 && ::lstat(Quib::filePath(name_).c_str(), &now) == 0 && mine.st_ino == now.st_ino &&
      mine.st_dev == now.st_dev)
    return;
  int fd;
  try {
    fd = openWatched();
  } catch (Kel::Exception const& e) {
    corrupt((Kel::String8("cannot open the file again: ") + e.what()).c_str());
  }
  gone(out);
  ::close(fd_);
  fd_ = fd;
  stalled_ = false;
}

Table::HeaderState Table::readHeader(FileHeader& h, size_t fileBytes) const {
  if (fileBytes < headerBytes()) return HeaderState::notInitialised;
  // The fixed words change only inside an initialisation, which clears the magic first and
  // sets it last: two equal reads with a magic are a consistent header.
  for (U32 tries = 0;; retry(tries)) {
    FileHeader again;
    if (::pread(fd_, &h, sizeof h, 0) != ssize_t(sizeof h) || ::pread(fd_, &again, sizeof again, 0) != ssize_t(sizeof again))
      return HeaderState::notInitialised;
    if (h.magic == 0 || again.magic == 0) return HeaderState::notInitialised;
    if (std::memcmp(&h, &again, offsetof(FileHeader, seq)) == 0 && h.generation == again.generation) break;
  }
  if (h.magic != magicValue) corrupt("bad magic");
  if (h.layoutVersion != layoutVersionValue || h.keySize != keySize_ || h.rowSize != rowSize_)
    corrupt("layout of another binding");
  if (h.capacity == 0 || h.capacity > maxCapacity || h.slotCount < 2 * h.capacity ||
      (h.slotCount & (h.slotCount - 1)) != 0)
    corrupt("bad capacity or slot count");
  // The aside array too: a dead writer's rebuild is read from it.
  if (fileBytes < headerBytes() + 2 * size_t(h.slotCount) * slotSize_) return HeaderState::shorter;
  if (h.members > h.capacity) corrupt("more members than its capacity");
  return HeaderState::valid;
}

void Table::scan(Changes& out, bool initial) {
  out.clear();
  KEL_ASSERT(!writer_);
  char buf[4096];
  while (::read(notifyFd_, buf, sizeof buf) > 0) {
  }
  try {
    checkInjected();
    followName(out);
    // A generation moving during the slot walk sends it back to the mapping.
    for (int round = 0; round < 4; ++round) {
      if (!refresh(out, initial) || scanSlots(out)) break;
    }
    if (slots_ && __atomic_load_n(&header()->members, __ATOMIC_ACQUIRE) > capacity_)
      corrupt("more members than its capacity");
  } catch (Fenna::CorruptionDetectedException const& e) {
    out.corruption = e.what();
    resync_ = true;
  }
}

// Maps, remaps or checks the mapping; true when the slots are to be compared one by one.
bool Table::refresh(Changes& out, bool initial) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) corrupt("fstat failed");
  size_t fileBytes = size_t(st.st_size);
  if (slots_) {
    // Cut under the mapping, now or since a lookup met the cut (and read zeros since).
    if (fileBytes < mappedBytes_ || guardLost(guard_)) {
      gone(out);
      cut_ = true;
      corrupt("file cut short");
    }
    FileHeader const* h = header();
    U32 magic = __atomic_load_n(&h->magic, __ATOMIC_ACQUIRE);
    if (magic == magicValue && __atomic_load_n(&h->generation, __ATOMIC_ACQUIRE) == generation_ && !resync_) {
      if (h->keySize != keySize_ || h->rowSize != rowSize_ || h->slotCount != mask_ + 1 || h->capacity != capacity_)
        corrupt("header changed under its generation");
      return true;
    }
  }
  FileHeader h;
  try {
    HeaderState const state = readHeader(h, fileBytes);
    if (state == HeaderState::notInitialised) return false;
    // Reported once: a file cut short stays so until a writer makes it whole.
    if (state == HeaderState::shorter) {
      if (cut_) return false;
      cut_ = true;
      corrupt("file shorter than its slots");
    }
  } catch (Fenna::CorruptionDetectedException const&) {
    unmap();  // what it knew stays in seen_, for the next good mapping to report
    throw;
  }
  // Keys this reader knew are reported again, whatever becomes of the slots.
  std::vector<U8> before;
  if (everMapped_) {
    for (size_t off = 0; off < seen_.size(); off += seenStride_)
      if (seen_[off + 4]) before.insert(before.end(), &seen_[off + 8], &seen_[off + 8] + keySize_);
  }
  size_t bytes = headerBytes() + 2 * size_t(h.slotCount) * slotSize_;
  if (!slots_ || bytes != mappedBytes_) {
    unmap();
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) corrupt("mmap failed");
    base_ = static_cast<U8*>(p);
    guard_ = guard(p, bytes);
    mappedBytes_ = bytes;
    slots_ = base_ + headerBytes();
    fastIs();
  }
  mask_ = h.slotCount - 1;
  capacity_ = h.capacity;
  generation_ = h.generation;
  seen_.assign(size_t(h.slotCount) * seenStride_, 0);
  bool silent = initial && !everMapped_;
  everMapped_ = true;
  resync_ = false;
  cut_ = false;
  out.keys.insert(out.keys.end(), before.begin(), before.end());
  fullDelivery(out);
  if (silent) {
    out.keys.clear();
  } else {
    out.whole = true;
  }
  return false;
}

// The table is gone: every key this reader knew is reported, and nothing is mapped until a
// writer publishes a table again.
void Table::gone(Changes& out) {
  for (size_t off = 0; off < seen_.size(); off += seenStride_) {
    if (!seen_[off + 4]) continue;
    out.keys.insert(out.keys.end(), &seen_[off + 8], &seen_[off + 8] + keySize_);
    seen_[off + 4] = 0;
  }
  out.whole = true;
  unmap();
  resync_ = true;
}

// Takes in every slot as it is now, reporting every key present.
void Table::fullDelivery(Changes& out) {
  for (U32 i = 0; i <= mask_; ++i) {
    U8* seen = &seen_[size_t(i) * seenStride_];
    U32 change;
    U8 state;
    if (!readSlot(i, change, state, seen + 8)) {
      resync_ = true;
      return;
    }
    if (state > tombState) corrupt("unknown slot state");
    std::memcpy(seen, &change, sizeof change);
    seen[4] = state == usedState;
    seen[5] = state != emptyState;
    if (seen[4]) out.keys.insert(out.keys.end(), seen + 8, seen + 8 + keySize_);
  }
}

bool Table::scanSlots(Changes& out) {
  U8 key[maxKeySize];
  for (U32 i = 0; i <= mask_; ++i) {
    U8* seen = &seen_[size_t(i) * seenStride_];
    U32 seenChange;
    std::memcpy(&seenChange, seen, sizeof seenChange);
    U32 change;
    U8 state;
    // Each slot is bracketed alone: a bracket over the whole walk might never close under
    // a busy writer.
    if (!readSlot(i, change, state, key)) {
      resync_ = true;
      return false;
    }
    if (change == seenChange) continue;
    if (state > tombState) corrupt("unknown slot state");
    // A tombstone's key too: the row may have come and gone since the last scan, seen by a
    // lookup in between.
    bool used = state == usedState;
    bool keyed = state != emptyState;
    if ((seen[4] || seen[5]) && (!keyed || std::memcmp(seen + 8, key, keySize_) != 0))
      out.keys.insert(out.keys.end(), seen + 8, seen + 8 + keySize_);
    if (keyed) out.keys.insert(out.keys.end(), key, key + keySize_);
    std::memcpy(seen, &change, sizeof change);
    seen[4] = used;
    seen[5] = keyed;
    std::memcpy(seen + 8, key, keySize_);
  }
  return true;
}

bool Table::readSlot(U32 i, U32& change, U8& state, U8* key) const {
  return bracket([&](auto const& v) {
    U8 const* s = v.at(i);
    std::memcpy(&change, s, sizeof change);
    state = s[stateOffset];
    std::memcpy(key, s + keyOffset, keySize_);
  });
}

}  // namespace Drumo
