// SPDX-License-Identifier: MIT
// What only pseudo-terminals show of the transfers (the tests every kind of device runs are in
// device/test_device.cpp): a write into a full line, a wait on a port never opened, handles that
// outlived their port. The POSIX layer's ReadFile under time-out settings other than the library's
// own is tested on the layer itself (test_posix_io_pty.cpp).
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "pty_fixture.h"
#include "serlink.h"

using serlink_test::Prefix;
using serlink_test::PtyPair;
using serlink_test::VirtualPort;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 3;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

int fd_of(int port) { return static_cast<int>(GetCommHandle(port) & 0xFFFF); }

void fill_line(int fd) { ASSERT_TRUE(serlink_test::fill_until_full(fd)) << "the line never filled"; }

class TransfersPty : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int p = 0; p <= 200; ++p) COM_Close(p);
  }
  // read_timeout_ms small keeps time-out tests short: a read of n bytes may take n x 500 + it.
  static void open_port(int port = kPort, int read_timeout_ms = 100) {
    DCB_Clear(port);
    COM_Initialize(port, 115200, 8, 'N', 1, read_timeout_ms);
    ASSERT_EQ(COM_Open(port), 1);
  }


  Prefix prefix_;

 public:
  const Prefix& prefix() const { return prefix_; }
};


TEST_F(TransfersPty, WriteTimesOutWhileThePeerReadsNothing) {
  VirtualPort dev(prefix_, kPort);
  open_port();
  fill_line(fd_of(kPort));
  const std::uint8_t b = 0x42;
  const auto start = Clock::now();
  EXPECT_EQ(COM_Write(kPort, &b, 1), 0);
  const auto took = since(start);
  EXPECT_GE(took, 1400ms) << "1 x 500 + 1000 ms";
  EXPECT_LT(took, 4000ms);

  dev.drain(50ms);  // the peer catches up
  EXPECT_EQ(COM_Write(kPort, &b, 1), 1);
}

TEST_F(TransfersPty, WaitRxEventOnAPortNeverOpenedIsZero) {
  EXPECT_EQ(WaitRxEvent(kPort), 0);
  EXPECT_EQ(WaitRxEvent(0), 0);
  EXPECT_EQ(WaitRxEvent(200), 0);
}

// A port's handle carries an fd number. Once the port is closed (or was never opened: handle 0,
// fd 0), that number may name another file of the process; no call may reach it.
struct StaleCase {
  const char* name;
  int port;
  std::function<int(TransfersPty&)> stale_fd;  // the fd number the port's handle carries
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleHandle : public TransfersPty, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleHandle, NeverTouchesTheFileNowHoldingTheFdNumber) {
  const StaleCase& c = GetParam();
  const int fd = c.stale_fd(*this);
  ASSERT_GE(fd, 0);

  // Put a live terminal with pending input and an attentive peer under that fd number.
  PtyPair other;
  termios raw{};
  ASSERT_EQ(tcgetattr(other.slave(), &raw), 0);
  cfmakeraw(&raw);  // so that its input counts before a line ends
  ASSERT_EQ(tcsetattr(other.slave(), TCSANOW, &raw), 0);
  const int saved = ::dup(fd);  // fd 0 is the test's stdin
  ASSERT_EQ(::dup2(other.slave(), fd), fd);
  other.send({0xA1, 0xA2, 0xA3});
  int pending = 0;
  for (auto start = Clock::now(); pending != 3 && since(start) < 3s;) {
    ::ioctl(fd, FIONREAD, &pending);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(pending, 3);

  std::uint8_t buffer[4] = {};
  const std::uint8_t frame[2] = {0x10, 0x20};
  EXPECT_EQ(COM_RxBuffer_Clear(c.port), 0);
  EXPECT_EQ(COM_TxBuffer_Clear(c.port), 0);
  EXPECT_EQ(Get_RxBufferSize(c.port), 0u);
  EXPECT_EQ(Get_TxBufferSize(c.port), 0u);
  EXPECT_EQ(SetRxEvent(c.port), 0);
  EXPECT_EQ(WaitRxEvent(c.port), 0) << "input waits on the other file, not on this port";
  EXPECT_EQ(COM_Read(c.port, buffer, 3), 0);
  EXPECT_EQ(COM_Write(c.port, frame, 2), 0);
  EXPECT_EQ(ACK_Check(c.port, frame, buffer, 2), 0);

  ::ioctl(fd, FIONREAD, &pending);
  EXPECT_EQ(pending, 3) << "the other file's input is untouched";
  EXPECT_TRUE(other.drain(50ms).empty()) << "nothing was written to the other file";

  if (saved >= 0) {
    ::dup2(saved, fd);
    ::close(saved);
  } else {
    ::close(fd);
  }
}

const StaleCase kStaleCases[] = {
    {"NeverOpenedPortAndStdin", 9, [](TransfersPty&) { return 0; }},
    {"ClosedPortAndReusedFd", kPort,
     [](TransfersPty& t) {
       VirtualPort dev(t.prefix(), kPort);
       DCB_Clear(kPort);
       COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
       EXPECT_EQ(COM_Open(kPort), 1);
       const int fd = fd_of(kPort);
       COM_Close(kPort);
       return fd;
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StaleHandle, ::testing::ValuesIn(kStaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
