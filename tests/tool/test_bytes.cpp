// SPDX-License-Identifier: MIT
// Hex text in, dumps and time stamps out.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "bytes.h"

using serlink_tool::dump;
using serlink_tool::hex_text;
using serlink_tool::parse_hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Blank text is an empty byte list rather than a failure; bytes come two digits each, with spaces
// allowed between pairs and around them.
TEST(Bytes, HexTextInBothCasesWithOrWithoutSpaces) {
  EXPECT_EQ(parse_hex(""), Bytes{});
  EXPECT_EQ(parse_hex("  "), Bytes{});
  EXPECT_EQ(parse_hex("48454c"), (Bytes{0x48, 0x45, 0x4C}));
  EXPECT_EQ(parse_hex(" 48 45  4C "), (Bytes{0x48, 0x45, 0x4C}));
  EXPECT_EQ(parse_hex("00ffFfaA"), (Bytes{0x00, 0xFF, 0xFF, 0xAA}));
  // Each of these fails as a whole: an odd digit count, a pair split by a space, a 0x prefix, a
  // comma, a non-hex letter and a leading tab, since only spaces separate.
  for (const char* bad : {"4", "484", "4 8", "0x48", "48,45", "4G", "\t48"}) {
    EXPECT_EQ(parse_hex(bad), std::nullopt) << bad;
  }
}

TEST(Bytes, HexTextOut) {
  // Output is upper case, two digits a byte, with one space between bytes and none at either end.
  EXPECT_EQ(hex_text(Bytes{}), "");
  EXPECT_EQ(hex_text(Bytes{0x4E}), "4E");
  EXPECT_EQ(hex_text(Bytes{0x4E, 0x00, 0xEC, 0xFF}), "4E 00 EC FF");
}

// A fixed zone so the time of day is known.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The zone is re-read after setting TZ, so the local time dump prints for when_ is the UTC
    // time of day.
    tzset();
  }
  // 2002-03-05 12:34:56.789 UTC
  const std::chrono::system_clock::time_point when_ =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1015331696789LL));
};

// Seventeen bytes give a full row of sixteen and a row of one, padded so its text column lines up;
// \r and \n are spelled out, and other bytes outside space to tilde (0x00, 0x7F, 0x80, 0xFF, tab)
// show as dots.
TEST_F(DumpTest, SixteenBytesARowAsHexAndTextWithLineEndsSpelledOut) {
  Bytes bytes{'H', 'E', 'L', 'L', 'O', '\r', '\n', 0x00, 0x7F, 0x80, 0xFF, ' ', '~', 0x09, 'a', 'b', 'Z'};
  EXPECT_EQ(dump(when_, bytes),
            "12:34:56.789  17 bytes\n"
            "  48 45 4C 4C 4F 0D 0A 00 7F 80 FF 20 7E 09 61 62  HELLO\\r\\n.... ~.ab\n"
            "  5A                                               Z\n");
}

// A count of one takes the singular "byte" in the heading.
TEST_F(DumpTest, OneByteIsOneByte) {
  EXPECT_EQ(dump(when_, Bytes{0x06}),
            "12:34:56.789  1 byte\n"
            "  06                                               .\n");
}

}  // namespace
