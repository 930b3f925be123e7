// SPDX-License-Identifier: MIT
// The subcommands. Each prints what it was asked for on stdout and its error, one line, on
// stderr, and returns the exit code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "options.h"

namespace serlink_tool {

int execute(const PortsCommand& c);
int execute(const MapCommand& c);
int execute(const UnmapCommand& c);
int execute(const SendCommand& c);
int execute(const AskCommand& c);
int execute(const ListenCommand& c);
int execute(const TermCommand& c);
int execute(const VirtualCommand& c);
int execute(const CrcCommand& c);
int execute(const LogCommand& c);

inline int execute(const Command& command) {
  return std::visit([](const auto& c) { return execute(c); }, command);
}

// Prints "serlink: message" on stderr; returns kExitFailed.
int fail(const std::string& message);

// Writes to stdout and flushes; false once stdout took not all of it (a full disk, a pipe whose
// reader went away: SIGPIPE is ignored), and from then on.
bool write_out(std::string_view text);
bool write_out(std::span<const std::uint8_t> bytes);
// The failure of stdout as one line on stderr (once); kExitFailed.
int output_failed();
// code, or output_failed() when stdout could not take everything.
int check_output(int code);

}  // namespace serlink_tool
