// SPDX-License-Identifier: MIT
// Bytes as the tool reads and shows them: hex text in, hex dumps and time stamps out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace serlink_tool {

// "48 45 4c", "48454C": pairs of hex digits, spaces allowed between bytes. Empty when the text
// holds anything else or a byte's second digit is missing.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// "4E EC CB 3F".
std::string hex_text(std::span<const std::uint8_t> bytes);

// A dump of what arrived: a heading with the local time and the count, then 16 bytes a row as
// hex and as text (CR and LF spelled out, other unprintable bytes as '.'). Every line ends in
// '\n'.
//   12:34:56.789  7 bytes
//     48 45 4C 4C 4F 0D 0A                             HELLO\r\n
std::string dump(std::chrono::system_clock::time_point when, std::span<const std::uint8_t> bytes);

// "12:34:56.789", local time.
std::string time_of_day(std::chrono::system_clock::time_point when);

}  // namespace serlink_tool
