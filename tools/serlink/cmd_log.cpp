// SPDX-License-Identifier: MIT
// serlink log: a port's traffic log of one day, as DebugFileWrite appended it, and what is
// appended while it is followed.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "paths.h"
#include "stop_signal.h"

namespace serlink_tool {
namespace {

constexpr useconds_t kPollInterval = 200'000;

// Copies the file from offset to stdout; the new offset. A file that shrank was started afresh,
// so it is copied from its beginning.
long copy_from(const fs::path& file, long offset) {
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return offset;
  std::fseek(in, 0, SEEK_END);
  if (std::ftell(in) < offset) offset = 0;
  std::fseek(in, offset, SEEK_SET);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    std::fwrite(buffer, 1, n, stdout);
    offset += static_cast<long>(n);
  }
  std::fclose(in);
  std::fflush(stdout);
  return offset;
}

std::string date_text(std::chrono::year_month_day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(day.year()), unsigned(day.month()),
                unsigned(day.day()));
  return text;
}

}  // namespace

int execute(const LogCommand& c) {
  const auto day = c.date.value_or(local_today());
  const fs::path file = log_file(prefix_dir(), c.port, day);
  std::error_code ec;
  if (!c.follow) {
    if (!fs::is_regular_file(file, ec)) {
      return fail("COM" + std::to_string(c.port) + " has no traffic log for " + date_text(day) +
                  " (no " + file.string() + ")");
    }
    copy_from(file, 0);
    return kExitDone;
  }
  // Until the file exists there is nothing to print yet; it appears with the first entry.
  catch_stop_signals();
  long offset = 0;
  while (!stop_requested()) {
    offset = copy_from(file, offset);
    usleep(kPollInterval);  // a stop signal cuts it short
  }
  return kExitDone;
}

}  // namespace serlink_tool
