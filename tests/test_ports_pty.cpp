// SPDX-License-Identifier: MIT
// Opening, configuring and closing real pseudo-terminals through the shipped library and the
// prefix mapping of port names.
#include <gtest/gtest.h>

#include <ostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <climits>

#include "pty_fixture.h"
#include "serlink.h"

using serlink_test::line_speed;
using serlink_test::Prefix;
using serlink_test::VirtualPort;

namespace {

termios peer_termios(const VirtualPort& port) {
  termios t{};
  // Terminal ioctls on the master act on the slave: this is the line as the library left it.
  EXPECT_EQ(tcgetattr(port.master(), &t), 0);
  return t;
}

class PortsPty : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int p = 0; p <= 200; ++p) COM_Close(p);
  }
  static int prepare_and_open(int port, int baud, char parity, int stop, int data_bits = 8) {
    DCB_Clear(port);
    COM_Initialize(port, baud, data_bits, parity, static_cast<uint8_t>(stop), 3000);
    return COM_Open(port);
  }
  Prefix prefix_;
};

TEST_F(PortsPty, OpenLeavesTheLineRawWhateverItsStateBefore) {
  VirtualPort dev(prefix_, 3);
  // Start from a tty in the worst shape: cooked, echoing, translating, with both flow controls.
  // Software flow control goes; hardware flow control holds no byte back by its value and stays.
  termios cooked{};
  tcgetattr(dev.slave(), &cooked);
  cooked.c_iflag |= ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP | BRKINT | PARMRK;
  cooked.c_oflag |= OPOST | ONLCR | OCRNL;
  cooked.c_lflag |= ECHO | ECHOE | ICANON | ISIG | IEXTEN;
  cooked.c_cflag |= CRTSCTS | CSTOPB;
  ASSERT_EQ(tcsetattr(dev.slave(), TCSANOW, &cooked), 0);

  ASSERT_EQ(prepare_and_open(3, 19200, 'N', 1), 1);
  const termios t = peer_termios(dev);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS)) << "hardware flow control kept";
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_EQ(IsOpened(3), 1);
}

struct LineCase {
  int32_t baud;
  char parity;
  int stop;
  unsigned want_speed;
  bool want_two_stop;
  bool want_odd;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.baud << "," << c.parity << "," << c.stop; }

class LineOnPty : public PortsPty, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineOnPty, PeerSeesSpeedStopBitsAndParitySense) {
  const LineCase c = GetParam();
  VirtualPort dev(prefix_, 4);
  ASSERT_EQ(prepare_and_open(4, c.baud, c.parity, c.stop), 1);
  const termios t = peer_termios(dev);
  EXPECT_EQ(line_speed(dev.master()), c.want_speed);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.want_two_stop);
  EXPECT_EQ((t.c_cflag & PARODD) != 0, c.want_odd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineOnPty,
    ::testing::Values(LineCase{1200, 'N', 1, 1200, false, false},
                      LineCase{9600, 'E', 2, 9600, true, false},
                      LineCase{38400, 'O', 1, 38400, false, true},
                      LineCase{115200, 'o', 2, 115200, true, true},
                      LineCase{14400, 'N', 1, 14400, false, false},    // no B-constant
                      LineCase{56000, 'N', 1, 56000, false, false},    // no B-constant
                      LineCase{256000, 'E', 1, 256000, false, false},  // no B-constant
                      LineCase{128000, 'N', 1, 9600, false, false}));  // not in the list

TEST_F(PortsPty, SettingChangesTheLineAndKeepsThePortOpen) {
  VirtualPort dev(prefix_, 5);
  ASSERT_EQ(prepare_and_open(5, 9600, 'N', 1), 1);
  ASSERT_EQ(COM_Setting(5, 256000, 8, 'O', 2, 100), 1);
  termios t = peer_termios(dev);
  EXPECT_EQ(line_speed(dev.master()), 256000u);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_NE(t.c_cflag & PARODD, 0u);

  ASSERT_EQ(COM_Setting(5, 4800, 8, 'N', 1, 100), 1);
  t = peer_termios(dev);
  EXPECT_EQ(cfgetospeed(&t), B4800);
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(IsOpened(5), 1);
}

TEST_F(PortsPty, RefusedSettingsLeaveTheLineAsItWas) {
  VirtualPort dev(prefix_, 6);
  ASSERT_EQ(prepare_and_open(6, 57600, 'N', 1), 1);
  // Two stop bits with five data bits, and nine data bits: no Windows driver takes either.
  EXPECT_EQ(COM_Setting(6, 2400, 5, 'N', 2, 100), -1);
  EXPECT_EQ(COM_Setting(6, 2400, 9, 'N', 1, 100), -1);
  EXPECT_EQ(COM_Setting(6, 2400, 6, 'N', 0, 100), -1) << "1.5 stop bits need 5 data bits";
  EXPECT_EQ(line_speed(dev.master()), 57600u);
  EXPECT_EQ(IsOpened(6), 1);
  EXPECT_EQ(COM_Setting(6, 2400, 5, 'N', 0, 100), 1) << "1.5 stop bits with 5 data bits";
  EXPECT_EQ(line_speed(dev.master()), 2400u);
}

TEST_F(PortsPty, CloseAndReopen) {
  VirtualPort dev(prefix_, 7);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(prepare_and_open(7, round == 1 ? 2400 : 4800, 'N', 1), 1) << round;
    EXPECT_EQ(line_speed(dev.master()), round == 1 ? 2400u : 4800u);
    EXPECT_EQ(COM_Close(7), 1);
    EXPECT_EQ(IsOpened(7), 0);
    EXPECT_EQ(GetCommHandle(7), 0u);
  }
}

TEST_F(PortsPty, HandleCarriesTheDevicesDescriptor) {
  VirtualPort dev(prefix_, 8);
  ASSERT_EQ(prepare_and_open(8, 9600, 'N', 1), 1);
  const uint32_t handle = GetCommHandle(8);
  ASSERT_NE(handle, 0u);
  ASSERT_NE(handle, 0xFFFFFFFFu);
  struct stat by_handle{}, slave{};
  ASSERT_EQ(fstat(static_cast<int>(handle & 0xFFFF), &by_handle), 0);
  ASSERT_EQ(fstat(dev.slave(), &slave), 0);
  EXPECT_EQ(by_handle.st_rdev, slave.st_rdev);
  // The descriptor is the library's: it does not leak into programs the caller runs.
  EXPECT_NE(fcntl(static_cast<int>(handle & 0xFFFF), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(PortsPty, DeviceIsOpenedExclusively) {
  VirtualPort dev(prefix_, 9);
  prefix_.map(10, dev.slave_name());  // a second port number for the same device
  ASSERT_EQ(prepare_and_open(9, 9600, 'N', 1), 1);
  EXPECT_EQ(prepare_and_open(10, 9600, 'N', 1), 0);
  EXPECT_EQ(IsOpened(10), 0);

  // Another process (root included, as in CI) is refused too.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(prepare_and_open(10, 9600, 'N', 1) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process got the device";

  COM_Close(9);
  EXPECT_EQ(prepare_and_open(10, 9600, 'N', 1), 1) << "free again once closed";
}

TEST_F(PortsPty, NeverPreparedPortIsRefusedByTheDevice) {
  VirtualPort dev(prefix_, 11);
  DCB_Clear(11);
  EXPECT_EQ(COM_Open(11), -1) << "data bits 0 cannot be applied";
  EXPECT_EQ(IsOpened(11), 0);
  EXPECT_EQ(prepare_and_open(11, 9600, 'N', 1), 1) << "and the device is free again";
}

TEST_F(PortsPty, MissingDevices) {
  prefix_.map(12, "/nonexistent/tty");
  EXPECT_EQ(prepare_and_open(12, 9600, 'N', 1), 0) << "a mapping to nothing";
  EXPECT_EQ(IsOpened(12), 0);
  EXPECT_EQ(prepare_and_open(199, 9600, 'N', 1), 0) << "unmapped, and no /dev/ttyS198";
  EXPECT_EQ(IsOpened(199), 0);

  // Something that is not a terminal is no serial device.
  const std::string plain = (prefix_.dir() / "plain-file").string();
  close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  prefix_.map(13, plain);
  EXPECT_EQ(prepare_and_open(13, 9600, 'N', 1), 0);
  EXPECT_EQ(IsOpened(13), 0);
}

TEST_F(PortsPty, NumbersOutsideTheTableAreHarmless) {
  VirtualPort dev(prefix_, 1);
  for (int32_t port : {-1, 201, INT_MIN, INT_MAX}) {
    DCB_Clear(port);
    COM_Initialize(port, 9600, 8, 'N', 1, 3000);
    EXPECT_EQ(COM_Open(port), 0);
    EXPECT_EQ(COM_Setting(port, 9600, 8, 'N', 1, 3000), 0);
    EXPECT_EQ(IsOpened(port), 0);
    EXPECT_EQ(GetCommHandle(port), 0u);
    EXPECT_EQ(COM_Close(port), 1);
  }
  EXPECT_EQ(prepare_and_open(1, 9600, 'N', 1), 1);
}

}  // namespace
