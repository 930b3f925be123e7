// SPDX-License-Identifier: MIT
#include "fake_system.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace serlink_tool_test {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX with a fresh directory name, and a failure throws. /sys/class/tty
// and /proc are created at once, so they exist even when no device is added.
FakeSystem::FakeSystem() {
  char tmpl[] = "/tmp/serlink-system-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(disk("/sys/class/tty"));
  fs::create_directories(disk("/proc"));
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
FakeSystem::~FakeSystem() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// relative_path drops the leading slash, so "/dev/ttyS0" maps to root_/dev/ttyS0. An absolute
// right-hand side would replace root_ altogether.
fs::path FakeSystem::disk(const std::string& path) const {
  return root_ / fs::path(path).relative_path();
}

void FakeSystem::add_file(const std::string& path, const std::string& content) {
  fs::create_directories(disk(path).parent_path());
  // The default ofstream mode truncates, so adding a file again replaces its content.
  std::ofstream(disk(path)) << content;
}

void FakeSystem::add_link(const std::string& path, const std::string& target_path) {
  fs::create_directories(disk(path).parent_path());
  const fs::path from = fs::path(path).parent_path();
  fs::remove(disk(path));  // devices on one parent share its driver link
  // The target is stored relative to the link's own directory, so it resolves inside root_. From
  // /sys/class/tty, the target /sys/devices/platform/serial8250/tty/ttyS0 becomes
  // ../../devices/platform/serial8250/tty/ttyS0.
  fs::create_symlink(fs::path(target_path).lexically_relative(from), disk(path));
}

// Builds a platform UART: its type file, device and subsystem links, the platform's driver link,
// the class entry and a /dev node.
void FakeSystem::add_uart(const std::string& name, int type) {
  const std::string platform = "/sys/devices/platform/serial8250";
  const std::string tty = platform + "/tty/" + name;
  add_file(tty + "/type", std::to_string(type) + "\n");
  add_link(tty + "/device", platform);
  add_link(tty + "/subsystem", "/sys/class/tty");
  add_link(platform + "/driver", "/sys/bus/platform/drivers/serial8250");
  add_link("/sys/class/tty/" + name, tty);
  add_file("/dev/" + name);
}

void FakeSystem::add_serial_base_uart(const std::string& name, int type) {
  // Three nested levels (pnp, ctrl and port), each with its own subsystem and driver links. The
  // tty's device link points at the innermost level.
  const std::string pnp = "/sys/devices/pnp0/00:05", ctrl = pnp + "/00:05:0", port = ctrl + "/00:05:0.0";
  const std::string tty = port + "/tty/" + name;
  add_file(tty + "/type", std::to_string(type) + "\n");
  add_link(tty + "/device", port);
  add_link(port + "/subsystem", "/sys/bus/serial-base");
  add_link(port + "/driver", "/sys/bus/serial-base/drivers/port");
  add_link(ctrl + "/subsystem", "/sys/bus/serial-base");
  add_link(ctrl + "/driver", "/sys/bus/serial-base/drivers/ctrl");
  add_link(pnp + "/subsystem", "/sys/bus/pnp");
  add_link(pnp + "/driver", "/sys/bus/pnp/drivers/serial");
  add_link("/sys/class/tty/" + name, tty);
  add_file("/dev/" + name);
}

void FakeSystem::add_usb(const std::string& name, const std::string& vendor,
                         const std::string& product, const std::string& serial,
                         const std::string& driver, const std::string& by_id) {
  // One USB device per adapter, on the next port of the root hub.
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(++usb_devices_);
  add_file(usb + "/idVendor", vendor + "\n");
  add_file(usb + "/idProduct", product + "\n");
  if (!serial.empty()) add_file(usb + "/serial", serial + "\n");
  const std::string interface = usb + "/" + fs::path(usb).filename().string() + ":1.0";
  add_link(interface + "/driver", "/sys/bus/usb/drivers/" + driver);
  std::string parent = interface;
  // Names starting with ttyUSB get an extra usb-serial level between the interface and the tty.
  // Other names, such as ttyACM0, hang the tty directly off the interface.
  if (name.rfind("ttyUSB", 0) == 0) {
    parent = interface + "/" + name;
    add_link(parent + "/driver", "/sys/bus/usb-serial/drivers/" + driver);
  }
  const std::string tty = parent + "/tty/" + name;
  add_link(tty + "/device", parent);
  add_link("/sys/class/tty/" + name, tty);
  add_file("/dev/" + name);
  if (!by_id.empty()) add_link("/dev/serial/by-id/" + by_id, "/dev/" + name);
}

void FakeSystem::add_console(const std::string& name) {
  const std::string tty = "/sys/devices/virtual/tty/" + name;
  // A virtual tty has a dev file but no device link.
  add_file(tty + "/dev", "4:1\n");
  add_link("/sys/class/tty/" + name, tty);
  add_file("/dev/" + name);
}

void FakeSystem::add_holder(int pid, const std::string& program, int fd, const std::string& path,
                            bool locked) {
  const std::string proc = "/proc/" + std::to_string(pid);
  add_file(proc + "/comm", program + "\n");
  fs::create_directories(disk(proc + "/fd"));
  // /proc's descriptor links name the file as the system sees it: absolute, dangling here.
  fs::create_symlink(path, disk(proc + "/fd/" + std::to_string(fd)));
  // The fdinfo text is fixed apart from the lock line, which is added only when locked and names
  // pid as the holder.
  std::string info = "pos:\t0\nflags:\t02104002\nmnt_id:\t25\nino:\t5\n";
  if (locked) info += "lock:\t1: FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " 00:05:5 0 EOF\n";
  add_file(proc + "/fdinfo/" + std::to_string(fd), info);
}

void FakeSystem::add_session_member(int pid, const std::string& program, int pts, bool leader) {
  const std::string proc = "/proc/" + std::to_string(pid);
  add_file(proc + "/comm", program + "\n");
  // /proc/PID/stat's tty_nr: minor's low byte, major, minor's high bits.
  const int major = 136 + pts / 256, minor = pts % 256;
  // pts 7 gives major 136 and minor 7, so tty_nr is 7 | 136 << 8 = 34823.
  const int tty_nr = (minor & 0xFF) | (major << 8) | ((minor & ~0xFF) << 12);
  // A leader's session is its own pid, and every other member is put in session 1.
  const int session = leader ? pid : 1;
  add_file(proc + "/stat", std::to_string(pid) + " (" + program + ") S 1 " + std::to_string(pid) +
                               " " + std::to_string(session) + " " + std::to_string(tty_nr) +
                               " -1 4194560 0 0 0 0\n");
}

// The sample machine holds five UARTs (four platform ones of types 4, 0, 4 and 2, and one
// serial-base), three USB adapters, a console, a pts node and a plain file that is no device.
void FakeSystem::add_sample_machine() {
  add_uart("ttyS0", 4);
  add_uart("ttyS1", 0);
  add_uart("ttyS3", 4);
  add_uart("ttyS10", 2);
  add_serial_base_uart("ttyS4", 4);
  add_usb("ttyUSB0", "0403", "6001", "A50285BI", "ftdi_sio", kFtdiById);
  add_usb("ttyUSB1", "067b", "2303", "", "pl2303", kProlificById);
  add_usb("ttyACM0", "2341", "0043", "", "cdc_acm", "");
  add_console("tty1");
  add_file("/dev/pts/7");
  add_file("/etc/notes", "not a device");
}

}  // namespace serlink_tool_test
