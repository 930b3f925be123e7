// SPDX-License-Identifier: MIT
// The test bed's far-end peer on its own: this test plays qemu, listening on the three sockets the
// peer connects to, speaking telnet on the UART's as qemu does, and sends the guest's requests on
// the control socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/control_line.h"

namespace {

using serlink_test::hex_text;
using serlink_test::ControlLine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What qemu 7.2 sends first on a telnet socket.
const std::string kGreeting("\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00", 12);

// Builds the 256 byte values 0 to 255 in order, so a test can check that none is dropped, altered
// or escaped on the way.
std::string all_byte_values() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// The listeners exist before the fork, so the peer can connect as soon as it starts. The path is
// cut to fit sun_path, and the zeroed addr keeps its terminating zero. A failure is recorded
// without ending the test.
int listen_on(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
  }
  return fd;
}

// One accepted connection, within 5 s; -1 when none came.
int accept_within(int listener) {
  // Waits up to 5000 ms for a pending connection; a timeout or a poll error gives -1 without
  // calling accept4.
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void send_all(int fd, const std::string& data) {
  // The whole string must go out in one write. The ASSERT returns only from send_all, not from the
  // calling test.
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// Up to `count` bytes within `wait`.
std::string receive(int fd, std::size_t count, std::chrono::milliseconds wait) {
  // Stops early on the deadline, a poll timeout, end of file or a read error. Each read asks for
  // at most the bytes still missing, so nothing past `count` is consumed: with count 12 and 20
  // bytes waiting, 8 stay in the socket.
  std::string got;
  const auto deadline = Clock::now() + wait;
  while (got.size() < count) {
    // The time left is recomputed on each pass, so the total wait stays near `wait` however the
    // bytes arrive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class PeerTest : public ::testing::Test {
 protected:
  // Runs after the fixture's constructor, so a derived constructor's drain_limit_ms_ reaches the
  // peer's arguments. The accepts follow the order uart, usb, control.
  void SetUp() override {
    char tmpl[] = "/tmp/serlink-peer-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const int uart_l = listen_on(dir_ + "/uart"), usb_l = listen_on(dir_ + "/usb"),
              control_l = listen_on(dir_ + "/control");
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::vector<std::string> args = {SERLINK_VM_PEER,    "--uart", dir_ + "/uart",
                                       "--usb",            dir_ + "/usb",
                                       "--control",        dir_ + "/control",
                                       "--log",            dir_ + "/peer.log"};
      if (!drain_limit_ms_.empty()) args.insert(args.end(), {"--drain-limit", drain_limit_ms_});
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(SERLINK_VM_PEER, argv.data());
      // If execv fails, the child exits with 127 and the parent's accepts time out, failing the
      // ASSERTs below.
      _exit(127);
    }
    uart_ = accept_within(uart_l);
    usb_ = accept_within(usb_l);
    control_ = accept_within(control_l);
    // The USB listener stays open so a test can accept the peer's new connection after PLUG. The
    // other two listeners are closed.
    usb_listener_ = usb_l;
    close(uart_l);
    close(control_l);
    ASSERT_GE(uart_, 0);
    ASSERT_GE(usb_, 0);
    ASSERT_GE(control_, 0);
    // client_ works on control_, the same descriptor that tests also write to directly and that
    // TearDown closes.
    client_ = std::make_unique<ControlLine>(ControlLine::Borrowed{control_});
    // The test sends the greeting first, as qemu would, before any guest bytes on the UART.
    send_all(uart_, kGreeting);
  }

  void TearDown() override {
    // Closing control_ is what lets the peer end; the wait below relies on it.
    for (int fd : {uart_, usb_, control_, usb_listener_}) {
      if (fd >= 0) close(fd);
    }
    if (pid_ > 0) {
      // The peer ends by itself once qemu (here: this test) closes the control line.
      const auto deadline = Clock::now() + 5s;
      int status = 0;
      pid_t done = 0;
      // Polls without blocking every 10 ms for up to 5 s; if the peer is still running, it is
      // killed and the test fails.
      while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        ADD_FAILURE() << "the peer did not end when the control line closed";
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
      }
    }
    std::ifstream log(dir_ + "/peer.log");
    std::stringstream text;
    text << log.rdbuf();
    // The log is printed only when the test failed, but the end message is checked every time.
    if (HasFailure()) std::printf("peer log:\n%s\n", text.str().c_str());
    EXPECT_NE(text.str().find("end (the control line closed)"), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The reply line, without its newline; "(no reply)" when none came within `wait`.
  std::string ask(const std::string& request, std::chrono::milliseconds wait = 5s) {
    try {
      return client_->ask(request, wait).value_or("(no reply)");
    } catch (const std::runtime_error&) {  // the peer closed the line
      return "(no reply)";
    }
  }

  std::string dir_;
  std::string drain_limit_ms_;  // the peer's --drain-limit; its own when empty
  pid_t pid_ = -1;
  int uart_ = -1, usb_ = -1, control_ = -1, usb_listener_ = -1;
  std::unique_ptr<ControlLine> client_;  // the guest's side of control_
};

TEST_F(PeerTest, NoiseBeforeTheFirstRequestGetsNoReply) {
  // The explicit length 12 keeps the embedded NUL. The test expects no reply to this noise, the
  // blank lines or the HELLO inside it, so the first reply read is the one to PING.
  send_all(control_, std::string("\x00\x13junk\xff\x80more", 12) + "\nHELLO\n\n");
  EXPECT_EQ(ask("PING"), "OK");
  EXPECT_EQ(ask("HELLO"), "ERR unknown request");
  EXPECT_EQ(ask("\x01PING"), "OK");
  EXPECT_EQ(ask("PING\r"), "OK");
}

TEST_F(PeerTest, MalformedRequestsAreRefused) {
  EXPECT_EQ(ask("PING"), "OK");
  // Each of these forms is expected to get the same generic refusal.
  for (const char* r : {"SEND uart 0", "SEND uart 0G", "SEND uart FF", "SEND com1 00", "RECV uart",
                        "RECV uart -1 10", "DRAIN usb x", "ECHO uart maybe", "PING uart"}) {
    EXPECT_EQ(ask(r), "ERR unknown request") << r;
  }
  EXPECT_EQ(ask("STALL usb"), "ERR usb cannot stall");
  // rfind with position 0 checks only that the reply starts with "ERR ".
  EXPECT_EQ(ask("BREAK usb").rfind("ERR ", 0), 0u);
}

// The guest's bytes come through qemu's telnet socket raw, 0xff included, after the greeting.
TEST_F(PeerTest, EveryByteValueArrivesFromTheGuestUnchanged) {
  const std::string values = all_byte_values();
  send_all(uart_, values + values);
  send_all(usb_, values);
  EXPECT_EQ(ask("RECV uart 512 2000"), "DATA " + hex_text(values + values));
  EXPECT_EQ(ask("RECV usb 256 2000"), "DATA " + hex_text(values));
  // COUNT 512 shows that the greeting sent in SetUp is not counted as guest data.
  EXPECT_EQ(ask("TOTAL uart"), "COUNT 512");
  EXPECT_EQ(ask("TOTAL usb"), "COUNT 256");
}

// Towards the guest qemu reads IAC IAC as one 0xff; the USB socket is raw.
TEST_F(PeerTest, SendDoublesTheTelnetEscapeOnTheUartOnly) {
  const std::string values = all_byte_values();
  EXPECT_EQ(ask("SEND uart " + hex_text(values)), "OK");
  // 257 bytes: the 256 values, with the final 0xff followed by a second 0xff.
  EXPECT_EQ(receive(uart_, 257, 2s), values + "\xff");
  EXPECT_EQ(ask("SEND usb " + hex_text(values)), "OK");
  EXPECT_EQ(receive(usb_, 256, 2s), values);
  EXPECT_EQ(ask("BREAK uart"), "OK");
  // BREAK is expected as these two bytes on the UART socket.
  EXPECT_EQ(receive(uart_, 2, 2s), "\xff\xf3");
}

TEST_F(PeerTest, RecvWaitsForTheCountOrTheTime) {
  send_all(usb_, "ab");
  auto t0 = Clock::now();
  // Only 2 of the 4 bytes arrive, so the request lasts the full 300 ms; 290 allows for timer
  // slack.
  EXPECT_EQ(ask("RECV usb 4 300"), "DATA 6162");
  EXPECT_GE(Clock::now() - t0, 290ms);
  EXPECT_EQ(ask("RECV usb 4 0"), "DATA ");

  // Sent raw instead of through ask, so the USB bytes can be written while the request waits.
  send_all(control_, "RECV usb 3 5000\n");
  std::this_thread::sleep_for(100ms);
  t0 = Clock::now();
  send_all(usb_, "xyzw");
  // 12 = 5 for "DATA " + 6 hex digits + the newline. The fourth byte, "w", stays buffered for the
  // RECV below.
  EXPECT_EQ(receive(control_, 12, 2s), "DATA 78797a\n");
  // An answer well under 5000 ms shows that RECV returns once the count is reached.
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(ask("RECV usb 10 0"), "DATA 77");
}

TEST_F(PeerTest, DrainTakesWhatKeepsComingUntilQuiet) {
  send_all(usb_, "1");
  // Each byte follows the last by 200 ms, less than the 600 ms quiet time, so one drain collects
  // all four; 14 = 5 + 8 hex digits + the newline.
  send_all(control_, "DRAIN usb 600\n");
  for (char c : std::string("234")) {
    std::this_thread::sleep_for(200ms);
    send_all(usb_, std::string(1, c));
  }
  EXPECT_EQ(receive(control_, 14, 3s), "DATA 31323334\n");
  EXPECT_EQ(ask("DRAIN usb 50"), "DATA ");
}

// A peer whose drains give up after a second.
class PeerDrainLimitTest : public PeerTest {
 protected:
  // Set in the constructor because SetUp, which runs after it, builds the peer's arguments.
  PeerDrainLimitTest() { drain_limit_ms_ = "1000"; }
};

// A guest that keeps sending gets an error at the limit instead of a drain that never ends; what
// it sent stays buffered for the next request.
TEST_F(PeerDrainLimitTest, DrainOfALineThatNeverGoesQuietFailsAtTheLimit) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  // One byte every 50 ms never leaves the line quiet for 300 ms. `sent` counts only writes that
  // succeeded.
  std::thread guest([&] {
    while (!stop) {
      if (write(usb_, "x", 1) == 1) ++sent;
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto t0 = Clock::now();
  // A 10 s wait, so a drain that ran past the 1 s limit would show up here instead of ending at
  // ask's default 5 s.
  EXPECT_EQ(ask("DRAIN usb 300", 10s), "ERR usb never went quiet");
  const auto took = Clock::now() - t0;
  stop = true;
  guest.join();
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 4s);
  // With the writer joined, no more bytes come, so the drain must return exactly the `sent` bytes
  // buffered during the failed drain.
  EXPECT_EQ(ask("DRAIN usb 300"), "DATA " + hex_text(std::string(sent, 'x')));
}

TEST_F(PeerTest, FlushDropsWhatWasReceived) {
  send_all(uart_, "old");
  // The sleep lets the peer take in "old" before FLUSH. COUNT 6 below shows that TOTAL still
  // includes the 3 flushed bytes.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ask("FLUSH uart"), "OK");
  send_all(uart_, "new");
  EXPECT_EQ(ask("RECV uart 10 300"), "DATA " + hex_text("new"));
  EXPECT_EQ(ask("TOTAL uart"), "COUNT 6");
}

TEST_F(PeerTest, StalledUartIsNotReadUntilResumed) {
  EXPECT_EQ(ask("STALL uart"), "OK");
  const std::string block(4096, 'x');
  std::size_t written = 0;
  // The socket fills: qemu's UART would then hold its transmitter.
  fcntl(uart_, F_SETFL, O_NONBLOCK);
  while (write(uart_, block.data(), block.size()) > 0) written += block.size();
  fcntl(uart_, F_SETFL, 0);
  ASSERT_GT(written, 0u);
  // COUNT 0 shows that the peer read nothing from the UART socket while it was stalled.
  EXPECT_EQ(ask("TOTAL uart"), "COUNT 0");
  EXPECT_EQ(ask("RESUME uart"), "OK");
  const std::string got = ask("RECV uart " + std::to_string(written) + " 5000", 10s);
  // 5 for "DATA " plus two hex digits per byte written.
  EXPECT_EQ(got.size(), 5 + 2 * written);
  EXPECT_EQ(ask("TOTAL uart"), "COUNT " + std::to_string(written));
}

TEST_F(PeerTest, EchoSendsBackInsteadOfBuffering) {
  EXPECT_EQ(ask("ECHO usb on"), "OK");
  send_all(usb_, "\xff\x01 echo");
  // On USB the 7 bytes come back unchanged, 0xff included.
  EXPECT_EQ(receive(usb_, 7, 2s), "\xff\x01 echo");
  EXPECT_EQ(ask("ECHO usb off"), "OK");
  EXPECT_EQ(ask("ECHO uart on"), "OK");
  send_all(uart_, "\xff");
  // On the UART the echoed 0xff comes back doubled.
  EXPECT_EQ(receive(uart_, 2, 2s), "\xff\xff");
  // Echoed bytes are not buffered, yet TOTAL still counts all 7.
  EXPECT_EQ(ask("RECV usb 1 0"), "DATA ");
  EXPECT_EQ(ask("TOTAL usb"), "COUNT 7");
}

TEST_F(PeerTest, UnplugClosesTheUsbSocketAndPlugOpensItAgain) {
  send_all(usb_, "kept");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ask("UNPLUG usb"), "OK");
  // receive returns at once with nothing when read sees end of file.
  EXPECT_EQ(receive(usb_, 1, 2s), "");  // end of file
  close(usb_);
  // Set to -1 so TearDown does not close this descriptor a second time.
  usb_ = -1;
  EXPECT_EQ(ask("SEND usb 00"), "ERR usb unplugged");
  EXPECT_EQ(ask("PLUG usb"), "OK");
  // After PLUG the peer connects again to the listener kept in SetUp.
  usb_ = accept_within(usb_listener_);
  ASSERT_GE(usb_, 0);
  EXPECT_EQ(ask("SEND usb 41"), "OK");
  EXPECT_EQ(receive(usb_, 1, 2s), "A");
  // Bytes received before UNPLUG are still buffered after the plug cycle.
  EXPECT_EQ(ask("RECV usb 4 0"), "DATA " + hex_text("kept"));
  EXPECT_EQ(ask("UNPLUG uart").rfind("ERR ", 0), 0u);
}

}  // namespace
