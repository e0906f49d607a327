#pragma once
// Interface-type descriptors and their process-wide registry.
//
// The library knows no interface type of its own: plug-ins of kind "IntfIdModvane", loaded
// while the registry is being made (during the library's static initialisation), describe
// each type with an IntfIdDesc and register it. Every registration or removal rebuilds the
// name trie from all descriptors; after start-up the registry only converts, unless test
// mode allows further changes.
//
// A plug-in's static initialiser reaches the registry through
//   IntfIdDescModvaneLoader::DefaultModvaneLoader()->context()
// which is set only while the plug-ins load. It is a plain pointer to an object that is
// still being built: never wrap it in a Kel::Ptr.
#include <Orvan/IntfId.h>
#include <Orvan/IntfIdTrie.h>
#include <Orvan/ValueType.h>

#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Kel/Ptr.h>
#include <Kel/String8.h>
#include <Modvane/Loader.h>

#include <iosfwd>

namespace Orvan {

// A small key restricted to 0 .. Max. Keys are written as plain numbers, hence the
// implicit constructor; it takes a wide number so that an out-of-range value cannot wrap
// into a valid key.
template <class D, U8 Max>
class IntfIdKeyOf : public RangeValueOf<D, U8, 0, Max, Compare::ordering> {
 public:
  constexpr IntfIdKeyOf() noexcept = default;
  constexpr IntfIdKeyOf(U32 v) : RangeValueOf<D, U8, 0, Max, Compare::ordering>(U8(v > Max ? 0xFF : v)) {}
};

// Which prefix of a type names an interface (the subtype of the identifier): 0 .. 2.
class SubIntfIdKey : public IntfIdKeyOf<SubIntfIdKey, 2> {
 public:
  static constexpr char rangeErrorText[] = "SubIntfIdKey::value < SubIntfIdKey::min or > SubIntfIdKey::max not allowed";
  using IntfIdKeyOf::IntfIdKeyOf;
};

// Which numeric part of a name: 0 (the rightmost number) .. 3.
class IntfIdPartKey : public IntfIdKeyOf<IntfIdPartKey, 3> {
 public:
  static constexpr char rangeErrorText[] =
      "IntfIdPartKey::value < IntfIdPartKey::min or > IntfIdPartKey::max not allowed";
  using IntfIdKeyOf::IntfIdKeyOf;
};

// A prefix used by short names: at most 5 bytes.
class ShortPrefix {
 public:
  static constexpr U32 maxBytes = 5;
  ShortPrefix() = default;
  ShortPrefix(Kel::String8 text);  // NOLINT: written as plain text
  ShortPrefix(char const* text) : ShortPrefix(Kel::String8(text)) {}
  Kel::String8 const& text() const noexcept { return text_; }
  U32 bytes() const noexcept { return text_.bytes(); }
  friend bool operator==(ShortPrefix const&, ShortPrefix const&) = default;

 private:
  Kel::String8 text_;
};

// One numeric part of a type's names. A size of 0 ends the parts in use; a separator whose
// first character is "." makes the dot part, any other text a slash part.
struct IntfIdPart {
  U8 size = 0;
  bool zeroBased = false;
  Kel::String8 separator;
  IntfIdPart() = default;
  IntfIdPart(U8 s, bool zb, Kel::String8 sep) : size(s), zeroBased(zb), separator(std::move(sep)) {}
  bool isDot() const noexcept { return !separator.empty() && separator[0] == '.'; }
  friend bool operator==(IntfIdPart const&, IntfIdPart const&) = default;
};

enum IntfIdDescConstants : U8 { intfIdDescMaxTypeId = 126 };
// IntfIdDescConstantsInstance takes 126 or "intfIdDescMaxTypeId"; anything else throws
// Kel::RangeException "IntfIdDescConstants".
ORVAN_ENUM(IntfIdDescConstants, "IntfIdDescConstants", {"intfIdDescMaxTypeId", intfIdDescMaxTypeId})

Kel::String8 valueToStrep(ShortPrefix const& sp);
Kel::String8 valueToStrep(IntfIdPart const& p);
std::ostream& operator<<(std::ostream& os, ShortPrefix const& sp);
std::ostream& operator<<(std::ostream& os, IntfIdPart const& p);

// The descriptor of one interface type, built by a plug-in. The registry reads it only when
// it rebuilds the trie, so a descriptor must be complete when it is registered.
class IntfIdDesc : public Kel::PtrInterface {
 public:
  static constexpr U32 prefixes = SubIntfIdKey::max + 1;
  static constexpr U32 parts = IntfIdPartKey::max + 1;

  // A typeId above 126 throws Kel::RangeException. prefix(0) becomes firstPrefix.
  IntfIdDesc(U8 typeId, Kel::String8 firstPrefix, U8 minPart);

  U8 typeId() const noexcept { return typeId_; }
  Kel::String8 const& firstPrefix() const noexcept { return firstPrefix_; }
  U8 minPart() const noexcept { return minPart_; }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }

  // Empty text when absent.
  Kel::String8 prefix(SubIntfIdKey k) const;
  bool hasPrefix(SubIntfIdKey k) const noexcept { return prefixPresent_ & (1u << k.value()); }
  void prefixIs(SubIntfIdKey k, Kel::String8 const& text);
  Kel::String8 prefixDel(SubIntfIdKey k);
  void prefixDelAll();

  ShortPrefix const& shortPrefix() const noexcept { return shortPrefix_; }
  // Also becomes shortPrefixSubType(0). Keep it no longer than firstPrefix.
  void shortPrefixIs(ShortPrefix const& sp);

  // Empty when absent; set prefix(k) first: a short prefix longer than prefix(k) stops the
  // process.
  ShortPrefix shortPrefixSubType(SubIntfIdKey k) const;
  void shortPrefixSubTypeIs(SubIntfIdKey k, ShortPrefix const& sp);
  ShortPrefix shortPrefixSubTypeDel(SubIntfIdKey k);
  void shortPrefixSubTypeDelAll();

  IntfIdPart const& part(IntfIdPartKey k) const noexcept { return part_[k.value()]; }
  void partIs(IntfIdPartKey k, IntfIdPart const& p) { part_[k.value()] = p; }
  IntfIdPart partDel(IntfIdPartKey k);
  void partDelAll();

 private:
  void checkShortPrefix(SubIntfIdKey subintfId) const;

  U8 typeId_;
  Kel::String8 firstPrefix_;
  U8 minPart_;
  bool initialized_ = false;
  Kel::String8 prefix_[prefixes];
  U8 prefixPresent_ = 0;
  ShortPrefix shortPrefix_;
  ShortPrefix shortPrefixSubType_[prefixes];
  U8 shortPrefixPresent_ = 0;
  IntfIdPart part_[parts];
};

// The registry: one per process, made by Kel::Entity::singleton<IntfIdMgr>() during the
// library's static initialisation. Making it loads the plug-ins.
class IntfIdMgr : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { intfIdDescId = Kel::firstAttributeId, testModeId, initializedId };
  class NotifieeConst : public Kel::NotifieeOf<IntfIdMgr, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onIntfIdDesc(U8) {}
    virtual void onIntfIdDesckelImmediate() {}
    virtual void onIntfIdDesc() {}
    virtual void onTestMode() {}
    virtual void onInitialized() {}
  };
  using Notifiee = NotifieeConst;

  explicit IntfIdMgr(Kel::Name const& name);

  Kel::Ptr<IntfIdDesc> intfIdDesc(U8 typeId) const { return intfIdDesc_.get(typeId); }
  U32 intfIdDescs() const noexcept { return intfIdDesc_.size(); }
  auto intfIdDescIter() const { return intfIdDesc_.begin(); }
  // A null descriptor throws Kel::RangeException; the same object again changes nothing.
  void intfIdDescIs(Kel::Ptr<IntfIdDesc> const& desc);
  Kel::Ptr<IntfIdDesc> intfIdDescDel(U8 typeId);
  void intfIdDescDelAll();
  void intfIdDescNotify(U8 typeId) {
    notify(intfIdDescId, static_cast<void (NotifieeConst::*)(U8)>(&NotifieeConst::onIntfIdDesc), typeId);
  }

  bool testMode() const noexcept { return testMode_; }
  void testModeIs(bool b) {
    if (attrIs(testMode_, b)) notify(testModeId, &NotifieeConst::onTestMode);
  }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) {
    if (attrIs(initialized_, b)) notify(initializedId, &NotifieeConst::onInitialized);
  }

  // The conversions of the process's one trie, whichever registry they are called on.
  U64 stringToIntfId(Kel::String8 const& name) const {
    return IntfIdTrie::trie()->stringToIntfId(name.data(), name.bytes());
  }
  Kel::String8 intfIdToString(U64 const& intfId, bool fullName) const {
    return IntfIdTrie::trie()->intfIdToString(intfId, fullName);
  }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  void handleInitialized();
  void handleIntfIdDesc(U8 typeId);

  bool testMode_ = false;
  bool initialized_ = false;
  Kel::ValueColl<U8, Kel::Ptr<IntfIdDesc>> intfIdDesc_{
      *this, intfIdDescId,
      [this](U8 const& typeId) {
        handleIntfIdDesc(typeId);
        intfIdDescNotify(typeId);
      },
      Kel::Ptr<IntfIdDesc>()};
};

// Field access to identifiers of any registered type. Holds one identifier, compares like
// IntfId and prints the number.
class GenericIntfId {
 public:
  constexpr GenericIntfId() noexcept = default;
  constexpr explicit GenericIntfId(IntfId id) noexcept : id_(id) {}
  constexpr IntfId intfId() const noexcept { return id_; }
  friend constexpr bool operator==(GenericIntfId, GenericIntfId) noexcept = default;
  friend constexpr auto operator<=>(GenericIntfId, GenericIntfId) noexcept = default;
  constexpr U32 hash() const noexcept { return id_.hash(); }

  static constexpr U8 typeId(IntfId id) noexcept { return U8((id.intfId() >> 25) & 0x7F); }
  static constexpr U8 subType(IntfId id) noexcept { return U8(id.intfId() >> 62); }
  // part, partIs and parts need a registered type and subtype and a part index in use.
  static U32 part(IntfId id, U8 n);
  // v is not masked: a value wider than the part spills into its neighbours.
  static IntfId partIs(IntfId id, U8 n, U32 v);
  static U8 parts(IntfId id);
  // Type t, the slash parts of id kept, the dot part and the subtype dropped.
  static IntfId typeIdIs(IntfId id, U8 t);

 private:
  IntfId id_;
};

Kel::String8 valueToStrep(GenericIntfId g);
std::ostream& operator<<(std::ostream& os, GenericIntfId g);

// The registry's plug-in loader, made on first use with the kind "IntfIdModvane".
class IntfIdDescModvaneLoader {
 public:
  using Loader = Modvane::Loader<IntfIdMgr*>;
  static Loader* DefaultModvaneLoader();
};

}  // namespace Orvan
