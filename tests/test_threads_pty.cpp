// SPDX-License-Identifier: MIT
// What the header promises about threads, on pseudo-terminals through the shipped library: one
// read-side and one write-side call on the same port at once, calls for different ports on many
// threads, DebugFileWrite from many threads, and COM_Close ending another thread's WaitRxEvent.
// The suite is also run under ThreadSanitizer, which reports any data race these calls have.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "pty_fixture.h"
#include "serlink.h"

namespace {

using serlink_test::Prefix;
using serlink_test::VirtualPort;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Byte n of stream `seed`: every block differs from its neighbours, so a lost, doubled or
// reordered block shows.
Bytes pattern(std::uint32_t seed, std::size_t n) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

bool open_port(int port, int read_timeout_ms = 3000) {
  DCB_Clear(port);
  COM_Initialize(port, 115200, 8, 'N', 1, read_timeout_ms);
  return COM_Open(port) == 1;
}

class Threads : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int p = 1; p <= 16; ++p) {
      if (IsOpened(p)) COM_Close(p);
    }
  }
  Prefix prefix_;  // set before any thread starts: the library reads the environment
};

TEST_F(Threads, AReadSideAndAWriteSideCallOnOnePortAtOnceMoveEveryByte) {
  VirtualPort dev(prefix_, 1);
  ASSERT_TRUE(open_port(1));
  constexpr int kBlocks = 200;
  constexpr std::size_t kBlock = 512;

  // Device side: takes in what the writer sends while feeding what the reader expects.
  Bytes received;
  std::thread device([&] {
    for (int i = 0; i < kBlocks; ++i) {
      dev.send(pattern(1000 + i, kBlock));
      Bytes got = dev.receive(kBlock);
      received.insert(received.end(), got.begin(), got.end());
    }
    Bytes rest = dev.receive(kBlocks * kBlock - received.size());
    received.insert(received.end(), rest.begin(), rest.end());
  });
  std::atomic<int> write_failures{0};
  std::thread writer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      const Bytes b = pattern(i, kBlock);
      if (COM_Write(1, b.data(), static_cast<std::uint32_t>(b.size())) == 0) ++write_failures;
    }
  });
  int read_failures = 0, wrong_blocks = 0;
  for (int i = 0; i < kBlocks; ++i) {
    // Alternately the two read-side calls: a wait for the first byte, then the block.
    if (i % 2 == 0 && WaitRxEvent(1) == 0) ++read_failures;
    Bytes b(kBlock);
    if (COM_Read(1, b.data(), kBlock) == 0) ++read_failures;
    if (b != pattern(1000 + i, kBlock)) ++wrong_blocks;
  }
  writer.join();
  device.join();

  EXPECT_EQ(write_failures.load(), 0);
  EXPECT_EQ(read_failures, 0);
  EXPECT_EQ(wrong_blocks, 0);
  Bytes sent;
  for (int i = 0; i < kBlocks; ++i) {
    const Bytes b = pattern(i, kBlock);
    sent.insert(sent.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(received == sent) << "the device got " << received.size() << " of " << sent.size()
                                << " bytes, or not in order";
  EXPECT_EQ(COM_Close(1), 1);
}

TEST_F(Threads, CallsForDifferentPortsOnManyThreadsStayApart) {
  constexpr int kPorts = 8;
  constexpr int kRounds = 40;
  make_crc32_table();  // before any thread uses the CRC-32 calls
  std::vector<std::unique_ptr<VirtualPort>> devs;
  for (int p = 1; p <= kPorts; ++p) devs.push_back(std::make_unique<VirtualPort>(prefix_, p));

  // Each device echoes what it gets until its port's thread is done.
  std::atomic<bool> done{false};
  std::vector<std::thread> echoes;
  for (auto& d : devs) {
    echoes.emplace_back([&done, dev = d.get()] {
      while (!done) {
        Bytes b = dev->drain(std::chrono::milliseconds(20));
        if (!b.empty()) dev->send(b);
      }
    });
  }

  std::array<std::string, kPorts> faults;
  std::vector<std::thread> users;
  for (int p = 1; p <= kPorts; ++p) {
    users.emplace_back([p, &faults] {
      std::string& fault = faults[static_cast<std::size_t>(p - 1)];
      if (!open_port(p)) {
        fault = "COM_Open failed";
        return;
      }
      for (int r = 0; r < kRounds && fault.empty(); ++r) {
        if (r == kRounds / 2 && COM_Setting(p, 57600, 8, 'E', 1, 3000) != 1) {
          fault = "COM_Setting failed";
          break;
        }
        Bytes frame = pattern(static_cast<std::uint32_t>(p * 1000 + r), 60 + p);
        frame.resize(frame.size() + 4);
        Make_CRC32Bin(frame.data(), static_cast<std::uint32_t>(frame.size() - 4));
        COM_RxBuffer_Clear(p);
        if (COM_Write(p, frame.data(), static_cast<std::uint32_t>(frame.size())) == 0) {
          fault = "COM_Write failed in round " + std::to_string(r);
          break;
        }
        Bytes echo(frame.size());
        if (COM_Read(p, echo.data(), static_cast<std::uint32_t>(echo.size())) == 0) {
          fault = "COM_Read failed in round " + std::to_string(r);
        } else if (echo != frame ||
                   Check_CRC32Bin(echo.data(), static_cast<std::uint32_t>(echo.size() - 4)) != 1) {
          fault = "a foreign or broken frame in round " + std::to_string(r);
        } else if (Get_RxBufferSize(p) != 0) {
          fault = "bytes left over in round " + std::to_string(r);
        }
      }
      if (COM_Close(p) != 1 && fault.empty()) fault = "COM_Close failed";
    });
  }
  for (auto& t : users) t.join();
  done = true;
  for (auto& t : echoes) t.join();
  for (int p = 1; p <= kPorts; ++p) {
    EXPECT_EQ(faults[static_cast<std::size_t>(p - 1)], "") << "COM" << p;
  }
}

TEST_F(Threads, DebugFileWriteFromManyThreadsLosesAndBreaksNoLine) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  constexpr int kPorts = 3;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int n = 0; n < kEntries; ++n) {
        // Thread and entry number in the bytes; some entries span two lines.
        Bytes b = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n)};
        if (n % 5 == 0) b.resize(25, 0xEE);
        if (DebugFileWrite(1 + n % kPorts, t % 2, 0, b.data(), static_cast<int32_t>(b.size())) != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Per port, exactly the lines of every thread's entries, each whole: a lost, doubled or torn
  // line leaves the two collections different.
  std::map<int, std::multiset<std::string>> want, got;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kEntries; ++n) {
      Bytes b = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)};
      const std::string dir = t % 2 == 0 ? "[COM WRITE] " : "[COM READ ] ";
      auto& lines = want[1 + n % kPorts];
      if (n % 5 == 0) {
        b.resize(25, 0xEE);
        lines.insert(dir + "[STATUS OK] " + serlink_test::log_hex(b, 0, 20));
        lines.insert(dir + "[STATUS OK] " + serlink_test::log_hex(b, 20, 5));
      } else {
        lines.insert(dir + "[STATUS OK]  " + serlink_test::log_hex(b, 0, 3));
      }
    }
  }
  const auto log_dir = prefix_.dir() / "drive_c" / "RfDebug";
  for (const auto& f : std::filesystem::directory_iterator(log_dir)) {
    const std::string name = f.path().filename().string();  // CommDebugYYYYMMDD_NN.TXT
    const int port = std::stoi(name.substr(name.rfind('_') + 1));
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::size_t pos = 0;
    for (std::size_t end; (end = all.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      got[port].insert(all.substr(pos, end - pos));
    }
    EXPECT_EQ(pos, all.size()) << name << " ends inside a line";
  }
  for (int p = 1; p <= kPorts; ++p) {
    EXPECT_EQ(got[p].size(), want[p].size()) << "lines for port " << p;
    EXPECT_TRUE(got[p] == want[p]) << "port " << p << ": lines lost, doubled or torn";
  }
}

TEST_F(Threads, COM_CloseOnAnotherThreadEndsAWaitRxEvent) {
  VirtualPort dev(prefix_, 2);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(open_port(2)) << "round " << round;
    std::atomic<int> result{-1};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
      started = true;
      result = WaitRxEvent(2);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 10));
    const auto t0 = Clock::now();
    EXPECT_EQ(COM_Close(2), 1);
    waiter.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "round " << round;
    EXPECT_EQ(result.load(), 0) << "round " << round;
  }
  // The device is free again.
  ASSERT_TRUE(open_port(2));
  const Bytes b = {0x5A};
  dev.send(b);
  Bytes got(1);
  EXPECT_EQ(COM_Read(2, got.data(), 1), 1);
  EXPECT_EQ(got, b);
}

}  // namespace
