// SPDX-License-Identifier: MIT
// Bytes as hex text, the one helper of the tests: plain digits ("0a1b", the test bed's line
// protocol; "0A1B" for the conversions), or bracketed as the traffic log writes them ("[0A][1B]").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace serlink_test {

enum class HexCase { Lower, Upper };

inline std::string hex_text(const std::uint8_t* bytes, std::size_t n, HexCase c = HexCase::Lower,
                            std::string_view open = "", std::string_view close = "") {
  const char* digits = c == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string s;
  s.reserve(n * (2 + open.size() + close.size()));
  for (std::size_t i = 0; i < n; ++i) {
    s += open;
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
    s += close;
  }
  return s;
}

inline std::string hex_text(std::string_view bytes, HexCase c = HexCase::Lower) {
  return hex_text(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), c);
}

inline std::string hex_text(const std::vector<std::uint8_t>& bytes, HexCase c = HexCase::Lower) {
  return hex_text(bytes.data(), bytes.size(), c);
}

// The traffic log's form of bytes [from, from + n): "[0A][1B]".
inline std::string log_hex(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t n) {
  return hex_text(bytes.data() + from, n, HexCase::Upper, "[", "]");
}

}  // namespace serlink_test
