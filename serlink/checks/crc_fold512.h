// SPDX-License-Identifier: MIT
// 512-bit carry-less folding with AVX-512 VPCLMULQDQ (x86 with GCC or clang only): each register
// holds four consecutive 16-byte blocks, folded as crc_fold.h describes.
#pragma once

#include "checks/crc_fold.h"

// GCC 12's AVX-512 headers pass an undefined vector as the merge source of lane extracts and
// broadcasts, which its own uninitialised-use checks then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define SERLINK_FOLD512_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1,ssse3")))
#define SERLINK_FOLD512_INLINE SERLINK_FOLD512_TARGET __attribute__((always_inline)) inline

namespace serlink::checks::fold {

template <class S, unsigned D>
SERLINK_FOLD512_INLINE __m512i multipliers4() {
  return _mm512_broadcast_i32x4(multipliers<S, D>());
}

template <class S>
SERLINK_FOLD512_INLINE __m512i load4(const std::uint8_t* p) {
  const __m512i v = _mm512_loadu_si512(p);
  if constexpr (S::kReflected) return v;
  else return _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(byte_reverse_mask()));
}

// The four blocks of x, each carried d bits on, XORed onto the data there.
SERLINK_FOLD512_INLINE __m512i fold4(__m512i x, __m512i k, __m512i data) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), data, 0x96);
}

// Lane multipliers for four blocks followed by r more (row r, 0 to 3): block i is carried
// 128 * (3 - i + r) bits on, down to 0 bits (the last block of all, kept as it is).
template <class S>
struct alignas(64) Spreads {
  std::uint64_t row[4][8];
};

template <class S>
constexpr Spreads<S> make_spreads() {
  Spreads<S> t{};
  for (unsigned r = 0; r < 4; ++r) {
    for (unsigned i = 0; i < 4; ++i) {
      t.row[r][2 * i] = multiplier_low<S>(128 * (3 - i + r));
      t.row[r][2 * i + 1] = multiplier_high<S>(128 * (3 - i + r));
    }
  }
  return t;
}

template <class S>
inline constexpr Spreads<S> kSpreads = make_spreads<S>();

template <class S>
SERLINK_FOLD512_INLINE __m512i spread(std::size_t r) {
  return _mm512_load_si512(kSpreads<S>.row[r]);
}

// Folds the four blocks of z, which end at p, and the whole blocks of the n < 64 bytes at p into
// one block, each carried to the end at once rather than one block after the other; p and n are
// left at the tail. The r whole blocks are read as the top lanes of the 64 bytes ending behind
// them, all inside the data; a masked load past them would stall on a store behind the data.
template <class S>
SERLINK_FOLD512_INLINE __m128i fold_rest_512(__m512i z, const std::uint8_t*& p, std::size_t& n) {
  const std::size_t r = n / 16;
  const __m512i k = spread<S>(r);
  __m512i y = _mm512_xor_si512(_mm512_clmulepi64_epi128(z, k, 0x00),
                               _mm512_clmulepi64_epi128(z, k, 0x11));
  if (r != 0) {
    const __mmask8 top = static_cast<__mmask8>(0xFF00u >> (2 * r));
    const __m512i w = _mm512_maskz_mov_epi64(top, load4<S>(p + 16 * r - 64));
    y = fold4(w, spread<S>(0), y);
    p += 16 * r;
    n -= 16 * r;
  }
  const __m256i h =
      _mm256_xor_si256(_mm512_castsi512_si256(y), _mm512_extracti64x4_epi64(y, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// Folds every whole 16-byte block of at least 64 bytes into one: four streams of 64 bytes from
// 256 bytes, one below; p and n are left at the tail.
template <class S>
SERLINK_FOLD512_INLINE __m128i fold_blocks_512(std::uint32_t crc, const std::uint8_t*& p,
                                               std::size_t& n) {
  const __m512i k512 = multipliers4<S, 512>();
  __m512i z0 = _mm512_xor_si512(
      load4<S>(p), _mm512_inserti32x4(_mm512_setzero_si512(), start_register<S>(crc), 0));
  p += 64;
  n -= 64;
  if (n >= 192) {
    const __m512i k2048 = multipliers4<S, 2048>();
    __m512i z1 = load4<S>(p);
    __m512i z2 = load4<S>(p + 64);
    __m512i z3 = load4<S>(p + 128);
    p += 192;
    n -= 192;
    for (; n >= 256; n -= 256, p += 256) {
      z0 = fold4(z0, k2048, load4<S>(p));
      z1 = fold4(z1, k2048, load4<S>(p + 64));
      z2 = fold4(z2, k2048, load4<S>(p + 128));
      z3 = fold4(z3, k2048, load4<S>(p + 192));
    }
    z0 = fold4(z0, k512, z1);
    z0 = fold4(z0, k512, z2);
    z0 = fold4(z0, k512, z3);
  }
  for (; n >= 64; n -= 64, p += 64) z0 = fold4(z0, k512, load4<S>(p));
  return fold_rest_512<S>(z0, p, n);
}

}  // namespace serlink::checks::fold
