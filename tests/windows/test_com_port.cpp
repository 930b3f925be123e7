// SPDX-License-Identifier: MIT
// The library on a Windows COM port: COM5 of the Wine prefix, a link to a pseudo-terminal whose
// other end is played by com_peer.cpp on the Linux side. The peer follows a fixed script: it reads
// what these tests write and answers, so the tests run in this order, each with the port open
// (9600 baud, 8N1, read time-out 300 ms) and each leaving the line as the next one expects it.
//
// Left out, as Wine on a pseudo-terminal cannot show them:
// - WaitRxEvent: Wine's WaitCommEvent asks for the modem lines (TIOCMGET), which a pseudo-terminal
//   does not have, and fails at once.
// - Exclusive open: Wine does not apply share mode 0 to a serial device; a second open succeeds.
// - Refused speeds: a pseudo-terminal takes any speed Wine sets, 14400, 56000 and 256000 included.
// - Data bits and parity: a pseudo-terminal keeps 8 data bits without parity whatever is set, so
//   neither the peer nor GetCommState can see them; the peer checks speed and stop bits only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "serlink.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPort = 5;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool write_all(const Bytes& b) {
  return COM_Write(kPort, b.data(), static_cast<uint32_t>(b.size())) == 1;
}

// Wine writes to a pseudo-terminal without waiting for the peer, and the purge of a close then
// discards what the peer has not read yet. So before a close the peer confirms the last line with
// one byte, which this reads.
bool confirmed() {
  std::uint8_t b = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {  // a busy machine may take a read time-out
    if (COM_Read(kPort, &b, 1) == 1) return b == 'k';
  }
  return false;
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class ComPort : public ::testing::Test {
 protected:
  void SetUp() override {
    DCB_Clear(kPort);
    COM_Initialize(kPort, 9600, 8, 'N', 1, 300);
    ASSERT_EQ(COM_Open(kPort), 1) << "COM5 should lead to the peer's pseudo-terminal";
  }
  void TearDown() override { EXPECT_EQ(COM_Close(kPort), 1); }
};

TEST_F(ComPort, OpensOnceConfiguresAndCloses) {
  EXPECT_EQ(IsOpened(kPort), 1);
  EXPECT_NE(GetCommHandle(kPort), 0u);
  EXPECT_EQ(COM_Open(kPort), -99);
  EXPECT_EQ(IsOpened(kPort), 1);
  // The peer checks the line settings (9600 baud, 1 stop bit) on reading this.
  EXPECT_TRUE(write_all(bytes_of("OPEN")));
  EXPECT_TRUE(confirmed());

  EXPECT_EQ(COM_Close(kPort), 1);
  EXPECT_EQ(IsOpened(kPort), 0);
  EXPECT_EQ(GetCommHandle(kPort), 0u);
  EXPECT_EQ(COM_Close(kPort), 1);
  Bytes b(4, 0xEE);
  EXPECT_EQ(COM_Write(kPort, b.data(), 4), 0);
  EXPECT_EQ(COM_Read(kPort, b.data(), 4), 0);
  EXPECT_EQ(b, Bytes(4, 0xEE));

  ASSERT_EQ(COM_Open(kPort), 1) << "a closed port opens again";
  EXPECT_TRUE(write_all(bytes_of("AGAIN")));
  EXPECT_TRUE(confirmed());
}

TEST_F(ComPort, ADeviceThatDoesNotExistDoesNotOpen) {
  EXPECT_EQ(COM_Open(200), 0);
  EXPECT_EQ(IsOpened(200), 0);
  EXPECT_EQ(GetCommHandle(200), 0u);
  EXPECT_EQ(COM_Close(200), 1);
}

// Every byte value a line discipline might take for itself goes through untouched both ways.
TEST_F(ComPort, WholeBuffersGoOutAndComeInByteForByte) {
  const Bytes out = {0x00, 0x11, 0x13, 0x0D, 0x0A, 0x7F, 0x80, 0xFF, 0x1A, 0x03, 0x1B, 0x5C};
  EXPECT_TRUE(write_all(out));
  // The peer answers the 12 bytes with these 12, reversed.
  Bytes in(12, 0xEE);
  const auto start = Clock::now();
  EXPECT_EQ(COM_Read(kPort, in.data(), 12), 1);
  EXPECT_LT(ms_since(start), 500 * 12 + 300) << "a complete read waits no time-out";
  EXPECT_EQ(in, Bytes(out.rbegin(), out.rend()));

  std::uint8_t none = 0xEE;
  EXPECT_EQ(COM_Write(kPort, &none, 0), 1);
  EXPECT_EQ(COM_Read(kPort, &none, 0), 1);
  EXPECT_EQ(none, 0xEE);
}

TEST_F(ComPort, AShortReadEndsAtItsTimeOutWithTheBytesThatCame) {
  EXPECT_TRUE(write_all(bytes_of("SEND3")));  // the peer sends "abc"
  Bytes in(5, 0xEE);
  const auto start = Clock::now();
  EXPECT_EQ(COM_Read(kPort, in.data(), 5), 0);
  const long long elapsed = ms_since(start);
  // 500 ms per byte asked plus the read time-out: 2800 ms.
  EXPECT_GE(elapsed, 2700);
  EXPECT_LE(elapsed, 6000);
  EXPECT_EQ(in, (Bytes{'a', 'b', 'c', 0xEE, 0xEE}));
}

TEST_F(ComPort, QueueCountsAndPurges) {
  EXPECT_TRUE(write_all(bytes_of("SEND7")));  // the peer sends "1234567"
  uint32_t waiting = 0;
  for (const auto start = Clock::now(); ms_since(start) < 5000 && waiting < 7;) {
    waiting = Get_RxBufferSize(kPort);
  }
  EXPECT_EQ(waiting, 7u);
  EXPECT_NE(SetRxEvent(kPort), 0);
  EXPECT_EQ(Get_RxBufferSize(kPort), 7u) << "clearing the error state keeps the bytes";
  EXPECT_NE(COM_RxBuffer_Clear(kPort), 0);
  EXPECT_EQ(Get_RxBufferSize(kPort), 0u);
  std::uint8_t b = 0xEE;
  EXPECT_EQ(COM_Read(kPort, &b, 1), 0) << "the purged bytes are gone";
  EXPECT_EQ(b, 0xEE);

  EXPECT_NE(COM_TxBuffer_Clear(kPort), 0);
  EXPECT_EQ(Get_TxBufferSize(kPort), 0u);
}

TEST_F(ComPort, TheAcknowledgeExchangeSendsTheFrameAgainAfterANak) {
  const Bytes frame = bytes_of("FRAME");
  EXPECT_TRUE(write_all(frame));  // the peer answers NAK, then ACK to the frame sent again
  std::uint8_t reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(ACK_Check(kPort, frame.data(), reply, static_cast<uint32_t>(frame.size())), 1);
  EXPECT_EQ(reply[0], 0x06);

  // Silence: three reads time out, nothing is sent again (the peer would see it).
  const auto start = Clock::now();
  EXPECT_EQ(ACK_Check(kPort, frame.data(), reply, static_cast<uint32_t>(frame.size())), 0);
  EXPECT_GE(ms_since(start), 3 * 800 - 100);
  EXPECT_EQ(reply[0], 0);
}

TEST_F(ComPort, SettingChangesTheLineOfAnOpenPort) {
  EXPECT_EQ(COM_Setting(kPort, 19200, 8, 'N', 2, 1000), 1);
  // The peer checks 19200 baud and 2 stop bits on reading this, and answers with one byte.
  EXPECT_TRUE(write_all(bytes_of("SET")));
  std::uint8_t b = 0;
  EXPECT_EQ(COM_Read(kPort, &b, 1), 1);
  EXPECT_EQ(b, 'x');
  EXPECT_EQ(COM_Setting(kPort, 9600, 8, 'N', 1, 300), 1);
  EXPECT_TRUE(write_all(bytes_of("DONE")));  // the peer checks 9600 and 1 stop bit again
  EXPECT_TRUE(confirmed());
}

}  // namespace
