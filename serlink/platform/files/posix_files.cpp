// SPDX-License-Identifier: MIT
// The traffic log's file and clock services on Linux: drive C: is $SERLINK_PREFIX/drive_c.
#include "platform/files/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace serlink::files {
namespace {

std::atomic<DateSource> g_date_source{nullptr};

bool append(char* out, std::size_t room, std::size_t& used, const char* s, std::size_t n) {
  if (n >= room - used) return false;
  std::memcpy(out + used, s, n);
  used += n;
  out[used] = '\0';
  return true;
}

// prefix/drive_c into out; false when it does not fit.
bool drive_dir(char* out, std::size_t room, std::size_t& used) {
  if (!posix::prefix_dir(out, room)) return false;
  used = std::strlen(out);
  return append(out, room, used, "/drive_c", 8);
}

// "C:\a\b" to prefix/drive_c/a/b. Only plain names are taken: no other drive, no relative or
// device path, no empty, "." or ".." component and no '/', so nothing can reach outside the drive.
bool map_path(const char* path, char* out, std::size_t room) {
  if (path == nullptr || (path[0] != 'C' && path[0] != 'c') || path[1] != ':' || path[2] != '\\') {
    return false;
  }
  std::size_t used = 0;
  if (!drive_dir(out, room, used)) return false;
  const char* p = path + 2;
  while (*p == '\\') {
    const char* name = p + 1;
    const char* end = name;
    while (*end != '\0' && *end != '\\') {
      if (*end == '/') return false;
      ++end;
    }
    const std::size_t n = static_cast<std::size_t>(end - name);
    if (n == 0 || (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) {
      return false;
    }
    if (!append(out, room, used, "/", 1) || !append(out, room, used, name, n)) return false;
    p = end;
  }
  return *p == '\0';
}

// write() that fails with EPIPE instead of raising SIGPIPE, which would end the program: a log
// file replaced by a FIFO whose reader went away. SIGPIPE is held back on this thread for the
// write, and one that the write raised is taken before it is let through again.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t length) {
  sigset_t pipe_only, before, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  ssize_t n;
  do n = write(fd, data, length);
  while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return n;
}

// The prefix and its drive directory spring into being with the first use, like the drive.
void make_drive() {
  char dir[PATH_MAX];
  std::size_t used = 0;
  if (!drive_dir(dir, sizeof dir, used)) return;
  dir[used - 8] = '\0';
  mkdir(dir, 0777);
  dir[used - 8] = '/';
  mkdir(dir, 0777);
}

}  // namespace

Date local_date() {
  if (DateSource source = g_date_source.load()) return source();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return Date{1970, 1, 1};
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

void set_date_source(DateSource source) { g_date_source.store(source); }

bool make_directory(const char* path) {
  char mapped[PATH_MAX];
  if (!map_path(path, mapped, sizeof mapped)) return false;
  make_drive();
  return mkdir(mapped, 0777) == 0;
}

bool open_append(const char* path, AppendFile& file) {
  file = AppendFile{};
  char mapped[PATH_MAX];
  if (!map_path(path, mapped, sizeof mapped)) return false;
  make_drive();
  // O_NONBLOCK: a FIFO put in the file's place fails the open instead of hanging it.
  int fd;
  do {
    fd = open(mapped, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  file.handle = fd;
  return true;
}

bool append_line(AppendFile& file, const char* text, std::size_t length) {
  if (file.handle < 0 || length > kMaxLineLength) {
    file.failed = true;
    return false;
  }
  // One write of the whole line: O_APPEND places it at the end in one step. Finishing a short
  // write with a second one would let another writer's line in between, so it counts as failed.
  char line[kMaxLineLength + 2];
  std::memcpy(line, text, length);
  line[length] = '\r';
  line[length + 1] = '\n';
  const ssize_t n = write_without_sigpipe(static_cast<int>(file.handle), line, length + 2);
  if (n != static_cast<ssize_t>(length + 2)) {
    file.failed = true;
    return false;
  }
  return true;
}

int close(AppendFile& file) {
  if (file.handle < 0) return -1;
  const int r = ::close(static_cast<int>(file.handle));
  file.handle = -1;
  return r == 0 && !file.failed ? 0 : -1;
}

}  // namespace serlink::files
