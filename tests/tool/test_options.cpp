// SPDX-License-Identifier: MIT
// The command line into values, without running anything: every subcommand's values, defaults
// and usage errors.
#include <gtest/gtest.h>

#include <ostream>

#include "options.h"

using namespace serlink_tool;

namespace {

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "serlink");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_arguments(static_cast<int>(argv.size()), argv.data());
}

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
    const LineSettings line = std::holds_alternative<SendCommand>(*p.command)
                                  ? std::get<SendCommand>(*p.command).line
                                  : std::get<ListenCommand>(*p.command).line;
    EXPECT_EQ(describe(line), c.line);
    EXPECT_EQ(line.read_timeout_ms, c.read_timeout_ms);
  }
}

TEST(Options, SendTakesThePortDataAndTheAcknowledgeSwitch) {
  const auto plain = command_of<SendCommand>({"send", "3", "HI"});
  EXPECT_EQ(plain.port, 3);
  EXPECT_EQ(plain.bytes, (Bytes{'H', 'I'}));
  EXPECT_FALSE(plain.ack);
  const auto ack = command_of<SendCommand>({"send", "200", "--ack", "x"});
  EXPECT_EQ(ack.port, 200);
  EXPECT_TRUE(ack.ack);
}

struct DataCase {
  std::vector<std::string> args;
  Bytes want;
};

// Cases are named by their arguments in test listings.
void print_args(const std::vector<std::string>& args, std::ostream* os) {
  for (const auto& a : args) *os << a << ' ';
}

void PrintTo(const DataCase& c, std::ostream* os) { print_args(c.args, os); }

class SendData : public ::testing::TestWithParam<DataCase> {};

TEST_P(SendData, LineEndsFollowTheTextOrHexBytes) {
  std::vector<std::string> args{"send", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(command_of<SendCommand>(args).bytes, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendData,
    ::testing::Values(DataCase{{"AB"}, {'A', 'B'}}, DataCase{{"--cr", "AB"}, {'A', 'B', '\r'}},
                      DataCase{{"--lf", "AB"}, {'A', 'B', '\n'}},
                      DataCase{{"--lf", "--cr", "AB"}, {'A', 'B', '\r', '\n'}},
                      DataCase{{"--lf", ""}, {'\n'}},
                      DataCase{{"--hex", "00 11 13 FF"}, {0x00, 0x11, 0x13, 0xFF}},
                      DataCase{{"--hex", "0a0D", "--cr"}, {0x0A, 0x0D, '\r'}},
                      DataCase{{"--", "-x"}, {'-', 'x'}}));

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
  EXPECT_EQ(log.port, 12);
  EXPECT_EQ(log.date, std::chrono::year_month_day(std::chrono::year(2002) / 3 / 5));
  EXPECT_TRUE(log.follow);
  EXPECT_FALSE(command_of<LogCommand>({"log", "1"}).date);
}

struct UsageCase {
  std::vector<std::string> args;
  const char* error;  // the line's start
};

void PrintTo(const UsageCase& c, std::ostream* os) { print_args(c.args, os); }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, GiveExitCode2AndOneLineNamingTheCause) {
  const Parsed p = parse(GetParam().args);
  EXPECT_FALSE(p.command);
  EXPECT_EQ(p.exit_code, kExitUsage);
  EXPECT_EQ(p.error.rfind(GetParam().error, 0), 0u) << p.error;
  EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
  EXPECT_TRUE(p.output.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    ::testing::Values(
        UsageCase{{}, "serlink: A subcommand is required"},
        UsageCase{{"frobnicate"}, "serlink: "},
        UsageCase{{"send", "1"}, "serlink send: DATA is required"},
        UsageCase{{"send", "0", "x"}, "serlink send: N: Value 0 not in range 1 to 200"},
        UsageCase{{"send", "201", "x"}, "serlink send: N: Value 201 not in range 1 to 200"},
        UsageCase{{"send", "COM1", "x"}, "serlink send: "},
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
        UsageCase{{"virtual", "0"}, "serlink virtual: N: Value 0 not in range 1 to 200"},
        UsageCase{{"crc", "crc64", "x"}, "serlink crc: FORM: crc64 not in"},
        UsageCase{{"log", "1", "--date", "20020230"}, "serlink log: --date: \"20020230\" is not a date"},
        UsageCase{{"log", "1", "--date", "2002035"}, "serlink log: --date: \"2002035\" is not a date"},
        UsageCase{{"ports", "1"}, "serlink ports: The following argument was not expected: 1"}));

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
