// SPDX-License-Identifier: MIT
// The library on a device, whatever kind of device it is (device/far_end.h): a pseudo-terminal
// here, a 16550A UART and an FTDI USB adapter with their real drivers in the test bed, and the
// 32-bit DLL under Wine on that UART. Tests that need what a kind cannot show (an output queue, a
// frame held by the driver, a stall, a break, an unplug) skip on it and say why.
//
// Left out of the Windows build, with the reason:
// - stalled writes: they fill the driver's queue through its Linux descriptor, which a Windows
//   program does not have;
// - the close that ends a wait: whether the waiter is blocked yet is read from Linux's /proc.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "device/far_end.h"
#include "platform/serial/serial.h"
#include "serlink.h"
#ifndef _WIN32
#include "pty_fixture.h"
#endif

using namespace std::chrono_literals;
using namespace serlink::os;
namespace os = serlink::os;
using serlink_test::Bytes;
using serlink_test::FarEnd;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef _WIN32
constexpr int kPort = 1;  // COM1 of the Wine prefix names the device
#else
constexpr int kPort = 3;  // COM3 is mapped to the device for each test
#endif

FarEnd& far_end() {
  static std::unique_ptr<FarEnd> f = serlink_test::make_far_end();
  return *f;
}

bool on_pty() { return far_end().kind() == "pty"; }

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

#ifdef _WIN32
HANDLE handle_of(int port) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCommHandle(port)));
}
#endif

// The device path CreateFileA takes for the port under test.
const char* kDevicePath = kPort == 1 ? "\\\\.\\COM1" : "\\\\?\\COM3";

// The character frame as the device holds it, in the DCB's terms.
struct HeldFrame {
  int bits;
  int parity;  // NOPARITY .. SPACEPARITY
  int stop;    // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
  bool operator==(const HeldFrame&) const = default;
};
std::ostream& operator<<(std::ostream& os, const HeldFrame& f) {
  return os << f.bits << " bits, parity " << f.parity << ", stop " << f.stop;
}

#ifndef _WIN32
int fd_of(int port) { return static_cast<int>(GetCommHandle(port) & 0xFFFF); }
#endif

Bytes every_byte_value() {
  Bytes v(512);
  for (int i = 0; i < 256; ++i) {
    v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    v[static_cast<std::size_t>(511 - i)] = static_cast<std::uint8_t>(i);  // and back down
  }
  return v;
}

bool write_all(const Bytes& b) {
  return COM_Write(kPort, b.data(), static_cast<uint32_t>(b.size())) == 1;
}

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    far_end().reset();
#ifndef _WIN32
    prefix_.map(kPort, far_end().device());
#endif
  }
  void TearDown() override {
    for (int p = 0; p <= 200; ++p) COM_Close(p);
  }
  // A small read time-out keeps time-out tests short: a read of n bytes may take n x 500 + it.
  static void open_port(int read_timeout_ms = 100, int32_t baud = 115200) {
    DCB_Clear(kPort);
    COM_Initialize(kPort, baud, 8, 'N', 1, read_timeout_ms);
    ASSERT_EQ(COM_Open(kPort), 1) << far_end().kind() << " at " << far_end().device();
  }
  // The frame the device holds: its driver's termios on Linux, the system's comm state on Windows.
  static HeldFrame held() {
#ifdef _WIN32
    DCB d{};
    d.DCBlength = sizeof d;
    EXPECT_TRUE(os::GetCommState(handle_of(kPort), &d));
    return {d.ByteSize, d.Parity, d.StopBits};
#else
    termios t{};
    EXPECT_EQ(tcgetattr(fd_of(kPort), &t), 0);
    HeldFrame f{};
    switch (t.c_cflag & CSIZE) {
      case CS5: f.bits = 5; break;
      case CS6: f.bits = 6; break;
      case CS7: f.bits = 7; break;
      default: f.bits = 8; break;
    }
    if (!(t.c_cflag & PARENB)) f.parity = NOPARITY;
    else if (t.c_cflag & CMSPAR) f.parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else f.parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    f.stop = !(t.c_cflag & CSTOPB) ? ONESTOPBIT : f.bits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    return f;
#endif
  }
  enum class Preset { SoftwareFlowControl, SpaceParity };
  // Leaves the device in a state of its own before the library opens it, through a handle or
  // descriptor of the test's own.
  static void preset(Preset what) {
#ifdef _WIN32
    HANDLE h = os::CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB d{};
    d.DCBlength = sizeof d;
    os::GetCommState(h, &d);
    if (what == Preset::SoftwareFlowControl) {
      d.fOutX = d.fInX = 1;
      d.fNull = 1;
    } else {
      d.ByteSize = 8;
      d.Parity = SPACEPARITY;
    }
    EXPECT_TRUE(os::SetCommState(h, &d));
    os::CloseHandle(h);
#else
    const int fd = ::open(far_end().device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    if (what == Preset::SoftwareFlowControl) {
      t.c_iflag |= IXON | IXOFF | ICRNL | ISTRIP;
      t.c_oflag |= OPOST | ONLCR;
      t.c_lflag |= ICANON | ECHO | ISIG;
    } else {
      t.c_cflag &= ~(PARODD | CSIZE);
      t.c_cflag |= PARENB | CMSPAR | CS8;
    }
    tcsetattr(fd, TCSANOW, &t);
    ::close(fd);
#endif
  }
#ifndef _WIN32
  // Fills the device's output queue towards a stalled far end until it takes no more.
  static void fill_output_queue() {
    ASSERT_TRUE(serlink_test::fill_until_full(fd_of(kPort))) << "the line never filled";
  }
#endif
  static bool rx_queue_reaches(std::uint32_t count) {
    const auto start = Clock::now();
    while (Get_RxBufferSize(kPort) != count) {
      if (since(start) > 5s) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

#ifndef _WIN32
  serlink_test::Prefix prefix_;
#endif
};

// Whatever the device held before (software flow control, translations), every byte value
// crosses unchanged both ways.
TEST_F(Device, EveryByteValueCrossesUnchangedBothWays) {
  preset(Preset::SoftwareFlowControl);
  open_port();
  const Bytes bytes = every_byte_value();
  ASSERT_TRUE(write_all(bytes));
  EXPECT_EQ(far_end().receive(bytes.size()), bytes) << "port to far end";

  far_end().send(bytes);
  Bytes in(bytes.size() + 1, 0xEE);
  ASSERT_EQ(COM_Read(kPort, in.data(), static_cast<uint32_t>(bytes.size())), 1);
  in.pop_back();
  EXPECT_EQ(in, bytes) << "far end to port";
  EXPECT_EQ(Get_RxBufferSize(kPort), 0u) << "nothing extra arrived";
}

// 4 KiB through an echoing far end, 0x11 and 0x13 among them, read while it is written.
TEST_F(Device, FourKiBEchoCompletes) {
  preset(Preset::SoftwareFlowControl);
  open_port(1000);
  Bytes block(4096);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  far_end().echo(true);
  Bytes in(block.size(), 0);
  auto reading = std::async(std::launch::async, [&] {
    return COM_Read(kPort, in.data(), static_cast<uint32_t>(in.size()));
  });
  EXPECT_TRUE(write_all(block));
  EXPECT_EQ(reading.get(), 1);
  EXPECT_EQ(in, block);
}

TEST_F(Device, ShortReadGivesZeroAtTheTotalTimeoutWithTheBytesInFront) {
  open_port(100);  // a read of 5: 5 x 500 + 100 = 2600 ms
  far_end().send({0x31, 0x32, 0x33});
  std::uint8_t buffer[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const auto start = Clock::now();
  EXPECT_EQ(COM_Read(kPort, buffer, 5), 0);
  const auto took = since(start);
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 6000ms);
  const std::uint8_t want[5] = {0x31, 0x32, 0x33, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(buffer, want, 5), 0);
}

TEST_F(Device, ReadReturnsAsSoonAsTheLastByteArrives) {
  open_port(3000);
  std::uint8_t buffer[5] = {};
  auto reading = std::async(std::launch::async, [&] { return COM_Read(kPort, buffer, 5); });
  far_end().send({1, 2, 3});
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  far_end().send({4, 5});
  EXPECT_EQ(reading.get(), 1);
  EXPECT_LT(since(start), 2000ms) << "the time-out is 5500 ms";
  const std::uint8_t want[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(std::memcmp(buffer, want, 5), 0);
}

TEST_F(Device, ZeroCountSucceedsAtOnce) {
  open_port(3000);
  std::uint8_t b = 0xEE;
  const auto start = Clock::now();
  EXPECT_EQ(COM_Read(kPort, &b, 0), 1);
  EXPECT_EQ(COM_Write(kPort, &b, 0), 1);
  EXPECT_LT(since(start), 1000ms);
  EXPECT_EQ(b, 0xEE);
  EXPECT_TRUE(far_end().drain(100ms).empty());
}

TEST_F(Device, ReceiveQueueCountsAndClears) {
  open_port();
  far_end().send({1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(rx_queue_reaches(7));
  EXPECT_EQ(Get_TxBufferSize(kPort), 0u);
  EXPECT_NE(SetRxEvent(kPort), 0);
  EXPECT_EQ(Get_RxBufferSize(kPort), 7u) << "clearing errors leaves the bytes";
  EXPECT_NE(COM_RxBuffer_Clear(kPort), 0);
  EXPECT_EQ(Get_RxBufferSize(kPort), 0u);
  EXPECT_NE(COM_TxBuffer_Clear(kPort), 0);

  far_end().send({9});
  std::uint8_t b = 0;
  EXPECT_EQ(COM_Read(kPort, &b, 1), 1);
  EXPECT_EQ(b, 9) << "a byte sent after the clear is read";
}

// Closing purges both queues; bytes a COM_Write reported as written must reach the far end anyway.
TEST_F(Device, CloseRightAfterAWriteLosesNothing) {
  const Bytes line = {'1', '2', ':', '3', '4', ':', '5', '6', '\r', '\n'};
  const int rounds = on_pty() ? 300 : 40;
  Bytes all;
  for (int round = 0; round < rounds; ++round) {
    open_port();
    ASSERT_NE(COM_RxBuffer_Clear(kPort), 0);
    ASSERT_TRUE(write_all(line)) << "round " << round;
    COM_Close(kPort);
    if (on_pty()) {
      ASSERT_EQ(far_end().receive(line.size(), 2s), line) << "round " << round;
    }
  }
  if (!on_pty()) {
    Bytes want;
    for (int round = 0; round < rounds; ++round) want.insert(want.end(), line.begin(), line.end());
    EXPECT_EQ(far_end().receive(want.size(), 10s), want);
  }
}

TEST_F(Device, WaitRxEventReturnsWhenAByteArrivesAndLeavesIt) {
  open_port();
  auto waiting = std::async(std::launch::async, [] { return WaitRxEvent(kPort); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  far_end().send({0x7E});
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_EQ(WaitRxEvent(kPort), 1) << "a byte already waiting ends the wait at once";
  std::uint8_t b = 0;
  EXPECT_EQ(COM_Read(kPort, &b, 1), 1);
  EXPECT_EQ(b, 0x7E);
}

#ifndef _WIN32
// Whether thread `tid` of this process is blocked in ppoll (as a wait is), from /proc.
bool blocked_in_ppoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_ppoll;
}

// COM_Close may end another thread's WaitRxEvent; the device is free again once it returns.
TEST_F(Device, CloseDuringAWaitEndsItAndReleasesTheDevice) {
  const int rounds = on_pty() ? 100 : 30;
  for (int round = 0; round < rounds; ++round) {
    open_port();
    std::promise<pid_t> waiter;
    auto waiting = std::async(std::launch::async, [&waiter] {
      waiter.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
      return WaitRxEvent(kPort);
    });
    const pid_t tid = waiter.get_future().get();
    const auto start = Clock::now();
    while (!blocked_in_ppoll(tid) && since(start) < 5s) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(blocked_in_ppoll(tid)) << "round " << round << ": the wait never started";
    EXPECT_EQ(COM_Close(kPort), 1);
    EXPECT_EQ(COM_Open(kPort), 1) << "round " << round << ": the device is still held";
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(waiting.get(), 0);
    COM_Close(kPort);
  }
}
#endif

// The device is opened exclusively: no other opener gets it while the port holds it.
TEST_F(Device, OtherOpenersAreRefusedWhileThePortHoldsTheDevice) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine does not apply share mode 0 to a serial device: a second open succeeds";
#endif
  open_port();
  HANDLE other = os::CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "a second opener got the device";
  if (other != INVALID_HANDLE_VALUE) os::CloseHandle(other);
  COM_Close(kPort);
  other = os::CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << "released at COM_Close";
  if (other != INVALID_HANDLE_VALUE) os::CloseHandle(other);
}

TEST_F(Device, AckExchangeWithALiveFarEnd) {
  open_port(1000);
  const Bytes frame = {0x02, 'R', 'D', 0x00, 0x0D, 0x03, 0x4C};
  ASSERT_NE(COM_RxBuffer_Clear(kPort), 0);
  ASSERT_TRUE(write_all(frame));
  std::uint8_t reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  auto exchange = std::async(std::launch::async, [&] {
    return ACK_Check(kPort, frame.data(), reply, static_cast<uint32_t>(frame.size()));
  });
  EXPECT_EQ(far_end().receive(frame.size()), frame);
  far_end().send({0x15});
  EXPECT_EQ(far_end().receive(frame.size()), frame) << "sent again after the NAK";
  far_end().send({0x06});
  EXPECT_EQ(exchange.get(), 1);
  EXPECT_EQ(reply[0], 0x06);
  EXPECT_TRUE(far_end().drain(100ms).empty()) << "nothing more after the ACK";
}

// The frame the driver holds after COM_Open and after COM_Setting. A driver that cannot do a
// setting keeps its old one; the library must then report the refusal (-1), not success.
struct FrameCase {
  const char* name;
  int32_t data_bits;
  char parity;
  uint8_t stop;
  HeldFrame want;
  bool usb_refuses;       // the FTDI driver has no 6 data bits (it keeps 5 for a chip quirk)
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

const FrameCase kFrames[] = {
    {"8N1", 8, 'N', 1, {8, NOPARITY, ONESTOPBIT}, false},
    {"7E2", 7, 'E', 2, {7, EVENPARITY, TWOSTOPBITS}, false},
    {"7O1", 7, 'o', 1, {7, ODDPARITY, ONESTOPBIT}, false},
    {"8N2", 8, 'n', 2, {8, NOPARITY, TWOSTOPBITS}, false},
    {"8M1", 8, 'M', 1, {8, MARKPARITY, ONESTOPBIT}, false},
    {"5N1_5", 5, 'N', 3, {5, NOPARITY, ONE5STOPBITS}, false},
    {"6E1", 6, 'e', 1, {6, EVENPARITY, ONESTOPBIT}, true},
};

class Frame : public Device, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frame, HeldByTheDriverAfterOpenAndSetting) {
  if (!far_end().keeps_data_bits_and_parity()) {
    GTEST_SKIP() << "a pseudo-terminal forces 8 data bits without parity";
  }
  const FrameCase c = GetParam();
  const bool refused = c.usb_refuses && far_end().kind() == "usb";

  DCB_Clear(kPort);
  COM_Initialize(kPort, 9600, c.data_bits, c.parity, c.stop, 100);
  const int32_t opened = COM_Open(kPort);
  if (refused) {
    EXPECT_EQ(opened, -1) << "the driver keeps its old data bits";
    EXPECT_EQ(IsOpened(kPort), 0);
    COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
    ASSERT_EQ(COM_Open(kPort), 1);
  } else {
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(held(), c.want) << "after COM_Open";
  }

  // From 8N1 (or the refused frame's fallback) to the case's frame while open.
  ASSERT_EQ(COM_Setting(kPort, 19200, 8, 'N', 1, 100), 1);
  const HeldFrame before = held();
  const int32_t set = COM_Setting(kPort, 19200, c.data_bits, c.parity, c.stop, 100);
  EXPECT_EQ(IsOpened(kPort), 1);
  if (refused) {
    EXPECT_EQ(set, -1);
    EXPECT_EQ(held(), before) << "the previous frame stays";
  } else {
    EXPECT_EQ(set, 1);
    EXPECT_EQ(held(), c.want) << "after COM_Setting";
  }
  // The line still carries bytes in the frame it holds.
  const Bytes probe = {0x30, 0x0F};
  EXPECT_TRUE(write_all(probe));
  EXPECT_EQ(far_end().receive(probe.size(), 3s).size(), probe.size());
}

INSTANTIATE_TEST_SUITE_P(Table, Frame, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// Space parity has no letter: a letter the library does not know keeps the device's parity.
TEST_F(Device, UnknownParityLetterKeepsTheDevicesSpaceParity) {
  if (!far_end().keeps_data_bits_and_parity()) {
    GTEST_SKIP() << "a pseudo-terminal forces 8 data bits without parity";
  }
  preset(Preset::SpaceParity);
  DCB_Clear(kPort);
  COM_Initialize(kPort, 9600, 8, 'S', 1, 100);
  ASSERT_EQ(COM_Open(kPort), 1);
  EXPECT_EQ(held(), (HeldFrame{8, SPACEPARITY, ONESTOPBIT}));
}

#ifndef _WIN32
// A far end that reads nothing: the bytes wait in the driver's queue.
TEST_F(Device, WriteToAStalledLineTimesOutAndDropsWhatItQueued) {
  if (!far_end().can_stall()) GTEST_SKIP() << far_end().kind() << ": the far end cannot stall";
  open_port();
  far_end().stall();
  fill_output_queue();
  EXPECT_GT(Get_TxBufferSize(kPort), 0u);
  EXPECT_NE(COM_TxBuffer_Clear(kPort), 0);
  EXPECT_EQ(Get_TxBufferSize(kPort), 0u) << "the transmit queue is empty after the clear";

  const Bytes marked(8, 0xA5);
  const auto start = Clock::now();
  EXPECT_FALSE(write_all(marked));
  const auto took = since(start);
  EXPECT_GE(took, 4900ms) << "8 x 500 + 1000 ms";
  EXPECT_LT(took, 9000ms);
  EXPECT_EQ(Get_TxBufferSize(kPort), 0u) << "the unsent rest is dropped";

  far_end().resume();
  const Bytes later = far_end().drain(1000ms);
  for (std::uint8_t b : later) ASSERT_EQ(b, 0x55) << "a byte of the timed-out write arrived";
  const Bytes after = {0x01, 0x02};
  EXPECT_TRUE(write_all(after)) << "the line works again";
  EXPECT_EQ(far_end().receive(after.size()), after);
}

// The open asks the driver for low-latency mode; the close gives back the driver's own. On the
// FTDI adapter that is its latency timer: 1 ms while open instead of 16.
TEST_F(Device, LowLatencyWhileOpenAndTheDriversOwnModeAfterTheClose) {
  if (on_pty()) GTEST_SKIP() << "a pseudo-terminal has no serial flags (the stand-in tests them)";
  const std::string name = far_end().device().substr(far_end().device().rfind('/') + 1);
  const std::string timer = "/sys/class/tty/" + name + "/device/latency_timer";
  const auto read_timer = [&timer] {
    int ms = -1;
    std::ifstream(timer) >> ms;
    return ms;
  };
  const auto low_latency = [] {
    serial_struct ss{};
    EXPECT_EQ(ioctl(fd_of(kPort), TIOCGSERIAL, &ss), 0);
    return (ss.flags & ASYNC_LOW_LATENCY) != 0;
  };
  const int timer_before = read_timer();
  open_port();
  EXPECT_TRUE(low_latency());
  if (far_end().kind() == "usb") {
    EXPECT_EQ(read_timer(), 1) << timer;
    RecordProperty("latency_timer_open", read_timer());
  }
  ASSERT_EQ(COM_Close(kPort), 1);
  EXPECT_EQ(read_timer(), timer_before) << timer;
  RecordProperty("latency_timer_closed", read_timer());
}

// An unmapped COMn falls back to /dev/ttyS<n-1>, but never to the kernel's console (in the test
// bed's guest ttyS0); the same COM number mapped to a device opens it. Not on this machine's own
// console: on a pseudo-terminal the stand-in shows the rule (tests/faults).
TEST_F(Device, TheFallbackLeavesTheConsoleAloneAndAMappedPortOpens) {
  if (on_pty()) GTEST_SKIP() << "the host's console is never tried; tests/faults shows the rule";
  std::string list, console;
  std::getline(std::ifstream("/sys/class/tty/console/active"), list);
  std::istringstream names(list);
  for (std::string n; names >> n;) {
    if (n.rfind("ttyS", 0) == 0) console = n;
  }
  if (console.empty()) GTEST_SKIP() << "no serial console here: " << list;
  const int com = std::stoi(console.substr(4)) + 1;
  std::filesystem::remove(prefix_.com_link(com));
  DCB_Clear(com);
  COM_Initialize(com, 115200, 8, 'N', 1, 100);
  EXPECT_EQ(COM_Open(com), 0) << "COM" << com << " fell back to the console " << console;
  EXPECT_EQ(IsOpened(com), 0);

  prefix_.map(com, far_end().device());
  ASSERT_EQ(COM_Open(com), 1);
  const Bytes hello = {'h', 'i'};
  EXPECT_EQ(COM_Write(com, hello.data(), 2), 1);
  EXPECT_EQ(far_end().receive(2), hello);
  EXPECT_EQ(COM_Close(com), 1);
}

TEST_F(Device, WriteReturnsOnlyOnceItsBytesLeft) {
  if (!far_end().can_stall()) GTEST_SKIP() << far_end().kind() << ": the far end cannot stall";
  open_port();
  far_end().stall();
  fill_output_queue();
  ASSERT_NE(COM_TxBuffer_Clear(kPort), 0);
  const Bytes marked = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};  // time-out 5000 ms
  auto writing = std::async(std::launch::async, [&] { return write_all(marked); });
  EXPECT_EQ(writing.wait_for(1500ms), std::future_status::timeout)
      << "the bytes are still queued";
  far_end().resume();
  ASSERT_EQ(writing.wait_for(4000ms), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  const Bytes arrived = far_end().drain(500ms);
  ASSERT_GE(arrived.size(), marked.size());
  EXPECT_EQ(Bytes(arrived.end() - 8, arrived.end()), marked);
}

#endif

// A break is a line error: the serial layer's ClearCommError reports it once.
TEST_F(Device, BreakFromTheFarEndIsReportedAsCeBreak) {
  if (!far_end().can_break()) GTEST_SKIP() << far_end().kind() << ": the far end cannot send a break";
#ifdef _WIN32
  GTEST_SKIP() << "Wine's ClearCommError reports no line errors";
#endif
  HANDLE h = os::CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD errors = 0xDEAD;
  COMSTAT status{};
  ASSERT_TRUE(os::ClearCommError(h, &errors, &status));
  EXPECT_EQ(errors, 0u);
  far_end().send_break();
  const auto start = Clock::now();
  errors = 0;
  while ((errors & CE_BREAK) == 0 && since(start) < 5s) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(os::ClearCommError(h, &errors, &status));
  }
  EXPECT_NE(errors & CE_BREAK, 0u);
  ASSERT_TRUE(os::ClearCommError(h, &errors, &status));
  EXPECT_EQ(errors, 0u) << "reported once";
  os::CloseHandle(h);
}

#ifndef _WIN32
// ---- The device behind an RFC 2217 server --------------------------------------------------------
// In the test bed ser2net serves the UART on the guest's loopback (SERLINK_TEST_NETWORK names its
// address); COM5 is mapped to that address. Settings made over the network are read back from the
// device itself, through a descriptor of the test's own.
class NetworkDevice : public ::testing::Test {
 protected:
  static constexpr int kNetPort = 5;
  void SetUp() override {
    const char* url = std::getenv("SERLINK_TEST_NETWORK");
    if (url == nullptr || *url == '\0') {
      GTEST_SKIP() << "no RFC 2217 server in front of the device (tests/network tests ser2net here)";
    }
    far_end().reset();
    prefix_.map(kNetPort, url);
  }
  void TearDown() override { COM_Close(kNetPort); }
  HeldFrame held_by_device() const {
    const int fd = open(far_end().device().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    HeldFrame f{};
    switch (t.c_cflag & CSIZE) {
      case CS5: f.bits = 5; break;
      case CS6: f.bits = 6; break;
      case CS7: f.bits = 7; break;
      default: f.bits = 8; break;
    }
    f.parity = !(t.c_cflag & PARENB) ? NOPARITY
               : (t.c_cflag & CMSPAR) ? ((t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY)
               : (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    f.stop = (t.c_cflag & CSTOPB) ? (f.bits == 5 ? ONE5STOPBITS : TWOSTOPBITS) : ONESTOPBIT;
    return f;
  }
  serlink_test::Prefix prefix_;
};

TEST_F(NetworkDevice, TheFrameSetOverTheNetworkIsWhatTheDriverHolds) {
  for (const FrameCase& c : {kFrames[0], kFrames[1], kFrames[2], kFrames[3], kFrames[4]}) {
    SCOPED_TRACE(c.name);
    DCB_Clear(kNetPort);
    COM_Initialize(kNetPort, 9600, c.data_bits, c.parity, c.stop, 100);
    ASSERT_EQ(COM_Open(kNetPort), 1);
    EXPECT_EQ(held_by_device(), c.want) << "after COM_Open";
    ASSERT_EQ(COM_Setting(kNetPort, 19200, 8, 'N', 1, 100), 1);
    EXPECT_EQ(held_by_device(), (HeldFrame{8, NOPARITY, ONESTOPBIT})) << "after COM_Setting";
    const Bytes probe = {0x30, 0xFF, 0x0F};
    EXPECT_EQ(COM_Write(kNetPort, probe.data(), 3), 1);
    EXPECT_EQ(far_end().receive(3, 3s), probe);
    ASSERT_EQ(COM_Close(kNetPort), 1);
  }
}

// Line errors over RFC 2217 (NOTIFY-LINESTATE to CE_ flags) are tested against a scripted server
// (tests/network): Debian's ser2net answers the line-state mask with a state of 0 and reports no
// break its device receives.
TEST_F(NetworkDevice, EveryByteValueCrossesBothWays) {
  DCB_Clear(kNetPort);
  COM_Initialize(kNetPort, 115200, 8, 'N', 1, 500);
  ASSERT_EQ(COM_Open(kNetPort), 1);
  const Bytes all = every_byte_value();
  EXPECT_EQ(COM_Write(kNetPort, all.data(), static_cast<uint32_t>(all.size())), 1);
  EXPECT_EQ(far_end().receive(all.size()), all);
  far_end().send(all);
  Bytes got(all.size());
  EXPECT_EQ(COM_Read(kNetPort, got.data(), static_cast<uint32_t>(got.size())), 1);
  EXPECT_EQ(got, all);
}
#endif

// The line goes away 300 ms into a call that would otherwise wait far longer (or for ever). The
// call ends within `bound` of the unplug.
struct UnplugCase {
  const char* name;
  std::function<int()> call;
  std::chrono::milliseconds bound;
};
void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

const UnplugCase kUnplugCases[] = {
    {"Read",
     [] {
       std::uint8_t buffer[8];
       return static_cast<int>(COM_Read(kPort, buffer, 8));  // time-out 8 x 500 + 3000 ms
     },
     3000ms},
    {"Write",
     [] {
       // Writes go out until the line is gone (a pseudo-terminal fills up and then waits).
       const Bytes data(8, 0x33);
       const auto start = Clock::now();
       while (write_all(data)) {
         if (since(start) > 20s) return 1;
       }
       return 0;
     },
     // Within the time-out of the write in progress (8 x 500 + 1000 ms): on the USB adapter in
     // the test bed such a write now and then ends only there, not at the unplug.
     6500ms},
    {"Wait", [] { return static_cast<int>(WaitRxEvent(kPort)); }, 3000ms},
};

class Unplug : public Device, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(Unplug, CallEndsWithZeroLaterCallsFailAndAReplugOpens) {
  if (far_end().kind() == "uart") GTEST_SKIP() << "a UART on the board cannot be unplugged";
  open_port(3000);
  auto call = std::async(std::launch::async, GetParam().call);
  std::this_thread::sleep_for(300ms);
  const auto unplugged = Clock::now();
  far_end().unplug();
  ASSERT_EQ(call.wait_for(GetParam().bound + 2s), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
  EXPECT_LT(since(unplugged), GetParam().bound);

  const auto after = Clock::now();
  std::uint8_t b = 0x06;
  std::uint8_t reply[4];
  EXPECT_EQ(COM_Read(kPort, &b, 1), 0);
  EXPECT_EQ(COM_Write(kPort, &b, 1), 0);
  EXPECT_EQ(WaitRxEvent(kPort), 0);
  EXPECT_EQ(ACK_Check(kPort, &b, reply, 1), 0);
  EXPECT_EQ(Get_RxBufferSize(kPort), 0u);
  EXPECT_EQ(Get_TxBufferSize(kPort), 0u);
  EXPECT_EQ(SetRxEvent(kPort), 0);
  EXPECT_EQ(COM_RxBuffer_Clear(kPort), 0);
  EXPECT_LT(since(after), 1000ms) << "a line that is gone fails at once";
  EXPECT_EQ(COM_Close(kPort), 1);

  far_end().plug();
#ifndef _WIN32
  prefix_.map(kPort, far_end().device());
#endif
  open_port();
  const Bytes probe = {0x5A};
  EXPECT_TRUE(write_all(probe));
  EXPECT_EQ(far_end().receive(1), probe);
}

INSTANTIATE_TEST_SUITE_P(Calls, Unplug, ::testing::ValuesIn(kUnplugCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
