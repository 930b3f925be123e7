// Frame checks in a caller's buffer: block check characters (Make_/Check_1Byte_BCC,
// Make_/Check_2Byte_BCC), the two CRC-16 forms (make_crc_table, Make_/Check_CRC,
// Make_/Check_CRC_CAD) and the two CRC-32 forms (make_crc32_table, Make_/Check_CRC32,
// Make_/Check_CRC32Bin). The check bytes always lie directly behind the data.
//
// Table states. The CRC-16 and CRC-32 tables are zero from load until make_crc_table /
// make_crc32_table builds them, and a caller that skips the call gets the check values of an
// all-zero table; every speed-up below keeps exactly that. The slicing tables are derived from
// the base table in the same call (so they are zero, and give 0, until then), and the
// carry-less multiply path of CRC-32 is switched on only by make_crc32_table. The CAD table is
// constant data.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "serlink.h"

#if !defined(SERLINK_CRC_TABLES_ONLY) && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define SERLINK_HAVE_CLMUL 1
#include <immintrin.h>
#else
#define SERLINK_HAVE_CLMUL 0
#endif

namespace serlink {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

/* ---- Tables ---------------------------------------------------------------------------------- */

// Slice j of a table holds, for each byte value, the register after that byte followed by j zero
// bytes. Slice 0 is the table itself.
constexpr int kSlices = 16;

// CRC-16 table (MSB-first CCITT 0x1021) and its slices. Zero until make_crc_table.
std::uint16_t g_crc16[kSlices][256];

// CRC-32 table (reflected IEEE 802.3, 0xEDB88320) and its slices. Zero until make_crc32_table.
std::uint32_t g_crc32[kSlices][256];

#if SERLINK_HAVE_CLMUL
// Set by make_crc32_table once the table is complete and the processor multiplies carry-less.
// The folding path computes the true CRC-32, which equals the table path only over a built table.
std::atomic<bool> g_crc32_clmul{false};
#endif

using Table32 = std::array<std::uint32_t, 256>;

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

constexpr Table32 kCadTable = build_cad_table();

constexpr bool upper_halves_zero(const Table32& t) {
  for (std::uint32_t v : t)
    if (v >> 16) return false;
  return true;
}

static_assert(kCadTable[0] == 0xF078 && kCadTable[1] == 0xE1F1 && kCadTable[2] == 0xD36A &&
              kCadTable[3] == 0xC2E3 && kCadTable[255] == 0xFF00);
static_assert(upper_halves_zero(kCadTable));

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

static_assert(crc16_entry(1) == 0x1021 && crc16_entry(2) == 0x2042 && crc16_entry(3) == 0x3063 &&
              crc16_entry(255) == 0x1EF0);
static_assert(crc32_entry(1) == 0x77073096 && crc32_entry(2) == 0xEE0E612C &&
              crc32_entry(3) == 0x990951BA && crc32_entry(255) == 0x2D02EF8D);

// The register after byte b, from a zero register: T[b]; after a further zero byte the step
// applies with data 0. Derived from the table in place, so a zero table gives zero slices.
void build_crc16_slices() {
  for (int j = 1; j < kSlices; ++j)
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned r = g_crc16[j - 1][b];
      g_crc16[j][b] = static_cast<std::uint16_t>((r << 8) ^ g_crc16[0][r >> 8]);
    }
}

void build_crc32_slices() {
  for (int j = 1; j < kSlices; ++j)
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint32_t r = g_crc32[j - 1][b];
      g_crc32[j][b] = (r >> 8) ^ g_crc32[0][r & 0xFF];
    }
}

/* ---- Block check characters ------------------------------------------------------------------ */

struct Bcc {
  std::uint8_t x = 0;
  std::uint8_t sum = 0;
};

Bcc bcc_of(const std::uint8_t* data, std::size_t n) {
  Bcc b;
  std::size_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
  // Sixteen byte lanes: XOR and a wrapping add per lane are exactly the byte-wise XOR and sum
  // modulo 256 once the lanes are folded together.
  typedef std::uint8_t Lanes __attribute__((vector_size(16)));
  Lanes x0{}, x1{}, s0{}, s1{};
  for (; n - i >= 32; i += 32) {
    Lanes a, c;
    std::memcpy(&a, data + i, 16);
    std::memcpy(&c, data + i + 16, 16);
    x0 ^= a;
    s0 += a;
    x1 ^= c;
    s1 += c;
  }
  x0 ^= x1;
  s0 += s1;
  std::uint8_t xs[16], ss[16];
  std::memcpy(xs, &x0, 16);
  std::memcpy(ss, &s0, 16);
  for (int k = 0; k < 16; ++k) {
    b.x ^= xs[k];
    b.sum = static_cast<std::uint8_t>(b.sum + ss[k]);
  }
#endif
  for (; i < n; ++i) {
    b.x ^= data[i];
    b.sum = static_cast<std::uint8_t>(b.sum + data[i]);
  }
  return b;
}

/* ---- CRC-16 ---------------------------------------------------------------------------------- */

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// CRC-16/XMODEM register over n bytes. The register's high byte meets the next byte, its low
// byte the one after, so sixteen bytes at a time reduce to independent slice lookups.
std::uint16_t crc16_update(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  if constexpr (kLittleEndian) {
    const auto& t = g_crc16;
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
  for (; n > 0; --n, ++p)
    crc = static_cast<std::uint16_t>((crc << 8) ^ g_crc16[0][(crc >> 8) ^ *p]);
  return crc;
}

// Byte k (0 low, 1 high) of CAD table entry i, read as a byte of its own: a wider load would put
// a masking step back on the critical path below.
constexpr std::uint32_t cad_byte(std::size_t i, std::size_t k) {
  if (std::is_constant_evaluated() || !kLittleEndian)
    return static_cast<std::uint8_t>(kCadTable[i] >> (8 * k));
  return reinterpret_cast<const std::uint8_t*>(kCadTable.data())[4 * i + k];
}

// One lookup per byte in exactly the CAD table, with the step crc = CAD[(crc ^ b) & 0xFF] ^
// (crc >> 8) carried out on the register's two bytes: lo' = low byte of the entry ^ hi, hi' = high
// byte of the entry. Both halves stay below 256, so the next index lo' ^ b needs no masking, and
// hi ^ b is ready before the entry arrives: one load and one XOR per byte on the critical path.
constexpr std::uint16_t crc_cad(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return 0;
  std::size_t index = data[0];  // lo ^ b with lo = 0
  std::size_t hi = 0;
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
static_assert(crc_cad(kCheckInput, 9) == 0x906E);  // CRC-16/IBM-SDLC

/* ---- CRC-32 ---------------------------------------------------------------------------------- */

std::uint32_t crc32_tables(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  if constexpr (kLittleEndian) {
    const auto& t = g_crc32;
    for (; n >= 16; n -= 16, p += 16) {
      const std::uint32_t a = load32(p) ^ crc;
      const std::uint32_t b = load32(p + 4);
      const std::uint32_t c = load32(p + 8);
      const std::uint32_t d = load32(p + 12);
      crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
            t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    }
  }
  for (; n > 0; --n, ++p) crc = g_crc32[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if SERLINK_HAVE_CLMUL
#define SERLINK_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

SERLINK_CLMUL_TARGET inline __m128i load(const std::uint8_t* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

SERLINK_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folding with carry-less multiplies. A 128-bit block followed by k bits of further data is
// congruent to (high half * x^(k+32) mod P) + (low half * x^k mod P) in the reflected domain; the
// constants are those remainders for folds across 512 and 128 bits. What is left is a 128-bit
// value whose sixteen bytes, run through the table from a zero register, give the register of
// everything folded into it.
SERLINK_CLMUL_TARGET std::uint32_t crc32_clmul(std::uint32_t crc, const std::uint8_t* p,
                                               std::size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1C6E41596, 0x154442BD4);  // across 512 bits
  const __m128i k3k4 = _mm_set_epi64x(0x0CCAA009E, 0x1751997D0);  // across 128 bits

  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x0 = _mm_xor_si128(fold(x0, k1k2), load(p));
    x1 = _mm_xor_si128(fold(x1, k1k2), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k1k2), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k1k2), load(p + 48));
  }
  x0 = _mm_xor_si128(fold(x0, k3k4), x1);
  x0 = _mm_xor_si128(fold(x0, k3k4), x2);
  x0 = _mm_xor_si128(fold(x0, k3k4), x3);
  for (; n >= 16; n -= 16, p += 16) x0 = _mm_xor_si128(fold(x0, k3k4), load(p));

  alignas(16) std::uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
  return crc32_tables(crc32_tables(0, rest, 16), p, n);
}

bool cpu_has_clmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#endif

// The CRC-32 register (reflected, no pre- or post-inversion) over n bytes.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
#if SERLINK_HAVE_CLMUL
  if (n >= 64 && g_crc32_clmul.load(std::memory_order_acquire)) return crc32_clmul(crc, p, n);
#endif
  return crc32_tables(crc, p, n);
}

constexpr std::uint32_t kCrc32Residue = 0xDEBB20E3;

/* ---- Frame layout ---------------------------------------------------------------------------- */

// A signed count below 1 covers no data; the check bytes then go to index 0.
constexpr std::size_t data_length(std::int32_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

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
  const std::uint16_t crc = crc16_update(0, data, n);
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

SERLINK_API void SERLINK_CALL make_crc_table(void) {
  for (unsigned j = 0; j < 256; ++j) serlink::g_crc16[0][j] = serlink::crc16_entry(j);
  serlink::build_crc16_slices();
}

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

SERLINK_API void SERLINK_CALL make_crc32_table(void) {
  for (std::uint32_t i = 0; i < 256; ++i) serlink::g_crc32[0][i] = serlink::crc32_entry(i);
  serlink::build_crc32_slices();
#if SERLINK_HAVE_CLMUL
  serlink::g_crc32_clmul.store(serlink::cpu_has_clmul(), std::memory_order_release);
#endif
}

SERLINK_API void SERLINK_CALL Make_CRC32(uint8_t* buffer, uint32_t count) {
  const std::uint32_t crc = serlink::crc32_update(0, buffer, count);
  for (std::size_t j = 0; j < 4; ++j)
    buffer[count + j] = static_cast<uint8_t>(crc >> (24 - 8 * j));
}

SERLINK_API uint8_t SERLINK_CALL Check_CRC32(const uint8_t* buffer, uint32_t count) {
  const std::uint32_t crc = serlink::crc32_update(0, buffer, count);
  for (std::size_t j = 0; j < 4; ++j) {
    if (buffer[count + j] != static_cast<uint8_t>(crc >> (24 - 8 * j))) return 0;
  }
  return 1;
}

SERLINK_API void SERLINK_CALL Make_CRC32Bin(uint8_t* buffer, uint32_t count) {
  const std::uint32_t crc = ~serlink::crc32_update(0, buffer, count);
  for (std::size_t j = 0; j < 4; ++j) buffer[count + j] = static_cast<uint8_t>(crc >> (8 * j));
}

// Running the register over data plus the complement of its own value (stored LSB first) always
// ends at the residue, whatever the start value, so no second pass over the data is needed.
SERLINK_API uint8_t SERLINK_CALL Check_CRC32Bin(const uint8_t* buffer, uint32_t count) {
  return serlink::crc32_update(0, buffer, std::size_t{count} + 4) == serlink::kCrc32Residue ? 1
                                                                                             : 0;
}
