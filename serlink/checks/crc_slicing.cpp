// SPDX-License-Identifier: MIT
// Slicing-by-16: sixteen bytes at a time as sixteen independent table lookups.
#include "checks/crc_kernels.h"
#include "checks/crc_slicing.h"

namespace serlink::checks {
namespace {

using slicing::kLittleEndian;
using slicing::load64;

// The textbook reflected CCITT table (the CAD table without its offset) and its slices.
struct ReflectedCcittSlices {
  std::uint16_t t[kSlices][256];
};

constexpr ReflectedCcittSlices build_reflected_ccitt() {
  ReflectedCcittSlices s{};
  for (unsigned b = 0; b < 256; ++b) s.t[0][b] = static_cast<std::uint16_t>(kCadTable[b] ^ kCadOffset);
  for (int j = 1; j < kSlices; ++j)
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned r = s.t[j - 1][b];
      s.t[j][b] = static_cast<std::uint16_t>((r >> 8) ^ s.t[0][r & 0xFF]);
    }
  return s;
}

constexpr ReflectedCcittSlices kReflectedCcitt = build_reflected_ccitt();
static_assert(kReflectedCcitt.t[0][1] == 0x1189 && kReflectedCcitt.t[0][128] == 0x8408);

}  // namespace

// The register's high byte meets the next byte, its low byte the one after, so sixteen bytes at a
// time reduce to independent slice lookups.
std::uint16_t crc16_slicing(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                            std::size_t n) {
  if constexpr (kLittleEndian) {
    for (; n >= 16; n -= 16, p += 16) {
      const std::uint64_t a = load64(p) ^ ((crc >> 8) | ((crc & 0xFFu) << 8));
      const std::uint64_t b = load64(p + 8);
      crc = static_cast<std::uint16_t>(
          t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^
          t[12][(a >> 24) & 0xFF] ^ t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF] ^
          t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^ t[7][b & 0xFF] ^ t[6][(b >> 8) & 0xFF] ^
          t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF] ^ t[3][(b >> 32) & 0xFF] ^
          t[2][(b >> 40) & 0xFF] ^ t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56]);
    }
  }
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p]);
  return crc;
}

std::uint16_t ccitt_reflected_slicing(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  return slicing::reflected(kReflectedCcitt.t, crc, p, n);
}

// The CAD register is the complement of the textbook register at every step.
std::uint16_t cad_slicing(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint16_t>(~ccitt_reflected_slicing(static_cast<std::uint16_t>(~crc), p, n));
}

std::uint32_t crc32_slicing(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                            std::size_t n) {
  return slicing::reflected(t, crc, p, n);
}

}  // namespace serlink::checks
