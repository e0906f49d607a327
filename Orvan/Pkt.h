#pragma once
// The packet buffer every packet access module receives into, hands on and sends from.
//
// A packet's bytes lie in at most two segments, kept as the kernel's scatter-gather
// elements so that the segments in use go to sendmsg, writev and read as they stand: a
// private head room of 64 bytes inside the packet (filled from its end, for headers put in
// front without touching shared storage), then a window on a reference-counted
// SharedBuffer that several packets may hold at once. Sharing has no copy-on-write: every
// holder of a buffer sees the same window and bytes, while each packet's own shared segment
// shows the window as that packet last refreshed it.
//
// Every window move is checked on offsets inside the region, never by forming a pointer
// outside it; a misuse stops the process with the condition it broke.
//
// Threads: packets are made and released on any thread, each from and into that thread's own
// pool (a packet may die on another thread than the one that made it). A packet and its
// buffer are used by one thread at a time, and handed between threads only by a build with
// thread-safe counts (KEL_THREADSAFE_PTR). The manager's default size is changed on the
// event-loop thread only, while no other thread makes packets.
#include <Kel/Assert.h>
#include <Kel/Entity.h>
#include <Kel/Ptr.h>
#include <Kel/String8.h>

#include <sys/uio.h>

#include <cstddef>

namespace Orvan {

class Pkt final : public Kel::PtrInterface {
 public:
  using Ptr = Kel::Ptr<Pkt>;
  class Manager;

  // A byte buffer shared by packets. A new one of n bytes has its window empty at the very
  // end, so all of it is head room; the window only ever moves inside the storage.
  class SharedBuffer final : public Kel::PtrInterface {
   public:
    using Ptr = Kel::Ptr<SharedBuffer>;

    U8* buffer() const noexcept { return buffer_; }
    U32 size() const noexcept { return size_; }
    U8* data() const noexcept { return data_; }
    U32 dataBytes() const noexcept { return dataBytes_; }
    U32 headRoom() const noexcept { return U32(data_ - buffer_); }
    U32 tailRoom() const noexcept { return size_ - headRoom() - dataBytes_; }

    void newHeadData(U32 n) {
      KEL_ASSERT_TEXT(n <= headRoom(), "ptrWithinRegion( data_, buffer_, size_ )");
      data_ -= n;
      dataBytes_ += n;
    }
    void delHeadData(U32 n) {
      KEL_ASSERT_TEXT(U64(headRoom()) + n <= size_, "ptrWithinRegion( data_, buffer_, size_ )");
      KEL_ASSERT_TEXT(n <= dataBytes_, "ptrWithinRegion( data_ + dataBytes_, buffer_, size_ )");
      data_ += n;
      dataBytes_ -= n;
    }
    // The storage never grows at its tail.
    void newTailData(U32 n) {
      KEL_ASSERT_TEXT(U64(headRoom()) + dataBytes_ + n <= size_, "ptrWithinRegion( data_ + dataBytes_, buffer_, size_ )");
      dataBytes_ += n;
    }
    void delTailData(U32 n) {
      KEL_ASSERT_TEXT(n <= dataBytes_, "ptrWithinRegion( data_ + dataBytes_, buffer_, size_ )");
      dataBytes_ -= n;
    }

   private:
    friend class Pkt;
    friend class Manager;
    SharedBuffer(U8* storage, U32 n) noexcept : buffer_(storage), size_(n), data_(storage + n), dataBytes_(0) {}
    ~SharedBuffer() override = default;
    // One allocation holds the buffer and its storage; both go back to the calling
    // thread's pool together.
    static Ptr make(U32 n);
    void zeroReferencesIs() override;
    friend struct PktParking;

    U8* buffer_;
    U32 size_;
    U8* data_;
    U32 dataBytes_;
  };

  static constexpr U8 maxIovecs_ = 2;
  static constexpr U32 privateBufferSize_ = 64;
  static constexpr U32 magic_ = 0x5ac3e17bu;

  enum AttrId : Kel::AttributeId {
    emptyId = Kel::firstAttributeId,
    bytesId,
    stringValueId,
    tciPresentId,
    tciFieldId,
    tciPriorityId,
    tciCfiId,
    tciVlanIdId,
    vlanTpidId,
    rawByteId,
    maxSharedDataId,
    newSharedHeadDataId,
    delSharedHeadDataId,
    newSharedTailDataId,
    delSharedTailDataId,
    newPrivateHeadDataId,
    delPrivateHeadDataId,
    beginOffsetId,
    endOffsetId,
    offsetBytesId,
  };

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

  // Bytes and segments.
  U32 bytes() const noexcept {
    U32 n = 0;
    for (U32 i = firstIoVec_; i < maxIovecs_; ++i) n += U32(iov_[i].iov_len);
    return n;
  }
  bool empty() const noexcept { return firstIoVec_ == maxIovecs_ || bytes() == 0; }
  U32 frontBytes() const noexcept { return firstIoVec_ == maxIovecs_ ? 0 : U32(iov_[firstIoVec_].iov_len); }
  // The segments in use: numIovecs() entries from ioVec() on, in the kernel's layout.
  U8 firstIoVec() const noexcept { return firstIoVec_; }
  U32 numIovecs() const noexcept { return U32(maxIovecs_ - firstIoVec_); }
  iovec* ioVec() noexcept { return iov_ + firstIoVec_; }
  iovec const* ioVec() const noexcept { return iov_ + firstIoVec_; }
  // The index-th segment in use; beyond them: Kel::RangeException "no such iovec".
  iovec const& ioVecAt(U32 index) const;
  // Start of the first segment in use: the base of header offsets.
  U8* front() const noexcept {
    return firstIoVec_ == maxIovecs_ ? nullptr : static_cast<U8*>(iov_[firstIoVec_].iov_base);
  }
  Kel::String8 stringValue() const;
  void stringValueIs(Kel::String8 const& s);
  U8 rawByte(U32 i) const;
  void rawByteIs(U32 i, U8 v) const;
  [[noreturn]] void rawByteDel(U32 i);

  // The shared window.
  SharedBuffer::Ptr const& sharedBuffer() const noexcept { return sharedBuffer_; }
  void sharedBufferIs(SharedBuffer::Ptr b);
  void newSharedHeadData(U32 n) {
    KEL_ASSERT(sharedBuffer_ != 0);
    if (n > sharedBuffer_->headRoom()) sharedBufferGrow(n);
    sharedBuffer_->newHeadData(n);
    updateSharedIovec();
  }
  void delSharedHeadData(U32 n) {
    KEL_ASSERT(sharedBuffer_ != 0);
    sharedBuffer_->delHeadData(n);
    updateSharedIovec();
  }
  void newSharedTailData(U32 n) {
    KEL_ASSERT(sharedBuffer_ != 0);
    sharedBuffer_->newTailData(n);
    updateSharedIovec();
  }
  void delSharedTailData(U32 n) {
    KEL_ASSERT(sharedBuffer_ != 0);
    sharedBuffer_->delTailData(n);
    updateSharedIovec();
  }
  // Empties the window for the next receive; private data and the tag fields stay.
  void resetSharedData() {
    KEL_ASSERT(sharedBuffer_ != 0);
    sharedBuffer_->dataBytes_ = 0;
    sharedBuffer_->data_ = sharedBuffer_->buffer_ + sharedBuffer_->size_;
    updateSharedIovec();
    tciPresent_ = false;
    beginOffset_ = 0;
    endOffset_ = 0;
  }
  U32 maxSharedData() const noexcept { return sharedBuffer_ ? sharedBuffer_->size_ : 0; }
  // A receive's rule for its buffer: one shorter than n (or none) is dropped, bytes and all,
  // for a new one of n from the process-wide manager, whose default size anyone may write.
  void sharedBufferMinIs(U32 n);
  void updateSharedIovec() {
    KEL_ASSERT(firstIoVec_ != maxIovecs_);
    KEL_ASSERT(sharedBuffer_ != 0);
    iov_[1].iov_base = sharedBuffer_->data_;
    iov_[1].iov_len = sharedBuffer_->dataBytes_;
  }

  // The private head room.
  U32 privateBufferBytes() const noexcept { return privateBufferBytes_; }
  void newPrivateHeadData(U32 n);
  void delPrivateHeadData(U32 n);
  void updatePrivateIovec();

  // The offset window inside the shared window (stream framing's consumed bytes).
  U16 beginOffset() const noexcept { return beginOffset_; }
  U16 endOffset() const noexcept { return endOffset_; }
  void beginOffsetIs(S16 v) {
    beginOffset_ = U16(v);
    KEL_ASSERT(checkOffsetBounds());
  }
  void beginOffsetInc(S16 d) {
    beginOffset_ = U16(beginOffset_ + d);
    KEL_ASSERT(checkOffsetBounds());
  }
  void endOffsetIs(U16 v) {
    endOffset_ = v;
    KEL_ASSERT(checkOffsetBounds());
  }
  // Without a shared buffer the window counts as empty.
  U8* offsetFront() const {
    KEL_ASSERT(checkOffsetBounds());
    return sharedBuffer_ ? sharedBuffer_->data_ + beginOffset_ : nullptr;
  }
  U32 offsetBytes() const {
    KEL_ASSERT(checkOffsetBounds());
    return sharedDataBytes() - beginOffset_ - endOffset_;
  }
  // Compared at full width: a sum of the two offsets is never allowed to wrap past the window.
  bool checkOffsetBounds() const noexcept { return U32(beginOffset_) + endOffset_ <= sharedDataBytes(); }

  // The 802.1Q tag kept beside the bytes.
  void newSeparateVlanTag(U16 tci, U16 tpid) noexcept {
    tciField_ = tci;
    vlanTpid_ = tpid;
    tciPresent_ = true;
  }
  void delSeparateVlanTag() noexcept {
    tciField_ = 0;
    vlanTpid_ = 0;
    tciPresent_ = false;
  }
  U16 tciField() const noexcept { return tciField_; }
  void tciFieldIs(U16 v) noexcept { tciField_ = v; }
  U16 vlanTpid() const noexcept { return vlanTpid_; }
  void vlanTpidIs(U16 v) noexcept { vlanTpid_ = v; }
  bool tciPresent() const noexcept { return tciPresent_; }
  void tciPresentIs(bool v) noexcept { tciPresent_ = v; }
  U8 tciPriority() const noexcept { return U8(tciField_ >> 13); }
  void tciPriorityIs(U16 _tciPriority) {
    KEL_ASSERT(( _tciPriority & ~0x7) == 0);
    tciField_ = U16((_tciPriority << 13) | (tciField_ & 0x1FFF));
  }
  bool tciCfi() const noexcept { return (tciField_ & 0x1000) != 0; }
  void tciCfiIs(bool v) noexcept { tciField_ = U16(v ? (tciField_ | 0x1000) : (tciField_ & ~0x1000)); }
  U16 tciVlanId() const noexcept { return U16(tciField_ & 0x0FFF); }
  void tciVlanIdIs(U16 _tciVlanId) {
    KEL_ASSERT(( _tciVlanId & ~0x0fff) == 0);
    tciField_ = U16((tciField_ & 0xF000) | _tciVlanId);
  }

  // Both guard words around the private head room; run again when the packet goes.
  void checkMagic() const {
    KEL_ASSERT(magicBarrier0_ == magic_);
    KEL_ASSERT(magicBarrier1_ == magic_);
  }

  // Packets come from the calling thread's pool of freed packets.
  static void* operator new(size_t bytes);
  static void operator delete(void* p, size_t bytes) noexcept;

 private:
  friend class Manager;
  friend struct PktParking;
  friend Ptr pktFactory();
  Pkt() noexcept;
  ~Pkt() override;
  // A packet whose buffer nobody else holds waits whole with it, in the calling thread's
  // pool, for the next packet of that buffer size: the next packet then needs no allocation,
  // no construction and no reference count change for its buffer.
  void zeroReferencesIs() override;
  // A new packet with the shared segment alone in use, on a fresh buffer of n bytes.
  static Ptr newOn(U32 n);
  bool privateSegmentInUse() const noexcept { return sharedBuffer_ ? firstIoVec_ == 0 : firstIoVec_ == 1; }
  // Byte i counted across the segments in use.
  U8* rawBytePtr(U32 i) const;
  U32 sharedDataBytes() const noexcept { return sharedBuffer_ ? sharedBuffer_->dataBytes_ : 0; }
  void sharedBufferGrow(U32 n);

  iovec iov_[maxIovecs_];
  U8 firstIoVec_;
  SharedBuffer::Ptr sharedBuffer_;
  U8* privateBufferData_;
  U32 privateBufferBytes_;
  U32 magicBarrier0_;
  U8 privateBuffer_[privateBufferSize_];
  U32 magicBarrier1_;
  U16 beginOffset_;
  U16 endOffset_;
  U16 tciField_;
  U16 vlanTpid_;
  bool tciPresent_;
  Pkt* parkedNext_ = nullptr;  // the next waiting packet, while this one waits
};

// Makes packets and their shared buffers. The default buffer size is plain state that
// other parts of the process write directly; it affects only what is made afterwards.
class Pkt::Manager : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { sharedBufferSizeId = Kel::firstAttributeId };
  static constexpr U32 defaultSharedBufferSize = 1536;

  explicit Manager(Kel::String8 const& name) : Entity(name) {}
  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

  U32 sharedBufferSize() const noexcept { return sharedBufferSize_; }
  void sharedBufferSizeIs(U32 n) noexcept { attrIs(sharedBufferSize_, n); }
  SharedBuffer::Ptr newSharedBuffer(U32 n) const { return SharedBuffer::make(n); }
  SharedBuffer::Ptr newSharedBuffer() const { return SharedBuffer::make(sharedBufferSize_); }
  Pkt::Ptr newPkt() const;
  // Shares src's buffer; a packet with private data cannot be shared this way.
  Pkt::Ptr newShallowCopy(Pkt::Ptr const& src) const;

 private:
  U32 sharedBufferSize_ = defaultSharedBufferSize;
};

// The process-wide manager, made by the first call of globalPktManager(), which may come
// from any thread; globalPktManager_ is set before any call returns it.
extern Kel::Ptr<Pkt::Manager> globalPktManager_;
Kel::Ptr<Pkt::Manager> const& globalPktManagerNew();
inline Kel::Ptr<Pkt::Manager> const& globalPktManager() {
  static Kel::Ptr<Pkt::Manager> const& m = globalPktManagerNew();
  return m;
}

inline void Pkt::sharedBufferMinIs(U32 n) {
  if (maxSharedData() >= n) return;
  sharedBufferIs(nullptr);
  sharedBufferIs(globalPktManager()->newSharedBuffer(n));
}

// A packet on a 10000-byte buffer of its own, whatever the manager's default size.
Pkt::Ptr pktFactory();

}  // namespace Orvan
