// SPDX-License-Identifier: MIT
#include "commands.h"

#include <cstdio>

namespace serlink_tool {

int fail(const std::string& message) {
  std::fprintf(stderr, "serlink: %s\n", message.c_str());
  return kExitFailed;
}

}  // namespace serlink_tool
