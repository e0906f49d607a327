// The temporary-DH callback and PEM_read_DHparams are the interface the callback is
// exported with; OpenSSL 3 keeps them as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <Orvan/UdpPamDtlsServer.h>

#include "DtlsSsl.h"

#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>
#include <Orvan/UdpPamDtlsSession.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace Orvan {

namespace {
Kel::TraceHandle const trace(Dtls::traceFacility);

Kel::TypeInfo const serverType("Orvan::UdpPamDtlsServer", &UdpPamDtls::typeInfo(),
                               {{"dhParamFile", UdpPamDtlsServer::dhParamFileId},
                                {"cookieInitialized", UdpPamDtlsServer::cookieInitializedId},
                                {"cookieSecret", UdpPamDtlsServer::cookieSecretId},
                                {"initialized", UdpPamDtlsServer::initializedId},
                                {"handleInitialized", UdpPamDtlsServer::handleInitializedId},
                                {"maxHandshakes", UdpPamDtlsServer::maxHandshakesId},
                                {"maxSessions", UdpPamDtlsServer::maxSessionsId},
                                {"sessionsEvicted", UdpPamDtlsServer::sessionsEvictedId},
                                {"sessionsRefused", UdpPamDtlsServer::sessionsRefusedId}});

// A reply of the listen step is read in one piece of at most this.
constexpr U32 replyBytesMax = 65536;

// The application-data slots of a server's SSL objects, taken from OpenSSL once: the cookie
// callbacks find the server through the first, the DH callback through the second.
int listenSlot() {
  static int const slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}
int dhSlot() {
  static int const slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

UdpPamDtlsServer& serverOf(SSL* ssl, int slot) {
  auto* const endpoint = static_cast<UdpPamDtls*>(SSL_get_ex_data(ssl, slot));
  DTLS_ASSERT(endpoint, "UdpPamDtls object not set in SSL context");
  auto* const server = dynamic_cast<UdpPamDtlsServer*>(endpoint);
  DTLS_ASSERT(server, "Cannot cast UdpPamDtls to UdpPamDtlsServer");
  return *server;
}
}  // namespace

Kel::TypeInfo const& UdpPamDtlsServer::typeInfo() { return serverType; }
Kel::TypeInfo const& UdpPamDtlsServer::fwkType() const { return serverType; }

Kel::Ptr<UdpPamDtlsServer> udpPamDtlsServerFactory(Kel::Name const& name, U8 dtlsVersion,
                                                   Kel::String8 const& cipherSuite, Kel::String8 const& certKeyFile,
                                                   Kel::String8 const& caFile, Kel::String8 const& dhParamFile) {
  return new UdpPamDtlsServer(name, dtlsVersion, cipherSuite, certKeyFile, caFile, dhParamFile);
}

UdpPamDtlsServer::UdpPamDtlsServer(Kel::Name const& name, U8 dtlsVersion, Kel::String8 const& cipherSuite,
                                   Kel::String8 const& certKeyFile, Kel::String8 const& caFile,
                                   Kel::String8 const& dhParamFile)
    : UdpPamDtls(name, dtlsVersion, cipherSuite, certKeyFile, caFile), dhParamFile_(dhParamFile) {
  // A refusal leaves through the base's destructor, which frees the context made so far.
  handleInitialized();
}

// No session is left: each holds its server. The base frees the listening object.
UdpPamDtlsServer::~UdpPamDtlsServer() {
  BIO_ADDR_free(listenPeer_);
  DH_free(dhParams_);
  OPENSSL_cleanse(cookieSecret_.data(), cookieSecret_.size());
}

// --- Setters ---------------------------------------------------------------------------------

void UdpPamDtlsServer::cookieInitializedIs(U16 v) {
  attrNotifyIs(cookieInitialized_, v, cookieInitializedId, &NotifieeConst::onCookieInitialized);
}
void UdpPamDtlsServer::cookieSecretIs(Kel::String8 const& v) {
  attrNotifyIs(cookieSecret_, v, cookieSecretId, &NotifieeConst::onCookieSecret);
}
void UdpPamDtlsServer::initializedIs(bool v) {
  attrNotifyIs(initialized_, v, initializedId, &NotifieeConst::onInitialized);
}
void UdpPamDtlsServer::maxHandshakesIs(U32 v) {
  attrNotifyIs(maxHandshakes_, v, maxHandshakesId, &NotifieeConst::onMaxHandshakes);
}
void UdpPamDtlsServer::maxSessionsIs(U32 v) {
  attrNotifyIs(maxSessions_, v, maxSessionsId, &NotifieeConst::onMaxSessions);
}
U32 UdpPamDtlsServer::sessionsEvictedInc(U32 n) {
  return counterInc(sessionsEvicted_, n, sessionsEvictedId, &NotifieeConst::onSessionsEvicted);
}
U32 UdpPamDtlsServer::sessionsRefusedInc(U32 n) {
  return counterInc(sessionsRefused_, n, sessionsRefusedId, &NotifieeConst::onSessionsRefused);
}

// --- Context ---------------------------------------------------------------------------------

void UdpPamDtlsServer::handleInitialized() {
  KTRACE(trace, 6, name().c_str(), "UdpPamDtlsServer::handleInitialized()");
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsServer::handleInitialized Setting up SSL/DTLS");
  // Set up again: the listening object belongs to the old context.
  if (SSL* const listening = ssl()) {
    sslIs(nullptr);
    SSL_free(listening);
  }
  SSL_CTX* const ctx = doInitContext(true, "UdpPamDtlsServer::handleInitialized Server: ",
                                     SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE);
  if (!ctx) return;
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  KTRACE(trace, 6, name().c_str(),
         "UdpPamDtlsServer::handleInitialized Setting tmp_dh_callback, dhparamsFile=" << dhParamFile_);
  SSL_CTX_set_tmp_dh_callback(ctx, tmp_dh_callback);
  SSL_CTX_set_cookie_generate_cb(ctx, generate_cookie);
  SSL_CTX_set_cookie_verify_cb(ctx, verify_cookie);
  if (!listenPeer_) listenPeer_ = BIO_ADDR_new();
  if (!listenPeer_) {
    Dtls::sslErrorTake();
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsServer::handleInitialized Server: ERROR: BIO_ADDR_new");
    throw Kel::Exception("BIO_ADDR_new error");
  }
  initialized_ = true;
}

// --- The shared socket -----------------------------------------------------------------------

SSL* UdpPamDtlsServer::newListener() {
  Dtls::sslErrorsClear();
  SSL* const ssl = SSL_new(ctx());
  if (!ssl) {
    unsigned long const error = Dtls::sslErrorTake();
    KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " Server: SSL_new error:" << Dtls::sslErrorText(error));
    return nullptr;
  }
  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " Server: Creating BIO");
  BIO* const rbio = BIO_new(BIO_s_mem());
  BIO* const wbio = rbio ? BIO_new(BIO_s_mem()) : nullptr;
  if (!wbio) {
    BIO_free(rbio);
    SSL_free(ssl);
    Dtls::sslErrorTake();
    throw Kel::Exception("BIO_new error");
  }
  // Empty, they ask for a retry instead of reporting the end of the data.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_accept_state(ssl);
  SSL_set_ex_data(ssl, listenSlot(), static_cast<UdpPamDtls*>(this));
  SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE);
  sslIs(ssl);
  // A reactor told of it that disabled the server has freed it.
  return this->ssl() == ssl ? ssl : nullptr;
}

void UdpPamDtlsServer::handleNewConnections() {
  KTRACE(trace, 2, name().c_str(), "handleNewConnections");
  // The state machine raises the count once when the socket opens; disabling zeroes it.
  if (readableCount() <= 1) {
    KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " Ignoring initial readable count:" << readableCount());
    return;
  }
  SSL* const ssl = this->ssl() ? this->ssl() : newListener();
  UdpPam::doGetRxPkt();
  Kel::Ptr<Pkt> const pkt = rxPktHolder();
  rxPktHolderIs(nullptr);
  if (!pkt) {
    KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " No rxpkt returning");
    return;
  }
  // An observer told of the datagram may have disabled the server, which frees its object.
  if (ssl != this->ssl() || mode() == disabled) return;
  KTRACE(trace, 2, name().c_str(),
         "handleNewConnections" << " client hello pkt:[" << pkt->stringValue() << "], size:" << pkt->bytes());
  doListen(*pkt, rxSrcIpAddr(), rxSrcPort(), rxDstIpAddr(), false);
}

void UdpPamDtlsServer::handlePeerHello(UdpPamDtlsSession& session, Kel::String8 const& datagram) {
  if (mode() == disabled || udpPamDtlsSession(session.name()) != &session) return;
  Kel::Keep const keep(this);
  IpAddr const peer = session.txDstIpAddr();
  U16 const port = session.txPort();
  IpAddr const local = session.rxIpAddr();
  if (!ssl() && !newListener()) return;
  // What the cookie is made of and checked against: the datagram being listened to.
  rxSrcIpAddrIs(peer);
  rxSrcPortIs(port);
  rxDstIpAddrIs(local);
  Kel::Ptr<Pkt> const pkt = globalPktManager()->newPkt();
  // Their observers may have disabled the server; doListen takes the listening object anew.
  if (!pkt || mode() == disabled) return;
  pkt->stringValueIs(datagram);
  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " A ClientHello of the peer of the live session " << session.name());
  doListen(*pkt, peer, port, local, true);
}

void UdpPamDtlsServer::doListen(Pkt const& pkt, IpAddr peer, U16 port, IpAddr local, bool restart) {
  SSL* const ssl = this->ssl();
  // No reply can reach such a sender, and no session can be connected to it.
  if (!ssl || peer == IpAddr::ipAddrZero || port == 0) {
    KTRACE(trace, 2, name().c_str(),
           "handleNewConnections" << " Dropping a datagram from " << peer << ":" << port);
    return;
  }
  BIO* const rbio = SSL_get_rbio(ssl);
  BIO* const wbio = SSL_get_wbio(ssl);
  iovec const* const segments = pkt.ioVec();
  for (U32 i = 0; i < pkt.numIovecs(); ++i) {
    if (segments[i].iov_len == 0) continue;
    if (BIO_write(rbio, segments[i].iov_base, int(segments[i].iov_len)) <= 0) {
      (void)BIO_reset(rbio);
      Dtls::sslErrorTake();
      throw Kel::Exception("BIO_write error");
    }
  }
  DTLS_ASSERT(!ipv6En(), "ipv6En() = true, not supported yet");

  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " Server: Calling DTLSv1_listen()");
  // The cookie callbacks tell the secret's observers, who may disable the server and free
  // the object: it lives, with its BIOs, until the step is over.
  SSL_up_ref(ssl);
  int const r = DTLSv1_listen(ssl, listenPeer_);
  unsigned long const error = Dtls::sslErrorTake();
  // One datagram per step: nothing of this one is left for the next.
  (void)BIO_reset(rbio);
  if (ssl == this->ssl()) sendReply(wbio, peer, port, local);
  bool const kept = ssl == this->ssl();  // likewise an observer of the reply's counter
  SSL_free(ssl);
  if (!kept) return;
  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " SSL state: " << SSL_state_string_long(ssl));
  if (r > 0) {
    newSession(ssl, peer, port, local, restart);
    return;
  }
  KTRACE(trace, 2, name().c_str(),
         "handleNewConnections" << " dtls listen ret is: " << r << ", " << Dtls::sslErrorText(error));
  // 0: a cookie request answered, or a datagram dropped; the object serves the next one.
  if (r == 0) {
    KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " DTLSv1_listen: SSL_ERROR_WANT_READ");
    return;
  }
  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " DTLSv1_listen: default");
  sslIs(nullptr);
  SSL_free(ssl);
}

void UdpPamDtlsServer::sendReply(BIO* wbio, IpAddr peer, U16 port, IpAddr local) {
  size_t const pending = BIO_ctrl_pending(wbio);
  if (pending == 0) return;
  U32 const bytes = U32(std::min<size_t>(pending, replyBytesMax));
  Kel::Ptr<Pkt> const reply = globalPktManager()->newPkt();
  int n = 0;
  if (reply) {
    reply->sharedBufferMinIs(bytes);
    reply->newSharedHeadData(bytes);
    n = BIO_read(wbio, reply->front(), int(bytes));
  }
  // One reply per step: the rest of one that did not fit is not sent later.
  (void)BIO_reset(wbio);
  if (n <= 0) return;
  reply->delSharedTailData(bytes - U32(n));
  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " Writing pending ctrl data");
  txPktTo(reply, peer, port, local);
}

void UdpPamDtlsServer::newSession(SSL* ssl, IpAddr peer, U16 port, IpAddr local, bool restart) {
  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " Server: DTLSv1_listen: Connection request from " << peer);
  Kel::String8 const index = sessionIndex(peer, port);
  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " sessionIndex:" << index);
  if (Kel::Ptr<UdpPamDtlsSession> const existing = udpPamDtlsSession(index)) {
    // A verified hello that waited on the shared socket behind the one that made the session:
    // only a hello that reached the live session's own socket comes from a new association.
    if (existing->mode() != disabled && !restart) {
      KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " Session exists for sessionIndex: " << index);
      sslIs(nullptr);
      SSL_free(ssl);
      return;
    }
    KTRACE(trace, 2, name().c_str(),
           "handleNewConnections" << " Replacing the " << (restart ? "live" : "disabled") << " session " << index);
    doEndSession(existing, index, restart);
    if (ssl != this->ssl()) return;
  }
  bool const room = makeRoom();
  // An observer of an eviction may have disabled the server, which frees its object.
  if (ssl != this->ssl()) return;
  if (!room) {
    sessionsRefusedInc(1);
    KTRACE(trace, 1, name().c_str(),
           "handleNewConnections" << " Refusing sessionIndex: " << index << ", " << maxSessions_ << " sessions");
    sslIs(nullptr);
    SSL_free(ssl);
    return;
  }
  SSL_set_ex_data(ssl, dhSlot(), static_cast<UdpPamDtls*>(this));
  KTRACE(trace, 2, name().c_str(), "handleNewConnections" << " Creating  udpPamDtlsSession object with sessionIndex:" << index);
  doNewSession(index, dhParamFile_, ssl, peer, port, local, rxPort(), true, "handleNewConnections");
}

bool UdpPamDtlsServer::makeRoom() {
  // In the order they were made: the first of each kind is the oldest.
  U32 handshakes = 0;
  Kel::String8 oldestHandshake;
  Kel::String8 oldestDisabled;
  Kel::String8 idlest;
  double idleSince = 0;
  for (SessionColl::Iterator it = udpPamDtlsSessionIter(); it.valid(); ++it) {
    UdpPamDtlsSession const& s = *it.value();
    if (idlest.empty() || s.lastActive() < idleSince) {
      idlest = it.key();
      idleSince = s.lastActive();
    }
    if (s.mode() == disabled) {
      if (oldestDisabled.empty()) oldestDisabled = it.key();
    } else if (s.state() != SslState::connected && handshakes++ == 0) {
      oldestHandshake = it.key();
    }
  }
  if (handshakes > 0 && handshakes >= maxHandshakes_) {
    evict(oldestHandshake, "handshakes");
    if (idlest == oldestHandshake) idlest = Kel::String8();
  }
  if (udpPamDtlsSessions() < maxSessions_) return true;
  // A verified peer is never locked out by sessions whose peers went without a word.
  Kel::String8 const& victim = !oldestDisabled.empty() ? oldestDisabled : idlest;
  if (victim.empty()) return false;
  evict(victim, "sessions");
  return udpPamDtlsSessions() < maxSessions_;
}

void UdpPamDtlsServer::doEndSession(Kel::Ptr<UdpPamDtlsSession> const& session, Kel::String8 const& index,
                                    bool quiet) {
  // Closed before it leaves the registry, whoever else holds it: the socket of a session that
  // takes its place is connected to the same peer. A peer that started anew has no use for
  // the old association's close-notify.
  if (SSL* const old = session->ssl(); old && quiet) SSL_set_quiet_shutdown(old, 1);
  session->modeIs(disabled);
  if (udpPamDtlsSession(index) == session) udpPamDtlsSessionDel(index);
}

void UdpPamDtlsServer::evict(Kel::String8 const& index, char const* why) {
  KTRACE(trace, 1, name().c_str(), "handleNewConnections" << " Evicting sessionIndex: " << index << " at the bound of "
                                                          << (why[0] == 'h' ? maxHandshakes_ : maxSessions_) << " " << why);
  Kel::Ptr<UdpPamDtlsSession> const session = udpPamDtlsSession(index);
  if (session) doEndSession(session, index, false);
  sessionsEvictedInc(1);
}

// --- Transmit --------------------------------------------------------------------------------

void UdpPamDtlsServer::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  DTLS_ASSERT(mode() != disabled, "mode() != disabled()");
  DTLS_ASSERT(!ipv6En(), "ipv6En() = true, not supported yet");
  Kel::Keep const keep(this);
  if (txSrcIpAddr() != IpAddr::ipAddrZero) txSrcIpAddrIs(IpAddr::ipAddrZero);
  if (txIfIndex() != 0) txIfIndexIs(0);
  if (mode() == disabled) {
    txDropsInc(1);
    return;
  }
  Kel::String8 const index = sessionIndex(txDstIpAddr(), txPort());
  Kel::Ptr<UdpPamDtlsSession> const session = udpPamDtlsSession(index);
  if (!session) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsServer::txPktIs Object for sessionIndex:" << index << " not found.");
    txDropsInc(1);
    return;
  }
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsServer::txPktIs Calling txPktIs() on index: " << index);
  session->txPktIs(pkt);
  if (session->mode() == disabled && udpPamDtlsSession(index) == session) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsServer::txPktIs mode is disabled for sessionIndex: " << index << " Removing session");
    errorPeerIs(index);
  }
}

// --- Cookies and DH parameters ---------------------------------------------------------------

bool UdpPamDtlsServer::cookieOf(IpAddr peer, U16 port, unsigned char (&cookie)[cookieBytes]) const {
  if (cookieInitialized_ == 0 || cookieSecret_.size() != cookieSecretBytes) return false;
  U32 const address = peer.valueNbo();
  unsigned char const input[6] = {U8(port >> 8), U8(port), reinterpret_cast<unsigned char const*>(&address)[0],
                                  reinterpret_cast<unsigned char const*>(&address)[1],
                                  reinterpret_cast<unsigned char const*>(&address)[2],
                                  reinterpret_cast<unsigned char const*>(&address)[3]};
  unsigned int length = 0;
  return HMAC(EVP_sha1(), cookieSecret_.data(), int(cookieSecretBytes), input, sizeof input, cookie, &length) &&
         length == cookieBytes;
}

int generate_cookie(SSL* ssl, unsigned char* cookie, unsigned int* cookieLen) {
  UdpPamDtlsServer& server = serverOf(ssl, listenSlot());
  if (server.cookieInitialized() == 0 || server.cookieSecret().size() != UdpPamDtlsServer::cookieSecretBytes) {
    unsigned char secret[UdpPamDtlsServer::cookieSecretBytes];
    if (RAND_bytes(secret, sizeof secret) != 1) {
      KTRACE(trace, 6, nullptr, "generate_cookie: error setting random cookie secret");
      return 0;
    }
    server.cookieSecretIs(Kel::String8(reinterpret_cast<char const*>(secret), sizeof secret));
    OPENSSL_cleanse(secret, sizeof secret);
    server.cookieInitializedIs(1);
  }
  IpAddr const peer = server.rxSrcIpAddr();
  U16 const port = server.rxSrcPort();
  KTRACE(trace, 6, nullptr, "generate cookie peer IP:port is " << peer << ":" << port);
  KTRACE(trace, 6, nullptr, "generate cookie peer family is INET");
  unsigned char made[UdpPamDtlsServer::cookieBytes];
  if (!server.cookieOf(peer, port, made)) return 0;
  std::copy(made, made + sizeof made, cookie);
  *cookieLen = sizeof made;
  return 1;
}

int verify_cookie(SSL* ssl, unsigned char const* cookie, unsigned int cookieLen) {
  UdpPamDtlsServer const& server = serverOf(ssl, listenSlot());
  if (server.cookieInitialized() == 0) return 0;
  IpAddr const peer = server.rxSrcIpAddr();
  U16 const port = server.rxSrcPort();
  KTRACE(trace, 6, nullptr, "verify cookie peer IP:port is" << peer << ":" << port);
  KTRACE(trace, 6, nullptr, "verify cookie peer family is INET");
  unsigned char expected[UdpPamDtlsServer::cookieBytes];
  return cookieLen == sizeof expected && server.cookieOf(peer, port, expected) &&
                 CRYPTO_memcmp(cookie, expected, sizeof expected) == 0
             ? 1
             : 0;
}

DH* tmp_dh_callback(SSL* ssl, int, int) {
  KTRACE(trace, 6, nullptr, "UdpPamDtls::tmp_dh_callback called!");
  UdpPamDtlsServer& server = serverOf(ssl, dhSlot());
  KTRACE(trace, 6, server.name().c_str(), "UdpPamDtls::tmp_dh_callback Using DH file:" << server.dhParamFile_);
  // OpenSSL keeps its own reference to what it is given.
  DH_free(server.dhParams_);
  server.dhParams_ = nullptr;
  if (std::FILE* const file = std::fopen(server.dhParamFile_.c_str(), "re")) {
    server.dhParams_ = PEM_read_DHparams(file, nullptr, nullptr, nullptr);
    std::fclose(file);
  }
  if (!server.dhParams_) {
    KTRACE(trace, 2, server.name().c_str(), "UdpPamDtls::tmp_dh_callback No DH parameters in " << server.dhParamFile_);
    Dtls::sslErrorTake();
  }
  return server.dhParams_;
}

}  // namespace Orvan
