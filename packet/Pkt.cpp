#include <Orvan/Pkt.h>

#include "PktPool.h"

#include <Kel/Exception.h>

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

// Released packets waiting, each with its buffer, for the next packet of that buffer size;
// per thread, by exact size, since the default size may change while the process runs. A
// waiting packet is destroyed, and its memory holds the buffer's one reference and the link
// to the next; its buffer is alive but not a live object for the framework's count.
namespace {

struct ParkedPkt {
  Pkt::SharedBuffer::Ptr buffer;
  ParkedPkt* next;
};

struct ParkedClass {
  U32 size;
  U32 count;
  U32 cap;
  U64 lastUse;
  ParkedPkt* head;
};

constexpr U32 parkedClasses = 4;
constexpr size_t parkedBytesPerClass = size_t(1) << 20;
constexpr U32 minParkedPerClass = 8;
constexpr U32 maxParkedPerClass = 1024;

// Trivially destructible: usable while the thread's destructors run.
struct ParkedPkts {
  ParkedClass slot[parkedClasses];
  U64 uses;
  bool reaperSet;
  bool gone;
};

thread_local ParkedPkts parked __attribute__((tls_model("initial-exec")));

}  // namespace

struct PktParking {
  using SharedBuffer = Pkt::SharedBuffer;

  struct Reaper {
    ~Reaper() {
      for (ParkedClass& c : parked.slot) drain(c);
      parked.gone = true;
    }
  };

  static void* pop(ParkedClass& c, SharedBuffer::Ptr& b) noexcept {
    ParkedPkt* node = c.head;
    ORVAN_ASAN_UNPOISON(node, sizeof(Pkt));
    b = std::move(node->buffer);
    c.head = node->next;
    node->~ParkedPkt();
    --c.count;
    ORVAN_ASAN_UNPOISON(b->buffer_, b->size_);
    Kel::PtrInterface::liveObjectParkedIs(false);
    return node;
  }

  static void drain(ParkedClass& c) noexcept {
    while (c.head) {
      SharedBuffer::Ptr b;
      void* mem = pop(c, b);
      b = nullptr;
      PktPool::give(mem, sizeof(Pkt));
    }
  }

  // The memory of a waiting packet with a buffer of n bytes, its window emptied; or null.
  static void* unpark(U32 n, SharedBuffer::Ptr& b) noexcept {
    for (ParkedClass& c : parked.slot) {
      if (c.size != n || !c.head) continue;
      c.lastUse = ++parked.uses;
      void* mem = pop(c, b);
      b->data_ = b->buffer_ + b->size_;
      b->dataBytes_ = 0;
      return mem;
    }
    return nullptr;
  }

  // Takes mem and b's reference when they may wait; otherwise leaves both to the caller.
  static bool park(void* mem, SharedBuffer::Ptr& b) noexcept {
    if (parked.gone) return false;
    U32 const n = b->size_;
    ParkedClass* c = nullptr;
    for (ParkedClass& s : parked.slot)
      if (s.size == n && s.cap) c = &s;
    if (!c) {
      // The slot of the size used least recently lets its packets go and takes the new size.
      c = &parked.slot[0];
      for (ParkedClass& s : parked.slot)
        if (s.lastUse < c->lastUse) c = &s;
      drain(*c);
      size_t const cap = parkedBytesPerClass / (storageOffset + n + sizeof(Pkt));
      c->size = n;
      c->cap = cap < minParkedPerClass ? minParkedPerClass : cap > maxParkedPerClass ? maxParkedPerClass : U32(cap);
      if (!parked.reaperSet) {
        thread_local Reaper reaper;
        (void)reaper;
        parked.reaperSet = true;
      }
    }
    c->lastUse = ++parked.uses;
    if (c->count >= c->cap) return false;
    ORVAN_ASAN_POISON(b->buffer_, b->size_);
    c->head = new (mem) ParkedPkt{std::move(b), c->head};
    ++c->count;
    Kel::PtrInterface::liveObjectParkedIs(true);
    ORVAN_ASAN_POISON(mem, sizeof(Pkt));
    return true;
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
  SharedBuffer::Ptr b;
  if (sharedBuffer_ && sharedBuffer_->references() == 1) b = std::move(sharedBuffer_);
  this->~Pkt();
  if (b && PktParking::park(this, b)) return;
  b = nullptr;
  PktPool::give(this, sizeof(Pkt));
}

Pkt::Ptr Pkt::newOn(U32 n) {
  SharedBuffer::Ptr b;
  void* mem = PktParking::unpark(n, b);
  if (!mem) {
    b = SharedBuffer::make(n);
    mem = PktPool::take(sizeof(Pkt), "Unable to allocate Pkt");
  }
  Pkt* p = ::new (mem) Pkt();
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
