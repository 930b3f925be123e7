// SPDX-License-Identifier: MIT
// serlink crc and log as processes, and what every subcommand does with --help and with a
// usage error.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>

#include "bytes.h"
#include "crc_forms.h"
#include "paths.h"
#include "pty_fixture.h"
#include "serlink.h"
#include "tool_process.h"

using serlink_test::Prefix;
using serlink_tool_test::run_tool;
using serlink_tool_test::ToolProcess;
using serlink_tool_test::ToolResult;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// ---- crc ------------------------------------------------------------------------------------

// The check bytes straight from the library's exports, behind data in a buffer of its own.
std::string library_check(const std::string& form, const Bytes& data) {
  using Make = void (*)(std::uint8_t*, std::int32_t);
  // Each form name maps to the library's maker and to how many check bytes that maker writes after
  // the data. The lambdas adapt the makers that take an unsigned length to the one pointer type,
  // so all six forms share a table.
  static const std::map<std::string, std::pair<Make, std::size_t>> kMakers = {
      {"bcc1", {Make_1Byte_BCC, 1}},
      {"bcc2", {Make_2Byte_BCC, 2}},
      {"crc16", {Make_CRC, 2}},
      {"crc16-cad", {[](std::uint8_t* b, std::int32_t n) { Make_CRC_CAD(b, std::uint32_t(n)); }, 2}},
      {"crc32", {[](std::uint8_t* b, std::int32_t n) { Make_CRC32(b, std::uint32_t(n)); }, 4}},
      {"crc32bin", {[](std::uint8_t* b, std::int32_t n) { Make_CRC32Bin(b, std::uint32_t(n)); }, 4}},
  };
  // Both table builders run before every computation, so the helper gives the same bytes whichever
  // test, or whichever form, calls it first.
  make_crc_table();
  make_crc32_table();
  // at() throws for a name missing from the table, so a form the tool offers without a maker here
  // fails the test loudly instead of being skipped.
  const auto& [make, n] = kMakers.at(form);
  // The copy gets eight filler bytes past the data, room for the longest check of four bytes. The
  // maker writes its check right after the data, and only those n bytes are read back, so the
  // filler never reaches the result.
  Bytes frame = data;
  frame.resize(data.size() + 8, 0xEE);
  make(frame.data(), static_cast<std::int32_t>(data.size()));
  return serlink_tool::hex_text({frame.data() + data.size(), n});
}

// The inputs are empty data, the nine digits, one zero byte, a short frame with control bytes, and
// 300 equal bytes, a length above what one byte can count. Every form the tool offers is checked
// in both hex and text input against the library itself.
TEST(ToolCrc, EveryFormGivesTheLibrarysCheckBytesForTextAndHexData) {
  const std::vector<Bytes> inputs = {
      {}, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, {0x00}, {0x02, 0x05, 'H', 'E', 'L', 'L', 'O'},
      Bytes(300, 0xA5)};
  for (const std::string& form : serlink_tool::crc_form_names()) {
    for (const Bytes& data : inputs) {
      const std::string want = library_check(form, data) + "\n";
      const ToolResult hex = run_tool({"crc", form, "--hex", serlink_tool::hex_text(data)});
      EXPECT_EQ(hex.exit_code, 0) << hex.err;
      EXPECT_EQ(hex.out, want) << form << " over " << data.size() << " bytes";
      // An argument string ends at its first zero byte, so data holding one, here only {0x00}, can
      // be given to the tool only as hex.
      if (std::find(data.begin(), data.end(), 0) != data.end()) continue;  // no NUL in argv
      const ToolResult text = run_tool({"crc", form, std::string(data.begin(), data.end())});
      EXPECT_EQ(text.out, want) << form << " over text of " << data.size() << " bytes";
    }
  }
}

// Fixed expected strings guard the byte order of each form, which a comparison against the library
// alone would not catch if both sides agreed on a wrong order.
TEST(ToolCrc, CheckValuesOver123456789InFrameOrder) {
  // CRC-16/XMODEM 0x31C3 high byte first, CRC-16/IBM-SDLC 0x906E low first, the zero-start
  // CRC-32 0x2DFD2D88 high first, with final XOR 0xD202D277 low first.
  struct Case {
    const char* form;
    const char* out;
  };
  for (const Case& c : {Case{"crc16", "31 C3\n"}, Case{"crc16-cad", "6E 90\n"},
                        Case{"crc32", "2D FD 2D 88\n"}, Case{"crc32bin", "77 D2 02 D2\n"},
                        Case{"bcc1", "31\n"}, Case{"bcc2", "31 DD\n"}}) {
    EXPECT_EQ(run_tool({"crc", c.form, "123456789"}).out, c.out) << c.form;
  }
}

// ---- log ------------------------------------------------------------------------------------

std::string read_all(const fs::path& p) {
  // The file is read in binary, so the CRLF line ends come back byte for byte and can be compared
  // with the tool's output.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ToolLog : public ::testing::Test {
 protected:
  // The path comes from the tool's own naming and date functions, so the test and the tool agree
  // on which file is today's.
  fs::path todays_log(int port) const {
    return serlink_tool::log_file(prefix_.dir(), port, serlink_tool::local_today());
  }
  // gtest builds a new fixture for each test, so every test gets a scratch prefix of its own.
  Prefix prefix_;
};

TEST_F(ToolLog, PrintsTodaysLogAsDebugFileWriteWroteIt) {
  // Ports of one, two and three digits check that the log file name is built right for each width.
  for (const int port : {1, 12, 123}) {
    const Bytes sent{'A', 'B'}, answer{0x06};
    // From the expected output, a second argument of 0 writes a COM WRITE line and 1 a COM READ
    // line. A third argument of 0 gives STATUS OK and 1 gives STATUS NG. Each byte is printed as
    // two hex digits in brackets.
    ASSERT_EQ(DebugFileWrite(port, 0, 0, sent.data(), 2), 0);
    ASSERT_EQ(DebugFileWrite(port, 1, 1, answer.data(), 1), 0);
    const ToolResult r = run_tool({"log", std::to_string(port)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[COM WRITE] [STATUS OK]  [41][42]\r\n[COM READ ] [STATUS NG]  [06]\r\n")
        << "COM" << port;
    // The output must also equal the file exactly, so the tool prints the log verbatim and adds
    // nothing.
    EXPECT_EQ(r.out, read_all(todays_log(port)));
  }
}

TEST_F(ToolLog, ReadsTheDayAskedForAndSaysWhenThereIsNoLog) {
  // The log is written by hand under the day's name, with the port padded to two digits. This
  // shows that --date picks the file by its name alone.
  const fs::path day = prefix_.dir() / "drive_c/RfDebug/CommDebug20020305_03.TXT";
  fs::create_directories(day.parent_path());
  std::ofstream(day, std::ios::binary) << "[COM WRITE] [STATUS OK]  [30]\r\n";
  ToolResult r = run_tool({"log", "3", "--date", "20020305"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[COM WRITE] [STATUS OK]  [30]\r\n");

  // A day with no file is exit 1, with nothing on stdout. The message gives the date with dashes
  // and the full path that was looked for.
  r = run_tool({"log", "3", "--date", "20020306"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "serlink: COM3 has no traffic log for 2002-03-06 (no " +
                       (prefix_.dir() / "drive_c/RfDebug/CommDebug20020306_03.TXT").string() + ")\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ToolLog, FollowPrintsEntriesAsTheyAreAppendedUntilCtrlC) {
  // The tool starts before any log exists, so --follow has to wait for the file to appear.
  ToolProcess tool({"log", "4", "--follow"});  // before the file exists
  const Bytes first{0x01}, second{0x02, 0x03};
  ASSERT_EQ(DebugFileWrite(4, 0, 0, first.data(), 1), 0);
  // Waiting for the first entry before writing the second makes the second one a real append to a
  // file the tool already has open.
  ASSERT_TRUE(tool.wait_for_output("[01]\r\n")) << tool.out();
  ASSERT_EQ(DebugFileWrite(4, 1, 0, second.data(), 2), 0);
  ASSERT_TRUE(tool.wait_for_output("[02][03]\r\n")) << tool.out();
  // Ctrl-C is the normal end of --follow, so the exit code must still be 0.
  tool.signal(SIGINT);
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, read_all(todays_log(4)));
}

// ---- help and usage errors of the program -----------------------------------------------------

TEST(ToolUsage, HelpForTheToolAndEverySubcommand) {
  // The empty string stands for the tool itself, with --help and no subcommand.
  for (const char* sub : {"", "ports", "map", "unmap", "send", "ask", "listen", "term", "virtual", "crc", "log"}) {
    std::vector<std::string> args;
    if (*sub != '\0') args.push_back(sub);
    args.push_back("--help");
    const ToolResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 0) << sub;
    EXPECT_EQ(r.err, "");
    // The trailing space keeps "Usage: serlink log" from matching some longer subcommand name.
    const std::string usage = *sub != '\0' ? std::string("Usage: serlink ") + sub + " " : "Usage: serlink ";
    EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
  }
}

// Every option a subcommand's help lists is in the manual page too.
TEST(ToolUsage, TheManualCoversEveryOptionOfTheHelp) {
  std::ifstream in(SERLINK_MANUAL);
  const std::string manual{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // If the manual is missing or empty, this stops the test with one clear failure instead of a
  // failed search for every option.
  ASSERT_FALSE(manual.empty());
  // This matches long options such as --hex or --date as they appear in a help text.
  const std::regex option("--[a-z][a-z-]*");
  for (const char* sub : {"ports", "map", "unmap", "send", "ask", "listen", "term", "virtual", "crc", "log"}) {
    const std::string help = run_tool({sub, "--help"}).out;
    EXPECT_NE(manual.find(std::string(".B serlink ") + sub), std::string::npos) << sub;
    for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) {
      std::string roff = it->str();
      // Roff writes a hyphen as a backslash and a hyphen. A backslash goes in before each hyphen,
      // and the search then steps two places past the pair. For example, "--hex" becomes
      // "\-\-hex": a hyphen is found at 0, then at 2, then none is found from 4.
      for (std::size_t at = 0; (at = roff.find('-', at)) != std::string::npos; at += 2) roff.insert(at, "\\");
      EXPECT_NE(manual.find(roff), std::string::npos) << sub << " " << it->str();
    }
  }
  // The escape menu's keys are in the help of term as well.
  const std::string term_help = run_tool({"term", "--help"}).out;
  // The escape menu's keys must appear in term's help as one line, in this order.
  EXPECT_NE(term_help.find("q quit, x hex view on/off, t time stamps on/off, h help"), std::string::npos)
      << term_help;
}

TEST(ToolUsage, UsageErrorsExit2WithOneLineAndTouchNoPort) {
  Prefix prefix;
  // A virtual port on COM1 lets the last check see any bytes that a rejected command might still
  // have sent.
  serlink_test::VirtualPort far(prefix, 1);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"nonsense"}, {"send", "1"}, {"send", "1", "--baud", "1234", "x"},
        {"send", "1", "--hex", "GG"}, {"listen", "1", "--count", "-1"}, {"crc", "md5", "x"},
        {"log", "1", "--date", "yesterday"}, {"map", "1", "/dev/null", "extra"}, {"--frobnicate"}}) {
    const ToolResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    // rfind from position 0 only tests whether the message begins with "serlink".
    EXPECT_EQ(r.err.rfind("serlink", 0), 0u) << r.err;
    // The only newline is the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // None of the rejected commands wrote to the port.
  EXPECT_EQ(far.drain(), Bytes{});
}

}  // namespace
