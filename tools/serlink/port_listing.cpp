// SPDX-License-Identifier: MIT
// The listing of serlink ports: which COM number names which device, from sysfs and /proc
// without opening one (port_listing.h).
#include "port_listing.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "net_ports.h"
#include "paths.h"

namespace serlink_tool {
namespace {

constexpr int kLastPort = 200;

struct Row {
  std::string name;  // "COM3", or empty for a device no number names
  DeviceInfo info;
  bool console = false;  // the kernel's active console: never free for a port
  std::string network;   // a network port: its description and state
};

// Only nodes directly under /dev are checked, by their bare name, against the kernel's console
// list.
bool is_console_device(const std::string& path) {
  const fs::path p(path);
  return p.parent_path() == "/dev" && is_active_console(p.filename().string());
}

std::string holders_text(const std::vector<Holder>& holders) {
  // "free" means that no process has the device open at all.
  if (holders.empty()) return "free";
  std::string text;
  for (const Holder& h : holders) {
    if (!text.empty()) text += ", ";
    // A holder with the lock reads "in use by", any other "open in", e.g. "in use by logger (pid
    // 1234), open in cat (pid 99)".
    text += (h.locked ? "in use by " : "open in ") + h.program + " (pid " + std::to_string(h.pid) + ")";
  }
  return text;
}

// Only terminals and pseudo-terminals get a holders column; missing or non-terminal devices have
// nothing to hold.
bool has_state(DeviceKind kind) {
  return kind == DeviceKind::Terminal || kind == DeviceKind::PseudoTerminal;
}

std::vector<Row> com_rows(const SystemView& system, const fs::path& prefix) {
  std::vector<Row> rows;
  // Every number from 1 to kLastPort is looked up, so each listing makes 200 port_device calls.
  for (int n = 1; n <= kLastPort; ++n) {
    const PortDevice device = port_device(prefix, n);
    serlink::posix::NetAddress address;
    // A network port skips system.describe: its row carries the address as path, plus the network
    // text that format_rows prints in place of a description.
    if (device.network && serlink::posix::parse_net_address(device.device, address)) {
      DeviceInfo info;
      info.path = device.device;
      rows.push_back({"COM" + std::to_string(n), std::move(info), false,
                      network_description(address) + "  " + state_text(probe(address))});
      continue;
    }
    DeviceInfo info = system.describe(device.device);
    // A mapped number is listed whatever its device is, even a missing one; an unmapped number
    // only when its /dev/ttyS<n-1> fallback is a terminal with a UART.
    if (device.mapped || info.kind == DeviceKind::Terminal) {
      // device.console covers the unmapped ttyS fallback, and is_console_device covers a mapping
      // whose resolved path is a console.
      const bool console = device.console || is_console_device(info.path);
      rows.push_back({"COM" + std::to_string(n), std::move(info), console, {}});
    }
  }
  return rows;
}

std::vector<Row> unnamed_rows(const SystemView& system, const std::vector<Row>& named) {
  std::set<std::string> taken;
  // The comparison uses the resolved paths from describe, so a device named through a by-id link
  // still counts as taken.
  for (const Row& r : named) taken.insert(r.info.path);
  std::vector<Row> rows;
  for (const std::string& device : system.serial_devices()) {
    if (taken.count(device) == 0) {
      rows.push_back({"", system.describe(device), is_console_device(device), {}});
    }
  }
  return rows;
}

// Name, device and description in columns: "COM3    /dev/ttyUSB0  ftdi_sio, ...  free".
std::string format_rows(const SystemView& system, const std::vector<Row>& rows, std::size_t width) {
  std::string out;
  for (const Row& r : rows) {
    std::string line = r.name;
    // The name is padded to six columns, which "COM200" fills exactly; unnamed rows get six
    // spaces.
    line.resize(6, ' ');
    std::string device = r.info.path;
    // width is the longest path over both tables, so both tables line up in the same columns.
    device.resize(width, ' ');
    if (!r.network.empty()) {
      out += line + "  " + device + "  " + r.network + "\n";
      continue;
    }
    line += "  " + device + "  " + device_description(r.info);
    // The console check comes first, so a console row never lists holders.
    if (r.console) {
      line += "  system console";
    } else if (has_state(r.info.kind)) {
      line += "  " + holders_text(system.holders(r.info.path));
    }
    out += line + "\n";
  }
  return out;
}

void append(std::vector<std::string>& parts, const std::string& label, const std::string& value) {
  // Empty values are dropped, so separators appear only between the parts that are present.
  if (!value.empty()) parts.push_back(label + value);
}

}  // namespace

std::string device_description(const DeviceInfo& info) {
  switch (info.kind) {
    case DeviceKind::Missing: return "missing";
    case DeviceKind::NotTerminal: return "not a terminal device";
    case DeviceKind::NoUart: return "no UART";
    case DeviceKind::PseudoTerminal: return "pseudo-terminal";
    case DeviceKind::Console: return "console, not a serial port";
    // A Terminal falls through to the hardware details below.
    case DeviceKind::Terminal: break;
  }
  std::vector<std::string> parts;
  append(parts, "", info.driver);
  append(parts, "UART ", info.uart);
  append(parts, "USB ", info.usb_id);
  append(parts, "serial ", info.usb_serial);
  append(parts, "by-id ", info.by_id);
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  // A terminal for which no detail is known reads "terminal".
  return text.empty() ? "terminal" : text;
}

std::string port_listing(const SystemView& system, const fs::path& prefix) {
  const std::vector<Row> named = com_rows(system, prefix);
  const std::vector<Row> unnamed = unnamed_rows(system, named);
  std::size_t width = 0;
  // The width is taken over both lists before either is formatted.
  for (const auto* rows : {&named, &unnamed}) {
    for (const Row& r : *rows) width = std::max(width, r.info.path.size());
  }
  // Unnamed devices are still listed below this message when no COM number names a device.
  std::string out = named.empty() ? "No COM number names a device (serlink map N DEVICE makes one).\n"
                                  : format_rows(system, named, width);
  if (!unnamed.empty()) out += "Not named by a COM number:\n" + format_rows(system, unnamed, width);
  return out;
}

}  // namespace serlink_tool
