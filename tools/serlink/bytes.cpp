// SPDX-License-Identifier: MIT
#include "bytes.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "serlink.h"

namespace serlink_tool {
namespace {

// Each dump row shows this many bytes; a shorter last row is padded so its text column still lines
// up.
constexpr std::size_t kBytesPerRow = 16;

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Carriage return and line feed show as two-character escapes, so line endings stay visible; any
// other unprintable byte becomes a dot.
void append_text(std::string& out, std::uint8_t c) {
  if (c == '\r') out += "\\r";
  else if (c == '\n') out += "\\n";
  else out += std::isprint(c) ? static_cast<char>(c) : '.';
}

std::string row(std::span<const std::uint8_t> bytes) {
  std::string hex, text;
  for (std::size_t i = 0; i < kBytesPerRow; ++i) {
    // Pads each missing byte with three spaces, the width of "XX ", so a 5-byte row gets 11 pads.
    if (i >= bytes.size()) {
      hex += "   ";
      continue;
    }
    char h[4];
    std::snprintf(h, sizeof h, "%02X ", bytes[i]);
    hex += h;
    append_text(text, bytes[i]);
  }
  return "  " + hex + " " + text + "\n";
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Spaces may stand between pairs anywhere: "48 65" and "4865" give the same digits.
    if (text[i] == ' ') continue;
    // A byte is two digits together: "4 8" is not 0x48.
    if (!is_hex_digit(text[i]) || i + 1 >= text.size() || !is_hex_digit(text[i + 1])) {
      return std::nullopt;
    }
    digits += text[i];
    digits += text[++i];
  }
  // Digits only ever come in whole pairs here, so each pair gets one byte; empty or all-space text
  // yields an empty vector, not nullopt.
  std::vector<std::uint8_t> bytes(digits.size() / 2);
  Ascii_To_Bcd(bytes.data(), digits.c_str(), static_cast<std::int32_t>(digits.size()));
  return bytes;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    char h[4];
    // Only bytes after the first get a leading space, so {0x48, 0x0A} gives "48 0A" with no blank
    // at either end.
    std::snprintf(h, sizeof h, out.empty() ? "%02X" : " %02X", b);
    out += h;
  }
  return out;
}

std::string time_of_day(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  // The milliseconds within the second, which time_t drops.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms));
  return text;
}

std::string dump(std::chrono::system_clock::time_point when, std::span<const std::uint8_t> bytes) {
  std::string out = time_of_day(when) + "  " + std::to_string(bytes.size()) +
                    (bytes.size() == 1 ? " byte\n" : " bytes\n");
  // Cuts the bytes into rows of kBytesPerRow: 20 bytes give a row of 16, then a row of 4.
  for (std::size_t at = 0; at < bytes.size(); at += kBytesPerRow) {
    out += row(bytes.subspan(at, std::min(kBytesPerRow, bytes.size() - at)));
  }
  return out;
}

}  // namespace serlink_tool
