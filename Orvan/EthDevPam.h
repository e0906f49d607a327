#pragma once
// Packet access modules for one Ethernet device, over a Linux packet socket (whole frames
// with their Ethernet header).
//
// EthDevPam works in one of two socket modes. Per interface (the default), enabling opens
// its own socket in netNs, binds it to deviceName and to an EtherType chosen from
// ethProtocol, and watches it with a PamFdSm; rxPkt() reads one frame, rxPktBulk() up to
// socketReadLimit frames into the savedPacket slots, and disabling hands the socket to
// deferClose. With a common socket the owner gives the module sd and ifIndex: the module
// then only holds its memberships on that socket and transmits through it, naming the
// device; it never receives from it and never closes it. A VLAN tag the kernel removed from
// a received frame is kept beside the packet, and a packet carrying one gets it put back
// after the MAC addresses on transmit. The mode, the common socket and the memberships are
// read by the enable: changed while enabled they take effect at the next enable, and the
// disable undoes exactly what its enable did.
//
// With pktReuse the packet rxPkt() hands out is savedPkt itself: the next receive empties and
// refills it, so a user who keeps a frame past that takes a copy or puts a new savedPkt in.
// Likewise the bulk slots are refilled by the next rxPktBulk().
//
// The process's packet buffer size: a module's maxRxPktData change sets the packet manager's
// default to maxRxPktData + 18, never below the manager's own default of 1536. Nothing depends
// on that size: every receive path first gives a packet whose shared buffer is too small for
// what it is about to receive a buffer of the size it needs, and receives into it in place.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Orvan/EthAddr.h>
#include <Orvan/EthDevPamBase.h>
#include <Orvan/EthDevPamTypes.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/Pam.h>
#include <Orvan/PamFd.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>

struct ifreq;

namespace Orvan {

class EthDevPam : public EthDevPamBase {
 public:
  enum AttrId : Kel::AttributeId {
    deviceNameId = EthDevPamBase::endAttributeId,
    ifIndexId,
    defaultNsNameId,
    netNsId,
    nonBlockingId,
    allMulticastId,
    broadcastId,
    sockRcvBufId,
    sockPrioId,
    pktReuseId,
    savedPktId,
    perIntfSocketId,
    separateDot1QHdrId,
    enabledId,
    createKelFileDescOnEnabledId,
    kelFileDescDesiredId,
    sdId,
    fileDescId,
    fdSmId,
    mmsgInitializedId,
    socketReadLimitId,
    handleKelFileDescDesiredId,
    hasDataOnSocketId,
    rxPktBulkId,
    doGetBulkRxPktId,
    setAuxDataId,
    setMcastOptionsId,
    handleFilterProgramId,
  };
  static constexpr Kel::AttributeId endAttributeId = handleFilterProgramId + 1;
  // The protocol the socket is opened with (EtherType 0x0029 in network byte order); the
  // bind sets the one it receives.
  static constexpr int socketProtocol = 0x2900;
  // The size of the process's bulk receive arrays.
  static constexpr S32 socketReadLimitMax = 64;
  // setMcastOptions's optname: PACKET_ADD_MEMBERSHIP, PACKET_DROP_MEMBERSHIP.
  static constexpr S32 addMembership = 1;
  static constexpr S32 dropMembership = 2;

  class NotifieeConst : public Kel::NotifieeOf<EthDevPam, EthDevPamBase::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onIfIndex() {}
    virtual void onNetNs() {}
    virtual void onNonBlocking() {}
    virtual void onAllMulticast() {}
    virtual void onBroadcast() {}
    virtual void onSockRcvBuf() {}
    virtual void onSockPrio() {}
    virtual void onPktReuse() {}
    virtual void onSavedPkt() {}
    virtual void onPerIntfSocket() {}
    virtual void onSeparateDot1QHdr() {}
    virtual void onEnabled() {}
    virtual void onCreateKelFileDescOnEnabled() {}
    virtual void onKelFileDescDesired() {}
    virtual void onSd() {}
    virtual void onFileDesc() {}
    virtual void onMmsgInitialized() {}
    virtual void onSocketReadLimit() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    EthDevPam* notifier() const { return const_cast<EthDevPam*>(NotifieeConst::notifier()); }
  };

  Kel::String8 const& deviceName() const noexcept { return deviceName_; }
  // The device's index in common-socket mode (the owner sets it before enabling); unused in
  // per-interface mode.
  U32 ifIndex() const noexcept { return ifIndex_; }
  virtual void ifIndexIs(U32 i);
  static NamespaceName defaultNsName() { return NamespaceName::defaultNamespace(); }
  NamespaceName const& netNs() const noexcept { return netNs_; }
  virtual void netNsIs(NamespaceName const& ns);
  bool nonBlocking() const noexcept { return nonBlocking_; }
  virtual void nonBlockingIs(bool b);
  bool allMulticast() const noexcept { return allMulticast_; }
  virtual void allMulticastIs(bool b);
  bool broadcast() const noexcept { return broadcast_; }
  virtual void broadcastIs(bool b);
  U32 sockRcvBuf() const noexcept { return sockRcvBuf_; }
  virtual void sockRcvBufIs(U32 n);
  // 0..15, else Kel::RangeException and the value kept.
  U32 sockPrio() const noexcept { return sockPrio_; }
  virtual void sockPrioIs(U32 p);
  bool pktReuse() const noexcept { return pktReuse_; }
  virtual void pktReuseIs(bool b);
  Kel::Ptr<Pkt> const& savedPkt() const noexcept { return savedPkt_; }
  virtual void savedPktIs(Kel::Ptr<Pkt> const& pkt);
  bool perIntfSocket() const noexcept { return perIntfSocket_; }
  virtual void perIntfSocketIs(bool b);
  bool separateDot1QHdr() const noexcept { return separateDot1QHdr_; }
  virtual void separateDot1QHdrIs(bool b);
  bool enabled() const noexcept { return enabled_; }
  // A failed enable throws Kel::ErrnoException (errno, no call name: the trace before it
  // names the call) and leaves the module disabled with nothing open.
  virtual void enabledIs(bool b);
  bool createKelFileDescOnEnabled() const noexcept { return createKelFileDescOnEnabled_; }
  virtual void createKelFileDescOnEnabledIs(bool b);
  bool kelFileDescDesired() const noexcept { return kelFileDescDesired_; }
  virtual void kelFileDescDesiredIs(bool b);
  S32 sd() const noexcept { return sd_; }
  virtual void sdIs(S32 fd);

  // The descriptor activity of the per-interface socket, present while kelFileDescDesired.
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept { return fd_.fileDesc(); }
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescIs(Kel::Name const& name);
  // One exists already: Kel::NameInUseException "fileDesc".
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescNew(Kel::Name const& name);
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  Kel::Ptr<PamFdSm> const& fdSm() const noexcept { return fd_.fdSm(); }
  virtual void fdSmIs(Kel::Ptr<PamFdSm> const& sm) { fd_.fdSmIs(sm); }
  // False: the next bulk receive prepares every slot again.
  bool mmsgInitialized() const noexcept { return mmsgInitialized_; }
  virtual void mmsgInitializedIs(bool b);
  // 1..64, else Kel::RangeException and the value kept.
  S32 socketReadLimit() const noexcept { return socketReadLimit_; }
  virtual void socketReadLimitIs(S32 n);

  void handleKelFileDescDesired();
  void handleFilterProgram();
  // Whether frames wait on the socket (FIONREAD).
  bool hasDataOnSocket() const;
  // Reads up to socketReadLimit frames into the savedPacket slots 0..n-1 and returns n (0 on
  // nothing, an error, or a slot without a packet); savedPacketRx(i) is false for this
  // host's own outgoing frames. Slots from n on keep their packet and savedPacketRx entry;
  // their packets are left empty.
  S32 rxPktBulk() const;
  virtual S32 doGetBulkRxPkt();
  // PACKET_AUXDATA on or off. On the module's own socket a failure closes sd; it throws
  // Kel::ErrnoException. sd must not be negative.
  void setAuxData(S32 sd, bool on);
  // addMembership or dropMembership of listenAddr and of all-multicast, as configured, on
  // ifIndex; any other optname does nothing. Failure: as setAuxData.
  void setMcastOptions(S32 sd, U32 ifIndex, S32 optname);

  void doGetRxPkt() override;
  void filterProgramIs(SockFilterProgram const& p) override;
  // Drops the packet when disabled; failures are counted in txDrops (EAGAIN) or txErrors.
  // The packet must hold a byte.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit EthDevPam(Kel::String8 const& deviceName);
  // An enabled per-interface module's socket goes to deferClose, as disabling would; a
  // common socket stays open.
  ~EthDevPam() override;
  // Whether the module works on a socket of its own: as the enable in effect chose, while
  // enabled or while its activity stands; as perIntfSocket says otherwise.
  bool socketOwned() const noexcept { return enabled_ || fd_.fileDesc() ? inUse_.ownSocket : perIntfSocket_; }

 private:
  // What the enable in effect set up, which its disable undoes exactly whatever the settings
  // say by then (a mode, socket or membership changed while enabled waits for the next
  // enable): the socket read and written, whether it is the module's own, and the memberships
  // added to it.
  struct InUse {
    bool ownSocket = false;
    S32 sd = -1;
    U32 ifIndex = 0;
    EthAddr listenAddr;
    bool allMulticast = false;
  };
  void memberships(InUse const& m, S32 optname);
  friend Kel::Ptr<EthDevPam> ethDevPamFactory(Kel::String8 const& deviceName);
  void doEnablePerIntfSocket();
  void doEnableCommonSocket();
  void doDisable();
  void enabledStore(bool b);
  // Makes pkt ready to receive a frame of maxRxPktData bytes into its shared window alone.
  void rxPktPrepare(Pkt& pkt) const;
  void tagAndTrim(Pkt& pkt, msghdr const& msg, U32 received) const;

  Kel::String8 const deviceName_;
  U32 ifIndex_ = 0;
  NamespaceName netNs_;
  bool nonBlocking_ = true;
  bool allMulticast_ = false;
  bool broadcast_ = false;
  U32 sockRcvBuf_ = 0;
  U32 sockPrio_ = 0;
  bool pktReuse_ = false;
  Kel::Ptr<Pkt> savedPkt_;
  bool perIntfSocket_ = true;
  bool separateDot1QHdr_ = false;
  bool enabled_ = false;
  bool createKelFileDescOnEnabled_ = true;
  bool kelFileDescDesired_ = false;
  S32 sd_ = 0;
  PamFd fd_{*this, fileDescId, [this] { notify(fileDescId, &NotifieeConst::onFileDesc); }};
  bool mmsgInitialized_ = false;
  S32 socketReadLimit_ = 15;
  // What the kernel can give a receive beyond the frame, asked for only when it can come:
  // a tag when auxiliary data is on, and this host's own frames, which only a socket bound
  // to all protocols sees.
  bool auxData_ = false;
  bool seesOutgoing_ = false;
  InUse inUse_;
};

// A disabled module for the device; nothing is opened until enabledIs(true).
Kel::Ptr<EthDevPam> ethDevPamFactory(Kel::String8 const& deviceName);

// Whether the device the request names is a tap ("tun") or veth device, by its driver
// (SIOCETHTOOL on sd). A failed query is traced and answers false.
bool isTapOrVethDev(ifreq& request, int sd);

// The VLAN tag the kernel reported in a received message's auxiliary data (PACKET_AUXDATA
// with TP_STATUS_VLAN_VALID); the TPID is 0x8100 unless the kernel marked its own valid.
// msg_controllen must not exceed the bytes at msg_control; every message length is checked
// against them.
struct RxVlanTag {
  bool present = false;
  U16 tci = 0;
  U16 tpid = 0;
};
RxVlanTag rxVlanTag(msghdr const& msg) noexcept;

// The send vector of pkt's segments in use with the 4 tag bytes after the first 12 bytes of
// the frame (the MAC addresses), splitting the segment byte 12 falls in, without an empty
// entry; a frame of fewer than 12 bytes goes untagged. Returns the entries written to out.
constexpr U32 taggedIoVecMax = Pkt::maxIovecs_ + 2;
U32 vlanTaggedIoVec(Pkt const& pkt, U8 const (&tag)[4], iovec (&out)[taggedIoVecMax]) noexcept;

}  // namespace Orvan

// The bundle member stands in its own header; whoever names the device modules finds it here.
#include <Orvan/EthDevPamInBundle.h>
