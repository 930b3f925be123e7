// SPDX-License-Identifier: MIT
// Conversions between digit text and packed bytes (Ascii_To_Bcd, HexStr_To_Ascii, Bcd_To_Ascii,
// Ascii_To_HexStr) and between 32-bit integers and four bytes in both byte orders
// (Byte_To_LongLSBMSB, Byte_To_LongMSBLSB, Long_To_ByteLSBMSB, Long_To_ByteMSBLSB).
#include <cstddef>
#include <cstdint>

#include "serlink.h"

namespace serlink {
namespace {

constexpr std::size_t text_length(std::int32_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// No character is rejected: anything above '9' is shifted down by 7 before masking, which maps
// both 'A'..'F' and 'a'..'f' to 10..15 and everything else to some nibble.
constexpr unsigned nibble_of(unsigned char ch) {
  return (ch <= 0x39 ? ch : ch - 7u) & 0x0Fu;
}

constexpr char digit_of(unsigned nibble) {
  const unsigned c = nibble | 0x30u;
  return static_cast<char>(c > 0x39 ? c + 7 : c);
}

static_assert(nibble_of('7') == 7 && nibble_of('C') == 12 && nibble_of('c') == 12 &&
              nibble_of(' ') == 0 && nibble_of('G') == 0 && nibble_of(0xFF) == 8);
static_assert(digit_of(9) == '9' && digit_of(10) == 'A' && digit_of(15) == 'F');

// Packs two characters per byte, the first one as the high nibble. An odd last character has no
// partner; its byte takes 0 as the low nibble rather than reading past the source.
// Returns the number of bytes written.
std::size_t pack(std::uint8_t* dst, const char* src, std::int32_t count) {
  const std::size_t n = text_length(count);
  std::size_t k = 0;
  for (; 2 * k + 1 < n; ++k) {
    const auto hi = nibble_of(static_cast<unsigned char>(src[2 * k]));
    const auto lo = nibble_of(static_cast<unsigned char>(src[2 * k + 1]));
    dst[k] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (2 * k < n) {
    dst[k] = static_cast<std::uint8_t>(nibble_of(static_cast<unsigned char>(src[2 * k])) << 4);
    ++k;
  }
  return k;
}

// Writes two capital hex digits per byte, high nibble first. Returns the number of characters.
std::size_t unpack(char* dst, const std::uint8_t* src, std::int32_t count) {
  const std::size_t n = text_length(count);
  for (std::size_t k = 0; k < n; ++k) {
    dst[2 * k] = digit_of(src[k] >> 4);
    dst[2 * k + 1] = digit_of(src[k] & 0x0Fu);
  }
  return 2 * n;
}

}  // namespace
}  // namespace serlink

/* ---- Text and packed bytes ------------------------------------------------------------------- */

SERLINK_API void SERLINK_CALL Ascii_To_Bcd(uint8_t* destination, const char* source,
                                           int32_t count) {
  serlink::pack(destination, source, count);
}

SERLINK_API void SERLINK_CALL HexStr_To_Ascii(uint8_t* destination, const char* source,
                                              int32_t count) {
  destination[serlink::pack(destination, source, count)] = 0x00;
}

SERLINK_API void SERLINK_CALL Bcd_To_Ascii(char* destination, const uint8_t* source,
                                           int32_t count) {
  serlink::unpack(destination, source, count);
}

SERLINK_API void SERLINK_CALL Ascii_To_HexStr(char* destination, const uint8_t* source,
                                              int32_t count) {
  destination[serlink::unpack(destination, source, count)] = '\0';
}

/* ---- Integers and bytes ---------------------------------------------------------------------- */

SERLINK_API int32_t SERLINK_CALL Byte_To_LongLSBMSB(const uint8_t* source) {
  const uint32_t v = uint32_t{source[0]} | uint32_t{source[1]} << 8 | uint32_t{source[2]} << 16 |
                     uint32_t{source[3]} << 24;
  return static_cast<int32_t>(v);
}

SERLINK_API int32_t SERLINK_CALL Byte_To_LongMSBLSB(const uint8_t* source) {
  const uint32_t v = uint32_t{source[0]} << 24 | uint32_t{source[1]} << 16 |
                     uint32_t{source[2]} << 8 | uint32_t{source[3]};
  return static_cast<int32_t>(v);
}

SERLINK_API void SERLINK_CALL Long_To_ByteLSBMSB(int32_t value, uint8_t* destination) {
  const auto v = static_cast<uint32_t>(value);
  for (int j = 0; j < 4; ++j) destination[j] = static_cast<uint8_t>(v >> (8 * j));
  destination[4] = 0x00;
}

SERLINK_API void SERLINK_CALL Long_To_ByteMSBLSB(int32_t value, uint8_t* destination) {
  const auto v = static_cast<uint32_t>(value);
  for (int j = 0; j < 4; ++j) destination[j] = static_cast<uint8_t>(v >> (24 - 8 * j));
}
