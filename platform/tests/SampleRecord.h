#pragma once
// A small value type written the way the library's value types use the generic value text:
// an enumeration with its table, a record with its text form and its reader, and a record
// that nests it. The value text tests and the value text fuzz target share it.
#include <Kel/ValueText.h>

namespace Sample {

enum class Colour : U8 { red = 0, green = 1, blue = 5 };

inline Kel::EnumInfo const& colourInfo() {
  static Kel::EnumInfo const info("Sample::Colour", {{"red", 0}, {"green", 1}, {"blue", 5}});
  return info;
}
inline Kel::String8 valueToStrep(Colour c) { return colourInfo().valueToStrep(S64(c)); }

struct Record {
  bool flag = false;
  U8 small = 0;
  U32 count = 0;
  double ratio = 0.0;
  Kel::String8 label;
  Colour colour = Colour::red;
  bool operator==(Record const&) const = default;
};

inline Kel::String8 valueToStrep(Record const& r) {
  return Kel::ValueText("Sample::Record")
      .field("flag", r.flag)
      .field("small", r.small)
      .field("count", r.count)
      .field("ratio", r.ratio)
      .field("label", r.label)
      .field("colour", r.colour)
      .str();
}

// Starts from the defaults; on an error the value is left partly read.
inline void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, Record* r) {
  *r = Record();
  Kel::ValueTextReader in(pos, end, "Sample::Record");
  Kel::String8 name;
  while (in.nextField(name)) {
    if (name == "flag") {
      in.readField(name, [&] { r->flag = in.readBool(); });
    } else if (name == "small") {
      in.readField(name, [&] { r->small = U8(in.readUnsigned(0xFF)); });
    } else if (name == "count") {
      in.readField(name, [&] { r->count = U32(in.readUnsigned(0xFFFFFFFF)); });
    } else if (name == "ratio") {
      in.readField(name, [&] { r->ratio = in.readDouble(); });
    } else if (name == "label") {
      in.readField(name, [&] { r->label = in.readQuoted(); });
    } else if (name == "colour") {
      in.readField(name, [&] { r->colour = Colour(in.readEnum(colourInfo())); });
    } else {
      in.noSuchAttribute(name);
    }
  }
}

struct Pair {
  U32 id = 0;
  Record inner;
  bool operator==(Pair const&) const = default;
};

inline Kel::String8 valueToStrep(Pair const& p) {
  return Kel::ValueText("Sample::Pair").field("id", p.id).field("inner", p.inner).str();
}

inline void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, Pair* p) {
  *p = Pair();
  Kel::ValueTextReader in(pos, end, "Sample::Pair");
  Kel::String8 name;
  while (in.nextField(name)) {
    if (name == "id") {
      in.readField(name, [&] { p->id = U32(in.readUnsigned(0xFFFFFFFF)); });
    } else if (name == "inner") {
      in.readField(name, [&](auto& at, auto const& stop) { sequenceToValue(at, stop, &p->inner); });
    } else {
      in.noSuchAttribute(name);
    }
  }
}

}  // namespace Sample
