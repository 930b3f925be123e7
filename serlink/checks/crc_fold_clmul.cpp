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

SERLINK_FOLD_KERNELS(clmul, SERLINK_FOLD128_TARGET)

}  // namespace serlink::checks

#else  // not x86: slicing stands in, and the dispatcher never picks this set

namespace serlink::checks {

const char* clmul_unavailable() { return "not an x86 processor"; }
const char* clmul_avx_unavailable() { return "not an x86 processor"; }

SERLINK_SLICING_STANDINS(clmul)

}  // namespace serlink::checks
#endif
