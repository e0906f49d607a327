#pragma once
// The mirror of one network namespace's kernel network state: its interfaces with their
// names, flags, MTU, MAC and IP addresses (Root, Interface) and, optionally, its ARP and IPv6
// neighbour entries in an Arp::NeighborDir, under caps shared by every mirror of the process
// (ArpNeighborSharedData).
//
// One Manager per namespace is the only writer. It dumps the kernel's tables on a dump socket
// while the events queue, unread, on a subscription socket joined before the first request;
// after the last reply it reads the events. When events may have been lost (ENOBUFS), when
// what is mirrored changes, and periodically, it resynchronises: new sockets, a fresh dump
// into shadow collections, then a sweep of whatever the dump did not confirm. Kernel input is
// hostile: what it does not understand is traced and dropped; it never stops the process on
// it, only on a caller's broken precondition.
//
// How data flows, by unit of kernelinfo/: the receive loop (ReceiveLoop.cpp) reads a burst of
// datagrams, accepts only the kernel's, and hands each message to its handler by type; link and
// address messages (LinkAddrHandlers.cpp) change the Root's interfaces, neighbour messages
// (NeighborHandlers.cpp) store or remove entries in the neighbour directory, or leave them
// waiting in a retry list under the shared caps (NeighborCapsRetry.cpp). Every change notifies
// the entities' readers at once (KernelNetworkInfoEntities.h). During a resync the handlers also
// fill the shadow collections, and the sweep (Sweeps.cpp) then removes what they did not confirm,
// on the clocks of KernelNetworkInfoClocks.h. Start-up, sockets and teardown: ManagerLifeCycle.cpp.
#include <Orvan/KernelNetworkInfoClocks.h>
#include <Orvan/KernelNetworkInfoEntities.h>

#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Kel/HashMap.h>
#include <Orvan/EthAddr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/Ip6Prefix.h>
#include <Orvan/IpAddr.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/NeighborDir.h>
#include <Orvan/Prefix.h>
#include <Orvan/ValueType.h>

#include <cstddef>
#include <iosfwd>

struct nlmsghdr;
struct ndmsg;

namespace KernelNetworkInfo {

// The mirror of one namespace. Created by managerFactory, which returns only after the first
// dump of the namespace was read; a namespace that does not exist yet (or cannot be entered)
// leaves it without sockets, retrying every `delayBeforeResync`. Dropping it closes its sockets
// and gives its share of the shared counts back; the root and the neighbour directory stay as
// they are, they belong to the caller.
//
// DOZI_RCVBUFSIZE forces the sockets' receive buffers (a whole decimal number of bytes);
// DOZI_DUMP_INTR, set to anything, counts every message as coming from an interrupted dump;
// DOZI_DO_PARTIAL_RESYNC, set to anything, makes a resync reopen the sockets without a dump.
// Such a partial resync never ends: `resyncInProgress` stays true, so the periodic resync
// never schedules another one (the other triggers still do).
class Manager : public Kel::PtrInterface {
 public:
  using Ptr = Kel::Ptr<Manager>;

  enum RequestDumpState : U32 {
    rdsStart = 0,
    rdsCouldSendIpRequest = 1,
    rdsCouldSendNeighborRequest = 2,
    rdsCouldCleanup = 3,
    rdsEnd = 4
  };
  ORVAN_NESTED_ENUM(RequestDumpState, "Manager::RequestDumpState", {"rdsStart", 0}, {"rdsCouldSendIpRequest", 1},
                    {"rdsCouldSendNeighborRequest", 2}, {"rdsCouldCleanup", 3}, {"rdsEnd", 4})

  static constexpr U32 maxNeighborUpdateBurstSizeDefault = 32;
  static constexpr Kel::Seconds serviceNetlinkFdMaxProcessTime = 1.0;

  using InterfaceDuringSyncColl = Kel::HashMap<U32, Kel::Ptr<Interface>>;
  using InterfaceByNameDuringSyncColl = Kel::HashMap<Kel::String8, U32>;

  // Runs the whole start-up, the first dump included, then switches notifications on.
  // Failures to open or bind the sockets other than a missing or unusable namespace, and
  // failures to send or receive, throw Kel::ErrnoException; nothing is left open then.
  static Ptr ManagerIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                       Kel::Ptr<Arp::NeighborDir> const& neighborDir,
                       Kel::Ptr<ArpNeighborSharedData> const& sharedData, Orvan::NamespaceName const& netNs);

  Kel::Ptr<Kel::ActivityConfig> const& kelFwkActivity() const noexcept { return config_; }
  void kelFwkActivityIs(Kel::Ptr<Kel::ActivityConfig> const& config);
  Kel::Ptr<Root> const& root() const noexcept { return root_; }
  Kel::Ptr<Arp::NeighborDir> const& neighborDirByDeviceName() const noexcept { return neighborDir_; }
  Kel::Ptr<ArpNeighborSharedData> const& arpNeighborSharedData() const noexcept { return sharedData_; }
  Orvan::NamespaceName const& netNs() const noexcept { return netNs_; }

  // What is mirrored. A change starts a synchronous resync inside the call.
  bool neighborInfo() const noexcept { return neighborInfo_; }
  void neighborInfoIs(bool b);
  bool ipInfo() const noexcept { return ipInfo_; }
  void ipInfoIs(bool b);
  bool ip6Info() const noexcept { return ip6Info_; }
  void ip6InfoIs(bool b);

  // Plain stores; increments return the new value. The Manager never resets a counter.
  U32 doneCount() const noexcept { return doneCount_; }
  void doneCountIs(U32 v) noexcept { doneCount_ = v; }
  U32 doneCountInc(U32 n) noexcept { return doneCount_ += n; }
  U32 seq() const noexcept { return seq_; }
  void seqIs(U32 v) noexcept { seq_ = v; }
  U32 seqInc(U32 n) noexcept { return seq_ += n; }
  RequestDumpState requestDumpState() const noexcept { return requestDumpState_; }
  void requestDumpStateIs(RequestDumpState s) noexcept;
  U32 recvBufferSize() const noexcept { return recvBufferSize_; }
  void recvBufferSizeIs(U32 v) noexcept { recvBufferSize_ = v; }
  S32 netlinkSubscriptionSocket() const noexcept { return netlinkSubscriptionSocket_; }
  void netlinkSubscriptionSocketIs(S32 fd) noexcept { netlinkSubscriptionSocket_ = fd; }
  bool skipNetlinkMessageProcessing() const noexcept { return skipNetlinkMessageProcessing_; }
  void skipNetlinkMessageProcessingIs(bool b) noexcept { skipNetlinkMessageProcessing_ = b; }
  bool pretendInterrupted() const noexcept { return pretendInterrupted_; }
  void pretendInterruptedIs(bool b) noexcept { pretendInterrupted_ = b; }
  U32 serviceNetlinkFdYieldCount() const noexcept { return serviceNetlinkFdYieldCount_; }
  void serviceNetlinkFdYieldCountIs(U32 v) noexcept { serviceNetlinkFdYieldCount_ = v; }
  U32 serviceNetlinkFdYieldCountInc(U32 n) noexcept { return serviceNetlinkFdYieldCount_ += n; }
  U32 enobufs() const noexcept { return enobufs_; }
  void enobufsIs(U32 v) noexcept { enobufs_ = v; }
  U32 enobufsInc(U32 n) noexcept { return enobufs_ += n; }
  // Receive failures other than EAGAIN and ENOBUFS; each closed the socket and scheduled a resync.
  U32 recvErrors() const noexcept { return recvErrors_; }
  void recvErrorsIs(U32 v) noexcept { recvErrors_ = v; }
  U32 recvErrorsInc(U32 n) noexcept { return recvErrors_ += n; }
  U32 edumpintrs() const noexcept { return edumpintrs_; }
  void edumpintrsIs(U32 v) noexcept { edumpintrs_ = v; }
  U32 edumpintrsInc(U32 n) noexcept { return edumpintrs_ += n; }
  U32 einvalCount() const noexcept { return einvalCount_; }
  void einvalCountIs(U32 v) noexcept { einvalCount_ = v; }
  U32 enoentCount() const noexcept { return enoentCount_; }
  void enoentCountIs(U32 v) noexcept { enoentCount_ = v; }
  U32 countAddNeighNoNeighborDirByDeviceName() const noexcept { return countAddNeighNoNeighborDir_; }
  void countAddNeighNoNeighborDirByDeviceNameIs(U32 v) noexcept { countAddNeighNoNeighborDir_ = v; }
  U32 countAddNeighNoNeighborDirByDeviceNameInc(U32 n) noexcept { return countAddNeighNoNeighborDir_ += n; }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }
  // The receive buffer of an activation: 16384 bytes, more once a longer datagram came.
  size_t recvSize() const noexcept { return recvSize_; }

  // Resync bookkeeping.
  bool resyncInProgress() const noexcept { return resyncInProgress_; }
  void resyncInProgressIs(bool b) noexcept { resyncInProgress_ = b; }
  U32 resyncAttempts() const noexcept { return resyncAttempts_; }
  void resyncAttemptsIs(U32 v) noexcept { resyncAttempts_ = v; }
  ResyncState const& resyncState() const noexcept { return resyncState_; }
  void resyncStateIs(ResyncState const& s) { resyncState_ = s; }
  // Stored neighbour entries one sweep turn removes at most; 0: no limit.
  U32 maxNeighborUpdateBurstSize() const noexcept { return maxNeighborUpdateBurstSize_; }
  void maxNeighborUpdateBurstSizeIs(U32 v) noexcept { maxNeighborUpdateBurstSize_ = v; }

  // The shadow collections of a running resync: what its dump confirmed so far. Empty, and no
  // shadow directory, whenever no resync runs.
  Kel::Ptr<Interface> interfaceDuringSync(U32 ifIndex) const;
  // A null interface removes the entry.
  void interfaceDuringSyncIs(U32 ifIndex, Kel::Ptr<Interface> const& intf);
  Kel::Ptr<Interface> interfaceDuringSyncDel(U32 ifIndex);
  void interfaceDuringSyncDelAll() { interfaceDuringSync_.clear(); }
  U32 interfaceDuringSyncs() const noexcept { return interfaceDuringSync_.size(); }
  InterfaceDuringSyncColl::Iterator interfaceDuringSyncIter() const noexcept { return interfaceDuringSync_.begin(); }
  // 0 for an absent name.
  U32 interfaceByNameDuringSync(Kel::String8 const& name) const;
  void interfaceByNameDuringSyncIs(Kel::String8 const& name, U32 ifIndex);
  U32 interfaceByNameDuringSyncDel(Kel::String8 const& name);
  void interfaceByNameDuringSyncDelAll() { interfaceByNameDuringSync_.clear(); }
  U32 interfaceByNameDuringSyncs() const noexcept { return interfaceByNameDuringSync_.size(); }
  InterfaceByNameDuringSyncColl::Iterator interfaceByNameDuringSyncIter() const noexcept {
    return interfaceByNameDuringSync_.begin();
  }
  Kel::Ptr<Arp::NeighborDir> const& neighborDirByDeviceNameDuringSync() const noexcept { return syncNd_; }
  void neighborDirByDeviceNameDuringSyncIs(Kel::Ptr<Arp::NeighborDir> const& dir) { syncNd_ = dir; }

  // The retry directories "arpRetryNd" and "ip6NeighRetryNd", made at start-up, and how many
  // entries wait in each (their shares of the shared retry counts).
  Kel::Ptr<Arp::NeighborDir> const& neighborDirByDeviceNamePending() const noexcept { return arp_.retryNd; }
  void neighborDirByDeviceNamePendingIs(Kel::Ptr<Arp::NeighborDir> const& dir) { arp_.retryNd = dir; }
  Kel::Ptr<Arp::NeighborDir> const& ip6NeighborDirByDeviceNamePending() const noexcept { return ip6_.retryNd; }
  void ip6NeighborDirByDeviceNamePendingIs(Kel::Ptr<Arp::NeighborDir> const& dir) { ip6_.retryNd = dir; }
  U32 neighborDirNumArpRetryEntry() const noexcept { return arp_.waiting; }
  void neighborDirNumArpRetryEntryIs(U32 v) noexcept { arp_.waiting = v; }
  U32 neighborDirNumIp6NeighborRetryEntry() const noexcept { return ip6_.waiting; }
  void neighborDirNumIp6NeighborRetryEntryIs(U32 v) noexcept { ip6_.waiting = v; }

  // The clocks. Made by start-up, dropped by the destructor.
  Kel::Ptr<ResyncHelperSm> const& resyncHelperSm() const noexcept { return resyncHelperSm_; }
  // The same clocks and Manager keep the existing one (given `config`); otherwise a new one.
  Kel::Ptr<ResyncHelperSm> resyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                            Kel::Ptr<Kel::Clock const> const& resyncClock,
                                            Kel::Ptr<Kel::Clock const> const& cleanupClock, Manager* dozi);
  Kel::Ptr<ResyncHelperSm> resyncHelperSmDel();
  Kel::Ptr<PeriodicResyncSm> const& periodicResyncSm() const noexcept { return periodicResyncSm_; }
  Kel::Ptr<PeriodicResyncSm> periodicResyncSmIs(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi);
  Kel::Ptr<PeriodicResyncSm> periodicResyncSmDel();

  // The activity reading the current socket ("netlink"); null until sockets were first opened.
  Kel::Ptr<Kel::FileDescriptor> const& netlinkFd() const noexcept { return netlinkFd_; }
  // The first call makes the activity and its reactor, and runs handleNetlinkFdReadable once.
  Kel::Ptr<Kel::FileDescriptor> netlinkFdIs(Kel::Name const& name);
  // Closes the socket read; the activity, its descriptor -1, is returned.
  Kel::Ptr<Kel::FileDescriptor> netlinkFdDel();

  // Switches every reactor of the Manager: descriptor, shared data, clocks.
  void hasNotificationActiveIs(bool active);
  bool hasNotificationActive() const noexcept { return notificationActive_; }
  void kelDoZombieReactors(bool zombie);

  // Start-up and teardown; ManagerIs and the destructor call them.
  void handleInitialized();
  void handleDestruction();
  // A change of what is mirrored: a synchronous resync. Needs initialized().
  void handleInfoChange();

  // Sockets and dumps. doInitializeNetlinkSocket replaces both sockets; a namespace that is
  // missing (ENOENT) or cannot be entered (EINVAL) leaves none open, counted.
  void doInitializeNetlinkSocket(bool requestDump, bool synchronous);
  void adjustRecvBufSize(S32 sock);
  // Needs requestDumpState() == rdsEnd. A synchronous dump reads until its sequence ends.
  void doRequestDump(bool synchronous);
  // One stage further: the next request, the sweep of a resync, or the end. Not from rdsEnd.
  void doRunRequestDumpSm();
  // Reads and handles datagrams for at most maxProcessTime (0: one datagram; +infinity:
  // until none is left). False when it stopped because a resync was triggered or started,
  // or the descriptor was taken away.
  bool doServiceNetlinkFd(Kel::Seconds const& maxProcessTime);
  bool doServiceNetlinkFdOnce();
  bool doServiceNetlinkFdIndefinitely();
  void handleNetlinkFdReadable();
  // The subscription socket becomes the read socket; the dump socket is closed.
  void doSwitchNetlinkSockets();

  // One routing message, by type. The message lies in the receive buffer of the current
  // activation and is valid only for the call.
  void handleNetlinkMessage(nlmsghdr* const& msg);
  void handleNewLinkMessage(nlmsghdr* const& msg);
  void handleDelLinkMessage(nlmsghdr* const& msg);
  void handleAddrMessage(nlmsghdr* const& msg);
  // One family's address message, whatever the switches say.
  void handleIpAddrMessage(nlmsghdr* const& msg);
  void handleIp6AddrMessage(nlmsghdr* const& msg);
  void handleNeighborMessage(nlmsghdr* const& msg);

  // Resynchronisation. doTriggerResync closes the read socket and schedules a resync;
  // doResync starts one now, dropping whatever an earlier one left.
  void doTriggerResync();
  void doResync(bool synchronous);
  // One turn of the sweep after a resync's dump. Needs resyncInProgress().
  void doCleanupOldState();

  // Neighbours. A usable entry of a known interface is updated in place, or stored under the
  // interface's name while the process-wide count of its family is below the shared cap, or
  // else waits in this Manager's retry directory of its family; during a resync the kernel's
  // entries are also recorded in the shadow directory (addToSyncAis). A message shorter than
  // its header or without a whole NDA_DST is traced and ignored. Without shared data adds are
  // traced and ignored and removals touch no count; a count found at 0 stays 0.
  void handleIpNeighborMessage(nlmsghdr* const& msg);
  void handleIp6NeighborMessage(nlmsghdr* const& msg);
  void doAddNeighborEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr, Orvan::IpAddr ipAddr,
                          bool permanent, bool addToSyncAis);
  void doAddIp6NeighborEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr,
                             Orvan::Ip6Addr const& ipAddr, bool permanent, bool addToSyncAis);
  // A removal frees a place: one waiting entry of this Manager takes it, then every Manager
  // is woken while entries wait anywhere.
  void doRemoveIpNeighborEntry(nlmsghdr* const& msg, Orvan::EthAddr const& ethAddr, Orvan::IpAddr ipAddr);
  void doRemoveIp6NeighborEntry(nlmsghdr* const& msg, Orvan::EthAddr const& ethAddr, Orvan::Ip6Addr const& ipAddr);

  // Asks the kernel to revalidate one neighbour (RTM_NEWNEIGH with NTF_USE, no acknowledgement)
  // on the read socket; an unknown device name sends nothing. A failed send throws
  // Kel::ErrnoException (EBADF while no socket is open), `seq` advanced all the same.
  void doRefreshIpNeighborEntry(Kel::String8 const& deviceName, Orvan::IpAddr ipAddr);
  void doRefreshIp6NeighborEntry(Kel::String8 const& deviceName, Orvan::Ip6Addr const& ipAddr);

  // The shared entity. Another one is watched from now on, carrying no counts: this Manager
  // takes waiting entries into the room it offers, then resyncs under its caps. Null: none.
  void arpNeighborSharedDataIs(Kel::Ptr<ArpNeighborSharedData> const& data);
  Kel::Ptr<ArpNeighborSharedData> arpNeighborSharedDataDel();
  // A changed cap: a synchronous resync, unless both caps are 0.
  void handleMaxArpEntriesInNeighborDirByDeviceNameChange();

  // The retry lists. The counters change this Manager's count and the shared one (which is
  // left at 0 rather than wrapping); a Dec beyond the own count is a broken precondition.
  void neighborDirNumArpRetryEntryInc(U32 count);
  void neighborDirNumArpRetryEntryDec(U32 count);
  void neighborDirNumIp6NeighborRetryEntryInc(U32 count);
  void neighborDirNumIp6NeighborRetryEntryDec(U32 count);
  void doDeleteFromArpRetryList(Kel::String8 const& deviceName, Orvan::IpAddr ipAddr);
  void doDeleteFromIp6NeighborRetryList(Kel::String8 const& deviceName, Orvan::Ip6Addr const& ipAddr);
  void doDeleteAllArpsFromArpRetryList(Kel::String8 const& deviceName);
  void doDeleteAllEntriesFromIp6NeighborRetryList(Kel::String8 const& deviceName);
  // One waiting entry, the first, gets another try.
  void doProcessArpRetryList();
  void doProcessIp6NeighborRetryList();
  // A wake-up: waiting entries are taken while the shared count is below the cap.
  void handleMaybeDoProcessArpRetryList();
  void handleMaybeDoProcessIp6NeighborRetryList();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~Manager() override;

 private:
  class KelNetlinkFd;
  class KelArpNeighborSharedData;
  // What a handler that starts a resync changes: the outer activation then stops.
  struct ResyncMark {
    U32 attempts;
    int descriptor;
  };

  Manager(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
          Kel::Ptr<Arp::NeighborDir> const& neighborDir, Kel::Ptr<ArpNeighborSharedData> const& sharedData,
          Orvan::NamespaceName const& netNs);
  int readDescriptor() const noexcept { return netlinkFd_ ? netlinkFd_->descriptor() : -1; }
  ResyncMark resyncMark() const noexcept { return {resyncAttempts_, readDescriptor()}; }
  bool resyncStartedSince(ResyncMark const& mark) const noexcept;
  U32 groups() const noexcept;
  // The messages of one received datagram; false when the activation must stop.
  bool handleDatagram(char* data, size_t len, ResyncMark const& mark);
  // The receive loop's ways out on a failure; each schedules a resync.
  void recvFailed(int err);
  void datagramTooLong(size_t len, size_t held);
  bool handleControlMessage(nlmsghdr* msg);
  // False when the message was dropped unread, which changes nothing.
  bool dispatchMessage(nlmsghdr* msg);
  bool neighborMessage(nlmsghdr* msg);
  void neighborMessageByFamily(nlmsghdr* msg, ndmsg const* nd);
  void closeOldSockets();
  bool openSockets(int* dumpFd, int* subFd);
  void openingFailed(char const* call);
  void sendRequest(unsigned short type, RequestDumpState next);
  // The dump sequence cannot go on: it ends, and a resync follows.
  void abandonDump();
  int closeReadSocket();
  void closeSubscriptionSocket(int closedRead);
  void giveBackSharedCounts();

  // The twins of the neighbour handling, one template per operation over a family's traits
  // (ArpFamily, Ip6Family: types, accessors and texts, in the source; FamilyBase reaches what
  // the Manager keeps of each).
  template <class Self>
  struct FamilyBase;
  struct ArpFamily;
  struct Ip6Family;
  template <class F>
  void handleFamilyNeighborMessage(nlmsghdr* msg);
  template <class F>
  void applyNewNeighbor(nlmsghdr* msg, typename F::Addr const& addr, Orvan::EthAddr const& mac);
  template <class F>
  void doAddEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr, typename F::Addr const& addr,
                  bool permanent, bool addToSyncAis);
  template <class F>
  bool placeEntry(Kel::String8 const& deviceName, typename F::Addr const& addr, typename F::Entry const& entry,
                  Arp::NeighborDir& retry, ArpNeighborSharedData& shared);
  template <class F>
  void doRemoveEntry(nlmsghdr* msg, Orvan::EthAddr const& ethAddr, typename F::Addr const& addr);
  template <class F>
  bool waitingHas(Kel::String8 const& deviceName, typename F::Addr const& addr) const;
  template <class F>
  void storedEntryRemoved(char const* check, U32 count = 1);
  // RTM_DELLINK's neighbour steps: the link's status in the directory, and in the shadow.
  void linkNeighborsDel(S32 ifIndex, Kel::String8 const& name);
  void linkShadowNeighborsDel(Kel::String8 const& name);
  template <class F>
  void retryEntryInc(U32 count);
  template <class F>
  void retryEntryDec(U32 count);
  template <class F>
  void doDeleteFromRetryList(Kel::String8 const& deviceName, typename F::Addr const& addr);
  template <class F>
  void doDeleteAllFromRetryList(Kel::String8 const& deviceName);
  template <class F>
  void doProcessRetryList();
  template <class F>
  void handleMaybeDoProcessRetryList();
  template <class F>
  void doRefreshEntry(Kel::String8 const& deviceName, typename F::Addr const& addr);
  // The sweep's steps over the root, the retry lists and the neighbour directory: false when
  // the turn ends there (at its burst limit, or because a resync started meanwhile).
  bool sweepInterfaces(ResyncMark const& mark);
  bool sweepInterfaceIndex(ResyncMark const& mark);
  bool sweepAddresses(U32 ifIndex, Interface& live, Interface const& confirmed, ResyncMark const& mark);
  bool sweepInterfaceNames(ResyncMark const& mark);
  U64 interfaceVersions() const noexcept;  // the sum of the root's interfaces' change counts
  void finishResync();
  bool sweepRetryLists(ResyncMark const& mark);
  template <class F>
  bool sweepRetryList(ResyncMark const& mark);
  bool sweepNeighborDir(ResyncState& bookmark, ResyncMark const& mark);
  bool sweepConfirmedDevice(Kel::String8 const& name, Arp::ArpIntfStatus& status, Arp::ArpIntfStatus const& shadow,
                            Orvan::IpAddr const& arpStart, Orvan::Ip6Addr const& ip6Start, ResyncState& bookmark,
                            U32& burst, ResyncMark const& mark);
  template <class F>
  bool sweepStoredEntries(Kel::String8 const& name, Arp::ArpIntfStatus& status, Arp::ArpIntfStatus const* shadow,
                          typename F::Iter from, ResyncState& bookmark, U32& burst, ResyncMark const& mark);
  void keptMayBeStale() noexcept { ++sweepEpoch_; }

  Kel::Ptr<Kel::ActivityConfig> config_;
  Kel::Ptr<Root> root_;
  Kel::Ptr<Arp::NeighborDir> neighborDir_;
  Kel::Ptr<ArpNeighborSharedData> sharedData_;
  Kel::Ptr<KelArpNeighborSharedData> kelArpNeighborSharedData_;
  // Moved from one shared entity to another: the counts given back at the end were partly
  // counted in the one before.
  bool movedSharedData_ = false;
  Orvan::NamespaceName netNs_;
  bool neighborInfo_ = false;
  bool ipInfo_ = false;
  bool ip6Info_ = false;
  U32 doneCount_ = 0;
  U32 seq_ = 0;
  RequestDumpState requestDumpState_ = rdsEnd;
  Kel::Ptr<Kel::FileDescriptor> netlinkFd_;
  Kel::Ptr<KelNetlinkFd> kelNetlinkFd_;
  U32 recvBufferSize_ = 0;
  S32 netlinkSubscriptionSocket_ = -1;
  bool skipNetlinkMessageProcessing_ = false;
  bool pretendInterrupted_ = false;
  U32 serviceNetlinkFdYieldCount_ = 0;
  U32 enobufs_ = 0;
  U32 recvErrors_ = 0;
  U32 edumpintrs_ = 0;
  bool resyncInProgress_ = false;
  InterfaceDuringSyncColl interfaceDuringSync_;
  InterfaceByNameDuringSyncColl interfaceByNameDuringSync_;
  Kel::Ptr<Arp::NeighborDir> syncNd_;
  ResyncState resyncState_;
  U32 resyncAttempts_ = 0;
  U32 maxNeighborUpdateBurstSize_ = maxNeighborUpdateBurstSizeDefault;
  Kel::Ptr<ResyncHelperSm> resyncHelperSm_;
  Kel::Ptr<PeriodicResyncSm> periodicResyncSm_;
  U32 einvalCount_ = 0;
  U32 enoentCount_ = 0;
  U32 countAddNeighNoNeighborDir_ = 0;
  // What this Manager keeps of one neighbour family: its retry directory, how many entries
  // wait there (its share of the shared retry count), and the entries it stored and counted in
  // the shared entity it watches, less those it removed: what its end gives back.
  struct FamilyHold {
    Kel::Ptr<Arp::NeighborDir> retryNd;
    U32 waiting = 0;
    U32 held = 0;
  };
  FamilyHold arp_;
  FamilyHold ip6_;
  bool initialized_ = false;
  bool notificationActive_ = false;
  // The request whose replies are being read, until its NLMSG_DONE.
  bool dumpOutstanding_ = false;
  U32 dumpSeq_ = 0;
  U64 datagrams_ = 0;  // received, for the synchronous wait
  size_t recvSize_;
  // Rises whenever an entry the sweep keeps may have lost its confirmation: a new waiting
  // entry the shadow directory does not hold, or a removal from the shadow directory. A
  // resumed sweep turn skips what nothing changed behind since the turn before.
  U64 sweepEpoch_ = 0;
  struct LinkSwept {
    Kel::Ptr<Arp::NeighborDir> syncNd;  // the resync whose shadow the root was swept against
    U64 rootVersion = 0;
    U64 interfaceVersions = 0;
    bool operator==(LinkSwept const&) const = default;
  } linkSwept_;
  struct RetrySwept {
    Kel::Ptr<Arp::NeighborDir> syncNd;  // the resync whose shadow the retry lists were swept against
    U64 epoch = 0;
  } retrySwept_;
  // The device a turn stopped in, as it was then.
  struct SweepStop {
    Kel::Ptr<Arp::NeighborDir> syncNd;
    Kel::Ptr<Arp::ArpIntfStatus> status;
    U64 version = 0;
    U64 epoch = 0;
  } sweepStop_;
};

Manager::Ptr managerFactory(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                            Kel::Ptr<Arp::NeighborDir> const& neighborDir,
                            Kel::Ptr<ArpNeighborSharedData> const& sharedData, Orvan::NamespaceName netNs);

// Drops a resync's shadow collections and bookmark and ends the dump sequence (rdsEnd);
// leaves resyncInProgress, the clocks and the sockets alone.
void clearResyncState(Manager::Ptr const& manager);

}  // namespace KernelNetworkInfo
