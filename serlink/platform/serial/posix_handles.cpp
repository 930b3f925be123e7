// SPDX-License-Identifier: MIT
// The handle table of the POSIX serial layer, the records' leases, the thread's last error and
// the errno mapping (posix_handles.h).
#include "platform/serial/posix_handles.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>

#include "platform/serial/posix_network.h"
#include "platform/serial/posix_system.h"

namespace serlink::posix {
namespace {

thread_local DWORD t_last_error = 0;

struct Table {
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<Record>> records;
  std::uint32_t generation = 0;
};

Table& table() {
  static Table t;
  return t;
}

std::uint32_t to_value(HANDLE h) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
}
HANDLE to_handle(std::uint32_t v) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v)); }

}  // namespace

HANDLE add_record(const std::shared_ptr<Record>& r) {
  if (r->fd < 0 || r->fd > 0xFFFF) return nullptr;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (;;) {
    // Cycles the generation through 1..0x7FFF and wraps to 1 after 0x7FFF. For example, generation
    // 2 and fd 5 give the handle 0x00020005. A value still held by a live record is skipped by the
    // next round of the loop.
    t.generation = t.generation % 0x7FFF + 1;  // 1 .. 0x7FFF: bit 31 stays clear
    const std::uint32_t value = (t.generation << 16) | static_cast<std::uint32_t>(r->fd);
    if (t.records.find(value) == t.records.end()) {
      r->handle = value;
      t.records.emplace(value, r);
      return to_handle(value);
    }
  }
}

std::shared_ptr<Record> remove_record(HANDLE h) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.records.find(to_value(h));
  if (it == t.records.end()) return nullptr;
  // Moving the record out leaves the table's entry empty before erase. Leases still held keep the
  // record alive until they go.
  auto r = std::move(it->second);
  t.records.erase(it);
  return r;
}

Record::~Record() {
  // The network line is stopped before its pseudo-terminal slave fd is closed.
  if (net != nullptr) net->stop();
  if (fd >= 0) sys().close(fd);
  if (wake_fd >= 0) close(wake_fd);
  if (gone_fd >= 0) close(gone_fd);
}

Lease::Lease(std::shared_ptr<Record> r) {
  if (r == nullptr) return;
  std::lock_guard lock(r->mutex);
  // Checking closed and counting under the same mutex means that once CloseHandle has set closed,
  // no new lease can start.
  if (r->closed) return;
  ++r->leases;
  r_ = std::move(r);
}

Lease::~Lease() { release(); }

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    r_ = std::move(other.r_);
  }
  return *this;
}

void Lease::release() {
  if (r_ == nullptr) return;
  {
    std::lock_guard lock(r_->mutex);
    // Only the last lease of a closed record wakes the close that waits on idle.
    if (--r_->leases == 0 && r_->closed) r_->idle.notify_all();
  }
  // The pointer is reset only after the lock is released. If this is the last owner, the record
  // and its mutex are destroyed here, which must not happen while the mutex is still locked.
  r_.reset();
}

bool is_pseudo_terminal(int fd) {
  struct stat st {};
  // A failed fstat counts as not a pseudo-terminal.
  return sys().fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
         major(st.st_rdev) <= 143;
}

void set_last_error(DWORD error) { t_last_error = error; }

DWORD error_from_errno(int err) {
  switch (err) {
    case ENOENT: case ENXIO: case ENODEV: case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EBUSY: case EACCES: case EPERM: case EWOULDBLOCK: return ERROR_ACCESS_DENIED;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_DEVICE_NOT_CONNECTED;
    case ENOTTY: return ERROR_NOT_SUPPORTED;
    // Every errno not listed above maps to ERROR_GEN_FAILURE.
    default: return ERROR_GEN_FAILURE;
  }
}

std::shared_ptr<Record> lookup(HANDLE h, Kind kind) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.records.find(to_value(h));
  // A handle of the other kind counts as unknown. The returned pointer keeps the record alive even
  // if it is removed afterwards.
  if (it == t.records.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

Lease device_or_fail(HANDLE h) {
  // The lease is empty when the handle is unknown, or when it was closed between the lookup and
  // the lease.
  Lease lease(lookup(h, Kind::Device));
  if (!lease) set_last_error(ERROR_INVALID_HANDLE);
  return lease;
}

bool get_termios(int fd, termios2& t) { return sys_ioctl(fd, TCGETS2, &t) == 0; }
bool put_termios(int fd, const termios2& t) {
  return sys_ioctl(fd, TCSETS2, const_cast<termios2*>(&t)) == 0;
}

void wake(const Record& r) {
  if (r.wake_fd >= 0) {
    const std::uint64_t one = 1;
    // Each write adds 1 to the eventfd counter, which stays readable until it is read. The result
    // is ignored.
    [[maybe_unused]] ssize_t n = write(r.wake_fd, &one, sizeof one);
  }
}

}  // namespace serlink::posix

namespace serlink::os {

// Reads the calling thread's own value, so each thread sees only the errors it set.
DWORD GetLastError() { return serlink::posix::t_last_error; }
void SetLastError(DWORD error) { serlink::posix::set_last_error(error); }

}  // namespace serlink::os
