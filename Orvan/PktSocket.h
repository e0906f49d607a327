#pragma once
// A small synchronous wrapper around one kernel descriptor that receives whole datagrams or
// frames into new packets and sends a packet's segments in one scatter-gather call. It is not
// an event-loop object: the caller decides when to call it, and may have the loop watch its
// descriptor entity.
//
// Run-time send and receive calls never throw for "try again": a send gives the negative
// result, a receive gives null. Interrupted calls are retried. On a datagram descriptor a
// zero-length datagram is a packet of 0 bytes, since any peer can send one; on anything
// else (a tap device, a stream) a read of 0 bytes is a fault and throws.
#include <Orvan/Pkt.h>

#include <Kel/Activity.h>
#include <Kel/Ptr.h>
#include <Kel/String8.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace Orvan {

class PktSocket : public Kel::PtrInterface {
 public:
  using Ptr = Kel::Ptr<PktSocket>;

  explicit PktSocket(Kel::String8 const& name);

  Kel::Ptr<Kel::FileDescriptor> const& fileDescriptor() const noexcept { return fileDescriptor_; }
  int descriptor() const noexcept { return fileDescriptor_->descriptor(); }
  // Closes the current descriptor, if any, and takes fd (-1 for none).
  void descriptorIs(int fd);

  virtual int sendPkt(Pkt::Ptr const& pkt, sockaddr_in const& dst);
  // One datagram or frame in a new packet; null when nothing is waiting. The descriptor must
  // be non-blocking. A datagram larger than the packet's buffer is dropped, traced at level 1
  // and counted, and the next one is received instead.
  virtual Pkt::Ptr recvPkt(sockaddr_in* from);
  U64 oversizedDatagrams() const noexcept { return oversizedDatagrams_; }
  virtual int recvfrom(int fd, void* buf, U32 len, int flags, sockaddr* from, U32* fromlen);
  virtual int sendmsg(Pkt::Ptr const& pkt, sockaddr_in const& dst);

 protected:
  ~PktSocket() override;

 private:
  Kel::Ptr<Kel::FileDescriptor> fileDescriptor_;
  Kel::Ptr<Pkt::Manager> manager_;
  bool emptyReadIsDatagram_ = false;
  U64 oversizedDatagrams_ = 0;
};

}  // namespace Orvan
