// SPDX-License-Identifier: MIT
#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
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
  // The PORT or N argument exactly as typed; the validators only accept or refuse it, so port_ref
  // parses it again once the whole line has passed.
  std::string port;
  // Baud, data bits and the read time-out go straight into this; parity and stop are kept as text
  // below and folded in by line_settings.
  LineSettings line;
  std::string parity = "N";
  std::string stop = "1";
  std::string device;
  std::string data;
  bool hex = false, cr = false, lf = false, ack = false;
  // count, seconds, wait, deadline and idle take effect only when their option was typed, since
  // the builders ask app.count first, so these zero defaults never reach a command.
  std::size_t count = 0;
  double seconds = 0;
  std::string form;
  std::string date;
  bool follow = false;
  double wait = 0, deadline = 0;
  bool log = false, raw = false, lines = false, reconnect = false, echo = false;
  bool timestamps = false;
  // Defaults that --help shows through capture_default_str; escape "]" stands for Ctrl-].
  std::string until, enter = "cr", newline = "lf", escape = "]";
  // answer_timeout is the wait of ask's own --timeout, 1000 ms when not given.
  int idle = 0, answer_timeout = 1000;
};

// CLI11's own check for this prints the largest double in full.
const CLI::Validator kAboveZero(
    [](const std::string& value) -> std::string {
      // Text that std::stod cannot read as a number throws and ends on the message below; 0,
      // negatives and NaN fail the comparison.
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

// Accepts a COM number only: parse_port also takes device paths, and an empty device field is what
// marks a number.
const CLI::Validator kPortNumber(
    [](const std::string& value) -> std::string {
      const auto port = parse_port(value);
      if (port && port->device.empty()) return "";
      return "\"" + value + "\" is not a COM number 1 to 200 (3, 03, COM3 or com3)";
    },
    "N");

// Accepts either form parse_port takes, a COM number or any text with a slash.
const CLI::Validator kPort(
    [](const std::string& value) -> std::string {
      if (parse_port(value)) return "";
      return "\"" + value + "\" is not a COM number 1 to 200 (3, COM3) or a device path (/dev/ttyUSB0)";
    },
    "PORT");

// A COM number only: for the commands that make, remove or list mappings.
void add_port(CLI::App& app, Raw& raw) {
  app.add_option("N", raw.port, "COM number 1 to 200: 3, 03, COM3 or com3")
      ->required()
      ->check(kPortNumber);
}

// A COM number or a device path: for the commands that open a port or read its log.
void add_port_or_device(CLI::App& app, Raw& raw) {
  app.add_option("PORT", raw.port,
                 "COM number 1 to 200 (3, 03, COM3, com3) or a device path (/dev/ttyUSB0)")
      ->required()
      ->check(kPort);
}

// Seconds are read as a double; kAboveZero refuses 0 and negatives, and milliseconds() rounds the
// value later.
CLI::Option* add_seconds(CLI::App& app, const char* name, double& into, const char* what) {
  return app.add_option(name, into, what)->type_name("S")->check(kAboveZero);
}

// The options of every command that opens a port.
void add_open_options(CLI::App& app, Raw& raw) {
  add_seconds(app, "--wait", raw.wait, "wait up to S seconds for a missing device to appear");
  app.add_flag("--log", raw.log, "write the traffic into the port's traffic log (serlink log)");
}

// With read_timeout false the line's --timeout is left out, which ask needs because its own
// --timeout means the answer wait.
void add_line_settings(CLI::App& app, Raw& raw, bool read_timeout = true) {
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
  if (!read_timeout) return;
  // 0 to the largest int, in milliseconds.
  app.add_option("--timeout", raw.line.read_timeout_ms,
                 "read time-out in ms, beside 500 ms a byte (the acknowledge waits this long)")
      ->check(CLI::Range(0, 0x7FFFFFFF))
      ->capture_default_str();
}

// At least 1.5 s: one write step of a byte may take the library's 1.5 s write time-out.
const CLI::Validator kDeadline(
    [](const std::string& value) -> std::string {
      // Same reading as kAboveZero with a floor of 1.5: "1.5" passes, "1" is refused.
      try {
        if (std::stod(value) >= 1.5) return "";
      } catch (const std::exception&) {
      }
      return value + " is not a number of seconds of at least 1.5";
    },
    "at least 1.5");

void add_deadline(CLI::App& app, Raw& raw, const char* what) {
  app.add_option("--deadline", raw.deadline, what)->type_name("S")->check(kDeadline);
}

void add_line_ends(CLI::App& app, Raw& raw) {
  app.add_flag("--cr", raw.cr, "send CR (0x0D) after DATA");
  app.add_flag("--lf", raw.lf, "send LF (0x0A) after DATA (after CR with both)");
}

// Capped at 1e9 s, then rounded to whole ms: 2.5 s gives 2500 ms and 0.0004 s gives 0 ms.
std::chrono::milliseconds milliseconds(double seconds) {
  // Some thirty years at most, so an end stays within the clock's range.
  return std::chrono::milliseconds(std::llround(std::min(seconds, 1e9) * 1000));
}

// nullopt tells the command the option was absent; a given value is never 0 because each of these
// options has a validator that demands more than 0.
std::optional<std::chrono::milliseconds> seconds_option(const CLI::App& app, const char* name,
                                                        double seconds) {
  if (app.count(name) == 0) return std::nullopt;
  return milliseconds(seconds);
}

OpenOptions open_options(const Raw& raw, const CLI::App& app) {
  return {seconds_option(app, "--wait", raw.wait), raw.log};
}

// --idle is given in ms and range-checked to 1 through 3,600,000, so no conversion or rounding is
// needed.
std::optional<std::chrono::milliseconds> idle_option(const Raw& raw, const CLI::App& app) {
  if (app.count("--idle") == 0) return std::nullopt;
  return std::chrono::milliseconds(raw.idle);
}

void add_data(CLI::App& app, Raw& raw, const char* what) {
  app.add_option("DATA", raw.data, what)->required();
  app.add_flag("--hex", raw.hex, "DATA is hex bytes: 48 45 4C or 48454C");
}

// Without --hex the text's bytes go out unchanged; with it parse_hex decides, and a refusal
// becomes a UsageError, which parse_arguments turns into kExitUsage.
std::vector<std::uint8_t> data_bytes(const Raw& raw) {
  if (!raw.hex) return {raw.data.begin(), raw.data.end()};
  auto bytes = parse_hex(raw.data);
  if (!bytes) throw UsageError{"--hex: \"" + raw.data + "\" is not hex bytes (like 48 45 4C)"};
  return *bytes;
}

LineSettings line_settings(const Raw& raw) {
  LineSettings line = raw.line;
  // The check has left one of N, E, O or M in either case, so index 0 exists; upper-casing makes
  // "e" and "E" both 'E'.
  line.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(raw.parity[0])));
  // Any text other than "2" or "1.5" gives One; the check lets only 1, 1.5 and 2 through.
  line.stop = raw.stop == "2" ? StopBits::Two : raw.stop == "1.5" ? StopBits::OneAndHalf
                                                                  : StopBits::One;
  return line;
}

std::chrono::year_month_day parse_date(const std::string& text) {
  // Exactly eight digits, split 4-2-2 into year, month and day; ok() then refuses a month 13 or a
  // day the month lacks, and anything else throws the same UsageError.
  const bool digits = text.size() == 8 && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    const std::chrono::year_month_day date{std::chrono::year{std::stoi(text.substr(0, 4))},
                                           std::chrono::month{unsigned(std::stoi(text.substr(4, 2)))},
                                           std::chrono::day{unsigned(std::stoi(text.substr(6, 2)))}};
    if (date.ok()) return date;
  }
  throw UsageError{"--date: \"" + text + "\" is not a date YYYYMMDD"};
}

// parse_port runs a second time because the validator only returns a message and keeps no result.
PortRef port_ref(const Raw& raw) { return parse_port(raw.port).value_or(PortRef{}); }

// CR goes before LF when both are given, as the help of --lf says.
std::vector<std::uint8_t> data_with_line_ends(const Raw& raw) {
  std::vector<std::uint8_t> bytes = data_bytes(raw);
  if (raw.cr) bytes.push_back('\r');
  if (raw.lf) bytes.push_back('\n');
  return bytes;
}

SendCommand send_command(const Raw& raw, const CLI::App& app) {
  return SendCommand{port_ref(raw),           line_settings(raw), data_with_line_ends(raw), raw.ack,
                     open_options(raw, app), seconds_option(app, "--deadline", raw.deadline)};
}

AskCommand ask_command(const Raw& raw, const CLI::App& app) {
  AskCommand c;
  c.port = port_ref(raw);
  c.line = line_settings(raw);
  c.bytes = data_with_line_ends(raw);
  // --until must be exactly one hex byte: "0d" gives 0x0D, while "0d0a" parses as two bytes and is
  // refused.
  if (!raw.until.empty()) {
    const auto byte = parse_hex(raw.until);
    if (!byte || byte->size() != 1) {
      throw UsageError{"--until: \"" + raw.until + "\" is not one hex byte (like 0d)"};
    }
    c.until = (*byte)[0];
  }
  // Left unset unless --count was typed, so the count default of 0 never ends an answer.
  if (app.count("--count") != 0) c.count = raw.count;
  c.idle = idle_option(raw, app);
  // Always set, from the 1000 ms default when --timeout is absent.
  c.timeout = std::chrono::milliseconds(raw.answer_timeout);
  c.raw = raw.raw;
  c.open = open_options(raw, app);
  c.deadline = seconds_option(app, "--deadline", raw.deadline);
  return c;
}

ListenCommand listen_command(const Raw& raw, const CLI::App& app) {
  ListenCommand c;
  c.port = port_ref(raw);
  c.line = line_settings(raw);
  if (app.count("--count") != 0) c.count = raw.count;
  c.duration = seconds_option(app, "--seconds", raw.seconds);
  c.lines = raw.lines;
  c.raw = raw.raw;
  c.idle = idle_option(raw, app);
  c.reconnect = raw.reconnect;
  c.open = open_options(raw, app);
  return c;
}

// "]" for Ctrl-], "t" or "T" for Ctrl-T: the letter or sign of a control key.
std::uint8_t escape_key(const std::string& text) {
  // One character, upper-cased, minus '@': "]" (0x5D) gives 0x1D, and "t" becomes 'T' (0x54) and
  // gives 0x14; a character outside '@' to '_', or more than one, is refused.
  if (text.size() == 1) {
    const auto c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (c >= '@' && c <= '_') return static_cast<std::uint8_t>(c - '@');
  }
  throw UsageError{"--escape: \"" + text + "\" is not a control key: a letter or one of @[\\]^_"};
}

TermCommand term_command(const Raw& raw, const CLI::App& app) {
  TermCommand c;
  c.port = port_ref(raw);
  c.line = line_settings(raw);
  c.enter = raw.enter == "lf" ? LineEnd::LF : raw.enter == "crlf" ? LineEnd::CRLF : LineEnd::CR;
  c.newline = raw.newline == "cr"     ? ShownNewline::CR
              : raw.newline == "none" ? ShownNewline::None
                                      : ShownNewline::LF;
  c.echo = raw.echo;
  c.hex = raw.hex;
  c.timestamps = raw.timestamps;
  // A bad key throws UsageError, so the whole line is refused instead of running with a different
  // escape.
  c.escape = escape_key(raw.escape);
  c.reconnect = raw.reconnect;
  c.open = open_options(raw, app);
  return c;
}

LogCommand log_command(const Raw& raw) {
  // date stays nullopt, which means today, unless --date was given.
  LogCommand c{port_ref(raw), std::nullopt, raw.follow};
  if (!raw.date.empty()) c.date = parse_date(raw.date);
  return c;
}

// The subcommands, each reading into raw.
struct Subcommands {
  // Kept so that command() can ask which subcommand parsed; CLI11 owns these objects, and they
  // live as long as the App.
  CLI::App *ports, *map, *unmap, *send, *ask, *listen, *term, *virt, *crc, *log;
};

const char* const kTermKeys =
    "Keys after the escape key (Ctrl-] unless --escape says otherwise): q quit, x hex view on/off, "
    "t time stamps on/off, h help, the escape key again sends it.";

CLI::App* define_map(CLI::App& app, Raw& raw) {
  CLI::App* c = app.add_subcommand("map", "Make COM N name DEVICE (by its /dev/serial/by-id name "
                                    "when it has one), or a network port");
  add_port(*c, raw);
  // An empty string satisfies required(), so command() refuses an empty DEVICE itself.
  c->add_option("DEVICE", raw.device,
                    "a serial device, such as /dev/ttyUSB0, or a network port's address, "
                    "rfc2217://HOST:PORT or tcp://HOST:PORT")
      ->required();
  return c;
}

CLI::App* define_send(CLI::App& app, Raw& raw) {
  CLI::App* c = app.add_subcommand("send", "Open PORT and write DATA");
  add_port_or_device(*c, raw);
  add_line_settings(*c, raw);
  add_data(*c, raw, "the text to send");
  add_line_ends(*c, raw);
  c->add_flag("--ack", raw.ack,
                   "then wait for ACK (0x06), sending again after any other answer");
  add_deadline(*c, raw, "give up the write after S seconds in all (at least 1.5)");
  add_open_options(*c, raw);
  return c;
}

CLI::App* define_ask(CLI::App& app, Raw& raw) {
  CLI::App* c = app.add_subcommand("ask", "Open PORT, send DATA and print the answer");
  add_port_or_device(*c, raw);
  // false: ask's --timeout is the answer wait defined below, read into answer_timeout instead of
  // the line's read time-out.
  add_line_settings(*c, raw, false);
  add_data(*c, raw, "the request");
  add_line_ends(*c, raw);
  c->add_option("--until", raw.until, "the answer ends with this byte (hex: 0d, 03)")
      ->type_name("HEX");
  c->add_option("--count", raw.count, "the answer is K bytes")->type_name("K")->check(kAboveZero);
  c->add_option("--idle", raw.idle,
                    "a gap of MS ms ends the answer (default: four characters' time, at least "
                    "20 ms, when neither --until nor --count is given)")
      ->type_name("MS")
      ->check(CLI::Range(1, 3'600'000));
  c->add_option("--timeout", raw.answer_timeout, "wait at most MS ms for the answer")
      ->type_name("MS")
      ->check(CLI::Range(1, 0x7FFFFFFF))
      ->capture_default_str();
  c->add_flag("--raw", raw.raw, "print the answer's bytes as they are, for pipes");
  add_deadline(*c, raw, "give up request and answer after S seconds in all (at least 1.5)");
  add_open_options(*c, raw);
  return c;
}

CLI::App* define_listen(CLI::App& app, Raw& raw) {
  CLI::App* c = app.add_subcommand(
      "listen", "Print what arrives on PORT, as hex and as text (status on stderr)");
  add_port_or_device(*c, raw);
  add_line_settings(*c, raw);
  c->add_option("--count", raw.count, "end after K bytes")
      ->type_name("K")
      ->check(kAboveZero);
  add_seconds(*c, "--seconds", raw.seconds, "end after S seconds");
  // --lines and --raw exclude each other, so CLI11 refuses the pair with a parse error and
  // kExitUsage.
  auto* lines = c->add_flag("--lines", raw.lines,
                                   "one output line per received line (ended by LF, CR or CR LF)");
  auto* as_is = c->add_flag("--raw", raw.raw, "the bytes to stdout as they are, for pipes");
  lines->excludes(as_is);
  c->add_option("--idle", raw.idle,
                       "bytes without a gap of MS ms between them form one block (default: four "
                       "characters' time, at least 20 ms)")
      ->type_name("MS")
      ->check(CLI::Range(1, 3'600'000));
  c->add_flag("--reconnect", raw.reconnect,
                     "when the device goes away, wait for it and go on");
  add_open_options(*c, raw);
  return c;
}

CLI::App* define_term(CLI::App& app, Raw& raw) {
  CLI::App* c = app.add_subcommand("term", "Talk to PORT: keys go out, what arrives is shown");
  add_port_or_device(*c, raw);
  add_line_settings(*c, raw);
  c->add_option("--enter", raw.enter, "what Enter sends (a piped line's end too)")
      ->check(CLI::IsMember({"cr", "lf", "crlf"}, CLI::ignore_case))
      ->capture_default_str();
  c->add_option("--newline", raw.newline,
                     "the received byte that starts a new line on the screen")
      ->check(CLI::IsMember({"lf", "cr", "none"}, CLI::ignore_case))
      ->capture_default_str();
  c->add_flag("--echo", raw.echo, "show what is typed, as well as sending it");
  c->add_flag("--hex", raw.hex, "show what arrives as hex");
  c->add_flag("--timestamps", raw.timestamps, "start each received line with the time of day");
  c->add_option("--escape", raw.escape, "the escape key: Ctrl and this letter or sign")
      ->type_name("KEY")
      ->capture_default_str();
  c->add_flag("--reconnect", raw.reconnect,
                   "when the device goes away, wait for it and go on");
  add_open_options(*c, raw);
  // The footer shows the term keys in the help of term only.
  c->footer(kTermKeys);
  return c;
}

CLI::App* define_crc(CLI::App& app, Raw& raw) {
  CLI::App* c = app.add_subcommand("crc", "Print the check bytes FORM appends behind DATA");
  // The choices come from the table of crc_forms, so a form added there is accepted here with no
  // other change.
  c->add_option("FORM", raw.form, "the frame check")
      ->required()
      ->check(CLI::IsMember(crc_form_names()));
  add_data(*c, raw, "the data the check covers");
  return c;
}

CLI::App* define_log(CLI::App& app, Raw& raw) {
  CLI::App* c = app.add_subcommand("log", "Print the traffic log of PORT");
  add_port_or_device(*c, raw);
  c->add_option("--date", raw.date, "the day of the log (today when not given)")
      ->type_name("YYYYMMDD");
  c->add_flag("--follow", raw.follow,
                  "keep printing what is appended, on to the next day's log at midnight, until "
                  "Ctrl-C");
  return c;
}

// Every subcommand reads into the one Raw; require_subcommand(1) lets exactly one run per line, so
// fields that share a name, such as count or raw, cannot clash.
Subcommands define(CLI::App& app, Raw& raw) {
  Subcommands s{};
  s.ports = app.add_subcommand(
      "ports", "List the COM numbers that name a device, and the serial devices none names");
  s.map = define_map(app, raw);
  s.unmap = app.add_subcommand("unmap", "Remove the mapping of COM N");
  add_port(*s.unmap, raw);
  s.send = define_send(app, raw);
  s.ask = define_ask(app, raw);
  s.listen = define_listen(app, raw);
  s.term = define_term(app, raw);
  s.virt = app.add_subcommand("virtual", "Make COM N a virtual port that prints what arrives");
  add_port(*s.virt, raw);
  s.crc = define_crc(app, raw);
  s.log = define_log(app, raw);
  return s;
}

// Checked in a fixed order; PortsCommand at the end is reached when ports was the subcommand
// given, since exactly one is required.
Command command(const Subcommands& s, const Raw& raw) {
  if (s.map->parsed()) {
    if (raw.device.empty()) throw UsageError{"DEVICE is empty"};
    // kPortNumber has already made sure the port is a COM number, so .number is set and the device
    // is empty.
    return MapCommand{port_ref(raw).number, raw.device};
  }
  if (s.unmap->parsed()) return UnmapCommand{port_ref(raw).number};
  if (s.send->parsed()) return send_command(raw, *s.send);
  if (s.ask->parsed()) return ask_command(raw, *s.ask);
  if (s.listen->parsed()) return listen_command(raw, *s.listen);
  if (s.term->parsed()) return term_command(raw, *s.term);
  if (s.virt->parsed()) return VirtualCommand{port_ref(raw).number};
  // The form name needs no lookup here: its check allowed only names from crc_form_names.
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

// A device path wins; otherwise COM and the number, so "com03" is named "COM3".
std::string PortRef::name() const {
  return device.empty() ? "COM" + std::to_string(number) : device;
}

std::optional<PortRef> parse_port(const std::string& text) {
  // Any slash makes the text a path, made absolute against the working directory and normalised,
  // so "./ttyUSB0" run in /dev gives "/dev/ttyUSB0"; whether the path exists is not checked.
  if (text.find('/') != std::string::npos) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(text, ec);
    if (ec) return std::nullopt;
    return PortRef{0, absolute.lexically_normal().string()};
  }
  std::string digits = text;
  // Only "COM" or "com" is stripped, not mixed case, and only with something behind it; a bare
  // "COM" stays as it is and fails the digit check.
  if (digits.size() > 3 && (digits.compare(0, 3, "COM") == 0 || digits.compare(0, 3, "com") == 0)) {
    digits = digits.substr(3);
  }
  // At most six digits keeps std::stoi within int; leading zeros are allowed.
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int n = std::stoi(digits);  // decimal: "010" is COM10
  // Only 1 to 200, so "0" and "201" are refused.
  if (n < 1 || n > 200) return std::nullopt;
  return PortRef{n, ""};
}

// At 9600 baud 8N1 a character is 1+8+0+1 = 10 bits, so four characters are 40 × 1,000,000 / 9600
// = 4166 µs after integer division.
std::chrono::microseconds character_time(const LineSettings& line, int characters) {
  // Start bit, data bits, parity bit, stop bits (1.5 counted as 2).
  const int bits = 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) +
                   (line.stop == StopBits::One ? 1 : 2);
  // The int64 keeps bits × characters × 1,000,000 from overflowing int.
  return std::chrono::microseconds(std::int64_t(bits) * characters * 1'000'000 / line.baud);
}

// Four characters rounded up to whole ms, at least 20: 9600 8N1 gives 4166 µs, 5 ms, so the floor
// of 20 ms applies; 110 baud 8N1 gives 363,636 µs, which is 364 ms.
std::chrono::milliseconds default_idle(const LineSettings& line) {
  return std::max(std::chrono::milliseconds(20),
                  std::chrono::ceil<std::chrono::milliseconds>(character_time(line, 4)));
}

// Baud, data bits, parity letter and stop bits, as in "9600 8N1" or "9600 8N1.5".
std::string describe(const LineSettings& line) {
  const char* stop = line.stop == StopBits::Two ? "2" : line.stop == StopBits::One ? "1" : "1.5";
  return std::to_string(line.baud) + " " + std::to_string(line.data_bits) + line.parity + stop;
}

Parsed parse_arguments(int argc, const char* const* argv) {
  CLI::App app{"Serial ports by COM number, through the Serlink library.", "serlink"};
  // Exactly one subcommand: a bare "serlink" is a parse error.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("serlink ") + SERLINK_VERSION);
  Raw raw;
  const Subcommands subcommands = define(app, raw);
  app.footer("Run serlink SUBCOMMAND --help for its options, man serlink for the manual.");

  Parsed result;
  try {
    app.parse(argc, argv);
    // command() may still throw UsageError for values CLI11 accepted: hex text, --until, --escape,
    // --date or an empty DEVICE.
    result.command = command(subcommands, raw);
  } catch (const CLI::Success& e) {  // --help, --version
    std::ostringstream out, err;
    result.exit_code = app.exit(e, out, err);
    result.output = out.str();
  } catch (const CLI::ParseError& e) {
    // Every parse error gets kExitUsage in place of CLI11's own code, with its message flattened
    // by usage_error.
    result.exit_code = kExitUsage;
    result.error = usage_error(app, e.what());
  } catch (const UsageError& e) {
    result.exit_code = kExitUsage;
    result.error = usage_error(app, e.message);
  }
  return result;
}

}  // namespace serlink_tool
