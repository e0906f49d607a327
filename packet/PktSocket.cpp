#include <Orvan/PktSocket.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Trace.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Orvan {

namespace {

// Datagram, raw and sequenced-packet sockets deliver records, and an empty one is a record
// like any other. A stream, a pipe or a tap device read 0 bytes only at an end or a fault.
bool deliversRecords(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type != SOCK_STREAM;
}

Kel::TraceHandle const& trace() {
  static Kel::TraceHandle const* const th = new Kel::TraceHandle("PktSocket");
  return *th;
}

}  // namespace

PktSocket::PktSocket(Kel::String8 const& name)
    : fileDescriptor_(new Kel::FileDescriptor(name)), manager_(globalPktManager()) {}

PktSocket::~PktSocket() { descriptorIs(-1); }

void PktSocket::descriptorIs(int fd) {
  int const old = fileDescriptor_->descriptor();
  if (old != -1) ::close(old);
  fileDescriptor_->descriptorIs(fd);
  emptyReadIsDatagram_ = fd != -1 && deliversRecords(fd);
}

int PktSocket::sendmsg(Pkt::Ptr const& pkt, sockaddr_in const& dst) {
  sockaddr_in to = dst;
  to.sin_family = AF_INET;
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = pkt->ioVec();
  msg.msg_iovlen = pkt->numIovecs();
  int r;
  do {
    r = int(::sendmsg(descriptor(), &msg, 0));
  } while (r < 0 && errno == EINTR);
  return r;
}

int PktSocket::sendPkt(Pkt::Ptr const& pkt, sockaddr_in const& dst) {
  int const r = sendmsg(pkt, dst);
  if (r >= 0) return r;
  int const e = errno;
  if (e == EAGAIN) return r;
  std::fprintf(stderr, "error sending pkt:%d %s\n", e, std::strerror(e));
  throw Kel::ErrnoException(e, "");
}

int PktSocket::recvfrom(int fd, void* buf, U32 len, int flags, sockaddr* from, U32* fromlen) {
  return int(::recvfrom(fd, buf, len, flags, from, fromlen));
}

Pkt::Ptr PktSocket::recvPkt(sockaddr_in* from) {
  Pkt::Ptr pkt = manager_->newPkt();
  if (!pkt) throw Kel::MemoryException("Unable to allocate Pkt");
  U32 const size = pkt->maxSharedData();
  KEL_ASSERT(fileDescriptor_->nonBlocking());
  // On a record socket the call gives the datagram's whole length, so that one larger than
  // the packet is seen; on a stream the same flag would throw bytes away.
  int const flags = emptyReadIsDatagram_ ? MSG_TRUNC : 0;
  for (;;) {
    pkt->newSharedHeadData(size);
    int r;
    do {
      U32 fromlen = sizeof(sockaddr_in);
      r = recvfrom(descriptor(), pkt->front(), size, flags, reinterpret_cast<sockaddr*>(from), &fromlen);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      int const e = errno;
      if (e == EAGAIN) return Pkt::Ptr();
      std::fprintf(stderr, " error is  %d%s\n", e, std::strerror(e));
      throw Kel::ErrnoException(e, "");
    }
    if (r == 0 && !emptyReadIsDatagram_) throw Kel::InternalException("read from tap socket returned 0");
    if (U32(r) <= size) {
      pkt->delSharedTailData(size - U32(r));
      return pkt;
    }
    // Its tail is lost: not a packet to hand on as if it were whole.
    ++oversizedDatagrams_;
    KTRACE(trace(), 1, fileDescriptor_->name().c_str(),
           "dropped a datagram of " << r << " bytes, larger than the packet's " << size);
    pkt->resetSharedData();
  }
}

}  // namespace Orvan
