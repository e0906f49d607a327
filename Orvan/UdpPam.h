#pragma once
// A packet access module over one kernel UDP socket, IPv4 or IPv6, opened inside a named
// network namespace. The owner sets the addresses, ports, namespace and options first, then
// `mode`; a change of `mode` or `netNs` closes the socket and, unless the mode is disabled,
// opens a new one inside the setter with the values current then. rxPkt() reads one datagram
// into a new packet and records its sender, its destination and its arrival interface;
// txPktIs(pkt) sends one packet as one datagram, with a source address and an outgoing
// interface for that datagram alone when they are set. Send and receive failures are traced,
// never thrown and never counted; txPkts and rxPkts count datagrams.
//
// An open socket keeps the family it was opened with: a change of ipv6En, like one of
// txTos, the bind address or enableIpMulticastLoop, takes effect at the next opening.
//
// The DTLS endpoints and sessions derive from this class: every operation below that is
// virtual stays so, and the UdpPam versions of handleMode, doGetRxPkt, txPktIs and rxPort
// are theirs to call, as is txPktTo, a send that leaves the destination settings alone.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpSocketTypes.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/Pam.h>
#include <Orvan/PamFd.h>
#include <Orvan/ValueType.h>

struct msghdr;

namespace Orvan {

class UdpPam : public Pam {
 public:
  enum Mode : U32 { disabled = 0, send = 1, receive = 2, both = 3 };
  ORVAN_NESTED_ENUM(Mode, "UdpPam::Mode", {"disabled", 0}, {"send", 1}, {"receive", 2}, {"both", 3})

  // In the order the type registers its names.
  enum AttrId : Kel::AttributeId {
    ipv6EnId = Pam::endAttributeId,
    modeId,
    netNsId,
    txTosId,
    txDstIpAddrId,
    txSrcIpAddrId,
    txDstIp6AddrId,
    txSrcIp6AddrId,
    txPortId,
    txPktsId,
    maxRxPktDataId,
    rxIpAddrId,
    rxPortId,
    rxPortLocalId,
    rxIp6AddrId,
    rxIfIndexId,
    txIfIndexId,
    rxDstIpAddrId,
    rxSrcIpAddrId,
    rxSrcPortId,
    rxDstIp6AddrId,
    rxSrcIp6AddrId,
    rxPktsId,
    handleModeId,
    handleNetNsId,
    enableIpMulticastLoopId,
    handleMcastGroupId,
    handleV4McastGroupId,
    incSockBufSizeId,
    doNewSocketId,
    doDelSocketId,
    doBindId,
    fileDescId,
    fdSmId,
  };
  static constexpr Kel::AttributeId endAttributeId = fdSmId + 1;
  static constexpr U32 defaultMaxRxPktData = 1490;

  class NotifieeConst : public Kel::NotifieeOf<UdpPam, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onIpv6En() {}
    virtual void onMode() {}
    virtual void onNetNs() {}
    virtual void onTxTos() {}
    virtual void onTxDstIpAddr() {}
    virtual void onTxSrcIpAddr() {}
    virtual void onTxDstIp6Addr() {}
    virtual void onTxSrcIp6Addr() {}
    virtual void onTxPort() {}
    virtual void onTxPkts() {}
    virtual void onMaxRxPktData() {}
    virtual void onRxIpAddr() {}
    virtual void onRxPortLocal() {}
    virtual void onRxIp6Addr() {}
    virtual void onRxIfIndex() {}
    virtual void onTxIfIndex() {}
    virtual void onRxDstIpAddr() {}
    virtual void onRxSrcIpAddr() {}
    virtual void onRxSrcPort() {}
    virtual void onRxDstIp6Addr() {}
    virtual void onRxSrcIp6Addr() {}
    virtual void onRxPkts() {}
    virtual void onEnableIpMulticastLoop() {}
    virtual void onFileDesc() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    UdpPam* notifier() const { return const_cast<UdpPam*>(NotifieeConst::notifier()); }
  };

  // Configuration.
  bool ipv6En() const noexcept { return ipv6En_; }
  Mode mode() const noexcept { return mode_; }
  NamespaceName const& netNs() const noexcept { return netNs_; }
  // IPv4 only: a non-zero TOS byte is set on the socket when it is opened.
  IpDscp txTos() const noexcept { return txTos_; }
  IpAddr txDstIpAddr() const noexcept { return txDstIpAddr_; }
  Ip6Addr txDstIp6Addr() const noexcept { return txDstIp6Addr_; }
  U16 txPort() const noexcept { return txPort_; }
  // One-shot: the next send uses and clears them.
  IpAddr txSrcIpAddr() const noexcept { return txSrcIpAddr_; }
  Ip6Addr txSrcIp6Addr() const noexcept { return txSrcIp6Addr_; }
  U32 txIfIndex() const noexcept { return txIfIndex_; }
  // The receive area given to each datagram; a longer one is discarded as truncated.
  U32 maxRxPktData() const noexcept { return maxRxPktData_; }
  IpAddr rxIpAddr() const noexcept { return rxIpAddr_; }
  Ip6Addr rxIp6Addr() const noexcept { return rxIp6Addr_; }
  U16 rxPortLocal() const noexcept { return rxPortLocal_; }
  // rxPortLocal when set, else the port the socket is bound to; 0 without a socket.
  U16 rxPort() const noexcept;
  // IPv4 only: false gives the socket IP_MULTICAST_LOOP 0.
  bool enableIpMulticastLoop() const noexcept { return enableIpMulticastLoop_; }

  // The last datagram received. The destination and interface change only when it carried
  // a packet-information message.
  U32 rxIfIndex() const noexcept { return rxIfIndex_; }
  IpAddr rxDstIpAddr() const noexcept { return rxDstIpAddr_; }
  IpAddr rxSrcIpAddr() const noexcept { return rxSrcIpAddr_; }
  U16 rxSrcPort() const noexcept { return rxSrcPort_; }
  Ip6Addr rxDstIp6Addr() const noexcept { return rxDstIp6Addr_; }
  Ip6Addr rxSrcIp6Addr() const noexcept { return rxSrcIp6Addr_; }

  U64 txPkts() const noexcept { return txPkts_; }
  // Every datagram read, empty and truncated ones too.
  U64 rxPkts() const noexcept { return rxPkts_; }

  // The open socket's activity, present exactly while a socket is open; the state machine
  // only while it is open in mode receive or both.
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept { return fd_.fileDesc(); }
  Kel::Ptr<PamFdSm> const& fdSm() const noexcept { return fd_.fdSm(); }
  // The family of the open socket (false without one).
  bool socketIpv6() const noexcept { return socketIpv6_; }

  // Socket handling. handleMode and handleNetNs run inside modeIs and netNsIs before the
  // observers are told; their failures throw Kel::ErrnoException naming the call and leave
  // the new value stored, the observers untold.
  virtual void handleMode();
  virtual void handleNetNs();
  // Opens the socket as mode and the configuration say: closed again on a failed option; left
  // attached without a state machine on a failed bind.
  void doNewSocket();
  // Binds the open socket to rxIpAddr or rxIp6Addr and rxPortLocal.
  void doBind();
  void doDelSocket();
  // Joins (or leaves) a group on the interface named devName in the socket's namespace: an
  // unknown name gives index 0, so that the kernel chooses. Nothing without a socket of the
  // group's family or for an address that is no group.
  void handleMcastGroup(Kel::String8 const& devName, Ip6Addr const& mcastAddr, bool join);
  void handleV4McastGroup(Kel::String8 const& devName, IpAddr mcastAddr, bool join);
  // SO_RCVBUF: 0, or -1 without a socket; a refusal throws.
  int incSockBufSize(int size);

  // The datagram paths.
  void doGetRxPkt() override;
  // Requires a mode other than disabled.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;

  // Setters: a new value is stored and told; modeIs and netNsIs run their handler between.
  virtual void ipv6EnIs(bool v);
  virtual void modeIs(Mode m);
  virtual void netNsIs(NamespaceName const& ns);
  virtual void txTosIs(IpDscp v);
  virtual void txDstIpAddrIs(IpAddr v);
  virtual void txSrcIpAddrIs(IpAddr v);
  virtual void txDstIp6AddrIs(Ip6Addr const& v);
  virtual void txSrcIp6AddrIs(Ip6Addr const& v);
  virtual void txPortIs(U16 v);
  virtual U64 txPktsInc(U64 n);
  virtual void txPktsIs(U64 v);
  virtual void maxRxPktDataIs(U32 v);
  virtual void rxIpAddrIs(IpAddr v);
  virtual void rxPortLocalIs(U16 v);
  virtual void rxIp6AddrIs(Ip6Addr const& v);
  virtual void rxIfIndexIs(U32 v);
  virtual void txIfIndexIs(U32 v);
  virtual void rxDstIpAddrIs(IpAddr v);
  virtual void rxSrcIpAddrIs(IpAddr v);
  virtual void rxSrcPortIs(U16 v);
  virtual void rxDstIp6AddrIs(Ip6Addr const& v);
  virtual void rxSrcIp6AddrIs(Ip6Addr const& v);
  virtual U64 rxPktsInc(U64 n);
  virtual void rxPktsIs(U64 v);
  virtual void enableIpMulticastLoopIs(bool v);
  // Stores rxPortLocal silently: no version, no observer.
  virtual void rxPortIs(U16 port);
  // Stores the state machine; counted, not told.
  virtual void fdSmIs(Kel::Ptr<PamFdSm> const& sm);
  // One exists already: Kel::NameInUseException "fileDesc".
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescNew(Kel::Name const& name);
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescIs(Kel::Name const& name);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit UdpPam(Kel::Name const& name);
  // A socket still open is closed.
  ~UdpPam() override;

  // One datagram to dst:port from src (0.0.0.0: the kernel's choice) on the open IPv4
  // socket, counted as txPktIs counts: txDstIpAddr, txPort and the one-shot values are
  // neither used nor changed. Requires a mode other than disabled.
  void txPktTo(Kel::Ptr<Pkt> const& pkt, IpAddr dst, U16 port, IpAddr src);

 private:
  friend Kel::Ptr<UdpPam> udpPamFactory(Kel::Name const& name);
  // The send of txPktIs on the open socket, of either family's addresses: the one-shot
  // source (cleared by clearSrc) and interface go with this packet alone.
  template <class Addr, class ClearSrc>
  void txPktFrom(Kel::Ptr<Kel::FileDescriptor> const& activity, Pkt& pkt, Addr dst, Addr src, ClearSrc const& clearSrc);
  // One datagram to dst:port, from src through ifIndex when either is given.
  template <class Addr>
  void sendTo(int fd, Pkt& pkt, Addr const& dst, U16 port, Addr const& src, U32 ifIndex);
  // Sends the packet's segments with msg's address and control; traced or counted.
  void sendMsg(int fd, msghdr& msg, Pkt& pkt);
  // The open socket's descriptor, -1 without one.
  int descriptor() const noexcept;
  // Attaches a socket set up so far to a new activity; closes it when that fails.
  Kel::Ptr<Kel::FileDescriptor> attach(int fd, bool v6, Mode mode);

  bool ipv6En_ = false;
  Mode mode_ = disabled;
  NamespaceName netNs_;
  IpDscp txTos_ = IpDscp::ipDscpCS0;
  IpAddr txDstIpAddr_;
  IpAddr txSrcIpAddr_;
  Ip6Addr txDstIp6Addr_;
  Ip6Addr txSrcIp6Addr_;
  U16 txPort_ = 0;
  U16 rxPortLocal_ = 0;
  U16 rxSrcPort_ = 0;
  bool enableIpMulticastLoop_ = true;
  bool socketIpv6_ = false;
  U64 txPkts_ = 0;
  U32 maxRxPktData_ = defaultMaxRxPktData;
  IpAddr rxIpAddr_;
  Ip6Addr rxIp6Addr_;
  U32 rxIfIndex_ = 0;
  U32 txIfIndex_ = 0;
  IpAddr rxDstIpAddr_;
  IpAddr rxSrcIpAddr_;
  Ip6Addr rxDstIp6Addr_;
  Ip6Addr rxSrcIp6Addr_;
  U64 rxPkts_ = 0;
  PamFd fd_{*this, fileDescId, [this] { notify(fileDescId, &NotifieeConst::onFileDesc); }};
};

// A disabled module in the default namespace: no socket until its mode is set.
Kel::Ptr<UdpPam> udpPamFactory(Kel::Name const& name);

}  // namespace Orvan
