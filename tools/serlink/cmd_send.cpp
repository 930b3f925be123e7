// SPDX-License-Identifier: MIT
// serlink send: the bytes out through the library, then the acknowledge exchange when asked.
#include <cstdio>

#include "bytes.h"
#include "commands.h"
#include "port_session.h"
#include "serlink.h"

namespace serlink_tool {

int execute(const SendCommand& c) {
  PortSession session;
  if (const std::string error = session.open(c.port, c.line); !error.empty()) return fail(error);
  const std::string com = "COM" + std::to_string(c.port) + ": ";
  const auto count = static_cast<std::uint32_t>(c.bytes.size());
  // A byte that came before the frame would pass for the answer.
  if (c.ack) COM_RxBuffer_Clear(c.port);
  if (COM_Write(c.port, c.bytes.data(), count) != 1) {
    return fail(com + "not all of " + std::to_string(count) +
                " bytes went out within the write time-out");
  }
  if (!c.ack) return kExitDone;
  std::uint8_t reply[4];
  if (ACK_Check(c.port, c.bytes.data(), reply, count) == 1) return kExitDone;
  if (reply[0] == 0) return fail(com + "no acknowledge: no answer within the read time-out");
  return fail(com + "no acknowledge: the last answer was " + hex_text({reply, 1}) +
              ", not 06");
}

}  // namespace serlink_tool
