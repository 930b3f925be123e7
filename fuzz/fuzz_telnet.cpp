// SPDX-License-Identifier: MIT
// libFuzzer target over the Telnet/RFC 2217 parser of network ports: malformed and truncated
// sequences, subnegotiations of every length, 0xFF anywhere. The input is parsed whole and again in
// pieces whose sizes the input's first bytes choose; both must report the same data, answers and
// negotiations, and every answer to a negotiation must be a Telnet verb.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/serial/telnet_com.h"

namespace {

using serlink::telnet::Answer;
using serlink::telnet::Options;
using serlink::telnet::Parser;

struct Log : Parser::Events {
  std::vector<std::uint8_t> data_bytes;
  std::vector<std::uint32_t> events;  // answers and negotiations, encoded
  Options options;
  void data(const std::uint8_t* bytes, std::size_t length) override {
    data_bytes.insert(data_bytes.end(), bytes, bytes + length);
  }
  void answer(const Answer& a) override {
    if (a.value_bytes > 4) std::abort();
    events.push_back(0x1000000u | (a.command << 16) | (a.value & 0xFFFF));
    events.push_back(a.value);
  }
  void negotiate(std::uint8_t verb, std::uint8_t option) override {
    const std::uint8_t reply = options.reply(verb, option);
    if (reply != 0 && (reply < serlink::telnet::kWill || reply > serlink::telnet::kDont)) std::abort();
    events.push_back(0x2000000u | (verb << 8) | option);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 7 + 1;
  data += 1;
  size -= 1;

  Log whole, pieces;
  Parser a, b;
  a.feed(data, size, whole);
  for (std::size_t at = 0; at < size; at += piece) {
    b.feed(data + at, size - at < piece ? size - at : piece, pieces);
  }
  if (whole.data_bytes != pieces.data_bytes || whole.events != pieces.events) std::abort();

  // Escaping then parsing gives the bytes back.
  std::vector<std::uint8_t> escaped(2 * size + 1);
  escaped.resize(serlink::telnet::escape(data, size, escaped.data()));
  Log round;
  Parser c;
  c.feed(escaped.data(), escaped.size(), round);
  if (round.data_bytes != std::vector<std::uint8_t>(data, data + size) || !round.events.empty()) {
    std::abort();
  }
  return 0;
}
