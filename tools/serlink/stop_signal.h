// SPDX-License-Identifier: MIT
// Ctrl-C, SIGTERM and SIGHUP ask a running subcommand to end; it looks between its waits, which
// the signal cuts short.
#pragma once

namespace serlink_tool {

void catch_stop_signals();
bool stop_requested();

}  // namespace serlink_tool
