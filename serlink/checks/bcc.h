// SPDX-License-Identifier: MIT
// The block check characters behind Make_/Check_1Byte_BCC and Make_/Check_2Byte_BCC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace serlink::checks {

struct Bcc {
  std::uint8_t x = 0;    // XOR of the bytes
  std::uint8_t sum = 0;  // their sum modulo 256
};

Bcc bcc_of(const std::uint8_t* data, std::size_t n);

}  // namespace serlink::checks
