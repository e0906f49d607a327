#pragma once
// Views of DHCPv6 messages inside a packet: the client/server and relay headers, one
// option, and the options of a message collected by code.
//
// Unlike the header wrappers, a view is made at a 16-bit offset into the packet's shared
// window (the data of its shared buffer), reads its fields once when it is made, and every
// setter writes both the view's attribute and the packet. A message is received from the
// network, so the views are bounded by that window, whatever offset or length they are
// given: a field whose bytes are not all held reads as 0 and is never written, an option
// whose data is not all held has no data pointer, and the walk keeps only the options that
// lie wholly in the window and always ends. Positions wrap modulo 65536.
#include <Kel/HashMap.h>
#include <Kel/Ptr.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/Pkt.h>

#include <iosfwd>

namespace Orvan {

// The offsets and sizes of the format.
class Dhcp6Const {
 public:
  static constexpr U16 msgtype_offset() noexcept { return 0; }
  static constexpr U16 msgtype_size() noexcept { return 1; }
  static constexpr U16 xid_offset() noexcept { return 1; }
  static constexpr U16 xid_size() noexcept { return 3; }
  static constexpr U16 hopcnt_offset() noexcept { return 1; }
  static constexpr U16 hopcnt_size() noexcept { return 1; }
  static constexpr U16 linkaddr_offset() noexcept { return 2; }
  static constexpr U16 linkaddr_size() noexcept { return 16; }
  static constexpr U16 peeraddr_offset() noexcept { return 18; }
  static constexpr U16 peeraddr_size() noexcept { return 16; }
  static constexpr U16 reghdr_size() noexcept { return 4; }
  static constexpr U16 relayhdr_size() noexcept { return 34; }
  static constexpr U16 opttype_offset() noexcept { return 0; }
  static constexpr U16 opttype_size() noexcept { return 2; }
  static constexpr U16 optlen_offset() noexcept { return 2; }
  static constexpr U16 optlen_size() noexcept { return 2; }
  static constexpr U16 optdata_offset() noexcept { return 4; }
  friend constexpr bool operator==(Dhcp6Const, Dhcp6Const) noexcept { return true; }
};

// The transaction id's three bytes, in wire order.
class Dhcp6Xid {
 public:
  constexpr Dhcp6Xid() noexcept = default;
  constexpr Dhcp6Xid(U8 b1, U8 b2, U8 b3) noexcept : byte1_(b1), byte2_(b2), byte3_(b3) {}
  constexpr U8 byte1() const noexcept { return byte1_; }
  constexpr void byte1Is(U8 v) noexcept { byte1_ = v; }
  constexpr U8 byte2() const noexcept { return byte2_; }
  constexpr void byte2Is(U8 v) noexcept { byte2_ = v; }
  constexpr U8 byte3() const noexcept { return byte3_; }
  constexpr void byte3Is(U8 v) noexcept { byte3_ = v; }
  friend constexpr bool operator==(Dhcp6Xid const&, Dhcp6Xid const&) noexcept = default;

 private:
  U8 byte1_ = 0;
  U8 byte2_ = 0;
  U8 byte3_ = 0;
};
Kel::String8 valueToStrep(Dhcp6Xid const& x);
std::ostream& operator<<(std::ostream& os, Dhcp6Xid const& x);

enum class Dhcp6MsgType : U32 {
  solicit = 1,
  advertise = 2,
  request = 3,
  confirm = 4,
  renew = 5,
  rebind = 6,
  reply = 7,
  release = 8,
  decline = 9,
  reconfigure = 10,
  infoRequest = 11,
  relayForward = 12,
  relayReply = 13,
};
ORVAN_ENUM(Dhcp6MsgType, "Dhcp6MsgType", {"solicit", 1}, {"advertise", 2}, {"request", 3}, {"confirm", 4},
           {"renew", 5}, {"rebind", 6}, {"reply", 7}, {"release", 8}, {"decline", 9}, {"reconfigure", 10},
           {"infoRequest", 11}, {"relayForward", 12}, {"relayReply", 13})

// 10 is no member.
enum class Dhcp6OptionType : U32 {
  clientId = 1,
  serverId = 2,
  iana = 3,
  iata = 4,
  iaAddress = 5,
  optRequest = 6,
  preference = 7,
  elapsedTime = 8,
  relayMsg = 9,
  auth = 11,
  serUnicast = 12,
  statusCode = 13,
  rapidCommit = 14,
  userClass = 15,
  vendorClass = 16,
  vendorOpts = 17,
  interfaceId = 18,
  reconfMsg = 19,
  reconfAccept = 20,
};
ORVAN_ENUM(Dhcp6OptionType, "Dhcp6OptionType", {"clientId", 1}, {"serverId", 2}, {"iana", 3}, {"iata", 4},
           {"iaAddress", 5}, {"optRequest", 6}, {"preference", 7}, {"elapsedTime", 8}, {"relayMsg", 9},
           {"auth", 11}, {"serUnicast", 12}, {"statusCode", 13}, {"rapidCommit", 14}, {"userClass", 15},
           {"vendorClass", 16}, {"vendorOpts", 17}, {"interfaceId", 18}, {"reconfMsg", 19},
           {"reconfAccept", 20})

// The message type, common to both headers.
class Dhcp6HdrBase : public Kel::PtrInterface {
 public:
  Kel::Ptr<Pkt> const& pkt() const noexcept { return pkt_; }
  U16 offset() const noexcept { return offset_; }
  U8 msg() const noexcept { return msg_; }
  // msg as it is, member or not.
  Dhcp6MsgType msgType() const noexcept { return Dhcp6MsgType(msg_); }

  virtual bool initialized() const noexcept { return initialized_; }
  // Reads the fields once; nothing when initialized() already holds.
  virtual void handleInitialized();
  virtual void msgTypeIs(Dhcp6MsgType t);
  virtual void initializedIs(bool b) { initialized_ = b; }
  // The attribute alone; the packet keeps its byte.
  virtual void msgIs(U8 v) { msg_ = v; }

 protected:
  Dhcp6HdrBase(Kel::Ptr<Pkt> const& pkt, U16 offset) noexcept : pkt_(pkt), offset_(offset) {}
  ~Dhcp6HdrBase() override = default;
  void readMsg() noexcept;

  Kel::Ptr<Pkt> pkt_;
  U16 offset_;
  U8 msg_ = 0;
  bool initialized_ = false;
};

// The header of a client/server message: type and transaction id.
class Dhcp6RegHdr : public Dhcp6HdrBase {
 public:
  Dhcp6RegHdr(Kel::Ptr<Pkt> const& pkt, U16 offset) noexcept : Dhcp6HdrBase(pkt, offset) {}

  bool initialized() const noexcept override { return initialized_; }
  void handleInitialized() override;
  void initializedIs(bool b) override { initialized_ = b; }

  Dhcp6Xid xid() const noexcept { return xid_; }
  void xidIs(Dhcp6Xid const& x);

 private:
  ~Dhcp6RegHdr() override = default;
  // Its own flag governs the read of the whole header.
  bool initialized_ = false;
  Dhcp6Xid xid_;
};

// The header of a relay-forward or relay-reply message.
class Dhcp6RelayHdr : public Dhcp6HdrBase {
 public:
  Dhcp6RelayHdr(Kel::Ptr<Pkt> const& pkt, U16 offset) noexcept : Dhcp6HdrBase(pkt, offset) {}

  bool initialized() const noexcept override { return initialized_; }
  void handleInitialized() override;
  void initializedIs(bool b) override { initialized_ = b; }

  U8 hopCount() const noexcept { return hopCount_; }
  void hopCountIs(U8 n);
  // Adds n modulo 256 through hopCountIs and returns the new count.
  U8 hopCountInc(U8 n);
  Ip6Addr const& linkAddr() const noexcept { return linkAddr_; }
  void linkAddrIs(Ip6Addr const& a);
  Ip6Addr const& peerAddr() const noexcept { return peerAddr_; }
  void peerAddrIs(Ip6Addr const& a);

 private:
  ~Dhcp6RelayHdr() override = default;
  bool initialized_ = false;
  U8 hopCount_ = 0;
  Ip6Addr linkAddr_;
  Ip6Addr peerAddr_;
};

// One option: code, length and a pointer to its data. The data pointer is set only when
// all len bytes of the data lie in the window, so that len bytes from it can always be read;
// the view keeps the buffer they lie in alive.
class Dhcp6Option : public Kel::PtrInterface {
 public:
  Dhcp6Option(Kel::Ptr<Pkt> const& pkt, U16 offset) noexcept : pkt_(pkt), offset_(offset) {}

  Kel::Ptr<Pkt> const& pkt() const noexcept { return pkt_; }
  U16 offset() const noexcept { return offset_; }
  U16 opt() const noexcept { return opt_; }
  // opt as it is, member or not.
  Dhcp6OptionType optType() const noexcept { return Dhcp6OptionType(opt_); }
  U16 len() const noexcept { return len_; }
  U8* data() const noexcept { return data_; }
  bool initialized() const noexcept { return initialized_; }

  // Reads the option once.
  void handleInitialized();
  void optTypeIs(Dhcp6OptionType t);
  // The attribute alone.
  void optIs(U16 v) noexcept { opt_ = v; }
  // Both throw Kel::InternalException "length value exceeds pkt-length." and change
  // nothing when the data would not lie wholly in the packet's shared window.
  void lenIs(U16 n);
  // Copies len bytes from p into the option's data.
  void dataIs(U8 const* p);

 private:
  ~Dhcp6Option() override = default;

  Kel::Ptr<Pkt> pkt_;
  U16 offset_;
  U16 opt_ = 0;
  U16 len_ = 0;
  U8* data_ = nullptr;
  bool initialized_ = false;
  Pkt::SharedBuffer::Ptr buffer_;
};

// The options of a message by code, at most one per code (a later one replaces an earlier
// one in its place), in the order their codes first appear. A code that is no member is
// kept under its number.
class Dhcp6Options : public Kel::PtrInterface {
 public:
  using OptionMap = Kel::HashMap<Dhcp6OptionType, Kel::Ptr<Dhcp6Option const>>;

  // Walks the options from offset to the end of the window.
  Dhcp6Options(Kel::Ptr<Pkt> const& pkt, U16 offset);

  Kel::Ptr<Pkt> const& pkt() const noexcept { return pkt_; }
  U16 offset() const noexcept { return offset_; }
  bool initialized() const noexcept { return initialized_; }

  Kel::Ptr<Dhcp6Option const> option(Dhcp6OptionType code) const;
  // A null option removes the entry.
  void optionIs(Dhcp6OptionType code, Kel::Ptr<Dhcp6Option const> const& o);
  // The option removed, null when there was none.
  Kel::Ptr<Dhcp6Option const> optionDel(Dhcp6OptionType code);
  void optionDelAll() { option_.clear(); }
  U32 options() const noexcept { return option_.size(); }
  OptionMap::Iterator optionIter() const noexcept { return option_.begin(); }

 private:
  ~Dhcp6Options() override = default;
  void handleInitialized();

  Kel::Ptr<Pkt> pkt_;
  U16 offset_;
  OptionMap option_;
  bool initialized_ = false;
};

Kel::Ptr<Dhcp6RegHdr> dhcp6RegHdrFactory(Kel::Ptr<Pkt> const& pkt, U16 offset);
Kel::Ptr<Dhcp6RelayHdr> dhcp6RelayHdrFactory(Kel::Ptr<Pkt> const& pkt, U16 offset);
Kel::Ptr<Dhcp6Option> dhcp6OptionFactory(Kel::Ptr<Pkt> const& pkt, U16 offset);
Kel::Ptr<Dhcp6Options> dhcp6OptionsFactory(Kel::Ptr<Pkt> const& pkt, U16 offset);

}  // namespace Orvan
