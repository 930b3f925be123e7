// SPDX-License-Identifier: MIT
// Block check characters: the XOR and the sum modulo 256 of the data bytes, in one pass.
#include "checks/bcc.h"

#include <cstring>

namespace serlink::checks {

Bcc bcc_of(const std::uint8_t* data, std::size_t n) {
  Bcc b;
  std::size_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
  // Sixteen byte lanes: XOR and a wrapping add per lane are exactly the byte-wise XOR and sum
  // modulo 256 once the lanes are folded together.
  typedef std::uint8_t Lanes __attribute__((vector_size(16)));
  Lanes x0{}, x1{}, s0{}, s1{};
  for (; n - i >= 32; i += 32) {
    Lanes a, c;
    std::memcpy(&a, data + i, 16);
    std::memcpy(&c, data + i + 16, 16);
    x0 ^= a;
    s0 += a;
    x1 ^= c;
    s1 += c;
  }
  x0 ^= x1;
  s0 += s1;
  std::uint8_t xs[16], ss[16];
  std::memcpy(xs, &x0, 16);
  std::memcpy(ss, &s0, 16);
  for (int k = 0; k < 16; ++k) {
    b.x ^= xs[k];
    b.sum = static_cast<std::uint8_t>(b.sum + ss[k]);
  }
#endif
  for (; i < n; ++i) {
    b.x ^= data[i];
    b.sum = static_cast<std::uint8_t>(b.sum + data[i]);
  }
  return b;
}

}  // namespace serlink::checks
