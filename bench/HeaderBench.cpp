// Reading every field of an Ethernet / 802.1Q / IPv4 frame through the header wrappers,
// beside the same reads done by hand on the frame's bytes, in the same program:
//   - Bound: three wrappers bound again (handleHeader) for every frame, then every field
//     read: the cost of the scheme itself;
//   - PerPacket: the three wrappers made by their factories for every frame, as a receive
//     path that makes them per packet does;
//   - ReferenceCountsOnly: the twelve atomic count changes of the platform's Kel::Ptr that
//     PerPacket cannot avoid (each wrapper holds the packet and is held), and nothing else;
//   - ByHand: shifts and masks on the bytes, with the same length checks.
// Each comes with and without the IPv4 header checksum, which costs the same on both sides.
// Every benchmark is a pair timed in turn within each iteration against ByHand (`ratio`: its
// rate over ByHand's), so a loaded machine's drift does not fall between them.
#include <Orvan/Ethernet.h>
#include <Orvan/IpHdr.h>
#include <benchmark/benchmark.h>

#include "Paired.h"

namespace {

using namespace Orvan;

// 00:11:22:33:44:55 <- 02:00:00:00:00:01, VLAN 100 priority 5, IPv4 10.0.0.1 -> 10.0.0.2 UDP,
// with a right header checksum, then an 8-byte UDP header and 18 bytes of payload.
U8 const frame[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x81, 0x00, 0xA0, 0x64,
                    0x08, 0x00, 0x45, 0x00, 0x00, 0x2E, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0x0A, 0x00,
                    0x00, 0x01, 0x0A, 0x00, 0x00, 0x02, 0x30, 0x39, 0x00, 0x35, 0x00, 0x1A, 0x00, 0x00, 1,    2,
                    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,   16,   17,   18};

Pkt::Ptr framePkt() {
  auto const& mgr = globalPktManager();
  Pkt::Ptr p = mgr->newPkt();
  p->stringValueIs(Kel::String8(reinterpret_cast<char const*>(frame), sizeof frame));
  IpHdr* ip = reinterpret_cast<IpHdr*>(p->front() + 18);
  ip->checksumU16Is(ip->computedChecksumU16());
  return p;
}

// Every value read is folded into one sum, kept once per frame: a barrier per value would
// force the wrapper's header pointer to be reloaded for every field, which no real reader pays.
struct Sum {
  U64 v = 0;
  template <class T>
  void operator()(T x) {
    v += U64(x);
  }
  void operator()(EthAddr const& a) {
    (*this)(a.word0());
    (*this)(a.word1());
    (*this)(a.word2());
  }
  void operator()(IpAddr a) { (*this)(a.value()); }
};

template <bool checksum>
__attribute__((always_inline)) inline U64 readAll(EthHdrWrapper const& eth, Eth8021QHdrWrapper const& tag,
                                                  IpHdrWrapper const& ip) {
  Sum s;
  s(eth.dst());
  s(eth.src());
  s(eth.typeOrLen());
  s(eth.llcType());
  s(eth.ethType());
  s(eth.ipHdrOffset());
  s(tag.tagControlPriority());
  s(tag.tagControlCfi());
  s(tag.tagControlVlanId());
  s(tag.typeOrLen());
  s(tag.ethType());
  s(ip.version().value());
  s(ip.headerLen().value());
  s(ip.headerBytes());
  s(ip.tos().value());
  s(ip.totalLen());
  s(ip.id());
  s(ip.fragmentOffset().value());
  s(ip.moreFrag());
  s(ip.dontFrag());
  s(ip.reservedFragFlag());
  s(ip.ttl().value());
  s(ip.protocol().value());
  s(ip.checksum());
  s(ip.protocolNum());
  s(ip.src());
  s(ip.dst());
  if constexpr (checksum) s(ip.computedChecksum());
  return s.v;
}

U16 be16(U8 const* b) { return U16(b[0] << 8 | b[1]); }

EthType knownEthType(U16 t, bool qinq) {
  switch (t) {
    case 0x0800:
    case 0x0806:
    case 0x8100:
    case 0x86DD:
    case 0x8847:
    case 0x88F7:
    case 0x8902:
      return EthType(t);
    case 0x9100:
      return qinq ? EthType(t) : EthType::ethTypeUnknown;
    default:
      return EthType::ethTypeUnknown;
  }
}

template <bool checksum>
U64 readByHand(Pkt const& pkt) {
  {
    U8 const* const bytes = pkt.front();
    U32 const length = pkt.frontBytes();
    Sum s;
    if (length < 14) return s.v;
    for (U32 i = 0; i < 12; i += 2) s(be16(bytes + i));
    U16 const type = be16(bytes + 12);
    s(type);
    s(type < 0x600);
    s(knownEthType(type, true));
    U32 ipOff = 0;
    for (U32 at = 14, t = type; t >= 0x600; at += 4) {
      if (t == 0x0800 || t == 0x86DD) {
        ipOff = at;
        break;
      }
      if (t != 0x8100 || length - at < 4) break;
      t = be16(bytes + at + 2);
    }
    s(ipOff);
    if (length < 18) return s.v;
    U16 const tci = be16(bytes + 14);
    s(U8(tci >> 13));
    s((tci >> 12 & 1) != 0);
    s(U16(tci & 0xFFF));
    U16 const inner = be16(bytes + 16);
    s(inner);
    s(knownEthType(inner, false));
    if (ipOff == 0 || length - ipOff < 20) return s.v;
    U8 const* ip = bytes + ipOff;
    s(U8(ip[0] >> 4));
    s(U8(ip[0] & 0xF));
    U16 const headerBytes = U16((ip[0] & 0xF) * 4);
    s(headerBytes);
    s(ip[1]);
    s(be16(ip + 2));
    s(be16(ip + 4));
    U16 const frag = be16(ip + 6);
    s(U16(frag & 0x1FFF));
    s((frag >> 13 & 1) != 0);
    s((frag >> 14 & 1) != 0);
    s((frag >> 15 & 1) != 0);
    s(ip[8]);
    s(ip[9]);
    s(be16(ip + 10));
    s(ipProtocolNumberOfIp(ip[9]));
    s(U32(ip[12]) << 24 | U32(ip[13]) << 16 | U32(ip[14]) << 8 | ip[15]);
    s(U32(ip[16]) << 24 | U32(ip[17]) << 16 | U32(ip[18]) << 8 | ip[19]);
    if constexpr (checksum) s(headerBytes <= length - ipOff ? ipChecksumCalc(ip, headerBytes).value() : 0xFFFF);
    return s.v;
  }
}

// Each side reads `frames` frames in turn.
constexpr int frames = 1024;

template <bool checksum, class Ours>
void pairedWithByHand(benchmark::State& state, Pkt::Ptr const& p, Ours&& ours) {
  auto side = [](auto& body) {
    return BenchPaired::secondsOf([&] {
      for (int i = 0; i < frames; ++i) body();
    });
  };
  auto byHand = [&] {
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(readByHand<checksum>(*p));
  };
  BenchPaired::paired(state, frames, [&] { return side(byHand); }, [&] { return side(ours); });
}

template <bool checksum>
void BM_WrappersPerPacket(benchmark::State& state) {
  Pkt::Ptr const p = framePkt();
  pairedWithByHand<checksum>(state, p, [&] {
    auto eth = ethHdrWrapperFactory(p, 0);
    auto tag = eth8021QHdrWrapperFactory(p, 14);
    auto ip = ipHdrWrapperFactory(p, eth->ipHdrOffset());
    benchmark::DoNotOptimize(readAll<checksum>(*eth, *tag, *ip));
  });
}

template <bool checksum>
void BM_WrappersBound(benchmark::State& state) {
  Pkt::Ptr const p = framePkt();
  auto eth = ethHdrWrapperFactory(p, 0);
  auto tag = eth8021QHdrWrapperFactory(p, 14);
  auto ip = ipHdrWrapperFactory(p, 18);
  pairedWithByHand<checksum>(state, p, [&] {
    benchmark::ClobberMemory();
    eth->handleHeader();
    tag->handleHeader();
    ip->handleHeader();
    benchmark::DoNotOptimize(readAll<checksum>(*eth, *tag, *ip));
  });
}

// The reference counting a frame's three wrappers cannot avoid, and nothing else: each
// wrapper takes and drops a reference to the packet and is itself held by one Kel::Ptr, so
// twelve atomic read-modify-writes of the platform's counts per frame; beside ByHand for scale.
void BM_ReferenceCountsOnly(benchmark::State& state) {
  Pkt::Ptr const p = framePkt();
  Kel::Ptr<EthHdrWrapper> const held[] = {ethHdrWrapperFactory(p, 0), ethHdrWrapperFactory(p, 0),
                                          ethHdrWrapperFactory(p, 0)};
  pairedWithByHand<false>(state, p, [&] {
    for (auto const& w : held) {
      Pkt::Ptr pktRef = p;
      Kel::Ptr<EthHdrWrapper> wrapperRef = w;
      benchmark::DoNotOptimize(pktRef.ptr());
      benchmark::DoNotOptimize(wrapperRef.ptr());
    }
  });
}

BENCHMARK(BM_ReferenceCountsOnly)->Name("ReferenceCountsOnly")->UseManualTime();
BENCHMARK(BM_WrappersPerPacket<true>)->Name("PerPacket/withChecksum")->UseManualTime();
BENCHMARK(BM_WrappersBound<true>)->Name("Bound/withChecksum")->UseManualTime();
BENCHMARK(BM_WrappersPerPacket<false>)->Name("PerPacket/fieldsOnly")->UseManualTime();
BENCHMARK(BM_WrappersBound<false>)->Name("Bound/fieldsOnly")->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
