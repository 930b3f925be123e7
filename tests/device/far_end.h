// SPDX-License-Identifier: MIT
// The far end of the line a device test drives. The same tests run on three kinds of device:
//   pty   a pseudo-terminal pair on this machine, its master played in this process;
//   uart  a 16550A UART (the test bed's ttyS1), its far end a host program;
//   usb   an FTDI USB adapter (the test bed's ttyUSB0), its far end the same host program.
// The host program takes one request at a time over a control line (the test bed's ttyS2).
// Which kind a run uses comes from the environment:
//   SERLINK_TEST_DEVICE       pty (the default), uart or usb
//   SERLINK_TEST_DEVICE_PATH  the device (uart, usb)
//   SERLINK_TEST_CONTROL      the control line (uart, usb)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace serlink_test {

using Bytes = std::vector<std::uint8_t>;

class FarEnd {
 public:
  virtual ~FarEnd() = default;

  virtual std::string kind() const = 0;
  // The device path the port under test is mapped to; it may change after plug().
  virtual std::string device() const = 0;

  // What the device can show. A pseudo-terminal has no output queue, forces 8 data bits without
  // parity, and cannot be stalled or send a break.
  virtual bool has_output_queue() const = 0;
  virtual bool keeps_data_bits_and_parity() const = 0;
  virtual bool can_stall() const = 0;
  virtual bool can_break() const = 0;

  // Back to a clean line between tests: nothing buffered, not stalled, no echo, plugged in.
  virtual void reset() = 0;

  virtual void send(const Bytes& bytes) = 0;
  // What arrived and was not handed out yet, waiting until there are `count` bytes or `timeout`.
  virtual Bytes receive(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) = 0;
  // Everything that arrives until `quiet` passes without a byte.
  virtual Bytes drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) = 0;
  // Sends every byte that arrives straight back.
  virtual void echo(bool on) = 0;

  // Stops reading the line, so the device's output queue fills; resume() reads again.
  virtual void stall() = 0;
  virtual void resume() = 0;
  virtual void send_break() = 0;
  // The line goes away as an unplugged adapter or a closed pseudo-terminal master does; plug()
  // brings a device back (device() names it).
  virtual void unplug() = 0;
  virtual void plug() = 0;
};

// The far end of the kind the environment names; throws when it cannot be reached.
std::unique_ptr<FarEnd> make_far_end();


}  // namespace serlink_test
