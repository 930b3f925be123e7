// SPDX-License-Identifier: MIT
#include "paths.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/console.h"
#include "platform/net_address.h"
#include "platform/prefix.h"

namespace serlink_tool {

// The library splits the prefix into a base and a tail; they are joined as plain strings with no
// separator added, then turned into a path.
fs::path prefix_dir() {
  // The library's rule, joined as it joins it; no length limit here: a prefix too long to be a
  // path makes the operations on it fail.
  char pw_buffer[4096];
  const auto parts = serlink::posix::prefix_parts(pw_buffer, sizeof pw_buffer);
  return std::string(parts.base) + parts.tail;
}

fs::path com_entry(const fs::path& prefix, int port) {
  return prefix / "dosdevices" / ("com" + std::to_string(port));
}

fs::path log_file(const fs::path& prefix, int port, std::chrono::year_month_day day) {
  char name[64];
  // The year prints as four digits and the month and day as two each; the port is padded to two
  // digits, so port 3 ends in _03.TXT and port 123 in _123.TXT.
  std::snprintf(name, sizeof name, "CommDebug%04d%02u%02u_%02d.TXT", int(day.year()),
                unsigned(day.month()), unsigned(day.day()), port);
  return prefix / "drive_c" / "RfDebug" / name;
}

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm; tm_year counts from 1900 and tm_mon from 0, which is why
  // 1900 and 1 are added below.
  localtime_r(&now, &tm);
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{unsigned(tm.tm_mon + 1)},
                                     std::chrono::day{unsigned(tm.tm_mday)}};
}

fs::path system_root() {
  // A variable that is set but empty counts as unset, so the root stays "/".
  if (const char* p = std::getenv("SERLINK_SYSTEM_ROOT"); p != nullptr && *p != '\0') return p;
  return "/";
}

bool is_active_console(const std::string& name) {
  // The list's first character is dropped so the rest joins under system_root(); a joined path
  // that starts with '/' would replace the root instead.
  std::ifstream in(system_root() / std::string(serlink::posix::kConsoleList).substr(1));
  // A missing file leaves the stream failed and the list empty, and lists_console is handed that
  // empty list.
  const std::string list{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return serlink::posix::lists_console(list.data(), list.size(), name.c_str());
}

PortDevice port_device(const fs::path& prefix, int port) {
  const fs::path entry = com_entry(prefix, port);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is missing still counts as an
  // entry; ec keeps a failure from throwing.
  const fs::file_status st = fs::symlink_status(entry, ec);
  if (!fs::exists(st)) {
    // With no entry, COMn falls back to ttyS<n-1>, so COM1 is /dev/ttyS0.
    const std::string name = "ttyS" + std::to_string(port - 1);
    return {false, "/dev/" + name, is_active_console(name)};
  }
  if (!fs::is_symlink(st)) return {true, entry.string()};
  const fs::path target = fs::read_symlink(entry, ec);
  serlink::posix::NetAddress address;
  // A target that parses as a network address is a network port and is returned exactly as
  // written, not resolved as a file.
  if (serlink::posix::parse_net_address(target.string(), address)) {
    return {true, target.string(), false, true};
  }
  // A relative target is taken against the dosdevices directory, the directory the link lives in.
  return {true, target.is_absolute() ? target.string() : (entry.parent_path() / target).string()};
}

}  // namespace serlink_tool
