/*
 * Keeps the receive settings that Ethernet device modules share. Most setters store a value and
 * tell observers only when it changed. Changing maxRxPktData also resizes the shared buffers of
 * the global packet manager, so that one attribute has an effect beyond this module.
 */
#include <Orvan/EthDevPamBase.h>

#include <Kel/Trace.h>

#include <algorithm>

namespace Orvan {

namespace {

Kel::TraceHandle const trace("EthDevPam");
char const* const who = "<unknown>";

Kel::TypeInfo const ethDevPamBaseType("Orvan::EthDevPamBase", &Pam::typeInfo(),
                                      {{"ethProtocol", EthDevPamBase::ethProtocolId},
                                       {"listenAddr", EthDevPamBase::listenAddrId},
                                       {"filterProgram", EthDevPamBase::filterProgramId},
                                       {"maxRxPktData", EthDevPamBase::maxRxPktDataId}});

}  // namespace

Kel::TypeInfo const& EthDevPamBase::typeInfo() { return ethDevPamBaseType; }
Kel::TypeInfo const& EthDevPamBase::fwkType() const { return ethDevPamBaseType; }

EthDevPamBase::EthDevPamBase(Kel::Name const& name) : Pam(name) {}

void EthDevPamBase::ethProtocolIs(U16 p) { attrNotifyIs(ethProtocol_, p, ethProtocolId, &NotifieeConst::onEthProtocol); }
void EthDevPamBase::listenAddrIs(EthAddr const& a) {
  attrNotifyIs(listenAddr_, a, listenAddrId, &NotifieeConst::onListenAddr);
}
void EthDevPamBase::filterProgramIs(SockFilterProgram const& p) {
  if (filterProgramStored(p)) filterProgramNotify();
}

void EthDevPamBase::maxRxPktDataIs(U32 n) {
  // An unchanged value stops here, so neither the packet manager nor the observers hear of it.
  if (!attrIs(maxRxPktData_, n)) return;
  // Resized before the notification, so observers that react by receiving already find the new
  // buffer size.
  handleMaxRxPktData();
  notify(maxRxPktDataId, &NotifieeConst::onMaxRxPktData);
}

// The sum saturates instead of wrapping: a maxRxPktData_ of 0xFFFFFFFF gives 0xFFFFFFFF, not a
// tiny buffer.
U32 EthDevPamBase::rxBufferSize() const noexcept {
  return maxRxPktData_ > ~U32(0) - rxHeadRoom ? ~U32(0) : maxRxPktData_ + rxHeadRoom;
}

// Never below the manager's own default: a module's small frames must not shrink what every
// other receive path of the process gets.
void EthDevPamBase::handleMaxRxPktData() {
  KTRACE(trace, 3, who, "Changing maxRxPktData to " << maxRxPktData_);
  Kel::Ptr<Pkt::Manager> const& manager = globalPktManager();
  // The latest change decides the size, even when another module asked for more; IpSocketPam
  // therefore raises the minimum on its own packet.
  U32 const size = std::max(rxBufferSize(), Pkt::Manager::defaultSharedBufferSize);
  KTRACE(trace, 3, who, "Changing the packet manager buffer size from " << manager->sharedBufferSize() << " to " << size);
  manager->sharedBufferSizeIs(size);
}

}  // namespace Orvan
