#pragma once
// The ready-to-use PDU PAM: PDUs that start with a 20-byte header whose bytes 2 and 3 carry
// the PDU's total length, header included, most significant byte first; the other header
// bytes are the sender's and are neither read nor filled. A length from 20 to maxPduLength
// is received as one PDU; a larger one, or one below 20, stops reading (rxErrorReason "PDU
// length too big" or "PDU length too small"). maxPduLength must be at least 20 for anything
// to be received. Senders write the whole header themselves.
#include <Orvan/NetU.h>
#include <Orvan/TcpPduPam.h>

namespace Orvan {

// The header as it stands on the stream.
struct SimpleTcpPduHdr {
  U8 leading[2];
  NetU16 length;
  U8 trailing[16];
};
static_assert(sizeof(SimpleTcpPduHdr) == 20 && alignof(SimpleTcpPduHdr) == 1);

class SimpleTcpPduPam : public TcpPduPam {
 public:
  static constexpr U16 headerSize = sizeof(SimpleTcpPduHdr);

  // 20 until the header is held, then its length field.
  U16 getPduSize() override;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit SimpleTcpPduPam(Kel::Ptr<TcpFd> const& fd) : TcpPduPam(fd) {}
  ~SimpleTcpPduPam() override = default;

 private:
  friend Kel::Ptr<SimpleTcpPduPam> simpleTcpPduPamFactory(Kel::Ptr<TcpFd> const& fd);
};

// Initialized, not enabled. fd must not be null.
Kel::Ptr<SimpleTcpPduPam> simpleTcpPduPamFactory(Kel::Ptr<TcpFd> const& fd);

}  // namespace Orvan
