// SPDX-License-Identifier: MIT
// The subcommands. Each prints what it was asked for on stdout and its error, one line, on
// stderr, and returns the exit code.
#pragma once

#include <string>

#include "options.h"

namespace serlink_tool {

int execute(const PortsCommand& c);
int execute(const MapCommand& c);
int execute(const UnmapCommand& c);
int execute(const SendCommand& c);
int execute(const ListenCommand& c);
int execute(const VirtualCommand& c);
int execute(const CrcCommand& c);
int execute(const LogCommand& c);

inline int execute(const Command& command) {
  return std::visit([](const auto& c) { return execute(c); }, command);
}

// Prints "serlink: message" on stderr; returns kExitFailed.
int fail(const std::string& message);

}  // namespace serlink_tool
