// SPDX-License-Identifier: MIT
// 512-bit carry-less folding with AVX-512 VPCLMULQDQ (see crc_fold512.h): four streams of 64
// bytes from 256 bytes, one from 64. Inputs below 64 bytes take the 128-bit folding, compiled
// here with the wider instruction set.
#include "checks/crc_kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include "checks/crc_fold512.h"

namespace serlink::checks {

using namespace fold;

namespace {

template <class S>
SERLINK_FOLD512_INLINE __m128i fold_blocks(std::uint32_t crc, const std::uint8_t*& p,
                                           std::size_t& n) {
  return n >= 64 ? fold_blocks_512<S>(crc, p, n) : fold_blocks_128<S>(crc, p, n);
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

// Slicing-by-16 below kShortInput16 or kShortInput32 bytes; else fold_blocks folds the whole
// blocks into one and leaves p and n at the tail.
SERLINK_FOLD512_TARGET SERLINK_FOLD_ENTRY std::uint16_t crc16_vpclmul(
    const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  if (n < kShortInput16) return crc16_slicing(t, crc, p, n);
  const __m128i x = fold_blocks<Crc16Msb>(crc, p, n);
  return crc16_of_folded<Crc16Msb>(t, x, p, n);
}

SERLINK_FOLD512_TARGET SERLINK_FOLD_ENTRY std::uint16_t cad_vpclmul(
    std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  if (n < kShortInput16) return cad_slicing(crc, p, n);
  // the CAD register is the complement of the textbook one
  const __m128i x = fold_blocks<Crc16Reflected>(static_cast<std::uint16_t>(~crc), p, n);
  return cad_of_folded(x, p, n);
}

SERLINK_FOLD512_TARGET SERLINK_FOLD_ENTRY std::uint32_t crc32_vpclmul(
    const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  if (n < kShortInput32) return crc32_slicing(t, crc, p, n);
  const __m128i x = fold_blocks<Crc32Reflected>(crc, p, n);
  return crc32_of_folded(t, x, p, n);
}

}  // namespace serlink::checks

#else  // not x86: slicing stands in, and the dispatcher never picks this set

namespace serlink::checks {

const char* vpclmul_unavailable() { return "not an x86 processor"; }

std::uint16_t crc16_vpclmul(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                            std::size_t n) {
  return crc16_slicing(t, crc, p, n);
}

std::uint16_t cad_vpclmul(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  return cad_slicing(crc, p, n);
}

std::uint32_t crc32_vpclmul(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                            std::size_t n) {
  return crc32_slicing(t, crc, p, n);
}

}  // namespace serlink::checks
#endif
