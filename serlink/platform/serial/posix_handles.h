// SPDX-License-Identifier: MIT
// Handles of the POSIX serial layer. A handle is (generation << 16) | fd, so it is never 0 or
// INVALID_HANDLE_VALUE, a caller can take the fd from its low 16 bits, and a handle that was
// closed stays invalid even after the kernel hands its fd number out again.
#pragma once

#include <asm/termbits.h>
#include <linux/serial.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/serial/serial.h"

namespace serlink::posix {

using namespace serlink::os;  // the layer speaks the platform's names

enum class Kind { Device, Event };

class NetLine;  // posix_network.h

// What one open handle holds. Every call on a device holds a Lease on its record; CloseHandle
// ends the leases' waits and waits (briefly) for them to go before it closes the fd, so a call
// still running never sees its fd number reused. A lease that outlives that wait keeps the fd
// open until it goes (the record's destructor closes it), but the device is unlocked for the next
// opener all the same.
struct Record {
  Kind kind = Kind::Device;
  int fd = -1;
  int wake_fd = -1;  // eventfd: SetCommMask and CloseHandle poke it to end a WaitCommEvent
  int gone_fd = -1;  // eventfd: CloseHandle sets it once and for all; every wait watches it
  std::uint32_t handle = 0;

  std::mutex mutex;  // guards the members below
  std::condition_variable idle;  // signalled when the last lease of a closed record goes
  int leases = 0;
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
  // Counts the purges of the output queue, so that a write whose bytes a purge discarded while
  // it waited for them to drain does not report them as sent.
  std::atomic<unsigned> tx_purges{0};
  // The driver's serial flags before the open switched on low-latency mode, restored at the close;
  // only when the open changed them.
  bool restore_serial_flags = false;
  int serial_flags = 0;
  // A network port: the connection behind fd, a pseudo-terminal slave (posix_network.h). Set
  // before the record is shared, never changed after.
  std::unique_ptr<NetLine> net;

  ~Record();
};

// Registers a record for its fd and returns its handle; nullptr when the fd does not fit a handle.
HANDLE add_record(const std::shared_ptr<Record>& r);
// Takes the record of h out of the table; nullptr when h is none.
std::shared_ptr<Record> remove_record(HANDLE h);

std::shared_ptr<Record> lookup(HANDLE h, Kind kind);

// A counted use of a device record that CloseHandle has not closed yet.
class Lease {
 public:
  Lease() = default;
  // Empty when the record is closed already.
  explicit Lease(std::shared_ptr<Record> r);
  ~Lease();
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return r_ != nullptr; }
  Record* operator->() const { return r_.get(); }
  Record& operator*() const { return *r_; }
  const std::shared_ptr<Record>& record() const { return r_; }

 private:
  void release();
  std::shared_ptr<Record> r_;
};

// A lease on a live device handle; empty, with ERROR_INVALID_HANDLE set, when the handle is not
// one or has been closed.
Lease device_or_fail(HANDLE h);

// A pseudo-terminal slave (Unix98 majors 136-143): no output queue, no line-error counters, and
// always 8 data bits without parity whatever termios asks for.
bool is_pseudo_terminal(int fd);

void set_last_error(DWORD error);
DWORD error_from_errno(int err);

bool get_termios(int fd, termios2& t);
bool put_termios(int fd, const termios2& t);

// Wakes a WaitCommEvent in progress on the record.
void wake(const Record& r);

}  // namespace serlink::posix
