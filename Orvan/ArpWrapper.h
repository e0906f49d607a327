#pragma once
// ARP for IPv4 over Ethernet (RFC 826 with 6-byte hardware and 4-byte protocol addresses).
#include <Kel/Assert.h>
#include <Orvan/EthAddr.h>
#include <Orvan/HdrWrapper.h>
#include <Orvan/IpAddr.h>

namespace Orvan {

// A plain record: its wrapper reads and writes the fields.
struct EthArpIpHdr : public Kel::NrcPtrInterface {
  ORVAN_HDR_UNIT(EthArpIpHdr)
  NetU16 hardwareAddrSpace;
  NetU16 protocolAddrSpace;
  U8 hardwareAddrLen = 0;
  U8 protocolAddrLen = 0;
  NetU16 opcode;
  EthAddr senderEthAddr;
  IpAddr senderIpAddr;
  EthAddr targetEthAddr;
  IpAddr targetIpAddr;
};
ORVAN_HDR_SIZE(EthArpIpHdr, 28);

class EthArpIpHdrWrapper : public HdrWrapper<EthArpIpHdr> {
 public:
  static constexpr U16 opcodeRequest = 1;
  static constexpr U16 opcodeReply = 2;

  using HdrWrapper::HdrWrapper;

  static constexpr U16 hardwareAddrSpaceEthernet() noexcept { return 1; }
  U16 hardwareAddrSpace() const noexcept { return header_->hardwareAddrSpace.value(); }
  void hardwareAddrSpaceIs(U16 v) noexcept { header_->hardwareAddrSpace.valueIs(v); }
  U16 protocolAddrSpace() const noexcept { return header_->protocolAddrSpace.value(); }
  void protocolAddrSpaceIs(U16 v) noexcept { header_->protocolAddrSpace.valueIs(v); }
  U8 hardwareAddrLen() const noexcept { return header_->hardwareAddrLen; }
  void hardwareAddrLenIs(U8 v) noexcept { header_->hardwareAddrLen = v; }
  U8 protocolAddrLen() const noexcept { return header_->protocolAddrLen; }
  void protocolAddrLenIs(U8 v) noexcept { header_->protocolAddrLen = v; }
  // A received opcode is returned as it is, whatever it holds.
  U16 opcode() const noexcept { return header_->opcode.value(); }
  // Request or reply only.
  void opcodeIs(U16 v) noexcept {
    if (v != opcodeRequest && v != opcodeReply) KEL_ASSERT(false && "Invalid opcode value");
    header_->opcode.valueIs(v);
  }
  EthAddr senderEthAddr() const noexcept { return header_->senderEthAddr; }
  void senderEthAddrIs(EthAddr const& a) noexcept { header_->senderEthAddr = a; }
  IpAddr senderIpAddr() const noexcept { return header_->senderIpAddr; }
  void senderIpAddrIs(IpAddr a) noexcept { header_->senderIpAddr = a; }
  EthAddr targetEthAddr() const noexcept { return header_->targetEthAddr; }
  void targetEthAddrIs(EthAddr const& a) noexcept { header_->targetEthAddr = a; }
  IpAddr targetIpAddr() const noexcept { return header_->targetIpAddr; }
  void targetIpAddrIs(IpAddr a) noexcept { header_->targetIpAddr = a; }

  // Ethernet/IPv4 ARP: lengths 6 and 4, spaces Ethernet and 0x0800. The opcode is not looked at.
  bool valid() const noexcept {
    return hardwareAddrLen() == EthAddr::size && protocolAddrLen() == IpAddr::size &&
           hardwareAddrSpace() == hardwareAddrSpaceEthernet() && protocolAddrSpace() == 0x0800;
  }
};

Kel::Ptr<EthArpIpHdrWrapper> ethArpIpHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
