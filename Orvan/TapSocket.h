#pragma once
// A tap device opened through /dev/net/tun, and its packet form that reads and writes whole
// Ethernet frames (plain reads and vectored writes instead of socket calls). The device
// lives as long as the socket's descriptor: closing it removes a device the socket made.
#include <Orvan/PktSocket.h>

namespace Orvan {

class TapSocket : public PktSocket {
 public:
  // Recorded only: every type opens an Ethernet tap device whose frames carry no
  // packet-information prefix.
  enum Type : U8 { typeTap = 0, typeTun = 1 };

  // A name longer than 15 bytes, which the kernel would cut to another device's name, is
  // refused first: Kel::ErrnoException(EINVAL, "interface name longer than 15 bytes: '<name>'").
  // Other failures throw Kel::InternalException naming what failed, with a hint. Nothing
  // stays open.
  TapSocket(Kel::String8 const& name, Type type);
  Type type() const noexcept { return type_; }

 protected:
  ~TapSocket() override;

 private:
  Type type_;
};

class TapPktSocket : public TapSocket {
 public:
  TapPktSocket(Kel::String8 const& name, Type type);

  // A read of one frame; flags are not used.
  int recvfrom(int fd, void* buf, U32 len, int flags, sockaddr* from, U32* fromlen) override;
  // Writes the packet's segments as one frame. The inherited two-argument sendmsg stays a
  // socket call and fails on a tap descriptor.
  using TapSocket::sendmsg;
  virtual int sendmsg(Pkt::Ptr const& pkt);

 protected:
  ~TapPktSocket() override = default;
};

}  // namespace Orvan
