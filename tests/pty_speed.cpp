// SPDX-License-Identifier: MIT
// termios2 clashes with <termios.h>, so the speed read-back lives in a unit of its own.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace serlink_test {

unsigned line_speed(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace serlink_test
