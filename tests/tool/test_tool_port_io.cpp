// SPDX-License-Identifier: MIT
// serlink send, listen and virtual as processes, over pseudo-terminals mapped in a scratch
// prefix: the bytes on the far end exactly, the acknowledge exchange, what listen prints, why a
// port did not open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <fstream>
#include <ostream>
#include <regex>

#include "bytes.h"
#include "pty_fixture.h"
#include "serlink.h"
#include "tool_process.h"

using serlink_test::line_speed;
using serlink_test::Prefix;
using serlink_test::VirtualPort;
using serlink_tool_test::dumped_hex;
using serlink_tool_test::lines;
using serlink_tool_test::run_tool;
using serlink_tool_test::ToolProcess;
using serlink_tool_test::ToolResult;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Reads the kernel's short command name for this test process from /proc/self/comm; the tool is
// expected to report a held device as in use by this name and this process's pid.
std::string program_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Opens COMn in this process, as another program holding or writing to the port would.
int open_here(int port) {
  // The tests treat a return of 1 from COM_Open as opened; the port then stays held by this
  // process until COM_Close.
  DCB_Clear(port);
  COM_Initialize(port, 9600, 8, 'N', 1, 1000);
  return COM_Open(port);
}

// Fixture with a scratch prefix; TearDown closes COM1 to COM200 so that a port opened in this
// process by one test cannot stay held into the next.
class ToolPorts : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int p = 1; p <= 200; ++p) COM_Close(p);
  }
  Prefix prefix_;
};

// ---- send -----------------------------------------------------------------------------------

struct SendCase {
  // Options and payload, placed after "send" "1".
  std::vector<std::string> args;
  // The exact bytes the far end must read, and nothing more.
  Bytes want;
};

// Lets gtest name a failing case by its arguments instead of dumping the struct's bytes.
void PrintTo(const SendCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class Send : public ToolPorts, public ::testing::WithParamInterface<SendCase> {};

// Each case runs "send 1" with the case's arguments appended, then requires a clean exit, empty
// stdout and stderr, and exactly the wanted bytes on the far end.
TEST_P(Send, FarEndGetsExactlyTheBytes) {
  VirtualPort far(prefix_, 1);
  std::vector<std::string> args{"send", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ToolResult r = run_tool(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Reads exactly the wanted count, then drains, so an extra byte such as an unrequested line end
  // fails the test.
  EXPECT_EQ(far.receive(GetParam().want.size()), GetParam().want);
  EXPECT_EQ(far.drain(), Bytes{}) << "nothing more";
}

// The 256 values 0x00 to 0xFF in order, so 00, FF and every control byte are covered.
Bytes all_byte_values() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// All 256 values as one hex text argument for --hex.
std::string all_byte_values_hex() { return serlink_tool::hex_text(all_byte_values()); }

// Cases: text with no line end added; --cr before --lf giving CR LF; a space kept inside one
// argument; empty text with --cr giving only CR; line settings options that leave the bytes
// unchanged; every byte value through --hex.
INSTANTIATE_TEST_SUITE_P(
    Cases, Send,
    ::testing::Values(SendCase{{"HELLO"}, {'H', 'E', 'L', 'L', 'O'}},
                      SendCase{{"--cr", "--lf", "HELLO"}, {'H', 'E', 'L', 'L', 'O', '\r', '\n'}},
                      SendCase{{"--lf", "a b"}, {'a', ' ', 'b', '\n'}},
                      SendCase{{"--cr", ""}, {'\r'}},
                      SendCase{{"--baud", "115200", "--parity", "O", "--data-bits", "7", "--stop",
                                "2", "--hex", "11 13 00 FF 0D"},
                               {0x11, 0x13, 0x00, 0xFF, 0x0D}},
                      SendCase{{"--hex", all_byte_values_hex()}, all_byte_values()}));

// The far end answers each frame it reads with the next byte of answers.
void answer_frames(const VirtualPort& far, const Bytes& frame, const Bytes& answers) {
  // For each answer byte, waits for one whole frame and replies with that byte, so n answers mean
  // the frame must arrive n times; a failed ASSERT returns only from this helper.
  for (std::uint8_t answer : answers) {
    ASSERT_EQ(far.receive(frame.size()), frame);
    far.send({answer});
  }
}

// The far end answers 0x15 first, which must make the tool resend, then 0x06, which must end it
// with success; the final drain proves there was no third send.
TEST_F(ToolPorts, SendAckSucceedsOnAckAndResendsAfterAnythingElse) {
  VirtualPort far(prefix_, 2);
  ToolProcess tool({"send", "2", "--ack", "--cr", "PING"});
  answer_frames(far, {'P', 'I', 'N', 'G', '\r'}, {0x15, 0x06});
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(far.drain(), Bytes{});
}

// With a 100 ms read time-out the tool must give up on its own; the 20 s bound only catches a
// hang. Without --cr the frame is the four bytes of PING.
TEST_F(ToolPorts, SendAckFailsWithoutAnAnswerWithinThreeReadTimeouts) {
  VirtualPort far(prefix_, 2);
  const auto start = std::chrono::steady_clock::now();
  const ToolResult r = run_tool({"send", "2", "--ack", "--timeout", "100", "PING"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "serlink: COM2: no acknowledge: no answer within the read time-out\n");
  EXPECT_EQ(far.drain(), (Bytes{'P', 'I', 'N', 'G'})) << "sent once: a time-out resends nothing";
}

// Three wrong answers in a row: the message must name 21, the third and last, not the earlier 15s.
TEST_F(ToolPorts, SendAckFailsAfterThreeWrongAnswersNamingTheLast) {
  VirtualPort far(prefix_, 2);
  ToolProcess tool({"send", "2", "--ack", "--hex", "02 41 03"});
  answer_frames(far, {0x02, 0x41, 0x03}, {0x15, 0x15, 0x21});
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "serlink: COM2: no acknowledge: the last answer was 21, not 06\n");
}

// ---- ports that do not open -----------------------------------------------------------------

TEST_F(ToolPorts, APortThatCannotOpenNamesTheCause) {
  // COM3 and COM4 both map to this pty; opening COM4 here leaves COM3's device held by this
  // process.
  VirtualPort held(prefix_, 3);
  prefix_.map(4, held.slave_name());  // the same device under a second number
  ASSERT_EQ(open_here(4), 1) << "this test holds the device";
  const std::string gone = (prefix_.dir() / "gone").string();
  // COM5 maps to a path that is never created, COM6 to a regular file, and COM7 to a free pty for
  // the refused-settings case.
  prefix_.map(5, gone);
  std::ofstream(prefix_.dir() / "file.txt") << "text";
  prefix_.map(6, (prefix_.dir() / "file.txt").string());
  VirtualPort free_port(prefix_, 7);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The expected holder, as in "serlink (pid 1234)", built from this process's own name and pid.
  const std::string self = program_name() + " (pid " + std::to_string(getpid()) + ")";
  const std::string file = (prefix_.dir() / "file.txt").string();
  // Each case must fail with exit 1, exactly the given stderr line and nothing on stdout; both
  // send and listen are checked against the held device.
  for (const Case& c : std::vector<Case>{
           {{"send", "3", "x"}, "serlink: COM3: " + held.slave_name() + " is in use by " + self},
           {{"listen", "3", "--seconds", "1"},
            "serlink: COM3: " + held.slave_name() + " is in use by " + self},
           {{"send", "5", "x"}, "serlink: COM5: " + gone + " does not exist"},
           {{"send", "6", "x"}, "serlink: COM6: " + file + " is not a terminal device"},
           {{"send", "7", "--stop", "1.5", "x"},
            "serlink: COM7: " + free_port.slave_name() + " refused the line settings 9600 8N1.5"},
       }) {
    const ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A port whose settings were refused must not have been written to.
  EXPECT_EQ(free_port.drain(), Bytes{}) << "refused settings send nothing";
}

// ---- listen ---------------------------------------------------------------------------------

constexpr const char* kBanner = "; Ctrl-C ends.\n";  // on stderr

// Waiting for the banner first means the port is open before any byte is sent, so nothing is lost.
TEST_F(ToolPorts, ListenPrintsWhatArrivesWithTimeStampsUntilTheCount) {
  VirtualPort far(prefix_, 1);
  ToolProcess tool({"listen", "1", "--count", "300", "--baud", "115200", "--stop", "2"});
  ASSERT_TRUE(tool.wait_for_error(kBanner)) << tool.err();
  EXPECT_EQ(line_speed(far.slave()), 115200u) << "the port is open with the settings";
  // The pty's master reads the same line settings, so CSTOPB set there shows the tool asked for
  // two stop bits.
  termios t{};
  tcgetattr(far.master(), &t);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);

  Bytes sent = all_byte_values();
  // 256 values followed by the first 44 again gives the 300 bytes of --count.
  sent.insert(sent.end(), sent.begin(), sent.begin() + 44);  // 300 bytes
  far.send(sent);
  // These two bytes lie past the count, so the dump equalling sent proves listen stopped after
  // exactly 300.
  far.send({'X', 'Y'});  // beyond the count: left unread
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Listening on COM1 at 115200 8N2; Ctrl-C ends.\n");
  const auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(dumped_hex(r.out), serlink_tool::hex_text(sent));
  // Heading lines look like "12:34:56.789  16 bytes", with "byte" allowed for a count of one.
  const std::regex heading("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  \\d+ bytes?$");
  std::size_t counted = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Lines starting with two spaces are hex rows, not headings.
    if (out[i].rfind("  ", 0) == 0) continue;
    EXPECT_TRUE(std::regex_match(out[i], heading)) << out[i];
    // The time stamp is 12 characters plus two spaces, so the count starts at offset 14; stoul
    // stops at the space after it.
    counted += std::stoul(out[i].substr(14));
  }
  EXPECT_EQ(counted, 300u);
}

TEST_F(ToolPorts, ListenShowsTextBesideTheHex) {
  VirtualPort far(prefix_, 1);
  ToolProcess tool({"listen", "1", "--count", "7"});
  ASSERT_TRUE(tool.wait_for_error(kBanner));
  far.send({'H', 'E', 'L', 'L', 'O', '\r', '\n'});
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0);
  // One 7-byte row: the hex, padding up to the text column, then the text with CR and LF shown as
  // \r and \n.
  EXPECT_NE(r.out.find("\n  48 45 4C 4C 4F 0D 0A                             HELLO\\r\\n\n"),
            std::string::npos)
      << r.out;
}

// The first run has no count and gets no data: it must end after 0.3 s with exit 0 and an empty
// stdout. The second expects 10 bytes in 1 s but gets 3, so it must fail yet still dump the 3 that
// came.
TEST_F(ToolPorts, ListenEndsAfterTheSecondsAndFailsWhenTheCountWasNotReached) {
  VirtualPort far(prefix_, 1);
  const auto start = std::chrono::steady_clock::now();
  const ToolResult quiet = run_tool({"listen", "1", "--seconds", "0.3"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "") << "the banner goes to stderr";

  ToolProcess tool({"listen", "1", "--seconds", "1", "--count", "10"});
  ASSERT_TRUE(tool.wait_for_error(kBanner));
  far.send({1, 2, 3});
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines(r.err).back(), "serlink: COM1: 3 of 10 bytes arrived in the time given");
  EXPECT_EQ(dumped_hex(r.out), "01 02 03");
}

// Waiting until the byte is printed makes sure the tool is past opening before SIGINT; opening the
// device here afterwards proves the tool released it.
TEST_F(ToolPorts, ListenEndsOnCtrlCAndReleasesThePort) {
  VirtualPort far(prefix_, 1);
  ToolProcess tool({"listen", "1"});
  ASSERT_TRUE(tool.wait_for_error(kBanner));
  far.send({'A'});
  ASSERT_TRUE(tool.wait_for_output("  41 "));
  tool.signal(SIGINT);
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(open_here(1), 1) << "the device is free again";
}

TEST_F(ToolPorts, ListenFailsWhenTheDeviceGoesAway) {
  VirtualPort far(prefix_, 1);
  ToolProcess tool({"listen", "1"});
  ASSERT_TRUE(tool.wait_for_error(kBanner));
  // Closing the master makes the device vanish under the running listen; the tool must fail with
  // exit 1 rather than wait.
  far.close_master();
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines(r.err).back(), "serlink: COM1: the device went away");
}

// ---- virtual --------------------------------------------------------------------------------

TEST_F(ToolPorts, VirtualPrintsWhatAProgramWritesAndRemovesItsMappingOnCtrlC) {
  // The tool creates the pty and the COM5 link itself; the first stdout line must name the link
  // and its target.
  ToolProcess tool({"virtual", "5"});
  ASSERT_TRUE(tool.wait_for_output("Ctrl-C ends.\n")) << tool.out();
  const auto entry = prefix_.com_link(5);
  ASSERT_TRUE(std::filesystem::is_symlink(entry));
  const std::string slave = std::filesystem::read_symlink(entry).string();
  EXPECT_EQ(lines(tool.out())[0], "COM5 is a virtual port: " + entry.string() + " -> " + slave);

  // This process plays the program using the port: it opens COM5 through the link, writes, and
  // closes; the tool must print the hex and the text, with 00 and FF shown as dots.
  ASSERT_EQ(open_here(5), 1);
  const Bytes frame{'H', 'I', '\r', '\n', 0x00, 0xFF};
  ASSERT_EQ(COM_Write(5, frame.data(), frame.size()), 1);
  COM_Close(5);
  ASSERT_TRUE(tool.wait_for_output("48 49 0D 0A 00 FF"));
  EXPECT_NE(tool.out().find("HI\\r\\n..\n"), std::string::npos) << tool.out();

  // On SIGINT the tool must remove the link it made.
  tool.signal(SIGINT);
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry)));
}

// A link to a live device is kept and refused with exit 1; a link to a missing path is replaced by
// one to a new /dev/pts entry, and SIGTERM ends that run with exit 0.
TEST_F(ToolPorts, VirtualKeepsAMappingThatNamesADeviceAndReplacesADanglingOne) {
  VirtualPort far(prefix_, 5);
  const ToolResult r = run_tool({"virtual", "5"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "serlink: " + prefix_.com_link(5).string() +
                       " is mapped already; remove it first (serlink unmap) or use that device\n");
  EXPECT_EQ(std::filesystem::read_symlink(prefix_.com_link(5)), far.slave_name());

  prefix_.map(6, (prefix_.dir() / "gone").string());
  ToolProcess tool({"virtual", "6"});
  ASSERT_TRUE(tool.wait_for_output("Ctrl-C ends.\n")) << tool.out();
  EXPECT_NE(std::filesystem::read_symlink(prefix_.com_link(6)).string().find("/dev/pts/"),
            std::string::npos);
  tool.signal(SIGTERM);
  EXPECT_EQ(tool.finish().exit_code, 0);
}

}  // namespace
