// Handles of the POSIX serial layer. A handle is (generation << 16) | fd, so it is never 0 or
// INVALID_HANDLE_VALUE, a caller can take the fd from its low 16 bits, and a handle that was
// closed stays invalid even after the kernel hands its fd number out again.
#pragma once

#include <asm/termbits.h>
#include <linux/serial.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/win32_api.h"

namespace serlink::posix {

enum class Kind { Device, Event };

// What one open handle holds. The fd is closed when the last reference goes, so a call still
// running on another thread never sees its fd number reused.
struct Record {
  Kind kind = Kind::Device;
  int fd = -1;
  int wake_fd = -1;  // eventfd: SetCommMask and CloseHandle poke it to end a WaitCommEvent
  std::uint32_t handle = 0;

  std::mutex mutex;  // guards the members below
  COMMTIMEOUTS timeouts{};
  DWORD mask = 0;
  DCB dcb{};         // the members termios cannot hold
  bool closed = false;
  // Line-error counters (TIOCGICOUNT) as the last ClearCommError saw them; errors are reported
  // from the handle's first ClearCommError on. Drivers that keep none (pseudo-terminals) say so
  // once and are not asked again.
  serial_icounter_struct icount{};
  bool icount_taken = false;
  bool icount_unsupported = false;
  // 1 when the device queues output of its own, 0 when not (a pseudo-terminal: its writes land in
  // the peer's input at once); -1 until first asked.
  std::atomic<int> output_queue{-1};

  ~Record();
};

std::shared_ptr<Record> lookup(HANDLE h, Kind kind);

// Like lookup(), but sets ERROR_INVALID_HANDLE when the handle is not a live one of that kind.
std::shared_ptr<Record> device_or_fail(HANDLE h);

void set_last_error(DWORD error);
DWORD error_from_errno(int err);

bool get_termios(int fd, termios2& t);
bool put_termios(int fd, const termios2& t);

// Wakes a WaitCommEvent in progress on the record.
void wake(const Record& r);

}  // namespace serlink::posix
