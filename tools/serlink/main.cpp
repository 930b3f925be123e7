// SPDX-License-Identifier: MIT
// serlink: serial ports by COM number from the command line, through the Serlink library.
#include <cstdio>

#include "commands.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace serlink_tool;
  const Parsed parsed = parse_arguments(argc, argv);
  std::fputs(parsed.output.c_str(), stdout);
  if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
  if (!parsed.command) return parsed.exit_code;
  return execute(*parsed.command);
}
