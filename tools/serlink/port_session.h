// SPDX-License-Identifier: MIT
// A port opened through the library for one subcommand, closed again when the session ends; and
// what to tell the user when it could not be opened.
#pragma once

#include <filesystem>
#include <string>

#include "options.h"
#include "system_view.h"

namespace serlink_tool {

class PortSession {
 public:
  PortSession() = default;
  ~PortSession();
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  // Prepares and opens COMn with the line settings. An empty string when open, else the cause,
  // one line ("COM3: /dev/ttyUSB0 is in use by logger (pid 1234)").
  std::string open(int port, const LineSettings& line);

  int port() const { return port_; }
  // The device's file descriptor, for waiting on it; the library owns it.
  int descriptor() const;

 private:
  int port_ = 0;
};

// Why COMn did not open, from what the system shows of its device after the failed open.
std::string open_failure(int port, const std::filesystem::path& prefix, const SystemView& system);

}  // namespace serlink_tool
