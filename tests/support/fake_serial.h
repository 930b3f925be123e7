// SPDX-License-Identifier: MIT
// A scriptable stand-in for the serial platform layer, linked into unit tests instead of the real
// one. It records every call with its arguments, fails chosen calls, and plays scripted results and
// incoming bytes, so that call orders and every failure path can be checked without a device.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial/serial.h"

namespace serlink::fake {

using namespace serlink::os;

struct Call {
  std::string name;
  HANDLE handle = nullptr;            // the handle passed (the result, for CreateFileA/CreateEventA)
  std::vector<std::uint64_t> args;    // the other numeric arguments, in order
  std::string path;                   // CreateFileA: the device path
  std::vector<std::uint8_t> bytes;    // WriteFile: the bytes passed; ReadFile: the bytes delivered
  DCB dcb{};                          // SetCommState: as passed; GetCommState: as returned
  COMMTIMEOUTS timeouts{};            // SetCommTimeouts: as passed; GetCommTimeouts: as returned
  const OVERLAPPED* overlapped = nullptr;
  bool ok = true;                     // what the call reported
};

// A scripted outcome for one call of ReadFile, WriteFile, GetOverlappedResult, ClearCommError or
// WaitCommEvent. Calls without a script behave as a device would (see Device).
struct Step {
  bool ok = true;
  DWORD last_error = ERROR_SUCCESS;            // set when !ok
  std::vector<std::uint8_t> bytes;             // ReadFile: bytes copied to the caller's buffer
  std::optional<DWORD> transferred;            // count reported (default: bytes moved)
  DWORD errors = 0;                            // ClearCommError: the error word
  DWORD in_queue = 0, out_queue = 0;           // ClearCommError: cbInQue, cbOutQue
  DWORD events = 0;                            // WaitCommEvent: the event word
};

// What a device path leads to. Devices spring into being when first named.
struct Device {
  bool missing = false;               // CreateFileA fails with ERROR_FILE_NOT_FOUND
  DCB dcb{};                          // the device's comm state
  COMMTIMEOUTS timeouts{};            // the device's time-outs
  DWORD mask = 0;                     // event mask
  std::deque<std::uint8_t> incoming;  // bytes waiting to be read
  std::vector<std::uint8_t> written;  // every byte written to the device
  HANDLE open_handle = nullptr;       // the handle holding it open, if any
};

// Forgets every call, failure, script and device, and sets the last error to 0.
void reset();

std::vector<Call> calls();
std::vector<std::string> call_names();
std::size_t count(const std::string& name);
void clear_calls();

// The nth call of `name` from now on (1 = the next) fails with `error`; nth 0 makes every call fail.
void fail(const std::string& name, int nth = 1, DWORD error = ERROR_GEN_FAILURE);

// The same, but the call throws std::bad_alloc instead of returning.
void fail_by_throwing(const std::string& name, int nth = 1);

// Queues a scripted outcome for the next unscripted call of `name`.
void script(const std::string& name, Step step);

// The device behind a path, e.g. "\\\\?\\COM3"; created with defaults on first use.
Device& device(const std::string& path);

// From now until reset(), CreateFileA and CreateEventA hand out the lowest handle value not in
// use, as Windows does, so a closed handle's value soon names another object.
void reuse_handles();

// Handles handed out by CreateFileA or CreateEventA and not yet closed.
std::size_t live_events();
std::size_t live_devices();

// The comm state a device starts with: every member set to a recognisable non-default value.
DCB initial_dcb();
COMMTIMEOUTS initial_timeouts();

}  // namespace serlink::fake
