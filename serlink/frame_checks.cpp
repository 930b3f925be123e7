// SPDX-License-Identifier: MIT
// Frame checks in a caller's buffer: block check characters (Make_/Check_1Byte_BCC,
// Make_/Check_2Byte_BCC), the two CRC-16 forms (make_crc_table, Make_/Check_CRC,
// Make_/Check_CRC_CAD) and the two CRC-32 forms (make_crc32_table, Make_/Check_CRC32,
// Make_/Check_CRC32Bin). The check bytes always lie directly behind the data. The kernels live
// under checks/, one unit per implementation; this unit owns the tables and the exported
// functions, and dispatches.
//
// Table states. The CRC-16 and CRC-32 tables are zero from load until make_crc_table /
// make_crc32_table builds them, and a caller that skips the call gets the check values of an
// all-zero table. Until then each form runs slicing-by-16 over its zero tables, which gives what
// the byte-wise step gives over them (a register that stays 0); the table builder switches its
// form to the fastest kernels once the tables are complete, since folding computes the CRC of
// the built table only (make_crc32_table also turns on the CRC-32 functions' own folding of
// 16 to 255 bytes). The CAD form needs no table and picks its kernel on first use.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "checks/bcc.h"
#include "checks/crc32_short_fold.h"
#include "checks/crc_kernels.h"
#include "checks/crc_slicing.h"
#include "serlink.h"

namespace serlink {
namespace {

#if defined(__GNUC__) || defined(__clang__)
#define SERLINK_INLINE __attribute__((always_inline)) inline
#define SERLINK_NOINLINE __attribute__((noinline))
#else
#define SERLINK_INLINE inline
#define SERLINK_NOINLINE
#endif

using checks::Crc16Tables;
using checks::Crc32Tables;

/* ---- Tables and dispatch --------------------------------------------------------------------- */

// CRC-16 table (MSB-first CCITT 0x1021) and its slices. Zero until make_crc_table.
alignas(64) Crc16Tables g_crc16;

// CRC-32 table (reflected IEEE 802.3, 0xEDB88320) and its slices. Zero until make_crc32_table.
alignas(64) Crc32Tables g_crc32;

// The kernel each form calls: constant-initialised, so loading the library runs nothing.
constinit std::atomic<checks::Crc16Fn> g_crc16_fn{checks::crc16_slicing};
constinit std::atomic<checks::Crc32Fn> g_crc32_fn{checks::crc32_slicing};

std::uint16_t cad_first_call(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
constinit std::atomic<checks::CadFn> g_cad_fn{cad_first_call};

std::uint16_t cad_first_call(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  const checks::CadFn fn = checks::fastest_kernels().cad;
  g_cad_fn.store(fn, std::memory_order_relaxed);
  return fn(crc, p, n);
}

// Short inputs go to slicing-by-16 behind one well-predicted branch, in every table state.
SERLINK_INLINE std::uint16_t crc16_update(const std::uint8_t* p, std::size_t n) {
  if (n < checks::kShortInput16) return checks::crc16_slicing(g_crc16, 0, p, n);
  return g_crc16_fn.load(std::memory_order_acquire)(g_crc16, 0, p, n);
}

SERLINK_INLINE std::uint16_t crc_cad(const std::uint8_t* p, std::size_t n) {
  if (n < checks::kShortInput16) return checks::cad_slicing(0, p, n);
  return g_cad_fn.load(std::memory_order_relaxed)(0, p, n);
}

// The CRC-32 register (reflected, no pre- or post-inversion) over n bytes.
SERLINK_INLINE std::uint32_t crc32_update(const std::uint8_t* p, std::size_t n) {
  if (n < checks::kShortInput32) return checks::slicing::reflected(g_crc32, std::uint32_t{0}, p, n);
  return g_crc32_fn.load(std::memory_order_acquire)(g_crc32, 0, p, n);
}

constexpr std::uint32_t kCrc32Residue = 0xDEBB20E3;

// What each CRC-32 function does with the register over its n bytes (count: the data bytes).
void store_crc32(std::uint8_t* buffer, std::size_t count, std::uint32_t crc) {
  for (std::size_t j = 0; j < 4; ++j)
    buffer[count + j] = static_cast<std::uint8_t>(crc >> (24 - 8 * j));
}

std::uint8_t compare_crc32(const std::uint8_t* buffer, std::size_t count, std::uint32_t crc) {
  for (std::size_t j = 0; j < 4; ++j) {
    if (buffer[count + j] != static_cast<std::uint8_t>(crc >> (24 - 8 * j))) return 0;
  }
  return 1;
}

void store_crc32bin(std::uint8_t* buffer, std::size_t count, std::uint32_t crc) {
  crc = ~crc;
  std::uint8_t* check = buffer + count;
  check[0] = static_cast<std::uint8_t>(crc);  // written out: one store, not a loop of four
  check[1] = static_cast<std::uint8_t>(crc >> 8);
  check[2] = static_cast<std::uint8_t>(crc >> 16);
  check[3] = static_cast<std::uint8_t>(crc >> 24);
}

// Running the register over data plus the complement of its own value (stored LSB first) always
// ends at the residue, whatever the start value, so no second pass over the data is needed.
std::uint8_t residue_crc32bin(const std::uint8_t*, std::size_t, std::uint32_t crc) {
  return crc == kCrc32Residue ? 1 : 0;
}

#if SERLINK_CRC32_SHORT_FOLD
// From 16 to 255 bytes the folding kernels cost a call and their dispatch on top of a few
// products, as much as the work. Here the exported function jumps straight to a leaf that folds
// and finishes the frame, VEX- or EVEX-encoded; the ISA-specific code lives in the leaves alone.
// A leaf takes the counts from its first one on, as many as its span; a span is 0 (none) until
// make_crc32_table has built the table, and stays 0 where the processor lacks the leaf's
// instructions: one compare tells both. From 64 bytes the AVX-512 leaf, where the processor has
// it, carries the four blocks of a register to the end of the data at once.
using checks::kShortFoldFrom;
using checks::kShortFoldTo;
using checks::kWideFoldFrom;
using checks::crc32_short_fold;
using checks::crc32_wide_fold;
constinit std::atomic<std::size_t> g_crc32_short_fold_span{0};
constinit std::atomic<std::size_t> g_crc32_wide_fold_span{0};
#endif

// The register over n bytes from buffer, handed to Finish with the count of data bytes.
template <typename R, typename Buffer, R (*Finish)(Buffer*, std::size_t, std::uint32_t)>
SERLINK_NOINLINE R crc32_frame_dispatched(Buffer* buffer, std::size_t n, std::size_t count) {
  return Finish(buffer, count, crc32_update(buffer, n));
}

// Both ways out are jumps, so the exported function sets up no frame of its own.
template <typename R, typename Buffer, R (*Finish)(Buffer*, std::size_t, std::uint32_t)>
SERLINK_INLINE R crc32_frame(Buffer* buffer, std::size_t n, std::size_t count) {
#if SERLINK_CRC32_SHORT_FOLD
  if (n - kWideFoldFrom < g_crc32_wide_fold_span.load(std::memory_order_acquire))
    return crc32_wide_fold<R, Buffer, Finish>(buffer, n, count);
  if (n - kShortFoldFrom < g_crc32_short_fold_span.load(std::memory_order_acquire))
    return crc32_short_fold<R, Buffer, Finish>(buffer, n, count);
  return crc32_frame_dispatched<R, Buffer, Finish>(buffer, n, count);
#else
  return Finish(buffer, count, crc32_update(buffer, n));
#endif
}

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
  const std::uint16_t crc = crc16_update(data, n);
  return {raise(crc >> 8), raise(crc & 0xFF)};
}

}  // namespace
}  // namespace serlink

/* ---- Block check characters ------------------------------------------------------------------ */

SERLINK_API void SERLINK_CALL Make_1Byte_BCC(uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  buffer[n] = serlink::checks::bcc_of(buffer, n).x;
  buffer[n + 1] = 0x00;
}

SERLINK_API void SERLINK_CALL Make_2Byte_BCC(uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  const serlink::checks::Bcc b = serlink::checks::bcc_of(buffer, n);
  buffer[n] = b.x;
  buffer[n + 1] = b.sum;
  buffer[n + 2] = 0x00;
}

SERLINK_API uint8_t SERLINK_CALL Check_1Byte_BCC(const uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  return buffer[n] == serlink::checks::bcc_of(buffer, n).x ? 1 : 0;
}

SERLINK_API uint8_t SERLINK_CALL Check_2Byte_BCC(const uint8_t* buffer, int32_t count) {
  const std::size_t n = serlink::data_length(count);
  const serlink::checks::Bcc b = serlink::checks::bcc_of(buffer, n);
  return (buffer[n] == b.x && buffer[n + 1] == b.sum) ? 1 : 0;
}

/* ---- CRC-16 ---------------------------------------------------------------------------------- */

SERLINK_API void SERLINK_CALL make_crc_table(void) {
  for (unsigned j = 0; j < 256; ++j) serlink::g_crc16[0][j] = serlink::checks::crc16_entry(j);
  serlink::checks::derive_crc16_slices(serlink::g_crc16);
  serlink::g_crc16_fn.store(serlink::checks::fastest_kernels().crc16, std::memory_order_release);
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
  for (std::uint32_t i = 0; i < 256; ++i) serlink::g_crc32[0][i] = serlink::checks::crc32_entry(i);
  serlink::checks::derive_crc32_slices(serlink::g_crc32);
  serlink::g_crc32_fn.store(serlink::checks::fastest_kernels().crc32, std::memory_order_release);
#if SERLINK_CRC32_SHORT_FOLD
  static const std::size_t span = serlink::checks::clmul_avx_unavailable() == nullptr
                                      ? serlink::kShortFoldTo - serlink::kShortFoldFrom
                                      : 0;
  static const std::size_t wide_span = serlink::checks::vpclmul_unavailable() == nullptr
                                           ? serlink::kShortFoldTo - serlink::kWideFoldFrom
                                           : 0;
  serlink::g_crc32_short_fold_span.store(span, std::memory_order_release);
  serlink::g_crc32_wide_fold_span.store(wide_span, std::memory_order_release);
#endif
}

SERLINK_API void SERLINK_CALL Make_CRC32(uint8_t* buffer, uint32_t count) {
  serlink::crc32_frame<void, uint8_t, serlink::store_crc32>(buffer, count, count);
}

SERLINK_API uint8_t SERLINK_CALL Check_CRC32(const uint8_t* buffer, uint32_t count) {
  return serlink::crc32_frame<uint8_t, const uint8_t, serlink::compare_crc32>(buffer, count, count);
}

SERLINK_API void SERLINK_CALL Make_CRC32Bin(uint8_t* buffer, uint32_t count) {
  serlink::crc32_frame<void, uint8_t, serlink::store_crc32bin>(buffer, count, count);
}

SERLINK_API uint8_t SERLINK_CALL Check_CRC32Bin(const uint8_t* buffer, uint32_t count) {
  return serlink::crc32_frame<uint8_t, const uint8_t, serlink::residue_crc32bin>(
      buffer, std::size_t{count} + 4, count);
}
