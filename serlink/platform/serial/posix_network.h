// SPDX-License-Identifier: MIT
// Network serial ports on Linux: a COM number whose prefix entry is a symbolic link to
// "rfc2217://HOST:PORT" (a serial port server speaking RFC 2217) or "tcp://HOST:PORT" (raw bytes).
// The connection is bridged to a pseudo-terminal, whose slave stands for the device: reads,
// writes, waits and time-outs run on it as on any tty, and a lost connection hangs it up as an
// unplugged adapter does. A pump thread moves the bytes; the line settings, purges and line
// errors go over the Telnet COM-PORT-OPTION (telnet_com.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net_address.h"
#include "platform/serial/posix_bounded.h"
#include "platform/serial/serial.h"

namespace serlink::posix {

using namespace serlink::os;


class NetLine {
 public:
  // Connects (bounded: a host that does not answer fails within a few seconds), takes the
  // machine-wide claim on the address, negotiates, and starts the pump. slave_fd gets the
  // pseudo-terminal slave the layer uses as the device. nullptr with error set on failure.
  static std::unique_ptr<NetLine> open(const NetAddress& address, int& slave_fd, DWORD& error);
  ~NetLine();
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;

  bool rfc2217() const;
  // Sends the line settings and waits for the server's answers: false (error set) when one is
  // not what was asked or none came in time. Raw TCP has no settings: always true.
  bool set_line(DWORD baud, BYTE data_bits, BYTE parity, BYTE stop_bits, DWORD& error);
  // Clears the receive or transmit side: what waits here, and the server's queue (PURGE-DATA).
  void purge(bool receive, bool transmit);
  // Line errors the server reported since the last call, as CE_ flags.
  DWORD take_line_errors();
  // Received bytes not yet handed to the pseudo-terminal; bytes written and not yet sent.
  DWORD buffered_in();
  DWORD unsent();
  // Waits until unsent() is 0: true; false at the deadline or when stop_fd polls readable.
  enum class Drain { Yes, TimedOut, Stopped, Lost };
  Drain drain(const Deadline& deadline, int stop_fd);
  // Ends the pump, the connection and the claim; the slave then reads as hung up.
  void stop();

  struct State;

 private:
  explicit NetLine(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace serlink::posix
