// SPDX-License-Identifier: MIT
// The serial platform layer over Linux termios: opening and configuring a device, events. The
// handle table lives in posix_handles.cpp, the transfer calls in posix_io.cpp.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/console.h"
#include "platform/files/files.h"
#include "platform/serial/posix_bounded.h"
#include "platform/serial/posix_handles.h"
#include "platform/serial/posix_network.h"
#include "platform/serial/posix_system.h"
#include "platform/serial/posix_termios.h"

namespace serlink::posix {
namespace {

bool parse_com_number(const char* name, unsigned& n) {
  std::string s = name;
  for (const char* prefix : {"\\\\?\\", "\\\\.\\"}) {
    if (s.rfind(prefix, 0) == 0) {
      s.erase(0, 4);
      break;
    }
  }
  if (s.size() < 4 || s.size() > 6) return false;
  if (std::toupper(static_cast<unsigned char>(s[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(s[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(s[2])) != 'M') {
    return false;
  }
  n = 0;
  for (std::size_t i = 3; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    n = n * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return n >= 1 && n <= 999;
}

// Whether the kernel lists the tty `name` as an active console. A list that cannot be read names
// none (no sysfs: no console to protect).
bool is_active_console(const char* name) {
  const int fd = sys().open(kConsoleList, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char list[512];
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = sys().read(fd, list + used, sizeof list - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof list) break;
  }
  sys().close(fd);
  return lists_console(list, used, name);
}

// COMn is the prefix's dosdevices/comn entry when there is one, else /dev/ttyS<n-1> unless that
// is an active console (empty then). A mapping is the user's own choice and is taken as it is.
std::string device_path(unsigned n) {
  char prefix[PATH_MAX];
  if (prefix_dir(prefix, sizeof prefix)) {
    std::string mapped = std::string(prefix) + "/dosdevices/com" + std::to_string(n);
    struct stat st;
    if (lstat(mapped.c_str(), &st) == 0) return mapped;
  }
  const std::string name = "ttyS" + std::to_string(n - 1);
  if (is_active_console(name.c_str())) return {};
  return "/dev/" + name;
}

void set_modem_lines(int fd, const DCB& dcb) {
  // Pseudo-terminals have no modem lines; their refusal changes nothing.
  int on = 0, off = 0;
  (dcb.fDtrControl == DTR_CONTROL_DISABLE ? off : on) |= TIOCM_DTR;
  if (dcb.fRtsControl == RTS_CONTROL_DISABLE) off |= TIOCM_RTS;
  else if (dcb.fRtsControl == RTS_CONTROL_ENABLE) on |= TIOCM_RTS;
  if (on != 0) sys_ioctl(fd, TIOCMBIS, &on);
  if (off != 0) sys_ioctl(fd, TIOCMBIC, &off);
}

// Flushes the chosen queues. Output only when the driver reports bytes queued: a pseudo-terminal
// has no output queue (writes land in the peer's input at once, TIOCOUTQ stays 0), and TCOFLUSH
// there discards the part of the peer's input the kernel has not yet processed, bytes already
// reported as written.
bool flush_queues(int fd, bool input, bool output) {
  int queued = 0;
  if (output && sys_ioctl(fd, TIOCOUTQ, &queued) == 0 && queued == 0) output = false;
  const int queue = input && output ? TCIOFLUSH : input ? TCIFLUSH : output ? TCOFLUSH : -1;
  return queue < 0 || sys_ioctl_value(fd, TCFLSH, queue) == 0;
}

// Speeds within the tolerance of a UART count as taken: some adapters can only come close.
bool speed_taken(DWORD wanted, DWORD got) {
  const std::uint64_t diff = wanted > got ? wanted - got : got - wanted;
  return diff * 100 <= static_cast<std::uint64_t>(wanted) * 3;
}

}  // namespace

}  // namespace serlink::posix

using namespace serlink::posix;

namespace {

// Asks the driver for low-latency mode: a USB adapter then hands over what it received at once
// instead of after its latency timer (16 ms by default), which every request/answer exchange
// pays. Drivers without serial flags (pseudo-terminals) or that refuse keep what they have.
void ask_low_latency(Record& r) {
  serial_struct ss{};
  if (sys_ioctl(r.fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0) return;
  const int before = ss.flags;
  ss.flags |= ASYNC_LOW_LATENCY;
  if (sys_ioctl(r.fd, TIOCSSERIAL, &ss) != 0) return;
  r.restore_serial_flags = true;
  r.serial_flags = before;
}

void restore_latency(Record& r) {
  if (!r.restore_serial_flags) return;
  serial_struct ss{};
  if (sys_ioctl(r.fd, TIOCGSERIAL, &ss) != 0) return;
  ss.flags = (ss.flags & ~ASYNC_LOW_LATENCY) | (r.serial_flags & ASYNC_LOW_LATENCY);
  sys_ioctl(r.fd, TIOCSSERIAL, &ss);
  r.restore_serial_flags = false;
}

// The network address a prefix entry names: its link target when that is one (posix_network.h).
bool network_address(const std::string& path, NetAddress& address) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return parse_net_address(target, address);
}

// The members a network port reports as its comm state before the first SetCommState.
DCB network_dcb() {
  DCB d = default_dcb();
  d.BaudRate = 9600;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  return d;
}

// Opens a network port: the connection, and the pseudo-terminal slave that stands for the device.
HANDLE open_network(const NetAddress& address) {
  auto r = std::make_shared<Record>();
  DWORD error = ERROR_SUCCESS;
  r->net = NetLine::open(address, r->fd, error);
  if (r->net == nullptr) {
    set_last_error(error);
    return INVALID_HANDLE_VALUE;
  }
  termios2 t{};
  if (get_termios(r->fd, t)) {
    make_raw(t);
    put_termios(r->fd, t);
  }
  r->output_queue = 0;
  r->dcb = network_dcb();
  r->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  r->gone_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->wake_fd < 0 || r->gone_fd < 0) {
    set_last_error(error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = add_record(r);
  if (h == nullptr) set_last_error(ERROR_TOO_MANY_OPEN_FILES);
  return h == nullptr ? INVALID_HANDLE_VALUE : h;
}

// Opens, locks and prepares the device of COMn. Throws only std::bad_alloc.
HANDLE open_device(unsigned n) {
  const std::string path = device_path(n);
  if (path.empty()) {  // the console: never ours to take
    set_last_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  NetAddress address;
  if (network_address(path, address)) return open_network(address);
  auto r = std::make_shared<Record>();
  r->fd = sys().open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (r->fd < 0) {
    set_last_error(error_from_errno(errno));
    return INVALID_HANDLE_VALUE;  // r's destructor has nothing to close
  }
  termios2 t{};
  if (!get_termios(r->fd, t)) {  // not a terminal device
    set_last_error(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // TIOCEXCL alone does not stop root; the lock on the device's inode stops everyone, through any
  // path or symlink that leads to it.
  if (flock(r->fd, LOCK_EX | LOCK_NB) != 0) {
    set_last_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  sys_ioctl(r->fd, TIOCEXCL, nullptr);
  const auto fail = [&r](DWORD error) {
    restore_latency(*r);
    sys_ioctl(r->fd, TIOCNXCL, nullptr);
    set_last_error(error);
    return INVALID_HANDLE_VALUE;
  };
  make_raw(t);
  if (!put_termios(r->fd, t)) return fail(error_from_errno(errno));
  flush_queues(r->fd, true, true);
  ask_low_latency(*r);
  r->dcb = default_dcb();
  set_modem_lines(r->fd, r->dcb);
  r->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  r->gone_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->wake_fd < 0 || r->gone_fd < 0) return fail(error_from_errno(errno));
  HANDLE h = add_record(r);  // may throw: r's destructor closes what it holds
  if (h == nullptr) return fail(ERROR_TOO_MANY_OPEN_FILES);
  return h;
}

// Ends the waits of the record's leases, waits for the leases to go and closes the fd, all
// within about a second whatever the driver does: a lease ends within ms of its wake-up, and the
// close, which the kernel lets wait up to 30 s for output a stalled adapter never sends, is cut
// short. A lease that is still there keeps the fd (the record's destructor closes it once the
// lease goes), but the device is unlocked for the next opener.
void retire(Record& r) {
  constexpr auto kLeases = std::chrono::milliseconds(400);
  constexpr std::uint64_t kCloseMs = 400;
  std::unique_lock lock(r.mutex);
  r.closed = true;
  lock.unlock();
  sys_ioctl(r.fd, TIOCNXCL, nullptr);  // the exclusive flag outlives the fd otherwise
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(r.gone_fd, &one, sizeof one);
  wake(r);
  // A write waiting for its bytes to drain ends once they are discarded.
  flush_queues(r.fd, false, true);
  // A network port's connection and claim end now; its line then reads as hung up.
  if (r.net != nullptr) r.net->stop();
  // Now, not after the leases: a lease that lingers must not leave the driver in our mode.
  restore_latency(r);
  lock.lock();
  if (!r.idle.wait_for(lock, kLeases, [&r] { return r.leases == 0; })) {
    flock(r.fd, LOCK_UN);
    return;
  }
  lock.unlock();
  int err = 0;
  run_bounded(sys().close, r.fd, Deadline::after_ms(Clock::now(), kCloseMs), -1, -1, err);
  r.fd = -1;  // closed even when cut short: Linux frees the descriptor before it waits
}

}  // namespace

namespace serlink::os {

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE) {
  unsigned n = 0;
  if (name == nullptr || !parse_com_number(name, n)) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A COM port is opened read-write, existing, and (like Windows) always exclusively.
  if (disposition != OPEN_EXISTING || (access & (GENERIC_READ | GENERIC_WRITE)) == 0 ||
      share_mode != 0 || (flags & FILE_FLAG_OVERLAPPED) != 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    return open_device(n);
  } catch (const std::bad_alloc&) {
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL CloseHandle(HANDLE object) {
  auto r = remove_record(object);
  if (r == nullptr) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (r->kind == Kind::Device) retire(*r);
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL initial_state, LPCSTR) {
  try {
    auto r = std::make_shared<Record>();
    r->kind = Kind::Event;
    r->fd = eventfd(initial_state ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->fd < 0) {
      set_last_error(error_from_errno(errno));
      return nullptr;
    }
    HANDLE h = add_record(r);
    if (h == nullptr) set_last_error(ERROR_TOO_MANY_OPEN_FILES);
    return h;
  } catch (const std::bad_alloc&) {
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL SetCommMask(HANDLE file, DWORD event_mask) {
  auto r = device_or_fail(file);
  if (!r) return FALSE;
  {
    std::lock_guard lock(r->mutex);
    r->mask = event_mask;
  }
  wake(*r);  // a pending WaitCommEvent ends, as on Windows
  return TRUE;
}

BOOL SetupComm(HANDLE file, DWORD, DWORD) {
  // The kernel's queues have a fixed size; any request is met by them.
  return static_cast<bool>(device_or_fail(file));
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
  auto r = device_or_fail(file);
  if (!r) return FALSE;
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Transfers here are synchronous: there is nothing pending for the abort flags to end, but a
  // write waiting for its bytes to drain learns that they were discarded.
  if (flags & (PURGE_TXCLEAR | PURGE_TXABORT)) ++r->tx_purges;
  if (r->net != nullptr) r->net->purge((flags & PURGE_RXCLEAR) != 0, (flags & PURGE_TXCLEAR) != 0);
  if (!flush_queues(r->fd, (flags & PURGE_RXCLEAR) != 0, (flags & PURGE_TXCLEAR) != 0)) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  auto r = device_or_fail(file);
  if (!r) return FALSE;
  std::lock_guard lock(r->mutex);
  *timeouts = r->timeouts;
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  auto r = device_or_fail(file);
  if (!r) return FALSE;
  if (timeouts->ReadIntervalTimeout == MAXDWORD &&
      timeouts->ReadTotalTimeoutMultiplier == MAXDWORD &&
      timeouts->ReadTotalTimeoutConstant == MAXDWORD) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(r->mutex);
  r->timeouts = *timeouts;
  return TRUE;
}

BOOL GetCommState(HANDLE file, DCB* dcb) {
  auto r = device_or_fail(file);
  if (!r) return FALSE;
  if (r->net != nullptr) {  // what the server took last
    std::lock_guard lock(r->mutex);
    *dcb = r->dcb;
    return TRUE;
  }
  termios2 t{};
  if (!get_termios(r->fd, t)) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  std::lock_guard lock(r->mutex);
  *dcb = termios_to_dcb(t, r->dcb);
  return TRUE;
}

BOOL SetCommState(HANDLE file, DCB* dcb) {
  auto r = device_or_fail(file);
  if (!r) return FALSE;
  if (!dcb_acceptable(*dcb)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (r->net != nullptr) {
    DWORD error = ERROR_SUCCESS;
    if (!r->net->set_line(dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits, error)) {
      set_last_error(error);
      return FALSE;
    }
    std::lock_guard lock(r->mutex);
    r->dcb = *dcb;
    return TRUE;
  }
  termios2 before{};
  if (!get_termios(r->fd, before)) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  termios2 after = before;
  dcb_to_termios(*dcb, after);
  // One ioctl applies everything; it succeeds if any part took, so speed and frame are read back.
  termios2 now{};
  errno = 0;
  if (!put_termios(r->fd, after) || !get_termios(r->fd, now) ||
      !speed_taken(dcb->BaudRate, termios_speed(now)) ||
      !frame_taken(after, now, !is_pseudo_terminal(r->fd))) {
    const DWORD error = errno != 0 ? error_from_errno(errno) : ERROR_INVALID_PARAMETER;
    put_termios(r->fd, before);
    set_last_error(error == ERROR_GEN_FAILURE ? ERROR_INVALID_PARAMETER : error);
    return FALSE;
  }
  set_modem_lines(r->fd, *dcb);
  std::lock_guard lock(r->mutex);
  r->dcb = *dcb;
  return TRUE;
}

}  // namespace serlink::os
