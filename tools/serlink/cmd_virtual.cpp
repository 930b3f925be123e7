// SPDX-License-Identifier: MIT
// serlink virtual: a pseudo-terminal standing in for a serial device. COMn is mapped to its slave
// side; what a program writes to COMn is printed as hex and text. Ctrl-C ends it and removes the
// mapping again.
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bytes.h"
#include "commands.h"
#include "paths.h"
#include "stop_signal.h"

namespace serlink_tool {
namespace {

// Both sides of a pseudo-terminal pair for the life of the object.
struct PtyPair {
  int master = -1, slave = -1;
  std::string slave_name;
  ~PtyPair() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

bool open_pty(PtyPair& pty) {
  char name[128];
  if (openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0) return false;
  pty.slave_name = name;
  // Nothing may be translated before the library puts the line into raw mode itself.
  termios raw{};
  tcgetattr(pty.slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(pty.slave, TCSANOW, &raw);
  // The slave stays open here as well: when the program under test closes its side, the master
  // would otherwise see a hang-up and lose what was still queued.
  return true;
}

// Links entry to the slave; an error text when it cannot. A dangling link left by an earlier run
// is replaced, a mapping that names a device is not.
std::string link_entry(const fs::path& entry, const std::string& slave_name) {
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  const fs::file_status st = fs::symlink_status(entry, ec);
  if (fs::exists(st)) {
    if (!fs::is_symlink(st) || fs::exists(entry, ec)) {
      return entry.string() + " is mapped already; remove it first (serlink unmap) or use that device";
    }
    fs::remove(entry, ec);
  }
  fs::create_symlink(slave_name, entry, ec);
  return ec ? "cannot create " + entry.string() + ": " + ec.message() : "";
}

void print_arrivals(int master) {
  std::uint8_t buffer[4096];
  while (!stop_requested()) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0 || (p.revents & POLLIN) == 0) continue;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) continue;
    std::fputs(dump(std::chrono::system_clock::now(), {buffer, static_cast<std::size_t>(n)}).c_str(),
               stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int execute(const VirtualCommand& c) {
  catch_stop_signals();
  PtyPair pty;
  if (!open_pty(pty)) return fail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  const fs::path entry = com_entry(prefix_dir(), c.port);
  if (const std::string error = link_entry(entry, pty.slave_name); !error.empty()) return fail(error);

  std::printf("COM%d is a virtual port: %s -> %s\n", c.port, entry.c_str(), pty.slave_name.c_str());
  std::printf("Bytes written to COM%d are shown here; Ctrl-C ends.\n", c.port);
  std::fflush(stdout);
  print_arrivals(pty.master);

  std::error_code ec;
  if (fs::read_symlink(entry, ec) == pty.slave_name) fs::remove(entry, ec);
  return kExitDone;
}

}  // namespace serlink_tool
