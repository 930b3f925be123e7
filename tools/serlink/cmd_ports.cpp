// SPDX-License-Identifier: MIT
// serlink ports: which COM number names which device, from sysfs and /proc without opening one.
#include "commands.h"
#include "paths.h"
#include "port_listing.h"

namespace serlink_tool {

int execute(const PortsCommand&) {
  return write_out(port_listing(SystemView(system_root()), prefix_dir())) ? kExitDone
                                                                          : output_failed();
}

}  // namespace serlink_tool
