#pragma once
// A client's consistent, continuously updated view of the routing-netlink tables of one
// namespace: the state machine dumps the tables `netlinkGroups` selects (links, then
// addresses, then neighbours) on a dump socket while the kernel's events queue, unread, on a
// subscription socket joined before the first request; after the last reply it reads the
// events. Every data message, reply or event, goes to the client's callback in place.
//
// When events are lost (ENOBUFS) or a dump comes back interrupted, it drops the socket it
// reads and, `delayBeforeResync` later, reopens both and dumps again, ending with a cleanup
// stage in which the client removes what the new dump did not confirm. It interprets only
// the control messages and the dump-interrupted flag; it never stops the process on what the
// kernel sends, only on a client's broken precondition.
#include <Kel/Activity.h>
#include <Kel/Entity.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/ResyncHelper.h>
#include <Orvan/ValueType.h>

struct nlmsghdr;

namespace Orvan {

// The client derives each callback type and overrides `callback`; the bases stop the process.
class NetlinkMessageCallback : public Kel::Entity {
 public:
  explicit NetlinkMessageCallback(Kel::Name const& name) : Entity(name) {}
  // Every message that is no NLMSG_DONE, NLMSG_ERROR or NLMSG_NOOP and carries no
  // dump-interrupted flag. It lies in the receive buffer of the current activation and is
  // valid only for the call.
  virtual void callback(nlmsghdr* const& msg);
  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();
};

// The cleanup stage of a resync, and every firing of the cleanup clock.
class CleanupCallback : public Kel::Entity {
 public:
  explicit CleanupCallback(Kel::Name const& name) : Entity(name) {}
  virtual void callback();
  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();
};

// The client's partial resync state must go: a resync started over another one, or an
// interrupted dump.
class ClearResyncStateCallback : public Kel::Entity {
 public:
  explicit ClearResyncStateCallback(Kel::Name const& name) : Entity(name) {}
  virtual void callback();
  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();
};

class NetlinkNetNsSm;

// The resync and cleanup clocks of one state machine, which owns it. A clock fires once per
// scheduling; +infinity parks it.
class ResyncHelperSm : public ResyncHelper<ResyncHelperSm, NetlinkNetNsSm> {
 public:
  virtual void activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config);
  // Retires both clock reactors: nothing fires afterwards.
  virtual void kelDoZombieReactors(bool zombie);

  using ResyncHelper::cleanupClockDel;
  using ResyncHelper::cleanupClockIs;
  using ResyncHelper::resyncClockDel;
  using ResyncHelper::resyncClockIs;
  // The time each clock is set to: +infinity while parked.
  double resyncTime() const noexcept { return resyncClockTimeMin(); }
  double cleanupTime() const noexcept { return cleanupClockTimeMin(); }
  // Not counted: the state machine owns this object and clears it when it goes.
  NetlinkNetNsSm* netlinkSm() const noexcept { return owner(); }
  void netlinkSmIs(NetlinkNetNsSm* sm) noexcept { ownerIs(sm); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~ResyncHelperSm() override = default;

 private:
  friend ResyncHelper;
  using ResyncHelper::ResyncHelper;
  static void traced(Step step);
  static char const* unitFile() noexcept;
  void resyncDue();
  void cleanupDue();
};

class NetlinkNetNsSm : public Kel::PtrInterface {
 public:
  enum RequestDumpState : U32 {
    rdsStart = 0,
    rdsCouldSendIpRequest = 1,
    rdsCouldSendNeighborRequest = 2,
    rdsCouldCleanup = 3,
    rdsEnd = 4
  };
  ORVAN_NESTED_ENUM(RequestDumpState, "NetlinkNetNsSm::RequestDumpState", {"rdsStart", 0},
                    {"rdsCouldSendIpRequest", 1}, {"rdsCouldSendNeighborRequest", 2}, {"rdsCouldCleanup", 3},
                    {"rdsEnd", 4})
  enum ServiceNetlinkFdState : U32 { nlSuccess = 0, nlFail = 1, nlRetry = 2 };
  ORVAN_NESTED_ENUM(ServiceNetlinkFdState, "NetlinkNetNsSm::ServiceNetlinkFdState", {"nlSuccess", 0},
                    {"nlFail", 1}, {"nlRetry", 2})

  // A null callback: Kel::RangeException naming it. Opens no socket.
  static Kel::Ptr<NetlinkNetNsSm> NetlinkNetNsSmIs(NamespaceName const& netNs, U32 netlinkGroups,
                                                   Kel::Ptr<NetlinkMessageCallback> const& nlMsgCallback,
                                                   Kel::Ptr<CleanupCallback> const& cleanupCallback,
                                                   Kel::Ptr<ClearResyncStateCallback> const& clearResyncCallback);

  NamespaceName const& netNs() const noexcept { return netNs_; }
  U32 netlinkGroups() const noexcept { return netlinkGroups_; }
  Kel::Ptr<NetlinkMessageCallback> const& nlMsgCallback() const noexcept { return nlMsgCallback_; }
  Kel::Ptr<CleanupCallback> const& cleanupCallback() const noexcept { return cleanupCallback_; }
  Kel::Ptr<ClearResyncStateCallback> const& clearResyncCallback() const noexcept { return clearResyncCallback_; }
  U32 recvBufferSize() const noexcept { return recvBufferSize_; }
  U32 eagainCount() const noexcept { return eagainCount_; }
  U32 einvalCount() const noexcept { return einvalCount_; }
  U32 enoentCount() const noexcept { return enoentCount_; }
  U32 enobufsCount() const noexcept { return enobufsCount_; }
  U32 edumpintrsCount() const noexcept { return edumpintrsCount_; }
  U32 eagainMaxCount() const noexcept { return eagainMaxCount_; }
  U32 doneCount() const noexcept { return doneCount_; }
  // Reopenings of a resync that failed for a reason other than the namespace (EMFILE,
  // ENOMEM, a refused bind or dump request); each scheduled the next attempt.
  U32 reopenErrorCount() const noexcept { return reopenErrorCount_; }
  // Receive failures other than EAGAIN and ENOBUFS; each closed the socket and scheduled a resync.
  U32 recvErrorCount() const noexcept { return recvErrorCount_; }
  U32 seq() const noexcept { return seq_; }
  RequestDumpState requestDumpState() const noexcept { return requestDumpState_; }
  bool resyncInProgress() const noexcept { return resyncInProgress_; }
  U32 resyncAttempts() const noexcept { return resyncAttempts_; }
  Kel::Ptr<ResyncHelperSm> const& resyncHelperSm() const noexcept { return resyncHelperSm_; }
  // The activity reading the current socket; null until sockets were first opened.
  Kel::Ptr<Kel::FileDescriptor> const& netlinkFd() const noexcept { return netlinkFd_; }
  S32 netlinkSubscriptionSocket() const noexcept { return netlinkSubscriptionSocket_; }
  bool initialized() const noexcept { return initialized_; }
  // The receive buffer of an activation: 16384 bytes, more once a longer datagram came.
  size_t recvSize() const noexcept { return recvSize_; }

  // Plain stores; nobody is notified. Increments return the new value.
  virtual void recvBufferSizeIs(U32 v);
  virtual U32 eagainCountInc(U32 n);
  virtual void eagainCountIs(U32 v);
  virtual U32 einvalCountInc(U32 n);
  virtual void einvalCountIs(U32 v);
  virtual U32 enoentCountInc(U32 n);
  virtual void enoentCountIs(U32 v);
  virtual U32 enobufsCountInc(U32 n);
  virtual void enobufsCountIs(U32 v);
  virtual U32 edumpintrsCountInc(U32 n);
  virtual void edumpintrsCountIs(U32 v);
  virtual void eagainMaxCountIs(U32 v);
  virtual U32 doneCountInc(U32 n);
  virtual void doneCountIs(U32 v);
  virtual U32 seqInc(U32 n);
  virtual void seqIs(U32 v);
  virtual void requestDumpStateIs(RequestDumpState s);
  virtual void resyncInProgressIs(bool b);
  virtual void resyncAttemptsIs(U32 v);
  virtual void resyncHelperSmDel();
  virtual Kel::Ptr<ResyncHelperSm> resyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                    Kel::Ptr<Kel::Clock const> const& resyncClock,
                                                    Kel::Ptr<Kel::Clock const> const& cleanupClock,
                                                    NetlinkNetNsSm* netlinkSm);
  // Closes the socket read, and lets the activity and its reactor go.
  virtual void netlinkFdDel();
  // The first call makes the activity and its reactor and runs handleNetlinkFdReadable once.
  virtual Kel::Ptr<Kel::FileDescriptor> netlinkFdIs(Kel::Name const& name);
  virtual void netlinkSubscriptionSocketIs(S32 fd);
  virtual void initializedIs(bool b);

  // Switches the reactors of the descriptor and of both clocks.
  void hasNotificationActiveIs(bool active);

  // (Re)opens both sockets; ENOENT or EINVAL leave none open (counted), other failures throw
  // Kel::ErrnoException. Then, if asked, starts a dump.
  void doInitializeNetlinkSocket(bool requestDump, bool synchronous);
  // Needs requestDumpState() == rdsEnd. A synchronous dump reads until it ends.
  void doRequestDump(bool synchronous);
  // One receive activation: at most 1.0 s of event-loop time.
  ServiceNetlinkFdState doServiceNetlinkFd();
  void handleNetlinkFdReadable();
  // The subscription socket becomes the read socket; the dump socket is closed.
  void doSwitchNetlinkSockets();
  void doRunRequestDumpSm();
  void adjustRecvBufSize(S32 sock);
  // Closes the read socket and schedules a resync.
  void doTriggerResync();
  void doResync(bool synchronous);
  void clearResync();
  void resyncDone();
  void handleInitialized();
  void handleDestruction();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~NetlinkNetNsSm() override;

 private:
  class KelNetlinkFd;
  NetlinkNetNsSm(NamespaceName const& netNs, U32 netlinkGroups, Kel::Ptr<NetlinkMessageCallback> const& nlMsgCallback,
                 Kel::Ptr<CleanupCallback> const& cleanupCallback,
                 Kel::Ptr<ClearResyncStateCallback> const& clearResyncCallback);
  void openingFailed();
  void sendRequest(unsigned short type, RequestDumpState next);
  bool readDescriptorGone() const noexcept { return !netlinkFd_ || netlinkFd_->descriptor() < 0; }
  // Every change of the socket read goes through here and is counted, so that a receive loop
  // learns that a callback replaced the socket even when the new one has the old number.
  void readSocketIs(int fd);
  // The descriptor closed, or -1.
  int closeReadSocket();
  void closeSubscriptionSocket(int alreadyClosed);

  NamespaceName netNs_;
  U32 netlinkGroups_;
  Kel::Ptr<NetlinkMessageCallback> nlMsgCallback_;
  Kel::Ptr<CleanupCallback> cleanupCallback_;
  Kel::Ptr<ClearResyncStateCallback> clearResyncCallback_;
  U32 recvBufferSize_ = 1048576;
  U32 eagainCount_ = 0;
  U32 einvalCount_ = 0;
  U32 enoentCount_ = 0;
  U32 enobufsCount_ = 0;
  U32 edumpintrsCount_ = 0;
  U32 eagainMaxCount_ = 5;
  U32 doneCount_ = 0;
  U32 reopenErrorCount_ = 0;
  U32 recvErrorCount_ = 0;
  U32 seq_ = 0;
  RequestDumpState requestDumpState_ = rdsEnd;
  bool resyncInProgress_ = false;
  U32 resyncAttempts_ = 0;
  Kel::Ptr<ResyncHelperSm> resyncHelperSm_;
  Kel::Ptr<Kel::FileDescriptor> netlinkFd_;
  Kel::Ptr<KelNetlinkFd> kelNetlinkFd_;
  U32 readSocketChanges_ = 0;
  S32 netlinkSubscriptionSocket_ = -1;
  bool initialized_ = false;
  size_t recvSize_;
};

Kel::Ptr<NetlinkNetNsSm> netlinkNetNsSmFactory(NamespaceName netNs, U32 netlinkGroups,
                                               Kel::Ptr<NetlinkMessageCallback> const& nlMsgCallback,
                                               Kel::Ptr<CleanupCallback> const& cleanupCallback,
                                               Kel::Ptr<ClearResyncStateCallback> const& clearResyncCallback);

}  // namespace Orvan
