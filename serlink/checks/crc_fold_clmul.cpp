// SPDX-License-Identifier: MIT
// 128-bit carry-less folding with PCLMULQDQ, four streams of 16 bytes (see crc_fold.h).
#include "checks/crc_kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include "checks/crc_fold.h"

namespace serlink::checks {

using namespace fold;

namespace {

template <class S>
SERLINK_FOLD128_INLINE __m128i fold_blocks(std::uint32_t crc, const std::uint8_t*& p,
                                           std::size_t& n) {
  return fold_blocks_128<S>(crc, p, n);
}

}  // namespace

const char* clmul_unavailable() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("pclmul")) return "the processor has no PCLMULQDQ";
  if (!__builtin_cpu_supports("sse4.1")) return "the processor has no SSE4.1";
  if (!__builtin_cpu_supports("ssse3")) return "the processor has no SSSE3";
  return nullptr;
}

const char* clmul_avx_unavailable() {
  if (const char* why = clmul_unavailable()) return why;
  // Reported only where the system saves the wider registers too.
  if (!__builtin_cpu_supports("avx")) return "the processor (or system) has no AVX";
  return nullptr;
}

// Slicing-by-16 below kShortInput16 or kShortInput32 bytes; else fold_blocks folds the whole
// blocks into one and leaves p and n at the tail.
SERLINK_FOLD128_TARGET SERLINK_FOLD_ENTRY std::uint16_t crc16_clmul(
    const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  if (n < kShortInput16) return crc16_slicing(t, crc, p, n);
  const __m128i x = fold_blocks<Crc16Msb>(crc, p, n);
  return crc16_of_folded<Crc16Msb>(t, x, p, n);
}

SERLINK_FOLD128_TARGET SERLINK_FOLD_ENTRY std::uint16_t cad_clmul(
    std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  if (n < kShortInput16) return cad_slicing(crc, p, n);
  // the CAD register is the complement of the textbook one
  const __m128i x = fold_blocks<Crc16Reflected>(static_cast<std::uint16_t>(~crc), p, n);
  return cad_of_folded(x, p, n);
}

SERLINK_FOLD128_TARGET SERLINK_FOLD_ENTRY std::uint32_t crc32_clmul(
    const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  if (n < kShortInput32) return crc32_slicing(t, crc, p, n);
  const __m128i x = fold_blocks<Crc32Reflected>(crc, p, n);
  return crc32_of_folded(t, x, p, n);
}

}  // namespace serlink::checks

#else  // not x86: slicing stands in, and the dispatcher never picks this set

namespace serlink::checks {

const char* clmul_unavailable() { return "not an x86 processor"; }
const char* clmul_avx_unavailable() { return "not an x86 processor"; }

std::uint16_t crc16_clmul(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                          std::size_t n) {
  return crc16_slicing(t, crc, p, n);
}

std::uint16_t cad_clmul(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  return cad_slicing(crc, p, n);
}

std::uint32_t crc32_clmul(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                          std::size_t n) {
  return crc32_slicing(t, crc, p, n);
}

}  // namespace serlink::checks
#endif
