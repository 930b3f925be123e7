// SPDX-License-Identifier: MIT
// The listing of `serlink ports`: the COM numbers that name a device, then the serial devices no
// COM number names, each with what the device is and who holds it.
#pragma once

#include <filesystem>
#include <string>

#include "system_view.h"

namespace serlink_tool {

// COM1 to COM200 as the library would map them: the prefix's entries, and /dev/ttyS<n-1> for the
// numbers without one where the kernel found a UART.
std::string port_listing(const SystemView& system, const std::filesystem::path& prefix);

// "ftdi_sio, USB 0403:6001, serial A50285BI, by-id usb-FTDI_...", "pseudo-terminal", "missing".
std::string device_description(const DeviceInfo& info);

}  // namespace serlink_tool
