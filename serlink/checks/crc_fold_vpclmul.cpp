// 512-bit carry-less folding with AVX-512 VPCLMULQDQ: four streams of 64 bytes, each register
// holding four consecutive 16-byte blocks (see crc_fold.h). Inputs below 256 bytes take the
// 128-bit folding, compiled here with the wider instruction set.
#include "checks/crc_kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include "checks/crc_fold.h"

// GCC 12's AVX-512 headers pass an undefined vector as the merge source of lane extracts and
// broadcasts, which its own uninitialised-use check then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define SERLINK_FOLD512_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1,ssse3")))
#define SERLINK_FOLD512_INLINE SERLINK_FOLD512_TARGET __attribute__((always_inline)) inline

namespace serlink::checks {

using namespace fold;

namespace {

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

template <class S>
SERLINK_FOLD512_INLINE __m128i fold_blocks_512(std::uint32_t crc, const std::uint8_t*& p,
                                               std::size_t& n) {
  const __m512i k2048 = multipliers4<S, 2048>();
  const __m512i k512 = multipliers4<S, 512>();
  __m512i z0 = _mm512_xor_si512(
      load4<S>(p), _mm512_inserti32x4(_mm512_setzero_si512(), start_register<S>(crc), 0));
  __m512i z1 = load4<S>(p + 64);
  __m512i z2 = load4<S>(p + 128);
  __m512i z3 = load4<S>(p + 192);
  p += 256;
  n -= 256;
  for (; n >= 256; n -= 256, p += 256) {
    z0 = fold4(z0, k2048, load4<S>(p));
    z1 = fold4(z1, k2048, load4<S>(p + 64));
    z2 = fold4(z2, k2048, load4<S>(p + 128));
    z3 = fold4(z3, k2048, load4<S>(p + 192));
  }
  z0 = fold4(z0, k512, z1);
  z0 = fold4(z0, k512, z2);
  z0 = fold4(z0, k512, z3);
  for (; n >= 64; n -= 64, p += 64) z0 = fold4(z0, k512, load4<S>(p));

  // Block i of four is followed by 3 - i blocks: carried 384, 256 and 128 bits on, the last one
  // as it is (its multipliers zero).
  // (Named first: clang's intrinsics here are macros, which template arguments would split.)
  const __m128i k384 = multipliers<S, 384>();
  const __m128i k256 = multipliers<S, 256>();
  const __m128i k128 = multipliers<S, 128>();
  const __m512i spread =
      _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(k384), k256, 1), k128, 2);
  const __m512i last = _mm512_maskz_mov_epi64(0xC0, z0);
  const __m512i y = fold4(z0, _mm512_maskz_mov_epi64(0x3F, spread), last);
  __m128i x = _mm_xor_si128(
      _mm_xor_si128(_mm512_castsi512_si128(y), _mm512_extracti32x4_epi32(y, 1)),
      _mm_xor_si128(_mm512_extracti32x4_epi32(y, 2), _mm512_extracti32x4_epi32(y, 3)));
  for (; n >= 16; n -= 16, p += 16) x = _mm_xor_si128(fold::fold(x, k128), load_block<S>(p));
  return x;
}

template <class S>
SERLINK_FOLD512_INLINE __m128i fold_blocks(std::uint32_t crc, const std::uint8_t*& p,
                                           std::size_t& n) {
  return n >= 256 ? fold_blocks_512<S>(crc, p, n) : fold_blocks_128<S>(crc, p, n);
}

}  // namespace

const char* vpclmul_unavailable() {
  if (const char* why = clmul_unavailable()) return why;
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) return "the processor (or system) has no AVX-512F";
  if (!__builtin_cpu_supports("avx512bw")) return "the processor has no AVX-512BW";
  if (!__builtin_cpu_supports("avx512vl")) return "the processor has no AVX-512VL";
  if (!__builtin_cpu_supports("vpclmulqdq")) return "the processor has no VPCLMULQDQ";
  return nullptr;
}

SERLINK_FOLD_KERNELS(vpclmul, SERLINK_FOLD512_TARGET)

}  // namespace serlink::checks

#else  // not x86: slicing stands in, and the dispatcher never picks this set

namespace serlink::checks {

const char* vpclmul_unavailable() { return "not an x86 processor"; }

SERLINK_SLICING_STANDINS(vpclmul)

}  // namespace serlink::checks
#endif
