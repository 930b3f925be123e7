// SPDX-License-Identifier: MIT
// Port input and output: COM_Read, COM_Write, the queue calls, WaitRxEvent, SetRxEvent and the
// acknowledge exchange ACK_Check.
#include <cstring>

#include "port_table.h"
#include "serlink.h"

// The platform's types and constants by their plain names (on Windows the constants are the system
// headers' macros); its calls are always written os::Name.
namespace os = serlink::os;
using namespace serlink::os;

namespace serlink {
namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr int kAckAttempts = 3;
constexpr std::size_t kReplyCleared = 4;

// The handle the calls that do not test the open flag pass to the system. A closed port's entry
// still holds the value of its closed handle, and the system hands such values out again (on
// Windows typically to the next device opened, maybe another port's); a port that is not open
// therefore passes the null handle, which names no device, exactly like a port never opened.
HANDLE device_of(const PortEntry* e) {
  return e != nullptr && e->open == 1 ? e->handle : nullptr;
}

bool is_open(std::int32_t port) { return IsOpened(port) == 1; }

// Waits for a transfer the system reported as still in progress. False when it failed with a line
// error; otherwise `done` holds the count to judge the transfer by.
bool wait_for_transfer(HANDLE device, OVERLAPPED& ov, DWORD& done) {
  for (;;) {
    if (os::GetOverlappedResult(device, &ov, &done, TRUE)) return true;
    if (os::GetLastError() != ERROR_IO_INCOMPLETE) break;
  }
  DWORD errors = 0;
  COMSTAT status{};
  os::ClearCommError(device, &errors, &status);
  done = 0;
  return errors == 0;
}

// The common tail of a read or write: `started` is what ReadFile/WriteFile returned.
std::uint8_t finish_transfer(BOOL started, HANDLE device, OVERLAPPED& ov, DWORD& done,
                             std::uint32_t count) {
  if (!started) {
    const DWORD error = os::GetLastError();
    if (error != ERROR_IO_PENDING && error != ERROR_IO_INCOMPLETE) return 0;
    if (!wait_for_transfer(device, ov, done)) return 0;
  }
  return done >= count ? 1 : 0;
}

// ClearCommError with fresh outputs: its result, and a zeroed status when it failed.
BOOL comm_status(std::int32_t port, COMSTAT& status) {
  DWORD errors = 0;
  status = COMSTAT{};
  const BOOL done = os::ClearCommError(device_of(port_entry(port)), &errors, &status);
  if (!done) status = COMSTAT{};
  return done;
}

}  // namespace
}  // namespace serlink

using serlink::PortEntry;
using serlink::port_entry;

extern "C" {

SERLINK_API uint8_t SERLINK_CALL COM_Read(int32_t port, uint8_t* buffer, uint32_t count) {
  return serlink::guarded<uint8_t>(0, [&]() -> uint8_t {
    if (!serlink::is_open(port)) return 0;
    PortEntry& e = *port_entry(port);
    DWORD errors = 0;
    COMSTAT status{};
    // Drops a pending line error; nothing is reported.
    os::ClearCommError(e.handle, &errors, &status);
    DWORD done = 0;
    const BOOL started = os::ReadFile(e.handle, buffer, count, &done, &e.read_ov);
    return serlink::finish_transfer(started, e.handle, e.read_ov, done, count);
  });
}

SERLINK_API uint8_t SERLINK_CALL COM_Write(int32_t port, const uint8_t* data, uint32_t count) {
  return serlink::guarded<uint8_t>(0, [&]() -> uint8_t {
    if (!serlink::is_open(port)) return 0;
    PortEntry& e = *port_entry(port);
    DWORD done = 0;
    const BOOL started = os::WriteFile(e.handle, data, count, &done, &e.write_ov);
    return serlink::finish_transfer(started, e.handle, e.write_ov, done, count);
  });
}

SERLINK_API int32_t SERLINK_CALL COM_RxBuffer_Clear(int32_t port) {
  return serlink::guarded<int32_t>(0, [&]() -> int32_t {
    return os::PurgeComm(serlink::device_of(port_entry(port)), PURGE_RXCLEAR);
  });
}

SERLINK_API int32_t SERLINK_CALL COM_TxBuffer_Clear(int32_t port) {
  return serlink::guarded<int32_t>(0, [&]() -> int32_t {
    return os::PurgeComm(serlink::device_of(port_entry(port)), PURGE_TXCLEAR);
  });
}

SERLINK_API uint32_t SERLINK_CALL Get_RxBufferSize(int32_t port) {
  return serlink::guarded<uint32_t>(0, [&]() -> uint32_t {
    COMSTAT status;
    serlink::comm_status(port, status);
    return status.cbInQue;
  });
}

SERLINK_API uint32_t SERLINK_CALL Get_TxBufferSize(int32_t port) {
  return serlink::guarded<uint32_t>(0, [&]() -> uint32_t {
    COMSTAT status;
    serlink::comm_status(port, status);
    return status.cbOutQue;
  });
}

SERLINK_API uint8_t SERLINK_CALL WaitRxEvent(int32_t port) {
  return serlink::guarded<uint8_t>(0, [&]() -> uint8_t {
    DWORD events = 0;
    os::WaitCommEvent(serlink::device_of(port_entry(port)), &events, nullptr);
    return (events & EV_RXCHAR) != 0 ? 1 : 0;
  });
}

SERLINK_API int32_t SERLINK_CALL SetRxEvent(int32_t port) {
  return serlink::guarded<int32_t>(0, [&]() -> int32_t {
    COMSTAT status;
    return serlink::comm_status(port, status);
  });
}

SERLINK_API uint8_t SERLINK_CALL ACK_Check(int32_t port, const uint8_t* frame, uint8_t* reply,
                                           uint32_t frame_length) {
  return serlink::guarded<uint8_t>(0, [&]() -> uint8_t {
    for (int attempt = 0; attempt < serlink::kAckAttempts;) {
      std::memset(reply, 0, serlink::kReplyCleared);
      if (!COM_Read(port, reply, 1)) {
        ++attempt;  // nothing came: wait again, send nothing
        continue;
      }
      if (reply[0] == serlink::kAck) return 1;
      ++attempt;
      COM_Write(port, frame, frame_length);  // any other byte, NAK or noise alike: send again
    }
    return 0;
  });
}

}  // extern "C"
