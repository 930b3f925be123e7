// SPDX-License-Identifier: MIT
// serlink: serial ports by COM number from the command line, through the Serlink library.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "commands.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace serlink_tool;
  // A reader that went away shows as a failed write, so every command ends in order (a virtual
  // port removes its mapping) instead of dying at the first byte.
  signal(SIGPIPE, SIG_IGN);
  const Parsed parsed = parse_arguments(argc, argv);
  write_out(parsed.output);
  if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
  if (!parsed.command) return check_output(parsed.exit_code);
  try {
    return check_output(execute(*parsed.command));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
