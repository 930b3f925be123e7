// SPDX-License-Identifier: MIT
// The library's per-port state: one entry per port number 0 to 200, in static storage, all zero
// when the library is loaded. Only the library's source units include this header.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/serial/serial.h"

namespace serlink {

constexpr int kPortCount = 201;

// The open flag, 0 or 1. It is the one member another thread reads while a call on the same port
// runs: COM_Close may run while WaitRxEvent or a read is blocked on another thread, and the
// blocked call reads the flag before it touches the handle. Setting it publishes the handle
// stored before it; copying an entry copies the value.
class OpenFlag {
 public:
  constexpr OpenFlag() noexcept = default;
  OpenFlag(const OpenFlag& other) noexcept : value_(other.value_.load(std::memory_order_relaxed)) {}
  OpenFlag& operator=(const OpenFlag& other) noexcept {
    value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_release);
    return *this;
  }
  OpenFlag& operator=(std::uint8_t value) noexcept {
    value_.store(value, std::memory_order_release);
    return *this;
  }
  operator std::uint8_t() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint8_t> value_{0};
};

struct PortEntry {
  OpenFlag open;
  os::HANDLE handle;           // last CreateFileA result; meaningful while open == 1
  os::OVERLAPPED write_ov;     // hEvent: the port's write event
  os::OVERLAPPED read_ov;      // hEvent: the port's read event
  os::COMMTIMEOUTS applied;    // time-outs the library applies
  os::COMMTIMEOUTS saved;      // the device's time-outs, restored at close
  os::DCB dcb;                 // comm state read from and applied to the device
  std::int32_t baud_rate;      // line settings, stored as given
  std::int32_t data_bits;
  char parity;
  std::uint8_t stop_bits;
  std::int32_t read_timeout;
  std::uint8_t debug_flag;     // traffic log switch, 0 or 1
};

// Every caller-supplied port number goes through here: a number outside the table gives nullptr
// and is then treated as a port that is not open.
PortEntry* port_entry(std::int32_t port);

// Runs the body of an exported call: an exception (the platform layer out of memory) becomes the
// call's failure result, as nothing may unwind through the C interface.
template <typename R, typename F>
R guarded(R on_failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return on_failure;
  }
}

}  // namespace serlink
