// SPDX-License-Identifier: MIT
// The system calls the POSIX serial layer makes on a device, through one table. The layer calls
// them as sys().name; tests replace members to play what a pseudo-terminal cannot (a UART's output
// queue, a drain that never ends, EIO in the middle of a transfer) and put the table back after.
// Replace members only while no call of the layer runs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace serlink::posix {

struct SystemCalls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, std::size_t count);
  ssize_t (*write)(int fd, const void* buffer, std::size_t count);
  // The argument as the kernel takes it: a pointer, or a plain value (TCFLSH, TCSBRK).
  int (*ioctl)(int fd, unsigned long request, std::uintptr_t argument);
  int (*tcdrain)(int fd);  // a cancellation point (posix_bounded.h relies on it)
  int (*fstat)(int fd, struct stat* status);
};

SystemCalls& sys();

// The table of the real calls, for a test to restore or to fall back on.
const SystemCalls& real_system_calls();

inline int sys_ioctl(int fd, unsigned long request, void* argument) {
  return sys().ioctl(fd, request, reinterpret_cast<std::uintptr_t>(argument));
}
inline int sys_ioctl_value(int fd, unsigned long request, int value) {
  return sys().ioctl(fd, request, static_cast<std::uintptr_t>(value));
}

}  // namespace serlink::posix
