#pragma once
// Shared by the parsers of this folder; not part of the public interface.

namespace Routing::Text {

// 0 to 15 for 0-9, a-f and A-F, else -1.
constexpr int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace Routing::Text
