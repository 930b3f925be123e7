// SPDX-License-Identifier: MIT
// The CRC implementations behind the frame checks, one unit each:
//   crc_table.cpp         byte-wise table steps, the reference;
//   crc_slicing.cpp       slicing-by-16;
//   crc_fold_clmul.cpp    128-bit carry-less folding (PCLMULQDQ);
//   crc_fold_vpclmul.cpp  512-bit carry-less folding (AVX-512 VPCLMULQDQ);
//   crc_cpu.cpp           which of them this processor runs, best first;
//   crc32_short_fold.h    the CRC-32 frame functions' own folding of 16 to 255 bytes.
// frame_checks.cpp owns the library's tables and dispatches to these.
//
// Every kernel advances a register over n bytes and is exact for any start register:
//   crc16  CRC-16/XMODEM register (MSB-first 0x1021, no inversions) over the CRC-16 tables;
//   cad    the CAD register: the complement of the CRC-16/IBM-SDLC register at every step
//          (constant CAD table);
//   crc32  reflected CRC-32 register (0xEDB88320, no inversions) over the CRC-32 tables.
// The table-driven kernels read the tables they are given, zero or built. The folding kernels
// compute the CRC of the built tables whatever they are given (they read the tables only for short
// inputs and tails), so they may run only over built tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace serlink::checks {

// Slice j of a table holds, for each byte value, the register after that byte followed by j zero
// bytes (from a zero register). Slice 0 is the table itself.
inline constexpr int kSlices = 16;
using Crc16Tables = std::uint16_t[kSlices][256];
using Crc32Tables = std::uint32_t[kSlices][256];

constexpr std::uint16_t crc16_entry(unsigned j) {
  unsigned a = j << 8;
  for (int bit = 0; bit < 8; ++bit) a = ((a & 0x8000) ? (a << 1) ^ 0x1021 : a << 1) & 0xFFFF;
  return static_cast<std::uint16_t>(a);
}

// Feeds the bits of i, least significant first, into a zero register; the same entries as the
// usual construction that starts from r = i.
constexpr std::uint32_t crc32_entry(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int bit = 0; bit < 8; ++bit, i >>= 1) r = ((r ^ i) & 1) ? (r >> 1) ^ 0xEDB88320 : r >> 1;
  return r;
}

// Reflected CCITT table offset by 0xF078 (its entry 255 XOR 0xFF00). The offset makes the register
// the complement of the textbook IBM-SDLC register at every step, so it starts at 0 and needs no
// final XOR. Entries are 32 bits wide with the upper half 0; only the lower half is read.
constexpr std::array<std::uint32_t, 256> build_cad_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0x8408 : r >> 1;
    t[i] = r ^ 0xF078;
  }
  return t;
}
inline constexpr std::array<std::uint32_t, 256> kCadTable = build_cad_table();
inline constexpr std::uint16_t kCadOffset = 0xF078;

// Slices 1.. from slice 0, in place: zero slices from a zero table.
void derive_crc16_slices(Crc16Tables& t);
void derive_crc32_slices(Crc32Tables& t);

using Crc16Fn = std::uint16_t (*)(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                                  std::size_t n);
using CadFn = std::uint16_t (*)(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
using Crc32Fn = std::uint32_t (*)(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                                  std::size_t n);

std::uint16_t crc16_bytewise(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                             std::size_t n);
std::uint16_t cad_bytewise(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
std::uint32_t crc32_bytewise(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                             std::size_t n);

std::uint16_t crc16_slicing(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                            std::size_t n);
std::uint16_t cad_slicing(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
std::uint32_t crc32_slicing(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                            std::size_t n);
// The textbook reflected CCITT register (that of IBM-SDLC without its inversions), slicing-by-16
// over constant tables: what the folding kernels finish the CAD form with.
std::uint16_t ccitt_reflected_slicing(std::uint16_t crc, const std::uint8_t* p, std::size_t n);

std::uint16_t crc16_clmul(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                          std::size_t n);
std::uint16_t cad_clmul(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
std::uint32_t crc32_clmul(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                          std::size_t n);

std::uint16_t crc16_vpclmul(const Crc16Tables& t, std::uint16_t crc, const std::uint8_t* p,
                            std::size_t n);
std::uint16_t cad_vpclmul(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
std::uint32_t crc32_vpclmul(const Crc32Tables& t, std::uint32_t crc, const std::uint8_t* p,
                            std::size_t n);

// Below this many bytes the dispatcher calls slicing-by-16 directly, in every table state: it is
// what the folding kernels do there too, less a call. CRC-32 folds from one block on, since its
// folded block needs no table to finish; the CRC-16 forms finish through slicing-by-16.
inline constexpr std::size_t kShortInput16 = 32;
inline constexpr std::size_t kShortInput32 = 16;

// Why this processor (or this build) cannot run the folding kernels, or nullptr when it can.
const char* clmul_unavailable();
const char* vpclmul_unavailable();
// For the CRC-32 frame functions' own short-input folding (VEX-encoded 128-bit PCLMULQDQ).
const char* clmul_avx_unavailable();

struct CrcKernels {
  const char* name;
  const char* (*unavailable)();  // nullptr: always available
  bool needs_built_tables;
  Crc16Fn crc16;
  CadFn cad;
  Crc32Fn crc32;
};

inline constexpr CrcKernels kTableKernels{"table", nullptr, false, crc16_bytewise, cad_bytewise,
                                          crc32_bytewise};
inline constexpr CrcKernels kSlicingKernels{"slicing-by-16", nullptr, false, crc16_slicing,
                                            cad_slicing, crc32_slicing};
inline constexpr CrcKernels kClmulKernels{"pclmulqdq", clmul_unavailable, true, crc16_clmul,
                                          cad_clmul, crc32_clmul};
inline constexpr CrcKernels kVpclmulKernels{"avx512-vpclmulqdq", vpclmul_unavailable, true,
                                            crc16_vpclmul, cad_vpclmul, crc32_vpclmul};

inline bool available(const CrcKernels& k) { return k.unavailable == nullptr || !k.unavailable(); }

// The fastest set this processor runs; checked once, on first use.
const CrcKernels& fastest_kernels();

}  // namespace serlink::checks
