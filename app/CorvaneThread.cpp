/*
 * Runs a background writer thread: it reads the line settings from the window, opens its port,
 * then writes one time-stamped line per cycle and sleeps for the window's interval. It stops on a
 * stop request, when the window is gone, or when the interval cannot be read. Every read or update
 * of the window goes through the link's Run, which carries the call out on the window's thread; a
 * false return from Run ends the run. The free functions build the line and parse the interval
 * box.
 */
#include "CorvaneThread.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "CorvaneMain.h"
#include "FormAdapters.h"
#include "serlink.h"

// Builds "T:yy:mm:dd:0w:hh:mm:ss" ended by LF, where w is tm_wday + 1, so Sunday (0) shows as 01.
// The double modulo keeps the two-digit year non-negative: year -1 gives (-1 + 100) % 100 = 99.
std::string FormatTimeStampLine(const std::tm& local) {
  char line[128];
  const int year = local.tm_year + 1900;
  std::snprintf(line, sizeof line, "T:%02d:%02d:%02d:0%d:%02d:%02d:%02d\n", (year % 100 + 100) % 100,
                local.tm_mon + 1, local.tm_mday, local.tm_wday + 1, local.tm_hour, local.tm_min,
                local.tm_sec);
  return line;
}

// Expects the LF-ended line of FormatTimeStampLine, since back() needs a non-empty string. With cr
// the LF becomes CR, and lf then appends LF: "…:05\n" gives "…:05\r" or "…:05\r\n".
std::string ApplyLineEnd(std::string formatted, bool cr, bool lf) {
  if (!cr) return formatted;  // the format's LF stays, ticked or not
  formatted.back() = '\r';
  if (lf) formatted.push_back('\n');
  return formatted;
}

// Strips every trailing CR and LF, so the window shows the line without its line end.
QString DisplayText(const std::string& line) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(end));
}

// Accepts only surrounding whitespace around 1 to 10 decimal digits, up to the int32 maximum; ten
// digits cannot overflow the 64-bit accumulator. "  250 " gives 250, while "3000000000" and "-5"
// give nullopt.
std::optional<unsigned long> ParseInterval(const QString& text) {
  const QString digits = text.trimmed();
  if (digits.isEmpty() || digits.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  for (QChar c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c.unicode() - u'0');
  }
  if (value > static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<unsigned long>(value);
}

// Started with no window, the link stays null and run() returns without doing anything.
CorvaneThread::CorvaneThread(std::int32_t port)
    : port_(port), window_(frmMain != nullptr ? frmMain->Link() : nullptr) {}

CorvaneThread::~CorvaneThread() = default;

void CorvaneThread::Resume() { start(); }

void CorvaneThread::Terminate() { terminated_.store(true); }

void CorvaneThread::run() {
  if (window_ != nullptr) Execute();
}

void CorvaneThread::Execute() {
  if (!ReadSettings()) return;  // the window is gone: nothing was opened
  DCB_Clear(port_);
  COM_Initialize(port_, baud_rate_, kDataBits, parity_, stop_bits_, kReadTimeoutMs);
  if (COM_Open(port_) != 1) {
    ReportOpenError();
    return;
  }
  bool leave = !window_->Run([](TfrmMain& w) { w.RichEdit1->clear(); });
  while (!leave && !Terminated()) Cycle(leave);
  Finish();
}

// Returns false when the window is gone; the fields are then set from indexes 0, the groups' first
// items.
bool CorvaneThread::ReadSettings() {
  int speed = 0, parity = 0, stop = 0;
  const bool alive = window_->Run([&](TfrmMain& w) {
    speed = w.rdSpeed->ItemIndex();
    parity = w.rdParity->ItemIndex();
    stop = w.rdStopbit->ItemIndex();
  });
  const LineSettings s = LineSettingsFor(speed, parity, stop);
  baud_rate_ = s.baud_rate;
  parity_ = s.parity;
  stop_bits_ = s.stop_bits;
  return alive;
}

void CorvaneThread::ReportOpenError() {
  const bool alive = window_->Run([](TfrmMain& w) {
    ShowMessageBox(&w, QStringLiteral("Port Open Error"), w.windowTitle(), kMbIconError);
  });
  if (alive) window_->Run([](TfrmMain& w) { w.SetIdleButtons(); });
}

// One line. Sets leave when the run must end before the next stop test: the window is gone, a
// stop came during a successful write, or the interval cannot be read.
void CorvaneThread::Cycle(bool& leave) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = FormatTimeStampLine(local);

  const QString shown = DisplayText(line);
  leave = !window_->Run([&](TfrmMain& w) {
    w.eSendData->setText(shown);
    w.eSendData->repaint();
  });
  if (leave) return;

  COM_RxBuffer_Clear(port_);
  bool cr = false, lf = false;
  leave = !window_->Run([&](TfrmMain& w) {
    cr = w.ckCR->isChecked();
    lf = w.ckLF->isChecked();
  });
  if (leave) return;
  line = ApplyLineEnd(std::move(line), cr, lf);

  const QString logged = DisplayText(line);
  leave = !window_->Run([&](TfrmMain& w) { w.RichEdit1->appendPlainText(logged); });
  if (leave) return;

  const bool written = COM_Write(port_, reinterpret_cast<const std::uint8_t*>(line.data()),
                                 static_cast<std::uint32_t>(line.size())) != 0;
  if (written && Terminated()) {
    leave = true;
    return;
  }

  std::optional<unsigned long> interval;
  leave = !window_->Run([&](TfrmMain& w) { interval = ParseInterval(w.pInterval->text()); });
  if (leave || !interval) {
    leave = true;  // an unreadable interval ends the run like a stop request
    return;
  }
  QThread::msleep(*interval);  // not cut short by a stop request
}

void CorvaneThread::Finish() {
  if (IsOpened(port_) == 1) COM_Close(port_);
  window_->Run([](TfrmMain& w) { w.SetIdleButtons(); });
}
