// The PDU PAM's TCP keepalive: the options' text and their setting on the socket.
#include <Orvan/TcpPduPam.h>

#include <Kel/Assert.h>
#include <Kel/Life.h>
#include <Kel/ValueText.h>

#include "TcpPduPamSupport.h"
#include "TcpSmSupport.h"
#include "TcpTrace.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <span>
#include <sstream>
#include <utility>

namespace Orvan {

Kel::String8 valueToStrep(TcpKeepaliveOptions o) {
  return Kel::ValueText("Orvan::TcpKeepaliveOptions")
      .field("idleTime", o.idleTime())
      .field("probeInterval", o.probeInterval())
      .field("probeCount", o.probeCount())
      .str();
}

std::ostream& operator<<(std::ostream& os, TcpKeepaliveOptions o) { return os << valueToStrep(o); }

// Options equal to the stored ones cause neither system calls nor a notification. On a disabled
// PAM the new ones are stored and announced, and enabledIs(true) applies them later.
void TcpPduPam::keepaliveOptsIs(TcpKeepaliveOptions const& opts) {
  if (!attrIs(keepaliveOpts_, opts)) return;
  handleKeepaliveOptions();
  notify(keepaliveOptsId, &NotifieeConst::onKeepaliveOpts);
}

void TcpPduPam::handleKeepaliveOptions() {
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized_ || !enabled_) return;
  int const sd = fd_->sd();
  bool const on = keepaliveOpts_.enabled();
  // Without a socket there is nothing to set, which is accepted only while keepalive is off.
  if (sd == -1) {
    KEL_ASSERT(keepaliveOpts().enabled() == false);
    return;
  }
  struct Option {
    int level;
    int name;
    int value;
    char const* label;
  };
  // The values go to the system as plain ints, idle time and interval in seconds. With 60, 10 and
  // 5, a silent peer is given up after about 60 + 5 * 10 = 110 seconds.
  Option const enable[] = {{SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
                           {IPPROTO_TCP, TCP_KEEPIDLE, int(keepaliveOpts_.idleTime()), "TCP_KEEPIDLE"},
                           {IPPROTO_TCP, TCP_KEEPINTVL, int(keepaliveOpts_.probeInterval()), "TCP_KEEPINTVL"},
                           {IPPROTO_TCP, TCP_KEEPCNT, int(keepaliveOpts_.probeCount()), "TCP_KEEPCNT"}};
  // Switching SO_KEEPALIVE off is enough to stop the probes. The three timing values stay on the
  // socket unused, and the next enable writes them again.
  Option const disable[] = {{SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE"}};
  for (Option const& o : on ? std::span<Option const>(enable) : std::span<Option const>(disable)) {
    if (::setsockopt(sd, o.level, o.name, &o.value, sizeof o.value) == 0) continue;
    Failure const f = lastFailure();
    Kel::String8 const reason = Kel::String8("setsockopt() error while setting ") + o.label + ": " + f.text;
    TCP_TRACE_AT(trace, 2, this, "Setsockopt failed with " << f.number << " (" << f.text << " )");
    // The reason is stored before the counter rises, so an observer of the counter can read the
    // matching text. The first failure ends the loop, and the options after it are not tried.
    tcpOptErrorReasonIs(reason);
    tcpOptErrorsInc(1);
    return;
  }
  if (on)
    TCP_TRACE_AT(trace, 3, this,
                 "Setsockopt(): TCP Keepalive enabled ( idletime: " << keepaliveOpts_.idleTime() << ", probeinterval: "
                                                                    << keepaliveOpts_.probeInterval() << ", probetime: "
                                                                    << keepaliveOpts_.probeCount() << " )");
  else
    TCP_TRACE_AT(trace, 3, this, "Setsockopt(): TCP Keepalive disabled");
}

}  // namespace Orvan
