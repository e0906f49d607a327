#pragma once
// The server end of DTLS 1.0 over UDP. Its own socket, bound to the configured local port,
// takes the first datagrams of every peer and answers them with a stateless cookie
// exchange: one listening SSL object on two memory BIOs serves every peer that has not yet
// proven its address, and keeps nothing per peer. A ClientHello whose cookie verifies gets a
// session of its own (Orvan/UdpPamDtlsSession.h), named "<peer address>:<peer port>", opened
// in the server's namespace on the address the peer contacted and connected to the port the
// peer sent from; the session takes the listening object over and finishes the handshake.
//
// The cookie is HMAC-SHA1 over the peer's port (2 bytes, most significant first) and IPv4
// address (4 bytes, network order) under a 16-byte secret drawn at the first cookie and kept
// for the server's life; it carries no time. The secret never appears in a text or a trace.
//
// Sessions are bounded: at maxHandshakes sessions still handshaking the oldest goes before a
// new one is made; at maxSessions sessions a disabled one goes, else the one idle longest
// (no datagram in, no record out), so that peers gone without a word never lock a verified
// peer out; each counts in sessionsEvicted. A disabled session (closed by its peer, failed) is
// replaced by its peer's next verified ClientHello. A live session's peer that starts a new
// association from the same port reaches that session's socket: its ClientHello is answered
// here, through the shared socket, with a HelloVerifyRequest, and the live session is
// replaced only when the hello returns with a valid cookie. A forged hello with the peer's
// address therefore costs a reply and ends nothing.
//
// txPktIs(pkt) sends to the session of (txDstIpAddr, txPort) and drops the packet when there
// is none; records from the peers are read with the endpoint's rxPkt(). The context is set up
// in the constructor, which throws Kel::Exception naming the OpenSSL call that refused the
// cipher list, the certificate, the key or their pairing.
#include <Orvan/UdpPamDtls.h>

union bio_addr_st;
struct dh_st;

namespace Orvan {

class UdpPamDtlsServer : public UdpPamDtls {
 public:
  enum AttrId : Kel::AttributeId {
    dhParamFileId = UdpPamDtls::endAttributeId,
    cookieInitializedId,
    cookieSecretId,
    initializedId,
    handleInitializedId,
    maxHandshakesId,
    maxSessionsId,
    sessionsEvictedId,
    sessionsRefusedId,
  };
  static constexpr Kel::AttributeId endAttributeId = sessionsRefusedId + 1;
  static constexpr U32 defaultMaxHandshakes = 64;
  static constexpr U32 defaultMaxSessions = 1024;
  // The bytes of a cookie secret, and of a cookie.
  static constexpr U32 cookieSecretBytes = 16;
  static constexpr U32 cookieBytes = 20;

  class NotifieeConst : public Kel::NotifieeOf<UdpPamDtlsServer, UdpPamDtls::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onCookieInitialized() {}
    virtual void onCookieSecret() {}
    virtual void onInitialized() {}
    virtual void onMaxHandshakes() {}
    virtual void onMaxSessions() {}
    virtual void onSessionsEvicted() {}
    virtual void onSessionsRefused() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    UdpPamDtlsServer* notifier() const { return const_cast<UdpPamDtlsServer*>(NotifieeConst::notifier()); }
  };

  // Read by every session's handshake that uses ephemeral Diffie-Hellman, anew each time.
  Kel::String8 const& dhParamFile() const noexcept { return dhParamFile_; }
  U16 cookieInitialized() const noexcept { return cookieInitialized_; }
  // Used only while it holds exactly cookieSecretBytes bytes.
  Kel::String8 const& cookieSecret() const noexcept { return cookieSecret_; }
  bool initialized() const noexcept { return initialized_; }
  U32 maxHandshakes() const noexcept { return maxHandshakes_; }
  U32 maxSessions() const noexcept { return maxSessions_; }
  // Sessions that went to make room, and verified peers refused for want of it.
  U32 sessionsEvicted() const noexcept { return sessionsEvicted_; }
  U32 sessionsRefused() const noexcept { return sessionsRefused_; }

  // The cookie of a peer under the current secret; false without a usable secret.
  bool cookieOf(IpAddr peer, U16 port, unsigned char (&cookie)[cookieBytes]) const;

  // Configures the context; a refusal throws Kel::Exception.
  void handleInitialized();
  // One datagram of the shared socket per change of readableCount above 1.
  void handleNewConnections() override;
  // An epoch-0 ClientHello that reached a live session: the cookie exchange, as for the shared
  // socket, with the session's peer and local address as the datagram's.
  void handlePeerHello(UdpPamDtlsSession& session, Kel::String8 const& datagram) override;
  // Requires a mode other than disabled and ipv6En false. A packet without a session is
  // dropped and counted in txDrops.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;

  virtual void cookieInitializedIs(U16 v);
  virtual void cookieSecretIs(Kel::String8 const& v);
  virtual void initializedIs(bool v);
  virtual void maxHandshakesIs(U32 v);
  virtual void maxSessionsIs(U32 v);
  virtual U32 sessionsEvictedInc(U32 n);
  virtual U32 sessionsRefusedInc(U32 n);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  UdpPamDtlsServer(Kel::Name const& name, U8 dtlsVersion, Kel::String8 const& cipherSuite,
                   Kel::String8 const& certKeyFile, Kel::String8 const& caFile, Kel::String8 const& dhParamFile);
  ~UdpPamDtlsServer() override;

 private:
  friend Kel::Ptr<UdpPamDtlsServer> udpPamDtlsServerFactory(Kel::Name const&, U8, Kel::String8 const&,
                                                            Kel::String8 const&, Kel::String8 const&,
                                                            Kel::String8 const&);
  friend dh_st* tmp_dh_callback(ssl_st* ssl, int isExport, int keyLength);

  // A listening object on two memory BIOs; null (traced) when OpenSSL cannot make one.
  ssl_st* newListener();
  // One listen step of the listening object on a datagram of peer sent to local, its reply
  // sent; restart: it reached the live session of that peer.
  void doListen(Pkt const& pkt, IpAddr peer, U16 port, IpAddr local, bool restart);
  // Sends what the listen step wrote, from the address the peer contacted to its port.
  void sendReply(bio_st* wbio, IpAddr peer, U16 port, IpAddr local);
  // Hands the listening object to a new session of the peer whose hello verified; replaces
  // a live session of it only on restart.
  void newSession(ssl_st* ssl, IpAddr peer, U16 port, IpAddr local, bool restart);
  // Makes room for one more session; false: none can be made.
  bool makeRoom();
  void evict(Kel::String8 const& index, char const* why);
  // Disables the session and removes it; quiet: no close-notify.
  void doEndSession(Kel::Ptr<UdpPamDtlsSession> const& session, Kel::String8 const& index, bool quiet);

  Kel::String8 dhParamFile_;
  U16 cookieInitialized_ = 0;
  Kel::String8 cookieSecret_;
  bool initialized_ = false;
  U32 maxHandshakes_ = defaultMaxHandshakes;
  U32 maxSessions_ = defaultMaxSessions;
  U32 sessionsEvicted_ = 0;
  U32 sessionsRefused_ = 0;
  // The address DTLSv1_listen writes, made once.
  union bio_addr_st* listenPeer_ = nullptr;
  // The parameters tmp_dh_callback gave last: OpenSSL takes its own reference.
  dh_st* dhParams_ = nullptr;
};

Kel::Ptr<UdpPamDtlsServer> udpPamDtlsServerFactory(Kel::Name const& name, U8 dtlsVersion,
                                                   Kel::String8 const& cipherSuite, Kel::String8 const& certKeyFile,
                                                   Kel::String8 const& caFile, Kel::String8 const& dhParamFile);

// OpenSSL's callbacks of a server's context: the cookie of the peer of the datagram being
// listened to, its check, and the DH parameters read from the server's dhParamFile (null when
// it does not open or holds none, which fails that handshake).
int generate_cookie(ssl_st* ssl, unsigned char* cookie, unsigned int* cookieLen);
int verify_cookie(ssl_st* ssl, unsigned char const* cookie, unsigned int cookieLen);
dh_st* tmp_dh_callback(ssl_st* ssl, int isExport, int keyLength);

}  // namespace Orvan
