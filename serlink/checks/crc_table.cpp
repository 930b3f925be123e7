// SPDX-License-Identifier: MIT
// Byte-wise table steps: one lookup per byte, the reference every other kernel is held against.
#include <bit>
#include <type_traits>

#include "checks/crc_kernels.h"

namespace serlink::checks {
namespace {

static_assert(crc16_entry(1) == 0x1021 && crc16_entry(2) == 0x2042 && crc16_entry(3) == 0x3063 &&
              crc16_entry(255) == 0x1EF0);
static_assert(crc32_entry(1) == 0x77073096 && crc32_entry(2) == 0xEE0E612C &&
              crc32_entry(3) == 0x990951BA && crc32_entry(255) == 0x2D02EF8D);
static_assert(kCadTable[0] == 0xF078 && kCadTable[1] == 0xE1F1 && kCadTable[2] == 0xD36A &&
              kCadTable[3] == 0xC2E3 && kCadTable[255] == 0xFF00);

constexpr bool upper_halves_zero() {
  for (std::uint32_t v : kCadTable)
    if (v >> 16) return false;
  return true;
}
static_assert(upper_halves_zero());

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Byte k (0 low, 1 high) of CAD table entry i, read as a byte of its own: a wider load would put
// a masking step back on the critical path below.
constexpr std::uint32_t cad_byte(std::size_t i, std::size_t k) {
  if (std::is_constant_evaluated() || !kLittleEndian)
    return static_cast<std::uint8_t>(kCadTable[i] >> (8 * k));
  return reinterpret_cast<const std::uint8_t*>(kCadTable.data())[4 * i + k];
}

// The step crc = CAD[(crc ^ b) & 0xFF] ^ (crc >> 8) carried out on the register's two bytes:
// lo' = low byte of the entry ^ hi, hi' = high byte of the entry. Both halves stay below 256, so
// the next index lo' ^ b needs no masking, and hi ^ b is ready before the entry arrives: one load
// and one XOR per byte on the critical path.
constexpr std::uint16_t cad_steps(std::uint16_t crc, const std::uint8_t* data, std::size_t n) {
  if (n == 0) return crc;
  std::size_t index = (crc & 0xFFu) ^ data[0];
  std::size_t hi = crc >> 8;
  for (std::size_t k = 1; k < n; ++k) {
    std::size_t ahead = hi ^ data[k];
#if defined(__GNUC__) || defined(__clang__)
    if (!std::is_constant_evaluated()) asm("" : "+r"(ahead));  // keep the XORs in this order
#endif
    hi = cad_byte(index, 1);
    index = cad_byte(index, 0) ^ ahead;
  }
  return static_cast<std::uint16_t>(cad_byte(index, 1) << 8 | (cad_byte(index, 0) ^ hi));
}

constexpr std::uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(cad_steps(0, kCheckInput, 9) == 0x906E);  // CRC-16/IBM-SDLC

}  // namespace

void derive_crc16_slices(Crc16Tables& t) {
  for (int j = 1; j < kSlices; ++j)
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned r = t[j - 1][b];
      t[j][b] = static_cast<std::uint16_t>((r << 8) ^ t[0][r >> 8]);
    }
}

void derive_crc32_slices(Crc32Tables& t) {
  for (int j = 1; j < kSlices; ++j)
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint32_t r = t[j - 1][b];
      t[j][b] = (r >> 8) ^ t[0][r & 0xFF];
    }
}

std::uint16_t crc16_bytewise(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                             std::size_t n) {
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p]);
  return crc;
}

std::uint16_t cad_bytewise(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  return cad_steps(crc, p, n);
}

std::uint32_t crc32_bytewise(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                             std::size_t n) {
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace serlink::checks
