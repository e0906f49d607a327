#include <Orvan/UdpPamDtlsClient.h>

#include "DtlsSsl.h"

#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>
#include <Orvan/UdpPamDtlsSession.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>


namespace Orvan {

namespace {
Kel::TraceHandle const trace(Dtls::traceFacility);

Kel::TypeInfo const clientType("Orvan::UdpPamDtlsClient", &UdpPamDtls::typeInfo(),
                               {{"initialized", UdpPamDtlsClient::initializedId},
                                {"handleInitialized", UdpPamDtlsClient::handleInitializedId}});
}  // namespace

Kel::TypeInfo const& UdpPamDtlsClient::typeInfo() { return clientType; }
Kel::TypeInfo const& UdpPamDtlsClient::fwkType() const { return clientType; }

Kel::Ptr<UdpPamDtlsClient> udpPamDtlsClientFactory(Kel::Name const& name, U8 dtlsVersion,
                                                   Kel::String8 const& cipherSuite, Kel::String8 const& certKeyFile,
                                                   Kel::String8 const& caFile) {
  return new UdpPamDtlsClient(name, dtlsVersion, cipherSuite, certKeyFile, caFile);
}

UdpPamDtlsClient::UdpPamDtlsClient(Kel::Name const& name, U8 dtlsVersion, Kel::String8 const& cipherSuite,
                                   Kel::String8 const& certKeyFile, Kel::String8 const& caFile)
    : UdpPamDtls(name, dtlsVersion, cipherSuite, certKeyFile, caFile) {
  // A refusal leaves through the base's destructor, which frees the context made so far.
  handleInitialized();
}

UdpPamDtlsClient::~UdpPamDtlsClient() = default;

void UdpPamDtlsClient::initializedIs(bool v) {
  attrNotifyIs(initialized_, v, initializedId, &NotifieeConst::onInitialized);
}

void UdpPamDtlsClient::handleInitialized() {
  KTRACE(trace, 6, name().c_str(), "UdpPamDtlsClient::handleInitialized()");
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsClient::handleInitialized Setting up SSL/DTLS");
  if (doInitContext(false, "UdpPamDtlsClient::handleInitialized Client: ", SSL_VERIFY_PEER)) initialized_ = true;
}

void UdpPamDtlsClient::handleNewConnections() {
  if (readableCount() <= 1) return;
  // Only a session's socket, connected to its peer, takes that peer's datagrams: whatever
  // reaches this one is read and dropped, or the loop would report it readable at every turn.
  Kel::Ptr<Kel::FileDescriptor> const activity = fileDesc();
  if (!activity) return;
  sockaddr_in from{};
  socklen_t length = sizeof from;
  if (::recvfrom(activity->descriptor(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                 &length) < 0)
    return;
  KTRACE(trace, 2, name().c_str(),
         "UdpPamDtlsClient::handleNewConnections Dropping a datagram from "
             << IpAddr::fromNbo(from.sin_addr.s_addr) << ":" << ntohs(from.sin_port));
  rxPktsInc(1);
}

Kel::Ptr<UdpPamDtlsSession> UdpPamDtlsClient::newSession(Kel::String8 const& index) {
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsClient::txPktIs Creating udpPamDtlsSession object with sessionIndex:" << index);
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsClient::txPktIs Client: connect: family: " << AF_INET);
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsClient::txPktIs Client: connect: address: " << txDstIpAddr());
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsClient::txPktIs Client: connect: port: " << txPort());
  SSL* const ssl = ctx() ? SSL_new(ctx()) : nullptr;
  Kel::Ptr<Kel::FileDescriptor> const activity = fileDesc();
  BIO* const bio = ssl && activity ? BIO_new_dgram(activity->descriptor(), BIO_NOCLOSE) : nullptr;
  if (!bio) {
    unsigned long const error = Dtls::sslErrorTake();
    KTRACE(trace, 2, name().c_str(),
           "UdpPamDtlsClient::txPktIs Client: " << (ssl ? "BIO_new_dgram" : "SSL_new") << " error:"
                                                << Dtls::sslErrorText(error));
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsClient::txPktIs Client: SSL_set_connect_state");
  // In the slots while the session is made. A reactor told of either that disables the client
  // frees the object there; one that puts something else in leaves it to this call.
  U32 const disablings = this->disablings();
  sslIs(ssl);
  if (this->ssl() == ssl) bioIs(bio);
  if (this->ssl() != ssl || mode() == disabled) {
    if (disablings == this->disablings()) SSL_free(ssl);
    return nullptr;
  }
  KTRACE(trace, 2, name().c_str(), "UdpPamDtlsClient::txPktIs sessionIndex:" << index);
  return doNewSession(index, Kel::String8(), ssl, txDstIpAddr(), txPort(), rxIpAddr(), rxPort(), false,
                      "UdpPamDtlsClient::txPktIs");
}

void UdpPamDtlsClient::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  DTLS_ASSERT(mode() != disabled, "mode() != disabled()");
  DTLS_ASSERT(!ipv6En(), "ipv6En() = true, not supported yet");
  KTRACE(trace, 6, name().c_str(), "UdpPamDtlsClient::txPktIs !ipv6En()");
  // Every step below may tell observers who release, disable or re-point the client.
  Kel::Keep const keep(this);
  if (txSrcIpAddr() != IpAddr::ipAddrZero) txSrcIpAddrIs(IpAddr::ipAddrZero);
  if (txIfIndex() != 0) txIfIndexIs(0);
  if (mode() == disabled) {
    txDropsInc(1);
    return;
  }
  Kel::String8 const index = sessionIndex(txDstIpAddr(), txPort());

  Kel::Ptr<UdpPamDtlsSession> session = udpPamDtlsSession(index);
  // A session still handshaking takes the packet: replaced on every send, it would never
  // finish its handshake for a sender faster than one.
  if (session && session->mode() == disabled) {
    KTRACE(trace, 2, name().c_str(),
           "UdpPamDtlsClient::txPktIs Deleting udpPamDtlsSession object with sessionIndex:"
               << index << " since its not in connected state.");
    udpPamDtlsSessionDel(index);
    session = nullptr;
    if (mode() == disabled) {
      txDropsInc(1);
      return;
    }
  }
  if (!session) {
    session = newSession(index);
    if (!session) {
      txDropsInc(1);
      return;
    }
  }
  session->txPktIs(pkt);
  if (session->mode() == disabled && udpPamDtlsSession(index) == session) {
    KTRACE(trace, 2, name().c_str(),
           "UdpPamDtlsClient::txPktIs mode is disabled for sessionIndex: " << index << " Removing session");
    errorPeerIs(index);
  }
}

}  // namespace Orvan
