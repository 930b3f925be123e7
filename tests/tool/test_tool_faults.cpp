// SPDX-License-Identifier: MIT
// The ways serlink used to end badly: a virtual port's mapping left behind when it was killed or
// its reader went away; a mapping that now names a session's terminal; stdout that takes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pty_fixture.h"
#include "serlink.h"
#include "tool_process.h"

using serlink_test::Prefix;
using serlink_test::PtyPair;
using serlink_test::VirtualPort;
using serlink_tool_test::run_tool;
using serlink_tool_test::Stdio;
using serlink_tool_test::ToolProcess;
using serlink_tool_test::ToolResult;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVirtualReady = "Ctrl-C ends.\n";

TEST(ToolFaults, VirtualRemovesItsMappingWhateverSignalEndsIt) {
  Prefix prefix;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    ToolProcess tool({"virtual", "49"});
    ASSERT_TRUE(tool.wait_for_output(kVirtualReady)) << tool.out();
    ASSERT_TRUE(fs::is_symlink(prefix.com_link(49)));
    tool.signal(sig);
    const ToolResult r = tool.finish();
    EXPECT_EQ(r.exit_code, 0) << strsignal(sig) << ": " << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix.com_link(49)))) << strsignal(sig);
  }
}

// `serlink virtual 49 | head -1`: the reader goes away at once, or after the first line, before
// any byte arrives.
TEST(ToolFaults, VirtualRemovesItsMappingWhenStdoutsReaderGoesAway) {
  Prefix prefix;
  ToolResult r = run_tool({"virtual", "49"}, {}, Stdio{std::nullopt, "", false});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "serlink: cannot write to standard output: Broken pipe\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix.com_link(49))));

  ToolProcess tool({"virtual", "49"});
  ASSERT_TRUE(tool.wait_for_output(kVirtualReady)) << tool.out();
  tool.close_output();
  r = tool.finish(10s);
  EXPECT_EQ(r.exit_code, 1) << "it ends without waiting for a byte";
  EXPECT_EQ(r.err, "serlink: cannot write to standard output: Broken pipe\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix.com_link(49))));
}

// A shell's terminal: a pseudo-terminal that a process in a session of its own has taken as its
// controlling terminal.
class SessionTerminal {
 public:
  SessionTerminal() {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int fd = open(pty_.slave_name().c_str(), O_RDWR);  // becomes the controlling terminal
      if (fd < 0) _exit(127);
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SessionTerminal() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  const PtyPair& pty() const { return pty_; }
  pid_t pid() const { return pid_; }

 private:
  PtyPair pty_;
  pid_t pid_ = -1;
};

// /proc shows the session once the child has opened its terminal.
bool session_started(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.find("sleep") != std::string::npos) {
      std::istringstream fields(stat.substr(close + 1));
      std::string state;
      long ppid, pgrp, session, tty;
      if (fields >> state >> ppid >> pgrp >> session >> tty && tty != 0) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ToolFaults, ALinkToASessionsTerminalIsNeitherMadeNorOpened) {
  Prefix prefix;
  SessionTerminal shell;
  ASSERT_TRUE(session_started(shell.pid()));
  const std::string slave = shell.pty().slave_name();
  const std::string why =
      slave + " is the terminal of a session of sleep (pid " + std::to_string(shell.pid()) +
      "), not a serial port";

  ToolResult r = run_tool({"map", "5", slave});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "serlink: " + why + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix.com_link(5))));

  prefix.map(5, slave);  // a mapping made when the number belonged to a virtual port
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "5", "TEXT"}, {"ask", "5", "TEXT"}, {"listen", "5"},
        {"term", "5"}}) {
    r = run_tool(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "serlink: COM5: " + why + "; serlink unmap 5 removes the mapping\n") << args[0];
  }
  r = run_tool({"send", slave, "TEXT"});
  EXPECT_EQ(r.err, "serlink: " + why + "\n");
  EXPECT_EQ(shell.pty().drain(), Bytes{}) << "nothing reached the shell's terminal";

  // The pseudo-terminal of a virtual pair is nobody's terminal: it stays a port to test with.
  VirtualPort pair(prefix, 6);
  EXPECT_EQ(run_tool({"send", "6", "ok"}).exit_code, 0);
  EXPECT_EQ(pair.receive(2), (Bytes{'o', 'k'}));
}

TEST(ToolFaults, StdoutThatTakesNothingIsOneLineAndExit1) {
  Prefix prefix;
  VirtualPort far(prefix, 1);
  const Bytes entry{0x41};
  ASSERT_EQ(DebugFileWrite(1, 0, 0, entry.data(), 1), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ports"}, {"crc", "crc16", "123"}, {"log", "1"}, {"--help"},
        {"map", "2", far.slave_name()}, {"unmap", "2"}}) {
    const ToolResult r = run_tool(args, {}, Stdio{std::nullopt, "/dev/full"});
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "serlink: cannot write to standard output: No space left on device\n") << args[0];
  }
  ToolProcess listen({"listen", "1"}, {}, Stdio{std::nullopt, "/dev/full"});
  ASSERT_TRUE(listen.wait_for_error("Ctrl-C ends.\n"));
  far.send({'x'});
  const ToolResult r = listen.finish(10s);
  EXPECT_EQ(r.exit_code, 1) << "listen ends at the first output it cannot write";
  EXPECT_EQ(r.err, "Listening on COM1 at 9600 8N1; Ctrl-C ends.\n"
                   "serlink: cannot write to standard output: No space left on device\n");
}

}  // namespace
