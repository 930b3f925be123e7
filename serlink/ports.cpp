// SPDX-License-Identifier: MIT
// Port table, line settings and the port lifecycle: DCB_Clear, COM_Initialize, COM_Open,
// COM_Setting, COM_Close, IsOpened, GetCommHandle.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "port_table.h"
#include "serlink.h"

// The platform's types and constants by their plain names (on Windows the constants are the system
// headers' macros); its calls are always written os::Name.
namespace os = serlink::os;
using namespace serlink::os;

namespace serlink {
namespace {

std::array<PortEntry, kPortCount> g_ports{};

// COM_Open, COM_Setting and COM_Close of one port run one after the other. Callers must not race
// them, but a program that does must never lose the device: an open and a close that overlapped
// could leave it held with the port marked closed, where no call can free it again.
std::array<std::mutex, kPortCount> g_lifecycle;

std::unique_lock<std::mutex> lifecycle_lock(std::int32_t port) {
  if (port < 0 || port >= kPortCount) return {};
  return std::unique_lock(g_lifecycle[static_cast<std::size_t>(port)]);
}

constexpr DWORD kQueueSize = 4096;
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

constexpr std::array<std::int32_t, 13> kBaudRates = {
    110, 300, 600, 1200, 2400, 4800, 14400, 19200, 38400, 56000, 57600, 115200, 256000};
constexpr DWORD kDefaultBaudRate = 9600;

DWORD baud_rate_for(std::int32_t stored) {
  for (std::int32_t rate : kBaudRates) {
    if (rate == stored) return static_cast<DWORD>(rate);
  }
  return kDefaultBaudRate;
}

// Writes the four members the library owns; every other member keeps what GetCommState read.
void apply_line_settings(const PortEntry& e, DCB& dcb) {
  dcb.BaudRate = baud_rate_for(e.baud_rate);
  dcb.ByteSize = static_cast<BYTE>(e.data_bits & 0xFF);
  switch (e.parity) {
    case 'E': case 'e': dcb.Parity = EVENPARITY; break;
    case 'O': case 'o': dcb.Parity = ODDPARITY; break;
    case 'M': case 'm': dcb.Parity = MARKPARITY; break;
    case 'N': case 'n': dcb.Parity = NOPARITY; break;
    default: break;  // unknown letter: the device's parity stays
  }
  switch (e.stop_bits) {
    case 1: dcb.StopBits = ONESTOPBIT; break;
    case 2: dcb.StopBits = TWOSTOPBITS; break;
    default: dcb.StopBits = ONE5STOPBITS; break;
  }
}

// A port the library opened passes every byte value unchanged, whatever the device held before:
// software flow control would swallow 0x11 and 0x13 and stop the line after an XOFF, NUL
// stripping and error-character replacement drop or change bytes. Hardware flow control and the
// DTR and RTS lines hold or signal the line without looking at a byte, and stay as they were.
void make_byte_transparent(DCB& dcb) {
  dcb.fBinary = 1;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fNull = 0;
  dcb.fErrorChar = 0;
}

void fill_applied_timeouts(PortEntry& e) {
  e.applied.ReadIntervalTimeout = MAXDWORD;
  e.applied.ReadTotalTimeoutMultiplier = 500;
  e.applied.ReadTotalTimeoutConstant = static_cast<DWORD>(e.read_timeout);
  e.applied.WriteTotalTimeoutMultiplier = 500;
  e.applied.WriteTotalTimeoutConstant = 1000;
}

void store_line_settings(PortEntry& e, std::int32_t baud, std::int32_t data_bits, char parity,
                         std::uint8_t stop_bits, std::int32_t read_timeout) {
  e.baud_rate = baud;
  e.data_bits = data_bits;
  e.parity = parity;
  e.stop_bits = stop_bits;
  e.read_timeout = read_timeout;
}

void close_event(OVERLAPPED& ov) {
  if (ov.hEvent != nullptr) {
    os::CloseHandle(ov.hEvent);
    ov.hEvent = nullptr;
  }
}

void reset_offsets(PortEntry& e) {
  e.write_ov.Offset = 0;
  e.write_ov.OffsetHigh = 0;
  e.read_ov.Offset = 0;
  e.read_ov.OffsetHigh = 0;
}

template <typename F>
void quietly(F&& call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

// A failed CreateEventA is stored as it comes (a null handle); transfers are synchronous and do
// not depend on the event.
void create_events(PortEntry& e) {
  e.read_ov.hEvent = os::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  e.write_ov.hEvent = os::CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// The first four set-up steps, shared by COM_Open and COM_Setting.
bool prepare_device(PortEntry& e) {
  return os::SetCommMask(e.handle, EV_RXCHAR) && os::SetupComm(e.handle, kQueueSize, kQueueSize) &&
         os::PurgeComm(e.handle, kPurgeAll) && os::GetCommTimeouts(e.handle, &e.saved);
}

}  // namespace

PortEntry* port_entry(std::int32_t port) {
  if (port < 0 || port >= kPortCount) return nullptr;
  return &g_ports[static_cast<std::size_t>(port)];
}

std::int32_t open_port(std::int32_t port) {
  const auto lock = lifecycle_lock(port);
  PortEntry* e = port_entry(port);
  if (e == nullptr) return 0;
  if (e->open == 1) return -99;

  // The device path is \\?\COM<n>: the prefix hands the name to the system's device namespace
  // as it stands, so COM10 and above open too (a plain "COMn" reaches COM1 to COM9 only, the
  // reserved names). The number is formatted behind four placeholder characters that the prefix
  // then overwrites byte for byte, so the prefix is copied as it stands and never passes through
  // the format. Port 5 gives \\?\COM5; the buffer is the system's path limit (MAX_PATH).
  char path[260];
  std::snprintf(path, sizeof path, "1234COM%d", port);
  std::memcpy(path, "\\\\?\\", 4);

  e->handle = os::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (e->handle == INVALID_HANDLE_VALUE) return 0;
  e->open = 1;  // half-open until the events exist

  if (!prepare_device(*e)) return 0;
  fill_applied_timeouts(*e);
  if (!os::SetCommTimeouts(e->handle, &e->applied)) return 0;
  if (!os::GetCommState(e->handle, &e->dcb)) return 0;
  apply_line_settings(*e, e->dcb);
  make_byte_transparent(e->dcb);
  if (!os::SetCommState(e->handle, &e->dcb)) {
    quietly([e] { os::CloseHandle(e->handle); });
    e->open = 0;
    return -1;
  }
  reset_offsets(*e);
  create_events(*e);
  return 1;
}

std::int32_t configure_port(std::int32_t port, std::int32_t baud_rate, std::int32_t data_bits,
                            char parity, std::uint8_t stop_bits, std::int32_t read_timeout_ms) {
  const auto lock = lifecycle_lock(port);
  PortEntry* e = port_entry(port);
  if (e == nullptr || e->open == 0) return 0;
  if (!prepare_device(*e)) return 0;
  store_line_settings(*e, baud_rate, data_bits, parity, stop_bits, read_timeout_ms);
  fill_applied_timeouts(*e);
  if (!os::SetCommTimeouts(e->handle, &e->applied)) return 0;
  if (!os::GetCommState(e->handle, &e->dcb)) return 0;
  apply_line_settings(*e, e->dcb);
  make_byte_transparent(e->dcb);
  if (!os::SetCommState(e->handle, &e->dcb)) return -1;
  reset_offsets(*e);
  close_event(e->read_ov);
  close_event(e->write_ov);
  create_events(*e);
  return 1;
}

std::uint8_t close_port(std::int32_t port) {
  const auto lock = lifecycle_lock(port);
  PortEntry* e = port_entry(port);
  if (e == nullptr || e->open == 0) return 1;
  // Every result is ignored; not even a failure that throws may keep the port from closing.
  quietly([e] { os::SetCommMask(e->handle, 0); });
  quietly([e] { os::SetCommTimeouts(e->handle, &e->saved); });
  quietly([e] { os::PurgeComm(e->handle, kPurgeAll); });
  quietly([e] { os::CloseHandle(e->handle); });
  e->open = 0;
  quietly([e] { close_event(e->read_ov); });
  quietly([e] { close_event(e->write_ov); });
  return 1;
}

}  // namespace serlink

using serlink::PortEntry;
using serlink::port_entry;

extern "C" {

SERLINK_API void SERLINK_CALL DCB_Clear(int32_t port) {
  PortEntry* e = port_entry(port);
  if (e == nullptr) return;
  std::memset(&e->dcb, 0, sizeof e->dcb);
  e->dcb.DCBlength = sizeof(DCB);
  e->dcb.BaudRate = 9600;
  e->dcb.ByteSize = 8;
  e->dcb.Parity = NOPARITY;
  e->dcb.StopBits = ONESTOPBIT;
}

SERLINK_API void SERLINK_CALL COM_Initialize(int32_t port, int32_t baud_rate, int32_t data_bits,
                                             char parity, uint8_t stop_bits,
                                             int32_t read_timeout_ms) {
  PortEntry* e = port_entry(port);
  if (e == nullptr) return;
  serlink::store_line_settings(*e, baud_rate, data_bits, parity, stop_bits, read_timeout_ms);
  e->debug_flag = 0;
}

SERLINK_API int32_t SERLINK_CALL COM_Open(int32_t port) {
  return serlink::guarded(0, [port] { return serlink::open_port(port); });
}

SERLINK_API int32_t SERLINK_CALL COM_Setting(int32_t port, int32_t baud_rate, int32_t data_bits,
                                             char parity, uint8_t stop_bits,
                                             int32_t read_timeout_ms) {
  return serlink::guarded(0, [=] {
    return serlink::configure_port(port, baud_rate, data_bits, parity, stop_bits, read_timeout_ms);
  });
}

SERLINK_API uint8_t SERLINK_CALL COM_Close(int32_t port) {
  return serlink::guarded(1, [port] { return serlink::close_port(port); });
}

SERLINK_API uint8_t SERLINK_CALL IsOpened(int32_t port) {
  const PortEntry* e = port_entry(port);
  return e == nullptr ? 0 : e->open;
}

SERLINK_API uint32_t SERLINK_CALL GetCommHandle(int32_t port) {
  const PortEntry* e = port_entry(port);
  if (e == nullptr || e->open == 0) return 0;
  return static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(e->handle));
}

}  // extern "C"
