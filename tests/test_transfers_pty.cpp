// What only pseudo-terminals show of the transfers (the tests every kind of device runs are in
// device/test_device.cpp): a write into a full line, a wait on a port never opened, handles that
// outlived their port. At the end, the POSIX layer's ReadFile under time-out settings other than
// the library's own (this executable carries a copy of the layer; the library's stays hidden in
// it).
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/win32_api.h"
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

// ---- COMMTIMEOUTS as the POSIX layer reads them ------------------------------------------------

struct TimeoutCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  DWORD count;
  std::vector<std::uint8_t> before;  // waiting when the read starts
  std::vector<std::uint8_t> later;   // sent 200 ms into the read
  DWORD want;
  int want_ms;  // when the read should end
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

const TimeoutCase kTimeoutCases[] = {
    {"IntervalMaxAloneTakesWhatIsThere", {MAXDWORD, 0, 0, 0, 0}, 10, {1, 2, 3}, {4}, 3, 0},
    {"IntervalMaxAloneWithNothingThere", {MAXDWORD, 0, 0, 0, 0}, 10, {}, {4}, 0, 0},
    {"MaxMaxConstantEndsAtTheFirstBytes", {MAXDWORD, MAXDWORD, 1000, 0, 0}, 10, {}, {4, 5}, 2, 200},
    {"MaxMaxConstantTakesBytesThereAtOnce", {MAXDWORD, MAXDWORD, 1000, 0, 0}, 10, {1}, {}, 1, 0},
    {"MaxMaxConstantTimesOut", {MAXDWORD, MAXDWORD, 300, 0, 0}, 10, {}, {}, 0, 300},
    {"IntervalEndsAGapAfterTheLastByte", {100, 0, 0, 0, 0}, 10, {}, {4, 5, 6}, 3, 300},
    {"TotalIsMultiplierTimesCountPlusConstant", {0, 20, 100, 0, 0}, 10, {1, 2}, {3}, 3, 300},
    {"MaxIntervalWithMultiplierSetsNoGapLimit", {MAXDWORD, 30, 100, 0, 0}, 10, {1}, {2}, 2, 400},
    {"AllZeroWaitsForTheCount", {0, 0, 0, 0, 0}, 4, {1, 2}, {3, 4}, 4, 200},
    {"CountReachedEndsAtOnce", {0, 0, 5000, 0, 0}, 2, {1, 2, 3}, {}, 2, 0},
};

class ReadTimeouts : public TransfersPty, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeouts, EndTheReadAsWindowsDefinesThem) {
  const TimeoutCase& c = GetParam();
  VirtualPort dev(prefix(), 5);
  HANDLE h = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t = c.timeouts;
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  if (!c.before.empty()) {
    dev.send(c.before);
    int waiting = 0;
    const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(h) & 0xFFFF);
    for (auto start = Clock::now(); waiting < static_cast<int>(c.before.size()) && since(start) < 3s;) {
      ::ioctl(fd, FIONREAD, &waiting);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::thread peer([&] {
    std::this_thread::sleep_for(200ms);
    if (!c.later.empty()) dev.send(c.later);
  });
  std::vector<std::uint8_t> buffer(c.count + 1, 0xEE);
  DWORD got = 12345;
  std::chrono::milliseconds took{};
  auto reading = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    const BOOL ok = ReadFile(h, buffer.data(), c.count, &got, nullptr);
    took = since(start);
    return ok;
  });
  if (reading.wait_for(std::chrono::milliseconds(c.want_ms + 3000)) != std::future_status::ready) {
    ADD_FAILURE() << "the read does not end";
    dev.close_master();  // a hang-up ends it
  }
  EXPECT_TRUE(reading.get());
  peer.join();
  EXPECT_EQ(got, c.want);
  EXPECT_GE(took.count(), c.want_ms - 20);
  EXPECT_LT(took.count(), c.want_ms + 500);
  std::vector<std::uint8_t> all = c.before;
  all.insert(all.end(), c.later.begin(), c.later.end());
  all.resize(c.want);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), buffer.begin())) << "the bytes, in order";
  EXPECT_EQ(buffer[c.count], 0xEE) << "nothing beyond the count";
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadTimeouts, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
