// SPDX-License-Identifier: MIT
// The traffic log's file and clock services on Windows: paths are used as they stand.
#include "platform/files/files.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace serlink::files {
namespace {

std::atomic<DateSource> g_date_source{nullptr};

HANDLE handle_of(const AppendFile& file) {
  return reinterpret_cast<HANDLE>(file.handle);
}

}  // namespace

Date local_date() {
  if (DateSource source = g_date_source.load()) return source();
  SYSTEMTIME now;
  GetLocalTime(&now);
  return Date{now.wYear, now.wMonth, now.wDay};
}

void set_date_source(DateSource source) { g_date_source.store(source); }

bool make_directory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

bool open_append(const char* path, AppendFile& file) {
  file = AppendFile{};
  // Append-only access makes the system put every write at the end of the file in one step. The C
  // runtime's append mode seeks to the end and then writes, so two processes could write their
  // lines over each other.
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  file.handle = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool append_line(AppendFile& file, const char* text, std::size_t length) {
  if (file.handle == -1 || length > kMaxLineLength) {
    file.failed = true;
    return false;
  }
  // Binary: the line end is written here, so the file is the same byte for byte on every system.
  char line[kMaxLineLength + 2];
  std::memcpy(line, text, length);
  line[length] = '\r';
  line[length + 1] = '\n';
  const DWORD size = static_cast<DWORD>(length + 2);
  DWORD written = 0;
  if (!WriteFile(handle_of(file), line, size, &written, nullptr) || written != size) {
    file.failed = true;
    return false;
  }
  return true;
}

int close(AppendFile& file) {
  if (file.handle == -1) return -1;
  const BOOL closed = CloseHandle(handle_of(file));
  file.handle = -1;
  return closed && !file.failed ? 0 : -1;
}

}  // namespace serlink::files
