// SPDX-License-Identifier: MIT
// serlink virtual: a pseudo-terminal standing in for a serial device. COMn is mapped to its slave
// side; what a program writes to COMn is printed as hex and text. Ctrl-C ends it and removes the
// mapping again, as does every other end: a stop signal, or stdout that takes no more (a closed
// pipe). A mapping left behind would point at whatever later gets the same pseudo-terminal
// number, a user's shell among them.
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

// Prints what arrives until a stop signal; false when stdout took no more, or its reader went
// away (seen at once, not only at the next byte).
bool print_arrivals(int master) {
  std::uint8_t buffer[4096];
  while (!stop_requested()) {
    pollfd p[2] = {{master, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const int ready = poll(p, 2, 200);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    if ((p[1].revents & (POLLERR | POLLHUP)) != 0) {
      write_out(std::string_view("\n"));  // the failure, with its cause
      return false;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) continue;
    if (!write_out(dump(std::chrono::system_clock::now(), {buffer, static_cast<std::size_t>(n)}))) {
      return false;
    }
  }
  return true;
}

// Removes the entry when it still names our pseudo-terminal.
void unlink_entry(const fs::path& entry, const std::string& slave_name) {
  std::error_code ec;
  if (fs::read_symlink(entry, ec) == slave_name) fs::remove(entry, ec);
}

}  // namespace

int execute(const VirtualCommand& c) {
  catch_stop_signals();
  PtyPair pty;
  if (!open_pty(pty)) return fail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  const fs::path entry = com_entry(prefix_dir(), c.port);
  if (const std::string error = link_entry(entry, pty.slave_name); !error.empty()) return fail(error);

  const std::string com = "COM" + std::to_string(c.port);
  const bool printed = write_out(com + " is a virtual port: " + entry.string() + " -> " +
                                 pty.slave_name + "\n" + "Bytes written to " + com +
                                 " are shown here; Ctrl-C ends.\n") &&
                       print_arrivals(pty.master);
  unlink_entry(entry, pty.slave_name);
  return printed ? kExitDone : output_failed();
}

}  // namespace serlink_tool
