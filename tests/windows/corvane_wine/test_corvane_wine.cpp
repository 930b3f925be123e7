// SPDX-License-Identifier: MIT
// Corvane's Win32 window under Wine, driven as a user drives it: real clicks and keys (xdotool)
// on the real window on an Xvfb display, what the window shows read by corvane_probe.exe (which
// also starts it and sees its exit code), and what it writes read at the far end of its COM port:
// a pseudo-terminal here, the 16550A UART of the test bed's guest there.
//
//   corvane_wine_tests WINE PROBE.exe CORVANE.exe [GoogleTest options]
//
// WINEPREFIX must name an initialised Wine prefix (scripts/wine-test.sh makes one; in the test bed
// the plan does). Its default desktop may have no display, so the tests open a Wine desktop of
// their own on their own Xvfb display. COMn of the prefix are links the tests make; the links Wine
// makes to the machine's serial ports (its console among them) are taken away where the prefix is
// made (scripts/wine-prefix.sh, the test bed's plan), and the test command runs Wine where every
// /dev/ttyS* is /dev/null (scripts/console-guard.sh). With SERLINK_TEST_DEVICE=uart (the test bed), COM1's far
// end is the bed's peer, asked over SERLINK_TEST_CONTROL (device/far_end.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/far_end.h"
#include "pty_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::string wine, probe, corvane;
} g_options;

constexpr char kDesktop[] = "corvane-test";
constexpr int kScreenWidth = 1024, kScreenHeight = 768;

std::string prefix() {
  const char* p = std::getenv("WINEPREFIX");
  if (p == nullptr || !fs::is_directory(fs::path(p) / "dosdevices")) {
    throw std::runtime_error("WINEPREFIX must name an initialised Wine prefix");
  }
  return p;
}

std::string windows_path(const std::string& unix_path) {
  std::string path = "Z:" + fs::absolute(unix_path).string();
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// ---- Processes ---------------------------------------------------------------------------------

// A child process in a process group of its own, with its standard input and output on pipes
// when asked for; killed with its group when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool piped = false, int pass_fd = -1) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (piped && (pipe(in) != 0 || pipe(out) != 0)) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      if (piped) {
        dup2(in[0], 0);
        dup2(out[1], 1);
      } else {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
      }
      for (int fd = 3; fd < 256; ++fd) {
        if (fd != pass_fd) close(fd);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      std::fprintf(stderr, "cannot run %s\n", args[0]);
      _exit(127);
    }
    setpgid(pid_, pid_);
    if (piped) {
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0 && !ended()) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ended() {
    if (done_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  int to() const { return to_; }
  int from() const { return from_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// Runs a command to its end; its standard output.
std::string run(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + argv[0]);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (pclose(p) != 0) throw std::runtime_error(command + "failed");
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// ---- The display, the Wine desktop and the probe ------------------------------------------------

std::vector<std::string> split(const std::string& line, char sep = '\t') {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string field;
  while (std::getline(s, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// The probe's texts, with its escapes undone.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

class Probe {
 public:
  Probe() : child_({g_options.wine, g_options.probe, kDesktop}, true) {}

  // The answer's lines, split into fields.
  std::vector<std::vector<std::string>> ask(const std::string& command,
                                            std::chrono::milliseconds timeout = 60s) {
    const std::string line = command + "\n";
    if (write(child_.to(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("the probe is gone");
    }
    std::vector<std::vector<std::string>> answer;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!reply.empty() && reply.back() == '\r') reply.pop_back();
        if (reply == ".") return answer;
        answer.push_back(split(reply));
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw std::runtime_error("the probe did not answer " + command);
      pollfd p{child_.from(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(child_.from(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the probe ended at " + command);
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The first line's fields.
  std::vector<std::string> one(const std::string& command, std::chrono::milliseconds timeout = 60s) {
    auto answer = ask(command, timeout);
    return answer.empty() ? std::vector<std::string>{} : answer.front();
  }

 private:
  Child child_;
  std::string buffer_;
};

// An Xvfb display, a Wine desktop on it the size of the screen (so that screen and desktop
// coordinates are the same), and the probe in that desktop; for the whole run.
class Session : public ::testing::Environment {
 public:
  static Probe& probe() { return *probe_; }

  void SetUp() override {
    prefix();
    setenv("WINEDEBUG", "-all", 0);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no Mono or Gecko installer prompts
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                                 "-nolisten", "tcp"},
        false, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    setenv("DISPLAY", (":" + number).c_str(), 1);

    // Debian's Wine does not find the fonts of fonts-wine by itself; the form's face (MS Sans
    // Serif) and the window frame's glyphs (Marlett) come from there.
    const fs::path fonts = fs::path(prefix()) / "drive_c" / "windows" / "Fonts";
    fs::create_directories(fonts);
    for (const char* face : {"sserife.fon", "marlett.ttf", "tahoma.ttf", "tahomabd.ttf"}) {
      const fs::path from = fs::path("/usr/share/wine/fonts") / face;
      std::error_code ec;
      if (fs::exists(from) && !fs::exists(fonts / face)) fs::create_symlink(from, fonts / face, ec);
    }

    desktop_ = std::make_unique<Child>(std::vector<std::string>{
        g_options.wine, "explorer",
        std::string("/desktop=") + kDesktop + "," + std::to_string(kScreenWidth) + "x" +
            std::to_string(kScreenHeight)});
    const std::string title = std::string(kDesktop) + " - Wine desktop";
    if (!wait_until([&] {
          try {
            return !run({"xdotool", "search", "--name", title}).empty();
          } catch (const std::runtime_error&) {
            return false;
          }
        }, 120s)) {
      throw std::runtime_error("the Wine desktop did not open");
    }
    probe_ = std::make_unique<Probe>();
    probe_->ask("window");  // answers once it runs in the desktop
  }

  void TearDown() override {
    probe_.reset();
    desktop_.reset();
    xvfb_.reset();
  }

 private:
  static inline std::unique_ptr<Probe> probe_;
  std::unique_ptr<Child> xvfb_, desktop_;
};

// ---- The window as the probe sees it -------------------------------------------------------------

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

struct Control {
  Rect place;  // client coordinates
  bool enabled = false, checked = false, tab_stop = false;
  std::string text;
};

struct Form {
  std::map<std::string, Control> controls;
  std::map<std::string, std::vector<Control>> items;  // radio groups
  int port_index = -1, port_count = 0, item_height = 0, field_height = 0;
  std::vector<std::string> ports;

  const Control& operator[](const std::string& name) const { return controls.at(name); }
  int checked(const std::string& group) const {
    const auto& list = items.at(group);
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (list[k].checked) return static_cast<int>(k);
    }
    return -1;
  }
  bool idle() const {
    return controls.at("btnBackground").enabled && controls.at("btnUser").enabled &&
           !controls.at("btnStop").enabled;
  }
  bool running() const {
    return !controls.at("btnBackground").enabled && !controls.at("btnUser").enabled &&
           controls.at("btnStop").enabled;
  }
};

Control control_from(const std::vector<std::string>& f, std::size_t at) {
  Control c;
  c.place = {std::stoi(f[at]), std::stoi(f[at + 1]), std::stoi(f[at + 2]), std::stoi(f[at + 3])};
  c.enabled = f[at + 4] == "1";
  c.checked = f[at + 5] == "1";
  c.tab_stop = f[at + 6] == "1";
  c.text = f.size() > at + 7 ? unescape(f[at + 7]) : "";
  return c;
}

Form read_form() {
  Form form;
  for (const auto& f : Session::probe().ask("controls")) {
    if (f[0] == "control") {
      form.controls[f[1]] = control_from(f, 2);
    } else if (f[0] == "item") {
      form.items[f[1]].push_back(control_from(f, 3));
    } else if (f[0] == "list") {
      form.port_index = std::stoi(f[2]);
      form.port_count = std::stoi(f[3]);
      form.item_height = std::stoi(f[4]);
      form.field_height = std::stoi(f[5]);
    } else if (f[0] == "entry") {
      form.ports.push_back(f.size() > 3 ? f[3] : "");
    } else {
      throw std::runtime_error("probe: " + f[0] + " " + (f.size() > 1 ? f[1] : ""));
    }
  }
  return form;
}

Rect screen_rect(const std::string& name, int item = -1) {
  const auto f = Session::probe().one("screen " + name + (item >= 0 ? " " + std::to_string(item) : ""));
  if (f.size() != 5 || f[0] != "rect") throw std::runtime_error("no control " + name);
  const int l = std::stoi(f[1]), t = std::stoi(f[2]), r = std::stoi(f[3]), b = std::stoi(f[4]);
  return {l, t, r - l, b - t};
}

struct Box {
  bool owned = false;
  std::string title, text;
  Rect icon;
  bool has_icon = false;
  std::vector<std::pair<std::string, Rect>> buttons;
};

std::vector<Box> message_boxes() {
  std::vector<Box> boxes;
  for (const auto& f : Session::probe().ask("boxes")) {
    if (f[0] == "box") {
      boxes.push_back({f[1] == "1", f[2], f.size() > 3 ? unescape(f[3]) : "", {}, false, {}});
    } else if (!boxes.empty()) {
      const int l = std::stoi(f[1]), t = std::stoi(f[2]), r = std::stoi(f[3]), b = std::stoi(f[4]);
      if (f[0] == "icon") {
        boxes.back().icon = {l, t, r - l, b - t};
        boxes.back().has_icon = true;
      } else if (f[0] == "button") {
        boxes.back().buttons.emplace_back(f.size() > 5 ? f[5] : "", Rect{l, t, r - l, b - t});
      }
    }
  }
  return boxes;
}

// ---- Input and the screen -------------------------------------------------------------------------

void click_at(int x, int y) {
  run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

// Clicks a control in its middle; a radio item or check box on its mark, at its left.
void click(const std::string& name, int item = -1) {
  const Rect r = screen_rect(name, item);
  const bool on_mark = item >= 0 || name.rfind("ck", 0) == 0;
  click_at(on_mark ? r.x + 6 : r.cx(), r.cy());
}

void keys(const std::vector<std::string>& names) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
  argv.insert(argv.end(), names.begin(), names.end());
  run(argv);
}

void type(const std::string& text) { run({"xdotool", "type", "--delay", "60", "--", text}); }

struct Rgb {
  int r, g, b;
};

// The screen's pixels in a rectangle, as the display shows them.
std::vector<Rgb> grab(const Rect& r) {
  const std::string raw = run({"import", "-window", "root", "-crop",
                               std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                                   std::to_string(r.x) + "+" + std::to_string(r.y),
                               "-depth", "8", "rgb:-"});
  std::vector<Rgb> pixels;
  for (std::size_t i = 0; i + 2 < raw.size(); i += 3) {
    pixels.push_back({static_cast<unsigned char>(raw[i]), static_cast<unsigned char>(raw[i + 1]),
                      static_cast<unsigned char>(raw[i + 2])});
  }
  return pixels;
}

std::size_t count_pixels(const std::vector<Rgb>& pixels, const std::function<bool(Rgb)>& like) {
  return static_cast<std::size_t>(std::count_if(pixels.begin(), pixels.end(), like));
}

// ---- The far end of a COM port ------------------------------------------------------------------

// What arrives at the far end of a port. A pseudo-terminal is read all the time, so that little
// is left in the kernel for Wine's purge of the port as it closes to throw away.
class FarSide {
 public:
  virtual ~FarSide() = default;
  virtual std::string device() const = 0;
  // Up to count bytes, waiting until they are there or timeout passed.
  virtual std::string receive(std::size_t count, std::chrono::milliseconds timeout) = 0;
  // What comes until quiet passes without a byte.
  virtual std::string drain(std::chrono::milliseconds quiet) = 0;
  // When the last byte that receive() handed out reached the far end.
  virtual Clock::time_point last_arrival() const = 0;
};

class PtyFarSide : public FarSide {
 public:
  PtyFarSide() : reader_([this] { read_all(); }) {
    // The terminal is made the controlling terminal of a session of its own, which a sleeping
    // child leads. Otherwise the first terminal the wineserver (a session leader without one)
    // opens becomes its controlling terminal, and closing the master hangs it up: SIGHUP, on
    // which Debian's wineserver dumps every object it has to its standard error.
    holder_ = fork();
    if (holder_ == 0) {
      setsid();
      ioctl(pty_.slave(), TIOCSCTTY, 0);
      for (;;) pause();
    }
  }
  ~PtyFarSide() override {
    stop_ = true;
    reader_.join();
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
  }
  std::string device() const override { return pty_.slave_name(); }
  std::string receive(std::size_t count, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
    const std::size_t n = std::min(count, bytes_.size());
    const std::string out = bytes_.substr(0, n);
    if (n > 0) last_ = times_[n - 1];
    bytes_.erase(0, n);
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  Clock::time_point last_arrival() const override { return last_; }
  std::string drain(std::chrono::milliseconds quiet) override {
    std::string out;
    for (;;) {
      std::string more = receive(1 << 20, 0ms);
      if (more.empty()) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, quiet, [&] { return !bytes_.empty(); })) return out;
        continue;
      }
      out += more;
    }
  }

 private:
  void read_all() {
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mutex_);
        bytes_.append(chunk, static_cast<std::size_t>(n));
        times_.insert(times_.end(), static_cast<std::size_t>(n), Clock::now());
      }
      arrived_.notify_all();
    }
  }

  serlink_test::PtyPair pty_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string bytes_;
  std::deque<Clock::time_point> times_;  // when each byte of bytes_ arrived
  Clock::time_point last_{};
  std::atomic<bool> stop_{false};
  std::thread reader_;
  pid_t holder_ = -1;
};

// The test bed's line, its far end asked over the control line.
class ControlledFarSide : public FarSide {
 public:
  ControlledFarSide() : far_(serlink_test::make_far_end()) { far_->reset(); }
  std::string device() const override { return far_->device(); }
  std::string receive(std::size_t count, std::chrono::milliseconds timeout) override {
    const auto b = far_->receive(count, timeout);
    return std::string(b.begin(), b.end());
  }
  std::string drain(std::chrono::milliseconds quiet) override {
    const auto b = far_->drain(quiet);
    return std::string(b.begin(), b.end());
  }
  // The peer says what arrived, not when: as it answered.
  Clock::time_point last_arrival() const override { return Clock::now(); }

 private:
  std::unique_ptr<serlink_test::FarEnd> far_;
};

bool on_test_bed() {
  const char* kind = std::getenv("SERLINK_TEST_DEVICE");
  return kind != nullptr && std::string(kind) != "pty";
}

fs::path com_link(int n) { return fs::path(prefix()) / "dosdevices" / ("com" + std::to_string(n)); }

// ---- The tests --------------------------------------------------------------------------------

// COM1 has a far end from the start: Corvane opens with COM1 selected.
class CorvaneWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    map(1);
    const auto pid = Session::probe().one("launch " + windows_path(g_options.corvane));
    ASSERT_EQ(pid.size(), 2u) << (pid.empty() ? "" : pid[0]);
    ASSERT_EQ(pid[0], "pid");
    ASSERT_EQ(Session::probe().one("wait-window 60000"), std::vector<std::string>{"window"});
    form_ = read_form();
  }

  void TearDown() override {
    if (Session::probe().one("exit-code 0")[0] == "running") {
      Session::probe().one("kill");
      Session::probe().one("exit-code 10000");
    }
    // The prefix's links as they were (the test bed's plan maps COM1 and COM3 itself).
    for (auto it = mapped_.rbegin(); it != mapped_.rend(); ++it) {
      std::error_code ec;
      fs::remove(com_link(it->first), ec);
      if (!it->second.empty()) fs::create_symlink(it->second, com_link(it->first), ec);
    }
    far_.clear();
  }

  // A far end for COMn: a fresh pseudo-terminal, or the test bed's UART for COM1.
  FarSide& map(int n) {
    if (on_test_bed() && n == 1) {
      far_[n] = std::make_unique<ControlledFarSide>();
    } else {
      far_[n] = std::make_unique<PtyFarSide>();
    }
    unmap(n);
    fs::create_symlink(far_[n]->device(), com_link(n));
    return *far_[n];
  }
  // COMn leads nowhere.
  void unmap(int n) {
    std::error_code ec;
    const fs::path before = fs::read_symlink(com_link(n), ec);
    if (std::none_of(mapped_.begin(), mapped_.end(), [n](const auto& m) { return m.first == n; })) {
      mapped_.emplace_back(n, ec ? fs::path() : before);
    }
    fs::remove(com_link(n), ec);
  }

  const Form& form() {
    form_ = read_form();
    return form_;
  }
  bool wait_form(const std::function<bool(const Form&)>& done, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return done(form()); }, timeout);
  }

  // Picks COMn in the port list as a user does: opens the list, moves to the item, takes it.
  void select_port(int n) {
    const int from = form().port_index;
    click("cbCOM");
    std::vector<std::string> moves(static_cast<std::size_t>(std::abs(n - 1 - from)),
                                   n - 1 > from ? "Down" : "Up");
    moves.push_back("Return");
    keys(moves);
    ASSERT_TRUE(wait_form([&](const Form& f) { return f.port_index == n - 1; }))
        << "port list at " << form_.port_index;
  }

  void set_box(const std::string& name, bool ticked) {
    if (form()[name].checked != ticked) click(name);
    ASSERT_TRUE(wait_form([&](const Form& f) { return f[name].checked == ticked; })) << name;
  }

  // Replaces an edit box's text by typing.
  void retype(const std::string& name, const std::string& text) {
    click(name);
    keys({"End", "shift+Home", "BackSpace"});
    if (!text.empty()) type(text);
    ASSERT_TRUE(wait_form([&](const Form& f) { return f[name].text == text; }))
        << name << " shows \"" << form_[name].text << "\"";
  }

  // The message box on the screen, once there is one.
  Box wait_box() {
    std::vector<Box> boxes;
    EXPECT_TRUE(wait_until([&] { return !(boxes = message_boxes()).empty(); }, 10s));
    return boxes.empty() ? Box{} : boxes.front();
  }

  std::map<int, std::unique_ptr<FarSide>> far_;
  std::vector<std::pair<int, fs::path>> mapped_;  // the ports changed, with their links before
  Form form_;
};

struct Expected {
  const char* name;
  Rect place;
  const char* text;
  bool enabled;
};

TEST_F(CorvaneWindow, OpensAsTheFormSays) {
  const auto window = Session::probe().ask("window");
  std::map<std::string, std::vector<std::string>> w;
  for (const auto& f : window) w[f[0]] = f;
  // Outer size 459 x 466, centred on the screen; system menu only, fixed size.
  const int left = std::stoi(w["window"][1]), top = std::stoi(w["window"][2]);
  EXPECT_EQ(std::stoi(w["window"][3]) - left, 459);
  EXPECT_EQ(std::stoi(w["window"][4]) - top, 466);
  EXPECT_EQ(left, (kScreenWidth - 459) / 2);
  EXPECT_EQ(top, (kScreenHeight - 466) / 2);
  EXPECT_EQ(w["styles"], (std::vector<std::string>{"styles", "1", "0", "0", "0"}));
  EXPECT_EQ(w["caption"][1], "Corvane");

  const Expected expected[] = {
      {"Label1", {24, 24, 112, 13}, "Background Send Data", true},
      {"eSendData", {144, 16, 289, 24}, "", false},
      {"Label4", {24, 56, 76, 13}, "User Send Data", true},
      {"eUserData", {144, 56, 289, 24}, "", true},
      {"ckCR", {24, 88, 121, 17}, "CR Check", true},
      {"ckLF", {160, 88, 105, 17}, "LR Check", true},
      {"Label2", {24, 118, 63, 13}, "Send Interval", true},
      {"pInterval", {112, 112, 97, 21}, "1000", true},
      {"Label3", {272, 120, 46, 13}, "COM Port", true},
      {"cbCOM", {336, 112, 97, 24}, "COM1", true},
      {"rdSpeed", {24, 152, 257, 97}, "통신속도", true},
      {"rdParity", {288, 154, 145, 47}, "페리티 비트", true},
      {"rdStopbit", {288, 208, 145, 39}, "정지 비트", true},
      {"btnBackground", {24, 264, 97, 33}, "Background", true},
      {"btnUser", {128, 264, 97, 33}, "User Demand", true},
      {"btnStop", {232, 264, 97, 33}, "Process Stop", false},
      {"btnExit", {336, 264, 97, 33}, "Exit", true},
      {"RichEdit1", {24, 304, 409, 121}, "", true},
  };
  EXPECT_EQ(form_.controls.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(form_.controls.count(e.name));
    const Control& c = form_[e.name];
    EXPECT_EQ(c.place.x, e.place.x);
    EXPECT_EQ(c.place.y, e.place.y);
    EXPECT_EQ(c.place.height, e.place.height);
    EXPECT_EQ(c.place.width, e.place.width);  // the form's face: labels have exactly their place
    EXPECT_EQ(c.text, e.text);
    EXPECT_EQ(c.enabled, e.enabled);
  }
  EXPECT_TRUE(form_["ckCR"].checked);
  EXPECT_TRUE(form_["ckLF"].checked);

  // The port list: COM1 to COM10, COM1 selected, items 16 pixels high.
  EXPECT_EQ(form_.port_index, 0);
  EXPECT_EQ(form_.ports, (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
                                                   "COM7", "COM8", "COM9", "COM10"}));
  EXPECT_EQ(form_.item_height, 16);

  // Radio groups: items, the checked one, four columns filled top to bottom for the speeds.
  const std::map<std::string, std::vector<std::string>> captions = {
      {"rdSpeed", {"1200", "2400", "4800", "9600", "14400", "19200", "38400", "57600", "115200", "256000"}},
      {"rdParity", {"None", "Even", "Odd"}},
      {"rdStopbit", {"1", "1.5", "2"}}};
  for (const auto& [group, texts] : captions) {
    ASSERT_EQ(form_.items[group].size(), texts.size()) << group;
    for (std::size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(form_.items[group][k].text, texts[k]);
    for (const Control& item : form_.items[group]) {
      // Inside the group, below its caption.
      EXPECT_GE(item.place.x, form_[group].place.x) << group;
      EXPECT_GT(item.place.y, form_[group].place.y + 8) << group;
      EXPECT_LE(item.place.x + item.place.width, form_[group].place.x + form_[group].place.width);
      EXPECT_LE(item.place.y + item.place.height, form_[group].place.y + form_[group].place.height);
    }
  }
  EXPECT_EQ(form_.checked("rdSpeed"), 6);
  EXPECT_EQ(form_.checked("rdParity"), 0);
  EXPECT_EQ(form_.checked("rdStopbit"), 0);
  const auto& speed = form_.items["rdSpeed"];
  EXPECT_EQ(speed[1].place.x, speed[0].place.x);
  EXPECT_GT(speed[1].place.y, speed[0].place.y);
  EXPECT_GT(speed[3].place.x, speed[0].place.x);
  EXPECT_EQ(speed[3].place.y, speed[0].place.y);
  EXPECT_EQ(speed[9].place.y, speed[0].place.y);
  EXPECT_GT(speed[9].place.x, speed[6].place.x);

  // Colours as the screen shows them: the face grey, the log pane blue.
  const Rect pane = screen_rect("RichEdit1");
  const auto blue = grab({pane.x + 4, pane.y + 4, pane.width - 30, pane.height - 30});
  EXPECT_EQ(count_pixels(blue, [](Rgb p) { return p.r == 0 && p.g == 0 && p.b == 255; }), blue.size());
  const Rect label = screen_rect("Label2");
  const auto face = grab({label.x - 12, label.y, 8, 8});
  EXPECT_EQ(count_pixels(face, [](Rgb p) { return p.r == p.g && p.g == p.b && p.r > 150; }), face.size());
}

TEST_F(CorvaneWindow, TabWalksTheFormsOrderAndARadioGroupIsOneStop) {
  auto focus = [] {
    const auto f = Session::probe().one("focus");
    return f.size() > 2 ? f[1] + " " + f[2] : f.size() > 1 ? f[1] : "";
  };
  ASSERT_TRUE(wait_until([&] { return focus() == "btnBackground"; }, 10s)) << focus();
  // Disabled controls (eSendData, btnStop) are passed over; a group is entered at its checked item.
  const std::vector<std::string> expected = {
      "btnUser",    "btnExit", "cbCOM",     "rdSpeed 6", "rdParity 0", "rdStopbit 0", "eUserData",
      "ckCR",       "ckLF",    "pInterval", "RichEdit1", "btnBackground"};
  for (const std::string& next : expected) {
    keys({"Tab"});
    EXPECT_TRUE(wait_until([&] { return focus() == next; }, 5s)) << "wanted " << next << ", focus on " << focus();
  }
  keys({"shift+Tab"});
  EXPECT_TRUE(wait_until([&] { return focus() == "RichEdit1"; }, 5s)) << focus();

  // In a group the arrow keys move the check; Tab leaves the group for the next stop.
  for (int i = 0; i < 7; ++i) keys({"shift+Tab"});
  ASSERT_TRUE(wait_until([&] { return focus() == "rdSpeed 6"; }, 5s)) << focus();
  keys({"Down"});
  EXPECT_TRUE(wait_until([&] { return focus() == "rdSpeed 7"; }, 5s)) << focus();
  EXPECT_TRUE(wait_form([](const Form& f) { return f.checked("rdSpeed") == 7; }));
  keys({"Tab"});
  EXPECT_TRUE(wait_until([&] { return focus() == "rdParity 0"; }, 5s)) << focus();
  keys({"shift+Tab"});
  EXPECT_TRUE(wait_until([&] { return focus() == "rdSpeed 7"; }, 5s)) << focus();
}

// The on-demand send of "ABC" with each line end, as the far end receives it; the port is closed
// after each send (the next one opens it again).
TEST_F(CorvaneWindow, UserDemandSendsTheTextWithTheTickedLineEnd) {
  click("eUserData");
  type("ABC");
  ASSERT_TRUE(wait_form([](const Form& f) { return f["eUserData"].text == "ABC"; }));
  struct Case {
    bool cr, lf;
    std::string bytes;
  };
  for (const Case& c : {Case{true, true, "ABC\r\n"}, Case{true, false, "ABC\r"},
                        Case{false, true, "ABC\n"}, Case{false, false, "ABC"}}) {
    SCOPED_TRACE(std::string("CR ") + (c.cr ? "ticked" : "not ticked") + ", LF " +
                 (c.lf ? "ticked" : "not ticked"));
    set_box("ckCR", c.cr);
    set_box("ckLF", c.lf);
    // Wine finishes a write to a terminal once the bytes are in the kernel's buffer (a serial
    // driver, once they are sent), and the purge as the port closes may throw them away before
    // they reach the far end. A send that arrives nowhere is made again; what arrives must be
    // exactly the bytes.
    std::string got;
    for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
      click("btnUser");
      got = far_[1]->receive(c.bytes.size(), 10s);
    }
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(far_[1]->drain(500ms), "");
    EXPECT_TRUE(message_boxes().empty());
    EXPECT_TRUE(form().idle());
  }
}

TEST_F(CorvaneWindow, BackgroundWritesLinesAtTheIntervalUntilProcessStop) {
  FarSide& far = map(3);
  select_port(3);
  retype("pInterval", "400");
  click("btnBackground");
  EXPECT_TRUE(wait_form([](const Form& f) { return f.running(); }));

  // Time-stamp lines, 24 bytes with both boxes ticked, at the interval.
  const std::regex line_pattern(
      "T:\\d\\d:(0[1-9]|1[0-2]):(0[1-9]|[12]\\d|3[01]):0[1-7]:([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d\r\n");
  std::vector<std::string> lines;
  std::vector<Clock::time_point> times;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(far.receive(24, 20s));
    times.push_back(far.last_arrival());
    EXPECT_TRUE(std::regex_match(lines.back(), line_pattern)) << lines.back();
  }
  // Three waits of 400 ms lie between the first and the fourth line; the kernel may hand a line
  // on late, so half of that is the bound.
  EXPECT_GE(times.back() - times.front(), 600ms);

  click("btnStop");
  EXPECT_TRUE(wait_form([](const Form& f) { return f.idle(); }, 10s));
  std::string rest = far.drain(1500ms);
  for (std::size_t at = 0; at + 24 <= rest.size(); at += 24) lines.push_back(rest.substr(at, 24));
  EXPECT_EQ(rest.size() % 24, 0u) << rest;

  // The edit box shows the last line, the pane every line of the run, without line ends.
  const Form& f = form();
  EXPECT_EQ(f["eSendData"].text, lines.back().substr(0, 22));
  std::vector<std::string> pane;
  std::string text = f["RichEdit1"].text;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = text.find_first_of("\r\n", at);
    pane.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  ASSERT_EQ(pane.size(), lines.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(pane[i], lines[i].substr(0, 22));
  // Bold yellow text on the blue pane.
  const Rect r = screen_rect("RichEdit1");
  const auto pixels = grab({r.x + 2, r.y + 2, r.width - 24, r.height - 24});
  EXPECT_GT(count_pixels(pixels, [](Rgb p) { return p.r > 200 && p.g > 200 && p.b < 80; }), 100u);
}

TEST_F(CorvaneWindow, PortOpenErrorWhenNothingIsMapped) {
  unmap(9);
  ASSERT_FALSE(fs::exists(fs::symlink_status(com_link(9))));
  select_port(9);
  for (const char* button : {"btnUser", "btnBackground"}) {
    SCOPED_TRACE(button);
    click(button);
    const Box box = wait_box();
    EXPECT_TRUE(box.owned);
    EXPECT_EQ(box.title, "Corvane");
    EXPECT_EQ(box.text, "Port Open Error");
    ASSERT_EQ(box.buttons.size(), 1u);
    EXPECT_EQ(box.buttons[0].first, "OK");
    // The error icon: a red mark.
    ASSERT_TRUE(box.has_icon);
    const auto icon = grab(box.icon);
    EXPECT_GT(count_pixels(icon, [](Rgb p) { return p.r > 150 && p.g < 100 && p.b < 100; }), 50u);

    click_at(box.buttons[0].second.cx(), box.buttons[0].second.cy());
    EXPECT_TRUE(wait_until([] { return message_boxes().empty(); }, 10s));
    EXPECT_TRUE(wait_form([](const Form& f) { return f.idle(); }));
  }
  EXPECT_EQ(form()["RichEdit1"].text, "");
  EXPECT_EQ(far_[1]->drain(200ms), "");
}

// The keyboard alone: Space on "Background" starts a run and leaves the focus on "Process Stop"
// (a disabled button would hold it, and then neither Space nor Tab reaches the window); Tab goes
// on from there; Space on "Process Stop" ends the run and the focus is back on "Background".
TEST_F(CorvaneWindow, KeyboardAloneStartsAndStopsARun) {
  auto focus = [] {
    const auto f = Session::probe().one("focus");
    return f.size() > 1 ? f[1] : "";
  };
  ASSERT_TRUE(wait_until([&] { return focus() == "btnBackground"; }, 10s)) << focus();
  keys({"space"});
  EXPECT_TRUE(wait_form([](const Form& f) { return f.running(); }));
  EXPECT_TRUE(wait_until([&] { return focus() == "btnStop"; }, 5s)) << focus();
  EXPECT_EQ(far_[1]->receive(24, 20s).size(), 24u);
  keys({"Tab"});
  EXPECT_TRUE(wait_until([&] { return focus() == "ckCR"; }, 5s)) << focus();
  keys({"shift+Tab"});
  EXPECT_TRUE(wait_until([&] { return focus() == "btnStop"; }, 5s)) << focus();
  keys({"space"});
  EXPECT_TRUE(wait_form([](const Form& f) { return f.idle(); }, 10s));
  EXPECT_TRUE(wait_until([&] { return focus() == "btnBackground"; }, 5s)) << focus();
  EXPECT_TRUE(form()["ckCR"].checked);  // no Space went astray
  EXPECT_EQ(Session::probe().one("exit-code 0")[0], "running");
}

// Retyping the interval while a run goes: the box empty, or holding a letter, keeps the run at
// the last valid interval, on a reddish ground; a valid number takes effect again.
TEST_F(CorvaneWindow, AnEditedIntervalKeepsTheRunGoing) {
  retype("pInterval", "100");
  click("btnBackground");
  ASSERT_TRUE(wait_form([](const Form& f) { return f.running(); }));
  EXPECT_EQ(far_[1]->receive(48, 20s).size(), 48u);
  const Rect box = screen_rect("pInterval");
  auto reddish = [&] {
    const auto pixels = grab({box.x + 3, box.y + 3, box.width - 6, 3});
    return count_pixels(pixels, [](Rgb p) { return p.r > 230 && p.g < 215 && p.b < 215; }) > pixels.size() / 2;
  };
  EXPECT_FALSE(reddish());
  for (const std::string text : {"", "x"}) {
    SCOPED_TRACE("interval \"" + text + "\"");
    retype("pInterval", text);
    far_[1]->drain(0ms);
    const auto from = Clock::now();
    // Two seconds at 100 ms: about 20 lines, and the run still going.
    std::this_thread::sleep_for(2s);
    const std::size_t lines = far_[1]->receive(1 << 20, 0ms).size() / 24;
    EXPECT_GE(lines, 8u) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count() << " ms";
    EXPECT_TRUE(form().running());
    EXPECT_TRUE(reddish());
  }
  retype("pInterval", "100");
  EXPECT_TRUE(wait_until([&] { return !reddish(); }, 5s));
  click("btnStop");
  EXPECT_TRUE(wait_form([](const Form& f) { return f.idle(); }, 10s));
}

struct PaneView {
  int lines = 0, first_visible = 0;
  Rect area;
  int pos = 0, page = 0, max = 0;
};

PaneView pane_view() {
  PaneView v;
  for (const auto& f : Session::probe().ask("pane")) {
    if (f[0] == "pane") {
      v.lines = std::stoi(f[1]);
      v.first_visible = std::stoi(f[2]);
    } else if (f[0] == "area") {
      v.area = {std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3]) - std::stoi(f[1]),
                std::stoi(f[4]) - std::stoi(f[2])};
    } else if (f[0] == "scroll") {
      v.pos = std::stoi(f[1]);
      v.page = std::stoi(f[2]);
      v.max = std::stoi(f[3]);
    }
  }
  return v;
}

// Lines per second at the far end over a span of the run.
double lines_per_second(FarSide& far, std::chrono::milliseconds span) {
  far.drain(0ms);
  const auto from = Clock::now();
  std::size_t bytes = 0;
  while (Clock::now() - from < span) bytes += far.receive(1 << 20, 200ms).size();
  return bytes / 24.0 / std::chrono::duration<double>(Clock::now() - from).count();
}

// At interval 0 the pane fills past its limit (10,000 lines, cut back to them at 12,000) and goes
// on: the view keeps following the newest line, shown whole at the bottom, and a new run empties
// the full pane at once. The lines per second, filling and full, are the figures it reports.
TEST_F(CorvaneWindow, TheLogPaneFollowsItsNewestLineAndAFullPaneEmptiesAtOnce) {
  FarSide& far = *far_[1];
  retype("pInterval", "0");
  click("btnBackground");
  ASSERT_TRUE(wait_form([](const Form& f) { return f.running(); }));
  const double empty_rate = lines_per_second(far, 5s);
  ASSERT_TRUE(wait_until([&] { far.drain(0ms); return pane_view().lines >= 11000; }, 400s))
      << pane_view().lines << " lines";
  ASSERT_TRUE(wait_until([&] { far.drain(0ms); return pane_view().lines < 11000; }, 100s))
      << pane_view().lines << " lines: not cut back";
  const double full_rate = lines_per_second(far, 5s);
  std::cout << "[ FIGURES  ] interval 0: " << static_cast<int>(empty_rate) << " lines/s with the pane "
            << "filling, " << static_cast<int>(full_rate) << " lines/s past its limit\n";
  RecordProperty("lines_per_second_filling", static_cast<int>(empty_rate));
  RecordProperty("lines_per_second_full", static_cast<int>(full_rate));

  // Following: scrolled to the end, the newest line whole above the pane's bottom edge.
  std::this_thread::sleep_for(300ms);
  const PaneView v = pane_view();
  EXPECT_GE(v.lines, 10000);
  EXPECT_LT(v.lines, 12000);
  EXPECT_GE(v.pos + v.page, v.max) << v.pos << " + " << v.page << " of " << v.max;
  EXPECT_GE(v.first_visible, v.lines - 12);
  const auto bottom = grab({v.area.x, v.area.y + v.area.height - 2, v.area.width, 2});
  EXPECT_EQ(count_pixels(bottom, [](Rgb p) { return p.r > 200 && p.g > 200 && p.b < 80; }), 0u)
      << "text in the pane's last two rows: a line cut off";
  const auto text = grab(v.area);
  EXPECT_GT(count_pixels(text, [](Rgb p) { return p.r > 200 && p.g > 200 && p.b < 80; }), 200u);

  click("btnStop");
  ASSERT_TRUE(wait_form([](const Form& f) { return f.idle(); }, 20s));
  EXPECT_GE(pane_view().lines, 10000);
  far.drain(300ms);

  // A new run with the pane full: the first line within a second, the window answering.
  retype("pInterval", "1000");
  const auto clicked = Clock::now();
  click("btnBackground");
  EXPECT_EQ(far.receive(24, 10s).size(), 24u);
  const auto started = far.last_arrival() - clicked;
  std::cout << "[ FIGURES  ] a new run with the pane full: first line after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(started).count() << " ms\n";
  RecordProperty("new_run_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(started).count()));
  EXPECT_LT(started, 1s);
  EXPECT_TRUE(wait_until([] { return pane_view().lines == 1; }, 5s)) << pane_view().lines;
  click("btnStop");
  EXPECT_TRUE(wait_form([](const Form& f) { return f.idle(); }, 10s));
}

// Exit and the close box end the program at once, with exit code 0, while the writer sleeps
// through a long interval: nobody waits for it.
class CorvaneEnds : public CorvaneWindow, public ::testing::WithParamInterface<const char*> {};

TEST_P(CorvaneEnds, AtOnceWithExitCode0DuringALongWait) {
  retype("pInterval", "30000");
  click("btnBackground");
  EXPECT_EQ(far_[1]->receive(24, 20s).size(), 24u);
  std::this_thread::sleep_for(500ms);  // into the wait
  if (std::string(GetParam()) == "Exit") {
    click("btnExit");
  } else {
    const auto point = Session::probe().one("closebox");
    ASSERT_EQ(point.size(), 3u);
    click_at(std::stoi(point[1]), std::stoi(point[2]));
  }
  EXPECT_EQ(Session::probe().one("exit-code 10000"), (std::vector<std::string>{"exit", "0"}));
  EXPECT_EQ(far_[1]->drain(500ms), "");
}

INSTANTIATE_TEST_SUITE_P(By, CorvaneEnds, ::testing::Values("Exit", "CloseBox"));

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WINE PROBE.exe CORVANE.exe [GoogleTest options]\n", argv[0]);
    return 2;
  }
  g_options = {argv[1], argv[2], argv[3]};
  ::testing::AddGlobalTestEnvironment(new Session);
  return RUN_ALL_TESTS();
}
