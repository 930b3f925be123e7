// SPDX-License-Identifier: MIT
// The file and clock services of the traffic log. Paths are Windows paths on drive C:
// ("C:\dir\name"): on Windows they are used as they stand; on Linux drive C: is the directory
// $SERLINK_PREFIX/drive_c and nothing but a plain C: path is accepted. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace serlink::files {

struct Date {
  int year;   // e.g. 2002
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// Today's date by the local clock (or the test clock, below).
Date local_date();

// Tests only: a clock to read the date from instead of the system's; nullptr restores the system's.
using DateSource = Date (*)();
void set_date_source(DateSource source);

// Creates one directory. On Linux the drive directory (and the prefix) is created first when
// missing. False when the directory was not created, also when it exists already.
bool make_directory(const char* path);

// A file open for appending. Every line reaches the file with one write at its end, so lines from
// several threads or processes never interleave inside a line.
struct AppendFile {
  std::intptr_t handle = -1;  // fd on Linux, HANDLE on Windows
  bool failed = false;        // some line did not reach the file whole
};

// The longest line append_line takes, without its line end.
constexpr std::size_t kMaxLineLength = 4094;

// Opens (creating it when missing) the file for appending; false when it cannot be opened.
bool open_append(const char* path, AppendFile& file);

// Appends text and CR LF as one write; false (and the file marked failed) when the line did not
// reach the file whole or is longer than kMaxLineLength.
bool append_line(AppendFile& file, const char* text, std::size_t length);

// Closes the file: 0 when every line reached it and it closed cleanly, -1 otherwise.
int close(AppendFile& file);

}  // namespace serlink::files

// posix::prefix_dir, the root of what the Linux layers map Windows names to.
#include "platform/prefix.h"
