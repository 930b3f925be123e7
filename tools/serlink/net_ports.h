// SPDX-License-Identifier: MIT
// Network ports as the tool shows them: a COM number mapped to rfc2217://HOST:PORT or
// tcp://HOST:PORT, and whether that address answers.
#pragma once

#include <string>

#include "platform/net_address.h"

namespace serlink_tool {

enum class NetState {
  HeldHere,    // a program on this machine has the port open
  Answers,     // a connection to the address was accepted
  NoAnswer,    // refused, or no answer within a second
  Unresolved,  // the host name does not resolve
};

// Looks without taking the port: the library's claim on the address first, then a connection
// that is closed again at once without a byte sent.
NetState probe(const serlink::posix::NetAddress& address);

// "in use on this machine", "answers", "does not answer", "unknown host".
std::string state_text(NetState state);

// "network port, RFC 2217" or "network port, raw TCP".
std::string network_description(const serlink::posix::NetAddress& address);

}  // namespace serlink_tool
