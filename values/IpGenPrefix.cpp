/*
 * Pairs an address of either family with a length, in one type that refuses bits set after the
 * length and one that keeps them. Most of the work is done by converting to the matching
 * single-family type and calling that. Text first has its family chosen by readFamily, then goes
 * to readV4 or the IPv6 reader; readWhole and initialise wrap this for the setters and the string
 * constructors. A set of prefixes, each with a flag, completes it.
 */
#include <Orvan/IpGenPrefix.h>

#include <Kel/Exception.h>
#include <Kel/Trace.h>
#include <Kel/ValueText.h>

#include <algorithm>
#include <ostream>

namespace Orvan {

namespace {

Kel::TraceHandle const trace("IpGenPrefix");
constexpr char traceName[] = "<unknown>";

constexpr char invalidV4Len[] = "Invalid IPv4 Prefix Length";
constexpr char invalidV6Len[] = "Invalid IPv6 Prefix Length";
constexpr char hostBits[] = "Invalid prefix - Non-zero after prefix length";
constexpr char notAPrefix[] = "Prefix::validAsPrefix != true not allowed";
constexpr char invalidPrefix[] = "Invalid prefix";

[[noreturn]] void refuse(char const* text) { throw Kel::RangeException(text); }

// Returns the length so that it can stand inside a base initialiser and throw before the base is
// built. 32 itself passes, 33 does not.
U32 checkedV4Len(U32 len) {
  if (len > 32) refuse(invalidV4Len);
  return len;
}

U32 checkedV6Len(U32 len) {
  if (len > 128) refuse(invalidV6Len);
  return len;
}

// The IPv4 half of both readers. With a "/" anywhere ahead the length is mandatory, so a
// space-separated list read from its start stops with prefixLen's text. `checkLen` judges
// the length the text gave; a run of digits beyond 32 bits never reaches it.
template <class CheckLen>
IpAddrWithMask readV4(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                      CheckLen checkLen) {
  if (std::find(position, end, '/') == end) {
    KTRACE(trace, 1, traceName, " Detected address ");
    return IpAddrWithMask(IpAddr::fromNbo(sequenceToValueNbo(position, end)), 32);
  }
  KTRACE(trace, 1, traceName, " Detected prefix ");
  IpAddr const a = IpAddr::fromNbo(sequenceToValueNbo(position, end));
  bool overflowed = false;
  U32 const len = prefixLen(position, end, &overflowed);
  checkLen(a, len, overflowed);
  return IpAddrWithMask(a, len);
}

// Which reader a text needs; "Invalid prefix" for neither family.
AddressFamily readFamily(Kel::String8::IteratorConst const& position, Kel::String8::IteratorConst const& end) {
  AddressFamily const af = sequenceToAfHint(position, end);
  // The hint ends at the first separator, so "10/8" is refused here: its slash comes before any
  // dot. Empty text is refused as well.
  if (af != AddressFamily::ipv4 && af != AddressFamily::ipv6) refuse(invalidPrefix);
  return af;
}

// Stores the value only after the whole text was consumed, so a refused text leaves the old one in
// place. Empty text is an error here, unlike in initialise.
template <class T>
void readWhole(T& value, Kel::String8 const& text) {
  auto pos = text.cbegin();
  T const read = sequenceToValue(pos, text.cend(), static_cast<T*>(nullptr));
  if (pos != text.cend()) refuse(invalidPrefix);
  value = read;
}

// Used by the string constructors: empty text gives the default value, and characters after the
// value that was read are not examined.
template <class T>
void initialise(T& value, Kel::String8 const& text) {
  if (text.empty()) {
    value = T();
    return;
  }
  auto pos = text.cbegin();
  value = sequenceToValue(pos, text.cend(), static_cast<T*>(nullptr));
}

template <class T>
std::ostream& writeTraced(std::ostream& os, T const& v) {
  KTRACE(trace, 1, traceName, "af=" << v.af());
  return os << v.stringValue();
}

}  // namespace

// --- IpGenPrefix

IpGenPrefix::IpGenPrefix(IpAddr const& a, U32 len)
    : IpGenPrefixBase(AddressFamily::ipv4, v4Bytes(a), checkedV4Len(len)) {
  if (!Prefix::validAsPrefix(a, len)) refuse(hostBits);
}

IpGenPrefix::IpGenPrefix(Ip6Addr const& a, U32 len)
    : IpGenPrefixBase(AddressFamily::ipv6, a, checkedV6Len(len)) {
  if (!Ip6Prefix(a, len).validAsPrefix()) refuse(hostBits);
}

IpGenPrefix::IpGenPrefix(IpGenAddr const& a, U32 len) {
  if (a.af() == AddressFamily::ipv4) {
    *this = IpGenPrefix(a.v4Addr(), len);
    return;
  }
  // The length is judged before the family, so an address of neither family throws the IPv6 length
  // text for 200 but the host bits text for 64. Either way it never becomes a prefix.
  checkedV6Len(len);
  if (a.af() != AddressFamily::ipv6) refuse(hostBits);
  *this = IpGenPrefix(a.v6Addr(), len);
}

IpGenPrefix::IpGenPrefix(Kel::String8 const& text) { handleInitialized(text); }

void IpGenPrefix::handleInitialized(Kel::String8 const& text) { initialise(*this, text); }

Prefix IpGenPrefix::v4Prefix() const { return isV4() ? Prefix(v4Addr(), len_) : Prefix(); }

bool IpGenPrefix::validAsPrefix() const noexcept {
  if (isV4()) return Prefix::validAsPrefix(v4Addr(), len_);
  if (isV6()) return v6Prefix().validAsPrefix();
  return false;
}

// An ipv4 value is a valid Prefix by construction, so v4Prefix() cannot throw below.
bool IpGenPrefix::contains(IpGenAddr const& addr) const noexcept {
  // Addresses of another family are never inside. Two values of no family pass this test and reach
  // the final false.
  if (addr.af() != af_) return false;
  if (isV4()) return v4Prefix().contains(addr.v4Addr());
  if (isV6()) return v6Prefix().contains(addr.v6Addr());
  return false;
}

bool IpGenPrefix::overlaps(IpGenPrefix const& other) const noexcept {
  if (other.af_ != af_) return false;
  if (isV4()) return v4Prefix().overlaps(other.v4Prefix());
  if (isV6()) return v6Prefix().overlaps(other.v6Prefix());
  return false;
}

bool IpGenPrefix::operator<(IpGenPrefix const& o) const noexcept {
  // The family number decides first, which keeps the prefixes of one family together in sorted
  // order; the single-family comparison settles the rest.
  if (af_ != o.af_) return S32(af_) < S32(o.af_);
  if (isV4()) return v4Prefix() < o.v4Prefix();
  if (isV6()) return v6Prefix() < o.v6Prefix();
  return IpGenPrefixBase::operator<(o);
}

Kel::String8 IpGenPrefix::stringValue() const {
  // The Prefix text without its validity check: the text of what is held.
  return isV4() ? IpAddrWithMask(v4Addr(), len_).stringValue() : v6Prefix().stringValue();
}

void IpGenPrefix::stringValueIs(Kel::String8 const& text) { readWhole(*this, text); }

// Leaves position after what was read, so the caller decides whether remaining text is an error.
// On a throw, out is not written.
IpGenPrefix sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                            IpGenPrefix* out) {
  IpGenPrefix p;
  if (readFamily(position, end) == AddressFamily::ipv4) {
    // The null length passes validAsPrefix, but no text gives it, as for Prefix.
    IpAddrWithMask const v4 = readV4(position, end, [](IpAddr a, U32 len, bool overflowed) {
      // The overflow and range tests come first, so validAsPrefix is asked only about lengths from
      // 0 to 32. All three failures give the same text.
      if (overflowed || len > 32 || !Prefix::validAsPrefix(a, len)) refuse(notAPrefix);
    });
    p = Prefix(v4.address(), v4.len());
  } else {
    p = sequenceToValue(position, end, static_cast<Ip6Prefix*>(nullptr));
  }
  if (out) *out = p;
  return p;
}

// --- IpGenAddrWithMask

IpGenAddrWithMask::IpGenAddrWithMask(IpAddr const& a, U32 len)
    : IpGenPrefixBase(AddressFamily::ipv4, v4Bytes(a), checkedV4Len(len)) {}

IpGenAddrWithMask::IpGenAddrWithMask(Ip6Addr const& a, U32 len)
    : IpGenPrefixBase(AddressFamily::ipv6, a, checkedV6Len(len)) {}

// Anything that is not ipv4 takes the IPv6 bytes and the limit of 128, so a length of 33 throws
// for an ipv4 address only. An address of no family is accepted here, whereas IpGenPrefix refuses
// it.
IpGenAddrWithMask::IpGenAddrWithMask(IpGenAddr const& a, U32 len)
    : IpGenPrefixBase(a.af(), a.af() == AddressFamily::ipv4 ? v4Bytes(a.v4Addr()) : a.v6Addr(),
                      a.af() == AddressFamily::ipv4 ? checkedV4Len(len) : checkedV6Len(len)) {}

IpGenAddrWithMask::IpGenAddrWithMask(Kel::String8 const& text) { handleInitialized(text); }

void IpGenAddrWithMask::handleInitialized(Kel::String8 const& text) { initialise(*this, text); }

Prefix IpGenAddrWithMask::v4Subnet() const {
  if (!isV4()) return Prefix();
  // Checked here: the null length would pass Prefix's own test.
  if (len_ > 32) refuse(notAPrefix);
  return Prefix(v4AddrWithMask().subnet().address(), len_);
}

Ip6Prefix IpGenAddrWithMask::v6Subnet() const { return isV6() ? v6AddrWithMask().subnet() : Ip6Prefix(); }

// The way from the type that keeps host bits to the one that refuses them. A value of neither
// family gives the default prefix.
IpGenPrefix IpGenAddrWithMask::subnet() const {
  if (isV4()) return IpGenPrefix(v4Subnet());
  if (isV6()) return IpGenPrefix(v6Subnet());
  return IpGenPrefix();
}

bool IpGenAddrWithMask::contains(IpGenAddr const& addr) const noexcept {
  if (addr.af() != af_) return false;
  if (isV4()) return v4AddrWithMask().contains(addr.v4Addr());
  if (isV6()) return v6AddrWithMask().contains(addr.v6Addr());
  return false;
}

bool IpGenAddrWithMask::operator<(IpGenAddrWithMask const& o) const noexcept {
  if (af_ != o.af_) return S32(af_) < S32(o.af_);
  if (isV4()) return v4AddrWithMask() < o.v4AddrWithMask();
  if (isV6()) return v6AddrWithMask() < o.v6AddrWithMask();
  return IpGenPrefixBase::operator<(o);
}

Kel::String8 IpGenAddrWithMask::stringValue() const {
  return isV4() ? v4AddrWithMask().stringValue() : v6AddrWithMask().stringValue();
}

void IpGenAddrWithMask::stringValueIs(Kel::String8 const& text) { readWhole(*this, text); }

// The IPv4 length is held to 32 here as by the constructors: a longer one could only make
// a value that the type's own model refuses.
IpGenAddrWithMask sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                                  IpGenAddrWithMask* out) {
  IpGenAddrWithMask m;
  if (readFamily(position, end) == AddressFamily::ipv4) {
    m = readV4(position, end, [](IpAddr, U32 len, bool) { checkedV4Len(len); });
  } else {
    m = sequenceToValue(position, end, static_cast<Ip6AddrWithMask*>(nullptr));
  }
  if (out) *out = m;
  return m;
}

// --- IpGenPrefixSet

void IpGenPrefixSet::prefixIs(IpGenPrefix const& p, bool v) {
  // A known prefix has its flag overwritten in place; only a new one is inserted. Storing false
  // keeps the prefix in the map, so it is not the same as prefixDel.
  if (bool* stored = prefix_.find(p))
    *stored = v;
  else
    prefix_.insert(p, v);
}

bool IpGenPrefixSet::prefixDel(IpGenPrefix const& p) {
  bool removed = false;
  // True only when erase both returns true and sets removed.
  return prefix_.erase(p, &removed) && removed;
}

bool IpGenPrefixSet::prefixDel(PrefixMap::Iterator const& it) {
  bool removed = false;
  return prefix_.erase(it, &removed) && removed;
}

// --- texts

std::ostream& operator<<(std::ostream& os, IpGenPrefixBase const& p) { return os << valueToStrep(p); }
std::ostream& operator<<(std::ostream& os, IpGenPrefix const& p) { return writeTraced(os, p); }
std::ostream& operator<<(std::ostream& os, IpGenAddrWithMask const& p) { return writeTraced(os, p); }

// The static type picks the overload: a value seen as IpGenPrefixBase is written field by field,
// the derived types as short address text.
Kel::String8 valueToStrep(IpGenPrefixBase const& p) {
  return Kel::ValueText("Orvan::IpGenPrefixBase")
      .field("af", p.af())
      .field("address", p.address())
      .field("len", p.len())
      .str();
}
Kel::String8 valueToStrep(IpGenPrefix const& p) { return p.stringValue(); }
Kel::String8 valueToStrep(IpGenAddrWithMask const& p) { return p.stringValue(); }

}  // namespace Orvan
