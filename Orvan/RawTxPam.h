#pragma once
// A packet access module that only transmits: one link-layer (AF_PACKET, SOCK_RAW) socket,
// opened inside the namespace netNs, through which complete frames built by the caller go out
// of the interface named with each packet (txIfIndex for txPktIs, or sendPkt's argument).
//
// It must never receive: the socket is not bound, its protocol (0x2900, in network order
// EtherType 0x0029) matches no frame and its receive buffer is 0, so a level-triggered loop
// never finds it readable. A send is one sendmsg over the packet's own segments, never
// copied; a full send buffer is a drop (txDrops), any other refusal an error (txErrors).
// The socket is closed through deferClose, so that the loop never waits for the kernel.
//
// The descriptor lives in the owned activity fileDesc and is driven by fdSm; both exist
// exactly while enabled() is true. The activity does not watch for readability.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/Pam.h>
#include <Orvan/PamFd.h>

#include <sys/types.h>

namespace Kel {
class TraceHandle;
}

namespace Orvan {

class RawTxPam : public Pam {
 public:
  enum AttrId : Kel::AttributeId {
    enabledId = Pam::endAttributeId,
    ethProtocolId,
    sockPrioId,
    nonBlockingId,
    txIfIndexId,
    netNsId,
    sendPktId,
    fileDescId,
    fdSmId,
    handleDeleteId,
  };
  static constexpr Kel::AttributeId endAttributeId = handleDeleteId + 1;
  static constexpr U32 sockPrioMax = 15;
  // The socket's protocol argument as it is passed: no EtherType the kernel delivers.
  static constexpr int socketProtocol = 0x2900;

  class NotifieeConst : public Kel::NotifieeOf<RawTxPam, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onEnabled() {}
    virtual void onEthProtocol() {}
    virtual void onSockPrio() {}
    virtual void onNonBlocking() {}
    virtual void onTxIfIndex() {}
    virtual void onNetNs() {}
    virtual void onFileDesc() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    RawTxPam* notifier() const { return const_cast<RawTxPam*>(NotifieeConst::notifier()); }
  };

  // True while the socket is open.
  virtual bool enabled() const { return enabled_; }
  // One frame out of ifIndex: true when the kernel took it. A disabled module refuses at once
  // and counts nothing; a null packet or an index of 0 counts in txErrors; the packet must
  // hold bytes (asserted).
  virtual bool sendPkt(Kel::Ptr<Pkt> const& pkt, U32 ifIndex);
  // Opens or closes the socket; no notification. An opening failure closes what it opened and
  // throws Kel::ErrnoException with the errno and an empty text, the module left disabled.
  virtual void enabledIs(bool enabled);
  // Written, in network order, into the address of every frame sent.
  U16 ethProtocol() const noexcept { return ethProtocol_; }
  virtual void ethProtocolIs(U16 protocol);
  // SO_PRIORITY of the next socket opened; 0: not set. Above 15: Kel::RangeException, kept.
  U32 sockPrio() const noexcept { return sockPrio_; }
  virtual void sockPrioIs(U32 prio);
  // Every send with MSG_DONTWAIT while true.
  bool nonBlocking() const noexcept { return nonBlocking_; }
  virtual void nonBlockingIs(bool nonBlocking);
  // The interface of the next txPktIs; txPktIs sets it back to 0.
  U32 txIfIndex() const noexcept { return txIfIndex_; }
  virtual void txIfIndexIs(U32 ifIndex);
  // Where the next socket is opened.
  NamespaceName const& netNs() const noexcept { return netNs_; }
  virtual void netNsIs(NamespaceName const& ns);

  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept { return fd_.fileDesc(); }
  // One exists already: Kel::NameInUseException "fileDesc".
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescNew(Kel::Name const& name);
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescIs(Kel::Name const& name);
  Kel::Ptr<PamFdSm> const& fdSm() const noexcept { return fd_.fdSm(); }
  virtual void fdSmIs(Kel::Ptr<PamFdSm> const& sm);

  // Nothing is ever received.
  void doGetRxPkt() override;
  // sendPkt(pkt, txIfIndex), then txIfIndex 0 whatever the outcome.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;
  // Disables.
  void handleDelete();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit RawTxPam(Kel::Name const& name);
  // Closes an open socket with this class's enabledIs.
  ~RawTxPam() override;

  // The send itself, for the request/response module: the frame's segments to ifIndex with
  // the flags nonBlocking asks for. sendmsg's result, errno kept.
  ssize_t doSendMsg(Pkt const& pkt, U32 ifIndex) const noexcept;
  // "sendmsg failed with <errno> (<text>) " on the given facility: both modules trace it.
  static void traceSendFailure(Kel::TraceHandle const& trace, int err);
  // For the request/response module, which puts its own machine on the activity.
  PamFd& pamFd() noexcept { return fd_; }

 private:
  friend Kel::Ptr<RawTxPam> rawTxPamFactory(Kel::Name const& name);
  void doOpenSocket();
  // tell: onFileDesc is notified.
  void doCloseSocket(bool tell);

  bool enabled_ = false;
  U16 ethProtocol_ = 0;
  U32 sockPrio_ = 0;
  bool nonBlocking_ = true;
  U32 txIfIndex_ = 0;
  NamespaceName netNs_;
  PamFd fd_{*this, fileDescId, [this] { notify(fileDescId, &NotifieeConst::onFileDesc); }};
};

Kel::Ptr<RawTxPam> rawTxPamFactory(Kel::Name const& name);

}  // namespace Orvan
