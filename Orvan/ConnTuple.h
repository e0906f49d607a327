/*
 * Hash, equality and order all read the same three fields, so equal tuples hash alike. Source and
 * destination are not interchangeable: the reverse direction of a conversation is a different key
 * unless both ends are equal.
 */
#pragma once
// The key of an IPv4 connection: both ends and the IP protocol number.
#include <Orvan/Endpoint.h>

#include <iosfwd>

namespace Orvan {

class ConnTuple : public OrderFromLess<ConnTuple> {
 public:
  constexpr ConnTuple() noexcept = default;
  constexpr ConnTuple(IpAndPort srcAddr, IpAndPort dstAddr, U8 proto) noexcept
      : srcAddr_(srcAddr), dstAddr_(dstAddr), proto_(proto) {}

  constexpr IpAndPort srcAddr() const noexcept { return srcAddr_; }
  constexpr void srcAddrIs(IpAndPort a) noexcept { srcAddr_ = a; }
  constexpr IpAndPort dstAddr() const noexcept { return dstAddr_; }
  constexpr void dstAddrIs(IpAndPort a) noexcept { dstAddr_ = a; }
  constexpr U8 proto() const noexcept { return proto_; }
  constexpr void protoIs(U8 p) noexcept { proto_ = p; }

  constexpr U32 hash() const noexcept {
    return OneAtATimeHash().add(srcAddr_.hash()).add(dstAddr_.hash()).add(proto_).value();
  }
  constexpr bool operator==(ConnTuple const& o) const noexcept {
    return srcAddr_ == o.srcAddr_ && dstAddr_ == o.dstAddr_ && proto_ == o.proto_;
  }
  constexpr bool operator!=(ConnTuple const& o) const noexcept { return !(*this == o); }
  constexpr bool operator<(ConnTuple const& o) const noexcept {
    if (srcAddr_ != o.srcAddr_) return srcAddr_ < o.srcAddr_;
    if (dstAddr_ != o.dstAddr_) return dstAddr_ < o.dstAddr_;
    return proto_ < o.proto_;
  }

 private:
  IpAndPort srcAddr_;
  IpAndPort dstAddr_;
  U8 proto_ = 0;
};

Kel::String8 valueToStrep(ConnTuple const& v);
std::ostream& operator<<(std::ostream& os, ConnTuple const& v);

}  // namespace Orvan
