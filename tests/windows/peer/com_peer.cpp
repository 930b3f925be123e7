// SPDX-License-Identifier: MIT
// The device behind COM5 of a Wine prefix, for tests/windows/test_com_port.cpp: makes a
// pseudo-terminal, links $WINEPREFIX/dosdevices/com5 to it, starts the Windows test program under
// Wine and plays the device's part of the tests, in their order: it reads what the program writes,
// checks the line settings Wine gave the terminal, and answers.
//
//   serlink_com_peer WINE_RUN PROGRAM.exe [ARGS...]
//
// Exit status 0 when the program passed, the script ran to its end and nothing was left over.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto kStepTimeout = std::chrono::seconds(20);
constexpr auto kRunTimeout = std::chrono::seconds(240);

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string shown(const Bytes& b) {
  std::string s;
  char hex[8];
  for (std::uint8_t v : b) {
    std::snprintf(hex, sizeof hex, v >= 0x20 && v < 0x7F ? "%c" : "<%02X>", v);
    s += hex;
  }
  return s;
}

class Peer {
 public:
  Peer(int master, int slave, pid_t program) : master_(master), slave_(slave), program_(program) {}

  // Reads exactly the bytes `want`, within the step's time.
  bool expect(const Bytes& want) {
    Bytes got;
    const auto deadline = Clock::now() + kStepTimeout;
    while (got.size() < want.size()) {
      if (!wait_readable(deadline)) {
        return fail("expected \"" + shown(want) + "\", got \"" + shown(got) + "\" and then nothing");
      }
      std::uint8_t buf[256];
      const ssize_t n = read(master_, buf, std::min(sizeof buf, want.size() - got.size()));
      if (n <= 0) return fail("reading the terminal failed: " + std::to_string(errno));
      got.insert(got.end(), buf, buf + n);
    }
    if (got != want) return fail("expected \"" + shown(want) + "\", got \"" + shown(got) + "\"");
    return true;
  }
  bool expect(const std::string& want) { return expect(bytes_of(want)); }

  bool send(const Bytes& b) {
    if (write(master_, b.data(), b.size()) != static_cast<ssize_t>(b.size())) {
      return fail("writing the terminal failed");
    }
    return true;
  }
  bool send(const std::string& s) { return send(bytes_of(s)); }

  // The settings Wine gave the terminal: speed and stop bits. (A pseudo-terminal keeps no data
  // bits or parity: Linux resets them to 8 bits without parity whatever is set.)
  bool line_is(speed_t speed, int stop_bits) {
    termios t{};
    if (tcgetattr(slave_, &t) != 0) return fail("tcgetattr failed");
    const int got_stop = (t.c_cflag & CSTOPB) ? 2 : 1;
    if (cfgetospeed(&t) != speed || got_stop != stop_bits) {
      return fail("line settings differ: speed code " + std::to_string(cfgetospeed(&t)) +
                  " (want " + std::to_string(speed) + "), stop bits " + std::to_string(got_stop) +
                  " (want " + std::to_string(stop_bits) + ")");
    }
    return true;
  }

  // After the script: reads until the program ends; any byte is one too many. Returns the
  // program's exit status, or -1.
  int finish(bool script_ok) {
    const auto deadline = Clock::now() + kRunTimeout;
    Bytes extra;
    while (!ended_) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "peer: the program did not end; killing it\n");
        kill(program_, SIGKILL);
      }
      if (wait_readable(Clock::now() + std::chrono::milliseconds(200))) {
        std::uint8_t buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) extra.insert(extra.end(), buf, buf + n);
      }
    }
    if (script_ok && !extra.empty()) {
      std::fprintf(stderr, "peer: unexpected bytes after the script: \"%s\"\n",
                   shown(extra).c_str());
      return -1;
    }
    return status_;
  }

 private:
  bool fail(const std::string& what) {
    std::fprintf(stderr, "peer: %s\n", what.c_str());
    return false;
  }

  // Polls the terminal in short slices, noting when the program ends.
  bool wait_readable(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) return true;
      reap();
      if (ended_) {
        // What the program wrote before it ended may still wait to be read.
        return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
      }
    }
    return false;
  }

  void reap() {
    if (ended_) return;
    int status = 0;
    if (waitpid(program_, &status, WNOHANG) == program_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  int master_;
  int slave_;
  pid_t program_;
  bool ended_ = false;
  int status_ = -1;
};

// The device's part of each test, in the tests' order.
bool play(Peer& p) {
  const Bytes binary = {0x00, 0x11, 0x13, 0x0D, 0x0A, 0x7F, 0x80, 0xFF, 0x1A, 0x03, 0x1B, 0x5C};
  return
      // OpensOnceConfiguresAndCloses
      p.expect("OPEN") && p.line_is(B9600, 1) && p.send("k") && p.expect("AGAIN") && p.send("k") &&
      // WholeBuffersGoOutAndComeInByteForByte
      p.expect(binary) && p.send(Bytes(binary.rbegin(), binary.rend())) &&
      // AShortReadEndsAtItsTimeOutWithTheBytesThatCame
      p.expect("SEND3") && p.send("abc") &&
      // QueueCountsAndPurges
      p.expect("SEND7") && p.send("1234567") &&
      // TheAcknowledgeExchangeSendsTheFrameAgainAfterANak
      p.expect("FRAME") && p.send(Bytes{0x15}) && p.expect("FRAME") && p.send(Bytes{0x06}) &&
      // SettingChangesTheLineOfAnOpenPort
      p.expect("SET") && p.line_is(B19200, 2) && p.send("x") && p.expect("DONE") &&
      p.line_is(B9600, 1) && p.send("k");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WINE_RUN PROGRAM.exe [ARGS...]\n", argv[0]);
    return 2;
  }
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || *prefix == '\0') {
    std::fprintf(stderr, "peer: WINEPREFIX is not set (run the tests with scripts/wine-test.sh)\n");
    return 2;
  }

  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 2;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Raw from the start; the peer keeps the terminal's slave side open for the whole run, so the
  // settings Wine makes stay readable and a close by the program is no hang-up.
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);

  const std::string link = std::string(prefix) + "/dosdevices/com5";
  unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) {
    std::perror(link.c_str());
    return 2;
  }

  const pid_t program = fork();
  if (program < 0) {
    std::perror("fork");
    return 2;
  }
  if (program == 0) {
    // The program's own session takes the terminal as its controlling one. Otherwise the first
    // opener without one takes it: the wine server, which opens devices for its programs, and
    // which would then get the hang-up when the peer closes its side.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    execv(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }

  Peer peer(master, slave, program);
  const bool script_ok = play(peer);
  const int status = peer.finish(script_ok);
  unlink(link.c_str());
  if (!script_ok) {
    std::fprintf(stderr, "peer: the script stopped there; the program ended with %d\n", status);
    return 1;
  }
  if (status != 0) {
    std::fprintf(stderr, "peer: the program ended with %d\n", status);
    return 1;
  }
  std::printf("peer: the script ran to its end\n");
  return 0;
}
