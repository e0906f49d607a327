#pragma once
// The client end of DTLS 1.0 over UDP: txPktIs(pkt) sends to (txDstIpAddr, txPort) through the
// session of that peer, made on the first packet for it in the client's namespace. A session
// still handshaking takes each packet (one handshake step; only the latest packet waits for
// the handshake to complete); a disabled one is replaced by a new session. Records from the
// peers are read with the endpoint's rxPkt().
//
// The context is set up in the constructor, which throws Kel::Exception naming the OpenSSL call
// that refused the cipher list, the certificate, the key or their pairing. Datagrams that reach
// the client's own socket instead of a session's are read and dropped.
#include <Orvan/UdpPamDtls.h>

namespace Orvan {

class UdpPamDtlsClient : public UdpPamDtls {
 public:
  enum AttrId : Kel::AttributeId {
    initializedId = UdpPamDtls::endAttributeId,
    handleInitializedId,
  };
  static constexpr Kel::AttributeId endAttributeId = handleInitializedId + 1;

  class NotifieeConst : public Kel::NotifieeOf<UdpPamDtlsClient, UdpPamDtls::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onInitialized() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    UdpPamDtlsClient* notifier() const { return const_cast<UdpPamDtlsClient*>(NotifieeConst::notifier()); }
  };

  bool initialized() const noexcept { return initialized_; }
  // Configures the context; a refusal throws Kel::Exception.
  void handleInitialized();

  // Requires a mode other than disabled and ipv6En false.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;
  void handleNewConnections() override;
  virtual void initializedIs(bool v);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  UdpPamDtlsClient(Kel::Name const& name, U8 dtlsVersion, Kel::String8 const& cipherSuite,
                   Kel::String8 const& certKeyFile, Kel::String8 const& caFile);
  ~UdpPamDtlsClient() override;

 private:
  friend Kel::Ptr<UdpPamDtlsClient> udpPamDtlsClientFactory(Kel::Name const&, U8, Kel::String8 const&,
                                                            Kel::String8 const&, Kel::String8 const&);
  // A new session for the peer, enabled; null when it could not be set up (then removed).
  Kel::Ptr<UdpPamDtlsSession> newSession(Kel::String8 const& index);

  bool initialized_ = false;
};

Kel::Ptr<UdpPamDtlsClient> udpPamDtlsClientFactory(Kel::Name const& name, U8 dtlsVersion,
                                                   Kel::String8 const& cipherSuite, Kel::String8 const& certKeyFile,
                                                   Kel::String8 const& caFile);

}  // namespace Orvan
