// SPDX-License-Identifier: MIT
// What the handlers and the writer threads both need: the settings table, the window as they see
// it, and the link that carries a writer's calls to the window's thread. Both core units include
// it, so neither needs the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

// ---- Settings table ---------------------------------------------------------------------------

// The window's settings as the library takes them (COM_Initialize).
struct LineSettings {
  std::int32_t baud_rate;
  char parity;
  std::uint8_t stop_bits;
};

constexpr std::int32_t kDataBits = 8;
constexpr std::int32_t kReadTimeoutMs = 3000;

// Maps the item indexes of the speed, parity and stop-bit groups to line settings. The "1.5"
// item gives one stop bit, like "1". An index outside a group counts as its first item.
LineSettings LineSettingsFor(int speed_index, int parity_index, int stop_index);

// Bytes of a line buffer, the on-demand send's and the writer's.
constexpr std::size_t kSendBufferSize = 1024;

// ---- The window, as the handlers and the writer thread see it --------------------------------

// Message box flags, as the system message box takes them.
constexpr unsigned kMbOk = 0x00;
constexpr unsigned kMbIconError = 0x10;

// The ground of an edit box whose text is not valid (the interval), 0xRRGGBB.
constexpr unsigned kInvalidBoxColour = 0xFFC0C0;

// The log pane keeps the latest lines only, so that a long run does not grow without end.
constexpr int kLogPaneLines = 10000;

// Texts are UTF-8, except the user's text, which is the 8-bit form the port receives.
class CorvaneWindow {
 public:
  virtual ~CorvaneWindow() = default;

  virtual int PortIndex() const = 0;  // item index of cbCOM, -1 when none is selected
  virtual int PortCount() const = 0;  // items of cbCOM
  virtual void SetPortIndex(int index) = 0;
  virtual int SpeedIndex() const = 0;   // rdSpeed
  virtual int ParityIndex() const = 0;  // rdParity
  virtual int StopIndex() const = 0;    // rdStopbit
  virtual bool CrTicked() const = 0;    // ckCR
  virtual bool LfTicked() const = 0;    // ckLF
  // eUserData in the system's 8-bit encoding, cut between characters to at most max_bytes.
  virtual std::string UserText(std::size_t max_bytes) const = 0;
  virtual std::string IntervalText() const = 0;  // pInterval
  virtual std::string Caption() const = 0;

  // eSendData's text, repainted at once rather than at the next idle moment.
  virtual void ShowSendData(const std::string& text) = 0;
  virtual void ClearLog() = 0;                         // RichEdit1: all lines removed
  virtual void AppendLog(const std::string& line) = 0;  // RichEdit1: one line added at the end
  virtual void SetRunningButtons(bool running) = 0;    // else the idle button state
  // A modal box that returns when dismissed; owned: the window is its owner, else it has none.
  virtual void ShowMessageBox(bool owned, const std::string& text, const std::string& caption,
                              unsigned flags) = 0;
  virtual void CloseWindow() = 0;  // ends the message loop, and with it the program

  // Called from any thread: have the window's thread call RunPending() on its link soon. Must
  // not wait for the window's thread.
  virtual void WakeForCalls() = 0;
};

// How a writer thread reaches the window that started it. Run() has the call carried out on the
// window's thread, in order, and waits for it; once the window is gone it returns false without
// calling, so a writer that outlives its window (the program ends without waiting for writers)
// never touches it. The window's thread never waits here.
class WindowLink {
 public:
  explicit WindowLink(CorvaneWindow* window) : window_(window) {}
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // Any thread but the window's.
  bool Run(std::function<void(CorvaneWindow&)> call);

  // The window's thread: carries out the calls queued so far.
  void RunPending();
  // The window's thread, before the window goes: drops queued calls and releases their writers.
  void Detach();

 private:
  struct Pending {
    std::function<void(CorvaneWindow&)> call;
    std::promise<void> done;
  };
  std::mutex mutex_;
  CorvaneWindow* window_;
  std::deque<Pending> queue_;
};

