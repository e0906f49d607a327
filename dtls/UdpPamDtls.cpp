#include <Orvan/UdpPamDtls.h>

#include "DtlsSsl.h"

#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>
#include <Kel/ValueText.h>
#include <Orvan/UdpPamDtlsSession.h>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <charconv>
#include <exception>

namespace Orvan {

namespace {
Kel::TraceHandle const trace(Dtls::traceFacility);

Kel::TypeInfo const udpPamDtlsType("Orvan::UdpPamDtls", &UdpPam::typeInfo(),
                                   {{"dtlsVersion", UdpPamDtls::dtlsVersionId},
                                    {"cipherSuite", UdpPamDtls::cipherSuiteId},
                                    {"certKeyFile", UdpPamDtls::certKeyFileId},
                                    {"caFile", UdpPamDtls::caFileId},
                                    {"terminatedPeer", UdpPamDtls::terminatedPeerId},
                                    {"errorPeer", UdpPamDtls::errorPeerId},
                                    {"ctx", UdpPamDtls::ctxId},
                                    {"ssl", UdpPamDtls::sslId},
                                    {"bio", UdpPamDtls::bioId},
                                    {"activeSession", UdpPamDtls::activeSessionId},
                                    {"readableDataCount", UdpPamDtls::readableDataCountId},
                                    {"udpPamDtlsSession", UdpPamDtls::udpPamDtlsSessionId},
                                    {"handleNewConnections", UdpPamDtls::handleNewConnectionsId},
                                    {"terminateSessionPeer", UdpPamDtls::terminateSessionPeerId},
                                    {"handleErrorSessionPeer", UdpPamDtls::handleErrorSessionPeerId},
                                    {"destroy", UdpPamDtls::destroyId}});

using SecurityRule = int (*)(SSL const*, SSL_CTX const*, int, int, int, void*, void*);

// OpenSSL's own rule, the same function for every context: read from the first one made.
SecurityRule openSslRule = nullptr;

// DTLS 1.0 signs with MD5-SHA1 (RSA) or SHA1 alone, which OpenSSL 3 refuses at every level
// above 0: those two pass, every other question goes to OpenSSL's rule.
int dtls1Security(SSL const* s, SSL_CTX const* ctx, int op, int bits, int nid, void* other, void* ex) {
  switch (op) {
    case SSL_SECOP_SIGALG_SUPPORTED:
    case SSL_SECOP_SIGALG_SHARED:
    case SSL_SECOP_SIGALG_CHECK:
      if (nid == NID_md5_sha1 || nid == NID_sha1) return 1;
      break;
    default:
      break;
  }
  return openSslRule(s, ctx, op, bits, nid, other, ex);
}

[[noreturn]] void reinstantiating(Kel::Name const& name, char const* attr, Kel::String8 const& given,
                                  Kel::String8 const& current) {
  throw Kel::NameInUseException("Reinstantiating the entity with name " + Kel::valueToStrep(name) +
                                " where constructor parameter attribute " + attr + " has a different value of " +
                                given + " than the current value of " + current + " not allowed");
}
}  // namespace

// --- What the DTLS units share of OpenSSL ----------------------------------------------------

namespace Dtls {

SSL_CTX* newContext(bool server) {
  SSL_CTX* const ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  if (!ctx) return nullptr;
  if (!SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION) || !SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (!openSslRule) openSslRule = SSL_CTX_get_security_callback(ctx);
  SSL_CTX_set_security_callback(ctx, dtls1Security);
  return ctx;
}

void sslErrorsClear() noexcept {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

unsigned long sslErrorTake() noexcept {
  unsigned long const e = ERR_get_error();
  ERR_clear_error();
  return e;
}

Kel::String8 sslErrorText(unsigned long e) {
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace Dtls

// --- Value types -----------------------------------------------------------------------------

Kel::String8 SessionPeer::stringValue() const {
  return Kel::ValueText("Orvan::SessionPeer").field("peerIp", peerIp_).field("peerPort", peerPort_).str();
}
Kel::String8 valueToStrep(SessionPeer const& p) { return p.stringValue(); }
std::ostream& operator<<(std::ostream& os, SessionPeer const& p) { return os << p.stringValue(); }

// --- Endpoint --------------------------------------------------------------------------------

Kel::TypeInfo const& UdpPamDtls::typeInfo() { return udpPamDtlsType; }
Kel::TypeInfo const& UdpPamDtls::fwkType() const { return udpPamDtlsType; }

Kel::Ptr<UdpPamDtls> udpPamDtlsFactory(Kel::Name const& name, U8 dtlsVersion, Kel::String8 const& cipherSuite,
                                       Kel::String8 const& certKeyFile, Kel::String8 const& caFile) {
  return new UdpPamDtls(name, dtlsVersion, cipherSuite, certKeyFile, caFile);
}

UdpPamDtls::UdpPamDtls(Kel::Name const& name, U8 dtlsVersion, Kel::String8 const& cipherSuite,
                       Kel::String8 const& certKeyFile, Kel::String8 const& caFile)
    : UdpPam(name),
      dtlsVersion_(dtlsVersion),
      cipherSuite_(cipherSuite),
      certKeyFile_(certKeyFile),
      caFile_(caFile),
      sessions_(*this, udpPamDtlsSessionId, [this](Kel::Name const& n) { udpPamDtlsSessionNotify(n); }) {}

// Tells nobody: a reactor told from here would meet an object half gone. Each session holds
// its endpoint, so none is left here but one put in by hand; the socket closes with the UDP
// module.
UdpPamDtls::~UdpPamDtls() {
  sessions_.clearSilently();
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

Kel::String8 UdpPamDtls::sessionIndex(IpAddr peer, U16 port) {
  char text[IpAddr::textBytesMax + 6];
  char* end = peer.textIs(text);
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text, port).ptr;
  return Kel::String8(text, size_t(end - text));
}

// --- Sessions --------------------------------------------------------------------------------

Kel::Ptr<UdpPamDtlsSession const> UdpPamDtls::udpPamDtlsSession(Kel::Name const& name) const {
  return sessions_.get(name);
}
Kel::Ptr<UdpPamDtlsSession> UdpPamDtls::udpPamDtlsSession(Kel::Name const& name) { return sessions_.get(name); }

void UdpPamDtls::handleNewConnections() {}

void UdpPamDtls::handlePeerHello(UdpPamDtlsSession& session, Kel::String8 const&) {
  KTRACE(trace, 2, name().c_str(), "UdpPamDtls::handlePeerHello Dropping a ClientHello that reached " << session.name());
}

Kel::Ptr<UdpPamDtlsSession> UdpPamDtls::udpPamDtlsSessionDel(Kel::Name const& name) { return sessions_.del(name); }
Kel::Ptr<UdpPamDtlsSession> UdpPamDtls::udpPamDtlsSessionDel(SessionColl::Iterator const& it) {
  return sessions_.del(it);
}
void UdpPamDtls::udpPamDtlsSessionDelAll() {
  for (SessionColl::Iterator it = sessions_.begin(); it.valid(); ++it) udpPamDtlsSessionDel(it);
}
void UdpPamDtls::udpPamDtlsSessionNotify(Kel::Name const& name) {
  notify(udpPamDtlsSessionId, &NotifieeConst::onUdpPamDtlsSession, name);
}

Kel::Ptr<UdpPamDtlsSession> UdpPamDtls::udpPamDtlsSessionIs(Kel::Name const& name, Kel::String8 const& dhparamsFile,
                                                            ssl_st* ssl, Kel::Ptr<UdpPamDtls> const& endpoint,
                                                            bool isServer) {
  if (Kel::Ptr<UdpPamDtlsSession> const found = sessions_.find(name)) {
    // Every check before the SSL object is touched: a refused call changes nothing.
    if (found->dhparamsFile() != dhparamsFile)
      reinstantiating(name, "_dhparamsFile", Kel::valueToStrep(dhparamsFile), Kel::valueToStrep(found->dhparamsFile()));
    if (found->udpPamDtls() != endpoint)
      reinstantiating(name, "_udpPamDtls", Kel::valueToStrepOfRawPtr(endpoint.ptr()),
                      Kel::valueToStrepOfRawPtr(found->udpPamDtls().ptr()));
    if (found->isServer() != isServer)
      reinstantiating(name, "_isServer", Kel::valueToStrep(isServer), Kel::valueToStrep(found->isServer()));
    if (SSL* const old = found->ssl(); old != ssl) {
      found->sslIs(ssl);
      SSL_free(old);
    }
    return sessions_.is(name, [] { return Kel::Ptr<UdpPamDtlsSession>(); });
  }
  return sessions_.is(name, [&] {
    return Kel::Ptr<UdpPamDtlsSession>(new UdpPamDtlsSession(name, dhparamsFile, ssl, endpoint, isServer));
  });
}

// --- Requests --------------------------------------------------------------------------------

void UdpPamDtls::terminatedPeerIs(SessionPeer const& peer) {
  if (!attrIs(terminatedPeer_, peer)) return;
  Kel::Keep const keep(this);
  terminateSessionPeer();
  notify(terminatedPeerId, &NotifieeConst::onTerminatedPeer);
}

void UdpPamDtls::terminateSessionPeer() {
  KTRACE(trace, 2, name().c_str(), "UdpPamDtls::terminateSessionPeer Entered function");
  if (terminatedPeer_.peerIp() != IpAddr::ipAddrZero) {
    Kel::String8 const index = sessionIndex(terminatedPeer_.peerIp(), terminatedPeer_.peerPort());
    KTRACE(trace, 2, name().c_str(),
           "UdpPamDtls::terminateSessionPeer Deleting terminatedPeer:" << index << " from active connections");
    if (sessions_.get(index)) udpPamDtlsSessionDel(index);
  }
  terminatedPeerIs(SessionPeer());
}

void UdpPamDtls::errorPeerIs(Kel::String8 const& name) {
  if (!attrIs(errorPeer_, name)) return;
  Kel::Keep const keep(this);
  handleErrorSessionPeer();
  notify(errorPeerId, &NotifieeConst::onErrorPeer);
}

void UdpPamDtls::handleErrorSessionPeer() {
  KTRACE(trace, 2, name().c_str(), "UdpPamDtls::handleErrorSessionPeer Entered function");
  bool dropped = false;
  if (Kel::Ptr<UdpPamDtlsSession> const failed = sessions_.get(errorPeer_)) {
    // Kept apart: deleting the session may set errorPeer again.
    Kel::String8 const index = errorPeer_;
    KTRACE(trace, 2, name().c_str(), "UdpPamDtls::handleErrorSessionPeer Deleting errorPeer:" << index);
    // The packet it held for its handshake goes with it, unsent.
    dropped = bool(failed->txPktHolder());
    udpPamDtlsSessionDel(index);
  }
  errorPeerIs(Kel::String8());
  if (dropped) txDropsInc(1);
}

// --- Slots and the set of sessions with data ---------------------------------------------------

void UdpPamDtls::ctxIs(ssl_ctx_st* ctx) { attrNotifyIs(ctx_, ctx, ctxId, &NotifieeConst::onCtx); }
void UdpPamDtls::sslIs(ssl_st* ssl) { attrNotifyIs(ssl_, ssl, sslId, &NotifieeConst::onSsl); }
void UdpPamDtls::bioIs(bio_st* bio) { attrNotifyIs(bio_, bio, bioId, &NotifieeConst::onBio); }

bool UdpPamDtls::activeSessionDel(Kel::String8 const& key) { return activeSession_.del(key); }
bool UdpPamDtls::activeSessionDel(ActiveSessionColl::Iterator const& it) { return activeSession_.del(it); }
void UdpPamDtls::activeSessionDelAll() { activeSession_.delAll(); }
void UdpPamDtls::activeSessionNotify(Kel::String8 const& key) {
  notify(activeSessionId, &NotifieeConst::onActiveSession, key);
}
void UdpPamDtls::activeSessionIs(Kel::String8 const& key, bool value) { activeSession_.is(key, value); }

U32 UdpPamDtls::readableDataCountInc(U32 n) {
  return counterInc(readableDataCount_, n, readableDataCountId, &NotifieeConst::onReadableDataCount);
}
void UdpPamDtls::readableDataCountIs(U32 v) {
  attrNotifyIs(readableDataCount_, v, readableDataCountId, &NotifieeConst::onReadableDataCount);
}

// --- Receive, readable count, mode -----------------------------------------------------------

void UdpPamDtls::doGetRxPkt() {
  KTRACE(trace, 2, name().c_str(), "UdpPamDtls::doGetRxPkt Entered function");
  Kel::Keep const keep(this);
  U32 const disablings = disablings_;
  for (ActiveSessionColl::Iterator it = activeSession_.begin(); it.valid(); ++it) {
    Kel::String8 const& key = it.key();  // readable while the iterator stands on it, erased or not
    KTRACE(trace, 2, name().c_str(), "UdpPamDtls::rxPkt index=" << key);
    if (!it.value()) continue;
    Kel::Ptr<UdpPamDtlsSession> const session = sessions_.get(key);
    // A mark can outlive its session: the session of that name now may still be handshaking.
    Kel::Ptr<Pkt> const pkt =
        session && session->state() == SslState::connected ? session->rxPkt() : Kel::Ptr<Pkt>();
    // A reactor told of the session's record released this endpoint's sessions and marks.
    if (disablings_ != disablings) return;
    // Records of the datagrams it read are left inside OpenSSL, where no readable event of
    // its socket will report them: the mark stays for them.
    if (!pkt || !session->recordsPending()) activeSessionDel(it);
    if (!pkt) continue;
    rxSrcIpAddrIs(session->rxSrcIpAddr());
    rxSrcPortIs(session->rxSrcPort());
    // An observer of the source may have disabled the endpoint: its packets went with it.
    if (disablings_ == disablings) rxPktHolderIs(pkt);
    return;
  }
}

U32 UdpPamDtls::readableCountInc(U32 n) {
  Kel::Keep const keep(this);
  U32 const v = readableCount() + n;
  if (readableCountStoreIs(v)) {
    handleNewConnections();
    readableCountNotify();
  }
  return v;
}

void UdpPamDtls::readableCountIs(U32 v) {
  if (!readableCountStoreIs(v)) return;
  Kel::Keep const keep(this);
  handleNewConnections();
  readableCountNotify();
}

void UdpPamDtls::maxRxPktDataIs(U32 v) {
  Kel::Keep const keep(this);
  UdpPam::maxRxPktDataIs(v);
  for (SessionColl::Iterator it = sessions_.begin(); it.valid(); ++it) it.value()->maxRxPktDataIs(maxRxPktData());
}

void UdpPamDtls::handleMode() {
  Kel::Keep const keep(this);
  if (mode() == disabled) {
    ++disablings_;
    // Each step tells observers, who may enable the endpoint again (and so open it): the
    // teardown stops there.
    if (SSL* const ssl = ssl_) {
      sslIs(nullptr);
      SSL_free(ssl);
      if (mode() != disabled) return;
    }
    for (SessionColl::Iterator it = sessions_.begin(); it.valid(); ++it) {
      KTRACE(trace, 2, name().c_str(), "UdpPamDtls::destroy index=" << it.key());
      udpPamDtlsSessionDel(it.key());
      if (mode() != disabled) return;
    }
    for (ActiveSessionColl::Iterator it = activeSession_.begin(); it.valid(); ++it) {
      KTRACE(trace, 2, name().c_str(), "UdpPamDtls::destroy index=" << it.key());
      activeSessionDel(it.key());
      if (mode() != disabled) return;
    }
    readableCountIs(0);
    if (mode() != disabled) return;
  }
  UdpPam::handleMode();
}

// --- What the server and the client share ----------------------------------------------------

SSL_CTX* UdpPamDtls::doInitContext(bool server, char const* head, int verifyMode) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  DTLS_ASSERT(dtlsVersion() == DtlsConstants::dtlsV1(), "dtlsVersion() == DtlsConstants::dtlsV1()");
  // Set up again: the sessions' SSL objects keep their own reference to the old context.
  if (SSL_CTX* const old = ctx_) {
    ctxIs(nullptr);
    SSL_CTX_free(old);
  }
  Dtls::sslErrorsClear();
  SSL_CTX* const ctx = Dtls::newContext(server);
  ctxIs(ctx);
  // An observer of the context destroyed the endpoint, freeing it, or put another in.
  if (ctx && ctx_ != ctx) return nullptr;
  // Each refusal: traced, the queue drained, thrown.
  auto refused = [&](char const* what, char const* call) {
    unsigned long const error = Dtls::sslErrorTake();
    KTRACE(trace, 2, name().c_str(), head << what << (error ? " " + Dtls::sslErrorText(error) : Kel::String8()));
    throw Kel::Exception(call);
  };
  if (!ctx) refused("ERROR: NULL context!", "SSL_CTX_new error");
  KTRACE(trace, 2, name().c_str(), head << "Created SSL context, certKeyFile=" << certKeyFile());
  if (SSL_CTX_set_cipher_list(ctx, cipherSuite().c_str()) != 1)
    refused("ERROR: SSL_CTX_set_cipher_list", "SSL_CTX_set_cipher_list error");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_use_certificate_file(ctx, certKeyFile().c_str(), SSL_FILETYPE_PEM) != 1)
    refused("No certificate found!", "SSL_CTX_use_certificate_file error");
  if (SSL_CTX_use_PrivateKey_file(ctx, certKeyFile().c_str(), SSL_FILETYPE_PEM) != 1)
    refused("No private key found!", "SSL_CTX_use_PrivateKey_file error");
  if (SSL_CTX_check_private_key(ctx) != 1) refused("ERROR: Invalid private key!", "SSL_CTX_check_private_key error");
  KTRACE(trace, 2, name().c_str(), head << "Using certKeyFile " << certKeyFile());
  // Not examined: without a usable CA the peer's certificate fails in its handshake.
  SSL_CTX_load_verify_locations(ctx, caFile().c_str(), nullptr);
  Dtls::sslErrorTake();
  SSL_CTX_set_verify(ctx, verifyMode, nullptr);
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

Kel::Ptr<UdpPamDtlsSession> UdpPamDtls::doNewSession(Kel::String8 const& index, Kel::String8 const& dhparamsFile,
                                                     SSL* ssl, IpAddr peer, U16 port, IpAddr localIp, U16 localPort,
                                                     bool isServer, char const* head) {
  Kel::Keep const keep(this);
  // Out of the slots before the session takes it: a reactor that disables the endpoint frees
  // what the slot holds.
  U32 const disablings = disablings_;
  if (ssl_ == ssl) sslIs(nullptr);
  if (bio_) bioIs(nullptr);
  if (mode() == disabled || disablings_ != disablings) {
    SSL_free(ssl);
    return nullptr;
  }
  Kel::Ptr<UdpPamDtlsSession> const session = udpPamDtlsSessionIs(index, dhparamsFile, ssl, this, isServer);
  // The session owns the object from here, and frees it when it goes.
  if (mode() == disabled || udpPamDtlsSession(index) != session) return nullptr;
  // The session opens its socket where the endpoint's is: the endpoint's address need not be
  // one of the default namespace.
  bool failed = false;
  try {
    session->netNsIs(netNs());
    session->maxRxPktDataIs(maxRxPktData());
    session->txDstIpAddrIs(peer);
    session->txPortIs(port);
    session->rxIpAddrIs(localIp);
    session->rxPortIs(localPort);
    session->modeIs(both);
  } catch (std::exception const& e) {
    KTRACE(trace, 2, name().c_str(), head << " set-up failed for sessionIndex: " << index << ": " << e.what());
    failed = true;
  }
  if (!failed && session->mode() != disabled) return session;
  KTRACE(trace, 2, name().c_str(), head << " mode is disabled for sessionIndex: " << index << " Removing session");
  errorPeerIs(index);
  return nullptr;
}

void UdpPamDtls::destroy() {
  KTRACE(trace, 1, name().c_str(), "UdpPamDtls::destroy Setting mode to disabled");
  Kel::Keep const keep(this);
  modeIs(disabled);
  // Sessions put in by hand while the endpoint was never enabled: they hold it too.
  udpPamDtlsSessionDelAll();
  if (SSL_CTX* const ctx = ctx_) {
    ctxIs(nullptr);
    SSL_CTX_free(ctx);
  }
}

}  // namespace Orvan
