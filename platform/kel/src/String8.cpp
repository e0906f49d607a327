/*
 * Hashes bytes, reads decimal numbers and formats printf-style text. The functions share no state,
 * and both hashes work byte by byte, so their results do not depend on alignment or byte order.
 */
#include <Kel/String8.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Kel {

U32 fnv1a(void const* data, size_t len) noexcept {
  auto p = static_cast<unsigned char const*>(data);
  U32 h = 2166136261u;
  for (size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

U32 dectol(String8::IteratorConst& it, String8::IteratorConst const& end, bool* overflowed) {
  U64 v = 0;
  bool over = false;
  while (it != end && *it >= '0' && *it <= '9') {
    v = v * 10 + U64(*it - '0');
    // Clamping keeps the next step within 64 bits, while the loop still consumes the remaining
    // digits. 4294967296 gives 4294967295 with over set; no digits at all gives 0.
    if (v > 0xFFFFFFFFull) {
      over = true;
      v = 0xFFFFFFFFull;
    }
    ++it;
  }
  if (overflowed) *overflowed = over;
  return U32(v);
}

String8 format(char const* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(ap2, ap);
  char buf[256];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  String8 out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  // n leaves out the terminator: 255 characters fit in buf, 256 take the second pass.
  if (size_t(n) < sizeof buf) {
    out.assign(buf, size_t(n));
  } else {
    out.resize(size_t(n));
    std::vsnprintf(out.data(), size_t(n) + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

// Paul Hsieh's SuperFastHash.
U32 paulHsiehHash(void const* data, U32 len) noexcept {
  auto p = static_cast<unsigned char const*>(data);
  if (len == 0 || p == nullptr) return 0;
  auto get16 = [](unsigned char const* d) { return U32(d[0]) | (U32(d[1]) << 8); };
  U32 hash = len;
  U32 rem = len & 3;
  for (U32 n = len >> 2; n > 0; --n) {
    hash += get16(p);
    U32 tmp = (get16(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    p += 4;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += get16(p);
      hash ^= hash << 16;
      // The odd last byte is sign-extended, so 0x80 enters as 0xFFFFFF80; an unsigned reading
      // would change the hash.
      hash ^= U32(S32(S8(p[2]))) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += get16(p);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += U32(S32(S8(p[0])));
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

}  // namespace Kel
