// SPDX-License-Identifier: MIT
// The client side of the test bed's control line to its far-end peer (tests/vm/peer.cpp lists
// the requests): one request line out, one answer line back. The line is a terminal device on
// Linux (raw 8N1 at 115200, no flow control), a COM port on Windows, or a socket standing in for
// it in the peer's own tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hex.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace serlink_test {

// Bytes go in requests and answers as two lowercase hexadecimal digits a byte (hex.h).

class ControlLine {
 public:
  // Opens the line: a terminal device, or on Windows a COM port name ("COM3"). Throws when it
  // cannot be opened.
  explicit ControlLine(const std::string& path);
#ifndef _WIN32
  // A descriptor opened elsewhere (a socket), used as it is and left open.
  struct Borrowed {
    int fd;
  };
  explicit ControlLine(Borrowed line);
#endif
  ~ControlLine();
  ControlLine(const ControlLine&) = delete;
  ControlLine& operator=(const ControlLine&) = delete;

  // Sends request and a newline and returns the next answer line, without its line end; nullopt
  // when no whole line came within timeout. What came after that line is kept for the next ask.
  // Throws when the line fails or closes.
  std::optional<std::string> ask(const std::string& request, std::chrono::milliseconds timeout);

  // Text as it stands, with no answer awaited (a bare "\n" ends noise left on the line).
  void write(const std::string& text);

  // Drops a partial line kept from an earlier ask, as noise from before the peer listened.
  void forget_partial() { pending_.clear(); }

 private:
  // Up to room bytes of what arrives first within timeout; 0 when nothing came.
  std::size_t read_some(char* buffer, std::size_t room, std::chrono::milliseconds timeout);

#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
  bool owned_ = true;
#endif
  std::string pending_;  // received, not yet handed out as an answer
};

}  // namespace serlink_test
