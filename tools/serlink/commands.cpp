// SPDX-License-Identifier: MIT
#include "commands.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

namespace serlink_tool {
namespace {

// The first errno of a failed stdout write or flush, or EIO when none was set; once nonzero, every
// later write_out returns false at once and check_output turns any exit code into a failure.
int g_output_errno = 0;
// Keeps output_failed to a single stderr line, however many callers report the same failed stdout.
bool g_output_reported = false;

}  // namespace

int fail(const std::string& message) {
  std::fprintf(stderr, "serlink: %s\n", message.c_str());
  return kExitFailed;
}

bool write_out(std::string_view text) {
  return write_out({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool write_out(std::span<const std::uint8_t> bytes) {
  if (g_output_errno != 0) return false;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    g_output_errno = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

int output_failed() {
  if (!g_output_reported) {
    g_output_reported = true;
    fail(std::string("cannot write to standard output: ") + std::strerror(g_output_errno));
  }
  return kExitFailed;
}

int check_output(int code) {
  errno = 0;
  // A last flush catches bytes still buffered by stdio, and ferror catches an error that stdio
  // recorded earlier, so a run whose writes all seemed to succeed can still end in kExitFailed.
  if (g_output_errno == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    g_output_errno = errno != 0 ? errno : EIO;
  }
  return g_output_errno != 0 ? output_failed() : code;
}

}  // namespace serlink_tool
