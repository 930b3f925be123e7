// SPDX-License-Identifier: MIT
// Deadlines, and blocking calls with a bound that the kernel does not give them. tcdrain waits
// without a time-out for a driver to send its bytes, and the close of a tty waits (up to 30 s) for
// the same: a USB adapter held back by flow control keeps them for ever. Both only end early for a
// signal, which is what cancelling the thread that runs them sends.
#pragma once

#include <chrono>
#include <cstdint>

namespace serlink::posix {

using Clock = std::chrono::steady_clock;

// Time-outs at least this long (about a century) count as none; MAXDWORD x MAXDWORD ms would
// overflow the clock.
constexpr std::uint64_t kNoLimitMs = 100ull * 365 * 24 * 3600 * 1000;

struct Deadline {
  bool never = true;
  Clock::time_point at{};

  static Deadline after_ms(Clock::time_point now, std::uint64_t ms) {
    if (ms >= kNoLimitMs) return {};
    return {false, now + std::chrono::milliseconds(ms)};
  }
  Deadline earlier(const Deadline& other) const {
    if (never) return other;
    if (other.never) return *this;
    return at <= other.at ? *this : other;
  }
};

enum class Bounded {
  Done,      // the call returned; err is its errno, 0 for success
  TimedOut,  // the deadline came first
  Stopped,   // stop_fd polled readable first
  HungUp,    // watch_fd reported a hang-up or an error first
  Failed,    // no thread could be started (err says why)
};

// Runs call(fd) on a helper thread and waits until it returns, the deadline passes, stop_fd (-1
// for none) polls readable, or watch_fd (-1 for none) hangs up. A call still running then is
// cancelled and the helper joined, so nothing of it runs once this returns. call must block only
// in cancellation points (tcdrain, close) and hold nothing that cancelling would leak. EINTR from
// call is retried. watch_fd must stay open throughout: never the fd that call closes.
Bounded run_bounded(int (*call)(int), int fd, const Deadline& deadline, int stop_fd, int watch_fd,
                    int& err);

}  // namespace serlink::posix
