// SPDX-License-Identifier: MIT
// What the system says about terminal devices, read from /sys, /dev and /proc below a root
// directory (the real "/", or a fake tree in tests). No device is opened.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace serlink_tool {

enum class DeviceKind {
  Missing,         // nothing at that path
  NotTerminal,     // something that is no terminal device
  NoUart,          // a serial port number the kernel found no UART behind
  Console,         // a terminal that is no serial port: /dev/tty, /dev/console, /dev/ttyN, /dev/ptmx
  PseudoTerminal,
  Terminal,        // a terminal device of the tty class: a UART, a USB adapter, a console
};

struct DeviceInfo {
  DeviceKind kind = DeviceKind::Missing;
  std::string path;        // as the system names it, with every link followed: /dev/ttyUSB0
  std::string driver;      // ftdi_sio, serial8250, serial, cdc_acm
  std::string uart;        // 16550A, for the UARTs that tell their type
  std::string usb_id;      // vendor:product, 0403:6001
  std::string usb_serial;  // the adapter's serial number
  std::string by_id;       // its name in /dev/serial/by-id
};

// A process that has the device open; locked when it holds the flock the library takes on an
// open port (a second open then fails).
struct Holder {
  int pid = 0;
  std::string program;
  bool locked = false;
};

class SystemView {
 public:
  explicit SystemView(std::filesystem::path root) : root_(std::move(root)) {}

  // Follows every link in path, as the system would, inside the root. Both are the system's
  // names: "/dev/serial/by-id/usb-X" gives "/dev/ttyUSB0".
  std::string resolve(const std::string& path) const;

  DeviceInfo describe(const std::string& path) const;

  // The serial devices there are: terminal devices with hardware behind them (no consoles, no
  // serial port numbers without a UART), in natural order (/dev/ttyS2 before /dev/ttyS10).
  std::vector<std::string> serial_devices() const;

  // The processes that have device (a resolved path) open, by process id, as far as /proc shows
  // them to this user.
  std::vector<Holder> holders(const std::string& device) const;

  // The session leader (or, when it does not show, another process of the session) whose
  // controlling terminal device (a resolved path) is; pid 0 when it is no session's terminal.
  Holder session_of(const std::string& device) const;

  // The file standing for the system's path below the root.
  std::filesystem::path on_disk(const std::string& path) const;

 private:
  void describe_hardware(const std::string& name, DeviceInfo& info) const;
  std::string by_id_name(const std::string& device) const;
  bool no_uart(const std::string& name) const;

  std::filesystem::path root_;
};

}  // namespace serlink_tool
