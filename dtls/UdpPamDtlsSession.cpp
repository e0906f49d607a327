/*
 * Carries one DTLS association over a UDP socket, with OpenSSL doing the handshake and the
 * records. Enabling the session wraps its descriptor in a datagram BIO and, except in receive
 * mode, connects it to the peer. Readable counts lead to doSslControl, which steps the handshake
 * and, once connected, marks the session active at its endpoint; plaintext leaves through sslWrite
 * and comes in through doGetRxPkt. The mode is the shared control: a fatal failure sets it to
 * disabled, and handleMode then gives up the SSL object. Observers may disable or release the
 * session during a call, so mode and ssl_ are tested again after notifications.
 */
#include <Orvan/UdpPamDtlsSession.h>

#include "DtlsSsl.h"

#include <Kel/Activity.h>
#include <Kel/Life.h>
#include <Kel/NestedReactor.h>
#include <Kel/Trace.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <string_view>

namespace Orvan {

namespace {
Kel::TraceHandle const trace(Dtls::traceFacility);

Kel::TypeInfo const sessionType("Orvan::UdpPamDtlsSession", &UdpPam::typeInfo(),
                                {{"dhparamsFile", UdpPamDtlsSession::dhparamsFileId},
                                 {"ssl", UdpPamDtlsSession::sslId},
                                 {"udpPamDtls", UdpPamDtlsSession::udpPamDtlsId},
                                 {"isServer", UdpPamDtlsSession::isServerId},
                                 {"state", UdpPamDtlsSession::stateId},
                                 {"txPktHolder", UdpPamDtlsSession::txPktHolderId},
                                 {"handleSslControlData", UdpPamDtlsSession::handleSslControlDataId},
                                 {"doSslControl", UdpPamDtlsSession::doSslControlId},
                                 {"sslWrite", UdpPamDtlsSession::sslWriteId},
                                 {"destroy", UdpPamDtlsSession::destroyId},
                                 {"doInitSsl", UdpPamDtlsSession::doInitSslId},
                                 {"doCleanSsl", UdpPamDtlsSession::doCleanSslId},
                                 {"handshakeErrCount", UdpPamDtlsSession::handshakeErrCountId}});

char const* role(bool isServer) { return isServer ? "Server" : "Client"; }

// The view owns nothing and lasts only as long as the buffer. n must not be negative, as the cast
// to size_t would make it a huge length.
std::string_view bytesOf(void const* data, int n) { return {static_cast<char const*>(data), size_t(n)}; }

// A record header is 13 bytes (type, version, epoch, number, length), a handshake header 12
// (type, ...); a ClientHello's random follows them and its 2-byte version.
constexpr size_t recordHeader = 13;
// 13 + 12 + 2 = 27, so the random fills bytes 27 to 58 and a datagram needs at least 59 bytes to
// hold all of it.
constexpr size_t helloRandomAt = recordHeader + 12 + 2;
constexpr size_t randomBytes = 32;

// The datagram begins with an epoch-0 record that holds a ClientHello.
bool isClientHello(unsigned char const* d, size_t n) {
  // The size test comes first and covers the reads after it: 25 bytes reach past d[13], the
  // handshake type. Bytes 3 and 4 are the epoch; in later epochs the handshake header is encrypted
  // and its type could not be read here.
  return n >= recordHeader + 12 && d[0] == SSL3_RT_HANDSHAKE && d[3] == 0 && d[4] == 0 &&
         d[recordHeader] == SSL3_MT_CLIENT_HELLO;
}
}  // namespace

// Fires the session's retransmission on the process's activity clock.
class UdpPamDtlsSession::KelRetransmit : public Kel::ClockReactor<UdpPamDtlsSession> {
 public:
  explicit KelRetransmit(UdpPamDtlsSession* owner)
      : ClockReactor(Kel::activityManager()->clock(), owner, &UdpPamDtlsSession::handleRetransmit) {}
};

Kel::TypeInfo const& UdpPamDtlsSession::typeInfo() { return sessionType; }
Kel::TypeInfo const& UdpPamDtlsSession::fwkType() const { return sessionType; }

Kel::Ptr<UdpPamDtlsSession> udpPamDtlsSessionFactory(Kel::Name const& index, Kel::String8 const& dhparamsFile,
                                                     ssl_st* ssl, Kel::Ptr<UdpPamDtls> const& udpPamDtls,
                                                     bool isServer) {
  return new UdpPamDtlsSession(index, dhparamsFile, ssl, udpPamDtls, isServer);
}

// Takes over ssl: doCleanSsl or the destructor frees it, so the caller must not. Nothing is opened
// here; that waits for handleMode.
UdpPamDtlsSession::UdpPamDtlsSession(Kel::Name const& index, Kel::String8 const& dhparamsFile, ssl_st* ssl,
                                     Kel::Ptr<UdpPamDtls> const& udpPamDtls, bool isServer)
    : UdpPam(index),
      dhparamsFile_(dhparamsFile),
      ssl_(ssl),
      udpPamDtls_(udpPamDtls),
      isServer_(isServer),
      lastActive_(Kel::now()) {
  DTLS_ASSERT(udpPamDtls_, "udpPamDtls() != 0");
}

// Tells nobody, as no destructor does; an association still open gets its close-notify out
// before the socket closes with the UDP module.
UdpPamDtlsSession::~UdpPamDtlsSession() {
  // The timer goes first because its reactor points back at this object.
  Kel::retire(retransmit_);
  if (!ssl_) return;
  if (mode() != disabled) SSL_shutdown(ssl_);
  // OpenSSL's error queue belongs to the thread, not to the SSL object, so an entry left here
  // could mislead the next SSL_get_error of another session.
  Dtls::sslErrorTake();
  SSL_free(ssl_);
}

// --- Setters ---------------------------------------------------------------------------------

void UdpPamDtlsSession::sslIs(ssl_st* ssl) { attrNotifyIs(ssl_, ssl, sslId, &NotifieeConst::onSsl); }
// Observers can disable the session before this returns, which is why doSslControl tests mode,
// ssl_ and state again after calling it.
void UdpPamDtlsSession::stateIs(SslState s) { attrNotifyIs(state_, s, stateId, &NotifieeConst::onState); }
U16 UdpPamDtlsSession::handshakeErrCountInc(U16 n) {
  // The sum is cut to 16 bits, so 65535 plus 1 gives 0. The value is kept in a local, so the
  // caller gets the count made here even if an observer sets another one.
  U16 const v = U16(handshakeErrCount_ + n);
  attrNotifyIs(handshakeErrCount_, v, handshakeErrCountId, &NotifieeConst::onHandshakeErrCount);
  return v;
}
void UdpPamDtlsSession::handshakeErrCountIs(U16 v) {
  attrNotifyIs(handshakeErrCount_, v, handshakeErrCountId, &NotifieeConst::onHandshakeErrCount);
}
// Stores without a notification, so holding, replacing or clearing the packet runs no observer.
void UdpPamDtlsSession::txPktHolderIs(Kel::Ptr<Pkt> const& pkt) { txPktHolder_ = pkt; }

// --- Mode ------------------------------------------------------------------------------------

void UdpPamDtlsSession::handleMode() {
  KTRACE(trace, 1, name().c_str(), "UdpPamDtlsSession::handleMode mode is: " << mode());
  Kel::Keep const keep(this);
  if (mode() == disabled) {
    // The close-notify needs the socket, so the association is ended before UdpPam::handleMode
    // acts on the disabled mode.
    doCleanSsl();
    // A reactor told of the state or the SSL object enabled the session again, and has opened it.
    if (mode() != disabled) return;
    UdpPam::handleMode();
    // The cached addresses belong to the old socket; the next one has to be asked again.
    peerKnown_ = localKnown_ = false;
    peerHello_ = Kel::String8();
    // With the mode disabled no timeout is due, so this call parks the timer.
    doArmRetransmit();
    // A count of 0 is ignored by handleSslControlData, so this reset starts no handshake step.
    readableCountIs(0);
    return;
  }
  if (!ssl_) {
    // Used once: its SSL object went with the last disabling.
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::handleMode no SSL object, disabling");
    modeIs(disabled);
    return;
  }
  // The base goes first, as doInitSsl needs the descriptor. The session may come back disabled or
  // without its SSL object, hence the test that follows.
  UdpPam::handleMode();
  if (mode() != disabled && ssl_) doInitSsl();
}

// A socket stays in the network namespace it was created in, so the session cannot follow the
// change and ends instead.
void UdpPamDtlsSession::handleNetNs() {
  if (mode() == disabled) return;
  KTRACE(trace, 1, name().c_str(), "UdpPamDtlsSession::handleNetNs namespace changed, disabling");
  modeIs(disabled);
}

// Ties the SSL object to the session's socket: BIO first, then the connect, then telling the BIO
// its peer, and on a server the first handshake step. A failure on the way disables the session. A
// client takes no step here; its handshake moves on a packet to send or on a readable event.
void UdpPamDtlsSession::doInitSsl() {
  Kel::Ptr<Kel::FileDescriptor> const activity = fileDesc();
  int const fd = activity ? activity->descriptor() : -1;
  // With BIO_NOCLOSE, freeing the BIO leaves the descriptor open, as the session's file descriptor
  // object still holds it.
  BIO* const bio = fd >= 0 ? BIO_new_dgram(fd, BIO_NOCLOSE) : nullptr;
  if (!bio) {
    KTRACE(trace, 2, name().c_str(), "doInitSsl" << " Cannot create BIO");
    Dtls::sslErrorTake();
    modeIs(disabled);
    return;
  }
  // Frees the BIOs the object had: the server's memory BIOs, the client's datagram BIO.
  SSL_set_bio(ssl_, bio, bio);
  if (mode() == receive) return;

  // The port is converted to network order here, while valueNbo() already gives the address in
  // that order.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(txPort());
  peer.sin_addr.s_addr = txDstIpAddr().valueNbo();
  KTRACE(trace, 2, name().c_str(), "doInitSsl" << " Connecting to peer: " << txDstIpAddr() << ":" << txPort());
  // On a UDP socket this sends nothing. It fixes the peer, so the kernel delivers only that peer's
  // datagrams, and getpeername in doGetRxPkt has an address to return.
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&peer), sizeof peer) != 0) {
    int const e = errno;
    KTRACE(trace, 2, name().c_str(), "doInitSsl" << " Connect error:" << std::strerror(e));
    modeIs(disabled);
    return;
  }
  // The BIO does not notice the connect by itself and has to be given the address. rawmake wants
  // the port in network order, so sin_port goes in unchanged. The BIO copies the address, so it
  // can be freed whatever the outcome.
  BIO_ADDR* const connected = BIO_ADDR_new();
  bool const told = connected &&
                    BIO_ADDR_rawmake(connected, AF_INET, &peer.sin_addr, sizeof peer.sin_addr, peer.sin_port) &&
                    BIO_ctrl_set_connected(bio, connected) > 0;
  BIO_ADDR_free(connected);
  if (!told) {
    KTRACE(trace, 2, name().c_str(), "doInitSsl" << " Cannot tell the BIO its peer");
    Dtls::sslErrorTake();
    modeIs(disabled);
    return;
  }
  if (isServer_) {
    // The callback gets a bare pointer to this session. That holds because the BIO goes with the
    // SSL object, which the session frees no later than in its destructor.
    BIO_set_callback_ex(bio, onBioRead);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
    KTRACE(trace, 2, name().c_str(), "doInitSsl" << " Calling doSslControl()");
    doSslControl();
  }
}

// Watches the server's socket reads and keeps a new ClientHello from an association that is
// already connected. Other operations and datagrams pass with their result unchanged.
long UdpPamDtlsSession::onBioRead(BIO* bio, int oper, char const* data, size_t, int, long, int ret,
                                  size_t* processed) {
  if (oper != (BIO_CB_READ | BIO_CB_RETURN) || ret <= 0 || !processed) return ret;
  auto* const s = reinterpret_cast<UdpPamDtlsSession*>(BIO_get_callback_arg(bio));
  auto const* const bytes = reinterpret_cast<unsigned char const*>(data);
  // While handshaking, a ClientHello is the association's own, and OpenSSL answers it.
  if (!s || s->state_ != SslState::connected || !isClientHello(bytes, *processed)) return ret;
  // One hello is held at a time; a later one overwrites it.
  s->peerHello_ = Kel::String8(data, *processed);
  *processed = 0;
  // Zero bytes, the retry flag and -1 look to OpenSSL like a socket with nothing to read. SSL_read
  // then ends in SSL_ERROR_WANT_READ, and doGetRxPkt finds the hello through doPeerHello.
  BIO_set_retry_read(bio);
  return -1;
}

// Returns true if a hello was waiting, even when it is dropped as a copy. The hello is moved out
// of the member before the endpoint is called, so a nested call finds none and cannot handle it
// twice.
bool UdpPamDtlsSession::doPeerHello() {
  if (peerHello_.empty()) return false;
  Kel::String8 const hello = std::move(peerHello_);
  peerHello_ = Kel::String8();
  auto const* const bytes = reinterpret_cast<unsigned char const*>(hello.data());
  // The comparison needs 59 bytes, 27 before the random and its 32. A shorter hello skips it and
  // goes to the endpoint.
  unsigned char own[randomBytes];
  // A late copy of the hello that began this association proves nothing new.
  if (hello.size() >= helloRandomAt + randomBytes && ssl_ &&
      SSL_get_client_random(ssl_, own, sizeof own) == sizeof own &&
      std::memcmp(bytes + helloRandomAt, own, sizeof own) == 0) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession: Dropping a copy of the ClientHello of this association");
    return true;
  }
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession: An epoch-0 ClientHello from the peer, to the cookie exchange");
  // A reference of its own keeps the endpoint alive through the call, even if this session is
  // replaced meanwhile.
  Kel::Ptr<UdpPamDtls> const endpoint = udpPamDtls_;
  endpoint->handlePeerHello(*this, hello);
  return true;
}

// DTLSv1_handle_timeout returns 1 when it sent the flight again, 0 when the timer had not yet run
// out, and a negative value on failure. The first two arm the timer anew; the last ends the
// session and reports its name to the endpoint.
void UdpPamDtlsSession::handleRetransmit() {
  if (mode() == disabled || !ssl_ || state_ == SslState::connected) return;
  Dtls::sslErrorsClear();
  int const r = DTLSv1_handle_timeout(ssl_);
  unsigned long const error = Dtls::sslErrorTake();
  if (r < 0) {
    KTRACE(trace, 2, name().c_str(),
           "UdpPamDtlsSession::handleRetransmit the handshake timed out: " << Dtls::sslErrorText(error));
    modeIs(disabled);
    udpPamDtls_->errorPeerIs(name());
    return;
  }
  if (r > 0) KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::handleRetransmit Flight sent again");
  doArmRetransmit();
}

// Copies OpenSSL's own handshake timer into the reactor, so it has to be called after each step
// that may start or stop that timer. When nothing is due, an infinite time parks the reactor,
// which is kept for reuse.
void UdpPamDtlsSession::doArmRetransmit() {
  timeval left{};
  bool const due = mode() != disabled && ssl_ && state_ != SslState::connected && DTLSv1_get_timeout(ssl_, &left) == 1;
  if (!due) {
    if (retransmit_) retransmit_->timeMinIs(std::numeric_limits<double>::infinity());
    return;
  }
  if (!retransmit_) retransmit_ = new KelRetransmit(this);
  // OpenSSL gives the time left, not a point in time: 1 s and 500000 us become now plus 1.5
  // seconds.
  retransmit_->timeMinIs(Kel::now() + double(left.tv_sec) + double(left.tv_usec) / 1e6);
}

// SSL_has_pending also counts records that are buffered but not yet processed, while SSL_pending
// sees only the readable bytes of the current one.
bool UdpPamDtlsSession::recordsPending() const noexcept { return ssl_ && SSL_has_pending(ssl_) == 1; }

void UdpPamDtlsSession::doCleanSsl() {
  Kel::Keep const keep(this);
  stateIs(SslState::disconnected);
  // Read after the state observers have run: one of them may have cleaned up already, and then
  // nothing is left to free.
  SSL* const ssl = ssl_;
  if (!ssl) return;
  SSL_shutdown(ssl);
  // Refused on a handshaking association, leaving an entry behind.
  Dtls::sslErrorTake();
  // Out of the slot before it is freed: its observers never read a freed object.
  sslIs(nullptr);
  // Frees the BIO along with the object; the descriptor stays open.
  SSL_free(ssl);
}

void UdpPamDtlsSession::destroy() {
  KTRACE(trace, 1, name().c_str(), "UdpPamDtlsSession::destroy Setting mode to disabled");
  modeIs(disabled);
}

// --- Handshake and readable events -----------------------------------------------------------

void UdpPamDtlsSession::doSslControl() {
  Kel::Keep const keep(this);
  KTRACE(trace, 6, name().c_str(), "UdpPamDtlsSession::doSslControl Entered function " << role(isServer_));
  if (state_ == SslState::connected) {
    KTRACE(trace, 6, name().c_str(), "UdpPamDtlsSession::doSslControl setting index:" << name() << " to true");
    Kel::Ptr<UdpPamDtls> const endpoint = udpPamDtls_;
    // The mark is set before the count rises, so whoever the count wakes finds this session
    // already marked.
    endpoint->activeSessionIs(name(), true);
    // An observer of the mark may have released the endpoint, and this session with it.
    if (mode() != disabled) endpoint->readableDataCountInc(1);
    return;
  }
  // A disabled session has no association to step.
  if (!ssl_ || mode() == disabled) return;
  KTRACE(trace, 6, name().c_str(), "UdpPamDtlsSession::doSslControl for: " << name());
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl : Set BIO to connected");
  KTRACE(trace, 6, name().c_str(),
         "UdpPamDtlsSession::doSslControl: calling " << (isServer_ ? "SSL_accept" : "SSL_connect"));
  // SSL_get_error also looks at the thread's error queue, so an old entry would make a plain wait
  // for data look like a fatal error.
  Dtls::sslErrorsClear();
  int const r = isServer_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl SSL state: " << SSL_state_string_long(ssl_));
  if (r > 0) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl : accept/connect SUCCESS!");
    stateIs(SslState::connected);
    if (mode() == disabled || !ssl_ || state_ != SslState::connected) return;
    // The state is connected by now, so this parks the retransmission timer.
    doArmRetransmit();
    // The local reference keeps the packet alive while it is written, whatever happens to the
    // member.
    if (Kel::Ptr<Pkt> const held = txPktHolder_) {
      KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl txPktHolder is set");
      sslWrite(held);
      txPktHolderIs(nullptr);
    }
    return;
  }
  int const kind = SSL_get_error(ssl_, r);
  unsigned long const error = Dtls::sslErrorTake();
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl error:" << Dtls::sslErrorText(error));
  // Each unfinished step counts, including one that merely waits for the peer. With a limit of 3,
  // the fourth such step would disable the session.
  U16 const steps = handshakeErrCountInc(1);
  if (mode() == disabled || !ssl_) return;
  if (steps > (isServer_ ? serverStepLimit : clientStepLimit)) {
    KTRACE(trace, 6, name().c_str(),
           "UdpPamDtlsSession::doSslControl: SSL_connect/SSL_accept failed more than "
               << clientStepLimit << "/" << serverStepLimit << " times, resetting FD and SSL objects");
    handshakeErrCountIs(0);
    modeIs(disabled);
    return;
  }
  // This is the normal course of a handshake: the flight is out and the answer has yet to come, so
  // only the timer is needed.
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl: SSL_ERROR_WANT_READ/WANT_WRITE");
    doArmRetransmit();
    return;
  }
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl resetting FD and ssl objects");
  modeIs(disabled);
}

void UdpPamDtlsSession::handleSslControlData() {
  KTRACE(trace, 6, name().c_str(), "handleSslControlData");
  // 1 is the state machine's report when the socket opens, 0 the reset on disabling:
  // neither means a datagram has come.
  if (readableCount() <= 1) {
    KTRACE(trace, 6, name().c_str(), "handleSslControlData" << " Ignoring initial readable count");
    return;
  }
  // The mode is tested afterwards because it is the one sign that the step failed; the endpoint is
  // then told by name.
  doSslControl();
  if (mode() != disabled) return;
  KTRACE(trace, 2, name().c_str(),
         "handleSslControlData" << " mode is disabled for sessionIndex: " << name() << " Removing session");
  udpPamDtls_->errorPeerIs(name());
}

// The session handles the new count before the observers hear of it, so they see the state after
// the handshake step. The returned sum is the one made here, even if an observer changes the
// count.
U32 UdpPamDtlsSession::readableCountInc(U32 n) {
  Kel::Keep const keep(this);
  U32 const v = readableCount() + n;
  lastActive_ = Kel::coarseNow();
  if (readableCountStoreIs(v)) {
    handleSslControlData();
    readableCountNotify();
  }
  return v;
}

// Unlike readableCountInc, this leaves lastActive_ alone, as setting the count is no sign of
// traffic.
void UdpPamDtlsSession::readableCountIs(U32 v) {
  Kel::Keep const keep(this);
  if (!readableCountStoreIs(v)) return;
  handleSslControlData();
  readableCountNotify();
}

// --- Transmit --------------------------------------------------------------------------------

void UdpPamDtlsSession::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  Kel::Keep const keep(this);
  if (state_ == SslState::connected) {
    sslWrite(pkt);
    return;
  }
  if (isServer_) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::txPktIs session not connected");
    udpPamDtls_->txDropsInc(1);
    return;
  }
  // Each packet sent before the association is up takes a step and so counts towards
  // clientStepLimit.
  doSslControl();
  if (state_ == SslState::connected) {
    // If that step completed the handshake, doSslControl has already written the packet held
    // earlier, so the order of sending is kept.
    sslWrite(pkt);
    return;
  }
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::txPktIs setting txPktHolder");
  // Only the latest waits: the one it replaces is never sent.
  bool const replaced = bool(txPktHolder_);
  txPktHolderIs(pkt);
  if (replaced) udpPamDtls_->txDropsInc(1);
}

// Writes one packet as one record, which keeps its boundary for the peer. On WANT_READ or
// WANT_WRITE the association stays up but the packet is not kept for another try; other errors
// disable the session.
void UdpPamDtlsSession::sslWrite(Kel::Ptr<Pkt> const& pkt) {
  KTRACE(trace, 2, name().c_str(), "sslWrite" << " Calling SSL_write()");
  // Disabled by a reactor on the way here: the association is gone.
  if (!ssl_ || mode() == disabled) return;
  // Written from the packet's own segment; joined only when it spans two.
  Kel::String8 joined;
  // With 100 bytes in the first segment out of 150, all 150 are copied into joined. It is declared
  // outside the branch because bytes points into it until SSL_write is done.
  void const* bytes = pkt->front();
  U32 length = pkt->frontBytes();
  if (length != pkt->bytes()) {
    joined = pkt->stringValue();
    bytes = joined.data();
    length = joined.bytes();
  }
  KTRACE(trace, 8, name().c_str(),
         "sslWrite" << " SSL_write: Stringval:[" << bytesOf(bytes, int(length)) << "], size:" << length);
  // No record carries nothing: SSL_write would return 0, which reads as a failed association.
  if (length == 0) {
    KTRACE(trace, 2, name().c_str(), "sslWrite" << " Dropping an empty packet");
    return;
  }
  Dtls::sslErrorsClear();
  int const r = SSL_write(ssl_, bytes, int(length));
  if (r > 0) {
    lastActive_ = Kel::coarseNow();
    return;
  }
  int const kind = SSL_get_error(ssl_, r);
  unsigned long const error = Dtls::sslErrorTake();
  if (kind == SSL_ERROR_WANT_READ) {
    KTRACE(trace, 2, name().c_str(), "sslWrite" << " SSL_write: SSL_ERROR_WANT_READ");
  } else if (kind == SSL_ERROR_WANT_WRITE) {
    KTRACE(trace, 2, name().c_str(), "sslWrite" << " SSL_write: SSL_ERROR_WANT_WRITE");
  } else {
    KTRACE(trace, 2, name().c_str(), "sslWrite" << " Server: SSL_write error: " << Dtls::sslErrorText(error));
    modeIs(disabled);
  }
}

// --- Receive ---------------------------------------------------------------------------------

void UdpPamDtlsSession::doGetRxPkt() {
  DTLS_ASSERT(state_ == SslState::connected, "Session not connected");
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() Entered function");
  // The server may replace this session with the peer's new one, inside this receive.
  Kel::Keep const keep(this);
  Kel::Ptr<Pkt> const pkt = globalPktManager()->newPkt();
  if (!pkt) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() Failed to obtain new Pkt object");
    return;
  }
  // Kept apart from the attribute: the observers of the addresses below may change it.
  U32 const window = std::max<U32>(maxRxPktData(), 1);
  // A maxRxPktData of 0 gives a window of 1, so SSL_read has room for at least one byte.
  pkt->sharedBufferMinIs(window);
  pkt->newSharedHeadData(window);
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt():" << role(isServer_));
  int n = 0;
  // Goes round again only after an oversized record was dropped and OpenSSL still holds more
  // input.
  for (;;) {
    Dtls::sslErrorsClear();
    n = SSL_read(ssl_, pkt->front(), int(window));
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read: size:[" << n << "]");
    // With a window of 1500, a record of 2000 bytes gives n = 1500 and 500 pending, so it is
    // dropped below and logged as 2000 bytes.
    if (n <= 0 || SSL_pending(ssl_) == 0) break;
    // The rest of a record larger than the window waits inside OpenSSL, and a second read
    // would hand it out as a packet of its own: the record goes whole, counted.
    size_t bytes = size_t(n);
    // These reads reuse the same buffer, as the data is thrown away; only the sizes are added up.
    for (int more = 0; SSL_pending(ssl_) > 0 && (more = SSL_read(ssl_, pkt->front(), int(window))) > 0;)
      bytes += size_t(more);
    Dtls::sslErrorTake();
    KTRACE(trace, 2, name().c_str(),
           "UdpPamDtlsSession::doGetRxPkt() Dropping a record of " << bytes << " bytes, more than maxRxPktData "
                                                                   << window);
    Kel::Ptr<UdpPamDtls> const endpoint = udpPamDtls_;
    endpoint->rxErrorsInc(1);
    if (mode() == disabled || !ssl_ || !SSL_has_pending(ssl_)) return;
  }
  if (n <= 0) {
    // Both values are taken right after SSL_read, before doPeerHello makes further OpenSSL calls
    // that could disturb them.
    int const kind = SSL_get_error(ssl_, n);
    unsigned long const error = Dtls::sslErrorTake();
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read() failed");
    // A hello of the peer's next association, kept from this one: the last thing done here,
    // as the server may replace this session.
    if (doPeerHello()) return;
    switch (kind) {
      // No record now: the datagram was junk, or a handshake record OpenSSL answered itself.
      case SSL_ERROR_WANT_READ:
        KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read(): SSL_ERROR_WANT_READ");
        return;
      case SSL_ERROR_WANT_WRITE:
        KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read(): SSL_ERROR_WANT_WRITE");
        return;
      // The peer has sent its close-notify. Like an error, this leaves the switch and disables the
      // session.
      case SSL_ERROR_ZERO_RETURN:
        KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read(): SSL_ERROR_ZERO_RETURN");
        break;
      default:
        KTRACE(trace, 2, name().c_str(),
               "UdpPamDtlsSession::doGetRxPkt Server: SSL_read error: " << Dtls::sslErrorText(error));
        break;
    }
    modeIs(disabled);
    return;
  }
  KTRACE(trace, 8, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read: pkt:[" << bytesOf(pkt->front(), n) << "]");

  int const fd = fileDesc() ? fileDesc()->descriptor() : -1;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // A connected socket keeps its addresses, so each is asked for once and cached until the session
  // is disabled. After a failure the flag stays false: this packet goes up without setting that
  // address, and the next one asks again.
  if (!peerKnown_) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession: Calling getpeername before setting source IP");
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET) {
      peerIp_ = IpAddr::fromNbo(address.sin_addr.s_addr);
      peerPort_ = ntohs(address.sin_port);
      peerKnown_ = true;
      KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession: Setting source Ip: " << peerIp_);
    } else {
      KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() Error: getpeername failed");
    }
  }
  if (!localKnown_) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession: Calling getsockname before setting dst IP");
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET) {
      localIp_ = IpAddr::fromNbo(address.sin_addr.s_addr);
      localKnown_ = true;
      KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession: Setting dst Ip: " << localIp_);
    } else {
      int const e = errno;
      KTRACE(trace, 2, name().c_str(),
             "UdpPamDtlsSession::doGetRxPkt() Error: getsockname failed: " << std::strerror(e));
    }
  }
  // Cuts the buffer down to what was read: a window of 1500 with n = 100 loses 1400 bytes at the
  // tail. SSL_read returns no more than the window, so the difference cannot wrap.
  pkt->delSharedTailData(window - U32(n));
  // Every observer below may disable the session (or release its endpoint): the record read
  // is then dropped with the association.
  if (peerKnown_) {
    // The addresses and the count are set before rxPktHolderIs, so an observer of the packet finds
    // the values that belong to it.
    rxSrcIpAddrIs(peerIp_);
    rxSrcPortIs(peerPort_);
  }
  rxPktsInc(1);
  if (localKnown_) rxDstIpAddrIs(localIp_);
  if (mode() != disabled) rxPktHolderIs(pkt);
}

}  // namespace Orvan
