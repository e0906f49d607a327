#pragma once
// MPLS labels and the label operations of MPLS forwarding entries.
#include <Orvan/ValueType.h>

namespace Orvan {

enum class MplsLabelAction : U32 { push = 0, pop = 1, swap = 2, forward = 3, unknown = 255 };
ORVAN_ENUM(MplsLabelAction, "MplsLabelAction", {"push", 0}, {"pop", 1}, {"swap", 2}, {"forward", 3},
           {"unknown", 255})

// An index into the four-label stack of an MplsLabelOperation.
class MplsStackEntryIndex : public RangeValueOf<MplsStackEntryIndex, U8, 0, 3> {
 public:
  static constexpr char rangeErrorText[] =
      "MplsStackEntryIndex::value < MplsStackEntryIndex::min or > MplsStackEntryIndex::max not allowed";
  using RangeValueOf::RangeValueOf;
};

// A 20-bit label, or one of the two markers above it: null (no label) and any (a wildcard).
class MplsLabel : public RangeValueOf<MplsLabel, U32, 0, 0x100001, Compare::ordering> {
 public:
  static constexpr char rangeErrorText[] = "MplsLabel::value < MplsLabel::min or > MplsLabel::any not allowed";
  static constexpr U32 max = 0xFFFFF;
  static constexpr U32 null = 0x100000;
  static constexpr U32 any = 0x100001;
  static constexpr U32 anyLabelValueU32 = 0x100001;
  static constexpr U32 unassignedMin = 16;
  static constexpr U8 explicitNullIpv4 = 0;
  static constexpr U8 routerAlert = 1;
  static constexpr U8 explicitNullIpv6 = 2;
  static constexpr U8 implicitNull = 3;

  enum class WellKnownValue : U32 {
    explicitNullIpv4Value = 0,
    routerAlertValue = 1,
    explicitNullIpv6Value = 2,
    implicitNullValue = 3,
    maxValue = 0xFFFFF,
    nullValue = 0x100000,
    anyLabelValue = 0x100001,
  };
  ORVAN_NESTED_ENUM(WellKnownValue, "MplsLabel::WellKnownValue", {"explicitNullIpv4Value", 0},
                    {"routerAlertValue", 1}, {"explicitNullIpv6Value", 2}, {"implicitNullValue", 3},
                    {"maxValue", 0xFFFFF}, {"nullValue", 0x100000}, {"anyLabelValue", 0x100001})

  using RangeValueOf::RangeValueOf;

  // A real label: null and any are not.
  constexpr bool isValid() const noexcept { return value() < null; }
  constexpr U32 hash() const noexcept { return hash32shift(value()); }
  Kel::String8 stringValue() const;
  // The reserved labels by name ("imp-null(3)"), "N/A" for null, "(any)" for any.
  Kel::String8 prettyString() const;
};

// One forwarding operation on a stack of up to four labels: label0 is the bottom of the
// stack, the label at stackSize - 1 its top.
//
// Equality ignores stackSize while the ordering uses it: two operations that differ only in
// stackSize are equal and yet one is less than the other. Neither looks at controlWord.
class MplsLabelOperation {
 public:
  static constexpr U32 stackEntries = 4;
  constexpr MplsLabelOperation() noexcept = default;

  constexpr MplsLabelAction operation() const noexcept { return operation_; }
  constexpr void operationIs(MplsLabelAction a) noexcept { operation_ = a; }
  constexpr U8 stackSize() const noexcept { return stackSize_; }
  constexpr void stackSizeIs(U8 n) noexcept { stackSize_ = n; }
  constexpr MplsLabel label0() const noexcept { return labels_[0]; }
  constexpr MplsLabel label1() const noexcept { return labels_[1]; }
  constexpr MplsLabel label2() const noexcept { return labels_[2]; }
  constexpr MplsLabel label3() const noexcept { return labels_[3]; }
  constexpr void label0Is(MplsLabel l) noexcept { labels_[0] = l; }
  constexpr void label1Is(MplsLabel l) noexcept { labels_[1] = l; }
  constexpr void label2Is(MplsLabel l) noexcept { labels_[2] = l; }
  constexpr void label3Is(MplsLabel l) noexcept { labels_[3] = l; }
  constexpr bool controlWord() const noexcept { return controlWord_; }
  constexpr void controlWordIs(bool c) noexcept { controlWord_ = c; }

  // index 0..3; anything else throws "MplsLabelOperation::labelStack: index out of range".
  MplsLabel labelStack(U32 index) const;
  void labelStackIs(U32 index, MplsLabel label);

  U32 hash() const noexcept;
  // "Operation: swap Stack Size: 2 MPLS Label Stack: TOP ( 200 100 ) BOTTOM"
  Kel::String8 stringValue() const;
  // The labels from the top down, each followed by one blank.
  Kel::String8 stackStringValue() const;

  friend bool operator==(MplsLabelOperation const& a, MplsLabelOperation const& b) noexcept {
    return a.operation_ == b.operation_ && a.labels_[0] == b.labels_[0] && a.labels_[1] == b.labels_[1] &&
           a.labels_[2] == b.labels_[2] && a.labels_[3] == b.labels_[3];
  }
  // Lexicographic over operation, stackSize, label0 .. label3.
  friend bool operator<(MplsLabelOperation const& a, MplsLabelOperation const& b) noexcept {
    return compare(a, b) < 0;
  }
  friend bool operator<=(MplsLabelOperation const& a, MplsLabelOperation const& b) noexcept {
    return compare(a, b) <= 0;
  }
  friend bool operator>(MplsLabelOperation const& a, MplsLabelOperation const& b) noexcept { return !(a <= b); }
  friend bool operator>=(MplsLabelOperation const& a, MplsLabelOperation const& b) noexcept {
    return compare(a, b) >= 0;
  }

 private:
  static int compare(MplsLabelOperation const& a, MplsLabelOperation const& b) noexcept;

  MplsLabelAction operation_ = MplsLabelAction::push;
  U8 stackSize_ = 0;
  bool controlWord_ = false;
  MplsLabel labels_[stackEntries];
};

// Value('Orvan::MplsLabelOperation', ** {'operation': 'push', 'stackSize': 0, 'label0': 0, ...})
Kel::String8 valueToStrep(MplsLabelOperation const& op);
std::ostream& operator<<(std::ostream& os, MplsLabelOperation const& op);

}  // namespace Orvan
