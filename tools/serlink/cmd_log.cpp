// SPDX-License-Identifier: MIT
// serlink log: a port's traffic log of one day, as DebugFileWrite appended it, and what is
// appended while it is followed, on into the next day's file after midnight.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "paths.h"
#include "port_session.h"
#include "stop_signal.h"

namespace serlink_tool {
namespace {

constexpr useconds_t kPollInterval = 200'000;

struct Copied {
  long offset = 0;
  bool output_ok = true;
};

// Copies the file from offset to stdout. A file that shrank was started afresh, so it is copied
// from its beginning.
Copied copy_from(const fs::path& file, long offset) {
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return {offset, true};
  std::fseek(in, 0, SEEK_END);
  if (std::ftell(in) < offset) offset = 0;
  std::fseek(in, offset, SEEK_SET);
  char buffer[4096];
  std::size_t n;
  bool ok = true;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    ok = write_out(std::string_view(buffer, n));
    offset += static_cast<long>(n);
  }
  std::fclose(in);
  return {offset, ok};
}

std::string date_text(std::chrono::year_month_day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(day.year()), unsigned(day.month()),
                unsigned(day.day()));
  return text;
}

std::chrono::year_month_day next_day(std::chrono::year_month_day day) {
  return std::chrono::sys_days(day) + std::chrono::days(1);
}

}  // namespace

int execute(const LogCommand& c) {
  const fs::path prefix = prefix_dir();
  const int port = c.port.device.empty()
                       ? c.port.number
                       : device_port_number(prefix, c.port.device, SystemView(system_root()));
  auto day = c.date.value_or(local_today());
  std::error_code ec;
  if (!c.follow) {
    const fs::path file = log_file(prefix, port, day);
    if (!fs::is_regular_file(file, ec)) {
      return fail("COM" + std::to_string(port) + " has no traffic log for " + date_text(day) +
                  " (no " + file.string() + ")");
    }
    return copy_from(file, 0).output_ok ? kExitDone : output_failed();
  }
  // Until the file exists there is nothing to print yet; it appears with the first entry. Once
  // the local date has moved past the day, the rest of the day's file is printed and the next
  // day's follows: DebugFileWrite names its file by the date of each entry.
  catch_stop_signals();
  long offset = 0;
  while (!stop_requested()) {
    const bool day_over = std::chrono::sys_days(local_today()) > std::chrono::sys_days(day);
    const Copied copied = copy_from(log_file(prefix, port, day), offset);
    if (!copied.output_ok) return output_failed();
    offset = copied.offset;
    if (day_over) {
      day = next_day(day);
      offset = 0;
      continue;
    }
    usleep(kPollInterval);  // a stop signal cuts it short
  }
  return kExitDone;
}

}  // namespace serlink_tool
