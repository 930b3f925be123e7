// SPDX-License-Identifier: MIT
// serlink listen: what arrives on a port opened through the library, until Ctrl-C, a byte count
// or a time.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bytes.h"
#include "commands.h"
#include "port_session.h"
#include "serlink.h"
#include "stop_signal.h"

namespace serlink_tool {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(200);

struct Progress {
  std::size_t received = 0;
  bool device_gone = false;
  bool read_failed = false;
};

bool count_reached(const ListenCommand& c, const Progress& p) {
  return c.count && p.received >= *c.count;
}

// Waits up to `wait` for bytes and prints what the queue holds, never more than the count asks.
void receive(const ListenCommand& c, const PortSession& session, Clock::duration wait,
             Progress& p) {
  pollfd fd{session.descriptor(), POLLIN, 0};
  const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  if (poll(&fd, 1, ms) <= 0) return;
  std::size_t queued = Get_RxBufferSize(c.port);
  if (queued == 0) {
    p.device_gone = (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    return;
  }
  std::uint8_t buffer[4096];
  queued = std::min(queued, sizeof buffer);
  if (c.count) queued = std::min(queued, *c.count - p.received);
  if (COM_Read(c.port, buffer, static_cast<std::uint32_t>(queued)) != 1) {
    p.read_failed = true;
    return;
  }
  p.received += queued;
  std::fputs(dump(std::chrono::system_clock::now(), {buffer, queued}).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int execute(const ListenCommand& c) {
  catch_stop_signals();
  PortSession session;
  if (const std::string error = session.open(c.port, c.line); !error.empty()) return fail(error);
  std::printf("Listening on COM%d at %s; Ctrl-C ends.\n", c.port, describe(c.line).c_str());
  std::fflush(stdout);

  const std::string com = "COM" + std::to_string(c.port) + ": ";
  const auto end = c.duration ? Clock::now() + *c.duration : Clock::time_point::max();
  Progress p;
  while (!stop_requested() && !count_reached(c, p)) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) break;
    receive(c, session, std::min<Clock::duration>(left, kSlice), p);
    if (p.device_gone) return fail(com + "the device went away");
    if (p.read_failed) return fail(com + "reading what arrived failed");
  }
  if (c.count && !count_reached(c, p) && !stop_requested()) {
    return fail(com + std::to_string(p.received) + " of " + std::to_string(*c.count) +
                " bytes arrived in the time given");
  }
  return kExitDone;
}

}  // namespace serlink_tool
