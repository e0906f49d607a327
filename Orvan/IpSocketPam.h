#pragma once
// A packet access module owning one raw IPv4 socket for one protocol number, opened in a
// named network namespace. The owner configures it through attributes (socket options as a
// mask of IpSocketOptions bits, the Router Alert option on every sent packet, a classic BPF
// receive filter, a forced receive buffer, TOS and TTL of what it sends, per-packet output
// interface and source); setting `enabled` opens and configures the socket, and changes of
// the options, the packet option, TOS and TTL reach an open socket at once.
//
// rxPkt() receives one datagram, IPv4 header included, with what its control messages tell
// (arrival interface, header and original destination, TOS, TTL) in the rx attributes; a
// message that did not come leaves its attribute as the last packet set it. txPktIs sends
// one packet to txDstIpAddr in one sendmsg of the packet's own segments. Send and receive
// failures are counted in txErrors and rxErrors (EAGAIN included) and traced, never thrown.
// With ipRecvErr, a failed receive reads the socket's error queue, which would otherwise keep
// it ready for ever: each queued error is counted once in rxErrors and traced.
// Unlike other modules, which drop such a packet silently, txPktIs on a disabled module is a
// violated precondition.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpHdr.h>
#include <Orvan/IpSocketTypes.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/Pam.h>
#include <Orvan/PamFd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace Orvan {

// What the control messages of one received datagram report. A field is read only from a
// message that lies wholly inside the control data and is long enough to hold it.
struct IpRxControl {
  bool hasPktInfo = false;
  U32 ifIndex = 0;
  IpAddr dstIpAddr;
  bool hasTtl = false;
  U8 ttl = 0;
  bool hasTos = false;
  U8 tos = 0;
  bool hasOrigDst = false;
  IpAddr origDstIpAddr;
};

// Room for every message the receive options can bring at once, in the kernel's order.
inline constexpr size_t ipRxControlBytes = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int)) +
                                           CMSG_SPACE(sizeof(U8)) + CMSG_SPACE(sizeof(sockaddr_in));

// Walks `bytes` of control data as the kernel lays them out; `control` aligned for cmsghdr.
IpRxControl ipRxControlOf(void const* control, size_t bytes) noexcept;

// One error of the socket's error queue (ipRecvErr), as its IP_RECVERR message tells it:
// the error, where it came from (SO_EE_ORIGIN_*), the ICMP type and code, and the address of
// whoever reported it (0.0.0.0 when none is named). Not valid without a whole message.
struct IpQueuedError {
  bool valid = false;
  U32 err = 0;
  U8 origin = 0;
  U8 type = 0;
  U8 code = 0;
  IpAddr offender;
};
IpQueuedError ipQueuedErrorOf(void const* control, size_t bytes) noexcept;

class IpSocketPam : public Pam {
 public:
  enum AttrId : Kel::AttributeId {
    protocolId = Pam::endAttributeId,
    netNsId,
    optionsId,
    ipPktOptionId,
    enabledId,
    txIfNameId,
    txIfIndexId,
    txTOSId,
    txTTLId,
    txSrcIpAddrId,
    txDstIpAddrId,
    txFlagsId,
    txPktCountId,
    maxRxPktDataId,
    rxIfIndexId,
    rxDstIpAddrId,
    rxOrigDstIpAddrId,
    rxTOSId,
    rxTTLId,
    rxSrcIpAddrId,
    rxFlagsId,
    rxFilterId,
    rxBufId,
    rxPktCountId,
    fileDescId,
    fdSmId,
  };
  static constexpr Kel::AttributeId endAttributeId = fdSmId + 1;

  class NotifieeConst : public Kel::NotifieeOf<IpSocketPam, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onOptions() {}
    virtual void onIpPktOption(IpPktOption) {}
    virtual void onIpPktOptionkelImmediate() {}
    virtual void onIpPktOption() {}
    virtual void onEnabled() {}
    virtual void onTxIfName() {}
    virtual void onTxIfIndex() {}
    virtual void onTxTOS() {}
    virtual void onTxTTL() {}
    virtual void onTxSrcIpAddr() {}
    virtual void onTxDstIpAddr() {}
    virtual void onTxFlags() {}
    virtual void onTxPktCount() {}
    virtual void onMaxRxPktData() {}
    virtual void onRxIfIndex() {}
    virtual void onRxDstIpAddr() {}
    virtual void onRxOrigDstIpAddr() {}
    virtual void onRxTOS() {}
    virtual void onRxTTL() {}
    virtual void onRxSrcIpAddr() {}
    virtual void onRxFlags() {}
    virtual void onRxFilter(U8) {}
    virtual void onRxFilterkelImmediate() {}
    virtual void onRxFilter() {}
    virtual void onRxBuf() {}
    virtual void onRxPktCount() {}
    virtual void onFileDesc() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    IpSocketPam* notifier() const { return const_cast<IpSocketPam*>(NotifieeConst::notifier()); }
  };

  using IpPktOptionColl = Kel::ValueColl<IpPktOption, bool>;
  using RxFilterColl = Kel::ValueColl<U8, IpFilter, Kel::CollOrder::key>;

  IpProtocolNumber protocol() const noexcept { return protocol_; }
  NamespaceName const& netNs() const noexcept { return netNs_; }

  // A mask of IpSocketOptions bits. While disabled it is only stored; while enabled the
  // changed bits are applied to the socket first, and a refusal throws Kel::ErrnoException
  // naming the option with the bits handled before it changed and `options` as it was.
  // No notification.
  U32 options() const noexcept { return options_; }
  void optionsIs(U32 newOptions);

  // Each change re-applies the packet options to an open socket (a refusal is only traced),
  // then notifies.
  bool ipPktOption(IpPktOption o) const { return ipPktOption_.get(o); }
  void ipPktOptionIs(IpPktOption o, bool on) { ipPktOption_.is(o, on); }
  bool ipPktOptionDel(IpPktOption o) { return ipPktOption_.del(o); }
  bool ipPktOptionDel(IpPktOptionColl::Iterator const& it) { return ipPktOption_.del(it); }
  void ipPktOptionDelAll() { ipPktOption_.delAll(); }
  void ipPktOptionNotify(IpPktOption o) { notify(ipPktOptionId, &NotifieeConst::onIpPktOption, o); }
  IpPktOptionColl::Iterator ipPktOptionIter() const noexcept { return ipPktOption_.begin(); }

  // Enabling opens and configures the socket; a refusal closes it and throws
  // Kel::ErrnoException naming the call, the module left disabled with nothing open.
  // No notification.
  bool enabled() const noexcept { return enabled_; }
  void enabledIs(bool on);

  // For the next packet only: cleared by the send that uses them. The name is looked up in
  // the module's namespace, and only while txIfIndex is 0.
  Kel::String8 const& txIfName() const noexcept { return txIfName_; }
  void txIfNameIs(Kel::String8 const& name) { attrNotifyIs(txIfName_, name, txIfNameId, &NotifieeConst::onTxIfName); }
  U32 txIfIndex() const noexcept { return txIfIndex_; }
  void txIfIndexIs(U32 index) { attrNotifyIs(txIfIndex_, index, txIfIndexId, &NotifieeConst::onTxIfIndex); }
  // On an open socket a change is applied before the observers are told; a refusal throws
  // Kel::ErrnoException ("setsockopt(IP_TOS)", "setsockopt(IP_TTL)") with the value stored
  // and nobody told. A non-zero value is applied by enabling.
  IpDscp txTOS() const noexcept { return txTOS_; }
  void txTOSIs(IpDscp tos);
  IpTtl txTTL() const noexcept { return txTTL_; }
  void txTTLIs(IpTtl ttl);
  IpAddr txSrcIpAddr() const noexcept { return txSrcIpAddr_; }
  void txSrcIpAddrIs(IpAddr a) { attrNotifyIs(txSrcIpAddr_, a, txSrcIpAddrId, &NotifieeConst::onTxSrcIpAddr); }
  IpAddr txDstIpAddr() const noexcept { return txDstIpAddr_; }
  void txDstIpAddrIs(IpAddr a) { attrNotifyIs(txDstIpAddr_, a, txDstIpAddrId, &NotifieeConst::onTxDstIpAddr); }
  S32 txFlags() const noexcept { return txFlags_; }
  void txFlagsIs(S32 flags) { attrNotifyIs(txFlags_, flags, txFlagsId, &NotifieeConst::onTxFlags); }
  U64 txPktCount() const noexcept { return txPktCount_; }
  void txPktCountIs(U64 n) { attrNotifyIs(txPktCount_, n, txPktCountId, &NotifieeConst::onTxPktCount); }
  U64 txPktCountInc(U64 n) {
    txPktCountIs(txPktCount_ + n);
    return txPktCount_;
  }

  // The receive window of the next datagram; a longer one is cut to it.
  U32 maxRxPktData() const noexcept { return maxRxPktData_; }
  void maxRxPktDataIs(U32 n) { attrNotifyIs(maxRxPktData_, n, maxRxPktDataId, &NotifieeConst::onMaxRxPktData); }
  U32 rxIfIndex() const noexcept { return rxIfIndex_; }
  void rxIfIndexIs(U32 index) { attrNotifyIs(rxIfIndex_, index, rxIfIndexId, &NotifieeConst::onRxIfIndex); }
  IpAddr rxDstIpAddr() const noexcept { return rxDstIpAddr_; }
  void rxDstIpAddrIs(IpAddr a) { attrNotifyIs(rxDstIpAddr_, a, rxDstIpAddrId, &NotifieeConst::onRxDstIpAddr); }
  IpAddr rxOrigDstIpAddr() const noexcept { return rxOrigDstIpAddr_; }
  void rxOrigDstIpAddrIs(IpAddr a) {
    attrNotifyIs(rxOrigDstIpAddr_, a, rxOrigDstIpAddrId, &NotifieeConst::onRxOrigDstIpAddr);
  }
  U8 rxTOS() const noexcept { return rxTOS_; }
  void rxTOSIs(U8 tos) { attrNotifyIs(rxTOS_, tos, rxTOSId, &NotifieeConst::onRxTOS); }
  U8 rxTTL() const noexcept { return rxTTL_; }
  void rxTTLIs(U8 ttl) { attrNotifyIs(rxTTL_, ttl, rxTTLId, &NotifieeConst::onRxTTL); }
  IpAddr rxSrcIpAddr() const noexcept { return rxSrcIpAddr_; }
  void rxSrcIpAddrIs(IpAddr a) { attrNotifyIs(rxSrcIpAddr_, a, rxSrcIpAddrId, &NotifieeConst::onRxSrcIpAddr); }
  // Passed to recvmsg as they stand; with MSG_TRUNC the packet still holds only what came.
  S32 rxFlags() const noexcept { return rxFlags_; }
  void rxFlagsIs(S32 flags) { attrNotifyIs(rxFlags_, flags, rxFlagsId, &NotifieeConst::onRxFlags); }
  U64 rxPktCount() const noexcept { return rxPktCount_; }
  void rxPktCountIs(U64 n) { attrNotifyIs(rxPktCount_, n, rxPktCountId, &NotifieeConst::onRxPktCount); }
  U64 rxPktCountInc(U64 n) {
    rxPktCountIs(rxPktCount_ + n);
    return rxPktCount_;
  }

  // The receive filter program, instructions in ascending key order. It is read only when
  // ipAttachFilter attaches it; clearing that bit on an open socket empties it.
  IpFilter rxFilter(U8 key) const { return rxFilter_.get(key); }
  void rxFilterIs(U8 key, IpFilter f) { rxFilter_.is(key, f); }
  IpFilter rxFilterDel(U8 key) { return rxFilter_.del(key); }
  IpFilter rxFilterDel(RxFilterColl::Iterator const& it) { return rxFilter_.del(it); }
  void rxFilterDelAll() { rxFilter_.delAll(); }
  void rxFilterNotify(U8 key) { notify(rxFilterId, &NotifieeConst::onRxFilter, key); }
  U32 rxFilters() const noexcept { return rxFilter_.size(); }
  RxFilterColl::Iterator rxFilterIter() const noexcept { return rxFilter_.begin(); }
  // Forced by the ipRcvBuf bit; a change alone does not reach an open socket.
  U32 rxBuf() const noexcept { return rxBuf_; }
  void rxBufIs(U32 bytes) { attrNotifyIs(rxBuf_, bytes, rxBufId, &NotifieeConst::onRxBuf); }

  // The descriptor activity of the open socket, named after the module, and its readiness
  // machine: present exactly while enabled.
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept { return fd_.fileDesc(); }
  Kel::Ptr<Kel::FileDescriptor> fileDescIs(Kel::Name const& name) { return fd_.fileDescIs(name); }
  // One exists already: Kel::NameInUseException "fileDesc".
  Kel::Ptr<Kel::FileDescriptor> fileDescNew(Kel::Name const& name) { return fd_.fileDescNew(name); }
  Kel::Ptr<Kel::FileDescriptor> fileDescDel() { return fd_.fileDescDel(); }
  Kel::Ptr<PamFdSm> const& fdSm() const noexcept { return fd_.fdSm(); }
  void fdSmIs(Kel::Ptr<PamFdSm> const& sm) { fd_.fdSmIs(sm); }

  void doGetRxPkt() override;
  // pkt must not be null and the module enabled.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  IpSocketPam(Kel::Name const& name, IpProtocolNumber protocol, NamespaceName const& netNs);
  // An enabled module's socket is closed; nobody is told.
  ~IpSocketPam() override;

 private:
  // Reads the socket's queued errors (ipRecvErr), each traced; how many.
  U32 doReadErrorQueue();
  friend Kel::Ptr<IpSocketPam> ipSocketPamFactory(Kel::Name const& name, IpProtocolNumber protocol,
                                                  NamespaceName const& netNs);
  int fd() const noexcept { return fd_.descriptor(); }
  void doEnable();
  void doDisable();
  void ipPktOptionChanged(IpPktOption o);
  void setIpPktOptions(int s) const;
  void attachFilter(int s, char const* signature) const;
  void handleTxTos() const;
  void handleTxTtl() const;
  U32 ifIndexOf(Kel::String8 const& name) const noexcept;

  IpProtocolNumber const protocol_;
  NamespaceName const netNs_;
  U32 options_ = 0;
  bool enabled_ = false;
  Kel::String8 txIfName_;
  U32 txIfIndex_ = 0;
  IpDscp txTOS_ = IpDscp::ipDscpCS0;
  IpTtl txTTL_;
  IpAddr txSrcIpAddr_;
  IpAddr txDstIpAddr_;
  S32 txFlags_ = 0;
  U64 txPktCount_ = 0;
  U32 maxRxPktData_ = 1500;
  U32 rxIfIndex_ = 0;
  IpAddr rxDstIpAddr_;
  IpAddr rxOrigDstIpAddr_;
  U8 rxTOS_ = 0;
  U8 rxTTL_ = 0;
  IpAddr rxSrcIpAddr_;
  S32 rxFlags_ = 0;
  U32 rxBuf_ = 0;
  U64 rxPktCount_ = 0;
  IpPktOptionColl ipPktOption_{*this, ipPktOptionId, [this](IpPktOption const& o) { ipPktOptionChanged(o); }};
  RxFilterColl rxFilter_{*this, rxFilterId, [this](U8 const& k) { rxFilterNotify(k); }};
  PamFd fd_{*this, fileDescId, [this] { notify(fileDescId, &NotifieeConst::onFileDesc); }};
};

// A disabled module: no socket exists until it is enabled.
Kel::Ptr<IpSocketPam> ipSocketPamFactory(Kel::Name const& name, IpProtocolNumber protocol,
                                         NamespaceName const& netNs);

}  // namespace Orvan
