// SPDX-License-Identifier: MIT
// serlink send: the bytes out through the library, then the acknowledge exchange when asked.
#include <cstdio>

#include "bytes.h"
#include "commands.h"
#include "port_session.h"
#include "serlink.h"

namespace serlink_tool {

int execute(const SendCommand& c) {
  const auto deadline = c.deadline ? std::optional(Clock::now() + *c.deadline) : std::nullopt;
  PortSession session;
  if (const std::string error = session.open(c.port, c.line, c.open); !error.empty()) return fail(error);
  const int port = session.port();
  const auto count = static_cast<std::uint32_t>(c.bytes.size());
  // A byte that came before the frame would pass for the answer.
  if (c.ack) COM_RxBuffer_Clear(port);
  if (const std::string error = session.write(c.bytes, deadline); !error.empty()) return fail(error);
  if (!c.ack) return kExitDone;
  std::uint8_t reply[4];
  const bool acknowledged = ACK_Check(port, c.bytes.data(), reply, count) == 1;
  if (Get_DebugFlag(port) == 1 && reply[0] != 0) DebugFileWrite(port, 1, 0, reply, 1);
  if (acknowledged) return kExitDone;
  const std::string com = session.label();
  if (reply[0] == 0) return fail(com + "no acknowledge: no answer within the read time-out");
  return fail(com + "no acknowledge: the last answer was " + hex_text({reply, 1}) + ", not 06");
}

}  // namespace serlink_tool
