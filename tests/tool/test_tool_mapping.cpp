// SPDX-License-Identifier: MIT
// serlink ports, map and unmap as processes: a fake system tree (SERLINK_SYSTEM_ROOT) with UARTs,
// USB adapters and processes holding them, and a scratch prefix whose dosdevices entries the
// tool lists, makes and removes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_system.h"
#include "pty_fixture.h"
#include "tool_process.h"

using serlink_test::Prefix;
using serlink_test::VirtualPort;
using serlink_tool_test::FakeSystem;
using serlink_tool_test::kFtdiById;
using serlink_tool_test::kProlificById;
using serlink_tool_test::run_tool;
using serlink_tool_test::ToolResult;
namespace fs = std::filesystem;

namespace {

class ToolMapping : public ::testing::Test {
 protected:
  // The sample machine gives the UARTs, USB adapters and the console that the expected listings
  // below spell out.
  void SetUp() override { fake_.add_sample_machine(); }
  // Passing the fake system's environment makes the tool look at the fake tree instead of the
  // machine running the test.
  ToolResult tool(const std::vector<std::string>& args) { return run_tool(args, {fake_.env()}); }
  // read_symlink gives the link's text, not its resolved target, so a by-id name stays visible.
  fs::path target_of(int port) const { return fs::read_symlink(prefix_.com_link(port)); }

  Prefix prefix_;
  FakeSystem fake_;
};

TEST_F(ToolMapping, PortsListsEveryComNumberThenTheDevicesNoneNames) {
  prefix_.map(1, "/dev/serial/by-id/" + kFtdiById);
  prefix_.map(2, "/dev/pts/7");
  prefix_.map(5, "/dev/ttyUSB9");
  prefix_.map(6, "/etc/notes");
  prefix_.map(9, "/dev/ttyACM0");
  // Going by the expected lines, a holder added with true is shown as "in use by", and one added
  // with false as "open in".
  fake_.add_holder(4711, "logger", 3, "/dev/ttyUSB0", true);
  fake_.add_holder(815, "cat", 0, "/dev/ttyS3", false);
  // /dev/pts/3 is named by no COM number and is no serial device, so it appears nowhere in the
  // listing.
  fake_.add_holder(815, "cat", 1, "/dev/pts/3", false);

  const ToolResult r = tool({"ports"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // COM3 would be /dev/ttyS2, which does not exist; COM4 and COM11 are /dev/ttyS3 and
  // /dev/ttyS10 for want of an entry; /dev/ttyS1 has no UART; ttyS0 and ttyS4 are no COM1 and
  // COM5, whose entries name other devices.
  EXPECT_EQ(r.out,
            "COM1    /dev/ttyUSB0  ftdi_sio, USB 0403:6001, serial A50285BI, by-id " + kFtdiById +
                "  in use by logger (pid 4711)\n"
                "COM2    /dev/pts/7    pseudo-terminal  free\n"
                "COM4    /dev/ttyS3    serial8250, UART 16550A  open in cat (pid 815)\n"
                "COM5    /dev/ttyUSB9  missing\n"
                "COM6    /etc/notes    not a terminal device\n"
                "COM9    /dev/ttyACM0  cdc_acm, USB 2341:0043  free\n"
                "COM11   /dev/ttyS10   serial8250, UART 16450  free\n"
                "Not named by a COM number:\n"
                "        /dev/ttyS0    serial8250, UART 16550A  free\n"
                "        /dev/ttyS4    serial, UART 16550A  free\n"
                "        /dev/ttyUSB1  pl2303, USB 067b:2303, by-id " + kProlificById + "  free\n");
}

TEST_F(ToolMapping, PortsOnAnEmptySystemSaysHowToMapOne) {
  // The empty fake system has no devices, and the scratch prefix has no entries, so the listing
  // has nothing to show except the hint.
  FakeSystem empty;
  const ToolResult r = run_tool({"ports"}, {empty.env()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "No COM number names a device (serlink map N DEVICE makes one).\n");
}

// The library's prefix rule: an empty SERLINK_PREFIX counts as unset, leaving ~/.serlink.
TEST_F(ToolMapping, AnEmptyPrefixVariableMapsIntoDotSerlinkInTheHomeDirectory) {
  // HOME lies inside the scratch prefix, so the fallback under ~/.serlink never touches the real
  // home directory.
  const fs::path home = prefix_.dir() / "home";
  fs::create_directories(home);
  const ToolResult r = run_tool({"map", "3", "/dev/ttyUSB0"},
                                {fake_.env(), "SERLINK_PREFIX=", "HOME=" + home.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::read_symlink(home / ".serlink/dosdevices/com3"), "/dev/serial/by-id/" + kFtdiById);
  // The scratch prefix stays untouched, which shows that the empty variable was not used as a
  // path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix_.com_link(3))));
}

TEST_F(ToolMapping, MapPrefersTheByIdNameAndReplacesAnEarlierMapping) {
  ToolResult r = tool({"map", "3", "/dev/ttyUSB0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // For a device with a by-id name, the link holds that name, and the output adds the device path
  // in parentheses.
  EXPECT_EQ(r.out, "COM3 -> /dev/serial/by-id/" + kFtdiById + " (/dev/ttyUSB0)\n");
  EXPECT_EQ(target_of(3), "/dev/serial/by-id/" + kFtdiById);

  struct Case {
    const char* device;
    const char* target;
  };
  // These devices have no by-id name, so the link holds the path as given. Each case overwrites
  // the link left by the one before.
  for (const Case& c : {Case{"/dev/ttyACM0", "/dev/ttyACM0"}, Case{"/dev/pts/7", "/dev/pts/7"},
                        Case{"/dev/ttyS3", "/dev/ttyS3"}}) {
    r = tool({"map", "3", c.device});
    EXPECT_EQ(r.exit_code, 0) << c.device << ": " << r.err;
    EXPECT_EQ(r.out, "COM3 -> " + std::string(c.target) + "\n");
    EXPECT_EQ(target_of(3), c.target);
  }
  EXPECT_EQ(fs::directory_iterator(prefix_.dir() / "dosdevices")->path(), prefix_.com_link(3))
      << "no leftovers beside the entry";
}

TEST_F(ToolMapping, MapRefusesWhatIsNoSerialDeviceAndCreatesNothing) {
  const fs::path fresh = prefix_.dir() / "fresh";
  // These nodes exist in the fake tree, so they are refused for what they are, not because they
  // are missing.
  for (const char* node : {"/dev/tty", "/dev/console", "/dev/ptmx", "/dev/tty0", "/dev/pts/5"}) {
    fake_.add_file(node);
  }
  // /dev/ttyS5 is a link to /dev/tty, so the refusal depends on where a name leads and not on the
  // name itself.
  fake_.add_link("/dev/ttyS5", "/dev/tty");  // under another name
  // On pts/5 the message names bash, the member added with true, rather than vim. On pts/7 only
  // sshd is shown, so the message names sshd.
  fake_.add_session_member(300, "bash", 5, true);
  fake_.add_session_member(301, "vim", 5, false);
  fake_.add_session_member(302, "sshd", 7, false);  // pts/7: a member without its leader shown
  struct Case {
    const char* device;
    const char* err;
  };
  for (const Case& c : {Case{"/etc/notes", "serlink: /etc/notes is not a terminal device\n"},
                        Case{"/dev/ttyUSB9", "serlink: /dev/ttyUSB9 does not exist\n"},
                        Case{"/dev/ttyS1", "serlink: /dev/ttyS1 has no UART behind it\n"},
                        Case{"/dev/tty", "serlink: /dev/tty is a console, not a serial port\n"},
                        Case{"/dev/ttyS5", "serlink: /dev/ttyS5 is a console, not a serial port\n"},
                        Case{"/dev/console", "serlink: /dev/console is a console, not a serial port\n"},
                        Case{"/dev/tty0", "serlink: /dev/tty0 is a console, not a serial port\n"},
                        Case{"/dev/tty1", "serlink: /dev/tty1 is a console, not a serial port\n"},
                        Case{"/dev/ptmx", "serlink: /dev/ptmx is a console, not a serial port\n"},
                        Case{"/dev/pts/5", "serlink: /dev/pts/5 is the terminal of a session of bash "
                                           "(pid 300), not a serial port\n"},
                        Case{"/dev/pts/7", "serlink: /dev/pts/7 is the terminal of a session of sshd "
                                           "(pid 302), not a serial port\n"}}) {
    // Each refusal points at a prefix that does not exist yet. The final check shows that no
    // refusal created it.
    const ToolResult r = run_tool({"map", "1", c.device},
                                  {fake_.env(), "SERLINK_PREFIX=" + fresh.string()});
    EXPECT_EQ(r.exit_code, 1) << c.device;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(ToolMapping, PortsMarksTheSystemConsole) {
  // This file lists tty0 and ttyS0 as consoles. ttyS0 is COM1 for want of an entry and COM2 by
  // mapping, so both lines say "system console" instead of "free".
  fake_.add_file("/sys/class/tty/console/active", "tty0 ttyS0\n");
  prefix_.map(2, "/dev/ttyS0");
  const ToolResult r = tool({"ports"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = serlink_tool_test::lines(r.out);
  EXPECT_EQ(out[0], "COM1    /dev/ttyS0    serial8250, UART 16550A  system console") << r.out;
  EXPECT_EQ(out[1], "COM2    /dev/ttyS0    serial8250, UART 16550A  system console") << r.out;
  EXPECT_EQ(out[2], "COM4    /dev/ttyS3    serial8250, UART 16550A  free") << r.out;
}

TEST_F(ToolMapping, MapOfNothingAndAMapThatCannotBeMadeSayWhy) {
  // An empty DEVICE is a usage error: exit 2, with the message headed "serlink map:".
  ToolResult r = tool({"map", "45", ""});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "serlink map: DEVICE is empty\n");
  // /dev/null cannot hold a directory, so the entry cannot be made. The error gives the path and
  // the system's reason, and the exit code is 1.
  r = run_tool({"map", "3", "/dev/ttyUSB0"}, {fake_.env(), "SERLINK_PREFIX=/dev/null/prefix"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "serlink: cannot create /dev/null/prefix/dosdevices/com3: Not a directory\n");
}

TEST_F(ToolMapping, MapAndUnmapLeaveAnEntryThatIsNoLinkAlone) {
  // A regular file written where the com2 link would go stands for an entry that was made by hand.
  std::ofstream(prefix_.com_link(2)) << "by hand";
  const std::string err = "serlink: " + prefix_.com_link(2).string() + " is not a link; remove it yourself\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"map", "2", "/dev/ttyUSB0"}, {"unmap", "2"}}) {
    const ToolResult r = tool(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
  }
  // symlink_status does not follow links, so this proves the file was neither replaced nor
  // removed.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(prefix_.com_link(2))));
}

TEST_F(ToolMapping, UnmapRemovesTheEntryOnce) {
  prefix_.map(7, "/dev/ttyACM0");
  ToolResult r = tool({"unmap", "7"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "COM7 unmapped (was /dev/ttyACM0)\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix_.com_link(7))));
  r = tool({"unmap", "7"});
  EXPECT_EQ(r.exit_code, 1);
  // A second unmap is exit 1, and the message names the entry that is missing.
  EXPECT_EQ(r.err, "serlink: COM7 is not mapped (there is no " + prefix_.com_link(7).string() + ")\n");
}

TEST(ToolMappingPty, MappedPseudoTerminalCarriesASend) {
  Prefix prefix;
  // The virtual port's pseudo-terminal slave becomes the device for COM2, so a send through COM2
  // arrives at this port.
  VirtualPort far(prefix, 9);
  const ToolResult map = run_tool({"map", "2", far.slave_name()});
  ASSERT_EQ(map.exit_code, 0) << map.err;
  EXPECT_EQ(map.out, "COM2 -> " + far.slave_name() + "\n");
  const ToolResult send = run_tool({"send", "2", "--lf", "OK"});
  EXPECT_EQ(send.exit_code, 0) << send.err;
  // --lf adds a newline after the text, so three bytes arrive.
  EXPECT_EQ(far.receive(3), (std::vector<std::uint8_t>{'O', 'K', '\n'}));
}

}  // namespace
