// SPDX-License-Identifier: MIT
#include "port_session.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "net_ports.h"
#include "serlink.h"
#include "stop_signal.h"

namespace serlink_tool {
namespace {

// The pause between open attempts in reopen.
constexpr auto kRetryInterval = std::chrono::milliseconds(200);
// The number a device path is opened as when no COM number in the user's prefix maps it.
constexpr int kDevicePathPort = 200;
// The library's write time-out: 500 ms a byte and 1000 ms besides.
constexpr long kWriteMsPerByte = 500, kWriteMsFixed = 1000;

std::uint8_t stop_bits_value(StopBits stop) {
  // The library takes every value but 1 and 2 as one and a half.
  return stop == StopBits::One ? 1 : stop == StopBits::Two ? 2 : 15;
}

std::string com(int port) { return "COM" + std::to_string(port) + ": "; }

std::string holder_text(const Holder& h) {
  return h.program + " (pid " + std::to_string(h.pid) + ")";
}

// The device is there and a terminal: someone holds it, or we may not open it.
std::string busy_or_denied(const std::string& label, const DeviceInfo& info,
                           const SystemView& system) {
  const std::vector<Holder> holders = system.holders(info.path);
  for (const Holder& h : holders) {
    // A holder with the lock is reported wherever it stands in the pid-sorted list, ahead of the
    // permission check.
    if (h.locked) return label + info.path + " is in use by " + holder_text(h);
  }
  // access runs on the on-disk path under the system root; only EACCES counts as a permission
  // problem, and any other error falls through.
  if (access(system.on_disk(info.path).c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
    return label + "no permission to open " + info.path;
  }
  // Held without the library's lock: by a program that asked for the device exclusively.
  if (!holders.empty()) return label + info.path + " is in use, open in " + holder_text(holders[0]);
  return label + info.path + " could not be opened and set up";
}

// Opens COMn with the library while the environment names a private prefix in which COMn is the
// device; the user's prefix is named again before this returns, so the traffic log stays there.
// 0 as COM_Open gives it when the private prefix cannot be made.
std::int32_t open_through_private_prefix(int port, const std::string& device) {
  std::error_code ec;
  // mkdtemp replaces the XXXXXX in the string in place, which is why pattern is passed as writable
  // data.
  std::string pattern = (fs::temp_directory_path(ec) / "serlink-open-XXXXXX").string();
  // 0 is the value COM_Open gives on failure, so the caller treats this like any failed open and
  // goes on to open_failure.
  if (ec || mkdtemp(pattern.data()) == nullptr) return 0;
  const fs::path dir = pattern;
  fs::create_directory(dir / "dosdevices", ec);
  // dir/dosdevices/comN points at the device, so COMn in the private prefix names it.
  if (!ec) fs::create_symlink(device, com_entry(dir, port), ec);
  std::int32_t result = 0;
  if (!ec) {
    const char* was = std::getenv("SERLINK_PREFIX");
    // The old value is copied before setenv, because setenv may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    setenv("SERLINK_PREFIX", dir.c_str(), 1);
    result = COM_Open(port);
    // The previous state is restored exactly, unset when it was unset, so later prefix_dir calls
    // and the traffic log use the user's prefix.
    if (saved) setenv("SERLINK_PREFIX", saved->c_str(), 1);
    else unsetenv("SERLINK_PREFIX");
  }
  // The directory is removed whether or not the open worked; an already-open descriptor does not
  // depend on the link.
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace

// Destruction closes the port, so every exit path from a subcommand releases it.
PortSession::~PortSession() { close(); }

void PortSession::close() {
  // number_ 0 means nothing is open, so a second close does nothing.
  if (number_ != 0) COM_Close(number_);
  number_ = 0;
}

std::string PortSession::label() const { return ref_.name() + ": "; }

std::string PortSession::open(const PortRef& port, const LineSettings& line,
                              const OpenOptions& options) {
  ref_ = port;
  line_ = line;
  options_ = options;
  // The number for a device path is found once here and stored in ref_, so every reopen uses the
  // same number and log file.
  if (!ref_.device.empty() && ref_.number == 0) {
    ref_.number = device_port_number(prefix_dir(), ref_.device, SystemView(system_root()));
  }
  // Without a wait, until is now, so open makes a single attempt.
  return reopen(options.wait ? Clock::now() + *options.wait : Clock::now());
}

std::string PortSession::reopen(Clock::time_point until) {
  // The port is closed first, so each attempt finds it free of this session.
  close();
  for (;;) {
    const std::string error = open_once(ref_);
    // The loop ends on success, on a stop signal, or once until has passed, and returns the last
    // attempt's error.
    if (error.empty() || stop_requested() || Clock::now() >= until) return error;
    // The sleep is capped at the time left, so the last attempt falls close to until; with the
    // default until, attempts come every 200 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryInterval, until - Clock::now()));
  }
}

std::string PortSession::open_once(const PortRef& ref) {
  const int n = ref.number;
  const SystemView system(system_root());
  // A device path is treated as mapped and never as the console.
  const PortDevice device =
      ref.device.empty() ? port_device(prefix_dir(), n) : PortDevice{true, ref.device, false};
  // A device path's messages start with the path already.
  const std::string subject = ref.device.empty() ? com(n) : "";
  // A device path passes port 0, so its refusal carries no unmap hint.
  if (std::string why = open_refusal(subject, device, ref.device.empty() ? n : 0, system);
      !why.empty()) {
    return why;
  }
  DCB_Clear(n);
  COM_Initialize(n, line_.baud, line_.data_bits, line_.parity, stop_bits_value(line_.stop),
                 line_.read_timeout_ms);
  const std::int32_t result =
      ref.device.empty() ? COM_Open(n) : open_through_private_prefix(n, ref.device);
  if (result == 1) {
    number_ = n;
    if (options_.log) DebugSetting(n, 1);  // after COM_Initialize, which switches it off
    return "";
  }
  // A half-open port holds its device: release it before looking at who holds the device.
  if (IsOpened(n)) COM_Close(n);
  if (result == -1) {
    // resolve shows the real device behind any links.
    return subject + system.resolve(device.device) + " refused the line settings " + describe(line_);
  }
  return open_failure(subject, device, n, system);
}

// Meaningful only while the port is open, when number_ is not 0.
int PortSession::descriptor() const { return static_cast<int>(GetCommHandle(number_) & 0xFFFF); }

void PortSession::log(int direction, bool ok, std::span<const std::uint8_t> bytes) const {
  // The debug flag is 1 only when open switched logging on for options.log.
  if (Get_DebugFlag(number_) != 1) return;
  // Callers pass direction 0 for writes and 1 for reads; the third argument is 0 for a good
  // transfer and 1 for a failed one.
  DebugFileWrite(number_, direction, ok ? 0 : 1, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

std::string PortSession::write(std::span<const std::uint8_t> bytes,
                               std::optional<Clock::time_point> deadline) {
  const std::string total = std::to_string(bytes.size());
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t step = bytes.size() - done;
    if (deadline) {
      // Only as many bytes as the library's write time-out lets end by the deadline.
      const long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // Integer division: with 3200 ms left a step may be (3200-1000)/500 = 4 bytes; with less
      // than 1500 ms left fits is 0 and nothing more is sent.
      const long fits = (left - kWriteMsFixed) / kWriteMsPerByte;
      if (fits < 1) {
        return label() + "the deadline passed with " + std::to_string(done) + " of " + total +
               " bytes sent";
      }
      step = std::min(step, static_cast<std::size_t>(fits));
    }
    const bool ok = COM_Write(number_, bytes.data() + done, static_cast<std::uint32_t>(step)) == 1;
    // Each step is logged, failed ones included, with the bytes that were attempted.
    log(0, ok, bytes.subspan(done, step));
    if (!ok) {
      // With a deadline each step was sized to end by it, so a failed step is reported as the
      // deadline passing.
      if (deadline) {
        return label() + "the deadline passed with " + std::to_string(done) + " of " + total +
               " bytes sent";
      }
      return label() + "not all of " + total + " bytes went out within the write time-out";
    }
    done += step;
  }
  return "";
}

PortSession::Wait PortSession::wait_for_input(Clock::duration wait) const {
  pollfd fd{descriptor(), POLLIN, 0};
  // A negative wait becomes 0, so poll returns at once; rounding up makes a 0.5 ms wait poll for 1
  // ms rather than 0.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(wait, {}));
  // The wait is capped at 2^30 ms so that it fits poll's int timeout, even for
  // Clock::duration::max().
  const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(ms.count(), 1 << 30)));
  // EINTR is what a stop signal gives, since the handler is installed without SA_RESTART.
  if (ready < 0) return errno == EINTR ? Wait::Interrupted : Wait::Gone;
  if (ready == 0) return Wait::Quiet;
  // POLLIN alone is not taken as data: the library's receive queue must actually hold bytes.
  if (Get_RxBufferSize(number_) > 0) return Wait::Ready;
  // Nothing queued: a hang-up, or a wake-up for nothing.
  return (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? Wait::Gone : Wait::Quiet;
}

long PortSession::read_queued(std::uint8_t* buffer, std::size_t room) {
  // A read never asks for more than room bytes, nor for more than are queued.
  const std::size_t queued = std::min<std::size_t>(Get_RxBufferSize(number_), room);
  if (queued == 0) return 0;
  const bool ok = COM_Read(number_, buffer, static_cast<std::uint32_t>(queued)) == 1;
  // The buffer is logged even when the read failed.
  log(1, ok, {buffer, queued});
  return ok ? static_cast<long>(queued) : -1;
}

std::string open_failure(int port, const std::filesystem::path& prefix, const SystemView& system) {
  // This overload finds the device through the prefix the same way an open of COMn does.
  return open_failure(com(port), port_device(prefix, port), port, system);
}

std::string open_failure(const std::string& label, const PortDevice& device, int port,
                         const SystemView& system) {
  serlink::posix::NetAddress address;
  if (device.network && serlink::posix::parse_net_address(device.device, address)) {
    switch (probe(address)) {
      case NetState::HeldHere:
        return label + device.device + " is in use by another program on this machine";
      case NetState::Answers:
        return label + device.device +
               (address.rfc2217 ? " answers, but not as an RFC 2217 serial port server"
                                : " answered but did not stay connected");
      case NetState::NoAnswer: return label + device.device + " does not answer";
      case NetState::Unresolved: return label + device.device + ": unknown host";
    }
  }
  const DeviceInfo info = system.describe(device.device);
  // The hint is added only for unmapped numbers, whose device is the ttyS fallback.
  const std::string hint =
      device.mapped ? "" : " (not mapped; serlink map " + std::to_string(port) + " DEVICE maps it)";
  // port_device sets console only for an unmapped fallback, so a mapped console device gets the
  // Console message below instead.
  if (device.console) {
    return label + device.device + " is the system console, which an unmapped port never opens" +
           hint;
  }
  switch (info.kind) {
    case DeviceKind::Missing:
      return label + info.path + " does not exist" + hint;
    case DeviceKind::NotTerminal:
      return label + info.path + " is not a terminal device";
    case DeviceKind::NoUart:
      return label + info.path + " has no UART behind it" + hint;
    case DeviceKind::Console:
      return label + info.path + " is a console, not a serial port";
    case DeviceKind::PseudoTerminal:
    // The device exists and is a terminal, so the cause lies with its holders or its permissions.
    case DeviceKind::Terminal:
      break;
  }
  return busy_or_denied(label, info, system);
}

std::string open_refusal(const std::string& label, const PortDevice& device, int port,
                         const SystemView& system) {
  // The console is left to the library to refuse; open_failure gives the reason after the failed
  // open.
  if (device.console) return "";  // the library refuses it; open_failure explains
  const DeviceInfo info = system.describe(device.device);
  // The unmap hint applies only to a COM number with a mapping; device paths pass port 0.
  const std::string unmap = port != 0 && device.mapped
                                ? "; serlink unmap " + std::to_string(port) + " removes the mapping"
                                : "";
  if (info.kind == DeviceKind::Console) {
    return label + info.path + " is a console, not a serial port" + unmap;
  }
  // Only terminals and pseudo-terminals can be a session's terminal; any other kind goes on to the
  // library, and open_failure reports its failure.
  if (info.kind != DeviceKind::PseudoTerminal && info.kind != DeviceKind::Terminal) return "";
  const Holder session = system.session_of(info.path);
  // pid 0 means no process has this device as its controlling terminal.
  if (session.pid == 0) return "";
  return label + info.path + " is the terminal of a session of " + holder_text(session) +
         ", not a serial port" + unmap;
}

int device_port_number(const std::filesystem::path& prefix, const std::string& device,
                       const SystemView& system) {
  // Both sides are resolved, so a by-id link and the node it points to match as the same device.
  const std::string wanted = system.resolve(device);
  for (int n = 1; n <= 200; ++n) {
    const PortDevice named = port_device(prefix, n);
    if (named.mapped && system.resolve(named.device) == wanted) return n;
  }
  // The loop returns the lowest matching number; 200 is used when none matches.
  return kDevicePathPort;
}

}  // namespace serlink_tool
