#include <Orvan/Pkt.h>

#include "PktPool.h"

#include <Kel/Exception.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ORVAN_ASAN_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ORVAN_ASAN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ORVAN_ASAN_POISON(p, n) ((void)(p), (void)(n))
#define ORVAN_ASAN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Orvan {

namespace {

// The storage follows the buffer's own fields in the same block, on a cache-line boundary.
constexpr size_t storageOffset = (sizeof(Pkt::SharedBuffer) + 63) & ~size_t(63);

Kel::TypeInfo const pktType("Orvan::Pkt", nullptr,
                            {
                                {"empty", Pkt::emptyId},
                                {"bytes", Pkt::bytesId},
                                {"stringValue", Pkt::stringValueId},
                                {"tciPresent", Pkt::tciPresentId},
                                {"tciField", Pkt::tciFieldId},
                                {"tciPriority", Pkt::tciPriorityId},
                                {"tciCfi", Pkt::tciCfiId},
                                {"tciVlanId", Pkt::tciVlanIdId},
                                {"vlanTpid", Pkt::vlanTpidId},
                                {"rawByte", Pkt::rawByteId},
                                {"maxSharedData", Pkt::maxSharedDataId},
                                {"newSharedHeadData", Pkt::newSharedHeadDataId},
                                {"delSharedHeadData", Pkt::delSharedHeadDataId},
                                {"newSharedTailData", Pkt::newSharedTailDataId},
                                {"delSharedTailData", Pkt::delSharedTailDataId},
                                {"newPrivateHeadData", Pkt::newPrivateHeadDataId},
                                {"delPrivateHeadData", Pkt::delPrivateHeadDataId},
                                {"beginOffset", Pkt::beginOffsetId},
                                {"endOffset", Pkt::endOffsetId},
                                {"offsetBytes", Pkt::offsetBytesId},
                            });

Kel::TypeInfo const managerType("Orvan::Pkt::Manager", &Kel::Entity::typeInfo(),
                                {{"sharedBufferSize", Pkt::Manager::sharedBufferSizeId}});

}  // namespace

// Released packets waiting, each whole and with its buffer, for the next packet of that
// buffer size: per thread, a LIFO per exact size (the default size may change while the
// process runs), with no atomic, no lock and no clearing of bytes. A waiting packet keeps
// its buffer's one reference and stays constructed: handing it out again sets its fields
// as a new packet has them and revives its count. It and its buffer are not live objects for
// the framework's count while they wait.
namespace {

struct ParkedClass {
  U32 size;
  U32 count;
  U32 cap;
  Pkt* head;
};

constexpr U32 parkedClasses = 4;
constexpr size_t parkedBytesPerClass = size_t(1) << 20;
constexpr U32 minParkedPerClass = 8;
constexpr U32 maxParkedPerClass = 1024;

// Trivially destructible: usable while the thread's destructors run. The class used last
// is slot 0, so the steady state of one size finds it at the first look.
struct ParkedPkts {
  ParkedClass slot[parkedClasses];
  // This thread's live-object record, so that parking reaches its own thread-local data only.
  Kel::detail::ThreadLive* live;
  bool reaperSet;
  bool gone;
};

thread_local ParkedPkts parked;

// In a library that may be loaded with dlopen each lookup of a thread-local is a call into
// the loader. The first thread that parks packets (the event loop's, where a process has one)
// skips it: its state is found by comparing the thread pointer, a plain register read, with
// the owner's. The owner gives the place up when it ends, before its thread pointer can be
// another thread's.
std::atomic<void*> ownerThread{nullptr};
ParkedPkts* ownerParked = nullptr;  // written before ownerThread is published
std::atomic<bool> ownerClaimed{false};

void* threadPointer() noexcept {
#if defined(__x86_64__)
  void* tp;
  asm("mov %%fs:0, %0" : "=r"(tp));
  return tp;
#else
  return &parked;
#endif
}

// The thread's parking state, looked up once per call: the compiler would otherwise repeat
// the lookup at every use rather than keep the address in a register.
ParkedPkts& parkedHere() noexcept {
  if (threadPointer() == ownerThread.load(std::memory_order_acquire)) [[likely]]
    return *ownerParked;
  ParkedPkts* p = &parked;
  asm("" : "+r"(p));
  return *p;
}

void ownerClaim() noexcept {
  if (ownerClaimed.exchange(true, std::memory_order_relaxed)) return;
  ownerParked = &parked;
  ownerThread.store(threadPointer(), std::memory_order_release);
}

void ownerRelease() noexcept {
  void* mine = threadPointer();
  ownerThread.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
}

}  // namespace

struct PktParking {
  using SharedBuffer = Pkt::SharedBuffer;

  struct Reaper {
    ~Reaper() {
      ownerRelease();
      for (ParkedClass& c : parked.slot) drain(c, parked);
      parked.gone = true;
    }
  };

  static Pkt* pop(ParkedClass& c, ParkedPkts& pk) noexcept {
    Pkt* p = c.head;
    ORVAN_ASAN_UNPOISON(p, sizeof(Pkt));
    c.head = p->parkedNext_;
    --c.count;
    SharedBuffer* b = p->sharedBuffer_.ptr();
    ORVAN_ASAN_UNPOISON(b->buffer_, b->size_);
    Kel::PtrInterface::liveObjectParkedIs(false, 2, *pk.live);
    return p;
  }

  static void drain(ParkedClass& c, ParkedPkts& pk) noexcept {
    while (c.head) {
      Pkt* p = pop(c, pk);
      p->~Pkt();  // releases the buffer
      PktPool::give(p, sizeof(Pkt));
    }
  }

  // A packet of a buffer of n bytes, as a new one is; or null.
  static Pkt* unpark(U32 n) noexcept {
    ParkedPkts& pk = parkedHere();
    for (ParkedClass& c : pk.slot) {
      if (c.size != n) continue;
      if (!c.head) return nullptr;
      Pkt* p = pop(c, pk);
      SharedBuffer* b = p->sharedBuffer_.ptr();
      b->data_ = b->buffer_ + b->size_;
      b->dataBytes_ = 0;
      p->iov_[0] = iovec{};
      p->iov_[1] = iovec{b->data_, 0};
      p->firstIoVec_ = 1;
      p->privateBufferData_ = p->privateBuffer_ + Pkt::privateBufferSize_;
      p->privateBufferBytes_ = 0;
      p->beginOffset_ = 0;
      p->endOffset_ = 0;
      p->tciField_ = 0;
      p->vlanTpid_ = 0;
      p->tciPresent_ = false;
      p->referencesRevive();
      return p;
    }
    return nullptr;
  }

  // Keeps p, whose buffer only it holds, when its size class has room.
  static bool park(Pkt* p) noexcept {
    ParkedPkts& pk = parkedHere();
    if (pk.gone) return false;
    SharedBuffer* const b = p->sharedBuffer_.ptr();
    U32 const n = b->size_;
    ParkedClass* c = &pk.slot[0];
    if (c->size != n || !c->cap) c = classFor(n);
    if (c->count >= c->cap) return false;
    p->parkedNext_ = c->head;
    c->head = p;
    ++c->count;
    Kel::PtrInterface::liveObjectParkedIs(true, 2, *pk.live);
    ORVAN_ASAN_POISON(b->buffer_, b->size_);
    ORVAN_ASAN_POISON(p, sizeof(Pkt));
    return true;
  }

  // The class of n moved to slot 0; a new size takes the slot of the size used least
  // recently (the last), whose packets go.
  [[gnu::noinline]] static ParkedClass* classFor(U32 n) noexcept {
    U32 i = 0;
    while (i < parkedClasses && !(parked.slot[i].size == n && parked.slot[i].cap)) ++i;
    ParkedClass found;
    if (i < parkedClasses) {
      found = parked.slot[i];
    } else {
      i = parkedClasses - 1;
      drain(parked.slot[i], parked);
      size_t const cap = parkedBytesPerClass / (storageOffset + n + sizeof(Pkt));
      found = ParkedClass{n, 0,
                          cap < minParkedPerClass   ? minParkedPerClass
                          : cap > maxParkedPerClass ? maxParkedPerClass
                                                    : U32(cap),
                          nullptr};
      if (!parked.reaperSet) {
        thread_local Reaper reaper;
        (void)reaper;
        parked.reaperSet = true;
        parked.live = &Kel::detail::threadLive;
        ownerClaim();
      }
    }
    for (; i > 0; --i) parked.slot[i] = parked.slot[i - 1];
    parked.slot[0] = found;
    return &parked.slot[0];
  }
};

// Shared buffer.

Pkt::SharedBuffer::Ptr Pkt::SharedBuffer::make(U32 n) {
  // Only a 32-bit build can overflow here; the sum is taken in 64 bits so that no build
  // sees a comparison that is always false.
  if (U64(n) + storageOffset > U64(std::numeric_limits<size_t>::max()))
    throw Kel::MemoryException("Unable to allocate Pkt::SharedBuffer");
  void* block = PktPool::take(storageOffset + n, "Unable to allocate Pkt::SharedBuffer");
  return Ptr(new (block) SharedBuffer(static_cast<U8*>(block) + storageOffset, n));
}

void Pkt::SharedBuffer::zeroReferencesIs() {
  size_t bytes = storageOffset + size_;
  this->SharedBuffer::~SharedBuffer();
  PktPool::give(this, bytes);
}

// Packet.

Kel::TypeInfo const& Pkt::typeInfo() { return pktType; }
Kel::TypeInfo const& Pkt::fwkType() const { return pktType; }

void* Pkt::operator new(size_t bytes) { return PktPool::take(bytes, "Unable to allocate Pkt"); }
void Pkt::operator delete(void* p, size_t bytes) noexcept { PktPool::give(p, bytes); }

Pkt::Pkt() noexcept
    : iov_{},
      firstIoVec_(maxIovecs_),
      privateBufferData_(privateBuffer_ + privateBufferSize_),
      privateBufferBytes_(0),
      magicBarrier0_(magic_),
      magicBarrier1_(magic_),
      beginOffset_(0),
      endOffset_(0),
      tciField_(0),
      vlanTpid_(0),
      tciPresent_(false) {}

Pkt::~Pkt() { checkMagic(); }

void Pkt::zeroReferencesIs() {
  checkMagic();
  if (sharedBuffer_ && sharedBuffer_->references() == 1 && PktParking::park(this)) return;
  this->~Pkt();
  PktPool::give(this, sizeof(Pkt));
}

Pkt::Ptr Pkt::newOn(U32 n) {
  if (Pkt* p = PktParking::unpark(n)) return Ptr(p);
  SharedBuffer::Ptr b = SharedBuffer::make(n);
  Pkt* p = ::new (PktPool::take(sizeof(Pkt), "Unable to allocate Pkt")) Pkt();
  p->sharedBuffer_ = std::move(b);
  p->firstIoVec_ = 1;
  p->iov_[1].iov_base = p->sharedBuffer_->data_;
  p->iov_[1].iov_len = 0;
  return Ptr(p);
}

iovec const& Pkt::ioVecAt(U32 index) const {
  if (index >= numIovecs()) throw Kel::RangeException("no such iovec");
  return iov_[firstIoVec_ + index];
}

Kel::String8 Pkt::stringValue() const {
  Kel::String8 s;
  s.reserve(bytes());
  for (U32 i = 0; i < numIovecs(); ++i) {
    iovec const& v = ioVecAt(i);
    s.append(static_cast<char const*>(v.iov_base), v.iov_len);
  }
  return s;
}

void Pkt::stringValueIs(Kel::String8 const& s) {
  KEL_ASSERT(sharedBuffer_ != 0);
  newSharedHeadData(s.bytes());
  if (!s.empty()) std::memcpy(sharedBuffer_->data_, s.data(), s.size());
}

U8* Pkt::rawBytePtr(U32 i) const {
  U32 seg = firstIoVec_;
  KEL_ASSERT_TEXT(seg != maxIovecs_, "0");
  while (i >= iov_[seg].iov_len) {
    i -= U32(iov_[seg].iov_len);
    KEL_ASSERT_TEXT(seg != 1, "0");
    ++seg;
  }
  return static_cast<U8*>(iov_[seg].iov_base) + i;
}

U8 Pkt::rawByte(U32 i) const { return *rawBytePtr(i); }
void Pkt::rawByteIs(U32 i, U8 v) const { *rawBytePtr(i) = v; }

void Pkt::rawByteDel(U32) {
  KEL_ASSERT_TEXT(false, "0");
  __builtin_unreachable();
}

void Pkt::sharedBufferIs(SharedBuffer::Ptr b) {
  sharedBuffer_ = std::move(b);
  if (sharedBuffer_) {
    KEL_ASSERT(firstIoVec_ == maxIovecs_);
    firstIoVec_ = 1;
    updateSharedIovec();
  } else {
    firstIoVec_ = maxIovecs_;
  }
}

// The head room is too short for n: a buffer larger by the whole of n takes the old bytes
// at its very end. Nothing changes when the allocation fails.
void Pkt::sharedBufferGrow(U32 n) {
  SharedBuffer::Ptr old = sharedBuffer_;
  U64 const bigger = U64(old->size_) + n;
  if (bigger > std::numeric_limits<U32>::max()) throw Kel::MemoryException("Unable to allocate Pkt::SharedBuffer");
  sharedBuffer_ = SharedBuffer::make(U32(bigger));
  U32 const kept = old->dataBytes_;
  sharedBuffer_->newHeadData(kept);
  updateSharedIovec();
  if (kept) std::memmove(sharedBuffer_->data_, old->data_, kept);
}

// Whether the private segment is open is read from the segment state, not from where the
// private data starts: after all of it was deleted the segment is still open, empty, and
// is simply reused.
void Pkt::newPrivateHeadData(U32 n) {
  if (!privateSegmentInUse()) {
    KEL_ASSERT(firstIoVec_ != 0);
    --firstIoVec_;
  }
  KEL_ASSERT_TEXT(n <= U32(privateBufferData_ - privateBuffer_),
                  "ptrWithinRegion( privateBufferData_, privateBuffer_, privateBufferSize_ )");
  privateBufferData_ -= n;
  privateBufferBytes_ += n;
  updatePrivateIovec();
}

void Pkt::delPrivateHeadData(U32 n) {
  KEL_ASSERT((firstIoVec_ == 0) || (sharedBuffer_ == 0));
  U32 const start = U32(privateBufferData_ - privateBuffer_);
  KEL_ASSERT_TEXT(U64(start) + n <= privateBufferSize_,
                  "ptrWithinRegion( privateBufferData_, privateBuffer_, privateBufferSize_ )");
  KEL_ASSERT_TEXT(n <= privateBufferBytes_,
                  "ptrWithinRegion( privateBufferData_ + privateBufferBytes_, privateBuffer_, privateBufferSize_ )");
  privateBufferBytes_ -= n;
  privateBufferData_ += n;
  updatePrivateIovec();
}

void Pkt::updatePrivateIovec() {
  KEL_ASSERT(firstIoVec_ != maxIovecs_);
  KEL_ASSERT((firstIoVec_ == 0) || (sharedBuffer_ == 0));
  iov_[firstIoVec_].iov_base = privateBufferData_;
  iov_[firstIoVec_].iov_len = privateBufferBytes_;
}

// Manager.

Kel::TypeInfo const& Pkt::Manager::typeInfo() { return managerType; }
Kel::TypeInfo const& Pkt::Manager::fwkType() const { return managerType; }

Pkt::Ptr Pkt::Manager::newPkt() const { return newOn(sharedBufferSize_); }

Pkt::Ptr Pkt::Manager::newShallowCopy(Pkt::Ptr const& src) const {
  if (src->privateBufferData_ != src->privateBuffer_ + privateBufferSize_)
    throw Kel::RangeException("shallow copy of packet with non-shared data");
  Pkt::Ptr p(new Pkt());
  if (src->sharedBuffer_) p->sharedBufferIs(src->sharedBuffer_);
  p->tciPresent_ = src->tciPresent_;
  p->tciField_ = src->tciField_;
  p->vlanTpid_ = src->vlanTpid_;
  return p;
}

Kel::Ptr<Pkt::Manager> globalPktManager_;

// Made under the guard of a function-local static: a first call from two threads at once
// makes one manager. The inline accessor keeps a guard of its own, which a program built
// with hidden visibility may hold apart from the library's; both end here.
Kel::Ptr<Pkt::Manager> const& globalPktManagerNew() {
  static Kel::Ptr<Pkt::Manager> const& m = globalPktManager_ = new Pkt::Manager("Pkt::Manager");
  return m;
}

Pkt::Ptr pktFactory() { return Pkt::newOn(10000); }

}  // namespace Orvan
