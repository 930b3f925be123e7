// SPDX-License-Identifier: MIT
// The system as the tool reads it from /sys, /dev and /proc, over a fake tree: what a device is,
// which serial devices there are, who holds one.
#include <gtest/gtest.h>

#include <ostream>

#include "fake_system.h"
#include "system_view.h"

using serlink_tool::DeviceInfo;
using serlink_tool::DeviceKind;
using serlink_tool::Holder;
using serlink_tool::SystemView;
using serlink_tool_test::FakeSystem;
using serlink_tool_test::kFtdiById;

namespace {

// The sample machine, with links among its devices.
class SystemViewTest : public ::testing::Test {
 protected:
  // /dev/adapter links to the FTDI's by-id link, making a chain of two, and /home/user/loop links
  // to itself, so it never resolves.
  void SetUp() override {
    fake_.add_sample_machine();
    fake_.add_link("/dev/adapter", "/dev/serial/by-id/" + kFtdiById);
    fake_.add_link("/home/user/loop", "/home/user/loop");
  }
  FakeSystem fake_;
  // view_ is declared after fake_, and members are built in declaration order, so the view gets a
  // root that already exists.
  SystemView view_{fake_.root()};
};

struct DescribeCase {
  const char* path;
  DeviceInfo want;
};

void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.path; }

class Describe : public SystemViewTest, public ::testing::WithParamInterface<DescribeCase> {};

// Each field is compared on its own, so a failure names the field that differs.
TEST_P(Describe, NamesKindDriverUartUsbAndById) {
  const DeviceInfo got = view_.describe(GetParam().path);
  const DeviceInfo& want = GetParam().want;
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.driver, want.driver);
  EXPECT_EQ(got.uart, want.uart);
  EXPECT_EQ(got.usb_id, want.usb_id);
  EXPECT_EQ(got.usb_serial, want.usb_serial);
  EXPECT_EQ(got.by_id, want.by_id);
}

// Fields are filled in declaration order, and empty strings stand for what does not apply.
DeviceInfo device(DeviceKind kind, const char* path, const char* driver = "", const char* uart = "",
                const char* usb_id = "", const char* usb_serial = "", const char* by_id = "") {
  return {kind, path, driver, uart, usb_id, usb_serial, by_id};
}

const DeviceInfo kFtdi =
    device(DeviceKind::Terminal, "/dev/ttyUSB0", "ftdi_sio", "", "0403:6001", "A50285BI",
           kFtdiById.c_str());

// Every way to ttyUSB0 (its by-id link, a link to that link, a path with . and ..) describes the
// same device under /dev/ttyUSB0; a UART type 0 gives NoUart, a node absent from /dev is Missing
// even under /dev/pts, the self link is Missing and a plain file is NotTerminal.
INSTANTIATE_TEST_SUITE_P(
    Devices, Describe,
    ::testing::Values(
        DescribeCase{"/dev/ttyS0", device(DeviceKind::Terminal, "/dev/ttyS0", "serial8250", "16550A")},
        DescribeCase{"/dev/ttyS10", device(DeviceKind::Terminal, "/dev/ttyS10", "serial8250", "16450")},
        DescribeCase{"/dev/ttyS1", device(DeviceKind::NoUart, "/dev/ttyS1", "serial8250", "")},
        // The serial-base port and controller say nothing; the PNP device's driver does.
        DescribeCase{"/dev/ttyS4", device(DeviceKind::Terminal, "/dev/ttyS4", "serial", "16550A")},
        DescribeCase{"/dev/ttyUSB0", kFtdi},
        DescribeCase{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", kFtdi},
        DescribeCase{"/dev/adapter", kFtdi},
        DescribeCase{"/dev/../dev/./ttyUSB0", kFtdi},
        DescribeCase{"/dev/ttyACM0", device(DeviceKind::Terminal, "/dev/ttyACM0", "cdc_acm", "", "2341:0043")},
        DescribeCase{"/dev/tty1", device(DeviceKind::Console, "/dev/tty1")},
        DescribeCase{"/dev/pts/7", device(DeviceKind::PseudoTerminal, "/dev/pts/7")},
        DescribeCase{"/dev/ttyUSB9", device(DeviceKind::Missing, "/dev/ttyUSB9")},
        DescribeCase{"/dev/pts/9", device(DeviceKind::Missing, "/dev/pts/9")},
        DescribeCase{"/etc/notes", device(DeviceKind::NotTerminal, "/etc/notes")},
        DescribeCase{"/home/user/loop", device(DeviceKind::Missing, "/home/user/loop")}));

// ttyS2 has a UART in sysfs but no node in /dev, so it is left out; names sort with their numbers
// compared as numbers, which puts ttyS10 after ttyS4.
TEST_F(SystemViewTest, SerialDevicesHaveHardwareAndComeInNaturalOrder) {
  // Not ttyS1 (no UART), not tty1 (a console), not a sysfs tty without its node in /dev.
  fake_.add_uart("ttyS2", 4);
  std::filesystem::remove(fake_.root() / "dev/ttyS2");
  EXPECT_EQ(view_.serial_devices(),
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS3", "/dev/ttyS4",
                                      "/dev/ttyS10", "/dev/ttyUSB0", "/dev/ttyUSB1"}));
}

// Holders come one per process in rising pid order, 815 before 4711; 4711's descriptor on
// /dev/null does not count, pid 900 holds another device, and /proc/self is skipped because its
// name is no number.
TEST_F(SystemViewTest, HoldersAreTheProcessesWithTheDeviceOpenAndTheirLocks) {
  fake_.add_holder(4711, "logger", 3, "/dev/ttyUSB0", true);
  fake_.add_holder(4711, "logger", 4, "/dev/null", false);
  fake_.add_holder(815, "cat", 0, "/dev/ttyUSB0", false);
  fake_.add_holder(900, "other", 5, "/dev/ttyACM0", true);
  fake_.add_file("/proc/self/comm", "self\n");  // not a process id
  const std::vector<Holder> got = view_.holders("/dev/ttyUSB0");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pid, 815);
  EXPECT_EQ(got[0].program, "cat");
  EXPECT_FALSE(got[0].locked);
  EXPECT_EQ(got[1].pid, 4711);
  EXPECT_EQ(got[1].program, "logger");
  EXPECT_TRUE(got[1].locked);
  EXPECT_TRUE(view_.holders("/dev/ttyS0").empty());
}

// A tree with no /sys, /dev or /proc entries yields empty results and Missing rather than failing.
TEST_F(SystemViewTest, AnEmptyTreeHasNoDevices) {
  FakeSystem empty;
  SystemView view(empty.root());
  EXPECT_TRUE(view.serial_devices().empty());
  EXPECT_EQ(view.describe("/dev/ttyS0").kind, DeviceKind::Missing);
  EXPECT_TRUE(view.holders("/dev/ttyS0").empty());
}

}  // namespace
