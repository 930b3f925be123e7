// Frame checks in a caller's buffer: block check characters (Make_/Check_1Byte_BCC,
// Make_/Check_2Byte_BCC), the two CRC-16 forms (make_crc_table, Make_/Check_CRC,
// Make_/Check_CRC_CAD) and the two CRC-32 forms (make_crc32_table, Make_/Check_CRC32,
// Make_/Check_CRC32Bin). The check bytes always lie directly behind the data.
#include <array>
#include <cstddef>
#include <cstdint>

#include "serlink.h"

namespace serlink {
namespace {

using Table16 = std::array<std::uint16_t, 256>;
using Table32 = std::array<std::uint32_t, 256>;

// MSB-first CCITT table: entry j is j·x^16 reduced by 0x1021.
constexpr Table16 build_xmodem_table() {
  Table16 t{};
  for (unsigned j = 0; j < 256; ++j) {
    unsigned a = j << 8;
    for (int bit = 0; bit < 8; ++bit) a = ((a & 0x8000) ? (a << 1) ^ 0x1021 : a << 1) & 0xFFFF;
    t[j] = static_cast<std::uint16_t>(a);
  }
  return t;
}

// Reflected CCITT table offset by 0xF078 (its entry 255 XOR 0xFF00). The offset makes the register
// the complement of the textbook IBM-SDLC register at every step, so it starts at 0 and needs no
// final XOR. Entries are 32 bits wide with the upper half 0; only the lower half is read.
constexpr Table32 build_cad_table() {
  Table32 t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0x8408 : r >> 1;
    t[i] = r ^ 0xF078;
  }
  return t;
}

// Reflected IEEE 802.3 table, built by feeding the bits of i (least significant first) into a
// zero register; this gives the same entries as the usual construction that starts from r = i.
constexpr Table32 build_crc32_table() {
  Table32 t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = 0;
    std::uint32_t d = i;
    for (int bit = 0; bit < 8; ++bit, d >>= 1) r = ((r ^ d) & 1) ? (r >> 1) ^ 0xEDB88320 : r >> 1;
    t[i] = r;
  }
  return t;
}

// The tables are complete from the moment the library is loaded. A table that stayed zero until a
// caller remembered make_crc_table would make every CRC 0, and the checks would then accept any
// frame that merely ends in the "CRC of nothing" bytes.
constexpr Table16 kXmodemTable = build_xmodem_table();
constexpr Table32 kCadTable = build_cad_table();
constexpr Table32 kCrc32Table = build_crc32_table();

static_assert(kXmodemTable[1] == 0x1021 && kXmodemTable[2] == 0x2042 &&
              kXmodemTable[3] == 0x3063 && kXmodemTable[255] == 0x1EF0);
static_assert(kCadTable[0] == 0xF078 && kCadTable[1] == 0xE1F1 && kCadTable[2] == 0xD36A &&
              kCadTable[3] == 0xC2E3 && kCadTable[255] == 0xFF00);
static_assert(kCrc32Table[1] == 0x77073096 && kCrc32Table[2] == 0xEE0E612C &&
              kCrc32Table[3] == 0x990951BA && kCrc32Table[255] == 0x2D02EF8D);

constexpr std::uint32_t kCrc32Residue = 0xDEBB20E3;

// A signed count below 1 covers no data; the check bytes then go to index 0.
constexpr std::size_t data_length(std::int32_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

struct Bcc {
  std::uint8_t x = 0;
  std::uint8_t sum = 0;
};

Bcc bcc_of(const std::uint8_t* data, std::size_t n) {
  Bcc b;
  for (std::size_t i = 0; i < n; ++i) {
    b.x ^= data[i];
    b.sum = static_cast<std::uint8_t>(b.sum + data[i]);
  }
  return b;
}

constexpr std::uint16_t crc_xmodem(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t k = 0; k < n; ++k)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kXmodemTable[(crc >> 8) ^ data[k]]);
  return crc;
}

constexpr std::uint16_t crc_cad(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t k = 0; k < n; ++k)
    crc = static_cast<std::uint16_t>(kCadTable[(crc ^ data[k]) & 0xFF] ^ (crc >> 8));
  return crc;
}

constexpr std::uint32_t crc32_from_zero(const std::uint8_t* data, std::size_t n) {
  std::uint32_t crc = 0;
  for (std::size_t k = 0; k < n; ++k) crc = kCrc32Table[(crc ^ data[k]) & 0xFF] ^ (crc >> 8);
  return crc;
}

constexpr std::uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc_xmodem(kCheckInput, 9) == 0x31C3);           // CRC-16/XMODEM
static_assert(crc_cad(kCheckInput, 9) == 0x906E);              // CRC-16/IBM-SDLC
static_assert(crc32_from_zero(kCheckInput, 9) == 0x2DFD2D88);  // CRC-32, init 0, no final XOR

// The plain CRC-16 form keeps its check bytes out of the control range: 0x00..0x1F become
// 0x20..0x3F. This loses one bit per byte (0x05 and 0x25 are stored alike).
constexpr std::uint8_t raise(unsigned v) {
  return static_cast<std::uint8_t>(v < 0x20 ? v + 0x20 : v);
}

struct PlainCrcBytes {
  std::uint8_t hi;
  std::uint8_t lo;
};

PlainCrcBytes plain_crc_bytes(const std::uint8_t* data, std::size_t n) {
  const std::uint16_t crc = crc_xmodem(data, n);
  return {raise(crc >> 8), raise(crc & 0xFF)};
}

}  // namespace
}  // namespace serlink

/* ---- Block check characters ------------------------------------------------------------------ */

SERLINK_API void SERLINK_CALL Make_1Byte_BCC(uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  buffer[n] = serlink::bcc_of(buffer, n).x;
  buffer[n + 1] = 0x00;
}

SERLINK_API void SERLINK_CALL Make_2Byte_BCC(uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  const serlink::Bcc b = serlink::bcc_of(buffer, n);
  buffer[n] = b.x;
  buffer[n + 1] = b.sum;
  buffer[n + 2] = 0x00;
}

SERLINK_API uint8_t SERLINK_CALL Check_1Byte_BCC(const uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  return buffer[n] == serlink::bcc_of(buffer, n).x ? 1 : 0;
}

SERLINK_API uint8_t SERLINK_CALL Check_2Byte_BCC(const uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  const serlink::Bcc b = serlink::bcc_of(buffer, n);
  return (buffer[n] == b.x && buffer[n + 1] == b.sum) ? 1 : 0;
}

/* ---- CRC-16 ---------------------------------------------------------------------------------- */

// The table is built at compile time; the call stays for callers that were told to make it first.
SERLINK_API void SERLINK_CALL make_crc_table(void) {}

SERLINK_API void SERLINK_CALL Make_CRC(uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  const serlink::PlainCrcBytes c = serlink::plain_crc_bytes(buffer, n);
  buffer[n] = c.hi;
  buffer[n + 1] = c.lo;
}

SERLINK_API uint8_t SERLINK_CALL Check_CRC(const uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  const serlink::PlainCrcBytes c = serlink::plain_crc_bytes(buffer, n);
  return (buffer[n] == c.hi && buffer[n + 1] == c.lo) ? 1 : 0;
}

SERLINK_API void SERLINK_CALL Make_CRC_CAD(uint8_t* buffer, uint32_t count) {
  const std::uint16_t crc = serlink::crc_cad(buffer, count);
  buffer[count] = static_cast<uint8_t>(crc & 0xFF);
  buffer[std::size_t{count} + 1] = static_cast<uint8_t>(crc >> 8);
}

SERLINK_API uint8_t SERLINK_CALL Check_CRC_CAD(const uint8_t* buffer, uint32_t count) {
  const std::uint16_t crc = serlink::crc_cad(buffer, count);
  return (buffer[count] == (crc & 0xFF) && buffer[std::size_t{count} + 1] == (crc >> 8)) ? 1 : 0;
}

/* ---- CRC-32 ---------------------------------------------------------------------------------- */

// The table is built at compile time; the call stays for callers that were told to make it first.
SERLINK_API void SERLINK_CALL make_crc32_table(void) {}

SERLINK_API void SERLINK_CALL Make_CRC32(uint8_t* buffer, uint32_t count) {
  const std::uint32_t crc = serlink::crc32_from_zero(buffer, count);
  for (std::size_t j = 0; j < 4; ++j)
    buffer[count + j] = static_cast<uint8_t>(crc >> (24 - 8 * j));
}

SERLINK_API uint8_t SERLINK_CALL Check_CRC32(const uint8_t* buffer, uint32_t count) {
  const std::uint32_t crc = serlink::crc32_from_zero(buffer, count);
  for (std::size_t j = 0; j < 4; ++j) {
    if (buffer[count + j] != static_cast<uint8_t>(crc >> (24 - 8 * j))) return 0;
  }
  return 1;
}

SERLINK_API void SERLINK_CALL Make_CRC32Bin(uint8_t* buffer, uint32_t count) {
  const std::uint32_t crc = ~serlink::crc32_from_zero(buffer, count);
  for (std::size_t j = 0; j < 4; ++j) buffer[count + j] = static_cast<uint8_t>(crc >> (8 * j));
}

// Running the register over data plus the complement of its own value (stored LSB first) always
// ends at the residue, whatever the start value, so no second pass over the data is needed.
SERLINK_API uint8_t SERLINK_CALL Check_CRC32Bin(const uint8_t* buffer, uint32_t count) {
  return serlink::crc32_from_zero(buffer, std::size_t{count} + 4) == serlink::kCrc32Residue ? 1 : 0;
}
