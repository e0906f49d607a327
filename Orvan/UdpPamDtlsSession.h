#pragma once
// One DTLS 1.0 association with one peer: a UDP module of its own whose socket, bound to the
// endpoint's local address and port, is connected to the peer, with the association's SSL
// object reading and writing through a datagram BIO on it. The creator sets the peer
// (txDstIpAddr, txPort), the local address and port (rxIpAddr, rxPortIs) and the namespace,
// then mode both; mode disabled right after means the set-up failed.
//
// Each readable event takes one handshake step (accept or connect) until the handshake
// completes; more than 6 (server) or 20 (client) steps that do not complete it disable the
// session. While it handshakes, OpenSSL's retransmission timer runs on the activity clock: a
// flight lost on the way is sent again after OpenSSL's back-off (1 s, doubling), and a
// handshake whose timer ran out disables the session. Once connected, a readable event marks
// the session on its endpoint, whose receive then reads one record through rxPkt(); the mark
// stays while records of the datagrams read are left inside OpenSSL (several records share
// one datagram), so that a user who reads until rxPkt() returns null gets them all. A record
// larger than maxRxPktData (the endpoint's) is dropped whole and counted in the endpoint's
// rxErrors: a record is never split over two packets. A session that disables itself in a
// readable event asks its endpoint to delete it (errorPeer) and stays alive until that event
// returns.
//
// It never throws from its own steps and never reads a record while not connected. A peer
// that sends junk, or a handshake record of a flight already done, costs one receive that
// yields nothing; only a closed association or a failure disables the session. On a server,
// an epoch-0 ClientHello that reaches a connected session (its peer restarted from the same
// port, or anyone who forges that address) never reaches the association: it goes to the
// server's cookie exchange, which answers it through the shared socket and replaces this
// session only once the hello comes back with a valid cookie. A copy of the hello that began
// this association is dropped.
#include <Orvan/UdpPamDtls.h>

namespace Orvan {

class UdpPamDtlsSession : public UdpPam {
 public:
  enum AttrId : Kel::AttributeId {
    dhparamsFileId = UdpPam::endAttributeId,
    sslId,
    udpPamDtlsId,
    isServerId,
    stateId,
    txPktHolderId,
    handleSslControlDataId,
    doSslControlId,
    sslWriteId,
    destroyId,
    doInitSslId,
    doCleanSslId,
    handshakeErrCountId,
  };
  static constexpr Kel::AttributeId endAttributeId = handshakeErrCountId + 1;
  // Handshake steps a session may take without completing the handshake.
  static constexpr U16 serverStepLimit = 6;
  static constexpr U16 clientStepLimit = 20;

  class NotifieeConst : public Kel::NotifieeOf<UdpPamDtlsSession, UdpPam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onSsl() {}
    virtual void onState() {}
    virtual void onHandshakeErrCount() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    UdpPamDtlsSession* notifier() const {
      return const_cast<UdpPamDtlsSession*>(NotifieeConst::notifier());
    }
  };

  Kel::String8 const& dhparamsFile() const noexcept { return dhparamsFile_; }
  ssl_st* ssl() const noexcept { return ssl_; }
  Kel::Ptr<UdpPamDtls> const& udpPamDtls() const noexcept { return udpPamDtls_; }
  bool isServer() const noexcept { return isServer_; }
  SslState state() const noexcept { return state_; }
  Kel::Ptr<Pkt> const& txPktHolder() const noexcept { return txPktHolder_; }
  U16 handshakeErrCount() const noexcept { return handshakeErrCount_; }
  // Records, or bytes of datagrams read, still inside OpenSSL: a receive would find them
  // without the socket.
  bool recordsPending() const noexcept;
  // The time (Kel::now()) of the session's last datagram in or record out, or of its making.
  double lastActive() const noexcept { return lastActive_; }

  // The reaction to a readable event: one handshake step, or the report of a record.
  void handleSslControlData();
  void doSslControl();
  // Encrypts and sends one packet as one record; a failure drops it.
  void sslWrite(Kel::Ptr<Pkt> const& pkt);
  void destroy();
  // Attaches the SSL object to the socket and connects the socket to the peer.
  void doInitSsl();
  // Shuts the association down (a close-notify once established) and frees the SSL object.
  void doCleanSsl();
  // The retransmission timer has run out: OpenSSL resends the flight, or gives up.
  void handleRetransmit();

  // Requires state connected.
  void doGetRxPkt() override;
  U32 readableCountInc(U32 n) override;
  void readableCountIs(U32 v) override;
  // Connected: one record. A client still handshaking takes one step and keeps the packet
  // (only the latest) until the handshake completes; a server's is dropped.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;
  void handleMode() override;
  // The association is bound to its socket: a new namespace disables an enabled session.
  void handleNetNs() override;

  virtual void sslIs(ssl_st* ssl);
  virtual void stateIs(SslState s);
  virtual U16 handshakeErrCountInc(U16 n);
  virtual void handshakeErrCountIs(U16 v);
  virtual void txPktHolderIs(Kel::Ptr<Pkt> const& pkt);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();


 protected:
  // Takes over ssl; udpPamDtls must not be null.
  UdpPamDtlsSession(Kel::Name const& index, Kel::String8 const& dhparamsFile, ssl_st* ssl,
                    Kel::Ptr<UdpPamDtls> const& udpPamDtls, bool isServer);
  // Shuts an open association down and frees the SSL object, telling nobody.
  ~UdpPamDtlsSession() override;

 private:
  friend class UdpPamDtls;
  friend Kel::Ptr<UdpPamDtlsSession> udpPamDtlsSessionFactory(Kel::Name const&, Kel::String8 const&, ssl_st*,
                                                              Kel::Ptr<UdpPamDtls> const&, bool);
  class KelRetransmit;
  // Arms the retransmission timer at OpenSSL's next timeout, or parks it.
  void doArmRetransmit();
  // The read callback of a server session's datagram BIO: an epoch-0 ClientHello read while
  // connected is taken aside (peerHello_) and OpenSSL is told to retry.
  static long onBioRead(bio_st* bio, int oper, char const* data, size_t length, int, long, int ret,
                        size_t* processed);
  // Hands a hello taken aside to the endpoint; true when there was one.
  bool doPeerHello();

  Kel::String8 dhparamsFile_;
  ssl_st* ssl_;
  Kel::Ptr<UdpPamDtls> udpPamDtls_;
  bool isServer_;
  SslState state_ = SslState::disconnected;
  Kel::Ptr<Pkt> txPktHolder_;
  U16 handshakeErrCount_ = 0;
  // The connected socket's peer and local address, read once per association.
  bool peerKnown_ = false;
  bool localKnown_ = false;
  IpAddr peerIp_;
  U16 peerPort_ = 0;
  IpAddr localIp_;
  double lastActive_;
  Kel::Ptr<KelRetransmit> retransmit_;
  // The datagram of an epoch-0 ClientHello taken from the association's reads.
  Kel::String8 peerHello_;
};

// A session that belongs to no collection.
Kel::Ptr<UdpPamDtlsSession> udpPamDtlsSessionFactory(Kel::Name const& index, Kel::String8 const& dhparamsFile,
                                                     ssl_st* ssl, Kel::Ptr<UdpPamDtls> const& udpPamDtls,
                                                     bool isServer);

}  // namespace Orvan
