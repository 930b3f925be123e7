// SPDX-License-Identifier: MIT
// The built serlink program run as a process: arguments and environment in, stdout, stderr and
// the exit code out, with a time limit on every wait.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace serlink_tool_test {

// A stop signal sent to the program. ThreadSanitizer's runtime now and then drops an
// asynchronous signal on its way to the handler (a 20-line handler-and-poll program loses about 1
// SIGTERM in 300 under it, none without), so in that build a signal that has not ended the
// program within 2 s is sent again; in every other build one signal must do.
class StopSignal {
 public:
  void send(pid_t pid, int sig);
  void resend_if_dropped(pid_t pid);

 private:
  int sig_ = 0;
  std::chrono::steady_clock::time_point at_{};
};

struct ToolResult {
  int exit_code = -1;  // -1 when it did not exit by itself in time (it is killed then)
  std::string out, err;
};

// Where the program's stdin comes from and its stdout goes, when not /dev/null and a pipe.
struct Stdio {
  std::optional<std::string> input;  // through a pipe, closed after it
  std::string out_path;              // a file to open for stdout, such as /dev/full
  bool keep_out_pipe_open = true;    // false: the read end of stdout's pipe is closed at once
};

class ToolProcess {
 public:
  // Starts serlink with args; env holds "NAME=value" entries set over this process's own.
  explicit ToolProcess(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const Stdio& io = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Collects output until stdout holds text; false when the limit passed or the program ended
  // first.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same for stderr.
  bool wait_for_error(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes the read end of stdout's pipe, as a reader that went away does.
  void close_output();
  void signal(int sig) { stop_.send(pid_, sig); }
  // Waits for the exit, collecting the rest of the output.
  ToolResult finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there within timeout; false once both streams ended.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  StopSignal stop_;
};

ToolResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    const Stdio& io = {});

// serlink with a pseudo-terminal as its controlling terminal and stdin, stdout and stderr: keys
// in, screen out. The test keeps the terminal's slave side open to read its settings.
class TerminalProcess {
 public:
  // `blocked`: signals the program starts with blocked, as some supervisors start programs.
  explicit TerminalProcess(const std::vector<std::string>& args, const std::vector<int>& blocked = {});
  ~TerminalProcess();
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  int slave() const { return slave_; }
  // The terminal's settings before the program started: a user's, not the defaults (erase is
  // Ctrl-H, 19200 baud, no ECHOE).
  const termios& initial() const { return initial_; }
  void type(const std::string& keys) const;
  // Collects the screen until it holds text (after `from`); false when the limit passed first.
  bool wait_for_screen(const std::string& text, std::size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& screen() const { return screen_; }
  // To the program's main thread: a signal sent to the process may land on any of its threads, and
  // under ThreadSanitizer one of them is the sanitizer's own.
  void signal(int sig) { stop_.send(pid_, sig); }
  // The exit code, or -1 when it did not end in time.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // For a failure's message: where each of the running program's threads waits, and its signals
  // (pending, blocked, caught), from /proc.
  std::string where() const;

 private:
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_ = -1, slave_ = -1;
  termios initial_{};
  std::string screen_;
  StopSignal stop_;
};

// Lines of text, each without its '\n'.
std::vector<std::string> lines(const std::string& text);

// The hex of every row a dump printed ("  41 42 0D  AB."), in order, as one string ("41 42 0D").
std::string dumped_hex(const std::string& out);

}  // namespace serlink_tool_test
