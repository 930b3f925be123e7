// SPDX-License-Identifier: MIT
// Network serial ports: a COM number whose prefix entry links to rfc2217://HOST:PORT or
// tcp://HOST:PORT, against Debian's ser2net on the loopback address with a pseudo-terminal as its
// device, and against a scripted RFC 2217 server where ser2net cannot show a case (a refused
// setting, negotiation the client must refuse, line errors).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "network/ser2net_fixture.h"
#include "platform/serial/serial.h"
#include "pty_fixture.h"
#include "serlink.h"

namespace {

using namespace std::chrono_literals;
using serlink_test::ms_since;
using serlink_test::Prefix;
using serlink_test::PtyPair;
using serlink_test::Ser2net;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Mode = Ser2net::Mode;

// Clears the port's settings, sets baud and read time-out with 8N1, and returns COM_Open's result.
// Tests expect 1 for an open port, 0 when the open fails and -1 when the server refuses a setting.
std::int32_t open_port(int port, std::int32_t baud = 9600, int read_timeout_ms = 200) {
  DCB_Clear(port);
  COM_Initialize(port, baud, 8, 'N', 1, read_timeout_ms);
  return COM_Open(port);
}

// 256 ascending values, 300 bytes of 0xFF, 256 descending values, then 7 bytes shaped like telnet
// commands: 819 bytes in all. Over RFC 2217 each 0xFF must cross the telnet layer escaped and
// arrive as a single byte.
Bytes every_value_and_ff_runs() {
  Bytes b;
  for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
  b.insert(b.end(), 300, 0xFF);
  for (int i = 255; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(i));
  b.insert(b.end(), {0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0xFF, 0xFF});  // what looks like commands
  return b;
}

// Runs once per Mode, and each test gets a fresh Prefix and pty pair. TearDown closes COM1 to COM3
// so a test that stops at a failed assertion leaves no port open for the next one.
class NetworkPort : public ::testing::TestWithParam<Mode> {
 protected:
  void TearDown() override {
    for (int p = 1; p <= 3; ++p) COM_Close(p);
  }
  Prefix prefix_;
  PtyPair dev_;
};

// The device must receive exactly the written bytes, then the same bytes sent from the device must
// reach COM_Read unchanged.
TEST_P(NetworkPort, EveryByteValueAndRunsOf0xFFCrossBothWaysUnchanged) {
  Ser2net server(dev_, GetParam());
  prefix_.map(1, server.url());
  ASSERT_EQ(open_port(1), 1);
  const Bytes all = every_value_and_ff_runs();
  EXPECT_EQ(COM_Write(1, all.data(), static_cast<std::uint32_t>(all.size())), 1);
  EXPECT_EQ(dev_.receive(all.size()), all);
  dev_.send(all);
  Bytes got(all.size());
  EXPECT_EQ(COM_Read(1, got.data(), static_cast<std::uint32_t>(got.size())), 1);
  EXPECT_EQ(got, all);
}

// The echo thread receives all 4096 bytes on the master and sends them back, so the device answers
// while COM_Write and COM_Read run.
TEST_P(NetworkPort, AFourKiBEchoComesBackWhole) {
  Ser2net server(dev_, GetParam());
  prefix_.map(1, server.url());
  ASSERT_EQ(open_port(1, 115200), 1);
  Bytes block(4096);
  // A pattern that does not repeat every 256 bytes: for i = 257, 257*31 + 1 = 7968, which is 32
  // after truncation to a byte.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  std::thread echo([&] { dev_.send(dev_.receive(block.size())); });
  EXPECT_EQ(COM_Write(1, block.data(), static_cast<std::uint32_t>(block.size())), 1);
  Bytes got(block.size());
  EXPECT_EQ(COM_Read(1, got.data(), static_cast<std::uint32_t>(got.size())), 1);
  echo.join();
  EXPECT_EQ(got, block);
  // After the echo, nothing may be left in the port's send queue.
  EXPECT_EQ(Get_TxBufferSize(1), 0u);
}

// RFC 2217 carries the speed to the device; raw TCP has no settings and leaves it alone.
TEST_P(NetworkPort, ASpeedChangeReachesTheDeviceOverRfc2217Only) {
  Ser2net server(dev_, GetParam());
  prefix_.map(1, server.url());
  ASSERT_EQ(open_port(1, 9600), 1);
  ASSERT_EQ(COM_Setting(1, 57600, 8, 'N', 1, 200), 1);
  const unsigned want = GetParam() == Mode::Rfc2217 ? 57600 : 9600;
  const auto start = Clock::now();
  // The new speed reaches the pty through ser2net some time after COM_Setting returns, so the
  // slave's speed is polled for up to 3 s.
  while (serlink_test::line_speed(dev_.slave()) != want && ms_since(start) < 3000) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(serlink_test::line_speed(dev_.slave()), want);
}

TEST_P(NetworkPort, TheReceiveQueueCountsAndClears) {
  Ser2net server(dev_, GetParam());
  prefix_.map(1, server.url());
  ASSERT_EQ(open_port(1), 1);
  dev_.send(Bytes(100, 0x42));
  const auto start = Clock::now();
  while (Get_RxBufferSize(1) < 100 && ms_since(start) < 3000) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Get_RxBufferSize(1), 100u);
  EXPECT_NE(COM_RxBuffer_Clear(1), 0);
  EXPECT_EQ(Get_RxBufferSize(1), 0u);
  // The two new bytes must come first in the read, showing that the cleared 0x42 bytes are gone.
  dev_.send({1, 2});
  Bytes got(2);
  EXPECT_EQ(COM_Read(1, got.data(), 2), 1);
  EXPECT_EQ(got, (Bytes{1, 2}));
}

// The server gone in the middle of a call: the call ends with 0 at once, later calls fail at once,
// COM_Close gives 1, as with an unplugged adapter.
enum class Call { Read, Write, Wait };
TEST_P(NetworkPort, TheServerKilledDuringACallEndsItAndLaterCallsFailAtOnce) {
  // Each round builds its own pty pair and server, because a killed server cannot serve the next
  // round.
  for (Call call : {Call::Read, Call::Write, Call::Wait}) {
    SCOPED_TRACE(static_cast<int>(call));
    PtyPair dev;
    Ser2net server(dev, GetParam());
    prefix_.map(1, server.url());
    // A 5000 ms read time-out keeps Read and Wait from ending on their own before the kill.
    ASSERT_EQ(open_port(1, 9600, 5000), 1);
    // A write long enough to be under way: the device reads nothing, so every buffer fills.
    Bytes big(call == Call::Write ? 32u << 20 : 16, 0x55);
    auto running = std::async(std::launch::async, [&] {
      switch (call) {
        case Call::Read: return COM_Read(1, big.data(), 16);
        case Call::Write: return COM_Write(1, big.data(), static_cast<std::uint32_t>(big.size()));
        case Call::Wait: return WaitRxEvent(1);
      }
      // Not reached for the three enumerators. Its value differs from the 0 the test expects.
      return std::uint8_t{9};
    });
    // No result within 700 ms shows the call is blocked when the server is killed.
    ASSERT_EQ(running.wait_for(700ms), std::future_status::timeout) << "the call did not wait";
    server.kill_now();
    const auto start = Clock::now();
    ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(running.get(), 0);
    EXPECT_LT(ms_since(start), 3000);
    const auto later = Clock::now();
    // Each of the later calls must return 0, and all three together within 500 ms.
    std::uint8_t b = 1;
    EXPECT_EQ(COM_Write(1, &b, 1), 0);
    EXPECT_EQ(COM_Read(1, &b, 1), 0);
    EXPECT_EQ(WaitRxEvent(1), 0);
    EXPECT_LT(ms_since(later), 500) << "later calls fail at once";
    EXPECT_EQ(COM_Close(1), 1);
  }
}

// COM1 and COM2 link to the same URL. While COM1 holds it, opening COM2 gives 0; once COM1 is
// closed, COM2 opens.
TEST_P(NetworkPort, OneOpenerPerAddressOnTheMachine) {
  Ser2net server(dev_, GetParam());
  prefix_.map(1, server.url());
  prefix_.map(2, server.url());
  ASSERT_EQ(open_port(1), 1);
  EXPECT_EQ(open_port(2), 0);
  EXPECT_EQ(COM_Close(1), 1);
  EXPECT_EQ(open_port(2), 1);
}

// Names the instances Rfc2217 and RawTcp in test output.
INSTANTIATE_TEST_SUITE_P(Ser2net, NetworkPort, ::testing::Values(Mode::Rfc2217, Mode::Raw),
                         [](const auto& info) {
                           return info.param == Mode::Rfc2217 ? std::string("Rfc2217")
                                                              : std::string("RawTcp");
                         });

// ---- Servers that misbehave ----------------------------------------------------------------------

// A listening socket on the loopback address, served by a script run on each connection.
class ScriptedServer {
 public:
  // Listens on a kernel-chosen loopback port. With a script, one thread accepts a single
  // connection, runs the script on it and closes it, so only the first connection is served.
  // Without a script, connections stay in the accept queue.
  explicit ScriptedServer(std::function<void(int)> script, int backlog = 4) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, backlog);
    if (script) {
      thread_ = std::thread([this, script] {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        script(c);
        close(c);
      });
    }
  }
  // Shutting the listening socket down before the join lets a thread still waiting in accept
  // return.
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  // Always an rfc2217 URL, since every script here speaks telnet.
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Everything the server receives within `quiet` of silence.
Bytes read_quiet(int fd, std::chrono::milliseconds quiet = 300ms) {
  // Collects bytes until poll finds nothing within `quiet`, or read reports end of stream or an
  // error.
  Bytes out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
    std::uint8_t buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// A single write whose result is discarded, used for the short messages of the scripts.
void send_all(int fd, const Bytes& b) { [[maybe_unused]] ssize_t n = write(fd, b.data(), b.size()); }

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Telnet command bytes. Below, option 44 is COM-PORT-OPTION, 1 is ECHO and 24 is TERMINAL-TYPE.
constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// Answers every COM-PORT-OPTION command with its value, except SET-BAUDRATE, which it answers with
// `baud_answer`; asks for ECHO and TERMINAL-TYPE (which the client must refuse), then reports a
// break and a framing error; records what the client sent.
struct ComServer {
  std::uint32_t baud_answer;
  Bytes received;
  void operator()(int c) {
    // Offers ECHO twice, so the test can check that the client refuses it only once.
    send_all(c, {IAC, DO, 44, IAC, WILL, 1, IAC, DO, 24, IAC, WILL, 1});
    // Each round ends after 50 ms of silence, so the script lasts at least 40 × 50 = 2000 ms.
    for (int round = 0; round < 40; ++round) {
      const Bytes in = read_quiet(c, 50ms);
      received.insert(received.end(), in.begin(), in.end());
      // The bound i + 4 < in.size() makes in[i + 4] readable. Only subnegotiations that arrive
      // within one read are answered.
      for (std::size_t i = 0; i + 4 < in.size(); ++i) {
        if (in[i] != IAC || in[i + 1] != SB || in[i + 2] != 44) continue;
        const std::uint8_t cmd = in[i + 3];
        // The server's answer code is the client's command plus 100.
        Bytes answer = {IAC, SB, 44, static_cast<std::uint8_t>(cmd + 100)};
        if (cmd == 1) {
          // Four bytes, most significant first: 19200 is 0x00004B00, giving 00 00 4B 00.
          for (int s = 24; s >= 0; s -= 8) answer.push_back(static_cast<std::uint8_t>(baud_answer >> s));
        } else {
          // Every other command is answered with its first value byte echoed back.
          answer.push_back(in[i + 4]);
        }
        answer.insert(answer.end(), {IAC, SE});
        send_all(c, answer);
        // Sent only after an answer to command 4, so the line-state notification follows the
        // settings exchange.
        if (cmd == 4) send_all(c, {IAC, SB, 44, 106, 0x18, IAC, SE});  // break + framing error
      }
    }
  }
};

// The server answers SET-BAUDRATE 19200 with 19200 or with 9600. An echoed 19200 opens the port
// (1); 9600 is a refusal (-1) and leaves it closed. Each round needs a new server, since a script
// serves one connection.
TEST(NetworkServer, AValueTheServerDidNotTakeIsARefusal) {
  Prefix prefix;
  for (std::uint32_t answer : {19200u, 9600u}) {
    // The script is shared through shared_ptr, so the copy held by the server thread records into
    // the same object.
    auto script = std::make_shared<ComServer>(ComServer{answer, {}});
    ScriptedServer server([script](int c) { (*script)(c); });
    prefix.map(1, server.url());
    EXPECT_EQ(open_port(1, 19200), answer == 19200 ? 1 : -1) << "server answered " << answer;
    EXPECT_EQ(IsOpened(1), answer == 19200 ? 1 : 0);
    COM_Close(1);
  }
}

TEST(NetworkServer, NegotiationTheClientDoesNotWantIsRefusedOnceAndLineErrorsArrive) {
  Prefix prefix;
  auto script = std::make_shared<ComServer>(ComServer{19200, {}});
  ScriptedServer server([script](int c) { (*script)(c); });
  prefix.map(1, server.url());
  ASSERT_EQ(open_port(1, 19200), 1);
  // Gives the line-state notification time to arrive before errors are read.
  std::this_thread::sleep_for(300ms);
  using namespace serlink::os;
  DWORD errors = 0;
  // GetCommHandle returns the handle as an integer, which is turned back into a HANDLE here.
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCommHandle(1)));
  ASSERT_TRUE(serlink::os::ClearCommError(h, &errors, nullptr));
  EXPECT_EQ(errors, static_cast<DWORD>(CE_BREAK | CE_FRAME));
  ASSERT_TRUE(serlink::os::ClearCommError(h, &errors, nullptr));
  EXPECT_EQ(errors, 0u) << "reported once";
  COM_Close(1);
  // Lets the server read the last bytes the client sent before `received` is checked.
  std::this_thread::sleep_for(100ms);
  const Bytes& r = script->received;
  EXPECT_TRUE(contains(r, {IAC, WILL, 44}));
  EXPECT_TRUE(contains(r, {IAC, DONT, 1}));
  EXPECT_TRUE(contains(r, {IAC, WONT, 24}));
  // Counts every byte of value 254 received, not only DONT commands.
  EXPECT_EQ(std::count(r.begin(), r.end(), DONT), 1) << "ECHO refused once, although asked twice";
  EXPECT_TRUE(contains(r, {IAC, SB, 44, 1, 0, 0, 0x4B, 0x00, IAC, SE})) << "SET-BAUDRATE 19200";
  // Command 10 with mask value 0x1E.
  EXPECT_TRUE(contains(r, {IAC, SB, 44, 10, 0x1E, IAC, SE})) << "SET-LINESTATE-MASK";
}

// Three cases, each with a window the failing open must end in.
TEST(NetworkServer, OpenFailsWithinSecondsWhenNobodyAnswers) {
  Prefix prefix;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ScriptedServer>()> make;
    long min_ms, max_ms;
  };
  // Nobody listens on this port, so the connection is refused at once and the open must fail
  // within 1 s.
  const int closed_port = serlink_test::free_tcp_port();
  const Case cases[] = {
      {"nobody listens", [] { return std::unique_ptr<ScriptedServer>(); }, 0, 1000},
      {"accepts and never negotiates",
       [] { return std::make_unique<ScriptedServer>([](int c) { read_quiet(c, 6000ms); }); },
       2500, 6000},
      // A full accept queue drops the connection's SYNs, as a host that does not answer would.
      {"does not answer",
       [] {
         // Backlog 0 and no script. The four connections below fill the accept queue.
         auto s = std::make_unique<ScriptedServer>(nullptr, 0);
         return s;
       },
       2500, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = c.make();
    std::vector<int> fillers;
    if (server != nullptr && std::string(c.name) == "does not answer") {
      // Non-blocking connects from the test itself fill the queue. The 100 ms pause lets them
      // settle, and they are closed after the case.
      for (int i = 0; i < 4; ++i) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(server->port()));
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
      }
      std::this_thread::sleep_for(100ms);
    }
    prefix.map(1, server != nullptr ? server->url()
                                    : "rfc2217://127.0.0.1:" + std::to_string(closed_port));
    const auto start = Clock::now();
    EXPECT_EQ(open_port(1), 0);
    EXPECT_GE(ms_since(start), c.min_ms);
    EXPECT_LT(ms_since(start), c.max_ms);
    EXPECT_EQ(IsOpened(1), 0);
    for (int f : fillers) close(f);
  }
}

}  // namespace
