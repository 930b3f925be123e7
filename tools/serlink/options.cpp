// SPDX-License-Identifier: MIT
#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "bytes.h"
#include "crc_forms.h"

namespace serlink_tool {
namespace {

// The speeds the library sets; it opens at 9600 for any other value, so the tool refuses them.
const std::vector<int> kBaudRates = {110,   300,   600,   1200,  2400,  4800,   9600,
                                     14400, 19200, 38400, 56000, 57600, 115200, 256000};

// What the options are read into; turned into a command once the whole line parsed.
struct Raw {
  int port = 0;
  LineSettings line;
  std::string parity = "N";
  std::string stop = "1";
  std::string device;
  std::string data;
  bool hex = false, cr = false, lf = false, ack = false;
  std::size_t count = 0;
  double seconds = 0;
  std::string form;
  std::string date;
  bool follow = false;
};

// CLI11's own check for this prints the largest double in full.
const CLI::Validator kAboveZero(
    [](const std::string& value) -> std::string {
      try {
        if (std::stod(value) > 0) return "";
      } catch (const std::exception&) {
      }
      return value + " is not a number above 0";
    },
    "above 0");

// A usage error found after CLI11 accepted the line (hex text, a date).
struct UsageError {
  std::string message;
};

void add_port(CLI::App& app, Raw& raw) {
  app.add_option("N", raw.port, "COM number (1 = COM1)")->required()->check(CLI::Range(1, 200));
}

void add_line_settings(CLI::App& app, Raw& raw) {
  app.add_option("--baud", raw.line.baud, "speed")
      ->check(CLI::IsMember(kBaudRates))
      ->capture_default_str();
  app.add_option("--data-bits", raw.line.data_bits, "data bits")
      ->check(CLI::Range(5, 8))
      ->capture_default_str();
  app.add_option("--parity", raw.parity, "N none, E even, O odd, M mark")
      ->check(CLI::IsMember({"N", "E", "O", "M"}, CLI::ignore_case))
      ->capture_default_str();
  app.add_option("--stop", raw.stop, "stop bits")
      ->check(CLI::IsMember({"1", "1.5", "2"}))
      ->capture_default_str();
  app.add_option("--timeout", raw.line.read_timeout_ms,
                 "read time-out in ms, beside 500 ms a byte (the acknowledge waits this long)")
      ->check(CLI::Range(0, 0x7FFFFFFF))
      ->capture_default_str();
}

void add_data(CLI::App& app, Raw& raw, const char* what) {
  app.add_option("DATA", raw.data, what)->required();
  app.add_flag("--hex", raw.hex, "DATA is hex bytes: 48 45 4C or 48454C");
}

std::vector<std::uint8_t> data_bytes(const Raw& raw) {
  if (!raw.hex) return {raw.data.begin(), raw.data.end()};
  auto bytes = parse_hex(raw.data);
  if (!bytes) throw UsageError{"--hex: \"" + raw.data + "\" is not hex bytes (like 48 45 4C)"};
  return *bytes;
}

LineSettings line_settings(const Raw& raw) {
  LineSettings line = raw.line;
  line.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(raw.parity[0])));
  line.stop = raw.stop == "2" ? StopBits::Two : raw.stop == "1.5" ? StopBits::OneAndHalf
                                                                  : StopBits::One;
  return line;
}

std::chrono::year_month_day parse_date(const std::string& text) {
  const bool digits = text.size() == 8 && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    const std::chrono::year_month_day date{std::chrono::year{std::stoi(text.substr(0, 4))},
                                           std::chrono::month{unsigned(std::stoi(text.substr(4, 2)))},
                                           std::chrono::day{unsigned(std::stoi(text.substr(6, 2)))}};
    if (date.ok()) return date;
  }
  throw UsageError{"--date: \"" + text + "\" is not a date YYYYMMDD"};
}

SendCommand send_command(const Raw& raw) {
  SendCommand c{raw.port, line_settings(raw), data_bytes(raw), raw.ack};
  if (raw.cr) c.bytes.push_back('\r');
  if (raw.lf) c.bytes.push_back('\n');
  return c;
}

ListenCommand listen_command(const Raw& raw, const CLI::App& app) {
  ListenCommand c{raw.port, line_settings(raw), std::nullopt, std::nullopt};
  if (app.count("--count") != 0) c.count = raw.count;
  if (app.count("--seconds") != 0) {
    // Some thirty years at most, so the end stays within the clock's range.
    c.duration = std::chrono::milliseconds(std::llround(std::min(raw.seconds, 1e9) * 1000));
  }
  return c;
}

LogCommand log_command(const Raw& raw) {
  LogCommand c{raw.port, std::nullopt, raw.follow};
  if (!raw.date.empty()) c.date = parse_date(raw.date);
  return c;
}

// The subcommands, each reading into raw.
struct Subcommands {
  CLI::App *ports, *map, *unmap, *send, *listen, *virt, *crc, *log;
};

Subcommands define(CLI::App& app, Raw& raw) {
  Subcommands s{};
  s.ports = app.add_subcommand(
      "ports", "List the COM numbers that name a device, and the serial devices none names");

  s.map = app.add_subcommand("map", "Make COM N name DEVICE (by its /dev/serial/by-id name "
                                    "when it has one)");
  add_port(*s.map, raw);
  s.map->add_option("DEVICE", raw.device, "a terminal device, such as /dev/ttyUSB0")->required();

  s.unmap = app.add_subcommand("unmap", "Remove the mapping of COM N");
  add_port(*s.unmap, raw);

  s.send = app.add_subcommand("send", "Open COM N and write DATA");
  add_port(*s.send, raw);
  add_line_settings(*s.send, raw);
  add_data(*s.send, raw, "the text to send");
  s.send->add_flag("--cr", raw.cr, "send CR (0x0D) after DATA");
  s.send->add_flag("--lf", raw.lf, "send LF (0x0A) after DATA (after CR with both)");
  s.send->add_flag("--ack", raw.ack,
                   "then wait for ACK (0x06), sending again after any other answer");

  s.listen = app.add_subcommand("listen", "Print what arrives on COM N, as hex and as text");
  add_port(*s.listen, raw);
  add_line_settings(*s.listen, raw);
  s.listen->add_option("--count", raw.count, "end after K bytes")
      ->type_name("K")
      ->check(kAboveZero);
  s.listen->add_option("--seconds", raw.seconds, "end after S seconds")
      ->type_name("S")
      ->check(kAboveZero);

  s.virt = app.add_subcommand("virtual", "Make COM N a virtual port that prints what arrives");
  add_port(*s.virt, raw);

  s.crc = app.add_subcommand("crc", "Print the check bytes FORM appends behind DATA");
  s.crc->add_option("FORM", raw.form, "the frame check")
      ->required()
      ->check(CLI::IsMember(crc_form_names()));
  add_data(*s.crc, raw, "the data the check covers");

  s.log = app.add_subcommand("log", "Print the traffic log of COM N");
  add_port(*s.log, raw);
  s.log->add_option("--date", raw.date, "the day of the log (today when not given)")
      ->type_name("YYYYMMDD");
  s.log->add_flag("--follow", raw.follow, "keep printing what is appended, until Ctrl-C");
  return s;
}

Command command(const Subcommands& s, const Raw& raw) {
  if (s.map->parsed()) return MapCommand{raw.port, raw.device};
  if (s.unmap->parsed()) return UnmapCommand{raw.port};
  if (s.send->parsed()) return send_command(raw);
  if (s.listen->parsed()) return listen_command(raw, *s.listen);
  if (s.virt->parsed()) return VirtualCommand{raw.port};
  if (s.crc->parsed()) return CrcCommand{raw.form, data_bytes(raw)};
  if (s.log->parsed()) return log_command(raw);
  return PortsCommand{};
}

// "serlink send: message", on one line.
std::string usage_error(const CLI::App& app, std::string message) {
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  std::string where = "serlink";
  for (const CLI::App* sub : app.get_subcommands()) where += " " + sub->get_name();
  return where + ": " + message;
}

}  // namespace

std::string describe(const LineSettings& line) {
  const char* stop = line.stop == StopBits::Two ? "2" : line.stop == StopBits::One ? "1" : "1.5";
  return std::to_string(line.baud) + " " + std::to_string(line.data_bits) + line.parity + stop;
}

Parsed parse_arguments(int argc, const char* const* argv) {
  CLI::App app{"Serial ports by COM number, through the Serlink library.", "serlink"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("serlink ") + SERLINK_VERSION);
  Raw raw;
  const Subcommands subcommands = define(app, raw);
  app.footer("Run serlink SUBCOMMAND --help for its options, man serlink for the manual.");

  Parsed result;
  try {
    app.parse(argc, argv);
    result.command = command(subcommands, raw);
  } catch (const CLI::Success& e) {  // --help, --version
    std::ostringstream out, err;
    result.exit_code = app.exit(e, out, err);
    result.output = out.str();
  } catch (const CLI::ParseError& e) {
    result.exit_code = kExitUsage;
    result.error = usage_error(app, e.what());
  } catch (const UsageError& e) {
    result.exit_code = kExitUsage;
    result.error = usage_error(app, e.message);
  }
  return result;
}

}  // namespace serlink_tool
