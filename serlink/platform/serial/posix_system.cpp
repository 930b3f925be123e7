// SPDX-License-Identifier: MIT
#include "platform/serial/posix_system.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace serlink::posix {
namespace {

// Each entry forwards to the system function of the same name with its arguments unchanged; the
// ioctl entry hands the integer on as the kernel's untyped third argument.
const SystemCalls kReal = {
    [](const char* path, int flags) { return ::open(path, flags); },
    [](int fd) { return ::close(fd); },
    [](int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); },
    [](int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); },
    [](int fd, unsigned long request, std::uintptr_t argument) {
      return ::ioctl(fd, request, argument);
    },
    [](int fd) { return ::tcdrain(fd); },
    [](int fd, struct stat* status) { return ::fstat(fd, status); },
};

// The table the layer calls starts as a copy of kReal; tests overwrite members here through sys()
// and copy kReal back from real_system_calls().
SystemCalls g_calls = kReal;

}  // namespace

SystemCalls& sys() { return g_calls; }
const SystemCalls& real_system_calls() { return kReal; }

}  // namespace serlink::posix
