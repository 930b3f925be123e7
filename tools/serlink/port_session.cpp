// SPDX-License-Identifier: MIT
#include "port_session.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>

#include "paths.h"
#include "serlink.h"

namespace serlink_tool {
namespace {

std::uint8_t stop_bits_value(StopBits stop) {
  // The library takes every value but 1 and 2 as one and a half.
  return stop == StopBits::One ? 1 : stop == StopBits::Two ? 2 : 15;
}

std::string com(int port) { return "COM" + std::to_string(port) + ": "; }

std::string holder_text(const Holder& h) {
  return h.program + " (pid " + std::to_string(h.pid) + ")";
}

// The device is there and a terminal: someone holds it, or we may not open it.
std::string busy_or_denied(int port, const DeviceInfo& info, const SystemView& system) {
  const std::vector<Holder> holders = system.holders(info.path);
  for (const Holder& h : holders) {
    if (h.locked) return com(port) + info.path + " is in use by " + holder_text(h);
  }
  if (access(system.on_disk(info.path).c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
    return com(port) + "no permission to open " + info.path;
  }
  // Held without the library's lock: by a program that asked for the device exclusively.
  if (!holders.empty()) return com(port) + info.path + " is in use, open in " + holder_text(holders[0]);
  return com(port) + info.path + " could not be opened and set up";
}

}  // namespace

PortSession::~PortSession() {
  if (port_ != 0) COM_Close(port_);
}

std::string PortSession::open(int port, const LineSettings& line) {
  DCB_Clear(port);
  COM_Initialize(port, line.baud, line.data_bits, line.parity, stop_bits_value(line.stop),
                 line.read_timeout_ms);
  const std::int32_t result = COM_Open(port);
  if (result == 1) {
    port_ = port;
    return "";
  }
  // A half-open port holds its device: release it before looking at who holds the device.
  if (IsOpened(port)) COM_Close(port);
  const SystemView system(system_root());
  if (result == -1) {
    const std::string device = system.resolve(port_device(prefix_dir(), port).device);
    return com(port) + device + " refused the line settings " + describe(line);
  }
  return open_failure(port, prefix_dir(), system);
}

int PortSession::descriptor() const { return static_cast<int>(GetCommHandle(port_) & 0xFFFF); }

std::string open_failure(int port, const std::filesystem::path& prefix, const SystemView& system) {
  const PortDevice device = port_device(prefix, port);
  const DeviceInfo info = system.describe(device.device);
  const std::string hint =
      device.mapped ? "" : " (not mapped; serlink map " + std::to_string(port) + " DEVICE maps it)";
  switch (info.kind) {
    case DeviceKind::Missing:
      return com(port) + info.path + " does not exist" + hint;
    case DeviceKind::NotTerminal:
      return com(port) + info.path + " is not a terminal device";
    case DeviceKind::NoUart:
      return com(port) + info.path + " has no UART behind it" + hint;
    case DeviceKind::PseudoTerminal:
    case DeviceKind::Terminal:
      break;
  }
  return busy_or_denied(port, info, system);
}

}  // namespace serlink_tool
