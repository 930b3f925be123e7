// SPDX-License-Identifier: MIT
// libFuzzer target over the frame checks and conversions. The first input byte picks a start
// offset, a byte to change and a negative count; the rest is the data. Every buffer is a heap
// block of exactly the room the call is given (AddressSanitizer faults one byte past it) with a
// poisoned front, and every result is held against a bit-at-a-time model or a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "serlink.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what, std::size_t n) {
  std::fprintf(stderr, "invariant broken: %s (%zu data bytes)\n", what, n);
  std::abort();
}

#define EXPECT(cond, n) \
  do {                  \
    if (!(cond)) fail(#cond, n); \
  } while (0)

constexpr std::uint8_t kPoison = 0xA5;

// offset poisoned bytes, then exactly size bytes.
class Room {
 public:
  Room(std::size_t offset, std::size_t size)
      : offset_(offset), size_(size), block_(new std::uint8_t[offset + size]) {
    std::memset(block_.get(), kPoison, offset + size);
  }
  std::uint8_t* data() { return block_.get() + offset_; }
  char* chars() { return reinterpret_cast<char*>(data()); }
  bool front_untouched() const {
    for (std::size_t i = 0; i < offset_; ++i)
      if (block_[i] != kPoison) return false;
    return true;
  }
  Bytes bytes() const { return Bytes(block_.get() + offset_, block_.get() + offset_ + size_); }

 private:
  std::size_t offset_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> block_;
};

std::uint32_t reflect(std::uint32_t v, int bits) {
  std::uint32_t r = 0;
  for (int i = 0; i < bits; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

std::uint32_t crc_bitwise(int width, std::uint32_t init, bool reflected, std::uint32_t xorout,
                          const std::uint8_t* p, std::size_t n) {
  const std::uint32_t top = 1u << (width - 1);
  const std::uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
  const std::uint32_t poly = width == 32 ? 0x04C11DB7u : 0x1021u;
  std::uint32_t crc = init;
  for (std::size_t k = 0; k < n; ++k) {
    crc ^= (reflected ? reflect(p[k], 8) : p[k]) << (width - 8);
    for (int bit = 0; bit < 8; ++bit) crc = ((crc & top) ? (crc << 1) ^ poly : crc << 1) & mask;
  }
  if (reflected) crc = reflect(crc, width);
  return (crc ^ xorout) & mask;
}

std::uint8_t raised(std::uint32_t v) { return static_cast<std::uint8_t>(v < 0x20 ? v + 0x20 : v); }

struct Form {
  const char* name;
  void (*make)(std::uint8_t*, std::uint32_t);
  std::uint8_t (*check)(const std::uint8_t*, std::uint32_t);
  std::size_t written;  // bytes the make function writes behind the data
  std::size_t checked;  // bytes the check reads behind the data
  Bytes (*tail)(const std::uint8_t*, std::size_t);
  bool any_changed_byte_caught;  // not so where raising folds 0x05 and 0x25 together
  bool signed_count;
};

template <void (*Make)(std::uint8_t*, int32_t)>
void make_signed(std::uint8_t* b, std::uint32_t n) {
  Make(b, static_cast<int32_t>(n));
}
template <std::uint8_t (*Check)(const std::uint8_t*, int32_t)>
std::uint8_t check_signed(const std::uint8_t* b, std::uint32_t n) {
  return Check(b, static_cast<int32_t>(n));
}

Bytes bcc_tail(const std::uint8_t* p, std::size_t n, bool two) {
  std::uint8_t x = 0, s = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= p[i], s = static_cast<std::uint8_t>(s + p[i]);
  return two ? Bytes{x, s, 0} : Bytes{x, 0};
}

const Form kForms[] = {
    {"1-byte BCC", make_signed<Make_1Byte_BCC>, check_signed<Check_1Byte_BCC>, 2, 1,
     [](const std::uint8_t* p, std::size_t n) { return bcc_tail(p, n, false); }, true, true},
    {"2-byte BCC", make_signed<Make_2Byte_BCC>, check_signed<Check_2Byte_BCC>, 3, 2,
     [](const std::uint8_t* p, std::size_t n) { return bcc_tail(p, n, true); }, true, true},
    {"plain CRC-16", make_signed<Make_CRC>, check_signed<Check_CRC>, 2, 2,
     [](const std::uint8_t* p, std::size_t n) {
       const std::uint32_t c = crc_bitwise(16, 0, false, 0, p, n);
       return Bytes{raised(c >> 8), raised(c & 0xFF)};
     },
     false, true},
    {"CAD CRC-16", Make_CRC_CAD, Check_CRC_CAD, 2, 2,
     [](const std::uint8_t* p, std::size_t n) {
       const std::uint32_t c = crc_bitwise(16, 0xFFFF, true, 0xFFFF, p, n);
       return Bytes{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)};
     },
     true, false},
    {"CRC-32", Make_CRC32, Check_CRC32, 4, 4,
     [](const std::uint8_t* p, std::size_t n) {
       const std::uint32_t c = crc_bitwise(32, 0, true, 0, p, n);
       return Bytes{static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                    static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
     },
     true, false},
    {"CRC-32 Bin", Make_CRC32Bin, Check_CRC32Bin, 4, 4,
     [](const std::uint8_t* p, std::size_t n) {
       const std::uint32_t c = crc_bitwise(32, 0, true, 0xFFFFFFFF, p, n);
       return Bytes{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                    static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)};
     },
     true, false},
};

struct Knobs {
  std::size_t offset;      // start alignment of every buffer, 0 to 15
  std::size_t change_at;   // which byte of a frame to change (taken modulo the frame's size)
  std::uint8_t change_by;  // non-zero XOR mask
  int32_t negative;        // a negative count for the calls that take a signed one
};

void frame_checks(const Knobs& k, const std::uint8_t* data, std::size_t n) {
  for (const Form& f : kForms) {
    const Bytes tail = f.tail(data, n);

    // Make: the data stay, the tail is the model's, nothing is written before or behind.
    Room made(k.offset, n + f.written);
    std::memcpy(made.data(), data, n);
    f.make(made.data(), static_cast<std::uint32_t>(n));
    const Bytes after = made.bytes();
    EXPECT(std::memcmp(after.data(), data, n) == 0, n);
    EXPECT(Bytes(after.begin() + static_cast<std::ptrdiff_t>(n), after.end()) == tail, n);
    EXPECT(made.front_untouched(), n);

    // Check: a frame of exactly data + the checked bytes passes and stays as it was.
    Room frame(k.offset, n + f.checked);
    std::memcpy(frame.data(), after.data(), n + f.checked);
    const Bytes before = frame.bytes();
    EXPECT(f.check(frame.data(), static_cast<std::uint32_t>(n)) == 1, n);
    EXPECT(frame.bytes() == before, n);

    // One changed byte: caught by every form but the plain CRC-16, which must then agree with
    // its own make function over the changed data.
    const std::size_t at = k.change_at % (n + f.checked);
    frame.data()[at] ^= k.change_by;
    const std::uint8_t result = f.check(frame.data(), static_cast<std::uint32_t>(n));
    if (f.any_changed_byte_caught || at >= n) {
      EXPECT(result == 0, n);
    } else {
      const Bytes changed_tail = f.tail(frame.data(), n);
      EXPECT(result == (std::memcmp(changed_tail.data(), frame.data() + n, 2) == 0 ? 1 : 0), n);
    }
  }

  // The signed forms with a negative count: the check bytes of no data, at index 0.
  for (const Form& f : kForms) {
    if (!f.signed_count) continue;
    Room r(k.offset, f.written);
    f.make(r.data(), static_cast<std::uint32_t>(k.negative));
    EXPECT(r.bytes() == f.tail(nullptr, 0), 0);
    EXPECT(r.front_untouched(), 0);
    EXPECT(f.check(r.data(), static_cast<std::uint32_t>(k.negative)) == 1, 0);
  }
}

unsigned nibble_of(std::uint8_t ch) { return (ch <= '9' ? ch : ch - 7u) & 0x0Fu; }

void conversions(const Knobs& k, const std::uint8_t* data, std::size_t n) {
  const auto count = static_cast<int32_t>(n);
  const std::size_t packed = (n + 1) / 2;

  // Text to packed bytes by the nibble rule, the odd last low nibble 0; HexStr_To_Ascii adds 0x00.
  Bytes expected(packed);
  for (std::size_t i = 0; i < n; ++i)
    expected[i / 2] |= static_cast<std::uint8_t>(nibble_of(data[i]) << (i % 2 ? 0 : 4));
  Room text(k.offset, n);
  std::memcpy(text.data(), data, n);
  Room bcd(k.offset, packed);
  Ascii_To_Bcd(bcd.data(), text.chars(), count);
  EXPECT(bcd.bytes() == expected && bcd.front_untouched(), n);
  Room hex(k.offset, packed + 1);
  HexStr_To_Ascii(hex.data(), text.chars(), count);
  Bytes expected_z = expected;
  expected_z.push_back(0);
  EXPECT(hex.bytes() == expected_z && hex.front_untouched(), n);
  EXPECT(std::memcmp(text.data(), data, n) == 0, n);

  // Bytes to text and back, in both pairs.
  Room digits(k.offset, 2 * n);
  Bcd_To_Ascii(digits.chars(), data, count);
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const char c = digits.chars()[i];
    EXPECT((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), n);
  }
  Room back(k.offset, n);
  Ascii_To_Bcd(back.data(), digits.chars(), 2 * count);
  EXPECT(std::memcmp(back.data(), data, n) == 0 && digits.front_untouched(), n);

  Room digits_z(k.offset, 2 * n + 1);
  Ascii_To_HexStr(digits_z.chars(), data, count);
  EXPECT(std::memcmp(digits_z.data(), digits.data(), 2 * n) == 0 && digits_z.data()[2 * n] == 0, n);
  Room back_z(k.offset, n + 1);
  HexStr_To_Ascii(back_z.data(), digits_z.chars(), 2 * count);
  EXPECT(std::memcmp(back_z.data(), data, n) == 0 && back_z.data()[n] == 0, n);

  // A negative count writes what a count of 0 writes.
  Room none(k.offset, 1);
  HexStr_To_Ascii(none.data(), text.chars(), k.negative);
  EXPECT(none.data()[0] == 0, n);
  Ascii_To_HexStr(none.chars(), data, k.negative);
  EXPECT(none.data()[0] == 0 && none.front_untouched(), n);

  // Four bytes and a 32-bit integer, both orders.
  if (n >= 4) {
    const int32_t lsb = Byte_To_LongLSBMSB(data);
    const int32_t msb = Byte_To_LongMSBLSB(data);
    Room lsb_bytes(k.offset, 5);
    Long_To_ByteLSBMSB(lsb, lsb_bytes.data());
    EXPECT(std::memcmp(lsb_bytes.data(), data, 4) == 0 && lsb_bytes.data()[4] == 0, n);
    Room msb_bytes(k.offset, 4);
    Long_To_ByteMSBLSB(msb, msb_bytes.data());
    EXPECT(std::memcmp(msb_bytes.data(), data, 4) == 0, n);
    EXPECT(static_cast<std::uint32_t>(lsb) == __builtin_bswap32(static_cast<std::uint32_t>(msb)),
           n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_crc_table();
  make_crc32_table();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t knob = input[0];
  const std::uint8_t* data = input + 1;
  const std::size_t n = size - 1;
  const Knobs k{knob & 0x0Fu, static_cast<std::size_t>(knob) * 131u + n,
                static_cast<std::uint8_t>(1 + (knob >> 4) * 17 % 255),
                knob & 0x80 ? INT32_MIN : -1 - static_cast<int32_t>(knob)};
  frame_checks(k, data, n);
  conversions(k, data, n);
  return 0;
}
