// SPDX-License-Identifier: MIT
// The frame check forms of the library by name, for `serlink crc` and its argument checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace serlink_tool {

struct CrcForm {
  const char* name;
  std::size_t check_bytes;  // what the form's check reads behind the data
  void (*make)(std::uint8_t* buffer, std::size_t count);
};

// bcc1, bcc2, crc16, crc16-cad, crc32, crc32bin.
std::span<const CrcForm> crc_forms();
std::vector<std::string> crc_form_names();

// The form of that name, or nullptr.
const CrcForm* find_crc_form(const std::string& name);

// The check bytes the form appends behind data, in frame order.
std::vector<std::uint8_t> check_bytes(const CrcForm& form, std::span<const std::uint8_t> data);

}  // namespace serlink_tool
