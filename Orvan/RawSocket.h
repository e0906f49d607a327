#pragma once
// Raw packet sockets on top of the packet socket: a raw IPv4 socket for one IP protocol, and a
// link-layer socket bound to one Ethernet device that receives that device's IPv4 frames.
// Both are non-blocking from construction; a constructor that throws leaves nothing open.
//
// Interface names are handed to the kernel only when they fit its field with their
// terminating zero: the kernel would otherwise cut them and act on another device.
#include <Orvan/IpAddr.h>
#include <Orvan/PktSocket.h>
#include <Orvan/Protocol.h>

#include <Kel/Entity.h>

namespace Orvan {

class RawSocket : public PktSocket {
 public:
  class Manager;

  RawSocket(Kel::String8 const& name, Protocol protocol) : PktSocket(name), protocol_(protocol) {}
  Protocol protocol() const noexcept { return protocol_; }

  // The kernel's figures; it may double or limit what was asked.
  int sendBufSize() const;
  int recvBufSize() const;
  int setSendBufSize(U32 bytes);
  int setRecvBufSize(U32 bytes);

  using PktSocket::sendPkt;
  // To dst, port 0. "Try again" is a negative result; any other failure throws.
  virtual int sendPkt(Pkt::Ptr const& pkt, IpAddr dst);

 protected:
  ~RawSocket() override = default;

 private:
  Protocol protocol_;
};

class IpSocket : public RawSocket {
 public:
  using Options = U32;
  // The sender supplies the IP header (IP_HDRINCL); no other bit has an effect.
  static constexpr Options optionHeaderIncluded = 1;

  IpSocket(Kel::String8 const& name, Protocol protocol, Options options);

  Kel::String8 const& device() const noexcept { return device_; }
  // Binds the socket to the device; device() holds the name even when that fails.
  void deviceIs(Kel::String8 const& name);
  void bind(IpAddr addr);
  U32 ipProtocol() const noexcept { return ipProtocol_; }
  Options options() const noexcept { return options_; }

 protected:
  ~IpSocket() override = default;

 private:
  Kel::String8 device_;
  U32 ipProtocol_;
  Options options_;
};

class EthSocket : public RawSocket {
 public:
  EthSocket(Kel::String8 const& name, Kel::String8 const& device, Protocol protocol);

  int ifIndex() const noexcept { return ifIndex_; }
  Kel::String8 const& device() const noexcept { return device_; }

 protected:
  ~EthSocket() override = default;

 private:
  int ifIndex_ = 0;
  Kel::String8 device_;
};

// A plain maker of both kinds; it keeps no record of them, and they outlive it freely.
class RawSocket::Manager : public Kel::Entity {
 public:
  explicit Manager(Kel::Name const& name) : Entity(name) {}
  Kel::Ptr<IpSocket> newIpSocket(Kel::String8 const& name, Protocol protocol, IpSocket::Options options) const {
    return Kel::Ptr<IpSocket>(new IpSocket(name, protocol, options));
  }
  Kel::Ptr<EthSocket> newEthSocket(Kel::String8 const& name, Kel::String8 const& device, Protocol protocol) const {
    return Kel::Ptr<EthSocket>(new EthSocket(name, device, protocol));
  }
  Kel::TypeInfo const& fwkType() const override;

 protected:
  ~Manager() override;
};

// A new manager named "RawSocket::Manager" on every call.
Kel::Ptr<RawSocket::Manager> RawSocketManagerFactory();

}  // namespace Orvan
