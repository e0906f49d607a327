#pragma once
// Where the TCP client state machine reports its connection, and hands the connected socket
// over: TcpClientStatus, with TcpConnSocket, the value that describes one connected socket
// (here and in the server's queue), and socketConnected, which builds it for a client.
#include <Kel/Entity.h>
#include <Kel/Ptr.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/IpGenAddr.h>
#include <Orvan/TcpFd.h>
#include <Orvan/ValueType.h>

#include <iosfwd>

namespace Orvan {

// A connected socket and its two ends. Copies share the TcpFd, which stays open while any
// holder keeps it. For a client the source is the local end; for an accepted socket the
// source is the remote peer. Without fd there is no socket.
class TcpConnSocket {
 public:
  TcpConnSocket() = default;
  TcpConnSocket(Kel::Ptr<TcpFd> const& fd, IpGenAddr const& srcIpAddr, Port srcPort, IpGenAddr const& dstIpAddr,
                Port dstPort)
      : fd_(fd), srcIpAddr_(srcIpAddr), srcPort_(srcPort), dstIpAddr_(dstIpAddr), dstPort_(dstPort) {}

  Kel::Ptr<TcpFd> const& fd() const noexcept { return fd_; }
  void fdIs(Kel::Ptr<TcpFd> const& fd) noexcept { fd_ = fd; }
  IpGenAddr const& srcIpAddr() const noexcept { return srcIpAddr_; }
  void srcIpAddrIs(IpGenAddr const& a) noexcept { srcIpAddr_ = a; }
  Port srcPort() const noexcept { return srcPort_; }
  void srcPortIs(Port p) noexcept { srcPort_ = p; }
  IpGenAddr const& dstIpAddr() const noexcept { return dstIpAddr_; }
  void dstIpAddrIs(IpGenAddr const& a) noexcept { dstIpAddr_ = a; }
  Port dstPort() const noexcept { return dstPort_; }
  void dstPortIs(Port p) noexcept { dstPort_ = p; }

  // The same TcpFd object (not descriptor number), family and bytes of both addresses, ports.
  bool operator==(TcpConnSocket const& o) const noexcept {
    return fd_ == o.fd_ && srcIpAddr_ == o.srcIpAddr_ && srcPort_.value() == o.srcPort_.value() &&
           dstIpAddr_ == o.dstIpAddr_ && dstPort_.value() == o.dstPort_.value();
  }
  bool operator!=(TcpConnSocket const& o) const noexcept { return !(*this == o); }

 private:
  Kel::Ptr<TcpFd> fd_;
  IpGenAddr srcIpAddr_;
  Port srcPort_;
  IpGenAddr dstIpAddr_;
  Port dstPort_;
};

// Value('Orvan::TcpConnSocket', ** {'fd': 0x..., 'srcIpAddr': ..., 'srcPort': ..., ...})
Kel::String8 valueToStrep(TcpConnSocket const& s);
std::ostream& operator<<(std::ostream& os, TcpConnSocket const& s);

class TcpClientStatus : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId {
    reasonId = Kel::firstAttributeId,
    connectionAttemptCountId,
    connectionErrorCountId,
    connectionSuccessCountId,
    connectionStatusId,
    retryTimerNextId,
    retryTimerIntervalId,
    connSocketId,
    resetConnSocketId
  };
  enum class ConnectionStatus : U32 { idle = 0, failed = 1, connecting = 2, connected = 3, timedout = 4 };
  ORVAN_NESTED_ENUM(ConnectionStatus, "TcpClientStatus::ConnectionStatus", {"idle", 0}, {"failed", 1},
                    {"connecting", 2}, {"connected", 3}, {"timedout", 4})

  class NotifieeConst : public Kel::NotifieeOf<TcpClientStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onReason() {}
    virtual void onConnectionAttemptCount() {}
    virtual void onConnectionErrorCount() {}
    virtual void onConnectionSuccessCount() {}
    virtual void onConnectionStatus() {}
    virtual void onRetryTimerNext() {}
    virtual void onRetryTimerInterval() {}
    virtual void onConnSocket() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    TcpClientStatus* notifier() const { return const_cast<TcpClientStatus*>(NotifieeConst::notifier()); }
  };

  // Setters and increments notify only on a change; increments wrap and return the new value.
  Kel::String8 const& reason() const noexcept { return reason_; }
  virtual void reasonIs(Kel::String8 const& v);
  U32 connectionAttemptCount() const noexcept { return connectionAttemptCount_; }
  virtual U32 connectionAttemptCountInc(U32 n);
  virtual void connectionAttemptCountIs(U32 v);
  U32 connectionErrorCount() const noexcept { return connectionErrorCount_; }
  virtual U32 connectionErrorCountInc(U32 n);
  virtual void connectionErrorCountIs(U32 v);
  U32 connectionSuccessCount() const noexcept { return connectionSuccessCount_; }
  virtual U32 connectionSuccessCountInc(U32 n);
  virtual void connectionSuccessCountIs(U32 v);
  ConnectionStatus connectionStatus() const noexcept { return connectionStatus_; }
  virtual void connectionStatusIs(ConnectionStatus v);
  // Absolute time on the Kel::now() scale; +infinity while the retry timer is stopped.
  double retryTimerNext() const noexcept { return retryTimerNext_; }
  virtual void retryTimerNextIs(double const& v);
  U32 retryTimerInterval() const noexcept { return retryTimerInterval_; }
  virtual void retryTimerIntervalIs(U32 v);
  TcpConnSocket const& connSocket() const noexcept { return connSocket_; }
  virtual void connSocketIs(TcpConnSocket const& v);

  // A connected status lets its socket go (onConnSocket) and becomes idle
  // (onConnectionStatus), in that order; any other state is left as it is.
  void resetConnSocket();

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpClientStatus() = default;
  ~TcpClientStatus() override = default;

 private:
  friend Kel::Ptr<TcpClientStatus> tcpClientStatusFactory();
  U32 counterIs(U32& field, U32 v, AttrId id, void (NotifieeConst::*cb)());

  Kel::String8 reason_;
  U32 connectionAttemptCount_ = 0;
  U32 connectionErrorCount_ = 0;
  U32 connectionSuccessCount_ = 0;
  ConnectionStatus connectionStatus_ = ConnectionStatus::idle;
  double retryTimerNext_ = Kel::infinity;
  U32 retryTimerInterval_ = 0;
  TcpConnSocket connSocket_;
};

Kel::Ptr<TcpClientStatus> tcpClientStatusFactory();

// The connected client socket of fd toward dstIpAddr:dstPort, its source read with
// getsockname in the destination's family. A failed getsockname gives the empty value with
// errno kept. A destination of another family than ipv4 or ipv6 is a broken precondition.
TcpConnSocket socketConnected(Kel::Ptr<TcpFd> const& fd, IpGenAddr dstIpAddr, Port dstPort);

}  // namespace Orvan
