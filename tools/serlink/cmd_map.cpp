// SPDX-License-Identifier: MIT
// serlink map / unmap: the prefix's dosdevices entries that make COM numbers name devices.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "net_ports.h"
#include "paths.h"
#include "system_view.h"

namespace serlink_tool {
namespace {

// Why the device cannot be a port; empty when it can. Pseudo-terminals are taken, for virtual
// pairs to test with, but not one that is a session's terminal: what is sent to the port would
// land in someone's shell.
std::string refusal(const std::string& given, const DeviceInfo& info, const SystemView& system) {
  switch (info.kind) {
    case DeviceKind::Missing: return given + " does not exist";
    case DeviceKind::NotTerminal: return given + " is not a terminal device";
    case DeviceKind::NoUart: return given + " has no UART behind it";
    case DeviceKind::Console: return given + " is a console, not a serial port";
    case DeviceKind::PseudoTerminal:
    case DeviceKind::Terminal: break;
  }
  const Holder session = system.session_of(info.path);
  if (session.pid != 0) {
    return given + " is the terminal of a session of " + session.program + " (pid " +
           std::to_string(session.pid) + "), not a serial port";
  }
  return "";
}

// Only links are ours to replace or remove: anything else in the entry's place was put there by
// hand.
std::string not_a_link(const fs::path& entry) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(entry, ec);
  if (fs::exists(st) && !fs::is_symlink(st)) return entry.string() + " is not a link; remove it yourself";
  return "";
}

// Points entry at target in one step, replacing what it named before.
std::string replace_link(const fs::path& entry, const std::string& target) {
  std::error_code ec, ignored;
  fs::create_directories(entry.parent_path(), ec);
  const fs::path fresh = entry.string() + ".new";
  if (!ec) fs::remove(fresh, ignored);
  if (!ec) fs::create_symlink(target, fresh, ec);
  if (!ec) fs::rename(fresh, entry, ec);
  if (!ec) return "";
  fs::remove(fresh, ignored);  // its own outcome must not hide the cause
  return "cannot create " + entry.string() + ": " + ec.message();
}

// COMn as a network port: the entry links to the address itself.
int map_network(const MapCommand& c) {
  serlink::posix::NetAddress address;
  if (!serlink::posix::parse_net_address(c.device, address)) {
    return fail(c.device + " is not a network port's address: rfc2217://HOST:PORT or tcp://HOST:PORT");
  }
  const fs::path entry = com_entry(prefix_dir(), c.port);
  if (const std::string why = not_a_link(entry); !why.empty()) return fail(why);
  if (const std::string why = replace_link(entry, c.device); !why.empty()) return fail(why);
  return write_out("COM" + std::to_string(c.port) + " -> " + c.device + " (" +
                   network_description(address) + ")\n")
             ? kExitDone
             : output_failed();
}

}  // namespace

int execute(const MapCommand& c) {
  if (c.device.rfind("rfc2217:", 0) == 0 || c.device.rfind("tcp:", 0) == 0) return map_network(c);
  const SystemView system(system_root());
  std::error_code ec;
  const fs::path absolute = fs::absolute(c.device, ec);
  if (ec) return fail(c.device + ": " + ec.message());
  const std::string given = absolute.lexically_normal().string();
  const DeviceInfo info = system.describe(given);
  if (const std::string why = refusal(given, info, system); !why.empty()) return fail(why);
  const fs::path entry = com_entry(prefix_dir(), c.port);
  if (const std::string why = not_a_link(entry); !why.empty()) return fail(why);

  // The by-id name stays with the adapter when it is plugged in elsewhere or in another order.
  const std::string target = info.by_id.empty() ? given : "/dev/serial/by-id/" + info.by_id;
  if (const std::string why = replace_link(entry, target); !why.empty()) return fail(why);
  std::string line = "COM" + std::to_string(c.port) + " -> " + target;
  if (target != info.path) line += " (" + info.path + ")";
  return write_out(line + "\n") ? kExitDone : output_failed();
}

int execute(const UnmapCommand& c) {
  const fs::path entry = com_entry(prefix_dir(), c.port);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(entry, ec))) {
    return fail("COM" + std::to_string(c.port) + " is not mapped (there is no " + entry.string() + ")");
  }
  if (const std::string why = not_a_link(entry); !why.empty()) return fail(why);
  const fs::path was = fs::read_symlink(entry, ec);
  if (!fs::remove(entry, ec)) return fail("cannot remove " + entry.string() + ": " + ec.message());
  return write_out("COM" + std::to_string(c.port) + " unmapped (was " + was.string() + ")\n")
             ? kExitDone
             : output_failed();
}

}  // namespace serlink_tool
