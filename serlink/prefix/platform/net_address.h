// SPDX-License-Identifier: MIT
// The address of a network serial port, as a COM number's prefix entry names it: a symbolic link
// to "rfc2217://HOST:PORT" or "tcp://HOST:PORT". One rule for the library's POSIX layer and the
// serlink tool.
#pragma once

#include <algorithm>
#include <string>

namespace serlink::posix {

struct NetAddress {
  bool rfc2217 = false;  // RFC 2217 (Telnet COM-PORT-OPTION); raw bytes otherwise
  std::string host;
  std::string port;
};

// "rfc2217://HOST:PORT" or "tcp://HOST:PORT" (HOST a name, an IPv4 address or an IPv6 one in
// brackets; PORT 1 to 65535; a trailing slash allowed); false for anything else.
inline bool parse_net_address(const std::string& text, NetAddress& out) {
  std::string rest;
  if (text.rfind("rfc2217://", 0) == 0) {
    out.rfc2217 = true;
    rest = text.substr(10);
  } else if (text.rfind("tcp://", 0) == 0) {
    out.rfc2217 = false;
    rest = text.substr(6);
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    out.host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    out.host = rest.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return false;
  }
  out.port = rest.substr(colon + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (out.host.empty() || out.port.empty() || out.port.size() > 5 ||
      !std::all_of(out.port.begin(), out.port.end(), digit)) {
    return false;
  }
  const long port = std::stol(out.port);
  return port >= 1 && port <= 65535;
}

// The name one opener of an address holds in Linux's abstract socket namespace while the port is
// open, from the address as numbers ("127.0.0.1", "4001"): the library claims it, the tool looks.
inline std::string claim_name(const std::string& numeric_host, const std::string& port) {
  return "serlink/net/" + numeric_host + "/" + port;
}

}  // namespace serlink::posix
