// SPDX-License-Identifier: MIT
// The CRC-32 frame functions' own folding of short inputs (64-bit x86 with GCC-style intrinsics):
// leaves that fold 16 to 255 bytes with VEX-encoded 128-bit PCLMULQDQ, or from 64 bytes with
// AVX-512 VPCLMULQDQ, and hand the register to the frame's Finish step, so the exported function
// jumps straight to one of them. frame_checks.cpp decides when they may run.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cstddef>
#include <cstdint>

#include "checks/crc_fold512.h"
#define SERLINK_CRC32_SHORT_FOLD 1
#define SERLINK_CRC32_SHORT_FOLD_TARGET __attribute__((target("pclmul,avx,sse4.1,ssse3")))
#define SERLINK_FOLD_LEAF __attribute__((noinline))

namespace serlink::checks {

inline constexpr std::size_t kShortFoldFrom = 16;
inline constexpr std::size_t kWideFoldFrom = 64;
inline constexpr std::size_t kShortFoldTo = 256;

template <typename R, typename Buffer, R (*Finish)(Buffer*, std::size_t, std::uint32_t)>
SERLINK_CRC32_SHORT_FOLD_TARGET SERLINK_FOLD_LEAF R crc32_short_fold(Buffer* buffer,
                                                                    std::size_t n,
                                                                    std::size_t count) {
  using S = fold::Crc32Reflected;
  const __m128i k128 = fold::multipliers<S, 128>();
  const std::uint8_t* p = buffer;
  __m128i x;
  if (n < 64) {  // one block after the other: fewer branches than the four streams
    x = fold::load_block<S>(p);
    for (p += 16, n -= 16; n >= 16; n -= 16, p += 16)
      x = _mm_xor_si128(fold::fold(x, k128), fold::load_block<S>(p));
  } else {
    x = fold::fold_blocks_128<S>(0, p, n);
  }
  return Finish(buffer, count, fold::crc32_of_block(fold::fold_tail_reflected(x, p, n, k128)));
}

template <typename R, typename Buffer, R (*Finish)(Buffer*, std::size_t, std::uint32_t)>
SERLINK_FOLD512_TARGET SERLINK_FOLD_LEAF R crc32_wide_fold(Buffer* buffer, std::size_t n,
                                                           std::size_t count) {
  using S = fold::Crc32Reflected;
  const std::uint8_t* p = buffer;
  const __m128i x = fold::fold_blocks_512<S>(0, p, n);
  return Finish(buffer, count,
                fold::crc32_of_block(fold::fold_tail_reflected(x, p, n, fold::multipliers<S, 128>())));
}

}  // namespace serlink::checks
#else
#define SERLINK_CRC32_SHORT_FOLD 0
#endif
