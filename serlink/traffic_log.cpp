// SPDX-License-Identifier: MIT
// The traffic log: DebugSetting, Get_DebugFlag, DebugFileWrite.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/files/files.h"
#include "port_table.h"
#include "serlink.h"

namespace serlink {
namespace {

constexpr char kDirectory[] = "C:\\RfDebug";
constexpr std::size_t kDirectionLength = 12;  // "[COM WRITE] "
constexpr std::size_t kStatusLength = 13;     // "[STATUS OK]  "
constexpr std::size_t kBytesPerLine = 20;     // 80 characters of hex text
constexpr std::size_t kHexPerByte = 4;        // "[41]"

// Writes "[%02X]" of each byte, with no terminator.
void put_hex(char* out, const std::uint8_t* data, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i, out += kHexPerByte) {
    out[0] = '[';
    out[1] = kDigits[data[i] >> 4];
    out[2] = kDigits[data[i] & 0x0F];
    out[3] = ']';
  }
}

}  // namespace
}  // namespace serlink

using serlink::PortEntry;
using serlink::port_entry;
namespace files = serlink::files;

extern "C" {

SERLINK_API void SERLINK_CALL DebugSetting(int32_t port, int32_t on) {
  PortEntry* e = port_entry(port);
  if (e == nullptr) return;
  e->debug_flag = on == 1 ? 1 : 0;
}

SERLINK_API uint8_t SERLINK_CALL Get_DebugFlag(int32_t port) {
  const PortEntry* e = port_entry(port);
  return e == nullptr ? 0 : e->debug_flag;
}

SERLINK_API int32_t SERLINK_CALL DebugFileWrite(int32_t port, int32_t direction, int32_t status,
                                                const uint8_t* data, int32_t length) {
  using namespace serlink;
  const files::Date date = files::local_date();
  files::make_directory(kDirectory);  // already there is no error

  char name[256];
  std::snprintf(name, sizeof name, "%s%s%s%04d%02d%02d_%02d.TXT", kDirectory, "\\", "CommDebug",
                date.year, date.month, date.day, static_cast<int>(port));

  const char* direction_prefix = direction == 0 ? "[COM WRITE] " : "[COM READ ] ";
  const char* status_prefix = status == 0 ? "[STATUS OK]  " : "[STATUS NG]  ";
  const std::size_t count = data == nullptr || length <= 0 ? 0 : static_cast<std::size_t>(length);

  files::AppendFile file;
  if (!files::open_append(name, file)) return 0;

  // Lines are formed straight from the data, 20 bytes at a time, so an entry of any length is
  // logged whole in a buffer of one line.
  char line[kDirectionLength + kStatusLength + kBytesPerLine * kHexPerByte];
  std::memcpy(line, direction_prefix, kDirectionLength);
  std::memcpy(line + kDirectionLength, status_prefix, kStatusLength);
  if (count <= kBytesPerLine) {
    put_hex(line + kDirectionLength + kStatusLength, data, count);
    files::append_line(file, line, kDirectionLength + kStatusLength + count * kHexPerByte);
  } else {
    // A split line drops the status prefix's second trailing space: its hex text starts at 24.
    constexpr std::size_t kStart = kDirectionLength + kStatusLength - 1;
    for (std::size_t offset = 0; offset < count; offset += kBytesPerLine) {
      const std::size_t n = count - offset < kBytesPerLine ? count - offset : kBytesPerLine;
      put_hex(line + kStart, data + offset, n);
      files::append_line(file, line, kStart + n * kHexPerByte);
    }
  }
  return files::close(file);
}

}  // extern "C"
