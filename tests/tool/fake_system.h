// SPDX-License-Identifier: MIT
// A fake system tree for the tool's SERLINK_SYSTEM_ROOT: /sys laid out as the kernel does for
// UARTs (old and serial-base layouts), USB adapters and consoles, device nodes in /dev as plain
// files, /dev/serial/by-id links, and /proc entries of processes that hold devices.
#pragma once

#include <filesystem>
#include <string>

namespace serlink_tool_test {

inline const std::string kFtdiById = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
inline const std::string kProlificById =
    "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0";

class FakeSystem {
 public:
  FakeSystem();
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string env() const { return "SERLINK_SYSTEM_ROOT=" + root_.string(); }

  // ttySn of the 8250 driver, as platform device serial8250; type 0 is a number without a UART.
  void add_uart(const std::string& name, int type);
  // ttySn behind serial-base port and controller devices (kernels from 6.5), on a PNP device of
  // the "serial" driver.
  void add_serial_base_uart(const std::string& name, int type);
  // A USB adapter: the USB device with its ids, an interface, and the tty under it. The port
  // device sits between interface and tty for usb-serial drivers (ttyUSBn), not for cdc_acm.
  void add_usb(const std::string& name, const std::string& vendor, const std::string& product,
               const std::string& serial, const std::string& driver, const std::string& by_id);
  // A virtual console: a tty without a device link.
  void add_console(const std::string& name);
  // A process with path open on descriptor fd, with or without an flock on it.
  void add_holder(int pid, const std::string& program, int fd, const std::string& path, bool locked);
  // A process whose session has /dev/pts/<pts> as its controlling terminal (a shell); pid leads
  // the session when leader.
  void add_session_member(int pid, const std::string& program, int pts, bool leader);
  // A plain file at the system path.
  void add_file(const std::string& path, const std::string& content = "");
  // A link at the system path, relative as udev and sysfs make them.
  void add_link(const std::string& path, const std::string& target_path);

  // One of each: UARTs found (ttyS0, ttyS3, ttyS10 a 16450) and not (ttyS1), ttyS4 in the
  // serial-base layout, an FTDI (ttyUSB0) and a Prolific (ttyUSB1) adapter with by-id names, an
  // Arduino's cdc_acm port without one (ttyACM0), a console (tty1), a pseudo-terminal node
  // (/dev/pts/7) and a file that is no device (/etc/notes).
  void add_sample_machine();

 private:
  std::filesystem::path disk(const std::string& path) const;

  std::filesystem::path root_;
  int usb_devices_ = 0;
};

}  // namespace serlink_tool_test
