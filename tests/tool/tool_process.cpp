// SPDX-License-Identifier: MIT
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

// The current environment, copied and merged into each child's environment.
extern char** environ;

namespace serlink_tool_test {
namespace {

using Clock = std::chrono::steady_clock;

// Each entry is keyed by the text before its first '=', so an override replaces an inherited
// variable of the same name; an entry without '=' is keyed by all of it. The result comes out
// sorted by name.
std::vector<std::string> environment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> vars;
  const auto put = [&vars](const std::string& entry) {
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const std::string& entry : overrides) put(entry);
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

// A null-terminated array pointing into strings, as posix_spawn and execv want; strings must
// outlive the array and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const Stdio& io) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the child; only the dup2 copies on 0, 1 and 2 stay open
  // across exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (io.input && pipe2(in_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without input, stdin is /dev/null, so the tool never reads the test's own stdin and sees end
  // of input at once.
  if (io.input) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The out_path file is opened without O_CREAT, so it must already exist.
  if (!io.out_path.empty()) posix_spawn_file_actions_addopen(&actions, 1, io.out_path.c_str(), O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_strings{SERLINK_TOOL};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = environment(env);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);
  const int rc = posix_spawn(&pid_, SERLINK_TOOL, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends so that reads see end of file once the tool closes its own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // When stdout goes to a file, or keep_out_pipe_open is false, the parent also drops the read end
  // of the stdout pipe.
  if (!io.out_path.empty() || !io.keep_out_pipe_open) close_output();
  if (io.input) {
    close(in_pipe[0]);
    std::size_t done = 0;
    // Writes the whole input, looping over partial writes and stopping on an error, then closes
    // the pipe so the tool sees end of input; input larger than the pipe holds blocks here until
    // the tool reads.
    while (done < io.input->size()) {
      const ssize_t n = write(in_pipe[1], io.input->data() + done, io.input->size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(in_pipe[1]);
  }
  // Thrown only after the descriptors and file actions are dealt with.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

// Safe to call twice: the descriptor is marked closed with -1.
void ToolProcess::close_output() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

// Pumps in 50 ms steps until the text is in stderr, returning false when the limit passes or both
// pipes have closed.
bool ToolProcess::wait_for_error(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    if (Clock::now() >= end || !pump(std::chrono::milliseconds(50))) return false;
  }
  return true;
}

// A process that finish did not reap is killed and waited for, so no tool outlives its test.
ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Returns true while either pipe is still open, including on a poll time-out; returns false once
// both have closed.
bool ToolProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
  int* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* text_of[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    // At most 4096 bytes from each ready pipe per call; end of file or an error closes that pipe.
    const ssize_t n = read(*fd_of[i], buffer, sizeof buffer);
    if (n > 0) {
      text_of[i]->append(buffer, static_cast<std::size_t>(n));
    } else {
      close(*fd_of[i]);
      *fd_of[i] = -1;  // poll passes over negative descriptors
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

// Same loop as wait_for_error, on stdout.
bool ToolProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= end || !pump(std::chrono::milliseconds(50))) return false;
  }
  return true;
}

namespace {
#if defined(__SANITIZE_THREAD__)
// True in ThreadSanitizer builds, where resend_if_dropped may send a stop signal again.
constexpr bool kSanitizerDropsSignals = true;
#elif defined(__has_feature)
constexpr bool kSanitizerDropsSignals = __has_feature(thread_sanitizer);
#else
constexpr bool kSanitizerDropsSignals = false;
#endif
}  // namespace

void StopSignal::send(pid_t pid, int sig) {
  sig_ = sig;
  at_ = Clock::now();
  // Sent with tgkill to the thread whose id equals the pid, the child's main thread; the signal
  // and time are recorded for a resend.
  syscall(SYS_tgkill, pid, pid, sig);
}

void StopSignal::resend_if_dropped(pid_t pid) {
  // Resends only in such builds, after a signal has been sent to a live pid, and not before 2 s
  // have passed; send resets the time, so repeats come at most every 2 s.
  if (!kSanitizerDropsSignals || sig_ == 0 || pid <= 0 || Clock::now() - at_ < std::chrono::seconds(2)) {
    return;
  }
  send(pid, sig_);
}

ToolResult ToolProcess::finish(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && pump(std::chrono::milliseconds(50))) stop_.resend_if_dropped(pid_);
  ToolResult result;
  int status = 0;
  pid_t done = 0;
  // Then polls every 10 ms without blocking until the tool exits or the limit passes.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end) {
    stop_.resend_if_dropped(pid_);
    usleep(10'000);
  }
  if (done == pid_) {
    // A tool killed by a signal reports 128 plus its number. On a time-out exit_code keeps its
    // default and pid_ stays set, so the destructor kills the tool.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  result.out = out_;
  result.err = err_;
  return result;
}

ToolResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const Stdio& io) {
  // Starts the tool and waits for it, with finish's default limit.
  ToolProcess process(args, env, io);
  return process.finish();
}

TerminalProcess::TerminalProcess(const std::vector<std::string>& args, const std::vector<int>& blocked) {
  char name[128];
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // The settings are forced to known values (erase 0x08, ECHOE off, 19200 baud) and read back, so
  // initial_ holds exactly what the driver kept and the later comparison is exact.
  tcgetattr(slave_, &initial_);
  initial_.c_cc[VERASE] = 0x08;
  initial_.c_lflag &= ~tcflag_t(ECHOE);
  cfsetspeed(&initial_, B19200);
  tcsetattr(slave_, TCSANOW, &initial_);
  tcgetattr(slave_, &initial_);
  std::vector<std::string> argv_strings{SERLINK_TOOL};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // argv is built before fork, so the child only calls functions that need no allocation.
  auto argv = pointers(argv_strings);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A session of its own with the terminal as its controlling terminal, as a shell gives it.
    setsid();
    // Opened by a session leader that has no controlling terminal, without O_NOCTTY, the pty
    // becomes the child's controlling terminal.
    const int fd = open(name, O_RDWR);
    if (fd < 0) _exit(127);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : blocked) sigaddset(&mask, sig);
    // The mask replaces the inherited one and survives execv, so the tool starts with exactly
    // these signals blocked.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execv(SERLINK_TOOL, argv.data());
    // 127 marks that the terminal could not be opened or the tool could not be run.
    _exit(127);
  }
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void TerminalProcess::type(const std::string& keys) const {
  // One write; a short write throws instead of sending part of the keys.
  if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("typing failed");
  }
}

void TerminalProcess::pump(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  // Reads at most one chunk per call; a time-out or read error just adds nothing.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
}

bool TerminalProcess::wait_for_screen(const std::string& text, std::size_t from,
                                      std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // Searches from from onward and keeps polling until the limit, even after the tool has ended.
  while (screen_.find(text, from) == std::string::npos) {
    if (Clock::now() >= end) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}


// Diagnostics for a term that did not end: the State, Sig* and ShdPnd lines of /proc status, then
// each thread's wait channel and current syscall.
std::string TerminalProcess::where() const {
  if (pid_ <= 0) return "ended";
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::ostringstream out;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 || line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      out << "\n  " << line;
    }
  }
  std::error_code ec;
  // The error code makes a vanished /proc entry give an empty listing instead of throwing.
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream wchan(task.path() / "wchan"), syscall_now(task.path() / "syscall");
    std::string w, call;
    std::getline(wchan, w);
    std::getline(syscall_now, call);
    out << "\n  thread " << task.path().filename().string() << ": waits in " << w << ", syscall "
        << call;
  }
  return out.str();
}

int TerminalProcess::finish(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  // Reading the screen while waiting keeps the tool from blocking on writes to its terminal; the
  // last pump picks up what it wrote just before exiting.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end) {
    stop_.resend_if_dropped(pid_);
    pump(std::chrono::milliseconds(10));
  }
  pump(std::chrono::milliseconds(10));
  // -1 on a time-out; pid_ stays set so the destructor kills the tool.
  if (done != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Splits on LF only; CRs stay in the lines and a final LF gives no empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string dumped_hex(const std::string& out) {
  // A row is two spaces, hex pairs each followed by a space, then any text; group 1 is the hex
  // part.
  static const std::regex row("^  ((?:[0-9A-F]{2} )+) *(.*)$");
  std::string hex;
  for (const std::string& line : lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) hex += m[1].str();
  }
  // Every pair carries a trailing space, so dropping the last one gives "01 02 03" for one row of
  // those bytes.
  if (!hex.empty()) hex.pop_back();
  return hex;
}

}  // namespace serlink_tool_test
