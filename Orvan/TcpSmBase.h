#pragma once
// The common base of the TCP client and server state machines: it follows the configuration
// (option and key changes become the two hooks handleSocketOptions and
// handleSocketMd5AuthOption), runs the retry and time-out timers on a timer wheel, and puts
// the configured socket options and MD5 signature keys on a socket. It holds no connection
// logic: the derived machine implements the hooks, and a bare base stops the process when
// one of them is called. No key text ever reaches a trace.
#include <Kel/Ptr.h>
#include <Kel/String8.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/IpGenAddr.h>
#include <Orvan/IpGenPrefix.h>
#include <Orvan/NamespaceName.h>
#include <Orvan/TcpConfig.h>
#include <Ost/TimerWheel.h>

#include <iosfwd>

struct sockaddr;
struct tcp_md5sig;

namespace Orvan {

class TcpSmBase : public Kel::PtrInterface {
 public:
  // A bare base with its notifications on; useful only to test the base itself.
  static Kel::Ptr<TcpSmBase> TcpSmBaseIs(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                                         Kel::Ptr<TcpConfigBase const> const& config);

  // On or off for the configuration observer and both timers together; a withdrawn one
  // delivers nothing. On from construction.
  bool hasNotificationActive() const noexcept { return notificationActive_; }
  virtual void hasNotificationActiveIs(bool b);

  // The hooks. handleRetry and handleTimeout do nothing before `initialized`.
  virtual void handleRetry();
  virtual void stopRetryTimerImpl();
  virtual void restartRetryTimerImpl(U32 interval);
  // The due time; +infinity when stopped or without a timer. A new timer reads 0.0.
  virtual double retryTimerExpireTime() const;
  virtual void handleTimeout();
  virtual void stopTimeoutTimerImpl();
  virtual void startTimeoutTimerImpl();
  virtual double timeoutTimerExpireTime() const;
  virtual Kel::String8 formatDerivedType() const;
  virtual AddressFamily af() const;
  virtual void handleInitialized();
  virtual void handleSocketOptions();
  virtual void handleSocketMd5AuthOption(IpGenAddrWithMask const& key);

  // Plain stores: nobody is notified.
  virtual U32 retryTimesInc(U32 n);
  virtual void retryTimesIs(U32 n);
  // Removal returns the wheel the timer was on. Is: a new timer (due at 0.0, never armed)
  // when there is none, the existing one moved, removal for a null wheel.
  virtual Kel::Ptr<Ost::TimerWheel const> retryTimerDel();
  virtual void retryTimerIs(Kel::Ptr<Ost::TimerWheel const> const& wheel);
  virtual Kel::Ptr<Ost::TimerWheel const> timeoutTimerDel();
  virtual void timeoutTimerIs(Kel::Ptr<Ost::TimerWheel const> const& wheel);
  virtual void initializedIs(bool b);
  virtual void lastOptionsAppliedIs(TcpSocketOptions o);
  // True retires the configuration observer, both timers and this object: nothing is
  // delivered again.
  virtual void kelDoZombieReactors(bool b);
  // Del returns the configuration followed. Is: a new observer when there is none; the
  // existing one moved to another configuration runs handleSocketOptions() once; removal
  // for null.
  virtual Kel::Ptr<TcpConfigBase const> tcpConfigDel();
  virtual void tcpConfigIs(Kel::Ptr<TcpConfigBase const> const& config);

  void stopTimeoutTimer() { stopTimeoutTimerImpl(); }
  void startTimeoutTimer() { startTimeoutTimerImpl(); }

  Kel::Ptr<Ost::TimerWheel> const& timerWheel() const noexcept { return timerWheel_; }
  Kel::Ptr<TcpConfigBase const> tcpConfig() const noexcept;
  U32 retryTimes() const noexcept { return retryTimes_; }
  bool initialized() const noexcept { return initialized_; }
  TcpSocketOptions lastOptionsApplied() const noexcept { return lastOptionsApplied_; }
  bool zombie() const noexcept { return zombie_; }

  // The followed configuration's values; 0, the empty set and the empty name without one.
  U32 timeout() const noexcept;
  TcpSocketOptions options() const noexcept;
  NamespaceName networkNamespace() const;
  // Needs a configuration.
  Kel::String8 md5Auth(IpGenAddrWithMask const& key) const;

  // Applies TTL, TOS and minimum TTL, then installs (or removes) every configured key, for
  // each option that is on now or was on at the last successful call; records the options
  // as applied. 0, or the first failure's -1 with errno kept and the applied set unchanged.
  int applySocketOptions(int sd);
  // The configured key of one peer on sd, as applySocketOptions would put it: installed when
  // the entry holds a key, removed when there is no entry; a present empty key is refused.
  // 0, or -1 with errno kept. Needs a configuration.
  int applySocketMd5AuthOption(int sd, IpGenAddrWithMask const& peer);

 protected:
  TcpSmBase(Kel::Ptr<Ost::TimerWheel> const& timerWheel, Kel::Ptr<TcpConfigBase const> const& config);
  ~TcpSmBase() override;
  // The start-up of a derived machine, once its notifications are on: the wheel never fires
  // a timer that was never armed, and a time-out timer still at 0.0 would read as running.
  // Parks the time-out timer and makes the retry timer due now, so that the first attempt
  // runs at the next loop turn and starts the time-out timer itself.
  void armFirstStart();

 private:
  class KelTcpConfig;
  class KelTimer;
  TcpConfigBase const* config() const noexcept;
  Kel::Ptr<KelTimer> newTimer(Kel::Ptr<Ost::TimerWheel const> const& wheel, void (TcpSmBase::*onTime)());
  static Kel::Ptr<Ost::TimerWheel const> timerDel(Kel::Ptr<KelTimer>& timer);
  void timerIs(Kel::Ptr<KelTimer>& timer, Kel::Ptr<Ost::TimerWheel const> const& wheel,
               void (TcpSmBase::*onTime)());

  Kel::Ptr<Ost::TimerWheel> timerWheel_;
  Kel::Ptr<KelTcpConfig> tcpConfig_;
  U32 retryTimes_ = 0;
  Kel::Ptr<KelTimer> retryTimer_;
  Kel::Ptr<KelTimer> timeoutTimer_;
  bool initialized_ = false;
  TcpSocketOptions lastOptionsApplied_;
  bool notificationActive_ = true;
  bool zombie_ = false;
};

Kel::Ptr<TcpSmBase> tcpSmBaseFactory(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                                     Kel::Ptr<TcpConfigBase const> const& config);

// formatDerivedType(), or "NULL".
std::ostream& operator<<(std::ostream& os, TcpSmBase const* sm);
std::ostream& operator<<(std::ostream& os, Kel::Ptr<TcpSmBase const> const& sm);

// setsockopt of one int and, with verify, getsockopt of it: 0, or -1 with errno kept. A
// value read back that differs, or a length other than an int's, is -1 with errno EINVAL;
// IP_TOS and IPV6_TCLASS are compared without the two ECN bits the kernel keeps on TCP
// sockets.
int setSocketOptionInteger(int sd, int level, int name, int value, bool verify);

// Installs the key for one peer address or prefix (non-empty key) or removes it (empty key,
// where "no key there" is success). A key of 80 bytes or more is -1 with errno EINVAL,
// before any request. The peer's family is ipv4 or ipv6.
int setSockMd5AuthOption(int sd, IpGenAddrWithMask const& peer, Kel::String8 const& key);

// Builds the request for setSockMd5AuthOption into a zeroed record: a host entry under
// TCP_MD5SIG, a prefix under TCP_MD5SIG_EXT with the prefix flag and length. Returns the
// option name, or -1 for a key of 80 bytes or more (the record then holds nothing).
int md5SigRecordIs(tcp_md5sig* record, IpGenAddrWithMask const& peer, Kel::String8 const& key);

// Writes the family and the address (the wildcard for the unspecified one) into a socket
// address the caller zeroed; nothing else. ipv4 or ipv6 only.
void constructSockAddr(sockaddr* address, IpGenAddr ip);

}  // namespace Orvan
