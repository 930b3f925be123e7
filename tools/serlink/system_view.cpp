// SPDX-License-Identifier: MIT
#include "system_view.h"

#include <linux/serial.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

namespace serlink_tool {
namespace {

namespace fs = std::filesystem;

// Past this many links, resolve appends the remaining components literally, so a link cycle still
// ends.
constexpr int kMaxLinks = 40;  // as many links as the kernel follows in one path

// The first line of a sysfs attribute; empty when there is none.
std::string read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

std::string link_name(const fs::path& link) {
  std::error_code ec;
  // Only the last component of the target is kept, so "../../bus/usb" gives "usb"; a failed read
  // gives "".
  return fs::read_symlink(link, ec).filename().string();
}

// The UART types serial drivers report in a port's "type" attribute.
std::string uart_name(const std::string& type) {
  // The keys are the kernel constants written as decimal text, the form the sysfs "type" attribute
  // has.
  static const std::map<std::string, const char*> kNames = {
      {std::to_string(PORT_8250), "8250"},       {std::to_string(PORT_16450), "16450"},
      {std::to_string(PORT_16550), "16550"},     {std::to_string(PORT_16550A), "16550A"},
      {std::to_string(PORT_CIRRUS), "Cirrus"},   {std::to_string(PORT_16650), "16650"},
      {std::to_string(PORT_16650V2), "16650V2"}, {std::to_string(PORT_16750), "16750"},
      {std::to_string(PORT_STARTECH), "ST16C654"}, {std::to_string(PORT_16C950), "16C950"},
      {std::to_string(PORT_16654), "16654"},     {std::to_string(PORT_16850), "16850"},
  };
  // An empty or unknown type gives ""; a number missing from the table shows as "type N".
  if (type.empty() || type == std::to_string(PORT_UNKNOWN)) return "";
  const auto it = kNames.find(type);
  return it != kNames.end() ? it->second : "type " + type;
}

// ttyS2 before ttyS10: runs of digits compare by value.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      // A shorter digit run is the smaller number, so "ttyS2" sorts before "ttyS10"; leading zeros
      // count toward length, so "ttyS02" sorts after "ttyS3".
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // Reached when one string ran out: the one with fewer characters left sorts first, and equal
  // strings give false.
  return a.size() - i < b.size() - j;
}

// The directories from dir up to (not including) stop.
std::vector<fs::path> ancestors(fs::path dir, const fs::path& stop) {
  std::vector<fs::path> out;
  // The walk stops at stop, at the root, or at an empty path; when stop is not an ancestor, the
  // walk reaches the root.
  while (!dir.empty() && dir != stop && dir != dir.root_path()) {
    out.push_back(dir);
    dir = dir.parent_path();
  }
  return out;
}

// The driver serving the port. Newer kernels put serial-base port and controller devices, with
// drivers of their own ("port", "ctrl"), between the tty and the hardware; they say nothing.
std::string driver_of(const std::vector<fs::path>& chain) {
  std::error_code ec;
  for (const fs::path& dir : chain) {
    // Serial-base layers are passed over so that the real hardware driver is found.
    if (link_name(dir / "subsystem") == "serial-base") continue;
    // The nearest ancestor with a driver link wins, starting from the tty's own device.
    if (fs::is_symlink(dir / "driver", ec)) return link_name(dir / "driver");
  }
  return "";
}

}  // namespace

fs::path SystemView::on_disk(const std::string& path) const {
  // relative_path drops the leading '/', so on_disk("/dev/ttyS0") is root_/dev/ttyS0.
  return root_ / fs::path(path).relative_path();
}

std::string SystemView::resolve(const std::string& path) const {
  // The walk follows links inside the tree under root_, but the path it builds and returns is in
  // the system's terms, without root_.
  fs::path done = "/";
  std::vector<std::string> pending;  // components still to walk, the next one last
  const auto push_front = [&pending](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.string());
    // Reversed, so the first component sits at the back and is popped next.
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_front(path);
  int links = 0;
  std::error_code ec;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." goes up from the resolved part; at "/" it stays at "/".
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    // A component that is no link, or missing (symlink_status then fails), is appended as it is,
    // so a missing path still comes back normalized.
    if (!fs::is_symlink(fs::symlink_status(on_disk(next.string()), ec)) || ++links > kMaxLinks) {
      done = next;
      continue;
    }
    const fs::path target = fs::read_symlink(on_disk(next.string()), ec);
    // A relative target is read from the link's own directory, since done has not yet taken the
    // link's name: for /dev/serial/by-id/x pointing to ../../ttyUSB0, the two ".." lead to /dev
    // and the result is /dev/ttyUSB0.
    if (target.is_absolute()) done = "/";
    push_front(target);
  }
  return done.string();
}

namespace {

// The terminals that are no serial port: the process's own terminal, the console and the virtual
// consoles behind it, and the pseudo-terminal multiplexer.
bool is_console_name(const fs::path& p) {
  const std::string name = p.filename().string();
  // Under /dev/pts only ptmx counts; the numbered entries are pseudo-terminals.
  if (p.parent_path() == "/dev/pts") return name == "ptmx";
  if (p.parent_path() != "/dev") return false;
  if (name == "tty" || name == "console" || name == "ptmx") return true;
  // "tty" followed only by digits, such as tty1 or tty12; ttyS0 has a letter and does not match.
  return name.size() > 3 && name.compare(0, 3, "tty") == 0 &&
         name.find_first_not_of("0123456789", 3) == std::string::npos;
}

// The kernel's number of a terminal device as /proc/PID/stat gives a controlling terminal;
// 0 when unknown. Pseudo-terminal slaves are numbered by their name (majors 136 to 143), so the
// fake trees of tests, whose nodes are plain files, work as well.
unsigned long tty_number(const fs::path& on_disk, const std::string& path) {
  struct stat st {};
  unsigned int maj = 0, min = 0;
  // A real character device gives its numbers from st_rdev.
  if (stat(on_disk.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    maj = major(st.st_rdev);
    min = minor(st.st_rdev);
  } else if (path.rfind("/dev/pts/", 0) == 0 &&
             path.find_first_not_of("0123456789", 9) == std::string::npos && path.size() > 9) {
    const unsigned long n = std::stoul(path.substr(9));
    // /dev/pts/300 gives major 137 and minor 44.
    maj = 136 + unsigned(n / 256);
    min = unsigned(n % 256);
  } else {
    return 0;
  }
  // The major sits above the low 8 bits of the minor, and the minor's higher bits move up by 12:
  // /dev/pts/3 gives 3 | 136 << 8 = 34819.
  return (min & 0xFF) | (maj << 8) | ((min & ~0xFFu) << 12);
}

}  // namespace

Holder SystemView::session_of(const std::string& device) const {
  const unsigned long want = tty_number(on_disk(device), device);
  // An unknown device number skips the scan of /proc.
  if (want == 0) return {};
  Holder member;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator(on_disk("/proc"), ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(process.path() / "stat");
    std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The last ')' closes the command name, which may itself contain spaces or parentheses, so the
    // fields are read after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    unsigned long tty = 0;
    // After the name come state, parent pid, process group, session and the controlling terminal's
    // number, in that order.
    if (!(fields >> state >> ppid >> pgrp >> session >> tty) || tty != want) continue;
    const Holder h{std::stoi(pid), read_line(process.path() / "comm"), false};
    // The session leader is returned at once.
    if (session == h.pid) return h;
    // Without a leader the lowest pid among the members is kept; with no member a Holder with pid
    // 0 comes back.
    if (member.pid == 0 || h.pid < member.pid) member = h;
  }
  return member;
}

DeviceInfo SystemView::describe(const std::string& path) const {
  DeviceInfo info;
  // The path is resolved first, so every check below works on the real device name.
  info.path = resolve(path);
  std::error_code ec;
  // A missing device comes back with only its path set and the kind it starts with.
  if (!fs::exists(on_disk(info.path), ec)) return info;
  const fs::path p(info.path);
  // Console names are checked first, so tty0 is never reported as a Terminal even though sysfs
  // lists it.
  if (is_console_name(p)) {
    info.kind = DeviceKind::Console;
  } else if (p.parent_path() == "/dev/pts") {
    info.kind = DeviceKind::PseudoTerminal;
  } else if (p.parent_path() == "/dev" && fs::exists(on_disk("/sys/class/tty/" + p.filename().string()), ec)) {
    info.kind = no_uart(p.filename()) ? DeviceKind::NoUart : DeviceKind::Terminal;
    describe_hardware(p.filename(), info);
  } else {
    info.kind = DeviceKind::NotTerminal;
  }
  return info;
}

bool SystemView::no_uart(const std::string& name) const {
  return read_line(on_disk("/sys/class/tty/" + name + "/type")) == std::to_string(PORT_UNKNOWN);
}

void SystemView::describe_hardware(const std::string& name, DeviceInfo& info) const {
  std::error_code ec;
  const fs::path tty = on_disk("/sys/class/tty/" + name);
  info.uart = uart_name(read_line(tty / "type"));
  const fs::path device = fs::canonical(tty / "device", ec);
  if (ec) return;  // a console: no hardware of its own
  // The chain runs from the device up to /sys/devices, nearest first; the stop is canonicalised so
  // that it compares equal to the canonical chain.
  const auto chain = ancestors(device, fs::weakly_canonical(on_disk("/sys/devices"), ec));
  info.driver = driver_of(chain);
  for (const fs::path& dir : chain) {
    // The first ancestor with idVendor is taken as the USB device; its serial may be empty.
    if (fs::exists(dir / "idVendor", ec)) {
      info.usb_id = read_line(dir / "idVendor") + ":" + read_line(dir / "idProduct");
      info.usb_serial = read_line(dir / "serial");
      break;
    }
  }
  info.by_id = by_id_name(info.path);
}

std::string SystemView::by_id_name(const std::string& device) const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(on_disk("/dev/serial/by-id"), ec)) {
    const std::string name = entry.path().filename().string();
    // The first by-id entry, in directory order, that resolves to the device is returned; callers
    // pass an already resolved path.
    if (resolve("/dev/serial/by-id/" + name) == device) return name;
  }
  return "";
}

std::vector<std::string> SystemView::serial_devices() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(on_disk("/sys/class/tty"), ec)) {
    const std::string name = entry.path().filename().string();
    // Ttys without a device link, or whose type is unknown, are skipped, as are those without a
    // node in /dev.
    if (!fs::exists(entry.path() / "device", ec) || no_uart(name)) continue;
    if (fs::exists(on_disk("/dev/" + name), ec)) names.push_back(name);
  }
  // Sorted on the bare names before the /dev/ prefix is added.
  std::sort(names.begin(), names.end(), natural_less);
  for (std::string& name : names) name = "/dev/" + name;
  return names;
}

std::vector<Holder> SystemView::holders(const std::string& device) const {
  std::vector<Holder> found;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator(on_disk("/proc"), ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    Holder holder{std::stoi(pid), read_line(process.path() / "comm"), false};
    bool holds = false;
    std::error_code fd_ec;  // a process that ended or is not ours: passed over
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      // The fd link text must equal device exactly, so callers pass a resolved path.
      if (fs::read_symlink(fd.path(), link_ec) != device) continue;
      holds = true;
      std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
      std::string line;
      while (std::getline(info, line)) {
        // A "lock:" line in fdinfo that names FLOCK marks the process as holding a flock on the
        // device.
        if (line.rfind("lock:", 0) == 0 && line.find("FLOCK") != std::string::npos) holder.locked = true;
      }
    }
    // Each process appears once, however many descriptors it has on the device.
    if (holds) found.push_back(std::move(holder));
  }
  // Sorted by pid, so the listing and the first holder named in messages stay stable.
  std::sort(found.begin(), found.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace serlink_tool
