// SPDX-License-Identifier: MIT
// The command line of serlink turned into one value per subcommand. Parsing prints nothing and
// touches no port: help text and usage errors come back in the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace serlink_tool {

enum class StopBits { One, OneAndHalf, Two };

struct LineSettings {
  int baud = 9600;
  int data_bits = 8;
  char parity = 'N';
  StopBits stop = StopBits::One;
  int read_timeout_ms = 1000;
};

// "9600 8N1", "115200 7E1.5": the settings as error messages and banners show them.
std::string describe(const LineSettings& line);

// The port a command works on: a COM number ("3", "03", "COM3", "com3"), or a device path
// ("/dev/ttyUSB0"), which the tool opens under a number of its own (see PortSession).
struct PortRef {
  int number = 0;      // the COM number; for a device path the one it is opened and logged as
  std::string device;  // the device path as given, made absolute; empty for a COM number
  // "COM3", or the device path.
  std::string name() const;
};

// How the commands that open a port go about it.
struct OpenOptions {
  std::optional<std::chrono::milliseconds> wait;  // for a missing device to appear
  bool log = false;                               // the traffic into the port's traffic log
};

struct PortsCommand {};
struct MapCommand {
  int port = 0;
  std::string device;
};
struct UnmapCommand {
  int port = 0;
};
struct SendCommand {
  PortRef port;
  LineSettings line;
  std::vector<std::uint8_t> bytes;  // the data with the chosen line ends behind it
  bool ack = false;
  OpenOptions open;
  std::optional<std::chrono::milliseconds> deadline;  // for the whole transfer
};
struct AskCommand {
  PortRef port;
  LineSettings line;
  std::vector<std::uint8_t> bytes;  // the request, line ends included
  std::optional<std::uint8_t> until;
  std::optional<std::size_t> count;
  std::optional<std::chrono::milliseconds> idle;  // a gap that ends the answer
  std::chrono::milliseconds timeout{1000};        // for the whole answer
  bool raw = false;
  OpenOptions open;
  std::optional<std::chrono::milliseconds> deadline;  // for request and answer together
};
struct ListenCommand {
  PortRef port;
  LineSettings line;
  std::optional<std::size_t> count;
  std::optional<std::chrono::milliseconds> duration;
  bool lines = false;
  bool raw = false;
  std::optional<std::chrono::milliseconds> idle;  // the gap that ends a block; a few characters
  bool reconnect = false;
  OpenOptions open;
};
enum class LineEnd { CR, LF, CRLF };
enum class ShownNewline { LF, CR, None };  // the received byte that starts a new screen line
struct TermCommand {
  PortRef port;
  LineSettings line;
  LineEnd enter = LineEnd::CR;            // what Enter (or a piped line's end) sends
  ShownNewline newline = ShownNewline::LF;
  bool echo = false;
  bool hex = false;
  bool timestamps = false;
  std::uint8_t escape = 0x1D;  // Ctrl-]
  bool reconnect = false;
  OpenOptions open;
};
struct VirtualCommand {
  int port = 0;
};
struct CrcCommand {
  std::string form;
  std::vector<std::uint8_t> data;
};
struct LogCommand {
  PortRef port;
  std::optional<std::chrono::year_month_day> date;  // today when not given
  bool follow = false;
};

using Command = std::variant<PortsCommand, MapCommand, UnmapCommand, SendCommand, AskCommand,
                             ListenCommand, TermCommand, VirtualCommand, CrcCommand, LogCommand>;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Parsed {
  std::optional<Command> command;  // what to run; empty after help or a usage error
  int exit_code = kExitDone;       // when there is nothing to run
  std::string output;              // help or version text, for stdout
  std::string error;               // a usage error, one line without its line end
};

Parsed parse_arguments(int argc, const char* const* argv);

// A port argument: a decimal COM number 1 to 200 (leading zeros allowed), COMn or comn, or a
// device path (anything with a '/'). Empty when it is none of them.
std::optional<PortRef> parse_port(const std::string& text);

// The time the line takes for `characters` characters at its speed, with start, parity and stop
// bits.
std::chrono::microseconds character_time(const LineSettings& line, int characters);

// What ends a block of received bytes when no --idle is given: four characters' time of silence,
// and no less than 20 ms, the time the system and a USB adapter may hold bytes back.
std::chrono::milliseconds default_idle(const LineSettings& line);

}  // namespace serlink_tool
