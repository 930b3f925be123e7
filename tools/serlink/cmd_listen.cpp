// SPDX-License-Identifier: MIT
// serlink listen: what arrives on a port opened through the library, until Ctrl-C, a byte count
// or a time: as blocks of bytes that came without a gap, as lines, or untouched. Only what
// arrived goes to stdout; the banner and every status line go to stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bytes.h"
#include "commands.h"
#include "port_session.h"
#include "stop_signal.h"

namespace serlink_tool {
namespace {

constexpr auto kSlice = std::chrono::milliseconds(200);

// "HELLO\tX\x1B": a received line as text, bytes that print as themselves and the others as hex.
std::string line_text(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (b == '\t' || (b >= 0x20 && b < 0x7F)) {
      out += static_cast<char>(b);
    } else {
      char h[8];
      std::snprintf(h, sizeof h, "\\x%02X", b);
      out += h;
    }
  }
  return out;
}

// Turns what arrives into output of the chosen form.
class Output {
 public:
  explicit Output(const ListenCommand& c) : c_(c) {}

  bool add(std::span<const std::uint8_t> bytes) {
    const auto now = std::chrono::system_clock::now();
    if (c_.raw) return write_out(bytes);
    if (!c_.lines) {
      if (block_.empty()) block_start_ = now;
      block_.insert(block_.end(), bytes.begin(), bytes.end());
      return true;
    }
    for (const std::uint8_t b : bytes) {
      const bool lf_after_cr = b == '\n' && after_cr_;
      after_cr_ = b == '\r';
      if (lf_after_cr) continue;  // CR LF ends one line
      if (b == '\r' || b == '\n') {
        if (!emit_line()) return false;
        continue;
      }
      if (line_.empty()) line_start_ = now;
      line_.push_back(b);
    }
    return true;
  }

  // What waits for a gap or a line end goes out now.
  bool flush() {
    if (c_.lines) return line_.empty() || emit_line();
    if (block_.empty()) return true;
    const bool ok = write_out(dump(block_start_, block_));
    block_.clear();
    return ok;
  }

  // Whether output waits for a gap to end it: a block, or a partial line when --idle was given.
  bool waiting() const { return !block_.empty() || (c_.idle && !line_.empty()); }

 private:
  bool emit_line() {
    const auto when = line_.empty() ? std::chrono::system_clock::now() : line_start_;
    const bool ok = write_out(time_of_day(when) + "  " + line_text(line_) + "\n");
    line_.clear();
    return ok;
  }

  const ListenCommand& c_;
  std::vector<std::uint8_t> block_, line_;
  std::chrono::system_clock::time_point block_start_, line_start_;
  bool after_cr_ = false;
};

void status(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

int execute(const ListenCommand& c) {
  catch_stop_signals();
  PortSession session;
  if (const std::string error = session.open(c.port, c.line, c.open); !error.empty()) return fail(error);
  status("Listening on " + c.port.name() + " at " + describe(c.line) + "; Ctrl-C ends.");

  const std::string com = session.label();
  const auto gap = c.idle.value_or(default_idle(c.line));
  const auto end = c.duration ? Clock::now() + *c.duration : Clock::time_point::max();
  Output out(c);
  std::size_t received = 0;
  Clock::time_point last{};
  const auto count_reached = [&] { return c.count && received >= *c.count; };
  while (!stop_requested() && !count_reached()) {
    const auto now = Clock::now();
    if (now >= end) break;
    auto wait = std::min<Clock::duration>(end - now, kSlice);
    if (out.waiting()) {
      if (now >= last + gap) {
        if (!out.flush()) return output_failed();
        continue;
      }
      wait = std::min<Clock::duration>(wait, last + gap - now);
    }
    const PortSession::Wait w = session.wait_for_input(wait);
    if (w == PortSession::Wait::Gone) {
      if (!out.flush()) return output_failed();
      if (!c.reconnect) return fail(com + "the device went away");
      status(com + "the device went away; waiting for it to come back");
      if (!session.reopen(end).empty()) break;  // stopped, or the time is up
      status(com + "open again");
      continue;
    }
    if (w != PortSession::Wait::Ready) continue;
    std::uint8_t buffer[4096];
    std::size_t room = sizeof buffer;
    if (c.count) room = std::min(room, *c.count - received);
    const long n = session.read_queued(buffer, room);
    if (n < 0) return fail(com + "reading what arrived failed");
    received += static_cast<std::size_t>(n);
    last = Clock::now();
    if (!out.add({buffer, static_cast<std::size_t>(n)})) return output_failed();
  }
  if (!out.flush()) return output_failed();
  if (c.count && !count_reached() && !stop_requested()) {
    return fail(com + std::to_string(received) + " of " + std::to_string(*c.count) +
                " bytes arrived in the time given");
  }
  return kExitDone;
}

}  // namespace serlink_tool
