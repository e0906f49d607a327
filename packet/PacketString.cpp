#include <Orvan/PacketString.h>

#include <Kel/ValueText.h>

namespace Orvan {

namespace {
Kel::TypeInfo const packetContentsType("Orvan::PacketContents", &Kel::Entity::typeInfo(),
                                       {{"contents", PacketContents::contentsId}});
Kel::TypeInfo const dedupedType("Orvan::DedupedPacketContents", &Kel::Entity::typeInfo(),
                                {{"packetContents", DedupedPacketContents::packetContentsId}});
}  // namespace

U32 PacketString::hash() const noexcept {
  U32 const n = size();
  return n == 0 ? 0 : Kel::paulHsiehHash(data(), n);
}

Kel::String8 valueToStrep(PacketString const& s) {
  return Kel::ValueText("Orvan::PacketString")
      .field("str", s.str())
      .fieldText("sdata", Kel::valueToStrepOfRawPtr(s.sdata()))
      .field("slen", s.slen())
      .field("shallow", s.shallow())
      .str();
}

std::ostream& operator<<(std::ostream& os, PacketString const& s) { return os << valueToStrep(s); }

Kel::TypeInfo const& PacketContents::fwkType() const { return packetContentsType; }
Kel::TypeInfo const& DedupedPacketContents::fwkType() const { return dedupedType; }

Kel::Ptr<DedupedPacketContents> dedupedPacketContentsFactory(Kel::Name const& name) {
  return Kel::Ptr<DedupedPacketContents>(new DedupedPacketContents(name));
}

}  // namespace Orvan
