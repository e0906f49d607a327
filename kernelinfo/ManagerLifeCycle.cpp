// The Manager's life: made and initialised by its factory, torn down giving back what it counted
// in the shared caps, and the sockets and dump stages it runs in between. Everything that opens
// or closes a descriptor stands here, so that a failure to open (a namespace not there yet)
// has one path back to the caller's retry.
#include "ManagerReactors.h"
#include "MirrorInternal.h"

namespace KernelNetworkInfo {

// Manager: life cycle

Manager::Ptr Manager::ManagerIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                                Kel::Ptr<Arp::NeighborDir> const& neighborDir,
                                Kel::Ptr<ArpNeighborSharedData> const& sharedData,
                                Orvan::NamespaceName const& netNs) {
  // Start-up runs once the Manager is held: its handlers may hold it in turn. A start-up that
  // throws drops it here, and the destructor closes what was opened and retires the reactors.
  Ptr m = new Manager(config, root, neighborDir, sharedData, netNs);
  m->handleInitialized();
  // Reactors made during start-up take their activity from here; the flag is also remembered, so
  // that netlinkFdIs and arpNeighborSharedDataIs can give it to a reactor made later.
  m->hasNotificationActiveIs(true);
  return m;
}

Manager::Ptr managerFactory(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                            Kel::Ptr<Arp::NeighborDir> const& neighborDir,
                            Kel::Ptr<ArpNeighborSharedData> const& sharedData, Orvan::NamespaceName netNs) {
  return Manager::ManagerIs(config, root, neighborDir, sharedData, netNs);
}

// Stores its arguments and makes one silent reactor, but opens nothing. Start-up needs a counted
// reference to the Manager, and none exists while the constructor runs.
Manager::Manager(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                 Kel::Ptr<Arp::NeighborDir> const& neighborDir, Kel::Ptr<ArpNeighborSharedData> const& sharedData,
                 Orvan::NamespaceName const& netNs)
    : config_(config),
      root_(root),
      neighborDir_(neighborDir),
      sharedData_(sharedData),
      netNs_(netNs),
      recvSize_(Orvan::NetlinkReader::recvBufferBytes) {
  if (sharedData_) {
    kelArpNeighborSharedData_ = new KelArpNeighborSharedData(sharedData_, this);
    kelArpNeighborSharedData_->hasNotificationActiveIs(false);
  }
}

// handleDestruction comes first because it needs the shared entity and both socket numbers still
// in place. Closing again further down is harmless: closeReadSocket returns at once when the
// descriptor is already -1.
Manager::~Manager() {
  handleDestruction();
  kelDoZombieReactors(true);
  if (kelArpNeighborSharedData_) kelArpNeighborSharedData_->managerIs(nullptr);
  kelArpNeighborSharedData_ = nullptr;
  netlinkFdDel();
  resyncHelperSmDel();
  periodicResyncSmDel();
}

// The order matters: the buffer size, the neighbour flag, the retry directories and the resync
// helper must all be in place before the sockets open, because the first dump runs to its end
// inside this call.
void Manager::handleInitialized() {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleInitialized()");
  initializedIs(true);
  if (char const* dumpIntr = ::secure_getenv("DOZI_DUMP_INTR")) {
    KNI_TRACE(3, "Testing NLM_F_DUMP_INTR handling by pretending message reception. "
                     << "dumpIntrEnvVar=" << dumpIntr);
    pretendInterruptedIs(true);
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) {
    KNI_TRACE_RING(2, "Warning: Failed to obtain sysinfo, using default receive buffer");
    recvBufferSizeIs(recvBufferSizeDefault);
  } else {
    recvBufferSizeIs(recvBufferSizeForRam(info.totalram, info.mem_unit));
  }
  Kel::Ptr<Kel::Clock const> const clock = Kel::activityManager()->clock();
  // The flag decides both the groups the subscription socket is bound to and whether the dump asks
  // for neighbours, so it is set before any socket opens. Without a directory it is left as it
  // was.
  if (neighborDir_) {
    neighborInfo_ = true;  // directly: no resync
    periodicResyncSmIs(clock, this);
  }
  neighborDirByDeviceNamePendingIs(new Arp::NeighborDir("arpRetryNd"));
  ip6NeighborDirByDeviceNamePendingIs(new Arp::NeighborDir("ip6NeighRetryNd"));
  // The first dump fills an empty mirror: a root that already holds interfaces, by index or by
  // name, stops the start-up here.
  KEL_ASSERT_TEXT(root_, "root()");
  KEL_ASSERT_TEXT(root_->interfaces() == 0, "root()->interfaces() == 0");
  KEL_ASSERT_TEXT(root_->interfaceByNames() == 0, "root()->interfaceByNames() == 0");
  resyncHelperSmIs(nullptr, clock, clock, this);
  doInitializeNetlinkSocket(true, true);
  // openSockets leaves no descriptor when the namespace is missing or cannot be entered.
  // Triggering a resync hands the next attempt to the resync helper instead of failing the
  // factory.
  if (readDescriptor() == -1) doTriggerResync();
}

// The shift rounds down to whole GiB, and the thresholds allow for memory the kernel does not
// report. A total of 15.4 GiB gives 15, above 14, so 4194304 bytes; 14.9 GiB gives 14 and so
// 2097152; 6.9 GiB gives 6 and the default.
U32 recvBufferSizeForRam(U64 totalRam, U32 memUnit) noexcept {
  U64 const gib = (totalRam * memUnit) >> 30;
  if (gib > 14) return 4194304;
  if (gib > 6) return 2097152;
  return recvBufferSizeDefault;
}

void Manager::handleDestruction() {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleDestruction()" << " netNs " << netNs_);
  FLIKKER(8, "void KernelNetworkInfo::Manager::handleDestruction() netNs %s", netNs_.value());
  // The inner call runs first and yields the number it closed, or -1, so that a subscription
  // socket with the same number is not closed a second time.
  closeSubscriptionSocket(closeReadSocket());
  if (!sharedData_) return;
  giveBackSharedCounts();
  // This Manager's own waiting entries were given back already: it must not take a freed place.
  if (kelArpNeighborSharedData_) {
    kelArpNeighborSharedData_->zombieIs(true);
    kelArpNeighborSharedData_->managerIs(nullptr);
  }
  // Moving the wake-up counters makes the reactors of other Managers on this entity look at their
  // retry lists. It must follow giveBackSharedCounts, or they would still find the caps full and
  // leave their entries waiting.
  sharedData_->maybeDoProcessArpRetryListInc(1);
  sharedData_->maybeDoProcessIp6NeighborRetryListInc(1);
}

void Manager::giveBackSharedCounts() {
  ArpNeighborSharedData& shared = *sharedData_;
  FLIKKER(5, "arpEntries# %d arpRetryEntries# %d", shared.neighborDirNumArpEntry(),
          shared.neighborDirNumArpRetryEntry());
  FLIKKER(7, "neighEntries# %d neighRetryEntries# %d", shared.neighborDirNumIp6NeighborEntry(),
          shared.neighborDirNumIp6NeighborRetryEntry());
  // A count below what this Manager gives back stops the process, unless the Manager moved to
  // this entity from another: then the check's text is traced and the count left at 0.
  auto const giveBack = [&](U32 (ArpNeighborSharedData::*count)() const, void (ArpNeighborSharedData::*countIs)(U32),
                            U32 n, char const* check) {
    // With 5 counted and 3 to give back, 2 remain. With 2 counted and 3 to give back, the minimum
    // limits the subtraction to 2, so the count ends at 0 and does not wrap to a huge unsigned
    // number.
    U32 const held = (shared.*count)();
    if (held < n) {
      KEL_ASSERT_TEXT(movedSharedData_, check);
      KNI_TRACE(0, check);
    }
    (shared.*countIs)(held - std::min(held, n));
  };
  giveBack(&ArpNeighborSharedData::neighborDirNumArpRetryEntry, &ArpNeighborSharedData::neighborDirNumArpRetryEntryIs,
           neighborDirNumArpRetryEntry(),
           "arpNeighborSharedData()->neighborDirNumArpRetryEntry() >= neighborDirNumArpRetryEntry()");
  giveBack(&ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntry,
           &ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntryIs, neighborDirNumIp6NeighborRetryEntry(),
           "arpNeighborSharedData()->neighborDirNumIp6NeighborRetryEntry() >= neighborDirNumIp6NeighborRetryEntry()");
  // What this Manager counted, whatever the owner has taken out of the directory since.
  U32 const numArpEntries = arp_.held;
  U32 const numIp6NeighborEntries = ip6_.held;
  // Copied out and cleared before the shared counts change, so that this Manager no longer claims
  // places it is handing back.
  arp_.held = ip6_.held = 0;
  FLIKKER(5, "Decrementing neighborDirNumArpEntry by %d neighborDirNumArpRetryEntry by %d", numArpEntries,
          neighborDirNumArpRetryEntry());
  FLIKKER(7, "Decrementing neighborDirNumIp6NeighborEntry by %d neighborDirNumIp6NeighborRetryEntry by %d",
          numIp6NeighborEntries, neighborDirNumIp6NeighborRetryEntry());
  giveBack(&ArpNeighborSharedData::neighborDirNumArpEntry, &ArpNeighborSharedData::neighborDirNumArpEntryIs,
           numArpEntries, "arpNeighborSharedData()->neighborDirNumArpEntry() >= numArpEntries");
  giveBack(&ArpNeighborSharedData::neighborDirNumIp6NeighborEntry,
           &ArpNeighborSharedData::neighborDirNumIp6NeighborEntryIs, numIp6NeighborEntries,
           "arpNeighborSharedData()->neighborDirNumIp6NeighborEntry() >= numIp6NeighborEntries");
}

// handleInitialized makes the resync helper with a null configuration, not with config_, so a
// later one is passed on to it here.
void Manager::kelFwkActivityIs(Kel::Ptr<Kel::ActivityConfig> const& config) {
  config_ = config;
  if (resyncHelperSm_) resyncHelperSm_->activityConfigIs(config);
}

// A reactor that does not exist yet is skipped; it picks up the remembered flag when it is made.
void Manager::hasNotificationActiveIs(bool active) {
  notificationActive_ = active;
  if (kelNetlinkFd_) kelNetlinkFd_->hasNotificationActiveIs(active);
  if (kelArpNeighborSharedData_) kelArpNeighborSharedData_->hasNotificationActiveIs(active);
  if (resyncHelperSm_) resyncHelperSm_->hasNotificationActiveIs(active);
  if (periodicResyncSm_) periodicResyncSm_->hasNotificationActiveIs(active);
}

// The two reactors held directly are marked here, while each state machine passes the mark on to
// the reactors inside it.
void Manager::kelDoZombieReactors(bool zombie) {
  if (kelNetlinkFd_) kelNetlinkFd_->zombieIs(zombie);
  if (kelArpNeighborSharedData_) kelArpNeighborSharedData_->zombieIs(zombie);
  if (resyncHelperSm_) resyncHelperSm_->kelDoZombieReactors(zombie);
  if (periodicResyncSm_) periodicResyncSm_->kelDoZombieReactors(zombie);
}

// Manager: attributes

void Manager::neighborInfoIs(bool b) {
  if (neighborInfo_ == b) return;
  neighborInfo_ = b;
  handleInfoChange();
}
void Manager::ipInfoIs(bool b) {
  if (ipInfo_ == b) return;
  ipInfo_ = b;
  handleInfoChange();
}
void Manager::ip6InfoIs(bool b) {
  if (ip6Info_ == b) return;
  ip6Info_ = b;
  handleInfoChange();
}

// Reaching the end state also clears dumpOutstanding_, which is what lets the synchronous loop in
// doRequestDump finish.
void Manager::requestDumpStateIs(RequestDumpState s) noexcept {
  requestDumpState_ = s;
  if (s == rdsEnd) dumpOutstanding_ = false;
}

Kel::Ptr<Interface> Manager::interfaceDuringSync(U32 ifIndex) const {
  Kel::Ptr<Interface> const* p = interfaceDuringSync_.find(ifIndex);
  return p ? *p : nullptr;
}
// A null interface means removal, so the map never holds a null value and a null from
// interfaceDuringSync always means that the index is absent.
void Manager::interfaceDuringSyncIs(U32 ifIndex, Kel::Ptr<Interface> const& intf) {
  if (!intf) {
    interfaceDuringSync_.erase(ifIndex);
  } else if (Kel::Ptr<Interface>* p = interfaceDuringSync_.find(ifIndex)) {
    *p = intf;
  } else {
    interfaceDuringSync_.insert(ifIndex, intf);
  }
}
Kel::Ptr<Interface> Manager::interfaceDuringSyncDel(U32 ifIndex) {
  Kel::Ptr<Interface> removed;
  interfaceDuringSync_.erase(ifIndex, &removed);
  return removed;
}

// The result 0 means that the name is unknown; Linux numbers its interfaces from 1, so it cannot
// be mistaken for a real index.
U32 Manager::interfaceByNameDuringSync(Kel::String8 const& name) const {
  U32 const* p = interfaceByNameDuringSync_.find(name);
  return p ? *p : 0;
}
void Manager::interfaceByNameDuringSyncIs(Kel::String8 const& name, U32 ifIndex) {
  if (U32* p = interfaceByNameDuringSync_.find(name))
    *p = ifIndex;
  else
    interfaceByNameDuringSync_.insert(name, ifIndex);
}
U32 Manager::interfaceByNameDuringSyncDel(Kel::String8 const& name) {
  U32 removed = 0;
  interfaceByNameDuringSync_.erase(name, &removed);
  return removed;
}

namespace {

// A clock's reactor let go: silenced, and its back pointer cleared whoever still holds it.
template <class Sm>
Kel::Ptr<Sm> retired(Kel::Ptr<Sm>& held) {
  // The reference moves out of the Manager's member and back to the caller, who may drop it or
  // keep it. A member that was already null gives null.
  Kel::Ptr<Sm> sm = std::move(held);
  if (sm) {
    sm->hasNotificationActiveIs(false);
    sm->doziIs(nullptr);
  }
  return sm;
}

}  // namespace

// Asked again with the same clocks and Manager, it keeps the running helper and changes only its
// configuration, so that pending work is not lost. Any other difference retires the old helper
// before a new one is made.
Kel::Ptr<ResyncHelperSm> Manager::resyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                   Kel::Ptr<Kel::Clock const> const& resyncClock,
                                                   Kel::Ptr<Kel::Clock const> const& cleanupClock, Manager* dozi) {
  if (resyncHelperSm_ && resyncHelperSm_->resyncClock() == resyncClock &&
      resyncHelperSm_->cleanupClock() == cleanupClock && resyncHelperSm_->dozi() == dozi) {
    resyncHelperSm_->activityConfigIs(config);
    return resyncHelperSm_;
  }
  resyncHelperSmDel();
  resyncHelperSm_ = ResyncHelperSm::ResyncHelperSmIs(config, resyncClock, cleanupClock, dozi);
  return resyncHelperSm_;
}

Kel::Ptr<ResyncHelperSm> Manager::resyncHelperSmDel() { return retired(resyncHelperSm_); }

// The same rule as for the resync helper: an equal clock and Manager keep the present reactor, and
// anything else replaces it.
Kel::Ptr<PeriodicResyncSm> Manager::periodicResyncSmIs(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi) {
  if (periodicResyncSm_ && periodicResyncSm_->periodicResyncClock() == clock && periodicResyncSm_->dozi() == dozi)
    return periodicResyncSm_;
  periodicResyncSmDel();
  periodicResyncSm_ = PeriodicResyncSm::PeriodicResyncSmIs(clock, dozi);
  return periodicResyncSm_;
}

Kel::Ptr<PeriodicResyncSm> Manager::periodicResyncSmDel() { return retired(periodicResyncSm_); }

// The descriptor object is made once and then reused: later sockets only change the number inside
// it, and the name passed by later calls is ignored.
Kel::Ptr<Kel::FileDescriptor> Manager::netlinkFdIs(Kel::Name const& name) {
  if (netlinkFd_) return netlinkFd_;
  netlinkFd_ = new Kel::FileDescriptor(name);
  kelNetlinkFd_ = new KelNetlinkFd(netlinkFd_, this, &Manager::handleNetlinkFdReadable);
  kelNetlinkFd_->hasNotificationActiveIs(notificationActive_);
  handleNetlinkFdReadable();
  return netlinkFd_;
}

// The socket read goes with its activity: nobody else would close it.
Kel::Ptr<Kel::FileDescriptor> Manager::netlinkFdDel() {
  Kel::Keep const keep(this);
  // The close works through netlinkFd_, so it has to come before that pointer is moved out in the
  // return statement.
  closeReadSocket();
  Kel::retire(kelNetlinkFd_);
  return std::move(netlinkFd_);
}

// Manager: sockets and dump stages

U32 Manager::groups() const noexcept {
  return RTMGRP_LINK | (neighborInfo_ ? RTMGRP_NEIGH : 0) | (ipInfo_ ? RTMGRP_IPV4_IFADDR : 0) |
         (ip6Info_ ? RTMGRP_IPV6_IFADDR : 0);
}

// The descriptor closed, or -1.
int Manager::closeReadSocket() {
  int const fd = readDescriptor();
  if (fd == -1) return -1;
  // The descriptor object lets go of the number before it is closed, because the kernel may give
  // the same number to the next socket opened.
  netlinkFd_->descriptorIs(-1);
  ::close(fd);
  return fd;
}

// A number equal to the read socket's just closed is that socket: not closed twice.
void Manager::closeSubscriptionSocket(int closedRead) {
  if (netlinkSubscriptionSocket_ == -1) return;
  if (netlinkSubscriptionSocket_ != closedRead) ::close(netlinkSubscriptionSocket_);
  netlinkSubscriptionSocketIs(-1);
}

// Two sockets are opened: one carries the dump, while the other is already subscribed to events.
// Changes made during the dump queue on the second, which doSwitchNetlinkSockets later puts in
// place of the first, so none falls between the two.
void Manager::doInitializeNetlinkSocket(bool requestDump, bool synchronous) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::doInitializeNetlinkSocket(bool, bool)"
                   << " requestDump=" << requestDump << " synchronous=" << synchronous);
  closeOldSockets();
  int dumpFd = -1;
  int subFd = -1;
  // Nothing is thrown for a missing namespace: the read descriptor simply stays -1, which is what
  // handleInitialized tests afterwards.
  if (!openSockets(&dumpFd, &subFd)) return;
  adjustRecvBufSize(dumpFd);
  adjustRecvBufSize(subFd);
  KNI_TRACE(8, "Setting netlinkFd to socket descriptor " << dumpFd);
  // Neither socket has a lasting owner yet, so an exception here has to detach the number and
  // close both before it goes on to the caller.
  try {
    netlinkFdIs("netlink");
    netlinkFd_->descriptorIs(dumpFd);
    netlinkFd_->nonBlockingIs(true);
  } catch (Kel::Exception const&) {
    netlinkFd_->descriptorIs(-1);
    ::close(dumpFd);
    ::close(subFd);
    throw;
  }
  // From here the member owns the socket: closeSubscriptionSocket closes it, or
  // doSwitchNetlinkSockets moves it to the read descriptor.
  netlinkSubscriptionSocketIs(subFd);
  if (requestDump) doRequestDump(synchronous);
}

void Manager::closeOldSockets() {
  // Remembered before the close, since closeReadSocket sets the descriptor to -1 and the number is
  // still needed for the comparison with the subscription socket.
  int const old = readDescriptor();
  if (old != -1) KNI_TRACE(3, "closing old netlink socket " << old);
  closeReadSocket();
  // A subscription socket still waiting since a resync trigger goes too, or every such resync
  // would lose a descriptor.
  if (netlinkSubscriptionSocket_ != -1 && netlinkSubscriptionSocket_ != old)
    KNI_TRACE(3, "closing old netlink subscription socket " << netlinkSubscriptionSocket_);
  closeSubscriptionSocket(old);
  dumpOutstanding_ = false;  // its replies went with the socket
}

// The dump socket and the subscription socket, bound to the event groups, in the namespace.
// False, none left open, when the namespace is missing or cannot be entered (counted).
bool Manager::openSockets(int* dumpFd, int* subFd) {
  *dumpFd = Orvan::NetlinkReader::openRouteSocket(netNs_.cStr());
  if (*dumpFd < 0) {
    openingFailed("socket");
    return false;
  }
  *subFd = Orvan::NetlinkReader::openRouteSocket(netNs_.cStr());
  if (*subFd < 0) {
    // close() may overwrite errno, and openingFailed reads errno to choose between counting the
    // failure and throwing.
    int const err = errno;
    ::close(*dumpFd);
    errno = err;
    openingFailed("socket 2");
    return false;
  }
  U32 const mask = groups();
  KNI_TRACE(7, "Binding to groups 0x" << std::hex << mask);
  // Unlike a missing namespace, a failed bind is not counted for a retry: both sockets are closed
  // and the saved error is thrown.
  if (Orvan::NetlinkReader::bindGroups(*subFd, mask) != 0) {
    int const err = errno;
    ::close(*dumpFd);
    ::close(*subFd);
    throw Kel::ErrnoException(err, "bind");
  }
  return true;
}

// The namespace is missing or cannot be entered yet: no socket, and the caller retries.
void Manager::openingFailed(char const* call) {
  int const err = errno;
  // These two errors return normally, so openSockets answers false and start-up can go on without
  // a socket. Any other error is thrown with the name of the call.
  if (err == ENOENT) {
    enoentCount_ += 1;
  } else if (err == EINVAL) {
    einvalCount_ += 1;
  } else {
    throw Kel::ErrnoException(err, call);
  }
}

void Manager::adjustRecvBufSize(S32 sock) {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::adjustRecvBufSize(S32)");
  S32 const before = Orvan::NetlinkReader::rcvBufSize(sock);
  KNI_TRACE(1, "SO_RCVBUF before change: size=" << before);
  FLIKKER(1, "SO_RCVBUF before change: size= %d", before);
  bool refused = false;
  S32 const size = Orvan::NetlinkReader::rcvBufSizeWanted(recvBufferSize_, &refused);
  if (refused) KNI_TRACE_RING(0, "An error occured while converting env DOZI_RCVBUFSIZE");
  KNI_TRACE(1, "requested size of SO_RCVBUFFORCE=" << size);
  FLIKKER(1, "requested size of SO_RCVBUFFORCE= %d", size);
  Orvan::NetlinkReader::rcvBufSizeForce(sock, size);  // refused: the previous size stays, both traced
  // Read back because the kernel decides the real size. Linux doubles the requested value for its
  // own bookkeeping, so a request of 2097152 can show as 4194304.
  S32 const after = Orvan::NetlinkReader::rcvBufSize(sock);
  KNI_TRACE(1, "SO_RCVBUF after change: size=" << after);
  FLIKKER(1, "SO_RCVBUF after change: size= %d", after);
}

void Manager::doRequestDump(bool synchronous) {
  Kel::Keep const keep(this);
  KNI_TRACE(3, "void KernelNetworkInfo::Manager::doRequestDump(bool)");
  // One dump at a time: a new one may start only after the last reached its end or was abandoned.
  KEL_ASSERT_TEXT(requestDumpState_ == rdsEnd, "requestDumpState_ == rdsEnd_");
  // Taken before the stages run, because the cleanup stage may finish the resync and change the
  // flag before the test at the end.
  bool const wasResync = resyncInProgress_;
  requestDumpStateIs(rdsStart);
  doRunRequestDumpSm();
  if (!synchronous) {
    KNI_TRACE(3, "letting activity loop finish request");
    return;
  }
  // Until the last reply; the sweep of a resync may go on in the event loop afterwards.
  for (U32 empty = 0; dumpOutstanding_;) {
    U64 const before = datagrams_;
    if (!doServiceNetlinkFdIndefinitely()) return;
    if (datagrams_ != before) {
      empty = 0;
    } else if (++empty == maxEmptyDumpReads) {
      // The kernel queues each part of a dump while the previous one is read: this one is lost.
      KNI_TRACE(0, "Abandoning the dump of sequence " << dumpSeq_ << " after " << empty << " empty reads");
      FLIKKER(0, "Abandoning the dump of sequence %d after %d empty reads", dumpSeq_, empty);
      abandonDump();
      return;
    }
  }
  // When a resync was under way, its sweep may still be unfinished here, so the switch is not made
  // at this point.
  if (!wasResync) doSwitchNetlinkSockets();
}

void Manager::abandonDump() {
  // The end state comes first: it stops the dump from counting as outstanding, and doRequestDump
  // asserts it when the next dump starts.
  requestDumpStateIs(rdsEnd);
  doTriggerResync();
}

void Manager::sendRequest(unsigned short type, RequestDumpState next) {
  // A failed send throws before the number or the stage moves.
  Orvan::sendNetlinkRequest(readDescriptor(), seq_, type);
  // dumpSeq_ keeps the number just sent and seq_ moves on. If seq_ was 7, the request carries 7,
  // dumpSeq_ is 7 and the next request will carry 8.
  dumpSeq_ = seq_;
  dumpOutstanding_ = true;
  seqInc(1);
  requestDumpStateIs(next);
}

void Manager::doRunRequestDumpSm() {
  Kel::Keep const keep(this);
  KNI_TRACE(3, "void KernelNetworkInfo::Manager::doRunRequestDumpSm()" << " requestDumpState_=" << requestDumpState_);
  FLIKKER(3, "doRunRequestDumpSm requestDumpState_= %d", U32(requestDumpState_));
  // Each call sends at most one request, and stages whose information is unwanted fall through.
  // With both address flags off and neighbours on, the call after the link dump skips RTM_GETADDR,
  // sends RTM_GETNEIGH and leaves rdsCouldCleanup as the next stage.
  switch (requestDumpState_) {
    case rdsStart:
      KNI_TRACE(3, "Want link information");
      sendRequest(RTM_GETLINK, rdsCouldSendIpRequest);
      break;
    case rdsCouldSendIpRequest:
      if (ipInfo_ || ip6Info_) {
        KNI_TRACE(3, "Want ip information");
        sendRequest(RTM_GETADDR, rdsCouldSendNeighborRequest);
        break;
      }
      [[fallthrough]];
    case rdsCouldSendNeighborRequest:
      if (neighborInfo_) {
        KNI_TRACE(3, "Want neighbor information");
        sendRequest(RTM_GETNEIGH, rdsCouldCleanup);
        break;
      }
      [[fallthrough]];
    case rdsCouldCleanup:
      if (resyncInProgress_) {
        // Set explicitly because control may have fallen through from an earlier stage, and the
        // cleanup should find the state that matches it.
        requestDumpStateIs(rdsCouldCleanup);
        doCleanupOldState();
      } else {
        requestDumpStateIs(rdsEnd);
      }
      break;
    case rdsEnd:
      KEL_ASSERT_TEXT(false, "Unexpectedly arrived in end state");
      break;
  }
  KNI_TRACE(3, "doRunRequestDumpSm" << " new requestDumpState_=" << requestDumpState_);
  FLIKKER(3, "doRunRequestDumpSm new requestDumpState_= %d", U32(requestDumpState_));
}

void Manager::doSwitchNetlinkSockets() {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::doSwitchNetlinkSockets()");
  KEL_ASSERT_TEXT(netlinkFd_, "netlinkFd()");
  int const sd = netlinkFd_->descriptor();
  int const sd2 = netlinkSubscriptionSocket_;
  // Both sockets must be open and different: with equal numbers, the close below would shut the
  // socket just put in place.
  KEL_ASSERT_TEXT((sd != -1) && (sd2 != -1), "( sd != -1 ) && ( sd2 != -1 )");
  KEL_ASSERT_TEXT(sd != sd2, "sd != sd2");
  KNI_TRACE(7, "Switching netlinkFd to socket descriptor " << sd2);
  FLIKKER(7, "Switching netlinkFd to socket descriptor %d", sd2);
  // The new number goes in before the old one is closed, so the descriptor object never holds a
  // closed number. Non-blocking mode is set again because it was set on the dump socket only.
  netlinkFd_->descriptorIs(sd2);
  netlinkFd_->nonBlockingIs(true);
  KNI_TRACE(7, "Closing previous netlinkFd " << sd);
  FLIKKER(7, "Closing previous netlinkFd %d", sd);
  ::close(sd);
  // The read descriptor owns the socket now; clearing the member keeps a later
  // closeSubscriptionSocket from closing it as well.
  netlinkSubscriptionSocketIs(-1);
}

}  // namespace KernelNetworkInfo
