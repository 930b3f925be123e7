// SPDX-License-Identifier: MIT
// Debian's ser2net as the far end of a network serial port: started on the loopback address with a
// pseudo-terminal behind it, so that the test plays the device on the pty's master side. The
// configuration is written for each server; the port is found free by binding to port 0 first.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "pty_fixture.h"

namespace serlink_test {

// A loopback TCP port nobody listens on right now.
int free_tcp_port();

class Ser2net {
 public:
  enum class Mode { Rfc2217, Raw };
  // Starts ser2net for `device` (a pty pair); throws when it does not listen within 10 s.
  Ser2net(const PtyPair& device, Mode mode);
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  int port() const { return port_; }
  std::string url() const;  // rfc2217://127.0.0.1:PORT or tcp://127.0.0.1:PORT
  void kill_now();          // SIGKILL: the server's end of every connection closes at once

 private:
  Mode mode_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace serlink_test
