// SPDX-License-Identifier: MIT
// Slicing-by-16 for reflected registers of up to 32 bits, inline: the slicing kernels are built on
// it, and the dispatcher runs it in place for short inputs, where a call costs as much as the work.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "checks/crc_kernels.h"

namespace serlink::checks::slicing {

#if defined(__GNUC__) || defined(__clang__)
#define SERLINK_SLICING_INLINE __attribute__((always_inline)) inline
#else
#define SERLINK_SLICING_INLINE inline
#endif

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

SERLINK_SLICING_INLINE std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

SERLINK_SLICING_INLINE std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The four bytes of v, first in memory first, looked up in slices S+3 down to S.
template <int S, typename Reg>
SERLINK_SLICING_INLINE std::uint32_t lookup4(const Reg (&t)[kSlices][256], std::uint32_t v) {
  return t[S + 3][v & 0xFF] ^ t[S + 2][(v >> 8) & 0xFF] ^ t[S + 1][(v >> 16) & 0xFF] ^
         t[S][v >> 24];
}

// A reflected register meets the first bytes of a block (LSB first), so the block reduces to one
// lookup per byte in the slice for its distance from the block's end. Blocks of 16, then one of 8
// and one of 4 from the same slices, then single bytes.
template <typename Reg>
SERLINK_SLICING_INLINE Reg reflected(const Reg (&t)[kSlices][256], Reg crc, const std::uint8_t* p,
                                     std::size_t n) {
  if constexpr (kLittleEndian) {
    for (; n >= 16; n -= 16, p += 16) {
      crc = static_cast<Reg>(lookup4<12>(t, load32(p) ^ crc) ^ lookup4<8>(t, load32(p + 4)) ^
                             lookup4<4>(t, load32(p + 8)) ^ lookup4<0>(t, load32(p + 12)));
    }
    if (n >= 8) {
      crc = static_cast<Reg>(lookup4<4>(t, load32(p) ^ crc) ^ lookup4<0>(t, load32(p + 4)));
      n -= 8;
      p += 8;
    }
    if (n >= 4) {
      crc = static_cast<Reg>(lookup4<0>(t, load32(p) ^ crc));
      n -= 4;
      p += 4;
    }
  }
  for (; n > 0; --n, ++p) crc = static_cast<Reg>(t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8));
  return crc;
}

}  // namespace serlink::checks::slicing
