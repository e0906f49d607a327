// The DHCPv6 views: headers read once and written through, the option walk in scapy's
// order, and every view bounded by the packet's shared window whatever offsets and lengths
// it is given.
#include <Orvan/Dhcp6Hdr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include <sstream>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;
using HdrTest::zeros;

// Messages of both kinds with scapy's dissection of their options, in order: each line
// carries the offset of the first option and code:length:data of every option; a relayed
// message is given again on its own line at the offset of its options inside the relay.
char const scapyMessages[] = R"PY(
from scapy.all import raw, Raw, NoPayload
from scapy.layers.dhcp6 import *
def emit(kind, m, first, base=None):
    b = raw(m) if base is None else base
    p = m.__class__(raw(m))
    opts, at = [], first
    l = p.payload
    while l and not isinstance(l, (Raw, NoPayload)):
        r = raw(l)[:4 + l.optlen]
        opts.append("%d:%d:%s" % (l.optcode, l.optlen, r[4:].hex()))
        l = l.payload
    print(kind, b.hex(), "first=%d" % first, "opts=" + ",".join(opts))
sol = (DHCP6_Solicit(trid=0x123456) / DHCP6OptClientId(duid=DUID_LL(lladdr="00:11:22:33:44:55")) /
       DHCP6OptElapsedTime(elapsedtime=5) /
       DHCP6OptIA_NA(iaid=7, ianaopts=[DHCP6OptIAAddress(addr="2001:db8::5")]) /
       DHCP6OptOptReq(reqopts=[23, 24]) / DHCP6OptRapidCommit())
emit("solicit", sol, 4)
rep = (DHCP6_Reply(trid=0xabcdef) / DHCP6OptServerId(duid=DUID_LLT(lladdr="00:aa:bb:cc:dd:ee", timeval=99)) /
       DHCP6OptClientId(duid=DUID_LL(lladdr="00:11:22:33:44:55")) / DHCP6OptPref(prefval=255) /
       DHCP6OptStatusCode(statuscode=0, statusmsg="all fine") / DHCP6OptReconfAccept() /
       DHCP6OptIfaceId(ifaceid=b"ge-0/0/1"))
emit("reply", rep, 4)
rel = (DHCP6_RelayForward(hopcount=3, linkaddr="2001:db8::1", peeraddr="fe80::2") /
       DHCP6OptIfaceId(ifaceid=b"eth0") / DHCP6OptRelayMsg(message=sol))
emit("relay", rel, 34)
b = raw(rel)
emit("relayed", sol, 34 + 8 + 4 + 4, b)
)PY";

std::vector<HdrTest::Frame> const& scapyFrames() {
  static std::vector<HdrTest::Frame> const frames = HdrTest::frames(HdrTest::python(scapyMessages));
  return frames;
}

// "code:len:data,..." of the options a walk kept, in the order of the map.
std::string walked(Dhcp6Options const& o) {
  std::string s;
  for (auto it = o.optionIter(); it.valid(); ++it) {
    Dhcp6Option const& opt = *it.value();
    if (!s.empty()) s += ",";
    s += std::to_string(opt.opt()) + ":" + std::to_string(opt.len()) + ":";
    if (opt.data()) s += HdrTest::hex(Bytes(reinterpret_cast<char const*>(opt.data()), opt.len()));
  }
  return s;
}

TEST(Dhcp6Hdr, TheWalkFindsScapysOptionsInScapysOrder) {
  ASSERT_EQ(scapyFrames().size(), 4u);
  for (auto const& f : scapyFrames()) {
    SCOPED_TRACE(f.kind);
    Pkt::Ptr const p = pktOf(f.bytes);
    auto const opts = dhcp6OptionsFactory(p, U16(f.num("first")));
    EXPECT_TRUE(opts->initialized());
    EXPECT_EQ(walked(*opts), f.text("opts"));
  }
}

TEST(Dhcp6Hdr, HeadersReadWhatScapyWrote) {
  auto const& frames = scapyFrames();
  Pkt::Ptr const p = pktOf(frames[0].bytes);
  auto reg = dhcp6RegHdrFactory(p, 0);
  EXPECT_TRUE(reg->initialized());
  EXPECT_EQ(reg->msgType(), Dhcp6MsgType::solicit);
  EXPECT_EQ(reg->xid(), Dhcp6Xid(0x12, 0x34, 0x56));

  Pkt::Ptr const q = pktOf(frames[2].bytes);
  auto relay = dhcp6RelayHdrFactory(q, 0);
  EXPECT_EQ(relay->msgType(), Dhcp6MsgType::relayForward);
  EXPECT_EQ(relay->hopCount(), 3);
  EXPECT_EQ(relay->linkAddr(), Ip6Addr(0x20010db8, 0, 0, 1));
  EXPECT_EQ(relay->peerAddr(), Ip6Addr(0xfe800000, 0, 0, 2));
  // The relayed message is a header of its own inside the relay message option.
  auto inner = dhcp6RegHdrFactory(q, 34 + 8 + 4);
  EXPECT_EQ(inner->msgType(), Dhcp6MsgType::solicit);
  EXPECT_EQ(inner->xid(), Dhcp6Xid(0x12, 0x34, 0x56));
}

TEST(Dhcp6Hdr, SettersWriteThePacketAndTheAttribute) {
  Pkt::Ptr const p = pktOf(zeros(34));
  auto reg = dhcp6RegHdrFactory(p, 0);
  reg->xidIs(Dhcp6Xid(0x12, 0x34, 0x56));
  EXPECT_EQ(p->stringValue().substr(0, 4), bytes({0, 0x12, 0x34, 0x56}));
  reg->msgIs(7);
  EXPECT_EQ(reg->msg(), 7);
  EXPECT_EQ(p->front()[0], 0);  // the attribute alone
  reg->msgTypeIs(Dhcp6MsgType::reply);
  EXPECT_EQ(p->front()[0], 7);

  auto relay = dhcp6RelayHdrFactory(p, 0);
  relay->hopCountIs(255);
  EXPECT_EQ(relay->hopCountInc(1), 0);
  EXPECT_EQ(p->front()[1], 0);
  EXPECT_EQ(relay->hopCountInc(5), 5);
  relay->linkAddrIs(Ip6Addr(0x20010db8, 0, 0, 1));
  relay->peerAddrIs(Ip6Addr(0xfe800000, 0, 0, 2));
  Bytes const b = p->stringValue();
  EXPECT_EQ(HdrTest::hex(b.substr(2, 16)), "20010db8000000000000000000000001");
  EXPECT_EQ(HdrTest::hex(b.substr(18, 16)), "fe800000000000000000000000000002");

  // Read once: later changes of the bytes are not seen, and a second read does nothing.
  p->front()[1] = 9;
  relay->handleInitialized();
  EXPECT_EQ(relay->hopCount(), 5);
  EXPECT_EQ(dhcp6RelayHdrFactory(p, 0)->hopCount(), 9);
}

TEST(Dhcp6Hdr, TruncatedHeadersReadAsMissingFieldsAndWriteNothingBeyond) {
  // Two bytes held: the type is read, the transaction id is not all there.
  Pkt::Ptr const p = pktOf(bytes({1, 0x12}));
  auto reg = dhcp6RegHdrFactory(p, 0);
  EXPECT_EQ(reg->msgType(), Dhcp6MsgType::solicit);
  EXPECT_EQ(reg->xid(), Dhcp6Xid());
  reg->xidIs(Dhcp6Xid(0xAA, 0xBB, 0xCC));
  EXPECT_EQ(reg->xid(), Dhcp6Xid(0xAA, 0xBB, 0xCC));
  EXPECT_EQ(p->stringValue(), bytes({1, 0x12}));

  // A relay header cut inside the peer address: the link address is held, the peer is not.
  Bytes b = zeros(25);
  b[0] = 12;
  b[1] = 4;
  b[2] = char(0x20);
  Pkt::Ptr const q = pktOf(b);
  auto relay = dhcp6RelayHdrFactory(q, 0);
  EXPECT_EQ(relay->hopCount(), 4);
  EXPECT_EQ(relay->linkAddr(), Ip6Addr(0x20000000, 0, 0, 0));
  EXPECT_EQ(relay->peerAddr(), Ip6Addr());
  relay->peerAddrIs(Ip6Addr(1, 2, 3, 4));
  EXPECT_EQ(q->stringValue(), b);

  // Beyond the window nothing at all is read or written.
  auto far = dhcp6RelayHdrFactory(q, 30);
  EXPECT_EQ(far->msg(), 0);
  EXPECT_EQ(far->hopCount(), 0);
  far->msgTypeIs(Dhcp6MsgType::relayReply);
  far->hopCountIs(1);
  EXPECT_EQ(q->stringValue(), b);
  auto opt = dhcp6OptionFactory(q, 24);
  EXPECT_EQ(opt->opt(), 0);
  EXPECT_EQ(opt->len(), 0);
  EXPECT_EQ(opt->data(), nullptr);
}

TEST(Dhcp6Hdr, PositionsWrapModulo65536) {
  // The field at offset F of a view at O is the byte at (O + F) modulo 65536.
  Pkt::Ptr const p = pktOf(bytes({0xAB, 0xCD, 0xEF, 0x01}));
  auto reg = dhcp6RegHdrFactory(p, 0xFFFF);
  EXPECT_EQ(reg->msg(), 0);  // position 65535 is not held
  EXPECT_EQ(reg->xid(), Dhcp6Xid(0xAB, 0xCD, 0xEF));
}

// Options back to back: {code, len, data byte} with len bytes of the data byte.
Bytes options(std::initializer_list<std::tuple<U16, U16, U8>> opts) {
  Bytes b;
  for (auto const& [code, len, fill] : opts) {
    b += bytes({U8(code >> 8), U8(code), U8(len >> 8), U8(len)});
    b += Bytes(len, char(fill));
  }
  return b;
}

TEST(Dhcp6Hdr, TheWalkKeepsOnlyOptionsThatLieWhollyInTheWindow) {
  struct Case {
    char const* name;
    Bytes bytes;
    U16 offset;
    std::string walked;
  } const cases[] = {
      {"two of one code: the second, in the place of the first",
       options({{1, 1, 0xA1}, {2, 0, 0}, {1, 2, 0xB2}}), 0, "1:2:b2b2,2:0:"},
      {"a code that is no member, under its number", options({{10, 1, 0x10}, {99, 0, 0}}), 0, "10:1:10,99:0:"},
      {"a zero-length option and the next 4 bytes later", options({{14, 0, 0}, {8, 2, 0x05}}), 0, "14:0:,8:2:0505"},
      {"last option's data one byte short", options({{1, 1, 0xA1}, {2, 3, 0xB2}}).substr(0, 11), 0, "1:1:a1"},
      {"last option's header cut", options({{1, 1, 0xA1}, {2, 3, 0xB2}}).substr(0, 7), 0, "1:1:a1"},
      {"a length of 65535", options({{1, 1, 0xA1}}) + bytes({0, 2, 0xFF, 0xFF, 1, 2, 3}), 0, "1:1:a1"},
      {"offset inside the options", options({{1, 1, 0xA1}, {2, 1, 0xB2}}), 5, "2:1:b2"},
      {"offset at the end", options({{1, 1, 0xA1}}), 5, ""},
      {"offset beyond the end", options({{1, 1, 0xA1}}), 600, ""},
      {"offset near 65535", options({{1, 1, 0xA1}}), 0xFFFE, ""},
      {"empty packet", Bytes(), 0, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt::Ptr const p = pktOf(c.bytes);
    auto const opts = dhcp6OptionsFactory(p, c.offset);
    EXPECT_EQ(walked(*opts), c.walked);
    EXPECT_TRUE(opts->initialized());
  }
  EXPECT_EQ(stringValue(Dhcp6OptionType(10)), "Dhcp6OptionType(10)");
  EXPECT_THROW(Dhcp6OptionTypeInstance(U32(10)), Kel::RangeException);
}

TEST(Dhcp6Hdr, TheWalkEndsBeforePosition65536InALargerWindow) {
  // A window of more than 64 KiB: options are kept only while all their bytes lie below
  // 65536, so no position wraps round to the start.
  Bytes b = zeros(70000);
  Bytes const last = options({{7, 0, 0}, {8, 8, 0x88}});  // at 65524, then at 65528..65540
  b.replace(65524, last.size(), last);
  Pkt::Ptr const p = pktOf(b);
  auto const opts = dhcp6OptionsFactory(p, 65524);
  EXPECT_EQ(walked(*opts), "7:0:");
  // All zeros from 0: one code, replaced 16384 times, and the walk stops at 65536.
  EXPECT_EQ(walked(*dhcp6OptionsFactory(pktOf(zeros(70000)), 0)), "0:0:");
}

TEST(Dhcp6Hdr, TheOptionsMapIsTheViewsOwn) {
  Pkt::Ptr const p = pktOf(options({{1, 1, 0xA1}, {2, 1, 0xB2}}));
  auto opts = dhcp6OptionsFactory(p, 0);
  auto const client = opts->option(Dhcp6OptionType::clientId);
  ASSERT_TRUE(client != nullptr);
  EXPECT_EQ(client->offset(), 0);
  EXPECT_EQ(client->optType(), Dhcp6OptionType::clientId);
  EXPECT_EQ(opts->option(Dhcp6OptionType::iana), nullptr);
  EXPECT_EQ(opts->optionDel(Dhcp6OptionType::clientId), client);
  EXPECT_EQ(opts->optionDel(Dhcp6OptionType::clientId), nullptr);
  opts->optionIs(Dhcp6OptionType::iana, client);
  EXPECT_EQ(opts->option(Dhcp6OptionType::iana), client);
  opts->optionIs(Dhcp6OptionType::iana, nullptr);
  EXPECT_EQ(opts->options(), 1u);
  opts->optionDelAll();
  EXPECT_EQ(opts->options(), 0u);
  EXPECT_EQ(p->stringValue(), options({{1, 1, 0xA1}, {2, 1, 0xB2}}));
}

TEST(Dhcp6Hdr, OptionLengthAndDataAreTestedAgainstTheWindow) {
  Pkt::Ptr const p = pktOf(options({{1, 2, 0xA1}, {2, 4, 0xB2}}));  // 14 bytes
  auto o = dhcp6OptionFactory(p, 6);
  EXPECT_EQ(o->optType(), Dhcp6OptionType::serverId);
  EXPECT_EQ(o->len(), 4);
  ASSERT_EQ(o->data(), p->front() + 10);
  o->lenIs(4);  // ends exactly at the window's end
  o->lenIs(3);
  EXPECT_EQ(p->front()[9], 3);
  try {
    o->lenIs(5);
    ADD_FAILURE() << "no exception";
  } catch (Kel::InternalException const& e) {
    EXPECT_STREQ(e.what(), "length value exceeds pkt-length.");
  }
  EXPECT_EQ(o->len(), 3);
  EXPECT_EQ(p->front()[9], 3);
  U8 const fresh[] = {1, 2, 3, 4, 5};
  o->dataIs(fresh);
  EXPECT_EQ(p->stringValue().substr(10), bytes({1, 2, 3, 0xB2}));
  o->optTypeIs(Dhcp6OptionType::iana);
  EXPECT_EQ(p->front()[7], 3);
  o->optIs(99);
  EXPECT_EQ(o->opt(), 99);
  EXPECT_EQ(p->front()[7], 3);

  // An option read past the window has no data pointer and takes no data; a length that
  // fits makes its data reachable.
  Pkt::Ptr const q = pktOf(options({{1, 9, 0xA1}}).substr(0, 8));
  auto t = dhcp6OptionFactory(q, 0);
  EXPECT_EQ(t->len(), 9);
  EXPECT_EQ(t->data(), nullptr);
  EXPECT_THROW(t->dataIs(fresh), Kel::InternalException);
  EXPECT_EQ(q->stringValue(), options({{1, 9, 0xA1}}).substr(0, 8));
  t->lenIs(4);
  EXPECT_EQ(t->data(), q->front() + 4);
  t->dataIs(fresh);
  EXPECT_EQ(q->stringValue(), bytes({0, 1, 0, 4, 1, 2, 3, 4}));
}

TEST(Dhcp6Hdr, PrivateHeadDataDoesNotMoveTheWindowTheViewsCountIn) {
  // Sixty private bytes in front of an 8-byte window: positions count from the window, and
  // an option is bounded by the window, not by the longer first segment.
  Pkt::Ptr const p = pktOf(options({{5, 4, 0xC5}}));
  p->newPrivateHeadData(60);
  ASSERT_EQ(p->frontBytes(), 60u);
  auto o = dhcp6OptionFactory(p, 0);
  EXPECT_EQ(o->optType(), Dhcp6OptionType::iaAddress);
  EXPECT_EQ(o->len(), 4);
  EXPECT_EQ(o->data(), p->sharedBuffer()->data() + 4);
  EXPECT_THROW(o->lenIs(40), Kel::InternalException);
  EXPECT_EQ(o->len(), 4);
  U8 const fresh[40] = {9, 9, 9, 9};
  o->dataIs(fresh);  // four bytes, inside the window
  EXPECT_EQ(walked(*dhcp6OptionsFactory(p, 0)), "5:4:09090909");
}

TEST(Dhcp6Hdr, ValueTypesAndEnumerations) {
  Dhcp6Xid const x(0x12, 0x34, 0x56);
  EXPECT_EQ(x.byte1(), 0x12);
  EXPECT_EQ(x.byte2(), 0x34);
  EXPECT_EQ(x.byte3(), 0x56);
  EXPECT_TRUE(x != Dhcp6Xid(0x12, 0x34, 0x57));
  EXPECT_EQ(valueToStrep(x), "Value('Orvan::Dhcp6Xid', ** {'byte1': 18, 'byte2': 52, 'byte3': 86})");

  Dhcp6Const const k;
  EXPECT_TRUE(k == Dhcp6Const());
  EXPECT_FALSE(k != Dhcp6Const());
  EXPECT_EQ(k.relayhdr_size(), 34);
  EXPECT_EQ(k.peeraddr_offset() + k.peeraddr_size(), k.relayhdr_size());
  EXPECT_EQ(k.xid_offset() + k.xid_size(), k.reghdr_size());
  EXPECT_EQ(k.optdata_offset(), k.optlen_offset() + k.optlen_size());

  EXPECT_EQ(stringValue(Dhcp6MsgType::infoRequest), "infoRequest");
  EXPECT_EQ(stringValue(Dhcp6MsgType(14)), "Dhcp6MsgType(14)");
  EXPECT_THROW(Dhcp6MsgTypeInstance(U32(0)), Kel::RangeException);
  EXPECT_EQ(Dhcp6OptionTypeInstance(Kel::String8("reconfAccept")), Dhcp6OptionType::reconfAccept);
  EXPECT_THROW(Dhcp6OptionTypeInstance(Kel::String8("ReconfAccept")), Kel::RangeException);
}

}  // namespace
