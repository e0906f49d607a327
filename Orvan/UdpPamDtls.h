#pragma once
// The common base of the DTLS endpoints (server and client): a UDP module whose receive merges
// the decrypted records of its per-peer sessions. It owns the endpoint's SSL context, a slot
// for the SSL object (and BIO) being prepared for the next session, and the registry of
// sessions keyed by the session index, "<dotted quad>:<port>". A session that has a record
// waiting marks itself in activeSession and raises readableDataCount; rxPkt() then takes one
// record from the first marked, connected session and gives it that session's peer as
// rxSrcIpAddr and rxSrcPort. The mark goes once the session has nothing left of the datagrams
// it read, so a user reads until rxPkt() returns null.
//
// Readiness is level-triggered, as the loop reports a socket: a session whose socket holds a
// datagram nobody has read marks itself and raises readableDataCount again at every turn of
// the loop, until the user reads. That is the owner's to choose: reading stops it.
//
// Sessions take the endpoint's maxRxPktData when they are made and whenever it changes.
// Failed sends are counted in txDrops: a packet a session was holding for its handshake when
// the session failed, one replaced there by a later packet, one for a server session not yet
// connected or for a peer without a session, one whose endpoint a reactor disabled on its way.
//
// Each session holds a counted reference back to its endpoint, so an owner disables (or
// destroy()s) an endpoint before dropping it: disabling deletes every session and mark. A
// reactor may do that, or disable or reconfigure the endpoint, from any notification: each
// operation keeps the endpoint to its end and stops where a reactor changed it. The
// destructor tells nobody.
// The derived endpoint hears of every change of readableCount in handleNewConnections(),
// before the observers do; the base's own hook does nothing.
#include <Kel/Collections.h>
#include <Orvan/IpAddr.h>
#include <Orvan/UdpPam.h>
#include <Orvan/ValueType.h>

#include <ostream>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace Orvan {

class UdpPamDtlsSession;

// The DTLS version codes the endpoints accept: only dtlsV1.
struct DtlsConstants {
  static constexpr U8 dtlsV1() noexcept { return 1; }
  friend constexpr bool operator==(DtlsConstants, DtlsConstants) noexcept { return true; }
  friend std::ostream& operator<<(std::ostream& os, DtlsConstants) { return os; }
};

// The handshake state of a session.
enum class SslState : U32 { disconnected = 0, connected = 1 };
ORVAN_ENUM(SslState, "SslState", {"disconnected", 0}, {"connected", 1})

// A peer whose session the owner asks to end.
class SessionPeer {
 public:
  constexpr SessionPeer() noexcept = default;
  constexpr SessionPeer(IpAddr ip, U16 port) noexcept : peerIp_(ip), peerPort_(port) {}
  constexpr IpAddr peerIp() const noexcept { return peerIp_; }
  constexpr U16 peerPort() const noexcept { return peerPort_; }
  constexpr void peerIpIs(IpAddr v) noexcept { peerIp_ = v; }
  constexpr void peerPortIs(U16 v) noexcept { peerPort_ = v; }
  friend constexpr bool operator==(SessionPeer const& a, SessionPeer const& b) noexcept {
    return a.peerIp_ == b.peerIp_ && a.peerPort_ == b.peerPort_;
  }
  Kel::String8 stringValue() const;

 private:
  IpAddr peerIp_;
  U16 peerPort_ = 0;
};
Kel::String8 valueToStrep(SessionPeer const& p);
std::ostream& operator<<(std::ostream& os, SessionPeer const& p);

class UdpPamDtls : public UdpPam {
 public:
  enum AttrId : Kel::AttributeId {
    dtlsVersionId = UdpPam::endAttributeId,
    cipherSuiteId,
    certKeyFileId,
    caFileId,
    terminatedPeerId,
    errorPeerId,
    ctxId,
    sslId,
    bioId,
    activeSessionId,
    readableDataCountId,
    udpPamDtlsSessionId,
    handleNewConnectionsId,
    terminateSessionPeerId,
    handleErrorSessionPeerId,
    destroyId,
  };
  static constexpr Kel::AttributeId endAttributeId = destroyId + 1;

  class NotifieeConst : public Kel::NotifieeOf<UdpPamDtls, UdpPam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onTerminatedPeer() {}
    virtual void onErrorPeer() {}
    virtual void onCtx() {}
    virtual void onSsl() {}
    virtual void onBio() {}
    virtual void onActiveSession(Kel::String8 const&) {}
    virtual void onActiveSessionkelImmediate() {}
    virtual void onActiveSession() {}
    virtual void onReadableDataCount() {}
    virtual void onUdpPamDtlsSession(Kel::Name const&) {}
    virtual void onUdpPamDtlsSessionkelImmediate() {}
    virtual void onUdpPamDtlsSession() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    UdpPamDtls* notifier() const { return const_cast<UdpPamDtls*>(NotifieeConst::notifier()); }
  };

  using ActiveSessionColl = Kel::ValueColl<Kel::String8, bool>;
  using SessionColl = Kel::InstColl<Kel::Name, UdpPamDtlsSession>;

  // "192.0.2.7:443": the name of the session of that peer.
  static Kel::String8 sessionIndex(IpAddr peer, U16 port);

  // The construction values.
  U8 dtlsVersion() const noexcept { return dtlsVersion_; }
  Kel::String8 const& cipherSuite() const noexcept { return cipherSuite_; }
  Kel::String8 const& certKeyFile() const noexcept { return certKeyFile_; }
  Kel::String8 const& caFile() const noexcept { return caFile_; }

  // Requests: each reads its empty value again once its setter returns.
  SessionPeer terminatedPeer() const noexcept { return terminatedPeer_; }
  Kel::String8 const& errorPeer() const noexcept { return errorPeer_; }
  ssl_ctx_st* ctx() const noexcept { return ctx_; }
  ssl_st* ssl() const noexcept { return ssl_; }
  bio_st* bio() const noexcept { return bio_; }

  bool activeSession(Kel::String8 const& key) const { return activeSession_.get(key); }
  U32 activeSessions() const { return activeSession_.size(); }
  ActiveSessionColl::Iterator activeSessionIter() const { return activeSession_.begin(); }
  U32 readableDataCount() const noexcept { return readableDataCount_; }
  U32 udpPamDtlsSessions() const { return sessions_.size(); }
  SessionColl::Iterator udpPamDtlsSessionIter() const { return sessions_.begin(); }

  virtual Kel::Ptr<UdpPamDtlsSession const> udpPamDtlsSession(Kel::Name const& name) const;
  virtual Kel::Ptr<UdpPamDtlsSession> udpPamDtlsSession(Kel::Name const& name);
  // The derived endpoint's hook, run on every change of readableCount with the new value
  // stored and before the observers hear of it.
  virtual void handleNewConnections();
  // A connected session's socket took an epoch-0 ClientHello of its peer (datagram): the
  // server answers it as one on its own socket. The base drops it.
  virtual void handlePeerHello(UdpPamDtlsSession& session, Kel::String8 const& datagram);
  virtual Kel::Ptr<UdpPamDtlsSession> udpPamDtlsSessionDel(Kel::Name const& name);
  virtual Kel::Ptr<UdpPamDtlsSession> udpPamDtlsSessionDel(SessionColl::Iterator const& it);
  virtual void udpPamDtlsSessionNotify(Kel::Name const& name);
  // Find or create. An existing session of that name must have the same dhparamsFile,
  // endpoint and isServer (else Kel::NameInUseException, nothing changed); it then takes ssl,
  // and the SSL object it held before is freed.
  virtual Kel::Ptr<UdpPamDtlsSession> udpPamDtlsSessionIs(Kel::Name const& name, Kel::String8 const& dhparamsFile,
                                                          ssl_st* ssl, Kel::Ptr<UdpPamDtls> const& endpoint,
                                                          bool isServer);
  virtual void terminatedPeerIs(SessionPeer const& peer);
  virtual void errorPeerIs(Kel::String8 const& name);
  // Plain setters: the object replaced is not freed.
  virtual void ctxIs(ssl_ctx_st* ctx);
  virtual void sslIs(ssl_st* ssl);
  virtual void bioIs(bio_st* bio);
  virtual bool activeSessionDel(Kel::String8 const& key);
  virtual bool activeSessionDel(ActiveSessionColl::Iterator const& it);
  virtual void activeSessionNotify(Kel::String8 const& key);
  virtual void activeSessionIs(Kel::String8 const& key, bool value);
  virtual U32 readableDataCountInc(U32 n);
  virtual void readableDataCountIs(U32 v);

  void udpPamDtlsSessionDelAll();
  void activeSessionDelAll();
  // The handlers of the two requests.
  void terminateSessionPeer();
  void handleErrorSessionPeer();
  // Disables the endpoint, deletes any session left and frees the context; may be called
  // again.
  void destroy();

  // One decrypted record of the first marked session that has one.
  void doGetRxPkt() override;
  U32 readableCountInc(U32 n) override;
  void readableCountIs(U32 v) override;
  // Passed on to every session.
  void maxRxPktDataIs(U32 v) override;
  // Disabled: frees ssl, deletes every session and mark, zeroes readableCount, closes the
  // socket. Otherwise the socket alone; ctx is kept either way.
  void handleMode() override;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  UdpPamDtls(Kel::Name const& name, U8 dtlsVersion, Kel::String8 const& cipherSuite, Kel::String8 const& certKeyFile,
             Kel::String8 const& caFile);
  // Frees what destroy() frees and tells nobody (each session holds its endpoint: an owner
  // disables or destroy()s the endpoint first).
  ~UdpPamDtls() override;

  // What the server's and the client's handleInitialized share: a new context for the role in
  // ctx (the old one freed), with the cipher list, certificate, key, CA file, verify mode and
  // read-ahead. A refusal is traced after head ("UdpPamDtlsServer::handleInitialized Server: ")
  // and thrown as Kel::Exception naming the call.
  // Null when an observer of ctx destroyed the endpoint or put another context in.
  ssl_ctx_st* doInitContext(bool server, char const* head, int verifyMode);
  // The session of index for the peer (peer, port) on the local address and port, made with
  // ssl (which the ssl slot no longer holds afterwards) in the endpoint's namespace with its
  // maxRxPktData, and enabled; null, the session removed, when its set-up fails (traced after
  // head).
  U32 disablings() const noexcept { return disablings_; }
  Kel::Ptr<UdpPamDtlsSession> doNewSession(Kel::String8 const& index, Kel::String8 const& dhparamsFile, ssl_st* ssl,
                                           IpAddr peer, U16 port, IpAddr localIp, U16 localPort, bool isServer,
                                           char const* head);

 private:
  friend Kel::Ptr<UdpPamDtls> udpPamDtlsFactory(Kel::Name const& name, U8 dtlsVersion,
                                                Kel::String8 const& cipherSuite, Kel::String8 const& certKeyFile,
                                                Kel::String8 const& caFile);

  U8 dtlsVersion_;
  Kel::String8 cipherSuite_;
  Kel::String8 certKeyFile_;
  Kel::String8 caFile_;
  SessionPeer terminatedPeer_;
  Kel::String8 errorPeer_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bio_st* bio_ = nullptr;
  ActiveSessionColl activeSession_{*this, activeSessionId, [this](Kel::String8 const& k) { activeSessionNotify(k); }};
  U32 readableDataCount_ = 0;
  SessionColl sessions_;
  // Times disabled: an SSL object put in the slot was freed there if this moved meanwhile.
  U32 disablings_ = 0;
};

// A plain endpoint: no new-connection handling of its own.
Kel::Ptr<UdpPamDtls> udpPamDtlsFactory(Kel::Name const& name, U8 dtlsVersion, Kel::String8 const& cipherSuite,
                                       Kel::String8 const& certKeyFile, Kel::String8 const& caFile);

}  // namespace Orvan
