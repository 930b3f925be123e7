// SPDX-License-Identifier: MIT
// The root the Linux side maps Windows names into: $SERLINK_PREFIX, or ~/.serlink when it is
// unset or empty (the home directory from the password database when $HOME is unset or empty).
// One rule for the library's POSIX layer and the serlink tool; nothing here allocates.
#pragma once

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace serlink::posix {

// The prefix is base followed by tail ("" or "/.serlink"), joined as plain strings. base points
// into the environment, or into scratch when the password database supplies the home directory.
struct PrefixParts {
  const char* base;
  const char* tail;
};

inline PrefixParts prefix_parts(char* scratch, std::size_t room) {
  const char* p = std::getenv("SERLINK_PREFIX");
  if (p != nullptr && *p != '\0') return {p, ""};
  p = std::getenv("HOME");
  if (p == nullptr || *p == '\0') {
    // getpwuid() hands out one static record; log calls may run on several threads.
    passwd pw;
    passwd* found = nullptr;
    getpwuid_r(getuid(), &pw, scratch, room, &found);
    p = found != nullptr && found->pw_dir != nullptr ? found->pw_dir : "/";
  }
  return {p, "/.serlink"};
}

// The prefix written into out with its terminator; false when it does not fit.
inline bool prefix_dir(char* out, std::size_t room) {
  char pw_buffer[4096];
  const PrefixParts parts = prefix_parts(pw_buffer, sizeof pw_buffer);
  const std::size_t a = std::strlen(parts.base), b = std::strlen(parts.tail);
  if (a + b >= room) return false;
  std::memcpy(out, parts.base, a);
  std::memcpy(out + a, parts.tail, b + 1);
  return true;
}

}  // namespace serlink::posix
#endif
