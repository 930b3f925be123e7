// SPDX-License-Identifier: MIT
#include "net_ports.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace serlink_tool {
namespace {

// Whether a program holds the library's claim on the address: the name is taken.
bool claimed(const sockaddr* address, socklen_t length) {
  // The address becomes numeric host and port text, from which claim_name derives the library's
  // claim name; an address that cannot be turned into text counts as not claimed.
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  const std::string name = serlink::posix::claim_name(host, port);
  // An abstract Unix socket name: the value-initialised struct leaves sun_path[0] zero, the name
  // follows, cut to fit, and the length passed covers only that zero byte and the name.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof un.sun_path - 1);
  std::memcpy(un.sun_path + 1, name.data(), n);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only EADDRINUSE means a program holds the name; any other bind failure counts as free, and a
  // bind that works also counts as free, with close giving the name up again at once.
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&un),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0 &&
                     errno == EADDRINUSE;
  close(fd);
  return taken;
}

bool connects(const addrinfo* ai) {
  // Non-blocking, so the wait for the connection is bounded by the 1000 ms poll below instead of
  // the system's own connect time-out.
  const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int so_error = 1;
    socklen_t len = sizeof so_error;
    ok = poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
         so_error == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

NetState probe(const serlink::posix::NetAddress& address) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0) {
    return NetState::Unresolved;
  }
  // Each resolved address is checked for the library's claim, but only the first one is tried for
  // a connection, and only when no claim was found.
  NetState state = NetState::NoAnswer;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (claimed(ai->ai_addr, ai->ai_addrlen)) {
      state = NetState::HeldHere;
      break;
    }
  }
  if (state != NetState::HeldHere && connects(found)) state = NetState::Answers;
  freeaddrinfo(found);
  return state;
}

std::string state_text(NetState state) {
  switch (state) {
    case NetState::HeldHere: return "in use on this machine";
    case NetState::Answers: return "answers";
    case NetState::NoAnswer: return "does not answer";
    case NetState::Unresolved: return "unknown host";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

std::string network_description(const serlink::posix::NetAddress& address) {
  return address.rfc2217 ? "network port, RFC 2217" : "network port, raw TCP";
}

}  // namespace serlink_tool
