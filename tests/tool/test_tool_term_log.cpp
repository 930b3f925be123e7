// SPDX-License-Identifier: MIT
// serlink term through a pseudo-terminal as its own terminal (keys in, screen out) and through
// pipes; --log of every command that opens a port, read back with serlink log; log --follow
// across local midnight.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>

#include "paths.h"
#include "pty_fixture.h"
#include "serlink.h"
#include "tool_process.h"

using serlink_test::Prefix;
using serlink_test::VirtualPort;
using serlink_tool_test::lines;
using serlink_tool_test::run_tool;
using serlink_tool_test::Stdio;
using serlink_tool_test::TerminalProcess;
using serlink_tool_test::ToolProcess;
using serlink_tool_test::ToolResult;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The string's characters as bytes, unchanged.
Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Compares every flag word, all control characters and the output speed with what TerminalProcess
// recorded before start, proving term put the terminal back exactly.
void expect_settings_as_before(const TerminalProcess& term) {
  termios now{};
  ASSERT_EQ(tcgetattr(term.slave(), &now), 0);
  const termios& was = term.initial();
  EXPECT_EQ(now.c_iflag, was.c_iflag);
  EXPECT_EQ(now.c_oflag, was.c_oflag);
  EXPECT_EQ(now.c_cflag, was.c_cflag);
  EXPECT_EQ(now.c_lflag, was.c_lflag);
  EXPECT_EQ(std::memcmp(now.c_cc, was.c_cc, sizeof now.c_cc), 0);
  EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&was));
}

// The terminal in raw mode while term runs: keys reach it one by one, unechoed.
void expect_raw(const TerminalProcess& term) {
  termios now{};
  ASSERT_EQ(tcgetattr(term.slave(), &now), 0);
  // All three must be clear: no line editing, no local echo, and Ctrl-C not turned into a signal.
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

// Fixture with a scratch prefix; TearDown closes COM1 to COM200 so nothing opened here in one test
// stays held into the next.
class ToolTerm : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int p = 1; p <= 200; ++p) COM_Close(p);
  }
  Prefix prefix_;
};

// The banner term shows with the default line settings.
constexpr const char* kConnected = "[serlink] connected to COM1 at 9600 8N1; Ctrl-] then q quits";

TEST_F(ToolTerm, KeysGoOutArrivalsShowAndTheEscapeMenuSwitchesViews) {
  VirtualPort far(prefix_, 1);
  TerminalProcess term({"term", "1"});
  ASSERT_TRUE(term.wait_for_screen(kConnected)) << term.screen();
  expect_raw(term);

  // Enter goes out as a bare CR by default.
  term.type("AT\r");
  EXPECT_EQ(far.receive(3), bytes_of("AT\r"));
  far.send(bytes_of("OK\r\n"));
  // The received LF is shown as CR LF by default, so the device's "OK\r\n" appears as "OK\r\r\n".
  ASSERT_TRUE(term.wait_for_screen("OK\r\r\n")) << term.screen();

  // Ctrl-] (0x1D) is the default escape key; x after it turns the hex view on. Later searches
  // start at the screen's current end, so only new output counts.
  term.type("\x1dx");
  ASSERT_TRUE(term.wait_for_screen("[serlink] hex view on\r\n")) << term.screen();
  std::size_t from = term.screen().size();
  far.send(bytes_of("AB\n"));
  // In hex view each byte is followed by a space, and the line ends after the LF byte.
  ASSERT_TRUE(term.wait_for_screen("41 42 0A \r\n", from)) << term.screen();

  term.type("\x1dt");
  ASSERT_TRUE(term.wait_for_screen("[serlink] time stamps on\r\n")) << term.screen();
  from = term.screen().size();
  far.send(bytes_of("C"));
  ASSERT_TRUE(term.wait_for_screen(" 43 ", from)) << term.screen();
  // With time stamps on, the new output starts with a bracketed stamp before the hex.
  EXPECT_EQ(term.screen()[from], '[') << term.screen().substr(from);

  term.type("\x1dh");
  ASSERT_TRUE(term.wait_for_screen("q quit, x hex view on/off, t time stamps on/off")) << term.screen();
  // Escape twice sends one 0x1D to the device.
  term.type("\x1d\x1d");  // the escape key itself, sent
  EXPECT_EQ(far.receive(1), Bytes{0x1D});
  term.type("\x03");  // Ctrl-C is a key for the device, not a signal
  EXPECT_EQ(far.receive(1), Bytes{0x03});

  // q after the escape quits with exit 0; the drain proves no stray byte went out on the way.
  term.type("\x1dq");
  EXPECT_EQ(term.finish(), 0);
  expect_settings_as_before(term);
  EXPECT_EQ(far.drain(), Bytes{});
}

// keys are typed, far_gets must reach the device, device_sends is answered, screen_has must then
// appear, and quit ends the session.
struct TermCase {
  const char* name;
  std::vector<std::string> options;
  std::string keys, far_gets, device_sends, screen_has;
  const char* quit;
};

// Lets gtest name a failing case by its name field.
void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

class TermLineEnds : public ToolTerm, public ::testing::WithParamInterface<TermCase> {};

TEST_P(TermLineEnds, MapEnterAndReceivedLineEnds) {
  const TermCase& c = GetParam();
  VirtualPort far(prefix_, 1);
  std::vector<std::string> args{"term", "1"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  TerminalProcess term(args);
  ASSERT_TRUE(term.wait_for_screen("[serlink] connected")) << term.screen();
  // Only output after the banner is searched.
  const std::size_t from = term.screen().size();
  term.type(c.keys);
  EXPECT_EQ(far.receive(c.far_gets.size()), bytes_of(c.far_gets));
  far.send(bytes_of(c.device_sends));
  EXPECT_TRUE(term.wait_for_screen(c.screen_has, from)) << term.screen();
  term.type(c.quit);
  EXPECT_EQ(term.finish(), 0);
  expect_settings_as_before(term);
}

// Cases: the default Enter and LF mapping; --enter crlf; --enter lf with --echo, where the typed
// text shows locally though the device sends nothing; --newline cr, which maps a received CR to CR
// LF; --newline none, leaving bytes as they are; --escape t, where Ctrl-T (0x14) becomes the
// escape and 0x1D goes out as an ordinary key.
INSTANTIATE_TEST_SUITE_P(
    Cases, TermLineEnds,
    ::testing::Values(
        TermCase{"EnterSendsCr", {}, "ab\r", "ab\r", "x\ny", "x\r\ny", "\x1dq"},
        TermCase{"EnterSendsCrLf", {"--enter", "crlf"}, "a\r", "a\r\n", "z", "z", "\x1dq"},
        TermCase{"EnterSendsLfWithEcho", {"--enter", "lf", "--echo"}, "hi\r", "hi\n", "", "hi\r\n",
                 "\x1dq"},
        TermCase{"CrStartsALine", {"--newline", "cr"}, "k", "k", "A\rB", "A\r\nB", "\x1dq"},
        TermCase{"NothingMapped", {"--newline", "none"}, "k", "k", "A\nB\r", "A\nB\r", "\x1dq"},
        TermCase{"OtherEscapeKey", {"--escape", "t"}, "\x1d", "\x1d", "", "", "\x14q"}));

TEST_F(ToolTerm, StopSignalsAndAVanishingDeviceLeaveTheTerminalAsItWas) {
  // Started with them blocked, as a supervisor may start it: term takes them back.
  const std::vector<int> stops{SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  // Each signal gets a fresh device and term; term must end with exit 0 and restore the terminal,
  // and where() adds the process state to a failure message.
  for (const int sig : stops) {
    VirtualPort far(prefix_, 1);
    TerminalProcess term({"term", "1"}, stops);
    ASSERT_TRUE(term.wait_for_screen(kConnected)) << term.screen();
    term.signal(sig);
    EXPECT_EQ(term.finish(), 0) << strsignal(sig) << term.where();
    expect_settings_as_before(term);
  }
  auto far = std::make_unique<VirtualPort>(prefix_, 1);
  TerminalProcess term({"term", "1"});
  ASSERT_TRUE(term.wait_for_screen(kConnected)) << term.screen();
  // Destroying the VirtualPort makes the device vanish, which without --reconnect must end term
  // with exit 1.
  far.reset();
  EXPECT_EQ(term.finish(), 1);
  // Written after the settings are back: the terminal turns the line end into CR LF again.
  EXPECT_NE(term.screen().find("\r\nserlink: COM1: the device went away\r\n"), std::string::npos)
      << term.screen();
  expect_settings_as_before(term);
}

TEST_F(ToolTerm, ReconnectWaitsForTheDeviceAndGoesOn) {
  auto far = std::make_unique<VirtualPort>(prefix_, 1);
  TerminalProcess term({"term", "1", "--reconnect"});
  ASSERT_TRUE(term.wait_for_screen(kConnected)) << term.screen();
  far.reset();
  ASSERT_TRUE(term.wait_for_screen("[serlink] COM1: the device went away; waiting for it to come back"))
      << term.screen();
  // A new pty under the same COM number counts as the device coming back; the typed key must reach
  // it.
  far = std::make_unique<VirtualPort>(prefix_, 1);
  ASSERT_TRUE(term.wait_for_screen("[serlink] COM1: open again")) << term.screen();
  term.type("x");
  EXPECT_EQ(far->receive(1), Bytes{'x'});
  term.type("\x1dq");
  EXPECT_EQ(term.finish(), 0);
  expect_settings_as_before(term);
}

TEST_F(ToolTerm, InAPipeItSendsTheInputPrintsTheAnswersAndEndsAfterTheInput) {
  VirtualPort far(prefix_, 1);
  // With stdin a pipe, term reads the input text instead of keys; each LF in it goes out as the
  // default Enter, CR, so the two lines become 8 bytes.
  ToolProcess tool({"term", "1"}, {}, Stdio{std::string("one\ntwo\n"), ""});
  EXPECT_EQ(far.receive(8), bytes_of("one\rtwo\r"));
  far.send(bytes_of("1\r\n2\r\n"));
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // In a pipe the received bytes are printed unmapped and stderr gets the pipe banner; term ends
  // with exit 0 once the input is used up.
  EXPECT_EQ(r.out, "1\r\n2\r\n");
  EXPECT_EQ(r.err, "[serlink] connected to COM1 at 9600 8N1; the end of the input ends\n");
}

// ---- --log and log --follow -------------------------------------------------------------------

struct LogCase {
  std::vector<std::string> args;  // the port is 1
  std::string input;              // piped to term
  // What the device must read, and what it answers (empty for no answer).
  std::string far_gets, far_answers;
  // The expected log lines, without the CR that ends each.
  std::vector<std::string> logged;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.args[0]; }

class LogOption : public ToolTerm, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogOption, TrafficIsInThePortsLog) {
  const LogCase& c = GetParam();
  VirtualPort far(prefix_, 1);
  Stdio io;
  // Input is set only when a case has some, so other commands get /dev/null as stdin.
  if (!c.input.empty()) io.input = c.input;
  ToolProcess tool(c.args, {}, io);
  // listen only reads, so the test waits until its port is open before answering; the others write
  // first, and receive waits for that.
  if (c.args[0] == "listen") {
    ASSERT_TRUE(tool.wait_for_error("Ctrl-C ends."));
  }
  EXPECT_EQ(far.receive(c.far_gets.size()), bytes_of(c.far_gets));
  if (!c.far_answers.empty()) far.send(bytes_of(c.far_answers));
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const ToolResult log = run_tool({"log", "1"});
  EXPECT_EQ(log.exit_code, 0) << log.err;
  std::vector<std::string> want;
  // lines() splits on LF only, so the CR of each CR LF log line stays at the end.
  for (const std::string& line : c.logged) want.push_back(line + "\r");
  EXPECT_EQ(lines(log.out), want);
}

// One case for each command that opens a port; reads are labelled "READ " with a space so they
// line up with "WRITE", and term logs "x\r" as one write.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogOption,
    ::testing::Values(
        LogCase{{"send", "1", "--log", "AB"}, "", "AB", "", {"[COM WRITE] [STATUS OK]  [41][42]"}},
        LogCase{{"send", "1", "--log", "--ack", "F"}, "", "F", "\x06",
                {"[COM WRITE] [STATUS OK]  [46]", "[COM READ ] [STATUS OK]  [06]"}},
        LogCase{{"ask", "1", "--log", "--until", "0d", "Q"}, "", "Q", "OK\r",
                {"[COM WRITE] [STATUS OK]  [51]", "[COM READ ] [STATUS OK]  [4F][4B][0D]"}},
        LogCase{{"listen", "1", "--log", "--count", "2"}, "", "", "hi", {"[COM READ ] [STATUS OK]  [68][69]"}},
        LogCase{{"term", "1", "--log"}, "x\n", "x\r", "y",
                {"[COM WRITE] [STATUS OK]  [78][0D]", "[COM READ ] [STATUS OK]  [79]"}}));

// Without --log nothing is written, so "log 1" finds no log and fails with exit 1.
TEST_F(ToolTerm, WithoutLogNothingIsLogged) {
  VirtualPort far(prefix_, 1);
  EXPECT_EQ(run_tool({"send", "1", "AB"}).exit_code, 0);
  EXPECT_EQ(run_tool({"log", "1"}).exit_code, 1);
}

// A time zone in which local midnight comes `seconds` (whole seconds) from now, and when that is
// on the steady clock: the tool, the library and the test read one clock, the real one.
std::string zone_with_midnight_in(int seconds, std::chrono::steady_clock::time_point& midnight) {
  const auto now = std::chrono::system_clock::now();
  const auto steady = std::chrono::steady_clock::now();
  // Midnight falls on a whole second: the fraction of the current second is taken off the offset
  // below.
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  midnight = steady + (whole + std::chrono::seconds(seconds) - now);
  const long utc_of_day = static_cast<long>(whole.time_since_epoch().count() % 86400);
  // Local time is UTC plus shift, so shift must make UTC seconds of day plus seconds a multiple of
  // 86400; the double modulo keeps it in 0..86399. Example: utc_of_day 86000 and seconds 4 give
  // shift 396, and 86004 + 396 = 86400.
  const long shift = ((86400 - seconds - utc_of_day) % 86400 + 86400) % 86400;  // east of UTC
  char tz[32];
  // A POSIX TZ string with a zone name and a hh:mm:ss offset, where the minus means east of UTC;
  // 396 s is written "ZZZ-00:06:36".
  std::snprintf(tz, sizeof tz, "ZZZ-%02ld:%02ld:%02ld", shift / 3600, shift / 60 % 60, shift % 60);
  return tz;
}

// Binary mode, so the CR of each CR LF is kept.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ToolTerm, LogFollowMovesOnToTheNextDaysFileAtMidnight) {
  VirtualPort far(prefix_, 6);
  std::chrono::steady_clock::time_point midnight;
  const std::string tz = "TZ=" + zone_with_midnight_in(4, midnight);
  // follow starts before the first send, with the same TZ as each send so all see the same
  // midnight.
  ToolProcess follow({"log", "6", "--follow"}, {tz});
  ASSERT_EQ(run_tool({"send", "6", "--log", "A"}, {tz}).exit_code, 0);
  ASSERT_TRUE(follow.wait_for_output("[41]\r\n")) << follow.out();
  // If the first send ended after midnight, both lines would land in one day's file and the test
  // would prove nothing.
  ASSERT_LT(std::chrono::steady_clock::now(), midnight) << "too slow to test before midnight";
  // Half a second past midnight, so the second send belongs to the next local day.
  std::this_thread::sleep_until(midnight + 500ms);
  ASSERT_EQ(run_tool({"send", "6", "--log", "B"}, {tz}).exit_code, 0);
  ASSERT_TRUE(follow.wait_for_output("[42]\r\n")) << follow.out();
  follow.signal(SIGINT);
  const ToolResult r = follow.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[COM WRITE] [STATUS OK]  [41]\r\n[COM WRITE] [STATUS OK]  [42]\r\n");

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(prefix_.dir() / "drive_c/RfDebug")) files.push_back(e.path());
  // Sorted by name, the test expects the earlier day's file first.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u) << "one file a day";
  EXPECT_EQ(read_all(files[0]), "[COM WRITE] [STATUS OK]  [41]\r\n");
  EXPECT_EQ(read_all(files[1]), "[COM WRITE] [STATUS OK]  [42]\r\n");
}

}  // namespace
