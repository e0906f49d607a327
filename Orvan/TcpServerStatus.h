#pragma once
// Where the TCP server state machine reports whether it listens, and hands accepted
// connections over: a queue of TcpConnSocket values keyed by a U32 index, which the owner
// empties with getConnSocket(). A queued socket stays open until its entry goes.
#include <Kel/Entity.h>
#include <Kel/LinkQueue.h>
#include <Orvan/TcpClientStatus.h>

namespace Orvan {

class TcpServerStatus : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId {
    listeningId = Kel::firstAttributeId,
    reasonId,
    serverStartTimesId,
    serverTimedOutTimesId,
    connSocketMetadataId,
    connSocketId,
    connSocketCountId,
    getConnSocketId
  };
  // {headIndex, nextIndex}: the index of the first entry (nextIndex while empty) and the
  // index the next enqueue assigns.
  using ConnSocketMetadata = Kel::LinkQueueMetadata;
  using ConnSocketQueue = Kel::LinkQueue<TcpConnSocket>;

  class NotifieeConst : public Kel::NotifieeOf<TcpServerStatus, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onListening() {}
    virtual void onReason() {}
    virtual void onServerStartTimes() {}
    virtual void onServerTimedOutTimes() {}
    virtual void onConnSocketMetadata() {}
    virtual void onConnSocket(U32) {}
    virtual void onConnSocketkelImmediate() {}
    virtual void onConnSocket() {}
    virtual void onConnSocketCount() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    TcpServerStatus* notifier() const { return const_cast<TcpServerStatus*>(NotifieeConst::notifier()); }
  };

  // Setters and increments notify only on a change; increments wrap and return the new value.
  bool listening() const noexcept { return listening_; }
  virtual void listeningIs(bool v);
  Kel::String8 const& reason() const noexcept { return reason_; }
  virtual void reasonIs(Kel::String8 const& v);
  U32 serverStartTimes() const noexcept { return serverStartTimes_; }
  virtual U32 serverStartTimesInc(U32 n);
  virtual void serverStartTimesIs(U32 v);
  U32 serverTimedOutTimes() const noexcept { return serverTimedOutTimes_; }
  virtual U32 serverTimedOutTimesInc(U32 n);
  virtual void serverTimedOutTimesIs(U32 v);
  // Sockets queued since creation; taking entries out leaves it.
  U32 connSocketCount() const noexcept { return connSocketCount_; }
  virtual U32 connSocketCountInc(U32 n);
  virtual void connSocketCountIs(U32 v);

  ConnSocketMetadata connSocketMetadata() const noexcept { return connSocket_.metadata(); }
  // Stores and notifies every time, changed or not: it serves the queue's replication.
  void connSocketMetadataIs(ConnSocketMetadata m);

  // The queue. Each insertion or removal notifies onConnSocket(index); a missing entry reads
  // as the empty TcpConnSocket. "linkqueue index space full" (RangeException) when the next
  // index would run into the head.
  TcpConnSocket connSocket(U32 index) const { return connSocket_.get(index); }
  virtual TcpConnSocket connSocketDel(U32 index);
  virtual TcpConnSocket connSocketDel(ConnSocketQueue::Iterator const& it);
  virtual void connSocketNotify(U32 index);
  virtual void connSocketEnq(TcpConnSocket const& v);
  virtual TcpConnSocket connSocketDeq();
  virtual void connSocketIs(U32 index, TcpConnSocket const& v);
  // Entry by entry from the head, each notified.
  void connSocketDelAll();
  U32 connSockets() const noexcept { return connSocket_.size(); }
  ConnSocketQueue::Iterator connSocketIter() const noexcept { return connSocket_.begin(); }
  // The owner's way to take the first accepted socket.
  TcpConnSocket getConnSocket();

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpServerStatus() = default;
  // Releases the remaining entries, and their TcpFds, without notification.
  ~TcpServerStatus() override = default;

 private:
  friend Kel::Ptr<TcpServerStatus> tcpServerStatusFactory();
  U32 counterIs(U32& field, U32 v, AttrId id, void (NotifieeConst::*cb)());

  bool listening_ = false;
  Kel::String8 reason_;
  U32 serverStartTimes_ = 0;
  U32 serverTimedOutTimes_ = 0;
  ConnSocketQueue connSocket_{this, [this](U32 index) { connSocketNotify(index); }};
  U32 connSocketCount_ = 0;
};

Kel::Ptr<TcpServerStatus> tcpServerStatusFactory();

}  // namespace Orvan
