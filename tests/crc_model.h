// SPDX-License-Identifier: MIT
// A bit-at-a-time CRC model written from the published parameters (width, polynomial, initial
// value, reflection, final XOR), never from the library's tables.
#pragma once

#include <cstddef>
#include <cstdint>

struct CrcModel {
  const char* name;
  int width;
  std::uint32_t poly;
  std::uint32_t init;
  bool reflected;  // input and output alike
  std::uint32_t xorout;
  std::uint32_t check;  // over "123456789"
};

constexpr CrcModel kXmodem{"CRC-16/XMODEM", 16, 0x1021, 0, false, 0, 0x31C3};
constexpr CrcModel kIbmSdlc{"CRC-16/IBM-SDLC", 16, 0x1021, 0xFFFF, true, 0xFFFF, 0x906E};
constexpr CrcModel kCrc32Zero{"CRC-32 init 0", 32, 0x04C11DB7, 0, true, 0, 0x2DFD2D88};
constexpr CrcModel kCrc32ZeroInv{"CRC-32 init 0, xorout ~0", 32, 0x04C11DB7, 0, true, 0xFFFFFFFF,
                                 0xD202D277};
// Not used by the library; proves the model against the best-known catalogue entry.
constexpr CrcModel kIsoHdlc{"CRC-32/ISO-HDLC", 32, 0x04C11DB7, 0xFFFFFFFF, true, 0xFFFFFFFF,
                            0xCBF43926};

inline std::uint32_t reflect(std::uint32_t v, int bits) {
  std::uint32_t r = 0;
  for (int i = 0; i < bits; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

inline std::uint32_t crc_bitwise(const CrcModel& m, const std::uint8_t* data, std::size_t n) {
  const std::uint32_t top = 1u << (m.width - 1);
  const std::uint32_t mask = m.width == 32 ? 0xFFFFFFFFu : (1u << m.width) - 1;
  std::uint32_t crc = m.init;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t b = m.reflected ? reflect(data[k], 8) : data[k];
    crc ^= b << (m.width - 8);
    for (int bit = 0; bit < 8; ++bit) crc = ((crc & top) ? (crc << 1) ^ m.poly : crc << 1) & mask;
  }
  if (m.reflected) crc = reflect(crc, m.width);
  return (crc ^ m.xorout) & mask;
}
