// SPDX-License-Identifier: MIT
// Where things are: the prefix the library maps Windows names into, the COM mappings and the
// traffic log in it, and the directory the tool takes for the system's root.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace serlink_tool {

namespace fs = std::filesystem;

// $SERLINK_PREFIX, or ~/.serlink when it is unset or empty: the library's rule (platform/prefix.h).
fs::path prefix_dir();

// prefix/dosdevices/comN: the entry that makes COMn name a device.
fs::path com_entry(const fs::path& prefix, int port);

// prefix/drive_c/RfDebug/CommDebugYYYYMMDD_NN.TXT, the file DebugFileWrite appends to.
fs::path log_file(const fs::path& prefix, int port, std::chrono::year_month_day day);

std::chrono::year_month_day local_today();

// $SERLINK_SYSTEM_ROOT, or "/": where /sys, /dev and /proc are read from. Tests point it at a
// fake tree; nothing else should set it.
fs::path system_root();

// The device COMn opens, as the system names it: the entry's target when the prefix has an entry
// for the port (the entry itself when it is no link), else /dev/ttyS<n-1>, which the library never
// opens when the kernel lists it as an active console (`console` then).
struct PortDevice {
  bool mapped = false;
  std::string device;  // for a network port its address, rfc2217://HOST:PORT or tcp://HOST:PORT
  bool console = false;
  bool network = false;
};
PortDevice port_device(const fs::path& prefix, int port);

// Whether the kernel lists the tty `name` ("ttyS0") as an active console (read under system_root()).
bool is_active_console(const std::string& name);

}  // namespace serlink_tool
