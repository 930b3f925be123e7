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

struct PortsCommand {};
struct MapCommand {
  int port = 0;
  std::string device;
};
struct UnmapCommand {
  int port = 0;
};
struct SendCommand {
  int port = 0;
  LineSettings line;
  std::vector<std::uint8_t> bytes;  // the data with the chosen line ends behind it
  bool ack = false;
};
struct ListenCommand {
  int port = 0;
  LineSettings line;
  std::optional<std::size_t> count;
  std::optional<std::chrono::milliseconds> duration;
};
struct VirtualCommand {
  int port = 0;
};
struct CrcCommand {
  std::string form;
  std::vector<std::uint8_t> data;
};
struct LogCommand {
  int port = 0;
  std::optional<std::chrono::year_month_day> date;  // today when not given
  bool follow = false;
};

using Command = std::variant<PortsCommand, MapCommand, UnmapCommand, SendCommand, ListenCommand,
                             VirtualCommand, CrcCommand, LogCommand>;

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

}  // namespace serlink_tool
