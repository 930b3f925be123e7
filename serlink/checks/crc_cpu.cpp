// SPDX-License-Identifier: MIT
// Which kernel set this processor runs: the first available of the list, checked once.
#include "checks/crc_kernels.h"

namespace serlink::checks {

const CrcKernels& fastest_kernels() {
  static const CrcKernels& chosen = []() -> const CrcKernels& {
    for (const CrcKernels* k : {&kVpclmulKernels, &kClmulKernels})
      if (available(*k)) return *k;
    return kSlicingKernels;
  }();
  return chosen;
}

}  // namespace serlink::checks
