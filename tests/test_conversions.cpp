// SPDX-License-Identifier: MIT
// Conversions through the library's exported functions. Every destination is exactly the room the
// function is documented to need, with a fault behind it and poison in front of it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "hex.h"
#include "serlink.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives two uppercase hexadecimal characters per byte, so {0x0A, 0xFF} becomes "0AFF". It serves
// as the expected text for unpacking and as the input text for packing.
std::string hex_of(const Bytes& b) { return serlink_test::hex_text(b, serlink_test::HexCase::Upper); }

// Each value 0 to 255 appears once, in order, so every high and low nibble pairing is exercised.
Bytes all_byte_values() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

struct PackCase {
  std::string text;
  int32_t count;
  Bytes packed;
};

// Each case's count is the number of characters passed. A count of zero or less must write
// nothing, which is why those cases expect empty output.
std::vector<PackCase> pack_cases() {
  std::vector<PackCase> cases = {
      {"123456", 6, {0x12, 0x34, 0x56}},
      {"0A1b2C", 6, {0x0A, 0x1B, 0x2C}},
      {"aBcDeF", 6, {0xAB, 0xCD, 0xEF}},
      {"12 :=G", 6, {0x12, 0x03, 0x60}},  // not rejected: space 0, colon 3, '=' 6, G 0
      {"\x80\xFF" "9z", 4, {0x98, 0x93}},
      {"123", 3, {0x12, 0x30}},  // the odd last character gets a low nibble of 0
      {"7", 1, {0x70}},
      {"", 0, {}},
      {"12", -1, {}},
      {"12", INT32_MIN, {}},
  };
  // Longer than 256 characters.
  const Bytes all = all_byte_values();
  PackCase longer{hex_of(all) + hex_of(all), 1024, all};
  longer.packed.insert(longer.packed.end(), all.begin(), all.end());
  cases.push_back(longer);
  return cases;
}

std::string describe(const std::string& fn, const std::string& input, int32_t count,
                     std::uint8_t fill) {
  // The input is cut to 16 characters so the 1024-character case keeps the trace readable. The
  // fill prints as a number because to_string promotes the uint8_t.
  return fn + " over \"" + input.substr(0, 16) + "\", count " + std::to_string(count) + ", fill " +
         std::to_string(fill);
}

TEST(TextToPacked, BothFunctionsWriteTheSameBytes) {
  for (const PackCase& c : pack_cases()) {
    // The source holds exactly count characters, or none when count is zero or negative, so it
    // ends where the call must stop reading.
    const Bytes text(c.text.begin(), c.text.begin() + (c.count > 0 ? c.count : 0));
    // HexStr_To_Ascii writes the packed bytes and then a zero byte. For "123" that is 12 30 00, so
    // its destination is one byte larger.
    Bytes with_zero = c.packed;
    with_zero.push_back(0x00);
    // Running each case under several fill values catches a byte that is never written: it keeps
    // the fill, and no single fill can match every expected byte.
    for (std::uint8_t fill : kPoisonFills) {
      GuardedBuffer source(text, 0);
      {
        SCOPED_TRACE(describe("Ascii_To_Bcd", c.text, c.count, fill));
        GuardedBuffer dest(c.packed.size(), fill);
        Ascii_To_Bcd(dest.data(), source.chars(), c.count);
        EXPECT_EQ(dest.bytes(), c.packed);
        // This checks that nothing was written before the destination's first byte.
        EXPECT_TRUE(dest.front_untouched());
      }
      {
        SCOPED_TRACE(describe("HexStr_To_Ascii", c.text, c.count, fill));
        GuardedBuffer dest(with_zero.size(), fill);
        HexStr_To_Ascii(dest.data(), source.chars(), c.count);
        EXPECT_EQ(dest.bytes(), with_zero);
        EXPECT_TRUE(dest.front_untouched());
      }
      // The source is checked only after both calls, so a write by either call into its input
      // shows here.
      EXPECT_EQ(source.bytes(), text) << "source changed";
    }
  }
}

struct UnpackCase {
  Bytes bytes;
  int32_t count;
  std::string text;
};

TEST(PackedToText, BothFunctionsWriteTheSameCharacters) {
  const Bytes all = all_byte_values();
  const UnpackCase cases[] = {
      {{0x12, 0x34, 0xAB, 0xCD, 0x0F, 0xF0}, 6, "1234ABCD0FF0"},
      {{0x00, 0x1F, 0xA0, 0xFF}, 4, "001FA0FF"},
      {{}, 0, ""},
      {{0x12}, -1, ""},
      {{0x12}, INT32_MIN, ""},
      {all, 256, hex_of(all)},  // more than 127 bytes
  };
  for (const UnpackCase& c : cases) {
    // Bcd_To_Ascii writes no terminator, so its expected text and its room are exactly 2 × count
    // characters. Ascii_To_HexStr adds the zero byte.
    const Bytes expected(c.text.begin(), c.text.end());
    Bytes with_zero = expected;
    with_zero.push_back(0x00);
    // The label is the input's hex form, since the raw bytes may not be printable in a trace.
    const std::string label = hex_of(c.bytes);
    for (std::uint8_t fill : kPoisonFills) {
      GuardedBuffer source(c.bytes, 0);
      {
        SCOPED_TRACE(describe("Bcd_To_Ascii", label, c.count, fill));
        GuardedBuffer dest(expected.size(), fill);
        Bcd_To_Ascii(dest.chars(), source.data(), c.count);
        EXPECT_EQ(dest.bytes(), expected);
        EXPECT_TRUE(dest.front_untouched());
      }
      {
        SCOPED_TRACE(describe("Ascii_To_HexStr", label, c.count, fill));
        GuardedBuffer dest(with_zero.size(), fill);
        Ascii_To_HexStr(dest.chars(), source.data(), c.count);
        EXPECT_EQ(dest.bytes(), with_zero);
        EXPECT_TRUE(dest.front_untouched());
      }
      EXPECT_EQ(source.bytes(), c.bytes) << "source changed";
    }
  }
}

TEST(TextAndPacked, ThereAndBackGivesTheBytesAgain) {
  const Bytes all = all_byte_values();
  GuardedBuffer text(512, 0);
  Bcd_To_Ascii(text.chars(), all.data(), 256);
  GuardedBuffer packed(256, 0);
  Ascii_To_Bcd(packed.data(), text.chars(), 512);
  EXPECT_EQ(packed.bytes(), all);

  // The fill of 0xFF makes the terminating zero visible. The 513th character must become 0 for the
  // text to end after 512.
  GuardedBuffer text_z(513, 0xFF);
  Ascii_To_HexStr(text_z.chars(), all.data(), 256);
  GuardedBuffer packed_z(257, 0xFF);
  HexStr_To_Ascii(packed_z.data(), text_z.chars(), 512);
  Bytes with_zero = all;
  with_zero.push_back(0x00);
  EXPECT_EQ(packed_z.bytes(), with_zero);
}

// Random bytes and random mixed-case hexadecimal text of every length up to 64 and random
// lengths up to 5000, odd ones included, at sixteen start alignments, against snprintf's "%02X"
// and strtoul's parsing; each buffer ends exactly where the call's room does.
TEST(TextAndPacked, RandomRoundTripsAgainstTheCLibrary) {
  // A fixed seed makes every failure reproduce with the same lengths and bytes.
  std::mt19937 gen(977);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 64; ++n) lengths.push_back(n);
  // The values run from 65 + 0 to 65 + 4935, that is from 65 to 5000.
  for (int i = 0; i < 24; ++i) lengths.push_back(65 + gen() % (5000 - 64));
  const char digits[] = "0123456789abcdefABCDEF";
  for (std::size_t n : lengths) {
    // n % 16 spreads the cases over start offsets 0 to 15. The buffer is sized so its end still
    // falls exactly after the call's room.
    const std::size_t offset = n % 16;
    SCOPED_TRACE(std::to_string(n) + " at offset " + std::to_string(offset));
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    const auto count = static_cast<int32_t>(n);
    const std::string hex = hex_of(bytes);

    // Bytes to text and back.
    GuardedBuffer text(offset + 2 * n + 1, 0xFF);
    Ascii_To_HexStr(text.chars() + offset, bytes.data(), count);
    ASSERT_EQ(std::string(text.chars() + offset), hex);
    GuardedBuffer packed(offset + n + 1, 0xFF);
    HexStr_To_Ascii(packed.data() + offset, text.chars() + offset, 2 * count);
    ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), packed.data() + offset));
    // The zero byte after the n packed bytes is HexStr_To_Ascii's terminator, written into the
    // last byte of the room.
    ASSERT_EQ(packed.data()[offset + n], 0x00);

    // Text of n characters, either case, odd lengths too, to bytes and back.
    std::string in(n, '0');
    // Subtracting one from sizeof leaves out the literal's terminating null, so only the 22 digit
    // characters are drawn.
    for (char& c : in) c = digits[gen() % (sizeof digits - 1)];
    Bytes expected;
    for (std::size_t k = 0; k < n; k += 2) {
      // An odd last character is paired with '0', giving it a low nibble of 0. For "a1F" the pairs
      // are "a1" and "F0", so the expected bytes are 0xA1 and 0xF0.
      const std::string pair = in.substr(k, 2) + (k + 1 < n ? "" : "0");
      expected.push_back(static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
    }
    GuardedBuffer source(offset + n, 0);
    std::copy(in.begin(), in.end(), source.chars() + offset);
    GuardedBuffer bcd(offset + expected.size(), 0xFF);
    Ascii_To_Bcd(bcd.data() + offset, source.chars() + offset, count);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), bcd.data() + offset));
    GuardedBuffer back(offset + 2 * expected.size(), 0xFF);
    Bcd_To_Ascii(back.chars() + offset, bcd.data() + offset,
                 static_cast<int32_t>(expected.size()));
    // The text is compared by length rather than read as a C string, because Bcd_To_Ascii writes
    // no terminator and the next byte is the end of the room.
    ASSERT_EQ(std::string(back.chars() + offset, 2 * expected.size()), hex_of(expected));
  }
}

struct IntCase {
  int32_t value;
  Bytes lsb_first;
};

TEST(IntegerBytes, BothOrdersThereAndBack) {
  const IntCase cases[] = {
      {static_cast<int32_t>(0x84332211u), {0x11, 0x22, 0x33, 0x84}},  // no sign extension of 0x84
      {0x11223384, {0x84, 0x33, 0x22, 0x11}},
      {0, {0x00, 0x00, 0x00, 0x00}},
      {1, {0x01, 0x00, 0x00, 0x00}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
      {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const IntCase& c : cases) {
    // The MSB-first layout is simply the LSB-first bytes reversed.
    const Bytes msb_first(c.lsb_first.rbegin(), c.lsb_first.rend());
    Bytes lsb_with_zero = c.lsb_first;
    // Long_To_ByteLSBMSB is expected to write a fifth byte, a zero, after the four value bytes.
    // Long_To_ByteMSBLSB writes exactly four.
    lsb_with_zero.push_back(0x00);
    for (std::uint8_t fill : kPoisonFills) {
      SCOPED_TRACE("value " + std::to_string(c.value) + ", fill " + std::to_string(fill));
      GuardedBuffer lsb(5, fill);
      Long_To_ByteLSBMSB(c.value, lsb.data());
      EXPECT_EQ(lsb.bytes(), lsb_with_zero);
      GuardedBuffer msb(4, fill);  // index 4 lies in the guard page
      Long_To_ByteMSBLSB(c.value, msb.data());
      EXPECT_EQ(msb.bytes(), msb_first);
      EXPECT_TRUE(lsb.front_untouched() && msb.front_untouched());
    }
    GuardedBuffer lsb_source(c.lsb_first, 0);
    GuardedBuffer msb_source(msb_first, 0);
    // Reading back from exact four-byte sources checks that neither reader touches a fifth byte.
    // It also checks that the sign of the top byte survives, as with INT32_MIN and -1.
    EXPECT_EQ(Byte_To_LongLSBMSB(lsb_source.data()), c.value);
    EXPECT_EQ(Byte_To_LongMSBLSB(msb_source.data()), c.value);
  }
}

}  // namespace
