/*
 * Builds the printed text of Dscp and MetricPref from named fields in a fixed order; the stream
 * operators print that same text, so both forms agree.
 */
#include <Orvan/BasicTypes.h>

namespace Orvan {

Kel::String8 valueToStrep(Dscp d) {
  return Kel::ValueText("Orvan::Dscp").field("value", d.value()).field("len", d.len()).str();
}

std::ostream& operator<<(std::ostream& os, Dscp d) { return os << valueToStrep(d); }

Kel::String8 valueToStrep(MetricPref const& m) {
  return Kel::ValueText("Orvan::MetricPref").field("metric", m.metric()).field("preference", m.preference()).str();
}

std::ostream& operator<<(std::ostream& os, MetricPref const& m) { return os << valueToStrep(m); }

}  // namespace Orvan
