// SPDX-License-Identifier: MIT
// Carry-less folding shared by the PCLMULQDQ and VPCLMULQDQ units (x86 with GCC or clang only).
//
// A 128-bit block A followed by d more bits of data counts as A * x^d modulo the polynomial P.
// With A = H * x^64 + L that is H * (x^(d+64) mod P) + L * (x^d mod P): two 64 x w-bit carry-less
// products whose sum still fits 128 bits, XORed onto the block d bits further on. What is left at
// the end is one 128-bit block whose sixteen bytes, run through the table from a zero register,
// give the register of everything folded into it.
//
// MSB-first CRCs: each block is byte-reversed into the lane, bit m of the lane standing for x^m.
// Reflected CRCs: blocks load as they lie, bit m standing for x^(127-m); the low half is then H,
// and a product of two reflected values comes out one place short, so the multipliers are
// reflected x^(d+63) and x^(d-1) mod P. The start register goes into the first w bits of the data.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "checks/crc_kernels.h"

// 32-bit Windows callers may hand over a stack aligned to 4 bytes only.
#if defined(__i386__) && defined(_WIN32)
#define SERLINK_FOLD_ENTRY __attribute__((force_align_arg_pointer))
#else
#define SERLINK_FOLD_ENTRY
#endif

#define SERLINK_FOLD128_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))
#define SERLINK_FOLD128_INLINE SERLINK_FOLD128_TARGET __attribute__((always_inline)) inline

namespace serlink::checks::fold {

struct Crc16Msb {  // CRC-16/XMODEM's register
  static constexpr int kWidth = 16;
  static constexpr std::uint64_t kPoly = 0x1021;
  static constexpr bool kReflected = false;
};
struct Crc16Reflected {  // the textbook reflected CCITT register
  static constexpr int kWidth = 16;
  static constexpr std::uint64_t kPoly = 0x1021;
  static constexpr bool kReflected = true;
};
struct Crc32Reflected {
  static constexpr int kWidth = 32;
  static constexpr std::uint64_t kPoly = 0x04C11DB7;
  static constexpr bool kReflected = true;
};

// x^k mod P, bit i standing for x^i.
template <class S>
constexpr std::uint64_t xpow_mod(unsigned k) {
  const std::uint64_t mask = (std::uint64_t{1} << S::kWidth) - 1;
  std::uint64_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    const bool top = (r >> (S::kWidth - 1)) & 1;
    r = (r << 1) & mask;
    if (top) r ^= S::kPoly;
  }
  return r;
}

constexpr std::uint64_t reflect64(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 64; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// x^-1 mod P: x times (P + 1) / x is P + 1, which is 1 modulo P.
template <class S>
constexpr std::uint64_t xinverse_mod() {
  return ((std::uint64_t{1} << S::kWidth | S::kPoly) ^ 1) >> 1;
}

// The two multipliers for folding across d bits, the high and the low lane of a 128-bit
// constant. With d = 0 they keep the block as it is (reflected: the product one place short
// needs x^-1).
template <class S>
constexpr std::uint64_t multiplier_high(unsigned d) {
  return S::kReflected ? reflect64(d == 0 ? xinverse_mod<S>() : xpow_mod<S>(d - 1))
                       : xpow_mod<S>(d + 64);
}
template <class S>
constexpr std::uint64_t multiplier_low(unsigned d) {
  return S::kReflected ? reflect64(xpow_mod<S>(d + 63)) : xpow_mod<S>(d);
}

template <class S, unsigned D>
struct Multipliers {
  static constexpr std::uint64_t kHigh = multiplier_high<S>(D);
  static constexpr std::uint64_t kLow = multiplier_low<S>(D);
};

template <class S, unsigned D>
SERLINK_FOLD128_INLINE __m128i multipliers() {
  return _mm_set_epi64x(static_cast<long long>(Multipliers<S, D>::kHigh),
                        static_cast<long long>(Multipliers<S, D>::kLow));
}

SERLINK_FOLD128_INLINE __m128i byte_reverse_mask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

template <class S>
SERLINK_FOLD128_INLINE __m128i load_block(const std::uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (S::kReflected) return v;
  else return _mm_shuffle_epi8(v, byte_reverse_mask());
}

// The start register where the first w bits of data lie in the lane.
template <class S>
SERLINK_FOLD128_INLINE __m128i start_register(std::uint32_t crc) {
  if constexpr (S::kReflected) return _mm_cvtsi32_si128(static_cast<int>(crc));
  else return _mm_set_epi64x(static_cast<long long>(std::uint64_t{crc} << (64 - S::kWidth)), 0);
}

// The block's sixteen bytes in data order.
template <class S>
SERLINK_FOLD128_INLINE void store_block(std::uint8_t* out, __m128i x) {
  if constexpr (!S::kReflected) x = _mm_shuffle_epi8(x, byte_reverse_mask());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

SERLINK_FOLD128_INLINE __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folds every whole 16-byte block of at least 16 bytes into one, four streams at a time from 64
// bytes; p and n are left at the tail.
template <class S>
SERLINK_FOLD128_INLINE __m128i fold_blocks_128(std::uint32_t crc, const std::uint8_t*& p,
                                               std::size_t& n) {
  const __m128i k128 = multipliers<S, 128>();
  __m128i x0 = _mm_xor_si128(load_block<S>(p), start_register<S>(crc));
  if (n >= 64) {
    const __m128i k512 = multipliers<S, 512>();
    __m128i x1 = load_block<S>(p + 16);
    __m128i x2 = load_block<S>(p + 32);
    __m128i x3 = load_block<S>(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64) {
      x0 = _mm_xor_si128(fold(x0, k512), load_block<S>(p));
      x1 = _mm_xor_si128(fold(x1, k512), load_block<S>(p + 16));
      x2 = _mm_xor_si128(fold(x2, k512), load_block<S>(p + 32));
      x3 = _mm_xor_si128(fold(x3, k512), load_block<S>(p + 48));
    }
    // The four streams carried 384, 256 and 128 bits on at once: one product deep, not three.
    x0 = _mm_xor_si128(_mm_xor_si128(fold(x0, multipliers<S, 384>()), fold(x1, multipliers<S, 256>())),
                       _mm_xor_si128(fold(x2, k128), x3));
  } else {
    p += 16;
    n -= 16;
  }
  for (; n >= 16; n -= 16, p += 16) x0 = _mm_xor_si128(fold(x0, k128), load_block<S>(p));
  return x0;
}

}  // namespace serlink::checks::fold

namespace serlink::checks::fold {

// The low 64 bits of floor(x^96 / P) for a 32-bit P: the quotient has degree 64.
template <class S>
constexpr std::uint64_t barrett_mu_low() {
  static_assert(S::kWidth == 32);
  std::uint64_t window = 0x80000000u;  // the dividend's degrees i .. i-31, from i = 96
  std::uint64_t q = 0;
  for (int i = 96; i >= 32; --i) {
    const std::uint64_t b = window >> 31;
    if (i - 32 < 64) q |= b << (i - 32);
    window = ((window << 1) & 0xFFFFFFFFu) ^ (b ? S::kPoly : 0);
  }
  return q;
}

// The reflected CRC-32 register of a folded block X, as the table gives it from a zero register
// over X's sixteen bytes (X * x^32 mod P), without the table. X = X3 * x^96 + X2 * x^64 + L with
// 32-bit X3, X2 and 64-bit L has the remainder of Z = X3 * (x^96 mod P) + X2 * (x^64 mod P) + L,
// of 64 bits, whose two products run side by side. Then Barrett: q = Z + floor(Z * mu_low / x^64)
// and the register is the low 32 bits of q * (P - x^32). Reflected products come out one place
// short; the multipliers and shifts put that right.
SERLINK_FOLD128_INLINE std::uint32_t crc32_of_block(__m128i x) {
  using S = Crc32Reflected;
  const __m128i k = _mm_set_epi64x(static_cast<long long>(reflect64(xpow_mod<S>(63))),
                                   static_cast<long long>(reflect64(xpow_mod<S>(95))));
  // X3 (the low 32 bits of the lane) as a 64-bit reflected value beside X2.
  const __m128i x3x2 = _mm_unpacklo_epi64(_mm_slli_epi64(x, 32),
                                          _mm_and_si128(x, _mm_set_epi32(0, 0, -1, 0)));
  x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3x2, k, 0x00),
                                  _mm_clmulepi64_si128(x3x2, k, 0x11)),
                    _mm_and_si128(x, _mm_set_epi64x(-1, 0)));  // Z, in the high half
  const __m128i mu_p = _mm_set_epi64x(static_cast<long long>(reflect64(S::kPoly)),
                                      static_cast<long long>(reflect64(barrett_mu_low<S>())));
  const __m128i c = _mm_clmulepi64_si128(x, mu_p, 0x01);
  const __m128i q = _mm_xor_si128(x, _mm_slli_epi64(_mm_slli_si128(c, 8), 1));
  const __m128i r = _mm_clmulepi64_si128(q, mu_p, 0x11);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_srli_epi64(r, 31), 2));
}

// Byte selectors for moving a block by m bytes (0 < m < 16) with PSHUFB: sixteen from index m give
// the block's first m bytes at its end, zeros ahead (the same value: leading zero bytes add
// nothing to the register); sixteen from index m + 16 give its last 16 - m bytes at its start,
// and mark the places behind them with the top bit.
alignas(16) inline constexpr std::uint8_t kTailShuffle[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// A reflected folded block x and the m < 16 bytes at p behind it, as one block: x's first m bytes
// carried 128 bits on, XORed onto the last sixteen bytes of the data (x's other bytes, then the
// tail, read as the sixteen bytes ending at p + m, which lie inside the data).
SERLINK_FOLD128_INLINE __m128i fold_tail_reflected(__m128i x, const std::uint8_t* p, std::size_t m,
                                                   __m128i k128) {
  if (m == 0) return x;
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailShuffle + m));
  const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailShuffle + m + 16));
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m - 16));
  const __m128i b = _mm_blendv_epi8(_mm_shuffle_epi8(x, rest), last, rest);
  return _mm_xor_si128(fold(_mm_shuffle_epi8(x, head), k128), b);
}

// The registers of a folded block x (what fold_blocks left) and the n-byte tail at p behind it.
// The CRC-16 forms run the block's sixteen bytes, in data order, and the tail through
// slicing-by-16; CRC-32 finishes the block without a table.
template <class S>
SERLINK_FOLD128_INLINE std::uint16_t crc16_of_folded(const Crc16Tables& t, __m128i x,
                                                     const std::uint8_t* p, std::size_t n) {
  std::uint8_t block[16];
  store_block<S>(block, x);
  return crc16_slicing(t, crc16_slicing(t, 0, block, 16), p, n);
}

// The CAD register is the complement of the textbook one.
SERLINK_FOLD128_INLINE std::uint16_t cad_of_folded(__m128i x, const std::uint8_t* p,
                                                   std::size_t n) {
  std::uint8_t block[16];
  store_block<Crc16Reflected>(block, x);
  return static_cast<std::uint16_t>(
      ~ccitt_reflected_slicing(ccitt_reflected_slicing(0, block, 16), p, n));
}

SERLINK_FOLD128_INLINE std::uint32_t crc32_of_folded(const Crc32Tables& t, __m128i x,
                                                     const std::uint8_t* p, std::size_t n) {
  const std::uint32_t r = crc32_of_block(x);
  return n == 0 ? r : crc32_slicing(t, r, p, n);
}

}  // namespace serlink::checks::fold

