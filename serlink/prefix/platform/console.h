// SPDX-License-Identifier: MIT
// The kernel's consoles: a port with no mapping falls back to /dev/ttyS<n-1>, which on servers
// and virtual machines is often the console. Setting it raw and writing into it would break the
// console, so the fallback never opens a tty that the kernel lists as an active console.
#pragma once

#include <cstddef>
#include <cstring>

namespace serlink::posix {

// Names of the active consoles ("tty0 ttyS0"), parted by blanks, the last one /dev/console.
inline constexpr char kConsoleList[] = "/sys/class/tty/console/active";

// Whether `name` (a tty's name under /dev, e.g. "ttyS0") is one of the names in list[0, length).
inline bool lists_console(const char* list, std::size_t length, const char* name) {
  const std::size_t want = std::strlen(name);
  std::size_t i = 0;
  while (i < length) {
    while (i < length && (list[i] == ' ' || list[i] == '\n' || list[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < length && list[end] != ' ' && list[end] != '\n' && list[end] != '\t') ++end;
    if (end - i == want && want != 0 && std::memcmp(list + i, name, want) == 0) return true;
    i = end;
  }
  return false;
}

}  // namespace serlink::posix
