// SPDX-License-Identifier: MIT
// The command line into values, without running anything: every subcommand's values, defaults
// and usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "options.h"

using namespace serlink_tool;

namespace {

// The program name is put in front as argv[0]; the pointers point into args, which outlives the
// parse_arguments call.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "serlink");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_arguments(static_cast<int>(argv.size()), argv.data());
}

// A usage error or another subcommand fails the test but still returns a default T, so the
// caller's checks run on instead of hitting a bad variant access.
template <typename T>
T command_of(const std::vector<std::string>& args) {
  const Parsed p = parse(args);
  EXPECT_TRUE(p.error.empty()) << p.error;
  if (!p.command || !std::holds_alternative<T>(*p.command)) {
    ADD_FAILURE() << "not the expected subcommand";
    return T{};
  }
  return std::get<T>(*p.command);
}

using Bytes = std::vector<std::uint8_t>;

// describe writes the baud, then data bits, parity letter and stop bits, e.g. "115200 7E1.5"; a
// lower-case parity "e" comes out as "E", and --timeout 0 is kept as 0 ms.
TEST(Options, LineSettingsDefaultTo9600_8N1AndAOneSecondReadTimeout) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
    int read_timeout_ms;
  };
  for (const Case& c :
       {Case{{"send", "3", "x"}, "9600 8N1", 1000}, Case{{"listen", "3"}, "9600 8N1", 1000},
        Case{{"send", "3", "--baud", "115200", "--data-bits", "7", "--parity", "e", "--stop",
              "1.5", "--timeout", "250", "x"},
             "115200 7E1.5", 250},
        Case{{"listen", "3", "--parity", "M", "--stop", "2", "--data-bits", "5", "--baud", "110",
              "--timeout", "0"},
             "110 5M2", 0}}) {
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.command) << p.error;
    // Only send and listen occur among the cases, so anything that is not a SendCommand is a
    // ListenCommand.
    const LineSettings line = std::holds_alternative<SendCommand>(*p.command)
                                  ? std::get<SendCommand>(*p.command).line
                                  : std::get<ListenCommand>(*p.command).line;
    EXPECT_EQ(describe(line), c.line);
    EXPECT_EQ(line.read_timeout_ms, c.read_timeout_ms);
  }
}

// Without --ack the switch is off; 200 is the highest COM number accepted.
TEST(Options, SendTakesThePortDataAndTheAcknowledgeSwitch) {
  const auto plain = command_of<SendCommand>({"send", "3", "HI"});
  EXPECT_EQ(plain.port.number, 3);
  EXPECT_EQ(plain.bytes, (Bytes{'H', 'I'}));
  EXPECT_FALSE(plain.ack);
  const auto ack = command_of<SendCommand>({"send", "200", "--ack", "x"});
  EXPECT_EQ(ack.port.number, 200);
  EXPECT_TRUE(ack.ack);
}

struct DataCase {
  std::vector<std::string> args;
  Bytes want;
};

// Cases are named by their arguments in test listings.
void print_args(const std::vector<std::string>& args, std::ostream* os) {
  // Each argument is followed by a space, so a parameterised case is named by its command line.
  for (const auto& a : args) *os << a << ' ';
}

void PrintTo(const DataCase& c, std::ostream* os) { print_args(c.args, os); }

class SendData : public ::testing::TestWithParam<DataCase> {};

// Every case is run behind "send 1".
TEST_P(SendData, LineEndsFollowTheTextOrHexBytes) {
  std::vector<std::string> args{"send", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(command_of<SendCommand>(args).bytes, GetParam().want);
}

// --cr and --lf are added after the data, CR before LF whatever order they were given in; an empty
// text with --lf is a lone LF, hex bytes get the line end too, and "--" lets the data begin with a
// dash.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendData,
    ::testing::Values(DataCase{{"AB"}, {'A', 'B'}}, DataCase{{"--cr", "AB"}, {'A', 'B', '\r'}},
                      DataCase{{"--lf", "AB"}, {'A', 'B', '\n'}},
                      DataCase{{"--lf", "--cr", "AB"}, {'A', 'B', '\r', '\n'}},
                      DataCase{{"--lf", ""}, {'\n'}},
                      DataCase{{"--hex", "00 11 13 FF"}, {0x00, 0x11, 0x13, 0xFF}},
                      DataCase{{"--hex", "0a0D", "--cr"}, {0x0A, 0x0D, '\r'}},
                      DataCase{{"--", "-x"}, {'-', 'x'}}));

// count and duration stay empty unless given; --seconds 1.5 becomes 1500 ms, and line options mix
// in after them.
TEST(Options, ListenEndsByCountOrTimeOnlyWhenAsked) {
  const auto plain = command_of<ListenCommand>({"listen", "2"});
  EXPECT_FALSE(plain.count);
  EXPECT_FALSE(plain.duration);
  const auto both = command_of<ListenCommand>({"listen", "2", "--count", "5", "--seconds", "1.5",
                                               "--baud", "19200"});
  EXPECT_EQ(both.count, 5u);
  EXPECT_EQ(both.duration, std::chrono::milliseconds(1500));
  EXPECT_EQ(both.line.baud, 19200);
}

// ports takes no values, so only a clean parse is checked; --date takes YYYYMMDD, and without it
// the date stays empty.
TEST(Options, MapUnmapVirtualPortsCrcAndLog) {
  const auto map = command_of<MapCommand>({"map", "4", "/dev/ttyUSB0"});
  EXPECT_EQ(map.port, 4);
  EXPECT_EQ(map.device, "/dev/ttyUSB0");
  EXPECT_EQ(command_of<UnmapCommand>({"unmap", "4"}).port, 4);
  EXPECT_EQ(command_of<VirtualCommand>({"virtual", "7"}).port, 7);
  command_of<PortsCommand>({"ports"});
  const auto crc = command_of<CrcCommand>({"crc", "crc32bin", "--hex", "0102"});
  EXPECT_EQ(crc.form, "crc32bin");
  EXPECT_EQ(crc.data, (Bytes{1, 2}));
  const auto log = command_of<LogCommand>({"log", "12", "--date", "20020305", "--follow"});
  EXPECT_EQ(log.port.number, 12);
  EXPECT_EQ(log.date, std::chrono::year_month_day(std::chrono::year(2002) / 3 / 5));
  EXPECT_TRUE(log.follow);
  EXPECT_FALSE(command_of<LogCommand>({"log", "1"}).date);
}

// Leading zeros are decimal, so "08" is 8; COM may be all upper or all lower case; a device path
// has number 0 and is folded lexically, so "by-id/../by-id" becomes "by-id".
TEST(Options, PortsAreDecimalNumbersComNamesOrDevicePaths) {
  struct Case {
    const char* text;
    int number;
    const char* device;
  };
  for (const Case& c : {Case{"3", 3, ""}, Case{"010", 10, ""}, Case{"08", 8, ""}, Case{"200", 200, ""},
                        Case{"COM3", 3, ""}, Case{"com12", 12, ""}, Case{"COM010", 10, ""},
                        Case{"/dev/ttyUSB0", 0, "/dev/ttyUSB0"},
                        Case{"/dev/serial/by-id/../by-id/usb-X", 0, "/dev/serial/by-id/usb-X"}}) {
    const auto port = parse_port(c.text);
    ASSERT_TRUE(port) << c.text;
    EXPECT_EQ(port->number, c.number) << c.text;
    EXPECT_EQ(port->device, c.device) << c.text;
  }
  // Refused: numbers out of 1 to 200, any sign, a trailing space, an exponent, COM with no digits
  // or in mixed case, and a bare name that is not a path.
  for (const char* bad : {"", "0", "201", "-1", "+3", "3 ", "COM", "Com3", "COM-1", "1e2", "ttyUSB0"}) {
    EXPECT_FALSE(parse_port(bad)) << bad;
  }
  // Text with a slash but no leading one is still a device, made into an absolute path.
  const auto relative = parse_port("dev/x");
  ASSERT_TRUE(relative);
  EXPECT_TRUE(std::filesystem::path(relative->device).is_absolute());
}

// The defaults are no end byte, no count, no idle gap and a 1000 ms timeout; --deadline and --wait
// are seconds turned into milliseconds (2.5 gives 2500), and --wait and --log land in open.
TEST(Options, AskTakesTheRequestAndWhatEndsTheAnswer) {
  const auto plain = command_of<AskCommand>({"ask", "COM2", "--cr", "*IDN?"});
  EXPECT_EQ(plain.port.number, 2);
  EXPECT_EQ(plain.bytes, (Bytes{'*', 'I', 'D', 'N', '?', '\r'}));
  EXPECT_FALSE(plain.until);
  EXPECT_FALSE(plain.count);
  EXPECT_FALSE(plain.idle);
  EXPECT_EQ(plain.timeout, std::chrono::milliseconds(1000));
  const auto full = command_of<AskCommand>({"ask", "2", "--hex", "05", "--until", "03", "--count", "9",
                                           "--idle", "50", "--timeout", "300", "--raw",
                                           "--deadline", "2.5", "--wait", "1", "--log"});
  EXPECT_EQ(full.until, 0x03);
  EXPECT_EQ(full.count, 9u);
  EXPECT_EQ(full.idle, std::chrono::milliseconds(50));
  EXPECT_EQ(full.timeout, std::chrono::milliseconds(300));
  EXPECT_TRUE(full.raw);
  EXPECT_EQ(full.deadline, std::chrono::milliseconds(2500));
  EXPECT_EQ(full.open.wait, std::chrono::milliseconds(1000));
  EXPECT_TRUE(full.open.log);
}

// The defaults are enter CR, shown newline LF and escape 0x1D, Ctrl-]; --escape t is Ctrl-T, 't'
// 0x74 masked to 0x14.
TEST(Options, TermAndListenOptions) {
  const auto term = command_of<TermCommand>({"term", "/dev/ttyUSB0"});
  EXPECT_EQ(term.port.device, "/dev/ttyUSB0");
  EXPECT_EQ(term.enter, LineEnd::CR);
  EXPECT_EQ(term.newline, ShownNewline::LF);
  EXPECT_EQ(term.escape, 0x1D);
  EXPECT_FALSE(term.echo || term.hex || term.timestamps || term.reconnect);
  const auto set = command_of<TermCommand>({"term", "1", "--enter", "crlf", "--newline", "cr",
                                            "--echo", "--hex", "--timestamps", "--escape", "t",
                                            "--reconnect"});
  EXPECT_EQ(set.enter, LineEnd::CRLF);
  EXPECT_EQ(set.newline, ShownNewline::CR);
  EXPECT_EQ(set.escape, 0x14);
  EXPECT_TRUE(set.echo && set.hex && set.timestamps && set.reconnect);
  const auto listen = command_of<ListenCommand>({"listen", "1", "--lines", "--idle", "40", "--reconnect"});
  EXPECT_TRUE(listen.lines);
  EXPECT_EQ(listen.idle, std::chrono::milliseconds(40));
  EXPECT_TRUE(listen.reconnect);
}

// default_idle is the time of four characters, rounded up, with 20 ms at least: at 110 baud 8N1 40
// bits take 363.6 ms, giving 364; at 9600, 4.2 ms is raised to 20; at 1200 8E2, 48 bits take 40
// ms.
TEST(Options, TheDefaultGapIsFourCharactersAndNoLessThan20Ms) {
  LineSettings line;
  line.baud = 110;  // 11 bits a character at 8N2... here 8N1: 10 bits, 4 characters = 364 ms
  EXPECT_EQ(default_idle(line), std::chrono::milliseconds(364));
  line.baud = 9600;
  EXPECT_EQ(default_idle(line), std::chrono::milliseconds(20));
  line.baud = 1200;
  line.parity = 'E';
  line.stop = StopBits::Two;  // 12 bits: 48 bits at 1200 baud
  EXPECT_EQ(default_idle(line), std::chrono::milliseconds(40));
}

struct UsageCase {
  std::vector<std::string> args;
  const char* error;  // the line's start
};

void PrintTo(const UsageCase& c, std::ostream* os) { print_args(c.args, os); }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// The expected text is only the message's start (rfind at 0), the message must be one line, and
// nothing goes to stdout.
TEST_P(UsageErrors, GiveExitCode2AndOneLineNamingTheCause) {
  const Parsed p = parse(GetParam().args);
  EXPECT_FALSE(p.command);
  EXPECT_EQ(p.exit_code, kExitUsage);
  EXPECT_EQ(p.error.rfind(GetParam().error, 0), 0u) << p.error;
  EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
  EXPECT_TRUE(p.output.empty());
}

// Each message names the subcommand after "serlink"; for an unknown subcommand or option only that
// prefix is checked; --date must be eight digits of a real calendar day, so February 30 and a
// seven-digit date fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    ::testing::Values(
        UsageCase{{}, "serlink: A subcommand is required"},
        UsageCase{{"frobnicate"}, "serlink: "},
        UsageCase{{"send", "1"}, "serlink send: DATA is required"},
        UsageCase{{"send", "0", "x"}, "serlink send: PORT: \"0\" is not a COM number 1 to 200"},
        UsageCase{{"send", "201", "x"}, "serlink send: PORT: \"201\" is not a COM number 1 to 200"},
        UsageCase{{"send", "COM", "x"}, "serlink send: PORT: \"COM\" is not a COM number"},
        UsageCase{{"send", "COM0", "x"}, "serlink send: PORT: \"COM0\" is not a COM number"},
        UsageCase{{"send", "0x3", "x"}, "serlink send: PORT: \"0x3\" is not a COM number"},
        UsageCase{{"map", "/dev/ttyUSB0", "/dev/ttyUSB0"}, "serlink map: N: \"/dev/ttyUSB0\" is not a COM number"},
        UsageCase{{"map", "1", ""}, "serlink map: DEVICE is empty"},
        UsageCase{{"send", "1", "--deadline", "1", "x"}, "serlink send: --deadline: 1 is not a number of seconds of at least 1.5"},
        UsageCase{{"ask", "1", "--until", "0d0a", "x"}, "serlink ask: --until: \"0d0a\" is not one hex byte"},
        UsageCase{{"ask", "1", "--timeout", "0", "x"}, "serlink ask: --timeout: Value 0 not in range"},
        UsageCase{{"listen", "1", "--lines", "--raw"}, "serlink listen: --lines excludes --raw"},
        UsageCase{{"term", "1", "--enter", "crcr"}, "serlink term: --enter: crcr not in"},
        UsageCase{{"term", "1", "--escape", "1"}, "serlink term: --escape: \"1\" is not a control key"},
        UsageCase{{"send", "1", "--baud", "9601", "x"}, "serlink send: --baud: 9601 not in"},
        UsageCase{{"send", "1", "--parity", "X", "x"}, "serlink send: --parity: X not in"},
        UsageCase{{"send", "1", "--stop", "3", "x"}, "serlink send: --stop: 3 not in"},
        UsageCase{{"send", "1", "--data-bits", "9", "x"}, "serlink send: --data-bits: Value 9"},
        UsageCase{{"send", "1", "--timeout", "-1", "x"}, "serlink send: --timeout: Value -1"},
        UsageCase{{"send", "1", "--hex", "4"}, "serlink send: --hex: \"4\" is not hex bytes"},
        UsageCase{{"send", "1", "--hex", "4 8"}, "serlink send: --hex: \"4 8\" is not hex bytes"},
        UsageCase{{"send", "1", "--hex", "zz"}, "serlink send: --hex: \"zz\" is not hex bytes"},
        UsageCase{{"send", "1", "x", "y"}, "serlink send: The following argument was not expected: y"},
        UsageCase{{"send", "1", "--speed", "9600", "x"}, "serlink send: "},
        UsageCase{{"listen", "1", "--count", "0"}, "serlink listen: --count: 0 is not a number above 0"},
        UsageCase{{"listen", "1", "--seconds", "-2"}, "serlink listen: --seconds: -2 is not a number above 0"},
        UsageCase{{"map", "1"}, "serlink map: DEVICE is required"},
        UsageCase{{"unmap"}, "serlink unmap: N is required"},
        UsageCase{{"virtual", "0"}, "serlink virtual: N: \"0\" is not a COM number 1 to 200"},
        UsageCase{{"crc", "crc64", "x"}, "serlink crc: FORM: crc64 not in"},
        UsageCase{{"log", "1", "--date", "20020230"}, "serlink log: --date: \"20020230\" is not a date"},
        UsageCase{{"log", "1", "--date", "2002035"}, "serlink log: --date: \"2002035\" is not a date"},
        UsageCase{{"ports", "1"}, "serlink ports: The following argument was not expected: 1"}));

// --help at the top or after a subcommand, -h and --version all print to output, return no command
// and no error, and end with kExitDone.
TEST(Options, HelpAndVersionGoToStdoutWithExitCode0) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"send", "--help"}, {"crc", "-h"}, {"--version"}}) {
    const Parsed p = parse(args);
    EXPECT_FALSE(p.command);
    EXPECT_EQ(p.exit_code, kExitDone);
    EXPECT_TRUE(p.error.empty()) << p.error;
    EXPECT_FALSE(p.output.empty());
  }
  EXPECT_NE(parse({"listen", "--help"}).output.find("Usage: serlink listen"), std::string::npos);
}

}  // namespace
