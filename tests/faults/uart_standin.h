// SPDX-License-Identifier: MIT
// A stand-in at the system-call level for the POSIX serial layer: it replaces the layer's system
// call table (platform/serial/posix_system.h) so that a pseudo-terminal behaves like a UART or a USB
// adapter in the ways a pty cannot: an output queue that TIOCOUTQ counts and tcdrain waits for, a
// drain that never ends or ends late, a close that waits for output as the kernel's does, EINTR,
// short writes, EIO in the middle of a transfer, the driver's serial flags and the console list.
// Every byte still goes through the pty, so the far end sees what the layer sent.
// Paths under /dev/ttyS never reach the system: the stand-in records them and fails with ENOENT.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/serial/posix_system.h"

namespace serlink_test {

class UartStandIn {
 public:
  enum class Drain {
    AtOnce,  // bytes leave as they are written; tcdrain returns at once
    Held,    // flow control holds the line: TIOCOUTQ counts the bytes, tcdrain waits until a
             // flush or release() empties the queue
    Never,   // a USB adapter's FIFO held by CTS: TIOCOUTQ reads 0, tcdrain never returns, and a
             // flush does not help
    Late,    // tcdrain returns drain_ms after it was called
  };

  UartStandIn();   // installs itself in the layer's table
  ~UartStandIn();  // puts the real calls back
  UartStandIn(const UartStandIn&) = delete;
  UartStandIn& operator=(const UartStandIn&) = delete;

  std::atomic<Drain> drain{Drain::AtOnce};
  std::atomic<int> drain_ms{0};
  // The close of a device with output left waits for it, as the kernel does (up to 30 s), until
  // cancelled. With Drain::Never every close has output left.
  std::atomic<bool> close_waits_for_output{true};
  std::atomic<int> eintr_every{0};        // every n-th call fails with EINTR first (0: none)
  std::atomic<int> max_write{0};          // a write takes at most this many bytes (0: all)
  std::atomic<long> eio_after_bytes{-1};  // writes fail with EIO once this many went (-1: never)
  std::atomic<bool> read_eio{false};      // reads fail with EIO
  // A read that reached the device takes this long first: a reader the scheduler left waiting.
  std::atomic<int> read_stall_ms{0};
  std::atomic<int> serial_flags{0};       // what TIOCGSERIAL reports and TIOCSSERIAL keeps
  std::string console_list = "tty0\n";    // the contents of the kernel's console list

  // Empties the held queue, as the far end raising CTS would.
  void release();
  int queued() const { return queued_.load(); }
  bool opened(const std::string& path) const;  // whether the layer tried to open path
  long written() const { return written_.load(); }

 private:
  friend struct StandInCalls;
  bool device(int fd) const;
  bool interrupt_now();
  int fake_ioctl(int fd, unsigned long request, std::uintptr_t argument);

  const serlink::posix::SystemCalls saved_;
  mutable std::mutex mutex_;
  std::set<int> devices_;
  std::vector<std::string> opened_;
  std::atomic<int> queued_{0};
  std::atomic<long> written_{0};
  std::atomic<int> calls_{0};
};

}  // namespace serlink_test
