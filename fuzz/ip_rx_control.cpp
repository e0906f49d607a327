// The receive control data of the raw IPv4 module as arbitrary bytes: the whole input is
// the control buffer and its length. Two checks:
// - every byte outside the messages the kernel's iteration reaches (message padding, what
//   follows the last whole message, the body of a message whose length is impossible) is
//   poisoned, so that under ASan a read past a message or the control length stops the run;
// - what the walk reports is compared with a plain offset walk written here apart, so that a
//   field read from a short message, or a message the walk should never reach, is a finding.
#include <Orvan/IpSocketPam.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t header = sizeof(cmsghdr);
constexpr size_t align(size_t n) { return (n + sizeof(size_t) - 1) & ~(sizeof(size_t) - 1); }

// The expected report, and which bytes may be read (1) as the walk goes.
Orvan::IpRxControl reference(uint8_t const* b, size_t size, uint8_t* readable) {
  Orvan::IpRxControl r;
  for (size_t off = 0; size - off >= header;) {
    cmsghdr h;
    std::memcpy(&h, b + off, header);
    std::memset(readable + off, 1, header);
    size_t const room = size - off;
    if (h.cmsg_len < header || h.cmsg_len > room) break;
    std::memset(readable + off, 1, h.cmsg_len);
    uint8_t const* data = b + off + header;
    size_t const held = h.cmsg_len - header;
    if (h.cmsg_level == IPPROTO_IP) {
      if (h.cmsg_type == IP_PKTINFO && held >= sizeof(in_pktinfo)) {
        in_pktinfo i;
        std::memcpy(&i, data, sizeof i);
        r.hasPktInfo = true;
        r.ifIndex = U32(i.ipi_ifindex);
        r.dstIpAddr = Orvan::IpAddr::fromNbo(i.ipi_addr.s_addr);
      } else if (h.cmsg_type == IP_TTL && held >= sizeof(int)) {
        int t;
        std::memcpy(&t, data, sizeof t);
        r.hasTtl = true;
        r.ttl = U8(t);
      } else if (h.cmsg_type == IP_TOS && held >= 1) {
        r.hasTos = true;
        r.tos = data[0];
      } else if (h.cmsg_type == IP_ORIGDSTADDR && held >= sizeof(sockaddr_in)) {
        sockaddr_in a;
        std::memcpy(&a, data, sizeof a);
        r.hasOrigDst = true;
        r.origDstIpAddr = Orvan::IpAddr::fromNbo(a.sin_addr.s_addr);
      }
    }
    // The next header must fit behind this message's padding.
    if (room < align(h.cmsg_len) + header) break;
    off += align(h.cmsg_len);
  }
  return r;
}

bool same(Orvan::IpRxControl const& a, Orvan::IpRxControl const& b) {
  return a.hasPktInfo == b.hasPktInfo && a.ifIndex == b.ifIndex && a.dstIpAddr == b.dstIpAddr &&
         a.hasTtl == b.hasTtl && a.ttl == b.ttl && a.hasTos == b.hasTos && a.tos == b.tos &&
         a.hasOrigDst == b.hasOrigDst && a.origDstIpAddr == b.origDstIpAddr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // Aligned for cmsghdr, as the module's buffer is, and exactly the input's size.
  std::unique_ptr<uint8_t[]> const control(new uint8_t[size ? size : 1]);
  std::memcpy(control.get(), data, size);
  std::unique_ptr<uint8_t[]> const readable(new uint8_t[size ? size : 1]());
  Orvan::IpRxControl const expected = reference(control.get(), size, readable.get());
  // Whole runs: each ends at a granule boundary or at the input's end, which ASan can mark.
  for (size_t i = 0; i < size;) {
    size_t j = i;
    while (j < size && !readable[j]) ++j;
    if (j > i) POISON(control.get() + i, j - i);
    i = j + 1;
  }
  Orvan::IpRxControl const got = Orvan::ipRxControlOf(control.get(), size);
  UNPOISON(control.get(), size);
  if (!same(got, expected)) __builtin_trap();
  return 0;
}
