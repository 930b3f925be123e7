// SPDX-License-Identifier: MIT
// Checks the test bed itself, from inside the guest: the control line answers, every byte value
// crosses the UART and the USB adapter both ways unchanged, a stalled far end leaves output queued
// in the UART driver, a break arrives, and the adapter can be unplugged and plugged again.
//
//   serlink_vm_selfcheck [--uart /dev/ttyS1] [--usb /dev/ttyUSB0] [--control /dev/ttyS2]
//
// Exit status 0 when every check passed.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "device/control_line.h"

namespace {

using serlink_test::hex_text;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every check reports a problem by throwing this; main catches it, prints its text and returns 1,
// so the first failing check ends the run and the later ones are not tried.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw Failure(what); }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The 256 byte values 0x00 through 0xff, each once and in order, so control characters, NUL and
// 0xff (which the peer doubles for qemu's telnet side) all have to cross unchanged.
std::string all_byte_values() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Raw, 8N1, 115200, no flow control, modem lines ignored; non-blocking (waits are polls).
int open_line(const std::string& path) {
  // O_NONBLOCK with VMIN and VTIME at 0 makes every read and write return at once; all waiting
  // happens in poll with a deadline.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(errno_text(path.c_str()));
  termios t{};
  if (tcgetattr(fd, &t) != 0) fail(errno_text("tcgetattr"));
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~CRTSCTS;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetspeed(&t, B115200);
  if (tcsetattr(fd, TCSANOW, &t) != 0) fail(errno_text("tcsetattr"));
  // Drops whatever the driver held from before the open, so later reads see only this check's
  // bytes.
  tcflush(fd, TCIOFLUSH);
  return fd;
}

// Up to `count` bytes, until `deadline`.
std::string read_for(int fd, std::size_t count, Clock::time_point deadline) {
  std::string got;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again; the deadline check at the loop's top is
    // what ends it.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    // The read is capped at what is still wanted, so at most count bytes are returned: with count
    // 1 a stray second byte stays unread.
    const ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR) fail(errno_text("read"));
  }
  return got;
}

void write_all(int fd, std::string_view data) {
  // The deadline is set once, at the start; it is checked only when a write takes nothing, so a
  // line that takes data slowly but steadily never fails here.
  const auto deadline = Clock::now() + 10s;
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      fail(errno_text("write"));
    } else {
      if (Clock::now() > deadline) fail("write: the line took nothing for 10 s");
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

int output_queued(int fd) {
  int n = 0;
  // TIOCOUTQ gives the bytes the driver has queued and not yet transmitted.
  if (ioctl(fd, TIOCOUTQ, &n) != 0) fail(errno_text("TIOCOUTQ"));
  return n;
}

class Control {
 public:
  explicit Control(const std::string& path) : line_(path) {}

  std::string ask(const std::string& request, std::chrono::milliseconds wait = 10s) {
    // An empty optional from the control line means no reply in time; the request is cut to 40
    // characters in the message because a SEND of 256 bytes carries 512 hex digits.
    std::optional<std::string> reply = line_.ask(request, wait);
    if (!reply) {
      fail("no reply to \"" + request.substr(0, 40) + "\" within " +
           std::to_string(wait.count()) + " ms");
    }
    return *reply;
  }

  void expect(const std::string& request, const std::string& reply) {
    const std::string got = ask(request);
    if (got != reply) {
      fail("\"" + request.substr(0, 40) + "\" answered \"" + got.substr(0, 80) + "\", not \"" +
           reply + "\"");
    }
  }

  std::uint64_t total(const char* line) {
    const std::string got = ask(std::string("TOTAL ") + line);
    // rfind at position 0 is a prefix test; the count is parsed after the six characters of "COUNT
    // ".
    if (got.rfind("COUNT ", 0) != 0) fail("TOTAL answered \"" + got + "\"");
    return std::strtoull(got.c_str() + 6, nullptr, 10);
  }

  // Before the first request the line may hold noise: end it with a newline and try again.
  void hello() {
    line_.write("\n");
    // Up to three PINGs of 3 s each, about 9 s in all before giving up.
    for (int i = 0; i < 3; ++i) {
      if (line_.ask("PING", 3s) == "OK") return;
      line_.forget_partial();
    }
    fail("the peer does not answer PING");
  }

 private:
  serlink_test::ControlLine line_;
};

void check_both_ways(Control& ctl, const char* line, const std::string& path) {
  const int fd = open_line(path);
  const std::string values = all_byte_values();
  // FLUSH first, so bytes left over from earlier checks do not come before the 256 in RECV's
  // reply.
  ctl.expect(std::string("FLUSH ") + line, "OK");
  const std::uint64_t before = ctl.total(line);

  write_all(fd, values);
  // Waits until the driver has transmitted everything, so RECV's 5000 ms covers only the peer's
  // side.
  if (tcdrain(fd) != 0) fail(errno_text("tcdrain"));
  const std::string got = ctl.ask(std::string("RECV ") + line + " 256 5000");
  if (got != "DATA " + hex_text(values)) fail(std::string(line) + " to the peer: got " + got);
  // RECV hands out at most 256 bytes; the TOTAL difference also catches extra bytes the peer
  // received and still holds.
  const std::uint64_t after = ctl.total(line);
  if (after != before + 256) {
    fail(std::string(line) + ": the peer counted " + std::to_string(after - before) +
         " bytes, not 256");
  }

  ctl.expect(std::string("SEND ") + line + " " + hex_text(values), "OK");
  const std::string back = read_for(fd, 256, Clock::now() + 5s);
  if (back != values) {
    fail(std::string(line) + " from the peer: got " + std::to_string(back.size()) +
         " bytes: " + hex_text(back));
  }
  // A further byte within 200 ms means the line added one, such as a doubled 0xff.
  const std::string extra = read_for(fd, 1, Clock::now() + 200ms);
  if (!extra.empty()) {
    fail(std::string(line) + " from the peer: a byte too many: " + hex_text(extra));
  }
  close(fd);
}

// With the far end not reading, the UART cannot transmit: output stays queued in the driver until
// the far end reads again, and then all of it arrives in order.
void check_stall(Control& ctl, const std::string& path) {
  const int fd = open_line(path);
  ctl.expect("FLUSH uart", "OK");
  ctl.expect("STALL uart", "OK");
  std::string sent;
  // Writes until the driver takes no more (EAGAIN) or 64 KiB are written.
  while (sent.size() < 65536) {
    char block[1024];
    // Each byte is its offset times 7, modulo 256 (offset 1 gives 0x07, offset 37 gives 0x03), so
    // a dropped, repeated or reordered block changes the hex the peer returns.
    for (std::size_t j = 0; j < sizeof block; ++j) block[j] = static_cast<char>((sent.size() + j) * 7);
    const ssize_t n = write(fd, block, sizeof block);
    if (n > 0) sent.append(block, static_cast<std::size_t>(n));
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0 && errno != EINTR) fail(errno_text("write"));
  }
  // Gives the driver time to hand the socket what it still takes, so TIOCOUTQ then reports what
  // the stall holds back.
  std::this_thread::sleep_for(300ms);
  const int queued = output_queued(fd);
  std::printf("selfcheck: stalled uart: %zu bytes written, %d still queued in the driver\n",
              sent.size(), queued);
  if (queued <= 0) fail("stalled uart: TIOCOUTQ reports nothing queued");
  ctl.expect("RESUME uart", "OK");
  const auto deadline = Clock::now() + 20s;
  while (output_queued(fd) > 0) {
    if (Clock::now() > deadline) fail("resumed uart: the output queue does not empty");
    std::this_thread::sleep_for(10ms);
  }
  // 30 s for the reply because RECV itself may wait 10 s and the reply carries up to 128 KiB of
  // hex.
  const std::string got = ctl.ask("RECV uart " + std::to_string(sent.size()) + " 10000", 30s);
  if (got != "DATA " + hex_text(sent)) {
    // A "DATA " reply has five characters of prefix and two hex digits a byte, so this is the
    // number of bytes it held.
    fail("resumed uart: the peer got " + std::to_string((got.size() - 5) / 2) + " of " +
         std::to_string(sent.size()) + " bytes, or others");
  }
  close(fd);
}

void check_break(Control& ctl, const std::string& path) {
  const int fd = open_line(path);
  serial_icounter_struct before{}, after{};
  // The driver's interrupt counters; brk counts the breaks received, so the difference across the
  // request is the number of breaks this check caused.
  if (ioctl(fd, TIOCGICOUNT, &before) != 0) fail(errno_text("TIOCGICOUNT"));
  ctl.expect("BREAK uart", "OK");
  const auto deadline = Clock::now() + 5s;
  do {
    std::this_thread::sleep_for(20ms);
    if (ioctl(fd, TIOCGICOUNT, &after) != 0) fail(errno_text("TIOCGICOUNT"));
  } while (after.brk == before.brk && Clock::now() < deadline);
  // Exactly one break: more would mean the single IAC BREAK was seen twice.
  if (after.brk != before.brk + 1) {
    fail("break: the UART counted " + std::to_string(after.brk - before.brk) + " breaks, not 1");
  }
  close(fd);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void wait_for(const std::string& path, bool present, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (exists(path) != present) {
    if (Clock::now() > deadline) {
      fail(path + (present ? " did not come back" : " did not go away") + " within " +
           std::to_string(limit.count()) + " s");
    }
    std::this_thread::sleep_for(50ms);
  }
}

void check_unplug(Control& ctl, const std::string& path) {
  ctl.expect("UNPLUG usb", "OK");
  wait_for(path, false, 10s);
  // With the socket closed the peer answers "ERR usb unplugged", not OK.
  if (ctl.ask("SEND usb 00") == "OK") fail("SEND on the unplugged adapter answered OK");
  ctl.expect("PLUG usb", "OK");
  wait_for(path, true, 20s);
  const int fd = open_line(path);
  ctl.expect("SEND usb 0d0aff00", "OK");
  const std::string got = read_for(fd, 4, Clock::now() + 5s);
  // The explicit length 4 keeps the NUL; the literal alone would end before it.
  if (got != std::string("\r\n\xff\0", 4)) fail("plugged again: got " + hex_text(got));
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string uart = "/dev/ttyS1", usb = "/dev/ttyUSB0", control = "/dev/ttyS2";
  // Options are read in pairs; unknown ones are ignored, and so is a last argument without a
  // value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--uart") uart = argv[i + 1];
    else if (opt == "--usb") usb = argv[i + 1];
    else if (opt == "--control") control = argv[i + 1];
  }
  // Line buffering makes each check's result appear when printed, even when stdout is a file or a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A check that throws skips its "ok" line; the exception goes straight to the catch below.
  const auto run = [](const char* name, auto&& check) {
    const auto t0 = Clock::now();
    check();
    std::printf("selfcheck: %-28s ok (%lld ms)\n", name,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
  };
  try {
    Control ctl(control);
    run("control line", [&] {
      ctl.hello();
      // The peer drops unknown lines unanswered only before its first request; after the PING in
      // hello this one must get an answer.
      ctl.expect("HELLO there", "ERR unknown request");
      ctl.expect("STALL usb", "ERR usb cannot stall");
    });
    run("uart, 256 values both ways", [&] { check_both_ways(ctl, "uart", uart); });
    run("usb, 256 values both ways", [&] { check_both_ways(ctl, "usb", usb); });
    run("uart output held by a stall", [&] { check_stall(ctl, uart); });
    run("uart break", [&] { check_break(ctl, uart); });
    run("usb unplugged and back", [&] { check_unplug(ctl, usb); });
  } catch (const std::exception& e) {  // a Failure, or the control line's own error
    std::printf("selfcheck: FAILED: %s\n", e.what());
    return 1;
  }
  std::printf("selfcheck: passed\n");
  return 0;
}
