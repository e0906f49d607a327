#pragma once
// What the Ethernet-device modules have in common: the EtherType, the multicast address they
// listen to, the socket filter and the largest frame they receive. Orvan/EthDevPam.h says how
// the modules use them.
#include <Kel/Activity.h>
#include <Orvan/EthAddr.h>
#include <Orvan/EthDevPamTypes.h>
#include <Orvan/Pam.h>

namespace Orvan {

// What the Ethernet-device modules have in common.
class EthDevPamBase : public Pam {
 public:
  enum AttrId : Kel::AttributeId {
    ethProtocolId = Pam::endAttributeId,
    listenAddrId,
    filterProgramId,
    maxRxPktDataId,
  };
  static constexpr Kel::AttributeId endAttributeId = maxRxPktDataId + 1;
  static constexpr U32 defaultMaxRxPktData = 1518;
  // Free in front of a received frame: room to put a tag or a header in front without a copy.
  static constexpr U32 rxHeadRoom = 18;

  class NotifieeConst : public Kel::NotifieeOf<EthDevPamBase, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onEthProtocol() {}
    virtual void onListenAddr() {}
    virtual void onFilterProgram() {}
    virtual void onMaxRxPktData() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    EthDevPamBase* notifier() const { return const_cast<EthDevPamBase*>(NotifieeConst::notifier()); }
  };

  // Host byte order; read at enable (the bind protocol) and by every common-socket transmit.
  U16 ethProtocol() const noexcept { return ethProtocol_; }
  virtual void ethProtocolIs(U16 p);
  // The multicast group joined on the device; all zero is none.
  EthAddr const& listenAddr() const noexcept { return listenAddr_; }
  virtual void listenAddrIs(EthAddr const& a);
  // len 0: no filter.
  SockFilterProgram filterProgram() const noexcept { return filterProgram_; }
  virtual void filterProgramIs(SockFilterProgram const& p);
  // The largest frame received whole; runs handleMaxRxPktData on a change.
  U32 maxRxPktData() const noexcept { return maxRxPktData_; }
  virtual void maxRxPktDataIs(U32 n);
  void handleMaxRxPktData();
  // The shared buffer one receive needs: maxRxPktData + rxHeadRoom.
  U32 rxBufferSize() const noexcept;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit EthDevPamBase(Kel::Name const& name);
  ~EthDevPamBase() override = default;
  // For an override of filterProgramIs with a handler between the store and the notification.
  bool filterProgramStored(SockFilterProgram const& p) { return attrIs(filterProgram_, p); }
  void filterProgramNotify() { notify(filterProgramId, &NotifieeConst::onFilterProgram); }

 private:
  U16 ethProtocol_ = 0;
  EthAddr listenAddr_;
  SockFilterProgram filterProgram_;
  U32 maxRxPktData_ = defaultMaxRxPktData;
};

}  // namespace Orvan
