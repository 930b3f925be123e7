// SPDX-License-Identifier: MIT
#include "CorvaneThread.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "CorvaneWindow.h"
#include "serlink.h"

namespace {

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

}  // namespace

std::string FormatTimeStampLine(const std::tm& local) {
  // The last two digits of the year are the third and fourth characters of the "%04d" year.
  char year[16];
  std::snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
  const int yy = (year[2] - '0') * 10 + (year[3] - '0');
  char line[kSendBufferSize] = {};
  std::snprintf(line, sizeof line, "T:%02d:%02d:%02d:0%d:%02d:%02d:%02d\n", yy, local.tm_mon + 1,
                local.tm_mday, local.tm_wday + 1, local.tm_hour, local.tm_min, local.tm_sec);
  return line;
}

std::string ApplyLineEnd(std::string formatted, bool cr, bool lf) {
  if (!cr) return formatted;  // the format's LF stays, ticked or not
  formatted.back() = '\r';
  if (lf) formatted.push_back('\n');
  return formatted;
}

std::string DisplayText(const std::string& line) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return line.substr(0, end);
}

std::optional<unsigned long> ParseInterval(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const std::string digits = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (digits.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > kIntervalMaxMs) return std::nullopt;
  return static_cast<unsigned long>(value);
}

CorvaneThread::CorvaneThread(std::int32_t port, std::shared_ptr<WindowLink> window)
    : port_(port), window_(std::move(window)) {}

CorvaneThread::~CorvaneThread() {
  if (thread_.joinable()) thread_.join();
}

void CorvaneThread::Resume() {
  if (thread_.joinable() || finished_) return;
  thread_ = std::thread([this] {
    if (window_ != nullptr) Execute();
    {
      std::lock_guard lock(finish_mutex_);
      finished_ = true;
    }
    finish_changed_.notify_all();
  });
}

void CorvaneThread::Terminate() { terminated_.store(true); }

bool CorvaneThread::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(finish_mutex_);
  return finish_changed_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

void CorvaneThread::Execute() {
  if (!ReadSettings()) return;  // the window is gone: nothing was opened
  DCB_Clear(port_);
  COM_Initialize(port_, baud_rate_, kDataBits, parity_, stop_bits_, kReadTimeoutMs);
  if (COM_Open(port_) != 1) {
    ReportOpenError();
    return;
  }
  bool leave = !window_->Run([](CorvaneWindow& w) { w.ClearLog(); });
  while (!leave && !Terminated()) Cycle(leave);
  Finish();
}

bool CorvaneThread::ReadSettings() {
  int speed = 0, parity = 0, stop = 0;
  const bool alive = window_->Run([&](CorvaneWindow& w) {
    speed = w.SpeedIndex();
    parity = w.ParityIndex();
    stop = w.StopIndex();
  });
  const LineSettings s = LineSettingsFor(speed, parity, stop);
  baud_rate_ = s.baud_rate;
  parity_ = s.parity;
  stop_bits_ = s.stop_bits;
  return alive;
}

void CorvaneThread::ReportOpenError() {
  const bool alive = window_->Run([](CorvaneWindow& w) {
    w.ShowMessageBox(true, "Port Open Error", w.Caption(), kMbIconError);
  });
  if (alive) window_->Run([](CorvaneWindow& w) { w.SetRunningButtons(false); });
}

// One line. Sets leave when the run must end before the next stop test: the window is gone, or a
// stop came during a successful write.
void CorvaneThread::Cycle(bool& leave) {
  std::string line = FormatTimeStampLine(local_now());

  const std::string shown = DisplayText(line);
  leave = !window_->Run([&](CorvaneWindow& w) { w.ShowSendData(shown); });
  if (leave) return;

  COM_RxBuffer_Clear(port_);
  bool cr = false, lf = false;
  leave = !window_->Run([&](CorvaneWindow& w) {
    cr = w.CrTicked();
    lf = w.LfTicked();
  });
  if (leave) return;
  line = ApplyLineEnd(std::move(line), cr, lf);

  const std::string logged = DisplayText(line);
  leave = !window_->Run([&](CorvaneWindow& w) { w.AppendLog(logged); });
  if (leave) return;

  const bool written = COM_Write(port_, reinterpret_cast<const std::uint8_t*>(line.data()),
                                 static_cast<std::uint32_t>(line.size())) != 0;
  if (written && Terminated()) {
    leave = true;
    return;
  }

  std::optional<unsigned long> interval;
  leave = !window_->Run([&](CorvaneWindow& w) { interval = ParseInterval(w.IntervalText()); });
  if (leave) return;
  // A box that holds no valid interval (emptied to type a new one, a stray letter, a sign, an
  // absurd number) leaves the run at the last valid one; the window shows the box as invalid.
  if (interval) interval_ms_ = *interval;
  std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms_));  // a stop does not cut it
}

void CorvaneThread::Finish() {
  if (IsOpened(port_) == 1) COM_Close(port_);
  window_->Run([](CorvaneWindow& w) { w.SetRunningButtons(false); });
}
