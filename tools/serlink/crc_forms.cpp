// SPDX-License-Identifier: MIT
#include "crc_forms.h"

#include <array>

#include "serlink.h"

namespace serlink_tool {
namespace {

std::int32_t signed_count(std::size_t count) { return static_cast<std::int32_t>(count); }
std::uint32_t unsigned_count(std::size_t count) { return static_cast<std::uint32_t>(count); }

// The plain CRC-16 and both CRC-32 forms give all-zero-table values until their table is built.
void build_tables_once() {
  static const bool built = (make_crc_table(), make_crc32_table(), true);
  (void)built;
}

const std::array<CrcForm, 6> kForms = {{
    {"bcc1", 1, [](std::uint8_t* b, std::size_t n) { Make_1Byte_BCC(b, signed_count(n)); }},
    {"bcc2", 2, [](std::uint8_t* b, std::size_t n) { Make_2Byte_BCC(b, signed_count(n)); }},
    {"crc16", 2,
     [](std::uint8_t* b, std::size_t n) {
       build_tables_once();
       Make_CRC(b, signed_count(n));
     }},
    {"crc16-cad", 2, [](std::uint8_t* b, std::size_t n) { Make_CRC_CAD(b, unsigned_count(n)); }},
    {"crc32", 4,
     [](std::uint8_t* b, std::size_t n) {
       build_tables_once();
       Make_CRC32(b, unsigned_count(n));
     }},
    {"crc32bin", 4,
     [](std::uint8_t* b, std::size_t n) {
       build_tables_once();
       Make_CRC32Bin(b, unsigned_count(n));
     }},
}};

}  // namespace

std::span<const CrcForm> crc_forms() { return kForms; }

std::vector<std::string> crc_form_names() {
  std::vector<std::string> names;
  for (const CrcForm& f : kForms) names.emplace_back(f.name);
  return names;
}

const CrcForm* find_crc_form(const std::string& name) {
  for (const CrcForm& f : kForms) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::vector<std::uint8_t> check_bytes(const CrcForm& form, std::span<const std::uint8_t> data) {
  // One byte of room more than the check bytes: the BCC forms end the frame with 0x00, which is
  // no check byte (their checks never read it).
  std::vector<std::uint8_t> frame(data.begin(), data.end());
  frame.resize(data.size() + form.check_bytes + 1);
  form.make(frame.data(), data.size());
  const auto first = frame.begin() + static_cast<std::ptrdiff_t>(data.size());
  return {first, first + static_cast<std::ptrdiff_t>(form.check_bytes)};
}

}  // namespace serlink_tool
