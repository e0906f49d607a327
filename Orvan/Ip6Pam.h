#pragma once
// A packet access module for raw IPv6 traffic of one IP protocol number inside one network
// namespace. It does not use the holder-based receive of the Pam contract: a user told of
// readableCount calls doRecvPktInfo until it returns null and sends with doSendPktInfo, each
// packet travelling with its addresses, interface and hop limit in an Ip6PktInfo.
//
// The mode is fixed at construction. modeSocket: traffic goes through one raw AF_INET6
// socket, which the owner (or a derived module's initialisation) opens with doCreateSocket.
// modeTest: two in-process queues take the socket's place; the test side injects with
// doSendTestPktInfo and takes what the user sent with doRecvTestPktInfo. modeDisabled: a
// send is only counted.
//
// Receive failures are counted in numRecvMsgErrors (every failed call, EAGAIN included, so a
// drain to null adds one) and numCmsgDataErrors (a malformed control message); a datagram
// without a valid IPV6_PKTINFO, an empty one or one longer than maxRxPktData is discarded
// without a count. Nothing on the packet paths throws. The ICMPv6 and VRRP modules derive
// from this class and use only its public operations.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Kel/LinkQueue.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/Pam.h>
#include <Orvan/PamFd.h>
#include <Orvan/ValueType.h>

#include <cstddef>

namespace Orvan {

// One raw IPv6 datagram with its addressing. Plain assignments; the packet is released with
// the object.
class Ip6PktInfo : public Kel::PtrInterface {
 public:
  using Ptr = Kel::Ptr<Ip6PktInfo>;
  static Ptr Ip6PktInfoIs() { return new Ip6PktInfo; }

  Kel::Ptr<Pkt> const& pkt() const noexcept { return pkt_; }
  void pktIs(Kel::Ptr<Pkt> const& p) noexcept { pkt_ = p; }
  Ip6Addr srcIp6Addr() const noexcept { return srcIp6Addr_; }
  void srcIp6AddrIs(Ip6Addr const& a) noexcept { srcIp6Addr_ = a; }
  Ip6Addr dstIp6Addr() const noexcept { return dstIp6Addr_; }
  void dstIp6AddrIs(Ip6Addr const& a) noexcept { dstIp6Addr_ = a; }
  // The arrival interface, or the one to send on.
  U32 ifIndex() const noexcept { return ifIndex_; }
  void ifIndexIs(U32 i) noexcept { ifIndex_ = i; }
  // As received; 0 when the kernel reported none. A send ignores it.
  U32 hopLimit() const noexcept { return hopLimit_; }
  void hopLimitIs(U32 h) noexcept { hopLimit_ = h; }

 private:
  Ip6PktInfo() = default;
  ~Ip6PktInfo() override = default;

  Kel::Ptr<Pkt> pkt_;
  Ip6Addr srcIp6Addr_;
  Ip6Addr dstIp6Addr_;
  U32 ifIndex_ = 0;
  U32 hopLimit_ = 0;
};

Ip6PktInfo::Ptr ip6PktInfoFactory();

class Ip6Pam : public Pam {
 public:
  enum Mode : U32 { modeDisabled = 0, modeSocket = 1, modeTest = 2 };
  ORVAN_NESTED_ENUM(Mode, "Ip6Pam::Mode", {"modeDisabled", 0}, {"modeSocket", 1}, {"modeTest", 2})
  // Named from the test side: it sends into testBuffTx and receives from testBuffRx.
  enum TestBuff : U32 { testBuffTx = 0, testBuffRx = 1 };
  ORVAN_NESTED_ENUM(TestBuff, "Ip6Pam::TestBuff", {"testBuffTx", 0}, {"testBuffRx", 1})

  // In the order the type registers its names.
  enum AttrId : Kel::AttributeId {
    modeId = Pam::endAttributeId,
    netNsId,
    txPktsId,
    maxRxPktDataId,
    rxPktsId,
    numRecvMsgErrorsId,
    numCmsgDataErrorsId,
    doSetOnLinkFilterId,
    doSendPktInfoId,
    doRecvPktInfoId,
    doSendTestPktInfoId,
    doRecvTestPktInfoId,
    doTestRxPeekPktInfoId,
    doSendBufferId,
    doJoinMcastGroupId,
    doLeaveMcastGroupId,
    socketId,
    queueColId,
    doDequeueTestPktInfoId,
    doCreateSocketId,
    doDelSocketId,
    fileDescId,
    fdSmId,
    protoId,
    initializedId,
    handleInitializedId,
    handleDeletionId,
  };
  static constexpr Kel::AttributeId endAttributeId = handleDeletionId + 1;
  static constexpr U32 defaultMaxRxPktData = 1500;

  // One test queue, oldest first.
  class PktQueue : public Kel::PtrInterface {
   public:
    using Ptr = Kel::Ptr<PktQueue>;
    using Queue = Kel::LinkQueue<Ip6PktInfo::Ptr>;
    using QMetadata = Kel::LinkQueueMetadata;

    explicit PktQueue(TestBuff index) : index_(index) {}
    TestBuff index() const noexcept { return index_; }

    Ip6PktInfo::Ptr q(U32 index) const { return q_.get(index); }
    U32 qs() const noexcept { return q_.size(); }
    Queue::Iterator qIter() const noexcept { return q_.begin(); }
    U32 qEnq(Ip6PktInfo::Ptr const& info) { return q_.enq(info); }
    // Null when empty.
    Ip6PktInfo::Ptr qDeq() { return q_.deq(); }
    // A null info removes the entry.
    void qIs(U32 index, Ip6PktInfo::Ptr const& info) {
      if (info)
        q_.is(index, info);
      else
        q_.del(index);
    }
    Ip6PktInfo::Ptr qDel(U32 index) { return q_.del(index); }
    Ip6PktInfo::Ptr qDel(Queue::Iterator const& it) { return q_.del(it); }
    void qDelAll() { q_.delAll(); }
    QMetadata qMetadata() const noexcept { return q_.metadata(); }
    void qMetadataIs(QMetadata const& m) noexcept { q_.metadataIs(m); }

   private:
    ~PktQueue() override = default;
    TestBuff const index_;
    Queue q_{nullptr, nullptr};
  };
  using QueueCol = Kel::ValueColl<TestBuff, PktQueue::Ptr>;

  class NotifieeConst : public Kel::NotifieeOf<Ip6Pam, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onTxPkts() {}
    virtual void onMaxRxPktData() {}
    virtual void onRxPkts() {}
    virtual void onNumRecvMsgErrors() {}
    virtual void onNumCmsgDataErrors() {}
    virtual void onSocket() {}
    virtual void onQueueCol(TestBuff) {}
    virtual void onFileDesc() {}
    virtual void onProto() {}
    virtual void onInitialized() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Ip6Pam* notifier() const { return const_cast<Ip6Pam*>(NotifieeConst::notifier()); }
  };

  // What the control messages of one received datagram said.
  struct RxControl {
    Ip6Addr dst;
    U32 ifIndex = 0;
    U32 hopLimit = 0;  // 0: no IPV6_HOPLIMIT came
  };

  Mode mode() const noexcept { return mode_; }
  NamespaceName const& netNs() const noexcept { return netNs_; }
  U64 txPkts() const noexcept { return txPkts_; }
  // The receive area of each datagram; a longer datagram is discarded. Read at each receive.
  U32 maxRxPktData() const noexcept { return maxRxPktData_; }
  U64 rxPkts() const noexcept { return rxPkts_; }
  U32 numRecvMsgErrors() const noexcept { return numRecvMsgErrors_; }
  U32 numCmsgDataErrors() const noexcept { return numCmsgDataErrors_; }
  // The raw socket's descriptor; -1 when there is none.
  S32 socket() const noexcept { return socket_; }
  // The protocol of the last socket opened.
  U32 proto() const noexcept { return proto_; }
  bool initialized() const noexcept { return initialized_; }
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept { return fd_.fileDesc(); }
  Kel::Ptr<PamFdSm> const& fdSm() const noexcept { return fd_.fdSm(); }

  // The test queues: both exist in modeTest from construction until handleDeletion.
  PktQueue::Ptr queueCol(TestBuff key) const { return queueCol_.get(key); }
  U32 queueCols() const noexcept { return queueCol_.size(); }
  QueueCol::Iterator queueColIter() const noexcept { return queueCol_.begin(); }

  // Socket handling. doCreateSocket opens the raw socket for proto with IPV6_RECVPKTINFO and
  // IPV6_RECVHOPLIMIT and ties it to the event loop (the state machine wakes the users once
  // at once); it keeps a socket already open. A failure closes what it opened and throws
  // Kel::ErrnoException naming the step.
  void doCreateSocket(U32 proto);
  // Unicast and multicast hop limits 255 on the open socket; a refusal throws and leaves the
  // socket open.
  void doSetOnLinkFilter();
  // Memberships end with the socket. Interface index 0 is refused without a system call.
  bool doJoinMcastGroup(S32 ifIndex, Ip6Addr const& mcastGroup);
  bool doLeaveMcastGroup(S32 ifIndex, Ip6Addr const& mcastGroup);
  void doDelSocket();
  void handleInitialized();
  // Closes the socket and, in modeTest, removes the test queues, each notified.
  void handleDeletion();

  // Receives one datagram; null when none was delivered. ifIndex selects among the test
  // queue's packets (0: any) and is ignored on the socket.
  Ip6PktInfo::Ptr doRecvPktInfo(U32 ifIndex);
  // 0 when sent (queued in modeTest, counted in modeDisabled); the send call's negative
  // result when it failed; -1 with errno EINVAL, nothing sent or counted, for a null info
  // or one without a packet. The info's hopLimit is not used: the socket's applies.
  S32 doSendPktInfo(Ip6PktInfo::Ptr const& pktInfo);
  S32 doSendBuffer(Ip6Addr const& srcAddr, Ip6Addr const& dstAddr, S32 intfId, char* buff, U32 buffLen);
  // The control-message walk of a receive over the bytes the kernel returned (control
  // aligned for cmsghdr, len the returned control length). A malformed IPV6_PKTINFO or
  // IPV6_HOPLIMIT ends the walk and counts in numCmsgDataErrors. True when the datagram may
  // be delivered: a valid IPV6_PKTINFO came and nothing was malformed.
  bool doReadRxControl(void const* control, size_t len, RxControl& out);

  // The test side. Without the queue (outside modeTest, or after handleDeletion) an
  // injection is dropped and a take-out gives null.
  void doSendTestPktInfo(Ip6PktInfo::Ptr const& pktInfo);
  Ip6PktInfo::Ptr doRecvTestPktInfo(U32 ifIndex);
  // False outside modeTest; nothing is removed.
  bool doTestRxPeekPktInfo(U32 ifIndex) const;
  // The first packet of the queue for ifIndex (0: the oldest of any interface).
  Ip6PktInfo::Ptr doDequeueTestPktInfo(U32 ifIndex, TestBuff testBuff);

  // Setters and counters: store, count and notify only on a change.
  virtual U64 txPktsInc(U64 const& n);
  virtual void txPktsIs(U64 const& v);
  virtual void maxRxPktDataIs(U32 v);
  virtual U64 rxPktsInc(U64 const& n);
  virtual void rxPktsIs(U64 const& v);
  virtual U32 numRecvMsgErrorsInc(U32 n);
  virtual void numRecvMsgErrorsIs(U32 v);
  virtual U32 numCmsgDataErrorsInc(U32 n);
  virtual void numCmsgDataErrorsIs(U32 v);
  virtual void socketIs(S32 fd);
  virtual PktQueue::Ptr queueColDel(TestBuff key);
  virtual PktQueue::Ptr queueColDel(QueueCol::Iterator const& it);
  virtual void queueColNotify(TestBuff key);
  // Find or create; a creation notifies.
  virtual PktQueue::Ptr queueColIs(TestBuff key);
  virtual void protoIs(U32 v);
  virtual void initializedIs(bool v);
  // Counted, not told.
  virtual void fdSmIs(Kel::Ptr<PamFdSm> const& sm);
  // One exists already: Kel::NameInUseException "fileDesc".
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescNew(Kel::Name const& name);
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescIs(Kel::Name const& name);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  Ip6Pam(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
  // The test queues are removed, each notified; a socket still open is closed.
  ~Ip6Pam() override;

 private:
  friend Kel::Ptr<Ip6Pam> ip6PamFactory(Kel::Name const& name, Mode mode, NamespaceName const& netNs);
  Ip6PktInfo::Ptr recvFromSocket();
  S32 sendToTestSide(Ip6Addr const& srcAddr, Ip6Addr const& dstAddr, S32 intfId, char const* buff, U32 buffLen);

  Mode const mode_;
  NamespaceName const netNs_;
  U64 txPkts_ = 0;
  U32 maxRxPktData_ = defaultMaxRxPktData;
  U64 rxPkts_ = 0;
  U32 numRecvMsgErrors_ = 0;
  U32 numCmsgDataErrors_ = 0;
  S32 socket_ = -1;
  U32 proto_ = 0;
  bool initialized_ = false;
  QueueCol queueCol_{*this, queueColId, [this](TestBuff k) { queueColNotify(k); }};
  PamFd fd_{*this, fileDescId, [this] { notify(fileDescId, &NotifieeConst::onFileDesc); }};
};

Kel::Ptr<Ip6Pam> ip6PamFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs);

// Joins (leave false) or leaves one IPv6 group on one interface of a socket: true when the
// membership state is reached (EADDRINUSE on a join included); false, traced, otherwise.
// Interface index 0 gives false without a system call.
bool doJoinLeaveMcastGroup(S32 socket, S32 ifIndex, Ip6Addr const& group, bool leave);

}  // namespace Orvan
