// SPDX-License-Identifier: MIT
// serlink ask, send --deadline and the new ways of listen, as processes over pseudo-terminals
// with a scripted far end: answers at once, late, in pieces, never, after noise; grouping by
// gaps, lines, raw bytes; port arguments and --wait.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <regex>
#include <thread>

#include "bytes.h"
#include "pty_fixture.h"
#include "serlink.h"
#include "tool_process.h"

using serlink_test::Prefix;
using serlink_test::VirtualPort;
using serlink_tool_test::dumped_hex;
using serlink_tool_test::lines;
using serlink_tool_test::run_tool;
using serlink_tool_test::ToolProcess;
using serlink_tool_test::ToolResult;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The byte counts of the dump headings ("12:34:56.789  7 bytes"), in order.
std::vector<std::size_t> block_sizes(const std::string& out) {
  static const std::regex heading("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  (\\d+) bytes?$");
  std::vector<std::size_t> sizes;
  for (const std::string& line : lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) sizes.push_back(std::stoul(m[1].str()));
  }
  return sizes;
}

class ToolSession : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int p = 1; p <= 200; ++p) COM_Close(p);
  }
  Prefix prefix_;
};

// ---- ask ------------------------------------------------------------------------------------

struct Piece {
  std::chrono::milliseconds delay;  // before the piece goes out
  std::string bytes;
};

struct AskCase {
  const char* name;
  std::vector<std::string> args;  // behind "ask 1"
  std::string noise;              // on the line before the tool starts
  std::string request;            // what the far end must read
  std::vector<Piece> answer;      // the far end's answer, after the request
  int exit_code;
  std::string printed;            // the hex of the answer printed
  std::string err;                // stderr, whole
};

void PrintTo(const AskCase& c, std::ostream* os) { *os << c.name; }

class Ask : public ToolSession, public ::testing::WithParamInterface<AskCase> {};

TEST_P(Ask, PrintsTheAnswerToTheRequest) {
  const AskCase& c = GetParam();
  VirtualPort far(prefix_, 1);
  if (!c.noise.empty()) {
    termios raw{};  // no echo of the noise back to the far end before the tool sets the line up
    tcgetattr(far.slave(), &raw);
    cfmakeraw(&raw);
    tcsetattr(far.slave(), TCSANOW, &raw);
    far.send(bytes_of(c.noise));
  }
  std::vector<std::string> args{"ask", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ToolProcess tool(args);
  ASSERT_EQ(far.receive(c.request.size()), bytes_of(c.request));
  for (const Piece& p : c.answer) {
    std::this_thread::sleep_for(p.delay);
    far.send(bytes_of(p.bytes));
  }
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(dumped_hex(r.out), c.printed) << r.out;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(far.drain(), Bytes{}) << "the request went once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ask,
    ::testing::Values(
        AskCase{"AtOnce", {"--cr", "*IDN?"}, "", "*IDN?\r", {{0ms, "METER 1\r\n"}}, 0,
                "4D 45 54 45 52 20 31 0D 0A", ""},
        AskCase{"Late", {"--timeout", "3000", "V?"}, "", "V?", {{700ms, "12.5"}}, 0, "31 32 2E 35", ""},
        AskCase{"InPiecesUntilTheEndByte",
                {"--until", "0a", "R"}, "", "R",
                {{0ms, "AB"}, {150ms, "CD"}, {150ms, "E\nXY"}}, 0, "41 42 43 44 45 0A", ""},
        AskCase{"InPiecesByCount", {"--count", "4", "--hex", "05"}, "", "\x05",
                {{0ms, "\x02"}, {120ms, "\x10\x20"}, {120ms, "\x03\x99"}}, 0, "02 10 20 03", ""},
        AskCase{"InPiecesWithinALongGap", {"--idle", "800", "--timeout", "3000", "R"}, "", "R",
                {{0ms, "AB"}, {150ms, "CD"}}, 0, "41 42 43 44", ""},
        AskCase{"AGapEndsItByDefault", {"R"}, "", "R", {{0ms, "AB"}, {400ms, "CD"}}, 0, "41 42", ""},
        AskCase{"Never", {"--timeout", "300", "--cr", "PING"}, "", "PING\r", {}, 1, "",
                "serlink: COM1: no answer within 300 ms\n"},
        AskCase{"StopsBeforeTheEndByte", {"--timeout", "400", "--until", "03", "R"}, "", "R",
                {{0ms, "\x02OK"}}, 1, "02 4F 4B",
                "serlink: COM1: the answer stopped after 3 bytes, before its end byte 03\n"},
        AskCase{"NoiseBeforeIsNoAnswer", {"--until", "0d", "Q"}, "garbage\r\x7F\xFF", "Q",
                {{0ms, "OK\r"}}, 0, "4F 4B 0D", ""}));

TEST_F(ToolSession, AskRawPrintsTheAnswerBytesAlone) {
  VirtualPort far(prefix_, 1);
  ToolProcess tool({"ask", "1", "--raw", "--count", "4", "--hex", "00"});
  ASSERT_EQ(far.receive(1), Bytes{0});
  far.send({0x00, 0xFF, '\n', 'x', 'y'});
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("\x00\xFF\nx", 4));
}

// A far end that never reads: the library's write time-out would be 500 ms a byte.
TEST_F(ToolSession, SendAndAskGiveUpAtTheDeadline) {
  for (const char* command : {"send", "ask"}) {
    VirtualPort far(prefix_, 1);
    const auto start = std::chrono::steady_clock::now();
    const ToolResult r = run_tool({command, "1", "--deadline", "2", std::string(60000, 'A')});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s) << command;
    EXPECT_LT(took, 10s) << command;
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("serlink: COM1: the deadline passed with \\d+ of 60000 bytes sent\n")))
        << r.err;
  }
  // Within the deadline everything goes, in steps the deadline allows.
  VirtualPort far(prefix_, 2);
  ToolProcess tool({"send", "2", "--deadline", "20", std::string(3000, 'B')});
  EXPECT_EQ(far.receive(3000, 15s), Bytes(3000, 'B'));
  EXPECT_EQ(tool.finish().exit_code, 0);
}

// ---- port arguments and --wait ----------------------------------------------------------------

TEST_F(ToolSession, PortsByDecimalNumberComNameOrDevicePath) {
  struct Case {
    const char* arg;
    int mapped;
  };
  for (const Case& c : {Case{"010", 10}, Case{"08", 8}, Case{"COM3", 3}, Case{"com12", 12}}) {
    VirtualPort far(prefix_, c.mapped);
    const ToolResult r = run_tool({"send", c.arg, "x"});
    EXPECT_EQ(r.exit_code, 0) << c.arg << ": " << r.err;
    EXPECT_EQ(far.receive(1), Bytes{'x'}) << c.arg;
    fs::remove(prefix_.com_link(c.mapped));  // its pseudo-terminal's number comes round again
  }
  // A device path no COM number names: opened through a private prefix, which is gone after.
  serlink_test::PtyPair device;
  const ToolResult r = run_tool({"send", device.slave_name(), "--log", "path"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(device.receive(4), bytes_of("path"));
  EXPECT_FALSE(fs::exists(prefix_.com_link(200))) << "the user's prefix is left alone";
  const ToolResult log = run_tool({"log", device.slave_name()});
  EXPECT_EQ(log.out, "[COM WRITE] [STATUS OK]  [70][61][74][68]\r\n") << "logged as COM200";
  // One that a COM number names is that port, for the log as well.
  prefix_.map(7, device.slave_name());
  EXPECT_EQ(run_tool({"send", device.slave_name(), "--log", "Z"}).exit_code, 0);
  EXPECT_EQ(run_tool({"log", "7"}).out, "[COM WRITE] [STATUS OK]  [5A]\r\n");
  EXPECT_EQ(run_tool({"send", "/dev/serlink-none", "x"}).err,
            "serlink: /dev/serlink-none does not exist\n");
}

TEST_F(ToolSession, WaitOpensADeviceThatAppearsInTime) {
  const std::string gone = (prefix_.dir() / "gone").string();
  prefix_.map(4, gone);  // never the machine's own /dev/ttyS3
  prefix_.map(5, gone);
  ToolProcess tool({"send", "4", "--wait", "10", "late"});
  std::this_thread::sleep_for(500ms);
  VirtualPort far(prefix_, 4);
  EXPECT_EQ(far.receive(4), bytes_of("late"));
  EXPECT_EQ(tool.finish().exit_code, 0);

  const auto start = std::chrono::steady_clock::now();
  const ToolResult r = run_tool({"send", "5", "--wait", "0.6", "x"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "serlink: COM5: " + gone + " does not exist\n");
}

// ---- listen -----------------------------------------------------------------------------------

constexpr const char* kBanner = "; Ctrl-C ends.\n";

// Sends each piece with a pause before it, then ends listen and gives what it printed.
ToolResult listen_to(const Prefix& prefix, const std::vector<std::string>& options,
                     const std::vector<Piece>& pieces) {
  VirtualPort far(prefix, 1);
  std::vector<std::string> args{"listen", "1"};
  args.insert(args.end(), options.begin(), options.end());
  ToolProcess tool(args);
  EXPECT_TRUE(tool.wait_for_error(kBanner));
  for (const Piece& p : pieces) {
    std::this_thread::sleep_for(p.delay);
    far.send(bytes_of(p.bytes));
  }
  std::this_thread::sleep_for(300ms);
  tool.signal(SIGINT);
  return tool.finish();
}

TEST_F(ToolSession, ListenGroupsBytesThatCameWithoutAGap) {
  // A line byte by byte, as a slow line delivers it, is one block; a pause starts the next. At
  // 300 baud four characters take 133 ms, the gap that ends a block unless --idle says otherwise.
  std::vector<Piece> slow;
  for (const char ch : std::string("0123456789")) slow.push_back({5ms, std::string(1, ch)});
  slow.push_back({700ms, "AB"});
  const ToolResult r = listen_to(prefix_, {"--baud", "300"}, slow);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(block_sizes(r.out), (std::vector<std::size_t>{10, 2})) << r.out;
  EXPECT_EQ(r.err, "Listening on COM1 at 300 8N1; Ctrl-C ends.\n");

  const ToolResult split = listen_to(prefix_, {"--idle", "1"}, {{0ms, "A"}, {100ms, "B"}});
  EXPECT_EQ(block_sizes(split.out), (std::vector<std::size_t>{1, 1})) << split.out;
}

TEST_F(ToolSession, ListenLinesPrintsOneLinePerReceivedLine) {
  const ToolResult r = listen_to(
      prefix_, {"--lines"},
      {{0ms, "TEMP 21.5\r\nHUM"}, {50ms, " 40\r\n"}, {50ms, "A\rB\n\nbin \x01\x7F\r\n"}, {50ms, "tail"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> texts;
  const std::regex stamped("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  (.*)$");
  for (const std::string& line : lines(r.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    texts.push_back(m[1].str());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"TEMP 21.5", "HUM 40", "A", "B", "", "bin \\x01\\x7F",
                                             "tail"}));
}

TEST_F(ToolSession, ListenRawPassesTheBytesUntouched) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const ToolResult r = listen_to(prefix_, {"--raw", "--count", "256"}, {{0ms, all}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, all);
}

TEST_F(ToolSession, ListenReconnectGoesOnAfterTheDeviceCameBack) {
  auto far = std::make_unique<VirtualPort>(prefix_, 1);
  ToolProcess tool({"listen", "1", "--reconnect", "--raw"});
  ASSERT_TRUE(tool.wait_for_error(kBanner));
  far->send(bytes_of("before "));
  ASSERT_TRUE(tool.wait_for_output("before "));
  far.reset();  // unplugged
  ASSERT_TRUE(tool.wait_for_error("COM1: the device went away; waiting for it to come back\n"))
      << tool.err();
  far = std::make_unique<VirtualPort>(prefix_, 1);  // plugged in again
  ASSERT_TRUE(tool.wait_for_error("COM1: open again\n")) << tool.err();
  far->send(bytes_of("after"));
  ASSERT_TRUE(tool.wait_for_output("before after")) << tool.out();
  tool.signal(SIGTERM);
  EXPECT_EQ(tool.finish().exit_code, 0);
}

}  // namespace
