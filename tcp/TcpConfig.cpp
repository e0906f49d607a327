/*
 * Holds the settings of TCP clients and servers: a common base with timing, socket options and MD5
 * keys, and two derived types that add their addresses and ports. Scalar setters store through
 * attrIs and notify observers when it returns true; they do no range checks. The client machine
 * reads the values when it starts an attempt or arms a timer.
 */
#include <Orvan/TcpConfig.h>

#include <Kel/ValueText.h>

#include <ostream>

namespace Orvan {

namespace {
Kel::TypeInfo const tcpConfigBaseType("Orvan::TcpConfigBase", &Kel::Entity::typeInfo(),
                                      {{"networkNamespace", TcpConfigBase::networkNamespaceId},
                                       {"retryInterval", TcpConfigBase::retryIntervalId},
                                       {"timeout", TcpConfigBase::timeoutId},
                                       {"maxRetries", TcpConfigBase::maxRetriesId},
                                       {"options", TcpConfigBase::optionsId},
                                       {"txTtl", TcpConfigBase::txTtlId},
                                       {"txDs", TcpConfigBase::txDsId},
                                       {"rxMinTtl", TcpConfigBase::rxMinTtlId},
                                       {"md5Auth", TcpConfigBase::md5AuthId}});
// The base type is named as parent here and for the server, so each table lists just the
// attributes its own class adds.
Kel::TypeInfo const tcpClientConfigType("Orvan::TcpClientConfig", &tcpConfigBaseType,
                                        {{"serverIpAddr", TcpClientConfig::serverIpAddrId},
                                         {"serverPort", TcpClientConfig::serverPortId},
                                         {"clientIpAddr", TcpClientConfig::clientIpAddrId},
                                         {"exponentialBackoffRetries", TcpClientConfig::exponentialBackoffRetriesId},
                                         {"kernelTcpTimeout", TcpClientConfig::kernelTcpTimeoutId}});
Kel::TypeInfo const tcpServerConfigType("Orvan::TcpServerConfig", &tcpConfigBaseType,
                                        {{"listenIpAddr", TcpServerConfig::listenIpAddrId},
                                         {"listenPort", TcpServerConfig::listenPortId}});
}  // namespace

// The raw value is printed beside the named flags, so bits without a name still show up in a
// trace.
Kel::String8 valueToStrep(TcpSocketOptions o) {
  return Kel::ValueText("Orvan::TcpSocketOptions")
      .field("optionTxTtl", o.optionTxTtl())
      .field("optionTxDs", o.optionTxDs())
      .field("optionRxMinTtl", o.optionRxMinTtl())
      .field("optionMd5Auth", o.optionMd5Auth())
      .field("value", o.value())
      .str();
}

std::ostream& operator<<(std::ostream& os, TcpSocketOptions o) { return os << valueToStrep(o); }

// Sockets are opened in the default namespace unless networkNamespaceIs names another.
TcpConfigBase::TcpConfigBase() : networkNamespace_(NamespaceName::defaultNamespace()) {}

Kel::TypeInfo const& TcpConfigBase::fwkType() const { return tcpConfigBaseType; }

void TcpConfigBase::networkNamespaceIs(NamespaceName const& v) {
  if (attrIs(networkNamespace_, v)) notify(networkNamespaceId, &NotifieeConst::onNetworkNamespace);
}

// The base delay for retries. At 0 the backoff has nothing to double and the delay stays 0.
void TcpConfigBase::retryIntervalIs(U32 v) {
  if (attrIs(retryInterval_, v)) notify(retryIntervalId, &NotifieeConst::onRetryInterval);
}

// At 0 the client machine starts no timeout timer, so its retries are not bounded by time.
void TcpConfigBase::timeoutIs(U32 v) {
  if (attrIs(timeout_, v)) notify(timeoutId, &NotifieeConst::onTimeout);
}

void TcpConfigBase::maxRetriesIs(U32 v) {
  if (attrIs(maxRetries_, v)) notify(maxRetriesId, &NotifieeConst::onMaxRetries);
}

// The flags say which of the settings below are in use; they are stored apart from the values, so
// setting a TTL or a key does not switch its option on.
void TcpConfigBase::optionsIs(TcpSocketOptions v) {
  if (attrIs(options_, v)) notify(optionsId, &NotifieeConst::onOptions);
}

void TcpConfigBase::txTtlIs(IpTtl v) {
  if (attrIs(txTtl_, v)) notify(txTtlId, &NotifieeConst::onTxTtl);
}

void TcpConfigBase::txDsIs(IpDscp v) {
  if (attrIs(txDs_, v)) notify(txDsId, &NotifieeConst::onTxDs);
}

void TcpConfigBase::rxMinTtlIs(IpTtl v) {
  if (attrIs(rxMinTtl_, v)) notify(rxMinTtlId, &NotifieeConst::onRxMinTtl);
}

Kel::String8 TcpConfigBase::md5AuthDel(IpGenAddrWithMask const& k) { return md5Auth_.del(k); }

Kel::String8 TcpConfigBase::md5AuthDel(Md5AuthColl::Iterator const& it) { return md5Auth_.del(it); }

// Unlike the scalar notifications this one carries the key, so an observer can update the entry of
// a single peer instead of going through the whole collection.
void TcpConfigBase::md5AuthNotify(IpGenAddrWithMask const& k) { notify(md5AuthId, &NotifieeConst::onMd5Auth, k); }

void TcpConfigBase::md5AuthIs(IpGenAddrWithMask const& k, Kel::String8 const& v) { md5Auth_.is(k, v); }

void TcpConfigBase::md5AuthDelAll() {
  // Entries are deleted while the iterator stands on them, so the loop depends on the collection's
  // iterators surviving the removal of their element. A plain standard map iterator would not.
  for (Md5AuthColl::Iterator it = md5Auth_.begin(); it.valid(); ++it) md5AuthDel(it);
}

// The server's address and port are given at construction, whereas the client address can be set
// later. The client machine reads it at each attempt, so a change takes effect with the next
// socket.
TcpClientConfig::TcpClientConfig(IpGenAddr const& serverIpAddr, Port serverPort)
    : serverIpAddr_(serverIpAddr), serverPort_(serverPort) {}

Kel::TypeInfo const& TcpClientConfig::fwkType() const { return tcpClientConfigType; }

void TcpClientConfig::clientIpAddrIs(IpGenAddr const& v) {
  if (attrIs(clientIpAddr_, v)) notify(clientIpAddrId, &NotifieeConst::onClientIpAddr);
}

// The number of steps before the backoff starts over, not a limit on retries. With 3, the factors
// run 1, 2, 4 and then 1 again; 0 turns the doubling off.
void TcpClientConfig::exponentialBackoffRetriesIs(U32 v) {
  if (attrIs(exponentialBackoffRetries_, v))
    notify(exponentialBackoffRetriesId, &NotifieeConst::onExponentialBackoffRetries);
}

// Limits how long the client machine waits for a pending connect before it tries again. The value
// is read when that timer is armed.
void TcpClientConfig::kernelTcpTimeoutIs(U32 v) {
  if (attrIs(kernelTcpTimeout_, v)) notify(kernelTcpTimeoutId, &NotifieeConst::onKernelTcpTimeout);
}

// The listening address and port are likewise given at construction.
TcpServerConfig::TcpServerConfig(IpGenAddr const& listenIpAddr, Port listenPort)
    : listenIpAddr_(listenIpAddr), listenPort_(listenPort) {}

Kel::TypeInfo const& TcpServerConfig::fwkType() const { return tcpServerConfigType; }

Kel::Ptr<TcpConfigBase> tcpConfigBaseFactory() { return new TcpConfigBase(); }

Kel::Ptr<TcpClientConfig> tcpClientConfigFactory(IpGenAddr const& serverIpAddr, Port serverPort) {
  return new TcpClientConfig(serverIpAddr, serverPort);
}

Kel::Ptr<TcpServerConfig> tcpServerConfigFactory(IpGenAddr const& listenIpAddr, Port listenPort) {
  return new TcpServerConfig(listenIpAddr, listenPort);
}

}  // namespace Orvan
