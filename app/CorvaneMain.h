// The main window of the write-test tool: settings, the on-demand send, the registry of the
// background writer threads it starts, and the program's start-up.
#pragma once

#include <QList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ui_CorvaneMain.h"

class CorvaneThread;
class TfrmMain;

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

// Thread registry: for port numbers 0 to 99, every writer thread ever started for the port (in
// start order) and the last one started. Created before the window, never freed; nothing is
// removed, so a listed thread object stays valid until the program ends.
constexpr int kRegistryPorts = 100;
QList<CorvaneThread*>& ThreadList(int port);
CorvaneThread*& LastStartedThread(int port);

// How a writer thread reaches the window that started it. Run() carries a call out on the
// window's thread and waits for it; once the window is gone it returns false without calling, so
// a writer that outlives its window (the program ends without waiting for writers) never touches
// it. The window's thread never waits here.
class WindowLink {
 public:
  explicit WindowLink(TfrmMain* window) : window_(window) {}
  bool Run(std::function<void(TfrmMain&)> call);
  void Detach();

 private:
  std::mutex mutex_;
  TfrmMain* window_;
};

class TfrmMain : public QWidget, public Ui::TfrmMain {
  Q_OBJECT
 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  const std::shared_ptr<WindowLink>& Link() const { return link_; }

  void SetIdleButtons();
  void SetRunningButtons();

  void FormCreate();
  void btnUserClick();
  void btnBackgroundClick();
  void btnStopClick();
  void btnExitClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Center();
  std::shared_ptr<WindowLink> link_;
  bool centered_ = false;
};

extern TfrmMain* frmMain;

// The program: application object, main window, message loop. started, when given, runs once
// the window is shown (a test driver uses it). Ends the process with exit code 0 without waiting
// for writer threads.
[[noreturn]] void RunCorvane(int& argc, char** argv, const std::function<void()>& started = {});
