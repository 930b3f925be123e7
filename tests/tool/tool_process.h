// SPDX-License-Identifier: MIT
// The built serlink program run as a process: arguments and environment in, stdout, stderr and
// the exit code out, with a time limit on every wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace serlink_tool_test {

struct ToolResult {
  int exit_code = -1;  // -1 when it did not exit by itself in time (it is killed then)
  std::string out, err;
};

class ToolProcess {
 public:
  // Starts serlink with args; env holds "NAME=value" entries set over this process's own.
  explicit ToolProcess(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Collects output until stdout holds text; false when the limit passed or the program ended
  // first.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int sig) const;
  // Waits for the exit, collecting the rest of the output.
  ToolResult finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::string& out() const { return out_; }

 private:
  // Reads what is there within timeout; false once both streams ended.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

ToolResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Lines of text, each without its '\n'.
std::vector<std::string> lines(const std::string& text);

}  // namespace serlink_tool_test
