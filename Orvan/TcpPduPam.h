#pragma once
// A packet access module carrying length-framed PDUs over one connected TCP socket, held by
// a TcpFd. It reads the stream in non-blocking steps, one recv per readable notification,
// each asking for exactly the bytes the framing hook getPduSize() says are still missing,
// straight into the packet it hands out; it holds at most one complete PDU, and the bytes
// after it stay in the kernel until rxPkt() takes it. It sends one PDU at a time, from a
// packet or a caller's scatter/gather array, and keeps what the socket refused until
// writable notifications take the rest. Failures are counted and traced, never thrown; the
// socket is never closed here.
//
// - Process-wide buffer size: construction sets the packet manager's default buffer size to
//   maxPduLength (9600), so every packet the process makes afterwards, for any module,
//   carries a 9600-byte buffer instead of 1536 (about 8 KiB more per live packet).
// - A delivered PDU lies in its packet's shared segment from its first byte; its begin
//   offset stands at its end and its end offset is 0. Handed straight back to txPktIs it
//   sends 0 bytes: move the begin offset to 0 first.
// - The base's framing hook returns 0: a PAM of tcpPduPamFactory sends, and refuses the
//   first byte it receives ("PDU framing not implemented"). Receiving PAMs are subclasses.
// - A hook's size above maxPduLength (or above the room of the PDU under way, when
//   maxPduLength was raised meanwhile) or below the bytes already held stops reading: the
//   PDU is dropped and the stream left unread until the PAM is disabled and enabled again.
#include <Kel/Activity.h>
#include <Kel/Entity.h>
#include <Orvan/Pam.h>
#include <Orvan/TcpFd.h>
#include <Orvan/TcpPduFdSm.h>

#include <sys/uio.h>

#include <cstddef>
#include <iosfwd>

namespace Orvan {

// The system's scatter/gather element, laid out as iovec, so that an array goes to the
// kernel as it stands.
struct SocketIovec {
  void* iov_base;
  size_t iov_len;
};
static_assert(sizeof(SocketIovec) == sizeof(iovec) && alignof(SocketIovec) == alignof(iovec));
static_assert(offsetof(SocketIovec, iov_base) == offsetof(iovec, iov_base) &&
              offsetof(SocketIovec, iov_len) == offsetof(iovec, iov_len));

// Where a writev that took `written` bytes of iov[0..iovLen) stopped: the first element not
// completely sent (iovLen when all went) and how many of its bytes went. Empty elements
// after the last byte written count as sent. A count beyond the array's bytes is a broken
// precondition ("0 == written").
struct IovPosition {
  U16 index;
  U16 sent;
};
IovPosition iovPositionAfter(SocketIovec const* iov, U16 iovLen, U16 written);

// TCP keepalive settings: idle seconds before the first probe, seconds between probes and
// unanswered probes before the kernel drops the connection. Any field 0: keepalive off.
class TcpKeepaliveOptions {
 public:
  constexpr TcpKeepaliveOptions() noexcept = default;
  constexpr TcpKeepaliveOptions(U32 idleTime, U16 probeInterval, U16 probeCount) noexcept
      : idleTime_(idleTime), probeInterval_(probeInterval), probeCount_(probeCount) {}

  constexpr U32 idleTime() const noexcept { return idleTime_; }
  constexpr U16 probeInterval() const noexcept { return probeInterval_; }
  constexpr U16 probeCount() const noexcept { return probeCount_; }
  constexpr bool enabled() const noexcept { return idleTime_ != 0 && probeInterval_ != 0 && probeCount_ != 0; }
  constexpr U32 hash() const noexcept { return idleTime_ ^ (U32(probeInterval_) << 16) ^ probeCount_; }

  friend constexpr bool operator==(TcpKeepaliveOptions, TcpKeepaliveOptions) noexcept = default;
  friend constexpr auto operator<=>(TcpKeepaliveOptions, TcpKeepaliveOptions) noexcept = default;

 private:
  U32 idleTime_ = 0;
  U16 probeInterval_ = 0;
  U16 probeCount_ = 0;
};

inline constexpr TcpKeepaliveOptions keepaliveDisabled{};

// Value('Orvan::TcpKeepaliveOptions', ** {'idleTime': 30, 'probeInterval': 5, 'probeCount': 3})
Kel::String8 valueToStrep(TcpKeepaliveOptions o);
std::ostream& operator<<(std::ostream& os, TcpKeepaliveOptions o);

class TcpPduPam : public Pam {
 public:
  enum AttrId : Kel::AttributeId {
    fdId = Pam::endAttributeId,
    fileDescId,
    tcpPduFdSmId,
    keepaliveOptsId,
    socketReadableCountId,
    socketWritableCountId,
    readableId,
    writableId,
    rxErrorReasonId,
    txErrorReasonId,
    tcpOptErrorsId,
    tcpOptErrorReasonId,
    maxPduLengthId,
    txPktHolderShadowId,
    txIovHolderShadowId,
    txIovLenHolderShadowId,
    rxPktHolderShadowId,
    txRemainingLengthId,
    rxRemainingLengthId,
    writeLengthId,
    enabledId,
    initializedId,
  };
  static constexpr Kel::AttributeId endAttributeId = initializedId + 1;

  class NotifieeConst : public Kel::NotifieeOf<TcpPduPam, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onFileDesc() {}
    virtual void onTcpPduFdSm() {}
    virtual void onKeepaliveOpts() {}
    virtual void onSocketReadableCount() {}
    virtual void onSocketWritableCount() {}
    virtual void onReadable() {}
    virtual void onWritable() {}
    virtual void onRxErrorReason() {}
    virtual void onTxErrorReason() {}
    virtual void onTcpOptErrors() {}
    virtual void onTcpOptErrorReason() {}
    virtual void onMaxPduLength() {}
    virtual void onTxPktHolderShadow() {}
    virtual void onTxIovHolderShadow() {}
    virtual void onTxIovLenHolderShadow() {}
    virtual void onRxPktHolderShadow() {}
    virtual void onTxRemainingLength() {}
    virtual void onRxRemainingLength() {}
    virtual void onWriteLength() {}
    virtual void onEnabled() {}
    virtual void onInitialized() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    TcpPduPam* notifier() const { return const_cast<TcpPduPam*>(NotifieeConst::notifier()); }
  };

  static constexpr U16 defaultMaxPduLength = 9600;

  Kel::Ptr<TcpFd> const& fd() const noexcept { return fd_; }
  Kel::Ptr<Kel::FileDescriptor> const& fileDesc() const noexcept { return fileDesc_; }
  Kel::Ptr<TcpPduFdSm> const& tcpPduFdSm() const noexcept { return tcpPduFdSm_; }
  TcpKeepaliveOptions keepaliveOpts() const noexcept { return keepaliveOpts_; }
  U32 socketReadableCount() const noexcept { return socketReadableCount_; }
  U32 socketWritableCount() const noexcept { return socketWritableCount_; }
  // A complete PDU waits for rxPkt().
  bool readable() const noexcept { return readable_; }
  // A new PDU may be sent.
  bool writable() const noexcept { return writable_; }
  Kel::String8 const& rxErrorReason() const noexcept { return rxErrorReason_; }
  Kel::String8 const& txErrorReason() const noexcept { return txErrorReason_; }
  U32 tcpOptErrors() const noexcept { return tcpOptErrors_; }
  Kel::String8 const& tcpOptErrorReason() const noexcept { return tcpOptErrorReason_; }
  // The largest PDU accepted, its header included; a new value applies from the next PDU.
  U16 maxPduLength() const noexcept { return maxPduLength_; }
  // The PAM's own copy of what the socket has not taken of a packet.
  Kel::Ptr<Pkt> const& txPktHolderShadow() const noexcept { return txPktHolderShadow_; }
  // The first element of the caller's array not completely sent, and the elements from it.
  SocketIovec* txIovHolderShadow() const noexcept { return txIovHolderShadow_; }
  U16 txIovLenHolderShadow() const noexcept { return txIovLenHolderShadow_; }
  // The PDU under reception, or the complete one waiting.
  Kel::Ptr<Pkt> const& rxPktHolderShadow() const noexcept { return rxPktHolderShadow_; }
  U16 txRemainingLength() const noexcept { return txRemainingLength_; }
  U16 rxRemainingLength() const noexcept { return rxRemainingLength_; }
  // Bytes the last send or writev took; 0 after a failed one.
  U16 writeLength() const noexcept { return writeLength_; }
  bool enabled() const noexcept { return enabled_; }
  bool initialized() const noexcept { return initialized_; }

  // Hands over the complete PDU, if one waits, and reads on.
  void doGetRxPkt() override;
  // Sends one PDU held in the packet's shared segment, between its offsets, at most
  // maxPduLength bytes; only while writable (enabled, nothing pending). The packet is not
  // kept: a part the socket refuses is copied.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;
  // Sends one PDU of iovLen elements, at most 65535 bytes in all; only while writable. The
  // array and its bytes must stay valid and unchanged until writable is true again: the PAM
  // resumes from them and advances the element at which the socket stopped.
  void txIovIs(SocketIovec* iov, U16 iovLen);

  virtual void sendPkt(Kel::Ptr<Pkt> const& pkt);
  virtual void sendIov(SocketIovec* iov, U16 iovLen);
  virtual void handleSocketReadable();
  virtual void handleSocketWritable();
  // "<fd=<sd=5 ...> readable=0 writable=1 this=0x55d0c3a1e2f0>"
  virtual Kel::String8 formatDerivedType() const;
  // The framing hook: with the bytes read so far in rxPktHolderShadow, the bytes the PDU is
  // known to occupy from its first byte on. The base has no framing and returns 0.
  virtual U16 getPduSize();
  virtual void fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc);
  virtual Kel::Ptr<TcpPduFdSm> tcpPduFdSmDel();
  // An existing machine for fd and pam stays, with the configuration updated.
  virtual Kel::Ptr<TcpPduFdSm> tcpPduFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd,
                                            TcpPduPam* pam);
  // Applied at once while enabled, else at the next enabling.
  virtual void keepaliveOptsIs(TcpKeepaliveOptions const& opts);
  virtual U32 socketReadableCountInc(U32 n);
  virtual void socketReadableCountIs(U32 v);
  virtual U32 socketWritableCountInc(U32 n);
  virtual void socketWritableCountIs(U32 v);
  virtual void readableIs(bool b);
  virtual void writableIs(bool b);
  virtual void rxErrorReasonIs(Kel::String8 const& reason);
  virtual void txErrorReasonIs(Kel::String8 const& reason);
  virtual U32 tcpOptErrorsInc(U32 n);
  virtual void tcpOptErrorsIs(U32 v);
  virtual void tcpOptErrorReasonIs(Kel::String8 const& reason);
  virtual void maxPduLengthIs(U16 n);
  virtual void txPktHolderShadowIs(Kel::Ptr<Pkt> const& pkt);
  virtual void txIovHolderShadowIs(SocketIovec* iov);
  virtual void txIovLenHolderShadowIs(U16 n);
  virtual void rxPktHolderShadowIs(Kel::Ptr<Pkt> const& pkt);
  virtual U16 txRemainingLengthInc(U16 n);
  virtual U16 txRemainingLengthDec(U16 n);
  virtual void txRemainingLengthIs(U16 n);
  virtual U16 rxRemainingLengthInc(U16 n);
  virtual U16 rxRemainingLengthDec(U16 n);
  virtual void rxRemainingLengthIs(U16 n);
  virtual void writeLengthIs(U16 n);
  // True takes the socket into use (the TcpFd enabled, readable notification on, keepalive
  // applied, writableCount + 1); false drops pending and partly received PDUs, gives up the
  // activity and clears readableCount and writableCount. Nothing once cleaned up.
  virtual void enabledIs(bool on);
  virtual void initializedIs(bool b);

  // One receive step; false after a failure already handled.
  bool socketRead(Kel::Ptr<Pkt> const& pkt);
  // Keeps what the socket has not taken of pkt as the PAM's own copy; false when pkt is that
  // copy already.
  bool saveShadowPktCopy(Kel::Ptr<Pkt> const& pkt);
  void handleReadError();
  void handleWriteError();
  void handleKeepaliveOptions();
  void handleInitialized();
  // Disables and marks the PAM uninitialized; from then on it does nothing.
  void cleanup();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  // fd must not be null.
  explicit TcpPduPam(Kel::Ptr<TcpFd> const& fd);
  ~TcpPduPam() override;

 private:
  friend Kel::Ptr<TcpPduPam> tcpPduPamFactory(Kel::Ptr<TcpFd> const& fd);
  // The size the hook announced with `held` bytes read: false when it is refused, which
  // ends reading.
  bool pduSizeAccepted(U16 size, U32 held);
  void readableNotifyIs(bool on) const;
  void writableNotifyIs(bool on) const;
  template <class T, class Callback>
  T lengthInc(T& field, T n, Kel::AttributeId id, Callback cb) {
    // As computed: an observer may drop the PAM.
    T const v = T(field + n);
    attrNotifyIs(field, v, id, cb);
    return v;
  }

  Kel::Ptr<TcpFd> const fd_;
  Kel::Ptr<Kel::FileDescriptor> fileDesc_;
  Kel::Ptr<TcpPduFdSm> tcpPduFdSm_;
  TcpKeepaliveOptions keepaliveOpts_;
  U32 socketReadableCount_ = 0;
  U32 socketWritableCount_ = 0;
  bool readable_ = false;
  bool writable_ = false;
  Kel::String8 rxErrorReason_;
  Kel::String8 txErrorReason_;
  U32 tcpOptErrors_ = 0;
  Kel::String8 tcpOptErrorReason_;
  U16 maxPduLength_ = defaultMaxPduLength;
  Kel::Ptr<Pkt> txPktHolderShadow_;
  SocketIovec* txIovHolderShadow_ = nullptr;
  U16 txIovLenHolderShadow_ = 0;
  Kel::Ptr<Pkt> rxPktHolderShadow_;
  U16 txRemainingLength_ = 0;
  U16 rxRemainingLength_ = 0;
  U16 writeLength_ = 0;
  bool enabled_ = false;
  // Counts every enabling and disabling: a step after a notification goes on only while it
  // reads what it read before the notification.
  U32 turns_ = 0;
  bool initialized_ = false;
};

// Initialized, not enabled. fd must not be null.
Kel::Ptr<TcpPduPam> tcpPduPamFactory(Kel::Ptr<TcpFd> const& fd);

// The text form, or "NULL".
std::ostream& operator<<(std::ostream& os, TcpPduPam const* pam);
std::ostream& operator<<(std::ostream& os, Kel::Ptr<TcpPduPam> const& pam);

}  // namespace Orvan
