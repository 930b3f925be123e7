// SPDX-License-Identifier: MIT
// The far end of the test bed's serial lines, on the host: qemu's socket behind the guest's 16550A
// UART (ttyS1) and behind its FTDI USB adapter (ttyUSB0). The guest's tests drive it with one
// request line at a time over a third UART (ttyS2, the control line) and get one reply line each.
//
//   serlink_vm_peer --uart SOCK --usb SOCK --control SOCK [--log FILE] [--drain-limit MS]
//
// Requests (LINE is uart or usb; HEX is lowercase, two digits a byte):
//   PING                     -> OK
//   SEND LINE HEX            -> OK once every byte is in the line's socket
//   RECV LINE COUNT MS       -> DATA HEX  up to COUNT buffered bytes, waiting up to MS ms for COUNT
//   DRAIN LINE QUIET_MS      -> DATA HEX  all buffered bytes and what comes until QUIET_MS is quiet
//                            -> ERR LINE never went quiet  when bytes keep coming for the drain
//                               limit (30 s, --drain-limit MS); what came stays buffered
//   FLUSH LINE               -> OK        what the socket holds is read, then everything dropped
//   STALL uart / RESUME uart -> OK        stop / restart reading the uart socket
//   BREAK uart               -> OK        a break on the UART's receive side
//   UNPLUG usb / PLUG usb    -> OK        the adapter leaves / comes back (socket closed / opened)
//   ECHO LINE on|off         -> OK        while on, received bytes go straight back, not buffered
//   TOTAL LINE               -> COUNT N   bytes received on LINE since the peer started
// Anything else gets "ERR unknown request". Empty lines get no reply; a control character other
// than CR starts the line afresh, and lines that are not requests are dropped unanswered until the
// first request, so a guest that opens the line should send "\n" first to end any noise.
//
// qemu's telnet mode (chardev socket,telnet=on), found by experiment with qemu 7.2:
//  - on connecting it sends IAC WILL ECHO, IAC WILL SGA, IAC WILL BINARY, IAC DO BINARY
//    (ff fb 01 ff fb 03 ff fb 00 ff fd 00), before any byte of the guest's;
//  - bytes the guest transmits come through raw: 0xff arrives as one 0xff, never doubled, so the
//    data after that greeting must not be parsed for IAC at all;
//  - towards the guest it parses IAC: IAC IAC gives one 0xff, IAC BREAK a break, and IAC with any
//    other byte swallows that byte and the next one. So 0xff is sent doubled and nothing else is
//    escaped.
// Stalling the USB socket freezes the whole guest, so that line is always read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hex.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kIac = 0xff;
constexpr std::uint8_t kBreak = 0xf3;
constexpr std::uint8_t kSb = 0xfa;
constexpr std::uint8_t kSe = 0xf0;
constexpr auto kConnectTime = 30s;  // for qemu to create and accept a socket
constexpr std::size_t kMaxRequest = 64u << 20;
// The longest a DRAIN waits for its quiet. The device tests drain for at most a few seconds and
// wait a minute for the answer; a guest that keeps sending fails the drain well within that,
// rather than running the suite into its time limit.
std::chrono::milliseconds g_drain_limit = 30s;

const Clock::time_point g_start = Clock::now();
FILE* g_log = stderr;
volatile sig_atomic_t g_terminate = 0;

void note(const char* fmt, auto... args) {
  const double t = std::chrono::duration<double>(Clock::now() - g_start).count();
  std::fprintf(g_log, "[%8.3f] ", t);
  if constexpr (sizeof...(args) == 0) {
    std::fputs(fmt, g_log);
  } else {
    std::fprintf(g_log, fmt, args...);
  }
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

// Long hex is cut in the log: the bytes themselves go to the guest.
std::string brief(std::string_view s) {
  if (s.size() <= 96) return std::string(s);
  return std::string(s.substr(0, 96)) + "... (" + std::to_string(s.size()) + " chars)";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return bytes;
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> w;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) w.push_back(s.substr(start, i - start));
  }
  return w;
}

// A non-blocking client connection to one of qemu's sockets; -1 while qemu is not ready.
int try_connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

int connect_retrying(const std::string& path) {
  const auto deadline = Clock::now() + kConnectTime;
  for (;;) {
    const int fd = try_connect(path);
    if (fd >= 0 || Clock::now() > deadline || g_terminate) return fd;
    std::this_thread::sleep_for(20ms);
  }
}

// One of the two data lines.
struct Line {
  Line(const char* line_name, std::string socket_path, bool is_telnet)
      : name(line_name), path(std::move(socket_path)), telnet(is_telnet) {}

  const char* name;
  std::string path;
  bool telnet;
  int fd = -1;
  std::string in;   // received and not yet handed out
  std::string out;  // for the socket, already escaped
  bool stalled = false;
  bool echo = false;
  std::uint64_t total = 0;  // data bytes received, ever
  std::uint64_t sent = 0;   // data bytes handed to the socket, ever
  Clock::time_point last_arrival = Clock::now();
  // qemu's opening telnet negotiation, stripped; ends at the first data byte or request.
  bool greeting = true;
  std::string telnet_cmd;  // an IAC sequence being collected

  void queue(std::string_view data) {
    for (char c : data) {
      out += c;
      if (telnet && static_cast<std::uint8_t>(c) == kIac) out += c;
    }
    sent += data.size();
  }

  void take(std::string_view raw) {
    std::string data;
    for (char c : raw) {
      const auto b = static_cast<std::uint8_t>(c);
      if (greeting && telnet && (!telnet_cmd.empty() || b == kIac)) {
        telnet_cmd += c;
        if (!complete_command()) continue;
        if (telnet_cmd == "\xff\xff") {
          data += c;
          greeting = false;
        } else {
          note("%s: telnet %s (stripped)", name, serlink_test::hex_text(telnet_cmd).c_str());
        }
        telnet_cmd.clear();
        continue;
      }
      greeting = false;
      data += c;
    }
    if (data.empty()) return;
    total += data.size();
    last_arrival = Clock::now();
    if (echo) {
      queue(data);
    } else {
      in += data;
    }
  }

  bool complete_command() const {
    const std::string& s = telnet_cmd;
    if (s.size() < 2) return false;
    const auto verb = static_cast<std::uint8_t>(s[1]);
    if (verb >= 0xfb && verb <= 0xfe) return s.size() == 3;  // WILL WONT DO DONT + option
    if (verb == kSb) {
      return s.size() >= 4 && static_cast<std::uint8_t>(s[s.size() - 2]) == kIac &&
             static_cast<std::uint8_t>(s.back()) == kSe;
    }
    return true;  // IAC IAC and two-byte commands
  }

  // Reads what the socket holds now; false when qemu closed it.
  bool read_available() {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        take(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  // Writes what the socket takes now; false when it is gone.
  bool write_pending() {
    while (!out.empty()) {
      const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  void disconnect(const char* why) {
    if (fd < 0) return;
    note("%s: %s; %zu bytes not yet written dropped", name, why, out.size());
    close(fd);
    fd = -1;
    out.clear();
  }
};

// The request in progress: the reply waits for data, quiet, a written queue or a connection.
struct Pending {
  enum Kind { kNone, kRecv, kDrain, kWritten, kPlug } kind = kNone;
  Line* line = nullptr;
  std::size_t count = 0;
  std::chrono::milliseconds quiet{0};
  Clock::time_point deadline;
  Clock::time_point started;
};

class Peer {
 public:
  Peer(std::string uart, std::string usb, std::string control)
      : uart_("uart", std::move(uart), true), usb_("usb", std::move(usb), false),
        control_path_(std::move(control)) {}

  int run() {
    for (Line* l : {&uart_, &usb_}) {
      l->fd = connect_retrying(l->path);
      if (l->fd < 0) return fail(std::string("cannot connect to ") + l->path);
      note("%s: connected to %s", l->name, l->path.c_str());
    }
    control_ = connect_retrying(control_path_);
    if (control_ < 0) return fail("cannot connect to " + control_path_);
    note("control: connected to %s", control_path_.c_str());

    while (!g_terminate) {
      std::vector<pollfd> fds;
      fds.push_back({control_, static_cast<short>(POLLIN | (reply_.empty() ? 0 : POLLOUT)), 0});
      for (Line* l : {&uart_, &usb_}) {
        if (l->fd < 0) continue;
        short ev = 0;
        if (!l->stalled) ev |= POLLIN;
        if (!l->out.empty()) ev |= POLLOUT;
        fds.push_back({l->fd, ev, 0});
      }
      if (poll(fds.data(), fds.size(), timeout_ms()) < 0 && errno != EINTR) {
        return fail(std::string("poll: ") + std::strerror(errno));
      }
      for (Line* l : {&uart_, &usb_}) service(*l);
      if (!service_control()) break;
      progress();
    }
    summary(g_terminate ? "terminated" : "the control line closed");
    return 0;
  }

 private:
  int fail(const std::string& what) {
    note("FAILED: %s", what.c_str());
    summary("failed");
    return 1;
  }

  void summary(const char* why) {
    note("end (%s): %llu requests answered%s", why, static_cast<unsigned long long>(answered_),
        pending_.kind != Pending::kNone ? ", one unanswered" : "");
    for (Line* l : {&uart_, &usb_}) {
      note("  %s: %llu bytes received, %llu sent, %zu buffered unclaimed", l->name,
          static_cast<unsigned long long>(l->total), static_cast<unsigned long long>(l->sent),
          l->in.size());
    }
  }

  int timeout_ms() const {
    if (pending_.kind == Pending::kNone) return 1000;
    auto until = pending_.deadline;
    if (pending_.kind == Pending::kDrain) {
      until = std::min(pending_.deadline,
                       std::max(pending_.started, pending_.line->last_arrival) + pending_.quiet);
    }
    if (pending_.kind == Pending::kPlug || pending_.kind == Pending::kWritten) {
      until = std::min(until, Clock::now() + 20ms);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
  }

  void service(Line& l) {
    if (l.fd < 0) return;
    if (!l.stalled && !l.read_available()) {
      l.disconnect("qemu closed the socket");
      return;
    }
    if (!l.write_pending()) l.disconnect("writing failed");
  }

  // False when the control line is gone (qemu ended).
  bool service_control() {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(control_, buf, sizeof buf, 0);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) control_byte(buf[i]);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    while (!reply_.empty()) {
      const ssize_t n = send(control_, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        reply_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return false;
      }
    }
    return true;
  }

  void control_byte(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    if (c == '\n') {
      if (!partial_.empty()) requests_.push_back(std::move(partial_));
      partial_.clear();
    } else if (c == '\r') {
      // A terminal's line ending; not part of the request.
    } else if (b < 0x20 || b > 0x7e) {
      if (!partial_.empty()) note("control: dropped noise before %02x: %s", b, brief(partial_).c_str());
      partial_.clear();
    } else if (partial_.size() < kMaxRequest) {
      partial_ += c;
    }
  }

  // Answers queued requests, one at a time, each when its condition is met.
  void progress() {
    for (;;) {
      if (pending_.kind != Pending::kNone && !finish_pending()) return;
      if (requests_.empty()) return;
      std::string request = std::move(requests_.front());
      requests_.erase(requests_.begin());
      start(request);
    }
  }

  void reply(const std::string& text) {
    note("  -> %s", brief(text).c_str());
    reply_ += text;
    reply_ += '\n';
    ++answered_;
    pending_ = Pending{};
  }

  Line* line_named(std::string_view name) {
    if (name == "uart") return &uart_;
    if (name == "usb") return &usb_;
    return nullptr;
  }

  void start(const std::string& request) {
    const auto w = words(request);
    Line* line = w.size() >= 2 ? line_named(w[1]) : nullptr;
    const std::string_view verb = w.empty() ? "" : w[0];
    const auto now = Clock::now();
    const bool known = verb == "PING" || line != nullptr;
    if (!known && !seen_request_) {
      note("control: dropped before the first request: %s", brief(request).c_str());
      return;
    }
    note("<- %s", brief(request).c_str());
    seen_request_ = true;
    // Data bytes that came with the greeting's last packet are data: greetings end here.
    uart_.greeting = false;

    if (verb == "PING" && w.size() == 1) return reply("OK");
    if (line == nullptr) return reply("ERR unknown request");
    if (verb == "SEND" && w.size() == 3) {
      const auto bytes = from_hex(w[2]);
      if (!bytes) return reply("ERR unknown request");
      if (line->fd < 0) return reply(std::string("ERR ") + line->name + " unplugged");
      line->queue(*bytes);
      pending_ = {Pending::kWritten, line, 0, {}, now + 24h, now};
      return;
    }
    if (verb == "RECV" && w.size() == 4) {
      const auto count = number(w[2]), ms = number(w[3]);
      if (!count || !ms) return reply("ERR unknown request");
      pending_ = {Pending::kRecv, line, static_cast<std::size_t>(*count), {},
                  now + std::chrono::milliseconds(*ms), now};
      return;
    }
    if (verb == "DRAIN" && w.size() == 3) {
      const auto quiet = number(w[2]);
      if (!quiet) return reply("ERR unknown request");
      pending_ = {Pending::kDrain, line, 0, std::chrono::milliseconds(*quiet), now + g_drain_limit,
                  now};
      return;
    }
    if (verb == "FLUSH" && w.size() == 2) {
      if (line->fd >= 0 && !line->stalled && !line->read_available()) {
        line->disconnect("qemu closed the socket");
      }
      note("%s: %zu bytes flushed", line->name, line->in.size());
      line->in.clear();
      return reply("OK");
    }
    if ((verb == "STALL" || verb == "RESUME") && w.size() == 2) {
      if (line == &usb_) return reply("ERR usb cannot stall");
      line->stalled = verb == "STALL";
      return reply("OK");
    }
    if (verb == "BREAK" && w.size() == 2) {
      if (line == &usb_) return reply("ERR usb has no break");
      line->out += "\xff\xf3";
      pending_ = {Pending::kWritten, line, 0, {}, now + 24h, now};
      return;
    }
    if ((verb == "UNPLUG" || verb == "PLUG") && w.size() == 2) {
      if (line == &uart_) return reply("ERR uart cannot be unplugged");
      if (verb == "UNPLUG") {
        // What the guest sent before is kept; it was received.
        if (line->fd >= 0 && !line->read_available()) line->disconnect("qemu closed the socket");
        line->disconnect("unplugged");
        return reply("OK");
      }
      if (line->fd >= 0) return reply("OK");
      pending_ = {Pending::kPlug, line, 0, {}, now + kConnectTime, now};
      return;
    }
    if (verb == "ECHO" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
      line->echo = w[2] == "on";
      return reply("OK");
    }
    if (verb == "TOTAL" && w.size() == 2) return reply("COUNT " + std::to_string(line->total));
    reply("ERR unknown request");
  }

  // True when the pending request was answered.
  bool finish_pending() {
    Line& l = *pending_.line;
    const auto now = Clock::now();
    switch (pending_.kind) {
      case Pending::kRecv: {
        if (l.in.size() < pending_.count && now < pending_.deadline) return false;
        const std::size_t n = std::min(pending_.count, l.in.size());
        const std::string data = l.in.substr(0, n);
        l.in.erase(0, n);
        reply("DATA " + serlink_test::hex_text(data));
        return true;
      }
      case Pending::kDrain: {
        if (now < std::max(pending_.started, l.last_arrival) + pending_.quiet) {
          if (now < pending_.deadline) return false;
          note("%s: %zu bytes buffered, still coming after %lld ms", l.name, l.in.size(),
               static_cast<long long>(g_drain_limit.count()));
          reply(std::string("ERR ") + l.name + " never went quiet");
          return true;
        }
        const std::string data = std::move(l.in);
        l.in.clear();
        reply("DATA " + serlink_test::hex_text(data));
        return true;
      }
      case Pending::kWritten:
        if (l.fd < 0) {
          reply(std::string("ERR ") + l.name + " went away");
          return true;
        }
        if (!l.out.empty()) return false;
        reply("OK");
        return true;
      case Pending::kPlug:
        l.fd = try_connect(l.path);
        if (l.fd >= 0) {
          note("%s: connected again", l.name);
          reply("OK");
          return true;
        }
        if (now < pending_.deadline) return false;
        reply(std::string("ERR ") + l.name + " cannot connect");
        return true;
      case Pending::kNone:
        break;
    }
    return true;
  }

  Line uart_, usb_;
  std::string control_path_;
  int control_ = -1;
  std::string partial_;
  std::vector<std::string> requests_;
  std::string reply_;
  Pending pending_;
  bool seen_request_ = false;
  std::uint64_t answered_ = 0;
};

void on_term(int) { g_terminate = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string uart, usb, control, log_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--uart") uart = argv[i + 1];
    else if (opt == "--usb") usb = argv[i + 1];
    else if (opt == "--control") control = argv[i + 1];
    else if (opt == "--log") log_path = argv[i + 1];
    else if (opt == "--drain-limit" && number(argv[i + 1])) {
      g_drain_limit = std::chrono::milliseconds(*number(argv[i + 1]));
    } else {
      uart.clear();
    }
  }
  if (uart.empty() || usb.empty() || control.empty() || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: %s --uart SOCK --usb SOCK --control SOCK [--log FILE]"
                 " [--drain-limit MS]\n",
                 argv[0]);
    return 2;
  }
  if (!log_path.empty()) {
    g_log = std::fopen(log_path.c_str(), "w");
    if (g_log == nullptr) {
      std::perror(log_path.c_str());
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return Peer(uart, usb, control).run();
}
