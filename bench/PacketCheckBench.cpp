// The packet checks on a 64-byte and a 1500-byte frame beside a minimal check written by
// hand on the frame's bytes, doing the same tests in the same order:
//   - Ip: checkEthIpHdr on Ethernet/IPv4/UDP (lengths, type, version, header length, total
//     length against the bytes and the first segment, header checksum);
//   - Ip6Icmp6: checkEthIp6Hdr then checkIcmp6CheckSum on Ethernet/IPv6/ICMPv6 echo (lengths,
//     type, version, payload length, next header, the checksum over pseudo-header and
//     message).
// The checks are library calls, so the hand-written ones are calls too (not inlined into the
// loop). Both sides sum the same way, the few words in front of a checksum field inline and the
// rest with the library's ipChecksumChunk/ipChecksumCalc, so the ratio is the cost of the
// checks themselves (the packet, the overlays, the trace tests), not of the sum.
// Each benchmark is a pair timed in turn within every iteration against the hand-written
// check on the frame's bytes (`ratio`: our rate over the hand-written one's).
#include <Orvan/Checksum.h>
#include <Orvan/PktUtils.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Paired.h"

namespace {

using namespace Orvan;

U16 be16(U8 const* p) { return U16(p[0] << 8 | p[1]); }

std::vector<U8> ipFrame(U32 bytes) {
  std::vector<U8> f(bytes, 0x5A);
  U8 const head[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
                     0x45, 0x00, 0x00, 0x00, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,
                     10,   0,    0,    1,    10,   0,    0,    2};
  std::memcpy(f.data(), head, sizeof head);
  U16 const total = U16(bytes - 14);
  f[16] = U8(total >> 8);
  f[17] = U8(total);
  U16 const sum = ipChecksumCalc(f.data() + 14, 20).value();
  f[24] = U8(sum >> 8);
  f[25] = U8(sum);
  return f;
}

std::vector<U8> ip6Frame(U32 bytes) {
  std::vector<U8> f(bytes, 0xA5);
  U8 const head[] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x86, 0xDD,
                     0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 58,   255};
  std::memcpy(f.data(), head, sizeof head);
  Ip6Addr const src(0x20010DB8u, 0, 0, 1), dst(0x20010DB8u, 0, 0, 2);
  src.copyToBuffer(f.data() + 22);
  dst.copyToBuffer(f.data() + 38);
  U16 const plen = U16(bytes - 54);
  f[18] = U8(plen >> 8);
  f[19] = U8(plen);
  f[54] = 128;  // echo request
  f[55] = 0;
  f[56] = f[57] = 0;
  auto* ip6 = reinterpret_cast<Ip6Hdr*>(f.data() + 14);
  setIcmp6CheckSum(ip6, reinterpret_cast<Icmp6Hdr*>(f.data() + 54));
  return f;
}

Pkt::Ptr pktOf(std::vector<U8> const& f) {
  auto const& mgr = globalPktManager();
  Pkt::Ptr p = mgr->newPkt();
  p->sharedBufferIs(nullptr);
  p->sharedBufferIs(mgr->newSharedBuffer(U32(f.size())));
  p->stringValueIs(Kel::String8(reinterpret_cast<char const*>(f.data()), f.size()));
  return p;
}

// The same tests by hand: 0 for a good frame, else which test failed.
__attribute__((noinline)) int handIp(U8 const* f, U32 n) {
  if (n < 34) return 1;
  if (be16(f + 12) != 0x0800) return 2;
  U8 const* ip = f + 14;
  if ((ip[0] >> 4) != 4) return 3;
  U32 const hb = U32(ip[0] & 0xF) * 4;
  if (hb < 20) return 3;
  U32 const ipLen = U32(U16(be16(ip + 2) - hb)) + hb;
  if (ipLen > n - 14) return 4;
  U32 const sum = be16(ip) + be16(ip + 2) + be16(ip + 4) + be16(ip + 6) + be16(ip + 8);
  if (ipChecksumCalc(ip + 12, U16(hb - 12), sum).value() != be16(ip + 10)) return 5;
  return 0;
}

__attribute__((noinline)) int handIp6Icmp6(U8 const* f, U32 n) {
  if (n < 54) return 1;
  if (be16(f + 12) != 0x86DD) return 2;
  U8 const* ip6 = f + 14;
  if ((ip6[0] >> 4) != 6) return 3;
  U32 const plen = be16(ip6 + 4);
  if (plen > n - 54) return 4;
  if (ip6[6] != 58) return 5;
  if (plen < 4) return 4;
  // The pseudo-header's words: both addresses as they lie, the length and the next header.
  U8 const* m = ip6 + 40;
  U32 sum = plen + 58 + be16(m);
  sum = ipChecksumChunk(ip6 + 8, 32, sum);
  if (ipChecksumCalc(m + 4, U16(plen - 4), sum).value() != be16(m + 2)) return 6;
  return 0;
}

// Each side checks the frame `calls` times in turn; a frame that either side refuses is an
// error of the benchmark, not a figure.
constexpr int calls = 256;

template <class Ours>
void pairedWithByHand(benchmark::State& state, std::vector<U8> const& f, int (*byHand)(U8 const*, U32),
                      Ours&& ours) {
  U8 const* bytes = f.data();
  U32 n = U32(f.size());
  bool refused = false;
  auto bare = [&] {
    return BenchPaired::secondsOf([&] {
      for (int i = 0; i < calls; ++i) {
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(n);
        int const r = byHand(bytes, n);
        benchmark::DoNotOptimize(r);
      }
    });
  };
  auto oursSide = [&] {
    return BenchPaired::secondsOf([&] {
      for (int i = 0; i < calls; ++i) refused |= !ours();
    });
  };
  BenchPaired::paired(state, calls, bare, oursSide);
  if (refused || byHand(bytes, n) != 0) state.SkipWithError("frame refused");
}

void Ip(benchmark::State& state) {
  std::vector<U8> const f = ipFrame(U32(state.range(0)));
  Pkt::Ptr const p = pktOf(f);
  pairedWithByHand(state, f, handIp, [&] {
    EthHdr* eth;
    IpHdr* ip;
    PktErrors const e = checkEthIpHdr(p, eth, ip);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(ip);
    return e == PktErrors::noError;
  });
}
BENCHMARK(Ip)->Arg(64)->Arg(1500)->UseManualTime();

void Ip6Icmp6(benchmark::State& state) {
  std::vector<U8> const f = ip6Frame(U32(state.range(0)));
  Pkt::Ptr const p = pktOf(f);
  pairedWithByHand(state, f, handIp6Icmp6, [&] {
    EthHdr* eth;
    Ip6Hdr* ip6;
    Icmp6Hdr* icmp6;
    PktErrors e = checkEthIp6Hdr(p, eth, ip6);
    if (e == PktErrors::noError) e = checkIcmp6CheckSum(ip6, icmp6);
    benchmark::DoNotOptimize(e);
    return e == PktErrors::noError;
  });
}
BENCHMARK(Ip6Icmp6)->Arg(64)->Arg(1500)->UseManualTime();

// The same hand-written checks given the packet instead of the bytes: what reaching a
// packet's bytes and length costs by itself (and taking its one segment on trust).
__attribute__((noinline)) int handIpFromPkt(Pkt::Ptr const& p) { return handIp(p->front(), p->bytes()); }
__attribute__((noinline)) int handIp6Icmp6FromPkt(Pkt::Ptr const& p) { return handIp6Icmp6(p->front(), p->bytes()); }

template <int (*check)(Pkt::Ptr const&), int (*byHand)(U8 const*, U32), std::vector<U8> (*frame)(U32)>
void byHandFromPkt(benchmark::State& state) {
  std::vector<U8> const f = frame(U32(state.range(0)));
  Pkt::Ptr const p = pktOf(f);
  pairedWithByHand(state, f, byHand, [&] {
    int const r = check(p);
    benchmark::DoNotOptimize(r);
    return r == 0;
  });
}
void IpByHandFromPkt(benchmark::State& state) { byHandFromPkt<handIpFromPkt, handIp, ipFrame>(state); }
void Ip6Icmp6ByHandFromPkt(benchmark::State& state) {
  byHandFromPkt<handIp6Icmp6FromPkt, handIp6Icmp6, ip6Frame>(state);
}
BENCHMARK(IpByHandFromPkt)->Arg(64)->Arg(1500)->UseManualTime();
BENCHMARK(Ip6Icmp6ByHandFromPkt)->Arg(64)->Arg(1500)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
