// SPDX-License-Identifier: MIT
// The transfer calls of the POSIX serial layer: ReadFile, WriteFile, GetOverlappedResult,
// ClearCommError, WaitCommEvent. Transfers are synchronous and keep the handle's COMMTIMEOUTS the
// way the Windows serial driver does; every wait is a ppoll against a monotonic deadline.
//
// The fds are O_NONBLOCK with VMIN=1, so read() giving 0 means hang-up, never "no data yet". A
// line that hangs up (USB adapter unplugged, the other end of a pseudo-terminal closed) polls as
// POLLHUP/POLLERR and fails every call at once.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/serial/posix_bounded.h"
#include "platform/serial/posix_handles.h"
#include "platform/serial/posix_network.h"
#include "platform/serial/posix_system.h"

namespace serlink::posix {
namespace {

enum class Ready { Yes, TimedOut, HungUp, Closed, Failed };

// Waits until the record's fd polls ready for `events`, hangs up, the handle is closed, or the
// deadline passes. Readiness is still looked at once the deadline has passed, so bytes that are
// there are not left behind.
Ready wait_ready(const Record& r, short events, const Deadline& deadline, int& err) {
  for (;;) {
    timespec left{};
    timespec* timeout = nullptr;
    bool last_look = false;
    if (!deadline.never) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.at - Clock::now()).count();
      last_look = ns <= 0;
      if (!last_look) {
        left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      }
      timeout = &left;
    }
    pollfd p[2] = {{r.fd, events, 0}, {r.gone_fd, POLLIN, 0}};
    const int n = ppoll(p, 2, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Ready::Failed;
    }
    if (n == 0) {
      if (last_look) return Ready::TimedOut;
      continue;  // the deadline is judged on the next round
    }
    if (p[1].revents != 0) return Ready::Closed;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Ready::HungUp;
    return Ready::Yes;
  }
}

// A pseudo-terminal slave (Unix98 majors 136-143) has no output queue: its writes land in the
// peer's input at once and TIOCOUTQ is always 0, so it is neither asked nor drained.
bool has_output_queue(Record& r) {
  int known = r.output_queue.load(std::memory_order_relaxed);
  if (known < 0) {
    known = is_pseudo_terminal(r.fd) ? 0 : 1;
    r.output_queue.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

// How a read of `count` bytes ends, from COMMTIMEOUTS as Windows defines them.
struct ReadPlan {
  Deadline total;                    // the whole read: multiplier x count + constant
  std::uint32_t interval_ms = 0;     // longest gap between two bytes once one came; 0 = none
  bool return_at_once = false;       // take what is there, wait for nothing
  bool return_on_first = false;      // return as soon as any byte is there
};

ReadPlan read_plan(const COMMTIMEOUTS& t, DWORD count, Clock::time_point now) {
  ReadPlan plan;
  if (t.ReadIntervalTimeout == MAXDWORD) {
    if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
      plan.return_at_once = true;
      return plan;
    }
    if (t.ReadTotalTimeoutMultiplier == MAXDWORD && t.ReadTotalTimeoutConstant != 0 &&
        t.ReadTotalTimeoutConstant != MAXDWORD) {
      plan.return_on_first = true;
      plan.total = Deadline::after_ms(now, t.ReadTotalTimeoutConstant);
      return plan;
    }
    // Any other multiplier: MAXDWORD sets no interval limit, the totals apply as usual.
  } else {
    plan.interval_ms = t.ReadIntervalTimeout;
  }
  const std::uint64_t total_ms =
      std::uint64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant;
  if (total_ms != 0) plan.total = Deadline::after_ms(now, total_ms);
  return plan;
}

// Ends a transfer the way Windows reports it: the count, and for an overlapped record also its
// Internal (here the Win32 error code, 0 for success) and InternalHigh (the count), which
// GetOverlappedResult hands back. A time-out is success with fewer bytes.
BOOL complete(LPDWORD count_out, OVERLAPPED* ov, DWORD count, DWORD error) {
  if (count_out != nullptr) *count_out = count;
  if (ov != nullptr) {
    ov->Internal = error;
    ov->InternalHigh = count;
  }
  if (error != ERROR_SUCCESS) {
    set_last_error(error);
    return FALSE;
  }
  return TRUE;
}

// The record behind a live device handle with its time-outs; nullptr (last error set) otherwise.
Lease device_with_timeouts(HANDLE h, COMMTIMEOUTS& timeouts) {
  Lease r = device_or_fail(h);
  if (!r) return r;
  std::lock_guard lock(r->mutex);
  timeouts = r->timeouts;
  return r;
}

enum class Drained { Yes, TimedOut, Closed, Failed };

// Waits until the driver has sent its output, as a Windows write completes only when its bytes
// have left the driver. The driver's own wait (tcdrain) is asked every time: the kernel's count
// reads 0 while a USB adapter still holds bytes in its FIFO, and with flow control holding the
// line they never leave. tcdrain has no time-out, so it runs bounded (posix_bounded.h) and ends
// at the write's deadline, the handle's close or the device's hang-up.
Drained drain(const Lease& r, const Deadline& deadline, DWORD& error) {
  if (r->net != nullptr) {  // done once the bytes have left this host
    switch (r->net->drain(deadline, r->gone_fd)) {
      case NetLine::Drain::Yes: return Drained::Yes;
      case NetLine::Drain::TimedOut: return Drained::TimedOut;
      case NetLine::Drain::Stopped: return Drained::Closed;
      case NetLine::Drain::Lost: break;
    }
    error = ERROR_DEVICE_NOT_CONNECTED;
    return Drained::Failed;
  }
  if (!has_output_queue(*r)) return Drained::Yes;
  int err = 0;
  // The device's own hang-up is watched too: the drain of an adapter that was unplugged waits on
  // bytes that will never leave.
  switch (run_bounded(sys().tcdrain, r->fd, deadline, r->gone_fd, r->fd, err)) {
    case Bounded::Done:
      if (err == 0) return Drained::Yes;
      error = error_from_errno(err);
      return Drained::Failed;
    case Bounded::TimedOut:
      return Drained::TimedOut;
    case Bounded::Stopped:
      return Drained::Closed;
    case Bounded::HungUp:
      error = ERROR_DEVICE_NOT_CONNECTED;
      return Drained::Failed;
    case Bounded::Failed:
      break;
  }
  error = err == ENOMEM || err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : error_from_errno(err);
  return Drained::Failed;
}

// A write that did not finish drops what it still has queued, as the Windows driver drops the
// rest of a timed-out write; returns how many of the sent bytes count as not sent. Only a
// non-empty queue is flushed: on a pseudo-terminal a flush would reach into the peer's unread
// input and destroy bytes of earlier writes that were reported as written. A drain that never
// finished had at least one byte left even when the kernel's count is 0 (in the adapter's FIFO).
DWORD discard_unsent(Record& r, DWORD sent, bool drain_unfinished) {
  if (r.net != nullptr) {
    const DWORD unsent = std::max<DWORD>(r.net->unsent(), drain_unfinished ? 1 : 0);
    r.net->purge(false, true);
    return std::min(unsent, sent);
  }
  if (!has_output_queue(r)) return 0;
  int queued = 0;
  if (sys_ioctl(r.fd, TIOCOUTQ, &queued) != 0) queued = 0;
  if (queued > 0) sys_ioctl_value(r.fd, TCFLSH, TCOFLUSH);
  const DWORD unsent = static_cast<DWORD>(std::max(queued, drain_unfinished ? 1 : 0));
  return std::min(unsent, sent);
}

// Writes to the driver until it has taken all `count` bytes, the deadline passes (timed_out), the
// handle is closed or the line fails (error). Returns how many it took.
DWORD hand_over(Record& r, const std::uint8_t* in, DWORD count, const Deadline& deadline,
                DWORD& error, bool& timed_out) {
  DWORD sent = 0;
  bool hung_up = false;
  while (sent < count) {
    const ssize_t n = sys().write(r.fd, in + sent, count - sent);
    if (n > 0) {
      sent += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      error = error_from_errno(errno);  // EIO: hung up
      break;
    }
    if (hung_up) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      break;
    }
    int err = 0;
    const Ready ready = wait_ready(r, POLLOUT, deadline, err);
    if (ready == Ready::TimedOut) {
      timed_out = true;
      break;
    }
    if (ready == Ready::Closed) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    if (ready == Ready::Failed) {
      error = error_from_errno(err);
      break;
    }
    hung_up = ready == Ready::HungUp;
  }
  return sent;
}

// Whether the bytes a write handed over have left the driver: false when the drain ran out of time
// (timed_out), the handle was closed, the drain failed, or a purge since `purges` threw them away.
bool drained(const Lease& r, const Deadline& deadline, unsigned purges, DWORD& error,
             bool& timed_out) {
  switch (drain(r, deadline, error)) {
    case Drained::Yes:
      if (r->tx_purges.load() == purges) return true;
      error = ERROR_OPERATION_ABORTED;  // drained because a purge discarded the bytes
      return false;
    case Drained::TimedOut:
      timed_out = true;
      return false;
    case Drained::Closed:
      error = ERROR_OPERATION_ABORTED;
      return false;
    case Drained::Failed:
      return false;
  }
  return false;
}

struct LineError {
  int serial_icounter_struct::*counter;
  DWORD flag;
};

constexpr LineError kLineErrors[] = {
    {&serial_icounter_struct::frame, CE_FRAME},
    {&serial_icounter_struct::parity, CE_RXPARITY},
    {&serial_icounter_struct::overrun, CE_OVERRUN},
    {&serial_icounter_struct::brk, CE_BREAK},
    {&serial_icounter_struct::buf_overrun, CE_RXOVER},
};

// The line errors counted since the last call: every counter that moved sets its flag.
DWORD take_line_errors(Record& r) {
  if (r.net != nullptr) return r.net->take_line_errors();
  {
    std::lock_guard lock(r.mutex);
    if (r.icount_unsupported) return 0;
  }
  serial_icounter_struct now{};
  if (sys_ioctl(r.fd, TIOCGICOUNT, &now) != 0) {
    const int err = errno;
    std::lock_guard lock(r.mutex);
    if (err == ENOTTY || err == EINVAL) r.icount_unsupported = true;
    return 0;
  }
  std::lock_guard lock(r.mutex);
  DWORD errors = 0;
  if (r.icount_taken) {
    for (const LineError& e : kLineErrors) {
      if (now.*e.counter != r.icount.*e.counter) errors |= e.flag;
    }
  }
  r.icount = now;
  r.icount_taken = true;
  return errors;
}

// Forgets pokes that came before a wait started: SetCommMask runs at every open.
void clear_wake(const Record& r) {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(r.wake_fd, &count, sizeof count);
}

}  // namespace
}  // namespace serlink::posix

using namespace serlink::posix;

namespace serlink::os {

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, OVERLAPPED* overlapped) {
  if (read == nullptr && overlapped == nullptr) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  COMMTIMEOUTS timeouts{};
  const Lease r = device_with_timeouts(file, timeouts);
  if (!r) return complete(read, overlapped, 0, ERROR_INVALID_HANDLE);
  if (to_read == 0) return complete(read, overlapped, 0, ERROR_SUCCESS);

  const ReadPlan plan = read_plan(timeouts, to_read, Clock::now());
  auto* out = static_cast<std::uint8_t*>(buffer);
  DWORD got = 0;
  DWORD error = ERROR_SUCCESS;
  Deadline gap;  // the interval limit, running from the last byte
  bool wait_first = !plan.return_at_once;
  while (got < to_read) {
    // A read mostly starts before its bytes are there, so it polls first; once bytes flow, the
    // next ones may already be there and it reads first.
    bool hung_up = false;
    if (wait_first) {
      int err = 0;
      const Ready ready = wait_ready(*r, POLLIN, plan.total.earlier(gap), err);
      if (ready == Ready::TimedOut) break;
      if (ready == Ready::Closed) {
        error = ERROR_OPERATION_ABORTED;
        break;
      }
      if (ready == Ready::Failed) {
        error = error_from_errno(err);
        break;
      }
      hung_up = ready == Ready::HungUp;  // read once more: what is left is still delivered
    }
    const ssize_t n = sys().read(r->fd, out + got, to_read - got);
    wait_first = n <= 0 && !plan.return_at_once;
    if (n > 0) {
      got += static_cast<DWORD>(n);
      if (plan.return_on_first) break;
      if (plan.interval_ms != 0) gap = Deadline::after_ms(Clock::now(), plan.interval_ms);
      continue;
    }
    if (n == 0) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error = error_from_errno(errno);
      break;
    }
    if (plan.return_at_once) break;
    if (hung_up) {  // polled as hung up, yet nothing to read: never wait on it again
      error = ERROR_DEVICE_NOT_CONNECTED;
      break;
    }
  }
  return complete(read, overlapped, got, error);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
               OVERLAPPED* overlapped) {
  if (written == nullptr && overlapped == nullptr) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  COMMTIMEOUTS timeouts{};
  const Lease r = device_with_timeouts(file, timeouts);
  if (!r) return complete(written, overlapped, 0, ERROR_INVALID_HANDLE);
  if (to_write == 0) return complete(written, overlapped, 0, ERROR_SUCCESS);

  const std::uint64_t total_ms =
      std::uint64_t{timeouts.WriteTotalTimeoutMultiplier} * to_write +
      timeouts.WriteTotalTimeoutConstant;
  const Deadline deadline = total_ms == 0 ? Deadline{} : Deadline::after_ms(Clock::now(), total_ms);
  const unsigned purges = r->tx_purges.load();
  DWORD error = ERROR_SUCCESS;
  bool timed_out = false;
  DWORD sent = hand_over(*r, static_cast<const std::uint8_t*>(buffer), to_write, deadline, error,
                         timed_out);
  bool drain_unfinished = false;
  if (error == ERROR_SUCCESS && !timed_out) {
    drain_unfinished = !drained(r, deadline, purges, error, timed_out);
  }
  if (timed_out || drain_unfinished) sent -= discard_unsent(*r, sent, drain_unfinished);
  return complete(written, overlapped, sent, error);
}


// Transfers here finish before ReadFile/WriteFile return, so there is never one in progress: this
// hands back what the overlapped record was completed with.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD transferred, BOOL) {
  if (!device_or_fail(file)) return FALSE;
  if (overlapped == nullptr || transferred == nullptr) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  const auto error = static_cast<DWORD>(overlapped->Internal);
  if (error != ERROR_SUCCESS) {
    set_last_error(error);
    return FALSE;
  }
  return TRUE;
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, COMSTAT* status) {
  const Lease r = device_or_fail(file);
  if (!r) return FALSE;
  int in_queue = 0, out_queue = 0;
  if (sys_ioctl(r->fd, TIOCINQ, &in_queue) != 0 ||
      (has_output_queue(*r) && sys_ioctl(r->fd, TIOCOUTQ, &out_queue) != 0)) {
    set_last_error(error_from_errno(errno));  // EIO: hung up
    return FALSE;
  }
  const DWORD line_errors = take_line_errors(*r);
  if (errors != nullptr) *errors = line_errors;
  if (status != nullptr) {
    *status = COMSTAT{};
    status->cbInQue = static_cast<DWORD>(std::max(in_queue, 0));
    status->cbOutQue = static_cast<DWORD>(std::max(out_queue, 0));
    if (r->net != nullptr) {
      status->cbInQue += r->net->buffered_in();
      status->cbOutQue = r->net->unsent();
    }
  }
  return TRUE;
}

// Waits for a received byte (EV_RXCHAR is the only event reported here); other masks wait only
// for the end of the wait. Ends with failure and an event word of 0 when SetCommMask or
// CloseHandle poke the record, as Windows ends a wait whose mask changes, and when the line hangs
// up, rather than waiting for ever on a device that is gone.
BOOL WaitCommEvent(HANDLE file, LPDWORD event_mask, OVERLAPPED*) {
  if (event_mask == nullptr) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *event_mask = 0;
  const Lease r = device_or_fail(file);
  if (!r) return FALSE;
  clear_wake(*r);
  DWORD mask = 0;
  {
    std::lock_guard lock(r->mutex);
    if (r->closed) {
      set_last_error(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    mask = r->mask;
  }
  if (mask == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pollfd fds[3] = {{r->fd, static_cast<short>((mask & EV_RXCHAR) ? POLLIN : 0), 0},
                   {r->wake_fd, POLLIN, 0},
                   {r->gone_fd, POLLIN, 0}};
  for (;;) {
    if (ppoll(fds, 3, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      set_last_error(error_from_errno(errno));
      return FALSE;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) {
      set_last_error(ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      set_last_error(ERROR_DEVICE_NOT_CONNECTED);
      return FALSE;
    }
    if (fds[0].revents & POLLIN) {
      *event_mask = EV_RXCHAR;
      return TRUE;
    }
  }
}

}  // namespace serlink::os
