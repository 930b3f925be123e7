// SPDX-License-Identifier: MIT
// The scriptable fake device behind fake_serial.h.
#include "support/fake_serial.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

namespace serlink::fake {
namespace {

// thread_local, so a thread only sees failures of its own calls, as with the platform's
// GetLastError.
thread_local DWORD t_last_error = 0;

// A nonzero countdown fails exactly one call, then the plan is removed. A countdown of 0 fails
// every call for as long as the plan stays.
struct Plan {
  int countdown = 0;  // fail when it reaches 1; 0 = every call
  DWORD error = ERROR_GEN_FAILURE;
  bool throws = false;  // fail by throwing std::bad_alloc, as a layer out of memory would
};

// One shared instance; every function that touches it takes `mutex` first.
struct State {
  std::mutex mutex;
  std::vector<Call> calls;
  std::map<std::string, std::vector<Plan>> plans;
  std::map<std::string, std::deque<Step>> scripts;
  std::map<std::string, Device> devices;
  std::map<HANDLE, std::string> device_handles;  // open device handle -> path
  std::set<HANDLE> events;
  // Device and event handles are taken from here in steps of 4, starting at 0x100.
  std::uintptr_t next_handle = 0x100;
  bool reuse_handles = false;
};

State& state() {
  static State s;
  return s;
}

// Whether the call `name` is due to fail now; consumes one step of each plan for it.
bool due_to_fail(State& s, const std::string& name, DWORD& error) {
  auto it = s.plans.find(name);
  if (it == s.plans.end()) return false;
  bool fails = false;
  bool throws = false;
  for (auto p = it->second.begin(); p != it->second.end();) {
    if (p->countdown == 0) {
      fails = true;
      error = p->error;
      throws = throws || p->throws;
      ++p;
    } else if (--p->countdown == 0) {
      fails = true;
      error = p->error;
      throws = throws || p->throws;
      p = it->second.erase(p);
    } else {
      ++p;
    }
  }
  if (throws) throw std::bad_alloc();
  return fails;
}

// Pops the front step of the call's script. Returns nullopt when no step is queued, and the call
// then uses the device's own state.
std::optional<Step> next_step(State& s, const std::string& name) {
  auto it = s.scripts.find(name);
  if (it == s.scripts.end() || it->second.empty()) return std::nullopt;
  Step step = std::move(it->second.front());
  it->second.pop_front();
  return step;
}

// nullptr for a handle that was never handed out or has been closed.
Device* device_of(State& s, HANDLE h) {
  auto it = s.device_handles.find(h);
  return it == s.device_handles.end() ? nullptr : &s.devices[it->second];
}

// With reuse on, it returns the lowest value from 0x100 upward that no open device or event holds,
// so a closed handle's value is handed out again. Otherwise values only grow and never repeat.
HANDLE new_handle(State& s) {
  if (s.reuse_handles) {
    for (std::uintptr_t v = 0x100;; v += 4) {
      HANDLE h = reinterpret_cast<HANDLE>(v);
      if (s.device_handles.count(h) == 0 && s.events.count(h) == 0) return h;
    }
  }
  HANDLE h = reinterpret_cast<HANDLE>(s.next_handle);
  s.next_handle += 4;
  return h;
}

Call make_call(const char* name, HANDLE h, std::vector<std::uint64_t> args) {
  Call c;
  c.name = name;
  c.handle = h;
  c.args = std::move(args);
  return c;
}

// Stores the call with its outcome. The last error changes only on failure, so a success keeps the
// previous value.
BOOL record(State& s, Call call, bool ok, DWORD error) {
  call.ok = ok;
  s.calls.push_back(std::move(call));
  if (!ok) t_last_error = error;
  return ok ? TRUE : FALSE;
}

// The common shape of the calls that take a device handle: planned failure, then a bad handle,
// then the call's own work.
template <typename Work>
BOOL device_call(const char* name, HANDLE h, std::vector<std::uint64_t> args, Work work) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Call call = make_call(name, h, std::move(args));
  DWORD error = 0;
  if (due_to_fail(s, name, error)) return record(s, std::move(call), false, error);
  Device* dev = device_of(s, h);
  if (dev == nullptr) return record(s, std::move(call), false, ERROR_INVALID_HANDLE);
  DWORD work_error = ERROR_SUCCESS;
  bool ok = work(s, *dev, call, work_error);
  return record(s, std::move(call), ok, work_error);
}

}  // namespace

// Every field differs from a zeroed DCB, so a field the library leaves unset still shows its
// initial value.
DCB initial_dcb() {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = 1200;
  d.fBinary = 0;
  d.fParity = 1;
  d.fOutxCtsFlow = 1;
  d.fDtrControl = DTR_CONTROL_HANDSHAKE;
  d.fTXContinueOnXoff = 1;
  d.fOutX = 1;
  d.fInX = 1;
  d.fErrorChar = 1;
  d.fNull = 1;
  d.fRtsControl = RTS_CONTROL_TOGGLE;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 7;
  d.Parity = SPACEPARITY;
  d.StopBits = TWOSTOPBITS;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  d.ErrorChar = '?';
  d.EofChar = 0x1A;
  d.EvtChar = 0x7E;
  return d;
}

// Five distinct values, so each timeout field can be told apart.
COMMTIMEOUTS initial_timeouts() { return COMMTIMEOUTS{11, 22, 33, 44, 55}; }

// next_handle is not reset, so handle values keep growing across resets. The last error is cleared
// only for the calling thread.
void reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  s.plans.clear();
  s.scripts.clear();
  s.devices.clear();
  s.device_handles.clear();
  s.events.clear();
  s.reuse_handles = false;
  t_last_error = 0;
}

// Returns a copy taken under the lock.
std::vector<Call> calls() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const Call& c : calls()) names.push_back(c.name);
  return names;
}

std::size_t count(const std::string& name) {
  auto names = call_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

void clear_calls() {
  std::lock_guard lock(state().mutex);
  state().calls.clear();
}

// The plan fails the nth call from now, or every call when nth is 0.
void fail(const std::string& name, int nth, DWORD error) {
  std::lock_guard lock(state().mutex);
  state().plans[name].push_back(Plan{nth, error});
}

void fail_by_throwing(const std::string& name, int nth) {
  std::lock_guard lock(state().mutex);
  state().plans[name].push_back(Plan{nth, ERROR_NOT_ENOUGH_MEMORY, true});
}

void script(const std::string& name, Step step) {
  std::lock_guard lock(state().mutex);
  state().scripts[name].push_back(std::move(step));
}

// Creates the device on first mention with the initial DCB and timeouts. The returned reference
// stays valid until reset clears the map, but later changes through it are made without the lock.
Device& device(const std::string& path) {
  std::lock_guard lock(state().mutex);
  auto [it, inserted] = state().devices.try_emplace(path);
  if (inserted) {
    it->second.dcb = initial_dcb();
    it->second.timeouts = initial_timeouts();
  }
  return it->second;
}

void reuse_handles() {
  std::lock_guard lock(state().mutex);
  state().reuse_handles = true;
}

std::size_t live_events() {
  std::lock_guard lock(state().mutex);
  return state().events.size();
}

std::size_t live_devices() {
  std::lock_guard lock(state().mutex);
  return state().device_handles.size();
}

}  // namespace serlink::fake

using namespace serlink::fake;

namespace serlink::os {

// Any path opened gets a device record. Checks run in order: planned failure, then missing gives
// ERROR_FILE_NOT_FOUND, then an already open device gives ERROR_ACCESS_DENIED, otherwise a new
// handle is issued.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  const std::string path = name;
  Device& dev = device(path);  // before the lock: device() takes it
  State& s = state();
  std::lock_guard lock(s.mutex);
  Call call = make_call("CreateFileA", nullptr,
            {access, share_mode, reinterpret_cast<std::uintptr_t>(security), disposition, flags,
             reinterpret_cast<std::uintptr_t>(template_file)});
  call.path = path;
  DWORD error = 0;
  if (!due_to_fail(s, "CreateFileA", error)) {
    if (dev.missing) {
      error = ERROR_FILE_NOT_FOUND;
    } else if (dev.open_handle != nullptr) {
      error = ERROR_ACCESS_DENIED;
    } else {
      HANDLE h = new_handle(s);
      dev.open_handle = h;
      s.device_handles[h] = path;
      call.handle = h;
      record(s, std::move(call), true, 0);
      return h;
    }
  }
  // A failed call is recorded with INVALID_HANDLE_VALUE as its handle.
  call.handle = INVALID_HANDLE_VALUE;
  record(s, std::move(call), false, error);
  return INVALID_HANDLE_VALUE;
}

// Closing a device handle lets the same path be opened again. Event handles are erased from their
// own set, and any other value fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Call call = make_call("CloseHandle", object, {});
  DWORD error = 0;
  if (due_to_fail(s, "CloseHandle", error)) return record(s, std::move(call), false, error);
  if (auto it = s.device_handles.find(object); it != s.device_handles.end()) {
    s.devices[it->second].open_handle = nullptr;
    s.device_handles.erase(it);
    return record(s, std::move(call), true, 0);
  }
  if (s.events.erase(object) == 1) return record(s, std::move(call), true, 0);
  return record(s, std::move(call), false, ERROR_INVALID_HANDLE);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Call call = make_call("CreateEventA", nullptr,
            {reinterpret_cast<std::uintptr_t>(security), static_cast<std::uint64_t>(manual_reset),
             static_cast<std::uint64_t>(initial_state), reinterpret_cast<std::uintptr_t>(name)});
  DWORD error = 0;
  // A failed event creation returns nullptr, unlike CreateFileA's INVALID_HANDLE_VALUE.
  if (due_to_fail(s, "CreateEventA", error)) {
    record(s, std::move(call), false, error);
    return nullptr;
  }
  HANDLE h = new_handle(s);
  s.events.insert(h);
  call.handle = h;
  record(s, std::move(call), true, 0);
  return h;
}

// The stored mask decides whether WaitCommEvent can report EV_RXCHAR.
BOOL SetCommMask(HANDLE file, DWORD event_mask) {
  return device_call("SetCommMask", file, {event_mask}, [&](State&, Device& d, Call&, DWORD&) {
    d.mask = event_mask;
    return true;
  });
}

// Only recorded; queue sizes have no effect on the fake.
BOOL SetupComm(HANDLE file, DWORD in_queue, DWORD out_queue) {
  return device_call("SetupComm", file, {in_queue, out_queue},
                     [](State&, Device&, Call&, DWORD&) { return true; });
}

// Only PURGE_RXCLEAR changes anything, because the fake queues nothing for sending.
BOOL PurgeComm(HANDLE file, DWORD flags) {
  return device_call("PurgeComm", file, {flags}, [&](State&, Device& d, Call&, DWORD&) {
    if (flags & PURGE_RXCLEAR) d.incoming.clear();
    return true;
  });
}

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  return device_call("GetCommTimeouts", file, {}, [&](State&, Device& d, Call& c, DWORD&) {
    *timeouts = d.timeouts;
    // Kept on the call record so tests can see what the library was given.
    c.timeouts = d.timeouts;
    return true;
  });
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  return device_call("SetCommTimeouts", file, {}, [&](State&, Device& d, Call& c, DWORD&) {
    c.timeouts = *timeouts;
    d.timeouts = *timeouts;
    return true;
  });
}

BOOL GetCommState(HANDLE file, DCB* dcb) {
  return device_call("GetCommState", file, {}, [&](State&, Device& d, Call& c, DWORD&) {
    *dcb = d.dcb;
    c.dcb = d.dcb;
    return true;
  });
}

BOOL SetCommState(HANDLE file, DCB* dcb) {
  return device_call("SetCommState", file, {}, [&](State&, Device& d, Call& c, DWORD&) {
    c.dcb = *dcb;
    d.dcb = *dcb;
    return true;
  });
}

// A scripted step comes first. It copies at most to_read of its bytes and reports `transferred` if
// set: a 5-byte step with to_read 3 copies 3 and reports 3. Without a step, up to to_read bytes
// are taken from the front of `incoming`.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, OVERLAPPED* overlapped) {
  return device_call("ReadFile", file, {to_read}, [&](State& s, Device& d, Call& c, DWORD& err) {
    c.overlapped = overlapped;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (auto step = next_step(s, "ReadFile")) {
      std::size_t n = std::min<std::size_t>(step->bytes.size(), to_read);
      std::copy_n(step->bytes.begin(), n, out);
      c.bytes.assign(step->bytes.begin(), step->bytes.begin() + static_cast<std::ptrdiff_t>(n));
      *read = step->transferred.value_or(static_cast<DWORD>(n));
      err = step->last_error;
      return step->ok;
    }
    std::size_t n = std::min<std::size_t>(d.incoming.size(), to_read);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = d.incoming.front();
      c.bytes.push_back(d.incoming.front());
      d.incoming.pop_front();
    }
    *read = static_cast<DWORD>(n);
    return true;
  });
}

// The call record always holds all the bytes passed in. A scripted step reports `transferred`, or
// else to_write on success and 0 on failure; only a successful step appends, and only *written
// bytes, so transferred 2 of 10 appends 2.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
               OVERLAPPED* overlapped) {
  return device_call("WriteFile", file, {to_write}, [&](State& s, Device& d, Call& c, DWORD& err) {
    c.overlapped = overlapped;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    c.bytes.assign(in, in + to_write);
    if (auto step = next_step(s, "WriteFile")) {
      *written = step->transferred.value_or(step->ok ? to_write : 0);
      if (step->ok) d.written.insert(d.written.end(), in, in + *written);
      err = step->last_error;
      return step->ok;
    }
    d.written.insert(d.written.end(), in, in + to_write);
    *written = to_write;
    return true;
  });
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD transferred, BOOL wait) {
  return device_call("GetOverlappedResult", file, {static_cast<std::uint64_t>(wait)},
                     [&](State& s, Device&, Call& c, DWORD& err) {
                       c.overlapped = overlapped;
                       auto step = next_step(s, "GetOverlappedResult");
                       if (!step) return true;  // nothing pending: the count stays as it is
                       if (step->transferred) *transferred = *step->transferred;
                       err = step->last_error;
                       return step->ok;
                     });
}

// A scripted step supplies errors, queue counts and outcome. Otherwise there are no errors, the
// in-queue is the size of `incoming` and the out-queue is 0. Null output pointers are skipped.
BOOL ClearCommError(HANDLE file, LPDWORD errors, COMSTAT* status) {
  return device_call("ClearCommError", file, {}, [&](State& s, Device& d, Call&, DWORD& err) {
    COMSTAT st{};
    DWORD e = 0;
    bool ok = true;
    if (auto step = next_step(s, "ClearCommError")) {
      e = step->errors;
      st.cbInQue = step->in_queue;
      st.cbOutQue = step->out_queue;
      ok = step->ok;
      err = step->last_error;
    } else {
      st.cbInQue = static_cast<DWORD>(d.incoming.size());
    }
    if (errors != nullptr) *errors = e;
    if (status != nullptr) *status = st;
    return ok;
  });
}

BOOL WaitCommEvent(HANDLE file, LPDWORD event_mask, OVERLAPPED* overlapped) {
  return device_call("WaitCommEvent", file, {}, [&](State& s, Device& d, Call& c, DWORD& err) {
    c.overlapped = overlapped;
    if (auto step = next_step(s, "WaitCommEvent")) {
      // The event mask is written only when the step succeeds.
      if (step->ok) *event_mask = step->events;
      err = step->last_error;
      return step->ok;
    }
    // A fake cannot block: with nothing to report the wait ends as an aborted one.
    if ((d.mask & EV_RXCHAR) && !d.incoming.empty()) {
      *event_mask = EV_RXCHAR;
      return true;
    }
    err = ERROR_OPERATION_ABORTED;
    return false;
  });
}

// Reads the calling thread's own value.
DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

}  // namespace serlink::os
