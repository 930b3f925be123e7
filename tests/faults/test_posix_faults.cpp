// SPDX-License-Identifier: MIT
// The POSIX layer where a pseudo-terminal cannot take it by itself: a stand-in at the system-call
// level (uart_standin.h) plays a UART's output queue, drains that never end or end late, a close
// that waits for output, EINTR, short writes and EIO; and opens and closes racing on one port.
// After every case the process has the descriptors and threads it had before, and the device
// opens again.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "faults/uart_standin.h"
#include "platform/serial/serial.h"
#include "pty_fixture.h"
#include "serlink.h"

namespace {

using namespace std::chrono_literals;
using serlink_test::ms_since;
using serlink_test::Prefix;
using serlink_test::UartStandIn;
using serlink_test::VirtualPort;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Drain = UartStandIn::Drain;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Descriptors and threads of this process.
struct Footprint {
  std::size_t fds = entries("/proc/self/fd");
  std::size_t threads = entries("/proc/self/task");
  bool operator==(const Footprint& o) const { return fds == o.fds && threads == o.threads; }
};

void PrintTo(const Footprint& f, std::ostream* os) {
  *os << f.fds << " fds, " << f.threads << " threads";
}

bool open_port(int port, int read_timeout_ms = 200) {
  DCB_Clear(port);
  COM_Initialize(port, 115200, 8, 'N', 1, read_timeout_ms);
  return COM_Open(port) == 1;
}

// Whether a second opener gets the device of COMn: mapped as COM9 to the same pty, opened through
// the layer as COM_Open would. Closes it again at once.
bool device_free(const Prefix& prefix, const VirtualPort& dev) {
  prefix.map(9, dev.slave_name());
  using namespace serlink::os;
  HANDLE h = serlink::os::CreateFileA("\\\\?\\COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  serlink::os::CloseHandle(h);
  return true;
}

class PosixFaults : public ::testing::Test {
 protected:
  // ThreadSanitizer starts a thread of its own with the process's first thread: one started and
  // joined here keeps it out of the counts.
  static void SetUpTestSuite() { std::thread([] {}).join(); }
  void TearDown() override {
    if (IsOpened(1)) COM_Close(1);
    uart_.reset();
    EXPECT_EQ(Footprint{}, before_) << "descriptors or threads left behind";
    ASSERT_TRUE(open_port(1)) << "the device does not open again";
    COM_Close(1);
  }

  Prefix prefix_;
  VirtualPort dev_{prefix_, 1};
  std::unique_ptr<UartStandIn> uart_ = std::make_unique<UartStandIn>();
  const Footprint before_{};
};

// A USB adapter whose FIFO is held by CTS: the kernel's count reads 0 and tcdrain never returns.
// Each write fails at its time-out (500 ms a byte + 1000 ms) with nothing left running, and the
// close, whose kernel wait for the output would last 30 s, frees the device within a second.
TEST_F(PosixFaults, ADrainThatNeverEndsFailsTheWriteAndNeverHoldsTheDevice) {
  uart_->drain = Drain::Never;
  ASSERT_TRUE(open_port(1));
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>('a' + i);
    const auto start = Clock::now();
    EXPECT_EQ(COM_Write(1, &byte, 1), 0) << "a byte that never left reported as sent";
    EXPECT_GE(ms_since(start), 1400);
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_EQ(Footprint{}.threads, before_.threads) << "a helper outlived write " << i;
  }
  const auto start = Clock::now();
  EXPECT_EQ(COM_Close(1), 1);
  const long close_ms = ms_since(start);
  EXPECT_LT(close_ms, 1500);
  RecordProperty("close_ms", static_cast<int>(close_ms));
  EXPECT_EQ(IsOpened(1), 0);
}

// An adapter unplugged while a write waits for its drain: the drain would wait for ever on bytes
// that will never leave; the write fails as soon as the device hangs up, not at its time-out.
TEST_F(PosixFaults, AnUnpluggedAdapterEndsADrainingWriteAtOnce) {
  uart_->drain = Drain::Never;
  uart_->close_waits_for_output = false;
  auto unplugged = std::make_unique<VirtualPort>(prefix_, 2);
  ASSERT_TRUE(open_port(2));
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unplugged.reset();  // the far side goes: the device hangs up
  });
  const std::uint8_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto start = Clock::now();
  EXPECT_EQ(COM_Write(2, frame, sizeof frame), 0);
  const long ms = ms_since(start);
  unplug.join();
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 2000) << "the write waited for its time-out (5 s)";
  EXPECT_EQ(COM_Close(2), 1);
}

struct DrainCase {
  const char* name;
  Drain drain;
  int drain_ms;
  std::uint8_t result;
  long min_ms, max_ms;
};

TEST_F(PosixFaults, AWriteWaitsForTheDriversDrainUpToItsTimeOut) {
  const DrainCase cases[] = {
      {"drain at once", Drain::AtOnce, 0, 1, 0, 1000},
      {"drain ends within the time-out", Drain::Late, 300, 1, 250, 1400},
      {"drain ends after the time-out", Drain::Late, 4000, 0, 1400, 3000},
  };
  ASSERT_TRUE(open_port(1));
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    uart_->drain = c.drain;
    uart_->drain_ms = c.drain_ms;
    const std::uint8_t byte = 0x5A;
    const auto start = Clock::now();
    EXPECT_EQ(COM_Write(1, &byte, 1), c.result);
    EXPECT_GE(ms_since(start), c.min_ms);
    EXPECT_LT(ms_since(start), c.max_ms);
    EXPECT_EQ(dev_.receive(1), Bytes{0x5A});
  }
}

// COM_Close on another thread while a COM_Write waits for its bytes to drain (outside the header's
// contract, but the layer's leases exist to make it safe): the close discards the bytes, so the
// write reports 0, never 1, and nothing crashes, whichever moment the close comes.
TEST_F(PosixFaults, ACloseDuringADrainingWriteDiscardsItsBytesAndTheWriteSaysSo) {
  std::mt19937 random(7);
  uart_->close_waits_for_output = false;  // the close's own wait has a test of its own
  for (int round = 0; round < 1000; ++round) {
    uart_->drain = round % 2 == 0 ? Drain::Held : Drain::Never;
    ASSERT_TRUE(open_port(1)) << "round " << round;
    std::atomic<int> result{-1};
    std::thread writer([&] {
      const std::uint8_t frame[4] = {1, 2, 3, 4};
      result = COM_Write(1, frame, sizeof frame);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_EQ(COM_Close(1), 1);
    writer.join();
    ASSERT_EQ(result, 0) << "round " << round << ": discarded bytes reported as sent";
    uart_->release();
  }
  dev_.drain();
  RecordProperty("rounds", 1000);
}

// Opens and closes racing on one port end with the port open and its device held, or closed and
// its device free; never the device held by a port that counts as closed. COM_Open never says the
// device refused settings that it takes.
TEST_F(PosixFaults, OpenAndCloseRacingOnOnePortNeverLoseTheDevice) {
  uart_.reset();  // the real calls
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    DCB_Clear(1);
    COM_Initialize(1, 115200, 8, 'N', 1, 200);
    std::atomic<int> go{0};
    std::int32_t opened = 0;
    std::thread opener([&] {
      ++go;
      while (go < 2) {
      }
      opened = COM_Open(1);
    });
    std::thread closer([&] {
      ++go;
      while (go < 2) {
      }
      COM_Close(1);
    });
    opener.join();
    closer.join();
    ASSERT_EQ(opened, 1) << "round " << round;
    ASSERT_NE(IsOpened(1) == 1, device_free(prefix_, dev_)) << "round " << round;
    COM_Close(1);
  }
  // Two closes at once: each returns only once the device is free.
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(open_port(1));
    std::atomic<int> free_after{0};
    std::mutex looking;  // one look at a time: a look holds the device for a moment
    auto close_and_look = [&] {
      COM_Close(1);
      std::lock_guard lock(looking);
      free_after += device_free(prefix_, dev_) ? 1 : 0;
    };
    std::thread a(close_and_look), b(close_and_look);
    a.join();
    b.join();
    ASSERT_EQ(free_after, 2) << "round " << round << ": a close returned with the device held";
  }
  RecordProperty("rounds", 2 * kRounds);
  uart_ = std::make_unique<UartStandIn>();
}

// Signals, drivers that take part of a write, and a device that fails in the middle.
TEST_F(PosixFaults, TransfersRideOutEintrAndShortWritesAndFailFastOnEio) {
  ASSERT_TRUE(open_port(1, 1000));
  Bytes block(4096);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + i / 256);

  uart_->eintr_every = 2;
  uart_->max_write = 7;
  std::thread far([&] { dev_.send(block); });
  Bytes got(block.size());
  EXPECT_EQ(COM_Read(1, got.data(), static_cast<std::uint32_t>(got.size())), 1);
  far.join();
  EXPECT_EQ(got, block);
  EXPECT_EQ(COM_Write(1, block.data(), static_cast<std::uint32_t>(block.size())), 1);
  EXPECT_EQ(dev_.receive(block.size()), block);

  uart_->eintr_every = 0;
  uart_->max_write = 0;
  uart_->eio_after_bytes = uart_->written() + 100;
  auto start = Clock::now();
  EXPECT_EQ(COM_Write(1, block.data(), static_cast<std::uint32_t>(block.size())), 0);
  EXPECT_LT(ms_since(start), 1000);
  EXPECT_EQ(dev_.receive(100).size(), 100u);
  uart_->read_eio = true;
  dev_.send({1, 2, 3});
  start = Clock::now();
  EXPECT_EQ(COM_Read(1, got.data(), 3), 0);
  EXPECT_LT(ms_since(start), 1000);
  EXPECT_EQ(COM_Close(1), 1);
}

// COM_Open asks for low-latency mode and COM_Close gives the driver back what it had.
TEST_F(PosixFaults, TheOpenAsksForLowLatencyAndTheCloseRestoresIt) {
  for (const int flags : {0, static_cast<int>(ASYNC_LOW_LATENCY)}) {
    uart_->serial_flags = flags | ASYNC_SKIP_TEST;
    ASSERT_TRUE(open_port(1));
    EXPECT_NE(uart_->serial_flags & ASYNC_LOW_LATENCY, 0);
    EXPECT_EQ(COM_Close(1), 1);
    EXPECT_EQ(uart_->serial_flags, flags | ASYNC_SKIP_TEST);
  }
}

// A reader still inside the driver when the port closes keeps the descriptor for a while; the
// close still returns within its bound, hands the driver its latency back and frees the device.
TEST_F(PosixFaults, AReaderThatLingersPastTheCloseKeepsNeitherTheDeviceNorItsMode) {
  uart_->serial_flags = ASYNC_SKIP_TEST;
  uart_->read_stall_ms = 1500;
  ASSERT_TRUE(open_port(1));
  dev_.send({1, 2, 3});
  std::thread reader([] {
    std::uint8_t got[3];
    COM_Read(1, got, sizeof got);  // the bytes came before the close: either answer is right
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader is in its read
  const auto start = Clock::now();
  EXPECT_EQ(COM_Close(1), 1);
  EXPECT_LT(ms_since(start), 1500);
  EXPECT_EQ(uart_->serial_flags, ASYNC_SKIP_TEST) << "low latency left on after the close";
  EXPECT_TRUE(device_free(prefix_, dev_)) << "the device stays locked";
  reader.join();
  uart_->read_stall_ms = 0;
}

// A port with no mapping falls back to /dev/ttyS<n-1>, never to an active console; a mapping may
// name any tty. The stand-in answers every /dev/ttyS path itself, so no real one is touched.
TEST_F(PosixFaults, TheFallbackNeverOpensTheConsole) {
  uart_->console_list = "tty0 ttyS3\n";
  EXPECT_EQ(COM_Open(4), 0);
  EXPECT_FALSE(uart_->opened("/dev/ttyS3"));
  EXPECT_EQ(COM_Open(5), 0);  // ttyS4 is no console: tried (and refused by the stand-in)
  EXPECT_TRUE(uart_->opened("/dev/ttyS4"));

  prefix_.map(4, dev_.slave_name());
  DCB_Clear(4);
  COM_Initialize(4, 9600, 8, 'N', 1, 100);
  EXPECT_EQ(COM_Open(4), 1);
  EXPECT_EQ(COM_Close(4), 1);
}

}  // namespace
