/*
 * Reads and writes DHCPv6 message headers and options in place in a packet's shared buffer. Each
 * header or option keeps cached copies of its fields: handleInitialized fills them from the
 * packet, and a setter stores its value in both. The bytes go through a short-lived Window that
 * refuses positions outside the buffer. On a refusal the header setters and optTypeIs change just
 * the cached copy, while an option's length and data setters throw. Dhcp6Options walks the options
 * at construction into a map by code, and edits of that map leave the packet's bytes alone.
 */
#include <Orvan/Dhcp6Hdr.h>

#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace Orvan {

namespace {

// The packet's shared window, where every view counts its positions: the data of its
// shared buffer as the buffer holds it now.
class Window {
 public:
  // Pointer and size are taken once, here, so a Window must not outlive a change of the buffer;
  // the methods below build a new one per call. Without a shared buffer the size stays 0 and any
  // read or write of at least one byte is refused.
  explicit Window(Pkt const& p) noexcept {
    if (Pkt::SharedBuffer const* b = p.sharedBuffer().ptr()) {
      data_ = b->data();
      bytes_ = b->dataBytes();
    }
  }
  U32 bytes() const noexcept { return bytes_; }

  // The n bytes of the field at f of a view at o, each at (o + f + i) modulo 65536, are
  // copied out (or in) only when all of them are held; otherwise nothing is touched.
  bool read(U16 o, U16 f, void* out, U16 n) const noexcept {
    if (!held(o, f, n)) return false;
    for (U16 i = 0; i < n; ++i) static_cast<U8*>(out)[i] = data_[position(o, f, i)];
    return true;
  }
  bool write(U16 o, U16 f, void const* in, U16 n) const noexcept {
    if (!held(o, f, n)) return false;
    for (U16 i = 0; i < n; ++i) data_[position(o, f, i)] = static_cast<U8 const*>(in)[i];
    return true;
  }
  // The first byte is the high one: 0x01 0x02 gives 0x0102. On failure *v keeps its old value,
  // which the callers rely on.
  bool readU16(U16 o, U16 f, U16* v) const noexcept {
    U8 b[2];
    if (!read(o, f, b, 2)) return false;
    *v = U16(b[0] << 8 | b[1]);
    return true;
  }
  bool writeU16(U16 o, U16 f, U16 v) const noexcept {
    U8 const b[2] = {U8(v >> 8), U8(v)};
    return write(o, f, b, 2);
  }

  // The n data bytes of an option at o, contiguous from its data position, or null when
  // they do not all lie in the window.
  U8* optionData(U16 o, U32 n) const noexcept {
    // Only the start wraps at 65536. The end is summed in 64 bits and must fit the window, since
    // callers use the result as one plain run of memory. With n 0, a start equal to the window's
    // size still gives a non-null pointer.
    U16 const at = position(o, Dhcp6Const::optdata_offset(), 0);
    return data_ && U64(at) + n <= bytes_ ? data_ + at : nullptr;
  }

 private:
  static U16 position(U16 o, U16 f, U16 i) noexcept { return U16(o + f + i); }
  bool held(U16 o, U16 f, U16 n) const noexcept {
    // Each byte is tested, not just the last, because positions wrap: two bytes from 65535 on lie
    // at 65535 and 0. In a window of 100 bytes, two bytes from 99 on fail at position 100.
    for (U16 i = 0; i < n; ++i) {
      if (position(o, f, i) >= bytes_) return false;
    }
    return true;
  }

  U8* data_ = nullptr;
  U32 bytes_ = 0;
};

[[noreturn]] void lengthExceeds() { throw Kel::InternalException("length value exceeds pkt-length."); }

}  // namespace

Kel::String8 valueToStrep(Dhcp6Xid const& x) {
  return Kel::ValueText("Orvan::Dhcp6Xid").field("byte1", x.byte1()).field("byte2", x.byte2()).field("byte3", x.byte3()).str();
}
std::ostream& operator<<(std::ostream& os, Dhcp6Xid const& x) { return os << valueToStrep(x); }

// Headers.

void Dhcp6HdrBase::readMsg() noexcept {
  // Cleared first, so a type byte outside the window reads as 0.
  msg_ = 0;
  Window(*pkt_).read(offset_, Dhcp6Const::msgtype_offset(), &msg_, Dhcp6Const::msgtype_size());
}

void Dhcp6HdrBase::handleInitialized() {
  // The packet is read on the first call only; later calls keep the cached fields, even if the
  // bytes have changed since.
  if (initialized()) return;
  readMsg();
  initializedIs(true);
}

void Dhcp6HdrBase::msgTypeIs(Dhcp6MsgType t) {
  msg_ = U8(t);
  Window(*pkt_).write(offset_, Dhcp6Const::msgtype_offset(), &msg_, Dhcp6Const::msgtype_size());
}

void Dhcp6RegHdr::handleInitialized() {
  if (initialized()) return;
  readMsg();
  U8 b[3];
  // An id that is not wholly held leaves xid_ as it was.
  if (Window(*pkt_).read(offset_, Dhcp6Const::xid_offset(), b, Dhcp6Const::xid_size())) xid_ = Dhcp6Xid(b[0], b[1], b[2]);
  initializedIs(true);
}

void Dhcp6RegHdr::xidIs(Dhcp6Xid const& x) {
  xid_ = x;
  U8 const b[3] = {x.byte1(), x.byte2(), x.byte3()};
  Window(*pkt_).write(offset_, Dhcp6Const::xid_offset(), b, Dhcp6Const::xid_size());
}

void Dhcp6RelayHdr::handleInitialized() {
  if (initialized()) return;
  readMsg();
  Window const w(*pkt_);
  w.read(offset_, Dhcp6Const::hopcnt_offset(), &hopCount_, Dhcp6Const::hopcnt_size());
  w.read(offset_, Dhcp6Const::linkaddr_offset(), &linkAddr_, Dhcp6Const::linkaddr_size());
  w.read(offset_, Dhcp6Const::peeraddr_offset(), &peerAddr_, Dhcp6Const::peeraddr_size());
  initializedIs(true);
}

void Dhcp6RelayHdr::hopCountIs(U8 n) {
  hopCount_ = n;
  Window(*pkt_).write(offset_, Dhcp6Const::hopcnt_offset(), &hopCount_, Dhcp6Const::hopcnt_size());
}

U8 Dhcp6RelayHdr::hopCountInc(U8 n) {
  // The sum is cut to 8 bits, so 255 plus 1 gives 0. The new count is returned, not the old one.
  hopCountIs(U8(hopCount_ + n));
  return hopCount_;
}

void Dhcp6RelayHdr::linkAddrIs(Ip6Addr const& a) {
  linkAddr_ = a;
  Window(*pkt_).write(offset_, Dhcp6Const::linkaddr_offset(), &linkAddr_, Dhcp6Const::linkaddr_size());
}

void Dhcp6RelayHdr::peerAddrIs(Ip6Addr const& a) {
  peerAddr_ = a;
  Window(*pkt_).write(offset_, Dhcp6Const::peeraddr_offset(), &peerAddr_, Dhcp6Const::peeraddr_size());
}

// Options.

void Dhcp6Option::handleInitialized() {
  // Unlike the headers there is no initialized() test here, so each call reads the option again.
  Window const w(*pkt_);
  w.readU16(offset_, Dhcp6Const::opttype_offset(), &opt_);
  bool const lenHeld = w.readU16(offset_, Dhcp6Const::optlen_offset(), &len_);
  // The length must be known before the data can be bounded. data_ is null when the length is not
  // held or the data runs past the window, and buffer_ is set along with it to the buffer data_
  // points into.
  data_ = lenHeld ? w.optionData(offset_, len_) : nullptr;
  buffer_ = data_ ? pkt_->sharedBuffer() : nullptr;
  initialized_ = true;
}

void Dhcp6Option::optTypeIs(Dhcp6OptionType t) {
  opt_ = U16(t);
  Window(*pkt_).writeU16(offset_, Dhcp6Const::opttype_offset(), opt_);
}

void Dhcp6Option::lenIs(U16 n) {
  Window const w(*pkt_);
  U8* const data = w.optionData(offset_, n);
  // The data is checked before the length is written, so a length that does not fit throws with
  // both the packet and the cached fields unchanged.
  if (!data || !w.writeU16(offset_, Dhcp6Const::optlen_offset(), n)) lengthExceeds();
  len_ = n;
  data_ = data;
  buffer_ = pkt_->sharedBuffer();
}

void Dhcp6Option::dataIs(U8 const* p) {
  // The position is worked out afresh rather than taken from data_, because the packet's buffer
  // may have changed. Exactly len_ bytes are read from p, so lenIs comes first when the size
  // changes.
  U8* const data = Window(*pkt_).optionData(offset_, len_);
  if (!data) lengthExceeds();
  // memmove allows p to point into the option's own bytes; with length 0, p is not used at all.
  if (len_) std::memmove(data, p, len_);
}

// The collection.

Dhcp6Options::Dhcp6Options(Kel::Ptr<Pkt> const& pkt, U16 offset) : pkt_(pkt), offset_(offset) { handleInitialized(); }

void Dhcp6Options::handleInitialized() {
  // Every option kept lies wholly below both the window's end and position 65536, so no
  // position of the walk wraps round, and each step moves on by at least 4 bytes.
  U64 const end = std::min<U64>(Window(*pkt_).bytes(), U64(1) << 16);
  // Example with a window of 20 bytes and offset 4: a length of 6 puts the next option at 4 + 4 +
  // 6 = 14. Its 4 fixed bytes fit, but a length of 5 would end at 23, so it is dropped and the
  // walk stops.
  U64 at = offset_;
  while (at + Dhcp6Const::optdata_offset() <= end) {
    Kel::Ptr<Dhcp6Option> o = new Dhcp6Option(pkt_, U16(at));
    o->handleInitialized();
    U64 const next = at + Dhcp6Const::optdata_offset() + o->len();
    if (next > end) break;  // the option runs past the end: dropped
    // When a code occurs twice, the later option replaces the earlier one.
    optionIs(o->optType(), o);
    at = next;
  }
  initialized_ = true;
}

Kel::Ptr<Dhcp6Option const> Dhcp6Options::option(Dhcp6OptionType code) const {
  Kel::Ptr<Dhcp6Option const> const* o = option_.find(code);
  return o ? *o : nullptr;
}

void Dhcp6Options::optionIs(Dhcp6OptionType code, Kel::Ptr<Dhcp6Option const> const& o) {
  // A null option removes the entry.
  if (!o) {
    option_.erase(code);
  } else if (Kel::Ptr<Dhcp6Option const>* stored = option_.find(code)) {
    *stored = o;
  } else {
    option_.insert(code, o);
  }
}

Kel::Ptr<Dhcp6Option const> Dhcp6Options::optionDel(Dhcp6OptionType code) {
  Kel::Ptr<Dhcp6Option const> o;
  // The removed entry is handed back through o, which stays null when the code is not in the map.
  option_.erase(code, &o);
  return o;
}

// Factories.

Kel::Ptr<Dhcp6RegHdr> dhcp6RegHdrFactory(Kel::Ptr<Pkt> const& pkt, U16 offset) {
  Kel::Ptr<Dhcp6RegHdr> h = new Dhcp6RegHdr(pkt, offset);
  h->handleInitialized();
  return h;
}
Kel::Ptr<Dhcp6RelayHdr> dhcp6RelayHdrFactory(Kel::Ptr<Pkt> const& pkt, U16 offset) {
  Kel::Ptr<Dhcp6RelayHdr> h = new Dhcp6RelayHdr(pkt, offset);
  h->handleInitialized();
  return h;
}
Kel::Ptr<Dhcp6Option> dhcp6OptionFactory(Kel::Ptr<Pkt> const& pkt, U16 offset) {
  Kel::Ptr<Dhcp6Option> o = new Dhcp6Option(pkt, offset);
  o->handleInitialized();
  return o;
}
// The constructor already walks the options, so no handleInitialized call follows here.
Kel::Ptr<Dhcp6Options> dhcp6OptionsFactory(Kel::Ptr<Pkt> const& pkt, U16 offset) { return new Dhcp6Options(pkt, offset); }

}  // namespace Orvan
