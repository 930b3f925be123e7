// SPDX-License-Identifier: MIT
// serlink term: an interactive terminal on a port. Keys go to the device and what it sends is
// shown; an escape key opens a short menu. With stdin no terminal it sends what comes in, prints
// what arrives, and ends at the end of the input once the line is quiet.
#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "bytes.h"
#include "commands.h"
#include "port_session.h"
#include "stop_signal.h"

namespace serlink_tool {
namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(200);
constexpr auto kSlice = std::chrono::milliseconds(200);
// After the end of piped input: what still arrives until the line is this long quiet.
constexpr auto kLinger = std::chrono::milliseconds(500);

// The local terminal in raw mode for the life of the object, its settings restored exactly as
// they were however the session ends (stop signals only set a flag, so this runs for them too).
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// What arrives, made into screen text by the current view.
class Screen {
 public:
  Screen(const TermCommand& c, bool terminal)
      : newline_(c.newline), hex_(c.hex), timestamps_(c.timestamps), terminal_(terminal) {}

  std::string show(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
      if (line_start_ && timestamps_) {
        out += "[" + time_of_day(std::chrono::system_clock::now()) + "] ";
      }
      line_start_ = false;
      const bool ends_line = (newline_ == ShownNewline::LF && b == '\n') ||
                             (newline_ == ShownNewline::CR && b == '\r');
      if (hex_) {
        char h[4];
        std::snprintf(h, sizeof h, "%02X ", b);
        out += h;
      } else if (!ends_line) {
        out += static_cast<char>(b);
      }
      if (ends_line) {
        out += terminal_ ? "\r\n" : "\n";
        line_start_ = true;
      }
    }
    return out;
  }

  // A status line of the tool's own, on a line of its own.
  std::string note(const std::string& text) {
    const std::string nl = terminal_ ? "\r\n" : "\n";
    std::string out = (line_start_ ? "" : nl) + "[serlink] " + text + nl;
    line_start_ = true;
    return out;
  }

  // What is typed, shown with --echo: the keys as they are, Enter as a new line.
  std::string typed(std::uint8_t key, bool enter) {
    line_start_ = enter;
    if (enter) return terminal_ ? "\r\n" : "\n";
    return std::string(1, static_cast<char>(key));
  }

  bool toggle_hex() { return hex_ = !hex_; }
  bool toggle_timestamps() { return timestamps_ = !timestamps_; }

 private:
  ShownNewline newline_;
  bool hex_, timestamps_, terminal_;
  bool line_start_ = true;
};

std::string key_name(std::uint8_t key) { return std::string("Ctrl-") + static_cast<char>(key + '@'); }

std::vector<std::uint8_t> enter_bytes(LineEnd enter) {
  switch (enter) {
    case LineEnd::CR: return {'\r'};
    case LineEnd::LF: return {'\n'};
    case LineEnd::CRLF: return {'\r', '\n'};
  }
  return {'\r'};
}

class Session {
 public:
  Session(const TermCommand& c, PortSession& port)
      : c_(c),
        port_(port),
        keyboard_(isatty(STDIN_FILENO) == 1),
        screen_(c, isatty(STDOUT_FILENO) == 1) {}

  // The exit code; the error, when there is one, is left in error() for after the terminal's
  // settings are back.
  int run() {
    const std::string esc = key_name(c_.escape);
    note(keyboard_ ? "connected to " + c_.port.name() + " at " + describe(c_.line) + "; " + esc +
                         " then q quits, " + esc + " then h helps"
                   : "connected to " + c_.port.name() + " at " + describe(c_.line) +
                         "; the end of the input ends");
    while (!stop_requested() && !quit_) {
      if (!open_) {
        retry();
        continue;
      }
      if (input_ended_ && Clock::now() >= quiet_until_) break;
      pollfd fds[2] = {{input_ended_ ? -1 : STDIN_FILENO, POLLIN, 0},
                       {port_.descriptor(), POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(kSlice.count()));
      if (ready < 0 && errno != EINTR) end_with(port_.label() + "waiting for input failed");
      if (ready <= 0) continue;
      if (fds[1].revents != 0) receive();
      if (fds[0].revents != 0 && !quit_) keys();
    }
    return code_;  // a failed stdout is reported once the terminal's settings are back
  }

  const std::string& error() const { return error_; }

 private:
  void end_with(const std::string& message) {
    error_ = message;
    code_ = kExitFailed;
    quit_ = true;
  }

  // A line of the tool's own: on the screen at a keyboard, else on stderr.
  void note(const std::string& text) {
    if (keyboard_) {
      put(screen_.note(text));
    } else {
      std::fprintf(stderr, "[serlink] %s\n", text.c_str());
    }
  }
  void put(const std::string& text) {
    if (!write_out(text)) quit_ = true;
  }

  // The device went away: end, or wait for it when asked to.
  void lost() {
    if (!c_.reconnect) return end_with(port_.label() + "the device went away");
    note(port_.label() + "the device went away; waiting for it to come back");
    port_.close();
    open_ = false;
  }

  void retry() {
    if (Clock::now() < next_try_) return keys_while_closed();
    next_try_ = Clock::now() + kRetryInterval;
    if (!port_.reopen().empty()) return;
    open_ = true;
    note(port_.label() + "open again");
  }

  // While the device is away only the escape menu counts, so that it can still be left.
  void keys_while_closed() {
    pollfd fd{input_ended_ ? -1 : STDIN_FILENO, POLLIN, 0};
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(next_try_ - Clock::now()).count();
    if (poll(&fd, 1, static_cast<int>(std::max<long long>(wait, 0))) > 0) keys();
  }

  void receive() {
    switch (port_.wait_for_input(Clock::duration::zero())) {
      case PortSession::Wait::Gone: return lost();
      case PortSession::Wait::Ready: break;
      default: return;
    }
    std::uint8_t buffer[4096];
    const long n = port_.read_queued(buffer, sizeof buffer);
    if (n < 0) return lost();
    quiet_until_ = Clock::now() + kLinger;
    put(screen_.show({buffer, static_cast<std::size_t>(n)}));
  }

  void keys() {
    std::uint8_t buffer[1024];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {  // the end of the input, or the terminal hung up
      input_ended_ = true;
      quiet_until_ = Clock::now() + kLinger;
      if (keyboard_) quit_ = true;
      return;
    }
    std::vector<std::uint8_t> out;
    std::string echo;
    for (ssize_t i = 0; i < n && !quit_; ++i) {
      const std::uint8_t b = buffer[i];
      if (keyboard_ && menu_) {
        menu_ = false;
        menu_key(b, out);
        continue;
      }
      if (keyboard_ && b == c_.escape) {
        menu_ = true;
        note("q quit, x hex view, t time stamps, h help, " + key_name(c_.escape) + " sends it");
        continue;
      }
      const bool enter = keyboard_ ? b == '\r' : b == '\n';
      if (c_.echo) echo += screen_.typed(b, enter);
      if (enter) {
        const auto e = enter_bytes(c_.enter);
        out.insert(out.end(), e.begin(), e.end());
      } else {
        out.push_back(b);
      }
    }
    if (!echo.empty() && open_) put(echo);
    send(out);
  }

  // A key after the escape key.
  void menu_key(std::uint8_t key, std::vector<std::uint8_t>& out) {
    switch (key) {
      case 'q': case 'Q':
        quit_ = true;
        return;
      case 'x': case 'X':
        return note(std::string("hex view ") + (screen_.toggle_hex() ? "on" : "off"));
      case 't': case 'T':
        return note(std::string("time stamps ") + (screen_.toggle_timestamps() ? "on" : "off"));
      case 'h': case 'H': case '?':
        return note("after " + key_name(c_.escape) + ": q quit, x hex view on/off, t time stamps "
                    "on/off, h this help, " + key_name(c_.escape) + " sends " + key_name(c_.escape));
      default:
        if (key == c_.escape) return out.push_back(key);
        return note("no such key; " + key_name(c_.escape) + " then h helps");
    }
  }

  void send(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty() || !open_) return;
    if (const std::string error = port_.write(bytes); !error.empty()) {
      if (c_.reconnect) return lost();
      end_with(error);
    }
  }

  const TermCommand& c_;
  PortSession& port_;
  bool keyboard_;
  Screen screen_;
  bool open_ = true, menu_ = false, input_ended_ = false, quit_ = false;
  int code_ = kExitDone;
  std::string error_;
  Clock::time_point next_try_{}, quiet_until_{};
};

}  // namespace

int execute(const TermCommand& c) {
  catch_stop_signals();
  PortSession port;
  if (const std::string error = port.open(c.port, c.line, c.open); !error.empty()) return fail(error);
  const bool keyboard = isatty(STDIN_FILENO) == 1;
  std::optional<RawTerminal> raw;
  if (keyboard) raw.emplace(STDIN_FILENO);
  Session session(c, port);
  const int code = session.run();
  raw.reset();
  if (!session.error().empty()) fail(session.error());
  return check_output(code);
}

}  // namespace serlink_tool
