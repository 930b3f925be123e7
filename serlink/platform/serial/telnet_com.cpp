// SPDX-License-Identifier: MIT
#include "platform/serial/telnet_com.h"

namespace serlink::telnet {

// Builds the message in place, writing the value big-endian from its highest byte. For example,
// command 1, value 9600 and 4 bytes give FF FA 2C 01 00 00 25 80 FF F0, ten bytes. With 0 bytes it
// writes only the six framing bytes.
std::size_t com_command(std::uint8_t command, std::uint32_t value, std::size_t value_bytes,
                        std::uint8_t* out) {
  std::size_t n = 0;
  out[n++] = kIac;
  out[n++] = kSb;
  out[n++] = kComPort;
  out[n++] = command;
  // Counts i down from value_bytes - 1 to 0. Testing i-- > 0 stops before an unsigned wrap.
  for (std::size_t i = value_bytes; i-- > 0;) {
    const auto b = static_cast<std::uint8_t>(value >> (8 * i));
    out[n++] = b;
    // A value byte of 0xFF is doubled so the server does not read it as IAC. This is why
    // kMaxCommand reserves room for 8 value bytes.
    if (b == kIac) out[n++] = kIac;
  }
  out[n++] = kIac;
  out[n++] = kSe;
  return n;
}

std::size_t escape(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    out[n++] = data[i];
    if (data[i] == kIac) out[n++] = kIac;
  }
  return n;
}

void Parser::feed(const std::uint8_t* bytes, std::size_t length, Events& events) {
  // Data bytes are not copied. Each run between IACs is handed out as one slice of the caller's
  // buffer.
  std::size_t run = 0;  // start of the data run in bytes
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = bytes[i];
    switch (state_) {
      case State::Data:
        if (b == kIac) {
          if (i > run) events.data(bytes + run, i - run);
          state_ = State::Iac;
        }
        // Skips the run = i + 1 below, so a plain data byte lengthens the current run.
        continue;
      case State::Iac:
        if (b == kIac) {  // a doubled 0xFF is one data byte
          events.data(&kIac, 1);
          state_ = State::Data;
        } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
          verb_ = b;
          state_ = State::Verb;
        } else if (b == kSb) {
          sb_length_ = 0;
          sb_overflow_ = false;
          state_ = State::Sb;
        } else {  // NOP, GA, DM, AYT and the like carry nothing for a serial line
          state_ = State::Data;
        }
        break;
      case State::Verb:
        // The byte after DO, DONT, WILL or WONT is the option. The pair goes to the caller, which
        // can answer it through Options::reply.
        events.negotiate(verb_, b);
        state_ = State::Data;
        break;
      case State::Sb:
      case State::SbData:
        if (b == kIac) {
          state_ = State::SbIac;
        } else {
          // Once the buffer is full, further bytes only set the overflow flag. At SE the whole
          // subnegotiation is then dropped.
          if (sb_length_ < kSbRoom) sb_[sb_length_++] = b;
          else sb_overflow_ = true;
          state_ = State::SbData;
        }
        break;
      case State::SbIac:
        if (b == kIac) {
          if (sb_length_ < kSbRoom) sb_[sb_length_++] = b;
          else sb_overflow_ = true;
          state_ = State::SbData;
        } else if (b == kSe) {
          end_subnegotiation(events);
          state_ = State::Data;
        } else {
          // IAC and anything but SE or IAC inside a subnegotiation breaks it: drop it and read
          // the byte as the command after an IAC, so the stream stays in step.
          state_ = State::Iac;
          // The loop's ++i brings back this same byte, now read in the Iac state.
          --i;
        }
        break;
    }
    run = i + 1;
  }
  // Hands out the data run left at the end of this piece. A piece that ends inside a command keeps
  // its state for the next feed.
  if (state_ == State::Data && length > run) events.data(bytes + run, length - run);
}

void Parser::end_subnegotiation(Events& events) {
  // COM-PORT-OPTION answers only: option, command + 100, then 0 to 4 value bytes.
  if (sb_overflow_ || sb_length_ < 2 || sb_[0] != kComPort || sb_[1] <= kServerOffset) return;
  const std::size_t value_bytes = sb_length_ - 2;
  if (value_bytes > 4) return;
  Answer a{static_cast<std::uint8_t>(sb_[1] - kServerOffset), 0, value_bytes};
  for (std::size_t i = 0; i < value_bytes; ++i) a.value = (a.value << 8) | sb_[2 + i];
  events.answer(a);
}

namespace {
bool we_will(std::uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}
bool he_may(std::uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }
}  // namespace

// Recording the opening's WILL or DO lets the server's matching DO or WILL be taken as its answer,
// with nothing sent back.
void Options::offered(std::uint8_t verb, std::uint8_t option) {
  if (verb == kWill) asked_us_[option] = true;
  if (verb == kDo) asked_him_[option] = true;
}

std::uint8_t Options::reply(std::uint8_t verb, std::uint8_t option) {
  switch (verb) {
    case kDo:
      if (we_will(option)) {
        // A DO for an option already enabled gets no reply. This keeps two ends from answering
        // each other forever.
        if (us_[option]) return 0;
        us_[option] = true;
        if (asked_us_[option]) {  // the answer to our own WILL
          asked_us_[option] = false;
          return 0;
        }
        return kWill;
      }
      // An unwanted option is refused with WONT the first time it is asked for, and gets no reply
      // after that.
      if (refused_us_[option]) return 0;
      refused_us_[option] = true;
      return kWont;
    case kDont:
      // DONT cancels any pending offer. A WONT goes back only if the option was on.
      asked_us_[option] = false;
      if (!us_[option]) return 0;
      us_[option] = false;
      return kWont;
    case kWill:
      if (he_may(option)) {
        if (him_[option]) return 0;
        him_[option] = true;
        if (asked_him_[option]) {
          asked_him_[option] = false;
          return 0;
        }
        return kDo;
      }
      if (refused_him_[option]) return 0;
      refused_him_[option] = true;
      return kDont;
    case kWont:
      asked_him_[option] = false;
      if (!him_[option]) return 0;
      him_[option] = false;
      return kDont;
    default:
      return 0;
  }
}

}  // namespace serlink::telnet
