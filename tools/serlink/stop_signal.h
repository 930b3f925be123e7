// SPDX-License-Identifier: MIT
// Ctrl-C, SIGTERM, SIGHUP and the other signals that would end the program (SIGQUIT, SIGALRM,
// SIGUSR1, SIGUSR2) ask a running subcommand to end; it looks between its waits, which
// the signal cuts short.
#pragma once

namespace serlink_tool {

void catch_stop_signals();
bool stop_requested();

}  // namespace serlink_tool
