/*
 * Common ground of the TCP state machines: it owns a retry timer, a time-out timer and a
 * configuration observer, and turns their events into virtual hooks that a derived machine such as
 * TcpServerSm overrides. The hooks then call back here to arm the timers and to put the configured
 * options on a socket. The options last applied are remembered, so that one switched off later can
 * be reset. The notification and zombie flags are kept in the machine and copied to reactors
 * created afterwards. Failed socket calls report through errno, which the tracing on the way must
 * not disturb.
 */
#include <Orvan/TcpSmBase.h>

#include <Kel/Assert.h>
#include <Kel/NestedReactor.h>

#include "TcpTrace.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("TcpClientServer");
// The record goes to the kernel as raw bytes, so a header with another layout has to stop the
// build. The key starts at 136 and the record ends at 216, which leaves 80 bytes for it.
static_assert(sizeof(tcp_md5sig) == 216 && sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);
static_assert(offsetof(tcp_md5sig, tcpm_flags) == 128 && offsetof(tcp_md5sig, tcpm_prefixlen) == 129 &&
              offsetof(tcp_md5sig, tcpm_keylen) == 130 && offsetof(tcp_md5sig, tcpm_key) == 136);

// The "Md5Auth error: " line of a request that fails or is refused before it is made.
int md5AuthFailed(int err) {
  TCP_TRACE(trace, 2, "Md5Auth error: " << std::strerror(err));
  // Set after the trace, which may itself change errno; callers build their reason text from it.
  errno = err;
  return -1;
}

// The three integer options, in the order they are applied: the flag, the trace labels, the
// option names for IPv4 and IPv6, the value that resets the option, and the configured value
// with its trace text (0 without a configuration).
struct IntegerOption {
  U32 bit;
  char const* label;
  char const* valueLabel;
  int v4Name;
  int v6Name;
  int clearValue;
  void (*read)(TcpConfigBase const* c, int& value, Kel::String8& text);
};

// A clear value of -1 gives the hop limit back to the system default, whereas 0 is the plain value
// of the other two. A new integer option needs only a row here, as applySocketOptions walks the
// table.
IntegerOption const integerOptions[] = {
    {TcpSocketOptions::optionTxTtlBit, "TxTtl", " txTtl=", IP_TTL, IPV6_UNICAST_HOPS, -1,
     [](TcpConfigBase const* c, int& value, Kel::String8& text) {
       value = c ? c->txTtl().value() : 0;
       text = std::to_string(value);
     }},
    {TcpSocketOptions::optionTxDsBit, "TxDs", " txDs=", IP_TOS, IPV6_TCLASS, 0,
     [](TcpConfigBase const* c, int& value, Kel::String8& text) {
       IpDscp const ds = c ? c->txDs() : IpDscp::ipDscpCS0;
       value = int(ds);
       text = stringValue(ds);
     }},
    {TcpSocketOptions::optionRxMinTtlBit, "RxMinTtl", " rxMinTtl=", IP_MINTTL, IPV6_MINHOPCOUNT, 0,
     [](TcpConfigBase const* c, int& value, Kel::String8& text) {
       value = c ? c->rxMinTtl().value() : 0;
       text = std::to_string(value);
     }},
};
}  // namespace

// The configuration observer: option and key changes become the machine's hooks.
class TcpSmBase::KelTcpConfig : public TcpConfigBase::NotifieeConst {
 public:
  KelTcpConfig(Kel::Ptr<TcpConfigBase const> const& config, TcpSmBase* sm)
      : TcpConfigBase::NotifieeConst(config), sm_(sm) {}
  // Null silences the observer: someone else's reference may keep it alive after the machine has
  // let go of it, and its callbacks then do nothing.
  void smIs(TcpSmBase* sm) noexcept { sm_ = sm; }
  void onOptions() override { socketOptions(); }
  void onTxTtl() override { socketOptions(); }
  void onTxDs() override { socketOptions(); }
  void onRxMinTtl() override { socketOptions(); }
  void onMd5Auth(IpGenAddrWithMask const& key) override {
    if (sm_) sm_->handleSocketMd5AuthOption(key);
  }
  // Another configuration: its options may differ from those on the socket.
  void onNotifier() override { socketOptions(); }

 private:
  void socketOptions() {
    if (sm_) sm_->handleSocketOptions();
  }
  TcpSmBase* sm_;  // plain back pointer, cleared by the machine's destructor
};

// A timer moved to another wheel keeps its time: it fires when due there, not at the move.
class TcpSmBase::KelTimer : public Kel::ClockReactor<TcpSmBase> {
 public:
  KelTimer(Kel::Ptr<Ost::TimerWheel const> const& wheel, TcpSmBase* sm, Handler handler)
      : ClockReactor(Kel::Ptr<Kel::Clock const>(wheel), sm, handler) {}

 protected:
  void onNotifier() override {}
};

TcpSmBase::TcpSmBase(Kel::Ptr<Ost::TimerWheel> const& timerWheel, Kel::Ptr<TcpConfigBase const> const& config)
    : timerWheel_(timerWheel) {
  // Without a configuration there is no observer, and the getters below fall back to 0 or an empty
  // value.
  if (config) tcpConfig_ = new KelTcpConfig(config, this);
  // The handlers are pointers to virtual members, so an expiry reaches the derived class's
  // override.
  retryTimer_ = newTimer(timerWheel_, &TcpSmBase::handleRetry);
  timeoutTimer_ = newTimer(timerWheel_, &TcpSmBase::handleTimeout);
}

TcpSmBase::~TcpSmBase() {
  // By now the derived part is gone and this call stops at the base version, so a derived machine
  // must drop its own reactors in its own destructor, as TcpServerSm does.
  kelDoZombieReactors(true);
  if (tcpConfig_) tcpConfig_->smIs(nullptr);
  Kel::retire(retryTimer_);
  Kel::retire(timeoutTimer_);
  tcpConfig_ = nullptr;
  timerWheel_ = nullptr;
}

Kel::Ptr<TcpSmBase> TcpSmBase::TcpSmBaseIs(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                                           Kel::Ptr<TcpConfigBase const> const& config) {
  Kel::Ptr<TcpSmBase> sm = new TcpSmBase(timerWheel, config);
  // Notifications start only after construction, when a reference already holds the machine.
  sm->hasNotificationActiveIs(true);
  return sm;
}

Kel::Ptr<TcpSmBase> tcpSmBaseFactory(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                                     Kel::Ptr<TcpConfigBase const> const& config) {
  return TcpSmBase::TcpSmBaseIs(timerWheel, config);
}

std::ostream& operator<<(std::ostream& os, TcpSmBase const* sm) {
  return sm ? os << sm->formatDerivedType() : os << "NULL";
}

std::ostream& operator<<(std::ostream& os, Kel::Ptr<TcpSmBase const> const& sm) { return os << sm.ptr(); }

void TcpSmBase::hasNotificationActiveIs(bool b) {
  if (notificationActive_ == b) return;
  // Stored before it is passed on, since newTimer and tcpConfigIs copy this flag into reactors
  // that do not exist yet.
  notificationActive_ = b;
  if (tcpConfig_) tcpConfig_->hasNotificationActiveIs(b);
  if (retryTimer_) retryTimer_->hasNotificationActiveIs(b);
  if (timeoutTimer_) timeoutTimer_->hasNotificationActiveIs(b);
}

void TcpSmBase::kelDoZombieReactors(bool b) {
  zombie_ = b;
  if (tcpConfig_) tcpConfig_->zombieIs(b);
  if (retryTimer_) retryTimer_->zombieIs(b);
  if (timeoutTimer_) timeoutTimer_->zombieIs(b);
}

// --- the hooks ----------------------------------------------------------------------------

void TcpSmBase::handleRetry() {
  // An expiry before initialization is ignored; after it, arriving here means the derived class
  // lacks its override.
  if (!initialized_) return;
  KEL_ASSERT(0 && "Need to implement handleRetry in derived class");
}

void TcpSmBase::handleTimeout() {
  if (!initialized_) return;
  KEL_ASSERT(0 && "Need to implement handleTimeout in derived class");
}

Kel::String8 TcpSmBase::formatDerivedType() const {
  KEL_ASSERT(false && "must be implemented by derived type");
  return {};
}

AddressFamily TcpSmBase::af() const {
  KEL_ASSERT(0 && "Need to implement in derived class");
  return AddressFamily::ipunknown;
}

// The base constructor cannot make this call, because it would land here and not in the derived
// class. TcpServerSm calls its own version from its own constructor.
void TcpSmBase::handleInitialized() { KEL_ASSERT(0 && "Need to implement handleInitialized in derived class"); }

void TcpSmBase::handleSocketOptions() { KEL_ASSERT(0 && "Need to implement in derived class"); }

void TcpSmBase::handleSocketMd5AuthOption(IpGenAddrWithMask const&) {
  KEL_ASSERT(0 && "Need to implement in derived class");
}

// --- timers -------------------------------------------------------------------------------

void TcpSmBase::stopRetryTimerImpl() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!retryTimer_) return;
  // The count covers the retries since the last stop; restarting the timer leaves it alone.
  retryTimes_ = 0;
  retryTimer_->timeMinIs(Kel::infinity);
}

void TcpSmBase::restartRetryTimerImpl(U32 interval) {
  TCP_TRACE_AT(trace, 8, this, interval);
  // The due time is absolute and replaces the earlier one: an interval of 5 set at 100.0 is due at
  // 105.0, and set again at 103.0 it moves to 108.0. An interval of 0 is due at once.
  if (retryTimer_) retryTimer_->timeMinIs(Kel::now() + double(interval));
}

// A missing timer reads like a stopped one.
double TcpSmBase::retryTimerExpireTime() const { return retryTimer_ ? retryTimer_->timeMin() : Kel::infinity; }

void TcpSmBase::stopTimeoutTimerImpl() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (timeoutTimer_) timeoutTimer_->timeMinIs(Kel::infinity);
}

void TcpSmBase::startTimeoutTimerImpl() {
  U32 const t = timeout();
  TCP_TRACE_AT(trace, 8, this, t);
  // A timeout of 0 would be due at once here, so the caller has to rule it out first, as
  // TcpServerSm::startListener does.
  if (timeoutTimer_) timeoutTimer_->timeMinIs(Kel::now() + double(t));
}

// Infinity means idle; TcpServerSm tests for it by comparing with DBL_MAX, which no finite time
// exceeds.
double TcpSmBase::timeoutTimerExpireTime() const {
  return timeoutTimer_ ? timeoutTimer_->timeMin() : Kel::infinity;
}

Kel::Ptr<TcpSmBase::KelTimer> TcpSmBase::newTimer(Kel::Ptr<Ost::TimerWheel const> const& wheel,
                                                 void (TcpSmBase::*onTime)()) {
  Kel::Ptr<KelTimer> t = new KelTimer(wheel, this, onTime);
  t->hasNotificationActiveIs(notificationActive_);
  t->zombieIs(zombie_);
  return t;
}

Kel::Ptr<Ost::TimerWheel const> TcpSmBase::timerDel(Kel::Ptr<KelTimer>& timer) {
  if (!timer) return nullptr;
  // The cast holds because newTimer and timerIs accept nothing but timer wheels. The wheel is
  // taken before the timer is retired, which ends the access to it.
  Kel::Ptr<Ost::TimerWheel const> wheel = static_cast<Ost::TimerWheel const*>(timer->notifier());
  Kel::retire(timer);
  return wheel;
}

void TcpSmBase::timerIs(Kel::Ptr<KelTimer>& timer, Kel::Ptr<Ost::TimerWheel const> const& wheel,
                        void (TcpSmBase::*onTime)()) {
  // A null wheel removes the timer, a first wheel creates one, and another wheel moves the
  // existing one with its due time. timerWheel_ keeps the wheel given at construction.
  if (!wheel) {
    timerDel(timer);
  } else if (!timer) {
    timer = newTimer(wheel, onTime);
  } else {
    timer->notifierIs(Kel::Ptr<Kel::Clock const>(wheel));
  }
}

Kel::Ptr<Ost::TimerWheel const> TcpSmBase::retryTimerDel() { return timerDel(retryTimer_); }

void TcpSmBase::retryTimerIs(Kel::Ptr<Ost::TimerWheel const> const& wheel) {
  timerIs(retryTimer_, wheel, &TcpSmBase::handleRetry);
}

Kel::Ptr<Ost::TimerWheel const> TcpSmBase::timeoutTimerDel() { return timerDel(timeoutTimer_); }

void TcpSmBase::timeoutTimerIs(Kel::Ptr<Ost::TimerWheel const> const& wheel) {
  timerIs(timeoutTimer_, wheel, &TcpSmBase::handleTimeout);
}

// --- plain state and the configuration ----------------------------------------------------

U32 TcpSmBase::retryTimesInc(U32 n) { return retryTimes_ += n; }

void TcpSmBase::retryTimesIs(U32 n) { retryTimes_ = n; }

void TcpSmBase::initializedIs(bool b) { initialized_ = b; }

void TcpSmBase::lastOptionsAppliedIs(TcpSocketOptions o) { lastOptionsApplied_ = o; }

TcpConfigBase const* TcpSmBase::config() const noexcept { return tcpConfig_ ? tcpConfig_->notifier() : nullptr; }

Kel::Ptr<TcpConfigBase const> TcpSmBase::tcpConfig() const noexcept { return config(); }

Kel::Ptr<TcpConfigBase const> TcpSmBase::tcpConfigDel() {
  if (!tcpConfig_) return nullptr;
  // Referenced first, because the observer may hold the last reference. lastOptionsApplied_ stays
  // as it is, so a later applySocketOptions still resets the integer options that were set under
  // this configuration.
  Kel::Ptr<TcpConfigBase const> config = tcpConfig_->notifier();
  tcpConfig_->zombieIs(true);
  tcpConfig_->smIs(nullptr);
  tcpConfig_ = nullptr;
  return config;
}

void TcpSmBase::tcpConfigIs(Kel::Ptr<TcpConfigBase const> const& config) {
  if (!config) {
    tcpConfigDel();
  } else if (!tcpConfig_) {
    // A first configuration only gets its observer, and no hook runs. Replacing one goes through
    // the observer's onNotifier, which has the options applied again.
    tcpConfig_ = new KelTcpConfig(config, this);
    tcpConfig_->hasNotificationActiveIs(notificationActive_);
    tcpConfig_->zombieIs(zombie_);
  } else {
    tcpConfig_->notifierIs(config);
  }
}

U32 TcpSmBase::timeout() const noexcept { return config() ? config()->timeout() : 0; }

TcpSocketOptions TcpSmBase::options() const noexcept { return config() ? config()->options() : TcpSocketOptions(); }

NamespaceName TcpSmBase::networkNamespace() const { return config() ? config()->networkNamespace() : NamespaceName(); }

Kel::String8 TcpSmBase::md5Auth(IpGenAddrWithMask const& key) const {
  // Unlike the getters above, this one requires a configuration.
  KEL_ASSERT(config() != nullptr);
  return config()->md5Auth(key);
}

// --- socket options -----------------------------------------------------------------------

int TcpSmBase::applySocketOptions(int sd) {
  TCP_TRACE_AT(trace, 8, this, " sd=" << sd);
  TcpConfigBase const* c = config();
  TcpSocketOptions const opts = options();
  // Options wanted now, plus those applied last time. If TxTtl and TxDs were applied and only
  // TxTtl is still configured, both are handled: TxTtl is set to its value and TxDs to its clear
  // value 0.
  U32 const handled = opts.value() | lastOptionsApplied_.value();
  for (IntegerOption const& o : integerOptions) {
    if (!(handled & o.bit)) continue;
    int value = 0;
    Kel::String8 valueText;
    o.read(c, value, valueText);
    bool const enabled = (opts.value() & o.bit) != 0;
    AddressFamily const family = af();
    KEL_ASSERT(family == AddressFamily::ipv4 || family == AddressFamily::ipv6);
    bool const v4 = family == AddressFamily::ipv4;
    TCP_TRACE(trace, 8,
              "Set " << o.label << ": af=" << family << " sd=" << sd << " enabled=" << int(enabled) << o.valueLabel
                     << valueText);
    // Read-back is asked for only when setting: after a reset with -1 the kernel reports the
    // default hop limit, which would never match.
    if (int r = setSocketOptionInteger(sd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? o.v4Name : o.v6Name,
                                       enabled ? value : o.clearValue, enabled);
        r != 0) {
      // The caller reads errno after this return, so the trace must leave it intact.
      TcpTrace::ErrnoKeeper keep;
      TCP_TRACE_AT(trace, 2, this, o.label << " error: af=" << family << " sd=" << sd << ' ' << std::strerror(errno));
      return r;
    }
  }
  if ((handled & TcpSocketOptions::optionMd5AuthBit) && c) {
    // Walks the keys configured now, installing or removing each according to the flag. The first
    // failure ends the walk, and keys handled before it stay as they are on the socket.
    for (auto it = c->md5AuthIter(); it.valid(); ++it) {
      bool const install = c->options().optionMd5Auth();
      // A key holds 1 to 79 bytes wherever it is installed; removal sends the empty key.
      if (install && it.value().empty()) return md5AuthFailed(EINVAL);
      if (int r = setSockMd5AuthOption(sd, it.key(), install ? it.value() : Kel::String8()); r != 0) return r;
    }
  }
  // Recorded only when everything succeeded; after a failure the next call still knows the earlier
  // set and resets from there.
  lastOptionsAppliedIs(options());
  return 0;
}

int TcpSmBase::applySocketMd5AuthOption(int sd, IpGenAddrWithMask const& peer) {
  KEL_ASSERT(config() != nullptr);
  // Null means the peer has no key any more and leads to a removal. A key that is present but
  // empty is refused, since the kernel would take it for a removal too.
  Kel::String8 const* key = config()->md5AuthFind(peer);
  if (key && key->empty()) return md5AuthFailed(EINVAL);
  return setSockMd5AuthOption(sd, peer, key ? *key : Kel::String8());
}

void TcpSmBase::armFirstStart() {
  stopTimeoutTimerImpl();
  // The first start is an ordinary retry that is due at once, so handleRetry performs it and
  // TcpServerSm counts it as retry 1.
  restartRetryTimerImpl(0);
}

int setSocketOptionInteger(int sd, int level, int name, int value, bool verify) {
  if (int r = ::setsockopt(sd, level, name, &value, sizeof value); r != 0) return r;
  if (!verify) return 0;
  int readBack = 0;
  socklen_t length = sizeof readBack;
  if (int r = ::getsockopt(sd, level, name, &readBack, &length); r != 0) return r;
  // On TCP sockets the kernel keeps its own ECN bits in the traffic class.
  bool const ecn = (level == IPPROTO_IP && name == IP_TOS) || (level == IPPROTO_IPV6 && name == IPV6_TCLASS);
  // The two low bits are left out of the comparison: 184 requested and 186 read back both give 184
  // under the mask and count as equal.
  int const mask = ecn ? ~3 : ~0;
  if (length != sizeof readBack || (readBack & mask) != (value & mask)) {
    // Both system calls succeeded, so errno says nothing about the mismatch and has to be set
    // here.
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Writes only the family and the address. The caller provides a zeroed buffer with room for a
// sockaddr_in6, as md5SigRecordIs does, so that port and scope are 0.
void constructSockAddr(sockaddr* address, IpGenAddr ip) {
  if (ip.af() == AddressFamily::ipv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = ip.v4Addr().valueNbo();
  } else if (ip.af() == AddressFamily::ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(address);
    a->sin6_family = AF_INET6;
    ip.v6Addr().copyToBuffer(a->sin6_addr.s6_addr);
  } else {
    KEL_ASSERT(0 && "Unknown af");
  }
}

int md5SigRecordIs(tcp_md5sig* record, IpGenAddrWithMask const& peer, Kel::String8 const& key) {
  std::memset(record, 0, sizeof *record);
  // Checked before the copy below, which it bounds: 79 bytes pass, 80 are refused with the record
  // still all zero.
  if (key.size() >= sizeof record->tcpm_key) return -1;
  constructSockAddr(reinterpret_cast<sockaddr*>(&record->tcpm_addr), peer.ipGenAddr());
  record->tcpm_keylen = U16(key.size());
  std::memcpy(record->tcpm_key, key.data(), key.size());
  if (peer.isHost()) return TCP_MD5SIG;
  // TCP_MD5SIG ignores a prefix length: only the extended request matches on the prefix.
  record->tcpm_flags = TCP_MD5SIG_FLAG_PREFIX;
  record->tcpm_prefixlen = U8(peer.len());
  return TCP_MD5SIG_EXT;
}

int setSockMd5AuthOption(int sd, IpGenAddrWithMask const& peer, Kel::String8 const& key) {
  TCP_TRACE(trace, 8, "Set Md5Auth: sd=" << sd << ' ' << peer);
  tcp_md5sig record;
  int const name = md5SigRecordIs(&record, peer, key);
  // The refusal comes before the key is copied, so there is nothing to wipe on this path.
  if (name < 0) return md5AuthFailed(EINVAL);
  int const r = ::setsockopt(sd, IPPROTO_TCP, name, &record, sizeof record);
  // A plain memset of a local that is not read again could be optimized away. The call leaves
  // errno alone, which the lines below still need from setsockopt.
  explicit_bzero(record.tcpm_key, sizeof record.tcpm_key);  // the key leaves no copy behind
  if (r == 0) return 0;
  // No key for that peer is what a removal asks for.
  if (key.empty() && errno == ENOENT) return 0;
  return md5AuthFailed(errno);
}

}  // namespace Orvan
