// SPDX-License-Identifier: MIT
#include "platform/serial/posix_bounded.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace serlink::posix {
namespace {

struct Job {
  int (*call)(int);
  int fd;
  int done_fd;
  int err;
  // Set just before the call. A cancel that lands before the call starts would skip it, and a
  // skipped close would leave the fd open: the helper is cancelled only once this is set.
  std::atomic<bool> started{false};
};

// Not noexcept, and no object with a destructor on its frames: cancelling unwinds through here.
void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  // The program's signals belong to its own threads (cancellation is not blocked by this).
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  job->started.store(true);
  int rc;
  do rc = job->call(job->fd);
  while (rc != 0 && errno == EINTR);
  const int err = rc == 0 ? 0 : errno;
  // From here on a late cancel must not cut the report short.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  job->err = err;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(job->done_fd, &one, sizeof one);
  return nullptr;
}

enum class Woke { Done, TimedOut, Stopped, HungUp, Failed };

Woke wait_for(int done_fd, int stop_fd, int watch_fd, const Deadline& deadline) {
  for (;;) {
    timespec left{};
    timespec* timeout = nullptr;
    if (!deadline.never) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.at - Clock::now()).count();
      if (ns > 0) {
        left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      }
      timeout = &left;
    }
    // A negative fd is passed over. The watched one asks for no event: a hang-up (a USB adapter
    // unplugged) is reported all the same, and a drain in progress would not end for it.
    pollfd p[3] = {{done_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {watch_fd, 0, 0}};
    const int n = ppoll(p, 3, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Woke::Failed;
    }
    // A close that comes with the end of the call wins: its flush may be what ended it.
    if (p[1].revents != 0) return Woke::Stopped;
    if (p[0].revents != 0) return Woke::Done;
    if ((p[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Woke::HungUp;
    if (timeout != nullptr && left.tv_sec == 0 && left.tv_nsec == 0) return Woke::TimedOut;
  }
}

}  // namespace

Bounded run_bounded(int (*call)(int), int fd, const Deadline& deadline, int stop_fd, int watch_fd,
                    int& err) {
  Job job{call, fd, eventfd(0, EFD_CLOEXEC), 0, {}};
  if (job.done_fd < 0) {
    err = errno;
    return Bounded::Failed;
  }
  pthread_t helper;
  const int rc = pthread_create(&helper, nullptr, run_job, &job);
  if (rc != 0) {
    close(job.done_fd);
    err = rc;
    return Bounded::Failed;
  }
  const Woke woke = wait_for(job.done_fd, stop_fd, watch_fd, deadline);
  const int wait_err = errno;
  if (woke != Woke::Done) {
    while (!job.started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pthread_cancel(helper);  // no effect once the call has returned
  }
  pthread_join(helper, nullptr);
  close(job.done_fd);
  switch (woke) {
    case Woke::Done:
      err = job.err;
      return Bounded::Done;
    case Woke::Stopped:
      return Bounded::Stopped;
    case Woke::HungUp:
      return Bounded::HungUp;
    case Woke::TimedOut:
      return Bounded::TimedOut;
    case Woke::Failed:
      break;
  }
  err = wait_err;
  return Bounded::Failed;
}

}  // namespace serlink::posix
