#pragma once
// Fixed-width integers under the names every signature of the library uses, and the
// few scalar types the framework shares.
#include <cstdint>
#include <limits>

typedef uint8_t U8;
typedef uint16_t U16;
typedef uint32_t U32;
typedef uint64_t U64;
typedef int8_t S8;
typedef int16_t S16;
typedef int32_t S32;
typedef int64_t S64;

namespace Kel {
using Seconds = double;
using AttributeId = U32;
// Every entity type numbers its own attributes from here, derived types included.
constexpr AttributeId firstAttributeId = 258;
constexpr double infinity = std::numeric_limits<double>::infinity();
// Picks a constructor that leaves the value's bytes unset, for a copy that overwrites them all
// at once (a row read out of a shared table, where zeroing first costs more than the read).
struct NoInit {
  explicit constexpr NoInit() = default;
};
inline constexpr NoInit noInit{};
}  // namespace Kel
