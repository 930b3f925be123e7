// SPDX-License-Identifier: MIT
#include "faults/uart_standin.h"

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/console.h"

namespace serlink_test {
namespace {

UartStandIn* g_active = nullptr;
const serlink::posix::SystemCalls& real() { return serlink::posix::real_system_calls(); }

// A wait that only cancellation ends, as the kernel's waits end only for a signal. poll() is a
// cancellation point.
void wait_for_ever() {
  // poll with no descriptors only sleeps 5 ms; the loop has no exit, so only cancellation at poll
  // ends it.
  for (;;) poll(nullptr, 0, 5);
}

}  // namespace

// Each call answers in place of one entry in the layer's table; descriptors not recorded as
// devices go straight to the real call.
struct StandInCalls {
  static int open(const char* path, int flags) {
    UartStandIn& s = *g_active;
    {
      std::lock_guard lock(s.mutex_);
      // Recorded before any decision, so opened() also sees paths that are then refused.
      s.opened_.emplace_back(path);
    }
    if (std::strcmp(path, serlink::posix::kConsoleList) == 0) {
      // The console list comes from an anonymous in-memory file holding console_list, rewound so
      // the layer reads it from the start.
      const int fd = memfd_create("console-list", MFD_CLOEXEC);
      [[maybe_unused]] ssize_t n = ::write(fd, s.console_list.data(), s.console_list.size());
      lseek(fd, 0, SEEK_SET);
      return fd;
    }
    // 9 is the length of "/dev/ttyS", so every path under it fails here without touching the
    // system.
    if (std::strncmp(path, "/dev/ttyS", 9) == 0) {
      errno = ENOENT;
      return -1;
    }
    const int fd = real().open(path, flags);
    if (fd >= 0) {
      std::lock_guard lock(s.mutex_);
      // Only descriptors from successful real opens become devices, and only they get the injected
      // faults.
      s.devices_.insert(fd);
    }
    return fd;
  }

  static int close(int fd) {
    UartStandIn& s = *g_active;
    bool device;
    {
      std::lock_guard lock(s.mutex_);
      // Erased before the real close, so a number the kernel hands out again afterwards starts out
      // as a new descriptor.
      device = s.devices_.erase(fd) != 0;
    }
    const int rc = real().close(fd);
    // The descriptor is gone before the kernel waits for the output, as on Linux.
    if (device && s.close_waits_for_output &&
        (s.queued_ > 0 || s.drain == UartStandIn::Drain::Never)) {
      wait_for_ever();
    }
    return rc;
  }

  static ssize_t read(int fd, void* buffer, std::size_t count) {
    UartStandIn& s = *g_active;
    if (s.device(fd)) {
      if (s.interrupt_now()) return -1;
      if (s.read_eio) {
        errno = EIO;
        return -1;
      }
      if (const int ms = s.read_stall_ms.load(); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
    return real().read(fd, buffer, count);
  }

  static ssize_t write(int fd, const void* buffer, std::size_t count) {
    UartStandIn& s = *g_active;
    if (!s.device(fd)) return real().write(fd, buffer, count);
    if (s.interrupt_now()) return -1;
    // With max_write 7, a 4096-byte write passes 7 bytes, so the layer must loop over short
    // writes.
    if (s.max_write > 0) count = std::min<std::size_t>(count, static_cast<std::size_t>(s.max_write));
    const long limit = s.eio_after_bytes;
    if (limit >= 0) {
      // With eio_after_bytes = written + 100, a 4096-byte write sends 100 bytes and the next write
      // fails with EIO.
      const long left = limit - s.written_;
      if (left <= 0) {
        errno = EIO;
        return -1;
      }
      count = std::min<std::size_t>(count, static_cast<std::size_t>(left));
    }
    const ssize_t n = real().write(fd, buffer, count);
    if (n > 0) {
      s.written_ += n;
      // Only Held counts bytes as queued; in the other modes TIOCOUTQ reads 0.
      if (s.drain == UartStandIn::Drain::Held) s.queued_ += static_cast<int>(n);
    }
    return n;
  }

  static int ioctl(int fd, unsigned long request, std::uintptr_t argument) {
    UartStandIn& s = *g_active;
    if (!s.device(fd)) return real().ioctl(fd, request, argument);
    if (s.interrupt_now()) return -1;
    return s.fake_ioctl(fd, request, argument);
  }

  static int tcdrain(int fd) {
    UartStandIn& s = *g_active;
    if (!s.device(fd)) return real().tcdrain(fd);
    if (s.interrupt_now()) return -1;
    switch (s.drain.load()) {
      case UartStandIn::Drain::AtOnce:
        return 0;
      case UartStandIn::Drain::Held:
        while (s.queued_ > 0) poll(nullptr, 0, 1);
        return 0;
      case UartStandIn::Drain::Never:
        wait_for_ever();
        return 0;
      case UartStandIn::Drain::Late: {
        // drain_ms split into seconds and nanoseconds: 300 gives {0, 300000000}, 4000 gives {4,
        // 0}.
        const timespec t{s.drain_ms / 1000, (s.drain_ms % 1000) * 1'000'000L};
        nanosleep(&t, nullptr);  // a cancellation point
        return 0;
      }
    }
    return 0;
  }

  // A UART's node (major 4), so the layer treats the pty as a device with an output queue.
  static int fstat(int fd, struct stat* status) {
    UartStandIn& s = *g_active;
    const int rc = real().fstat(fd, status);
    if (rc == 0 && s.device(fd)) status->st_rdev = makedev(4, 70);
    return rc;
  }
};

// The layer's table is copied before it is replaced, so the destructor can put it back.
UartStandIn::UartStandIn() : saved_(serlink::posix::sys()) {
  g_active = this;
  serlink::posix::sys() = {StandInCalls::open,  StandInCalls::close,   StandInCalls::read,
                           StandInCalls::write, StandInCalls::ioctl,   StandInCalls::tcdrain,
                           StandInCalls::fstat};
}

UartStandIn::~UartStandIn() {
  serlink::posix::sys() = saved_;
  g_active = nullptr;
}

void UartStandIn::release() { queued_ = 0; }

bool UartStandIn::opened(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return std::find(opened_.begin(), opened_.end(), path) != opened_.end();
}

bool UartStandIn::device(int fd) const {
  std::lock_guard lock(mutex_);
  return devices_.count(fd) != 0;
}

bool UartStandIn::interrupt_now() {
  const int every = eintr_every;
  // One counter serves read, write, ioctl and tcdrain on devices: with every = 2, the 2nd, 4th and
  // each later even call fails.
  if (every <= 0 || ++calls_ % every != 0) return false;
  errno = EINTR;
  return true;
}

int UartStandIn::fake_ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  auto* arg = reinterpret_cast<void*>(argument);
  switch (request) {
    case TIOCOUTQ:
      *static_cast<int*>(arg) = queued_;
      return 0;
    case TCFLSH:
      // Output and combined flushes empty the queue; only the input flush ever reaches the pty.
      if (argument == TCOFLUSH || argument == TCIOFLUSH) queued_ = 0;
      if (argument == TCOFLUSH) return 0;  // the pty's own output flush would eat the far end's input
      return real().ioctl(fd, TCFLSH, TCIFLUSH);
    case TIOCGSERIAL: {
      serial_struct ss{};
      ss.type = PORT_16550A;
      ss.flags = serial_flags;
      // Reports a 16550A with the current flags; TIOCSSERIAL keeps only the flags from what it is
      // given.
      std::memcpy(arg, &ss, sizeof ss);
      return 0;
    }
    case TIOCSSERIAL: {
      serial_struct ss{};
      std::memcpy(&ss, arg, sizeof ss);
      serial_flags = ss.flags;
      return 0;
    }
    default:
      return real().ioctl(fd, request, argument);
  }
}

}  // namespace serlink_test
