// SPDX-License-Identifier: MIT
// serlink ask: one request and its answer on a port opened once, so that nothing the device says
// between the two is lost.
#include <algorithm>
#include <vector>

#include "bytes.h"
#include "commands.h"
#include "port_session.h"
#include "serlink.h"
#include "stop_signal.h"

namespace serlink_tool {
namespace {

struct Answer {
  std::vector<std::uint8_t> bytes;
  bool complete = false;  // ended by its terminator, its count or a gap
  bool device_gone = false;
  bool read_failed = false;
};

// Takes what arrived into the answer up to its terminator or count; what comes behind them is
// not the answer.
void take(const AskCommand& c, std::span<const std::uint8_t> got, Answer& a) {
  for (const std::uint8_t b : got) {
    a.bytes.push_back(b);
    if ((c.until && b == *c.until) || (c.count && a.bytes.size() >= *c.count)) {
      a.complete = true;
      return;
    }
  }
}

Answer receive(const AskCommand& c, PortSession& session, Clock::time_point end) {
  // A gap ends the answer when asked for, or when nothing else can.
  const bool by_gap = c.idle || !(c.until || c.count);
  const Clock::duration gap = c.idle ? Clock::duration(*c.idle) : Clock::duration(default_idle(c.line));
  Answer a;
  Clock::time_point last{};
  while (!a.complete && !stop_requested()) {
    const auto now = Clock::now();
    const bool gap_counts = by_gap && !a.bytes.empty();
    const auto until = gap_counts ? std::min(end, last + gap) : end;
    if (now >= until) {
      a.complete = gap_counts && now >= last + gap;
      break;
    }
    const PortSession::Wait w = session.wait_for_input(until - now);
    if (w == PortSession::Wait::Gone) {
      a.device_gone = true;
      break;
    }
    if (w != PortSession::Wait::Ready) continue;
    std::uint8_t buffer[4096];
    const long n = session.read_queued(buffer, sizeof buffer);
    if (n < 0) {
      a.read_failed = true;
      break;
    }
    last = Clock::now();
    take(c, {buffer, static_cast<std::size_t>(n)}, a);
  }
  return a;
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

int execute(const AskCommand& c) {
  catch_stop_signals();
  const auto deadline = c.deadline ? std::optional(Clock::now() + *c.deadline) : std::nullopt;
  PortSession session;
  if (const std::string error = session.open(c.port, c.line, c.open); !error.empty()) return fail(error);
  // What the device said before the request is no answer to it.
  COM_RxBuffer_Clear(session.port());
  if (const std::string error = session.write(c.bytes, deadline); !error.empty()) return fail(error);

  auto end = Clock::now() + c.timeout;
  if (deadline) end = std::min(end, *deadline);
  const Answer a = receive(c, session, end);
  if (!a.bytes.empty()) {
    const bool out = c.raw ? write_out(a.bytes)
                           : write_out(dump(std::chrono::system_clock::now(), a.bytes));
    if (!out) return output_failed();
  }
  const std::string com = session.label();
  if (a.read_failed) return fail(com + "reading the answer failed");
  if (a.device_gone) return fail(com + "the device went away");
  if (a.bytes.empty()) {
    if (stop_requested()) return kExitFailed;
    return fail(com + "no answer within " + ms_text(c.timeout));
  }
  if (a.complete || (!c.until && !c.count)) return kExitDone;
  const std::string wanted = c.until ? "its end byte " + hex_text({&*c.until, 1})
                                     : std::to_string(*c.count) + " bytes";
  return fail(com + "the answer stopped after " + std::to_string(a.bytes.size()) +
              (a.bytes.size() == 1 ? " byte" : " bytes") + ", before " + wanted);
}

}  // namespace serlink_tool
