// SPDX-License-Identifier: MIT
// The Telnet side of a network serial port (RFC 854 with the COM-PORT-OPTION of RFC 2217): what
// the client sends, and a parser for what the server sends. No sockets and no allocation beyond
// the caller's buffers: the parser takes bytes in any pieces and hands out data and events.
#pragma once

#include <cstddef>
#include <cstdint>

namespace serlink::telnet {

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
constexpr std::uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers with the same code + 100.
enum Command : std::uint8_t {
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kSetLineStateMask = 10,
  kPurgeData = 12,
};
constexpr std::uint8_t kServerOffset = 100;

// Line state bits of NOTIFY-LINESTATE.
constexpr std::uint8_t kLineOverrun = 0x02, kLineParity = 0x04, kLineFraming = 0x08,
                       kLineBreak = 0x10;

// Parity and stop-size values on the wire.
constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4,
                       kParitySpace = 5;
constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;

// Purge values.
constexpr std::uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;

// The longest message a client sends: IAC SB 44 cmd + 4 value bytes each possibly doubled + IAC SE.
constexpr std::size_t kMaxCommand = 4 + 8 + 2;

// Writes IAC SB COM-PORT-OPTION command value IAC SE into out (room kMaxCommand), 0xFF in the value
// doubled; returns the length.
std::size_t com_command(std::uint8_t command, std::uint32_t value, std::size_t value_bytes,
                        std::uint8_t* out);

// Copies data into out with every 0xFF doubled, as Telnet requires. out has room for
// 2 * length bytes; returns the length written.
std::size_t escape(const std::uint8_t* data, std::size_t length, std::uint8_t* out);

// What a parsed COM-PORT-OPTION answer says: the command it answers (without the + 100) and its
// value, big-endian, from up to 4 bytes.
struct Answer {
  std::uint8_t command;
  std::uint32_t value;
  std::size_t value_bytes;
};

class Parser {
 public:
  // What the parser reports besides data; called back as it meets them.
  struct Events {
    virtual ~Events() = default;
    virtual void data(const std::uint8_t* bytes, std::size_t length) = 0;
    virtual void answer(const Answer& a) = 0;
    // A negotiation the client answers: verb is kDo, kDont, kWill or kWont.
    virtual void negotiate(std::uint8_t verb, std::uint8_t option) = 0;
  };

  // Feeds bytes in any pieces. Data comes out in runs; an undoubled IAC inside a run ends it.
  void feed(const std::uint8_t* bytes, std::size_t length, Events& events);

 private:
  enum class State { Data, Iac, Verb, Sb, SbData, SbIac };
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  // Subnegotiation: the option, then up to kSbRoom bytes; longer ones are dropped whole.
  static constexpr std::size_t kSbRoom = 16;
  std::uint8_t sb_[kSbRoom] = {};
  std::size_t sb_length_ = 0;
  bool sb_overflow_ = false;

  void end_subnegotiation(Events& events);
};

// The client's answer to a negotiation, by RFC 1143's rules for the options it wants: it will do
// BINARY, SUPPRESS-GO-AHEAD and COM-PORT-OPTION itself, lets the server do BINARY and
// SUPPRESS-GO-AHEAD, and refuses everything else (ECHO among them, so nothing it sends comes back).
// Answers each change once: a request for a state already held gets no reply, so two ends never
// loop. Returns the reply's verb, or 0 for none.
class Options {
 public:
  std::uint8_t reply(std::uint8_t verb, std::uint8_t option);
  // Whether the server agreed to COM-PORT-OPTION (sent DO 44).
  bool com_port_agreed() const { return us_[kComPort]; }
  // Marks an option the client offered (WILL) or asked for (DO) in its opening.
  void offered(std::uint8_t verb, std::uint8_t option);

 private:
  bool us_[256] = {};    // options enabled on the client's side
  bool him_[256] = {};   // options enabled on the server's side
  bool asked_us_[256] = {};
  bool asked_him_[256] = {};
  bool refused_us_[256] = {};   // a refusal goes out once per option
  bool refused_him_[256] = {};
};

}  // namespace serlink::telnet
