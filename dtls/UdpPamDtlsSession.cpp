#include <Orvan/UdpPamDtlsSession.h>

#include "DtlsSsl.h"

#include <Kel/Trace.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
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

std::string_view bytesOf(void const* data, int n) { return {static_cast<char const*>(data), size_t(n)}; }
}  // namespace

Kel::TypeInfo const& UdpPamDtlsSession::typeInfo() { return sessionType; }
Kel::TypeInfo const& UdpPamDtlsSession::fwkType() const { return sessionType; }

Kel::Ptr<UdpPamDtlsSession> udpPamDtlsSessionFactory(Kel::Name const& index, Kel::String8 const& dhparamsFile,
                                                     ssl_st* ssl, Kel::Ptr<UdpPamDtls> const& udpPamDtls,
                                                     bool isServer) {
  return new UdpPamDtlsSession(index, dhparamsFile, ssl, udpPamDtls, isServer);
}

UdpPamDtlsSession::UdpPamDtlsSession(Kel::Name const& index, Kel::String8 const& dhparamsFile, ssl_st* ssl,
                                     Kel::Ptr<UdpPamDtls> const& udpPamDtls, bool isServer)
    : UdpPam(index), dhparamsFile_(dhparamsFile), ssl_(ssl), udpPamDtls_(udpPamDtls), isServer_(isServer) {
  DTLS_ASSERT(udpPamDtls_, "udpPamDtls() != 0");
}

UdpPamDtlsSession::~UdpPamDtlsSession() {
  destroy();
  // Only a session never enabled still holds one: doCleanSsl runs on a change of mode.
  if (ssl_) SSL_free(ssl_);
}

// --- Setters ---------------------------------------------------------------------------------

void UdpPamDtlsSession::sslIs(ssl_st* ssl) { attrNotifyIs(ssl_, ssl, sslId, &NotifieeConst::onSsl); }
void UdpPamDtlsSession::stateIs(SslState s) { attrNotifyIs(state_, s, stateId, &NotifieeConst::onState); }
U16 UdpPamDtlsSession::handshakeErrCountInc(U16 n) {
  U16 const v = U16(handshakeErrCount_ + n);
  attrNotifyIs(handshakeErrCount_, v, handshakeErrCountId, &NotifieeConst::onHandshakeErrCount);
  return v;
}
void UdpPamDtlsSession::handshakeErrCountIs(U16 v) {
  attrNotifyIs(handshakeErrCount_, v, handshakeErrCountId, &NotifieeConst::onHandshakeErrCount);
}
void UdpPamDtlsSession::txPktHolderIs(Kel::Ptr<Pkt> const& pkt) { txPktHolder_ = pkt; }

Kel::Ptr<UdpPamDtlsSession> UdpPamDtlsSession::held() {
  // Not before the first counted reference, which a Ptr made here would take and drop.
  return references() > 0 ? this : nullptr;
}

// --- Mode ------------------------------------------------------------------------------------

void UdpPamDtlsSession::handleMode() {
  KTRACE(trace, 1, name().c_str(), "UdpPamDtlsSession::handleMode mode is: " << mode());
  if (mode() == disabled) {
    doCleanSsl();
    UdpPam::handleMode();
    peerKnown_ = localKnown_ = false;
    readableCountIs(0);
    return;
  }
  if (!ssl_) {
    // Used once: its SSL object went with the last disabling.
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::handleMode no SSL object, disabling");
    modeIs(disabled);
    return;
  }
  UdpPam::handleMode();
  doInitSsl();
}

void UdpPamDtlsSession::handleNetNs() {
  if (mode() == disabled) return;
  KTRACE(trace, 1, name().c_str(), "UdpPamDtlsSession::handleNetNs namespace changed, disabling");
  modeIs(disabled);
}

void UdpPamDtlsSession::doInitSsl() {
  Kel::Ptr<Kel::FileDescriptor> const activity = fileDesc();
  int const fd = activity ? activity->descriptor() : -1;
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

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(txPort());
  peer.sin_addr.s_addr = txDstIpAddr().valueNbo();
  KTRACE(trace, 2, name().c_str(), "doInitSsl" << " Connecting to peer: " << txDstIpAddr() << ":" << txPort());
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&peer), sizeof peer) != 0) {
    int const e = errno;
    KTRACE(trace, 2, name().c_str(), "doInitSsl" << " Connect error:" << std::strerror(e));
    modeIs(disabled);
    return;
  }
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
    KTRACE(trace, 2, name().c_str(), "doInitSsl" << " Calling doSslControl()");
    doSslControl();
  }
}

void UdpPamDtlsSession::doCleanSsl() {
  stateIs(SslState::disconnected);
  if (!ssl_) return;
  SSL_shutdown(ssl_);
  // Refused on a handshaking association, leaving an entry behind.
  Dtls::sslErrorTake();
  SSL_free(ssl_);
  sslIs(nullptr);
}

void UdpPamDtlsSession::destroy() {
  KTRACE(trace, 1, name().c_str(), "UdpPamDtlsSession::destroy Setting mode to disabled");
  modeIs(disabled);
}

// --- Handshake and readable events -----------------------------------------------------------

void UdpPamDtlsSession::doSslControl() {
  KTRACE(trace, 6, name().c_str(), "UdpPamDtlsSession::doSslControl Entered function " << role(isServer_));
  if (state_ == SslState::connected) {
    KTRACE(trace, 6, name().c_str(), "UdpPamDtlsSession::doSslControl setting index:" << name() << " to true");
    udpPamDtls_->activeSessionIs(name(), true);
    udpPamDtls_->readableDataCountInc(1);
    return;
  }
  // A disabled session has no association to step.
  if (!ssl_ || mode() == disabled) return;
  KTRACE(trace, 6, name().c_str(), "UdpPamDtlsSession::doSslControl for: " << name());
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl : Set BIO to connected");
  KTRACE(trace, 6, name().c_str(),
         "UdpPamDtlsSession::doSslControl: calling " << (isServer_ ? "SSL_accept" : "SSL_connect"));
  Dtls::sslErrorsClear();
  int const r = isServer_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl SSL state: " << SSL_state_string_long(ssl_));
  if (r > 0) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl : accept/connect SUCCESS!");
    stateIs(SslState::connected);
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
  if (handshakeErrCountInc(1) > (isServer_ ? serverStepLimit : clientStepLimit)) {
    KTRACE(trace, 6, name().c_str(),
           "UdpPamDtlsSession::doSslControl: SSL_connect/SSL_accept failed more than "
               << clientStepLimit << "/" << serverStepLimit << " times, resetting FD and SSL objects");
    handshakeErrCountIs(0);
    modeIs(disabled);
    return;
  }
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doSslControl: SSL_ERROR_WANT_READ/WANT_WRITE");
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
  doSslControl();
  if (mode() != disabled) return;
  KTRACE(trace, 2, name().c_str(),
         "handleSslControlData" << " mode is disabled for sessionIndex: " << name() << " Removing session");
  udpPamDtls_->errorPeerIs(name());
}

U32 UdpPamDtlsSession::readableCountInc(U32 n) {
  Kel::Ptr<UdpPamDtlsSession> const keep = held();
  U32 const v = readableCount() + n;
  if (readableCountStoreIs(v)) {
    handleSslControlData();
    readableCountNotify();
  }
  return v;
}

void UdpPamDtlsSession::readableCountIs(U32 v) {
  Kel::Ptr<UdpPamDtlsSession> const keep = held();
  if (!readableCountStoreIs(v)) return;
  handleSslControlData();
  readableCountNotify();
}

// --- Transmit --------------------------------------------------------------------------------

void UdpPamDtlsSession::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  Kel::Ptr<UdpPamDtlsSession> const keep = held();
  if (state_ == SslState::connected) {
    sslWrite(pkt);
    return;
  }
  if (isServer_) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::txPktIs session not connected");
    return;
  }
  doSslControl();
  if (state_ == SslState::connected) {
    sslWrite(pkt);
    return;
  }
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::txPktIs setting txPktHolder");
  txPktHolderIs(pkt);
}

void UdpPamDtlsSession::sslWrite(Kel::Ptr<Pkt> const& pkt) {
  KTRACE(trace, 2, name().c_str(), "sslWrite" << " Calling SSL_write()");
  // Written from the packet's own segment; joined only when it spans two.
  Kel::String8 joined;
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
  if (r > 0) return;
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
  Kel::Ptr<Pkt> const pkt = globalPktManager()->newPkt();
  if (!pkt) {
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() Failed to obtain new Pkt object");
    return;
  }
  // Kept apart from the attribute: the observers of the addresses below may change it.
  U32 const window = maxRxPktData();
  if (pkt->maxSharedData() < window) {
    pkt->sharedBufferIs(nullptr);
    pkt->sharedBufferIs(globalPktManager()->newSharedBuffer(window));
  }
  pkt->newSharedHeadData(window);
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt():" << role(isServer_));
  Dtls::sslErrorsClear();
  int const n = SSL_read(ssl_, pkt->front(), int(window));
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read: size:[" << n << "]");
  if (n <= 0) {
    int const kind = SSL_get_error(ssl_, n);
    unsigned long const error = Dtls::sslErrorTake();
    KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read() failed");
    switch (kind) {
      // No record now: the datagram was junk, or a handshake record OpenSSL answered itself.
      case SSL_ERROR_WANT_READ:
        KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read(): SSL_ERROR_WANT_READ");
        return;
      case SSL_ERROR_WANT_WRITE:
        KTRACE(trace, 2, name().c_str(), "UdpPamDtlsSession::doGetRxPkt() SSL_read(): SSL_ERROR_WANT_WRITE");
        return;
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
  if (peerKnown_) {
    rxSrcIpAddrIs(peerIp_);
    rxSrcPortIs(peerPort_);
  }
  rxPktsInc(1);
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
  if (localKnown_) rxDstIpAddrIs(localIp_);
  pkt->delSharedTailData(window - U32(n));
  rxPktHolderIs(pkt);
}

}  // namespace Orvan
