// SPDX-License-Identifier: MIT
// A port opened through the library for one subcommand, closed again when the session ends; what
// to tell the user when it could not be opened; and its transfers, logged to the port's traffic
// log when asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "options.h"
#include "paths.h"
#include "system_view.h"

namespace serlink_tool {

using Clock = std::chrono::steady_clock;

class PortSession {
 public:
  PortSession() = default;
  ~PortSession();
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  // Prepares and opens the port with the line settings, waiting for a missing device as long as
  // options.wait says. An empty string when open, else the cause, one line ("COM3: /dev/ttyUSB0
  // is in use by logger (pid 1234)"). A device path is opened through a private prefix of its
  // own, as the COM number that names it in the user's prefix, or as COM200 when none does.
  std::string open(const PortRef& port, const LineSettings& line, const OpenOptions& options);
  // Closes the port and opens it again as before, waiting until the device is back, a stop
  // signal comes, or `until` passes; empty when open again.
  std::string reopen(Clock::time_point until = Clock::time_point::max());
  void close();

  // "COM3: ", or "/dev/ttyUSB0: ", to start messages.
  std::string label() const;
  int port() const { return number_; }
  // The device's file descriptor, for waiting on it; the library owns it.
  int descriptor() const;

  // Writes bytes in steps that each end, within the library's write time-out, by the deadline;
  // an empty string when all went out, else the cause.
  std::string write(std::span<const std::uint8_t> bytes,
                    std::optional<Clock::time_point> deadline = std::nullopt);

  enum class Wait { Ready, Quiet, Gone, Interrupted };
  // Waits up to `wait` for received bytes.
  Wait wait_for_input(Clock::duration wait) const;
  // Reads what waits in the receive queue, at most room bytes; 0 when nothing waits; -1 when the
  // read failed.
  long read_queued(std::uint8_t* buffer, std::size_t room);

 private:
  std::string open_once(const PortRef& port);
  void log(int direction, bool ok, std::span<const std::uint8_t> bytes) const;

  PortRef ref_;
  LineSettings line_;
  OpenOptions options_;
  int number_ = 0;  // open when not 0
};

// Why COMn (or the device path, when given) did not open, from what the system shows of its
// device after the failed open.
std::string open_failure(int port, const std::filesystem::path& prefix, const SystemView& system);
std::string open_failure(const std::string& label, const PortDevice& device, int port,
                         const SystemView& system);

// Why the port's device must not be opened at all, before trying: it is a console or the
// terminal of a session. Empty when it may be.
std::string open_refusal(const std::string& label, const PortDevice& device, int port,
                         const SystemView& system);

// The COM number a device path is opened and logged as.
int device_port_number(const std::filesystem::path& prefix, const std::string& device,
                       const SystemView& system);

}  // namespace serlink_tool
