#pragma once
// The GRE header (RFC 2784, with the key and sequence number of RFC 2890): its first word,
// its three optional fields, and a wrapper that finds them by the presence bits.
#include <Orvan/HdrWrapper.h>

namespace Orvan {

class GreHdrOptionProtoField : public NetBytes<GreHdrOptionProtoField, U32> {
  using ChecksumPresent = Bits<U32, 31, 1>;
  using NotUsed = Bits<U32, 30, 1>;
  using KeyPresent = Bits<U32, 29, 1>;
  using SeqNumPresent = Bits<U32, 28, 1>;
  using Reserved0 = Bits<U32, 19, 9>;
  using Ver = Bits<U32, 16, 3>;
  using ProtocolType = Bits<U32, 0, 16>;

 public:
  static constexpr char typeName[] = "Orvan::GreHdrOptionProtoField";
  using NetBytes::NetBytes;
  constexpr bool checksumPresent() const noexcept { return ChecksumPresent::of(*this) != 0; }
  constexpr void checksumPresentIs(bool b) noexcept { ChecksumPresent::in(*this, b); }
  constexpr bool notUsed() const noexcept { return NotUsed::of(*this) != 0; }
  constexpr void notUsedIs(bool b) noexcept { NotUsed::in(*this, b); }
  constexpr bool keyPresent() const noexcept { return KeyPresent::of(*this) != 0; }
  constexpr void keyPresentIs(bool b) noexcept { KeyPresent::in(*this, b); }
  constexpr bool seqNumPresent() const noexcept { return SeqNumPresent::of(*this) != 0; }
  constexpr void seqNumPresentIs(bool b) noexcept { SeqNumPresent::in(*this, b); }
  constexpr U32 reserved0() const noexcept { return Reserved0::of(*this); }
  constexpr void reserved0Is(U32 v) noexcept { Reserved0::in(*this, v); }
  constexpr U32 ver() const noexcept { return Ver::of(*this); }
  constexpr void verIs(U32 v) noexcept { Ver::in(*this, v); }
  constexpr U32 protocolType() const noexcept { return ProtocolType::of(*this); }
  constexpr void protocolTypeIs(U32 v) noexcept { ProtocolType::in(*this, v); }

  // Where the optional fields lie from the header's start: each is present only with its
  // bit, and comes after those before it.
  constexpr U32 checksumOffset() const noexcept { return 4; }
  constexpr U32 keyOffset() const noexcept { return 4 + 4 * U32(checksumPresent()); }
  constexpr U32 seqNumOffset() const noexcept { return keyOffset() + 4 * U32(keyPresent()); }
  // 4, 8, 12 or 16.
  constexpr U32 greHeaderSize() const noexcept { return seqNumOffset() + 4 * U32(seqNumPresent()); }
};

class GreHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(GreHdr)
  ORVAN_HDR_FIELD(GreHdrOptionProtoField, optionAndProtocol)

 public:
  constexpr U32 greHeaderSize() const noexcept { return optionAndProtocol_.greHeaderSize(); }
};
ORVAN_HDR_SIZE(GreHdr, 4);

class GreHdrCheckSumField : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(GreHdrCheckSumField)
  ORVAN_HDR_FIELD_HOST(NetU16, checksum)
  ORVAN_HDR_FIELD_HOST(NetU16, reserved1)
};
ORVAN_HDR_SIZE(GreHdrCheckSumField, 4);

class GreHdrKeyField : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(GreHdrKeyField)
  ORVAN_HDR_FIELD_HOST(NetU32, key)
};
ORVAN_HDR_SIZE(GreHdrKeyField, 4);

class GreHdrSeqNumField : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(GreHdrSeqNumField)
  ORVAN_HDR_FIELD_HOST(NetU32, sequenceNumber)
};
ORVAN_HDR_SIZE(GreHdrSeqNumField, 4);

// Bound on the first word; read-only until readOnlyIs(false), except protocolTypeIs.
//
// The optional fields are sized by the presence bits, which are hostile bytes: a field is
// read only when the packet holds the whole greHeaderSize() from the header's start (else it
// reads 0), and written only when it holds the header as the write would leave it (else the
// write, presence bit included, is refused). Fields are never moved: setting a bit only
// changes where the later ones are looked for.
class GreHdrWrapper : public HdrWrapper<GreHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  bool readOnly() const noexcept { return readOnly_; }
  void readOnlyIs(bool b) noexcept { readOnly_ = b; }

  bool checksumPresent() const noexcept { return word().checksumPresent(); }
  void checksumPresentIs(bool b) noexcept { presentIs(&Word::checksumPresentIs, b); }
  bool keyPresent() const noexcept { return word().keyPresent(); }
  void keyPresentIs(bool b) noexcept { presentIs(&Word::keyPresentIs, b); }
  bool seqNumPresent() const noexcept { return word().seqNumPresent(); }
  void seqNumPresentIs(bool b) noexcept { presentIs(&Word::seqNumPresentIs, b); }
  U16 protocolType() const noexcept { return U16(word().protocolType()); }
  void protocolTypeIs(U16 v) noexcept {
    Word w = word();
    w.protocolTypeIs(v);
    header_->optionAndProtocolIs(w);
  }
  U32 greHeaderSize() const noexcept { return header_->greHeaderSize(); }

  U16 checksum() const noexcept {
    auto const* f = fieldToRead<GreHdrCheckSumField>(&Word::checksumPresent, &Word::checksumOffset);
    return f ? f->checksum() : 0;
  }
  // Sets C and stores v; reserved1 is left as it is.
  void checksumIs(U16 v) noexcept {
    if (auto* f = fieldToWrite<GreHdrCheckSumField>(&Word::checksumPresentIs, &Word::checksumOffset)) f->checksumIs(v);
  }
  U32 key() const noexcept {
    auto const* f = fieldToRead<GreHdrKeyField>(&Word::keyPresent, &Word::keyOffset);
    return f ? f->key() : 0;
  }
  void keyIs(U32 v) noexcept {
    if (auto* f = fieldToWrite<GreHdrKeyField>(&Word::keyPresentIs, &Word::keyOffset)) f->keyIs(v);
  }
  U32 sequenceNumber() const noexcept {
    auto const* f = fieldToRead<GreHdrSeqNumField>(&Word::seqNumPresent, &Word::seqNumOffset);
    return f ? f->sequenceNumber() : 0;
  }
  void sequenceNumberIs(U32 v) noexcept {
    if (auto* f = fieldToWrite<GreHdrSeqNumField>(&Word::seqNumPresentIs, &Word::seqNumOffset)) f->sequenceNumberIs(v);
  }

 private:
  using Word = GreHdrOptionProtoField;
  using Present = bool (Word::*)() const;
  using PresentIs = void (Word::*)(bool);
  using Offset = U32 (Word::*)() const;

  Word word() const noexcept { return header_->optionAndProtocol(); }
  void presentIs(PresentIs set, bool b) noexcept {
    if (readOnly_) return;
    Word w = word();
    (w.*set)(b);
    header_->optionAndProtocolIs(w);
  }
  // The optional field X at `at`, when the packet holds the whole header that the word w
  // describes; else null.
  template <class X>
  X* field(Word w, U32 at) const noexcept {
    return holds(w.greHeaderSize()) ? heldAt<X>(at) : nullptr;
  }
  template <class X>
  X const* fieldToRead(Present present, Offset at) const noexcept {
    Word const w = word();
    return (w.*present)() ? field<X>(w, (w.*at)()) : nullptr;
  }
  // With its presence bit set, when the wrapper is writable and the packet holds the header
  // as it will be; the bit is stored only then.
  template <class X>
  X* fieldToWrite(PresentIs present, Offset at) noexcept {
    if (readOnly_) return nullptr;
    Word w = word();
    (w.*present)(true);
    X* f = field<X>(w, (w.*at)());
    if (f) header_->optionAndProtocolIs(w);
    return f;
  }

  bool readOnly_ = true;
};

Kel::Ptr<GreHdrWrapper> greHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
