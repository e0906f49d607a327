/*
 * Formats MPLS labels, and compares, hashes and prints operations on a label stack. An operation
 * holds a fixed array of labels and a stack size; index 0 is the bottom, and printing walks down
 * from stackSize - 1.
 */
#include <Orvan/MplsLabel.h>

namespace Orvan {

Kel::String8 MplsLabel::stringValue() const { return Kel::valueToStrep(value()); }

Kel::String8 MplsLabel::prettyString() const {
  static char const* const reserved[] = {"exp-null-v4", "router-alert", "exp-null-v6", "imp-null"};
  U32 const v = value();
  // The label value is the index into the names, so their order matters: 3 gives "imp-null(3)".
  if (v <= implicitNull) return Kel::format("%s(%d)", reserved[v], int(v));
  if (v == null) return "N/A";
  if (v == any) return "(any)";
  return Kel::format("%d", int(v));
}

namespace {

char const labelStackRangeText[] = "MplsLabelOperation::labelStack: index out of range";

}  // namespace

MplsLabel MplsLabelOperation::labelStack(U32 index) const {
  // The limit is the array's size, not stackSize, so entries above the current top can be read
  // too.
  if (index >= stackEntries) throwRangeException(labelStackRangeText);
  return labels_[index];
}

void MplsLabelOperation::labelStackIs(U32 index, MplsLabel label) {
  if (index >= stackEntries) throwRangeException(labelStackRangeText);
  labels_[index] = label;
}

int MplsLabelOperation::compare(MplsLabelOperation const& a, MplsLabelOperation const& b) noexcept {
  if (a.operation_ != b.operation_) return a.operation_ < b.operation_ ? -1 : 1;
  if (a.stackSize_ != b.stackSize_) return a.stackSize_ < b.stackSize_ ? -1 : 1;
  // Entries above the stack size count as well: two operations with the same used labels still
  // differ if an unused entry does.
  for (U32 i = 0; i < stackEntries; ++i) {
    if (a.labels_[i] != b.labels_[i]) return a.labels_[i] < b.labels_[i] ? -1 : 1;
  }
  return 0;
}

U32 MplsLabelOperation::hash() const noexcept {
  OneAtATimeHash h;
  // The stack size is not mixed in. Operations that compare equal still hash alike; those
  // differing only in size share a hash.
  h.add(U32(operation_));
  for (auto const& l : labels_) h.add(l.value());
  return h.value();
}

Kel::String8 MplsLabelOperation::stackStringValue() const {
  Kel::String8 out;
  // Without this return, stackSize_ - 1 would wrap to 255 for an empty stack.
  if (stackSize_ == 0) return out;
  // The top index must itself be a stack index: a stackSize above 4 throws its text.
  MplsStackEntryIndex const top(U8(stackSize_ - 1));
  // The counter is signed so that it can pass below 0 and end the loop. With 16 at index 0, 17 at
  // index 1 and size 2, the text is "17 16 ".
  for (int i = top.value(); i >= 0; --i) {
    out += labels_[i].stringValue();
    out += ' ';
  }
  return out;
}

Kel::String8 MplsLabelOperation::stringValue() const {
  Kel::String8 out = "Operation: ";
  out += Orvan::stringValue(operation_);
  out += " Stack Size: ";
  out += Kel::valueToStrep(stackSize_);
  out += " MPLS Label Stack: TOP ( ";
  out += stackStringValue();
  out += ") BOTTOM";
  return out;
}

Kel::String8 valueToStrep(MplsLabelOperation const& op) {
  return Kel::ValueText("Orvan::MplsLabelOperation")
      .field("operation", op.operation())
      .field("stackSize", op.stackSize())
      .field("label0", op.label0())
      .field("label1", op.label1())
      .field("label2", op.label2())
      .field("label3", op.label3())
      .field("controlWord", op.controlWord())
      .str();
}

std::ostream& operator<<(std::ostream& os, MplsLabelOperation const& op) { return os << valueToStrep(op); }

}  // namespace Orvan
