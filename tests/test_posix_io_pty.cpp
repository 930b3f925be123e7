// SPDX-License-Identifier: MIT
// The POSIX layer's ReadFile under time-out settings other than the library's own, on
// pseudo-terminals: every rule by which the Windows serial driver ends a read.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/serial/serial.h"
#include "pty_fixture.h"

using serlink_test::Prefix;
using serlink_test::VirtualPort;
using namespace std::chrono_literals;
using namespace serlink::os;
namespace os = serlink::os;
using Clock = std::chrono::steady_clock;

namespace {

// This gives the whole milliseconds elapsed on the steady clock since start.
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Each case is one read: the time-outs set, the count asked for, the bytes already there and the
// bytes sent later, with the count and end time expected.
struct TimeoutCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  DWORD count;
  std::vector<std::uint8_t> before;  // waiting when the read starts
  std::vector<std::uint8_t> later;   // sent 200 ms into the read
  DWORD want;
  int want_ms;  // when the read should end
};
// The case's own name is printed in test listings.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

// The five values are the read interval, read multiplier, read constant, write multiplier and
// write constant. In the total case, 20 × 10 + 100 gives 300 ms. Two bytes are waiting and one
// arrives at 200 ms, so 3 bytes come back at 300.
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

class ReadTimeouts : public ::testing::TestWithParam<TimeoutCase> {
 protected:
  Prefix prefix_;
};

TEST_P(ReadTimeouts, EndTheReadAsWindowsDefinesThem) {
  const TimeoutCase& c = GetParam();
  VirtualPort dev(prefix_, 5);
  // The fixture's prefix maps port 5 to the pseudo-terminal, so this path reaches its slave side.
  HANDLE h = os::CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t = c.timeouts;
  ASSERT_TRUE(os::SetCommTimeouts(h, &t));
  if (!c.before.empty()) {
    dev.send(c.before);
    int waiting = 0;
    // The low 16 bits of the handle hold the descriptor.
    const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(h) & 0xFFFF);
    // The test polls for up to 3 s until all the bytes sent before are readable, so the read
    // really starts with them waiting.
    for (auto start = Clock::now(); waiting < static_cast<int>(c.before.size()) && since(start) < 3s;) {
      ::ioctl(fd, FIONREAD, &waiting);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::thread peer([&] {
    std::this_thread::sleep_for(200ms);
    if (!c.later.empty()) dev.send(c.later);
  });
  // One spare byte holding 0xEE shows whether the read wrote past the count. The 12345 in got
  // shows whether the count was set.
  std::vector<std::uint8_t> buffer(c.count + 1, 0xEE);
  DWORD got = 12345;
  std::chrono::milliseconds took{};
  auto reading = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    const BOOL ok = os::ReadFile(h, buffer.data(), c.count, &got, nullptr);
    took = since(start);
    return ok;
  });
  // Waiting 3 s past the expected end catches a hang. Closing the master then ends the read, so
  // the test finishes.
  if (reading.wait_for(std::chrono::milliseconds(c.want_ms + 3000)) != std::future_status::ready) {
    ADD_FAILURE() << "the read does not end";
    dev.close_master();  // a hang-up ends it
  }
  EXPECT_TRUE(reading.get());
  peer.join();
  EXPECT_EQ(got, c.want);
  // The read may end up to 20 ms early or 500 ms late for scheduling.
  EXPECT_GE(took.count(), c.want_ms - 20);
  EXPECT_LT(took.count(), c.want_ms + 500);
  std::vector<std::uint8_t> all = c.before;
  all.insert(all.end(), c.later.begin(), c.later.end());
  // The expected bytes are the earlier and later bytes in order, cut to the count the read should
  // return.
  all.resize(c.want);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), buffer.begin())) << "the bytes, in order";
  EXPECT_EQ(buffer[c.count], 0xEE) << "nothing beyond the count";
  os::CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadTimeouts, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
