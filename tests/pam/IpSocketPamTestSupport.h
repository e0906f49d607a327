#pragma once
// What the raw IPv4 module tests share: a notifiee that writes down every callback by name
// and keeps each packet rxPkt() returns with the receive attributes it came with, and the
// socket's state as the kernel reads it back.
#include <Orvan/IpSocketPam.h>

#include <linux/capability.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace IpSocketPamTest {

using Orvan::IpAddr;
using Orvan::IpSocketPam;
using Orvan::Pkt;
using Seen = std::vector<std::string>;

inline std::string bytesOf(Pkt const& p) {
  std::string s;
  for (U32 i = 0; i < p.numIovecs(); ++i)
    s.append(static_cast<char const*>(p.ioVec()[i].iov_base), p.ioVec()[i].iov_len);
  return s;
}

// One packet as rxPkt() returned it, with the module's receive attributes right after.
struct Received {
  std::string bytes;
  U32 ifIndex;
  IpAddr src;
  IpAddr dst;
  IpAddr origDst;
  U8 tos;
  U8 ttl;
};

struct Recorder : IpSocketPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  Seen seen;
  std::vector<Received> packets;
  bool drain = true;  // read until null at every readable event

  void onReadableCount() override {
    seen.push_back("readableCount");
    if (!drain) return;
    while (Pkt::Ptr p = notifier()->rxPkt()) {
      IpSocketPam const& m = *notifier();
      packets.push_back({bytesOf(*p), m.rxIfIndex(), m.rxSrcIpAddr(), m.rxDstIpAddr(), m.rxOrigDstIpAddr(),
                         m.rxTOS(), m.rxTTL()});
    }
  }
  void onWritableCount() override { seen.push_back("writableCount"); }
  void onTxErrors() override { seen.push_back("txErrors"); }
  void onRxErrors() override { seen.push_back("rxErrors"); }
  void onOptions() override { seen.push_back("options"); }
  void onIpPktOption(Orvan::IpPktOption o) override { seen.push_back("ipPktOption " + stringValue(o)); }
  void onEnabled() override { seen.push_back("enabled"); }
  void onTxIfName() override { seen.push_back("txIfName " + notifier()->txIfName()); }
  void onTxIfIndex() override { seen.push_back("txIfIndex " + std::to_string(notifier()->txIfIndex())); }
  void onTxTOS() override { seen.push_back("txTOS"); }
  void onTxTTL() override { seen.push_back("txTTL"); }
  void onTxSrcIpAddr() override { seen.push_back("txSrcIpAddr " + notifier()->txSrcIpAddr().stringValue()); }
  void onTxDstIpAddr() override { seen.push_back("txDstIpAddr"); }
  void onTxFlags() override { seen.push_back("txFlags"); }
  void onTxPktCount() override { seen.push_back("txPktCount"); }
  void onMaxRxPktData() override { seen.push_back("maxRxPktData"); }
  void onRxIfIndex() override { seen.push_back("rxIfIndex"); }
  void onRxDstIpAddr() override { seen.push_back("rxDstIpAddr"); }
  void onRxOrigDstIpAddr() override { seen.push_back("rxOrigDstIpAddr"); }
  void onRxTOS() override { seen.push_back("rxTOS"); }
  void onRxTTL() override { seen.push_back("rxTTL"); }
  void onRxSrcIpAddr() override { seen.push_back("rxSrcIpAddr"); }
  void onRxFlags() override { seen.push_back("rxFlags"); }
  void onRxFilter(U8 k) override { seen.push_back("rxFilter " + std::to_string(k)); }
  void onRxBuf() override { seen.push_back("rxBuf"); }
  void onRxPktCount() override { seen.push_back("rxPktCount"); }
  void onFileDesc() override { seen.push_back(notifier()->fileDesc() ? "fileDesc set" : "fileDesc gone"); }
  Seen take() { return std::exchange(seen, {}); }
};

inline int descriptorOf(IpSocketPam const& m) { return m.fileDesc() ? m.fileDesc()->descriptor() : -1; }

inline int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}
inline bool setIntOption(int fd, int level, int name, int v) {
  return ::setsockopt(fd, level, name, &v, sizeof v) == 0;
}

// The attached receive program, as the kernel hands it back.
inline std::vector<sock_filter> filterProgram(int fd) {
  socklen_t count = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &count) != 0 || count == 0) return {};
  std::vector<sock_filter> program(count);
  if (::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, program.data(), &count) != 0) return {};
  program.resize(count);
  return program;
}

// The IP options the socket puts on what it sends.
inline std::string ipOptions(int fd) {
  char buf[40];
  socklen_t len = sizeof buf;
  return ::getsockopt(fd, IPPROTO_IP, IP_OPTIONS, buf, &len) == 0 ? std::string(buf, len) : "error";
}

// Clears one capability from the calling process's effective set, the others kept.
inline bool dropEffectiveCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace IpSocketPamTest
