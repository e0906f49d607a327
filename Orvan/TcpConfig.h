#pragma once
// The configuration of the TCP client and server state machines. The owner fills one entity
// and hands it, read-only, to its state machine, whose base follows it: a change of an
// option attribute or of an MD5 key reconfigures the live connection. The MD5 key texts are
// secrets: nothing here prints them.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/IpGenAddr.h>
#include <Orvan/IpGenPrefix.h>
#include <Orvan/IpHdr.h>
#include <Orvan/IpSocketTypes.h>
#include <Orvan/NamespaceName.h>

#include <compare>
#include <iosfwd>

namespace Orvan {

// Which socket options the state machines apply: four flags in the low bits of `value`.
class TcpSocketOptions {
 public:
  static constexpr U32 optionTxTtlBit = 1;
  static constexpr U32 optionTxDsBit = 2;
  static constexpr U32 optionRxMinTtlBit = 4;
  static constexpr U32 optionMd5AuthBit = 8;
  static constexpr U32 max = 0xf;
  // The empty and the full set, and each flag alone.
  static TcpSocketOptions const none;
  static TcpSocketOptions const all;
  static TcpSocketOptions const txTtl;
  static TcpSocketOptions const txDs;
  static TcpSocketOptions const rxMinTtl;
  static TcpSocketOptions const md5Auth;

  constexpr TcpSocketOptions() noexcept = default;
  // Above 0xf: RangeException "TcpSocketOptions::value > 0xf not allowed".
  constexpr explicit TcpSocketOptions(U32 v) : value_(checked(v)) {}

  constexpr U32 value() const noexcept { return value_; }
  constexpr void valueIs(U32 v) { value_ = checked(v); }
  constexpr bool optionTxTtl() const noexcept { return value_ & optionTxTtlBit; }
  constexpr void optionTxTtlIs(bool on) noexcept { bitIs(optionTxTtlBit, on); }
  constexpr bool optionTxDs() const noexcept { return value_ & optionTxDsBit; }
  constexpr void optionTxDsIs(bool on) noexcept { bitIs(optionTxDsBit, on); }
  constexpr bool optionRxMinTtl() const noexcept { return value_ & optionRxMinTtlBit; }
  constexpr void optionRxMinTtlIs(bool on) noexcept { bitIs(optionRxMinTtlBit, on); }
  constexpr bool optionMd5Auth() const noexcept { return value_ & optionMd5AuthBit; }
  constexpr void optionMd5AuthIs(bool on) noexcept { bitIs(optionMd5AuthBit, on); }
  constexpr U32 hash() const noexcept { return value_; }

  friend constexpr bool operator==(TcpSocketOptions, TcpSocketOptions) noexcept = default;
  friend constexpr auto operator<=>(TcpSocketOptions, TcpSocketOptions) noexcept = default;

 private:
  static constexpr U32 checked(U32 v) {
    if (v > max) throwRangeException("TcpSocketOptions::value > 0xf not allowed");
    return v;
  }
  constexpr void bitIs(U32 bit, bool on) noexcept { value_ = on ? value_ | bit : value_ & ~bit; }
  U32 value_ = 0;
};

inline constexpr TcpSocketOptions TcpSocketOptions::none{0};
inline constexpr TcpSocketOptions TcpSocketOptions::all{max};
inline constexpr TcpSocketOptions TcpSocketOptions::txTtl{optionTxTtlBit};
inline constexpr TcpSocketOptions TcpSocketOptions::txDs{optionTxDsBit};
inline constexpr TcpSocketOptions TcpSocketOptions::rxMinTtl{optionRxMinTtlBit};
inline constexpr TcpSocketOptions TcpSocketOptions::md5Auth{optionMd5AuthBit};

// Value('Orvan::TcpSocketOptions', ** {'optionTxTtl': True, ..., 'value': 1})
Kel::String8 valueToStrep(TcpSocketOptions o);
std::ostream& operator<<(std::ostream& os, TcpSocketOptions o);

// What client and server share. A setter stores and notifies only on a change.
class TcpConfigBase : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId {
    networkNamespaceId = Kel::firstAttributeId,
    retryIntervalId,
    timeoutId,
    maxRetriesId,
    optionsId,
    txTtlId,
    txDsId,
    rxMinTtlId,
    md5AuthId,
    lastAttrId = md5AuthId
  };
  class NotifieeConst : public Kel::NotifieeOf<TcpConfigBase, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onNetworkNamespace() {}
    virtual void onRetryInterval() {}
    virtual void onTimeout() {}
    virtual void onMaxRetries() {}
    virtual void onOptions() {}
    virtual void onTxTtl() {}
    virtual void onTxDs() {}
    virtual void onRxMinTtl() {}
    virtual void onMd5Auth(IpGenAddrWithMask const&) {}
    virtual void onMd5AuthkelImmediate() {}
    virtual void onMd5Auth() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    TcpConfigBase* notifier() const { return const_cast<TcpConfigBase*>(NotifieeConst::notifier()); }
  };

  using Md5AuthColl = Kel::ValueColl<IpGenAddrWithMask, Kel::String8>;

  NamespaceName const& networkNamespace() const noexcept { return networkNamespace_; }
  virtual void networkNamespaceIs(NamespaceName const& v);
  U32 retryInterval() const noexcept { return retryInterval_; }
  virtual void retryIntervalIs(U32 v);
  U32 timeout() const noexcept { return timeout_; }
  virtual void timeoutIs(U32 v);
  U32 maxRetries() const noexcept { return maxRetries_; }
  virtual void maxRetriesIs(U32 v);
  TcpSocketOptions options() const noexcept { return options_; }
  virtual void optionsIs(TcpSocketOptions v);
  IpTtl txTtl() const noexcept { return txTtl_; }
  virtual void txTtlIs(IpTtl v);
  IpDscp txDs() const noexcept { return txDs_; }
  virtual void txDsIs(IpDscp v);
  IpTtl rxMinTtl() const noexcept { return rxMinTtl_; }
  virtual void rxMinTtlIs(IpTtl v);

  // The key text of a peer address or prefix; the empty text when there is none.
  Kel::String8 md5Auth(IpGenAddrWithMask const& k) const { return md5Auth_.get(k); }
  // The stored text, or null when there is no entry (an empty text is an entry).
  Kel::String8 const* md5AuthFind(IpGenAddrWithMask const& k) const { return md5Auth_.find(k); }
  // Each removal returns the removed text, the empty text when there was no entry.
  virtual Kel::String8 md5AuthDel(IpGenAddrWithMask const& k);
  virtual Kel::String8 md5AuthDel(Md5AuthColl::Iterator const& it);
  virtual void md5AuthNotify(IpGenAddrWithMask const& k);
  // Inserts or replaces; an equal text is no change.
  virtual void md5AuthIs(IpGenAddrWithMask const& k, Kel::String8 const& v);
  // Entry by entry through md5AuthDel(iterator): one notification per entry.
  void md5AuthDelAll();
  U32 md5Auths() const noexcept { return md5Auth_.size(); }
  Md5AuthColl::Iterator md5AuthIter() const noexcept { return md5Auth_.begin(); }

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpConfigBase();
  // Drops the keys without notification.
  ~TcpConfigBase() override = default;

 private:
  friend Kel::Ptr<TcpConfigBase> tcpConfigBaseFactory();

  NamespaceName networkNamespace_;
  U32 retryInterval_ = 1;
  U32 timeout_ = 0;
  U32 maxRetries_ = 5;
  TcpSocketOptions options_;
  IpTtl txTtl_;
  IpDscp txDs_ = IpDscp::ipDscpCS0;
  IpTtl rxMinTtl_;
  Md5AuthColl md5Auth_{*this, md5AuthId, [this](IpGenAddrWithMask const& k) { md5AuthNotify(k); }};
};

class TcpClientConfig : public TcpConfigBase {
 public:
  enum AttrId : Kel::AttributeId {
    serverIpAddrId = TcpConfigBase::lastAttrId + 1,
    serverPortId,
    clientIpAddrId,
    exponentialBackoffRetriesId,
    kernelTcpTimeoutId
  };
  // Delivered only to observers that implement this interface.
  class NotifieeConst : public Kel::NotifieeOf<TcpClientConfig, TcpConfigBase::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onClientIpAddr() {}
    virtual void onExponentialBackoffRetries() {}
    virtual void onKernelTcpTimeout() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    TcpClientConfig* notifier() const { return const_cast<TcpClientConfig*>(NotifieeConst::notifier()); }
  };

  IpGenAddr const& serverIpAddr() const noexcept { return serverIpAddr_; }
  Port serverPort() const noexcept { return serverPort_; }
  IpGenAddr const& clientIpAddr() const noexcept { return clientIpAddr_; }
  virtual void clientIpAddrIs(IpGenAddr const& v);
  U32 exponentialBackoffRetries() const noexcept { return exponentialBackoffRetries_; }
  virtual void exponentialBackoffRetriesIs(U32 v);
  U32 kernelTcpTimeout() const noexcept { return kernelTcpTimeout_; }
  virtual void kernelTcpTimeoutIs(U32 v);

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpClientConfig(IpGenAddr const& serverIpAddr, Port serverPort);
  ~TcpClientConfig() override = default;

 private:
  friend Kel::Ptr<TcpClientConfig> tcpClientConfigFactory(IpGenAddr const&, Port);

  IpGenAddr const serverIpAddr_;
  Port const serverPort_;
  IpGenAddr clientIpAddr_;
  U32 exponentialBackoffRetries_ = 0;
  U32 kernelTcpTimeout_ = 20;
};

class TcpServerConfig : public TcpConfigBase {
 public:
  enum AttrId : Kel::AttributeId { listenIpAddrId = TcpConfigBase::lastAttrId + 1, listenPortId };
  using NotifieeConst = TcpConfigBase::NotifieeConst;
  using Notifiee = TcpConfigBase::Notifiee;

  IpGenAddr const& listenIpAddr() const noexcept { return listenIpAddr_; }
  Port listenPort() const noexcept { return listenPort_; }

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpServerConfig(IpGenAddr const& listenIpAddr, Port listenPort);
  ~TcpServerConfig() override = default;

 private:
  friend Kel::Ptr<TcpServerConfig> tcpServerConfigFactory(IpGenAddr const&, Port);

  IpGenAddr const listenIpAddr_;
  Port const listenPort_;
};

// New, unnamed entities with the defaults.
Kel::Ptr<TcpConfigBase> tcpConfigBaseFactory();
Kel::Ptr<TcpClientConfig> tcpClientConfigFactory(IpGenAddr const& serverIpAddr, Port serverPort);
Kel::Ptr<TcpServerConfig> tcpServerConfigFactory(IpGenAddr const& listenIpAddr, Port listenPort);

}  // namespace Orvan
