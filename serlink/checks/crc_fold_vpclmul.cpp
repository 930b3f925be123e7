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

SERLINK_FOLD_KERNELS(vpclmul, SERLINK_FOLD512_TARGET)

}  // namespace serlink::checks

#else  // not x86: slicing stands in, and the dispatcher never picks this set

namespace serlink::checks {

const char* vpclmul_unavailable() { return "not an x86 processor"; }

SERLINK_SLICING_STANDINS(vpclmul)

}  // namespace serlink::checks
#endif
