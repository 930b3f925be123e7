// SPDX-License-Identifier: MIT
// The background writer: opens its port with the window's settings and writes a time-stamp line
// at the window's interval until it is asked to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class WindowLink;

// The time-stamp line of one cycle as formatted, 23 bytes ending in LF:
// "T:yy:mm:dd:0w:hh:mm:ss\n", w = 1 (Sunday) to 7 (Saturday).
std::string FormatTimeStampLine(const std::tm& local);

// The formatted line after the line-end step, as written: CR and LF (24 bytes) with both boxes
// ticked, CR alone with CR ticked, else LF (23 bytes).
std::string ApplyLineEnd(std::string formatted, bool cr, bool lf);

inline std::string TimeStampLine(const std::tm& local, bool cr, bool lf) {
  return ApplyLineEnd(FormatTimeStampLine(local), cr, lf);
}

// A line as shown on screen: without its trailing CR/LF.
std::string DisplayText(const std::string& line);

// The interval text as milliseconds: digits only (surrounding blanks allowed), up to
// kIntervalMaxMs. Anything else (no whole number, a sign, more than an hour) gives no value.
constexpr unsigned long kIntervalMaxMs = 3600000;
std::optional<unsigned long> ParseInterval(const std::string& text);

// The interval a run uses until the box first holds a valid one: the form's own "1000".
constexpr unsigned long kIntervalAtStartMs = 1000;

class CorvaneThread {
 public:
  // Created not running; every access to the window goes through window.
  CorvaneThread(std::int32_t port, std::shared_ptr<WindowLink> window);
  ~CorvaneThread();  // waits for the thread; nothing destroys a listed thread while it may run
  CorvaneThread(const CorvaneThread&) = delete;
  CorvaneThread& operator=(const CorvaneThread&) = delete;

  void Resume();     // starts the thread (once)
  void Terminate();  // the stop request: sets the flag and returns at once
  bool Terminated() const { return terminated_.load(); }
  std::int32_t Port() const { return port_; }

  // Whether Execute has returned; WaitFinished waits up to timeout for it.
  bool Finished() const { return finished_.load(); }
  bool WaitFinished(std::chrono::milliseconds timeout);

 private:
  void Execute();
  bool ReadSettings();
  void ReportOpenError();
  void Cycle(bool& leave);
  void Finish();

  std::int32_t port_;
  std::int32_t baud_rate_ = 0;
  char parity_ = 0;
  std::uint8_t stop_bits_ = 0;
  // The last valid interval read from the window: a box being retyped keeps the run at it.
  unsigned long interval_ms_ = kIntervalAtStartMs;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::shared_ptr<WindowLink> window_;
  std::thread thread_;
  std::mutex finish_mutex_;
  std::condition_variable finish_changed_;
};
