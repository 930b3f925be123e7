// SPDX-License-Identifier: MIT
// The main window of the write-test tool on Qt: the Designer form, with the handlers' logic and
// the writer threads of app/core behind it, and the program's start-up.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "CorvaneCore.h"
#include "CorvaneThread.h"

namespace Ui {
class TfrmMain;
}

// The form's controls are the window's own; tests reach them by object name (findChild).
class TfrmMain : public QWidget, public CorvaneWindow {
  Q_OBJECT
 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  const std::shared_ptr<WindowLink>& Link() const { return logic_->Link(); }

  void SetIdleButtons() { SetRunningButtons(false); }
  void SetRunningButtons() { SetRunningButtons(true); }

  void FormCreate() { logic_->FormCreate(); }
  void btnUserClick() { logic_->UserDemandClick(UserDemandOf(*this)); }
  void btnBackgroundClick() { logic_->BackgroundClick(); }
  void btnStopClick() { logic_->StopClick(); }
  void btnExitClick() { logic_->ExitClick(); }

  // Makes every caption keep to its place in the face the window now has, and gives the controls
  // with the form's 13-pixel font the form face's 13-pixel strike (called on creation; again
  // after a change of face).
  void FitCaptions();

  // CorvaneWindow
  int PortIndex() const override;
  int PortCount() const override;
  void SetPortIndex(int index) override;
  int SpeedIndex() const override;
  int ParityIndex() const override;
  int StopIndex() const override;
  bool CrTicked() const override;
  bool LfTicked() const override;
  std::string UserText(std::size_t max_bytes) const override;
  std::string IntervalText() const override;
  std::string Caption() const override;
  void ShowSendData(const std::string& text) override;
  void ClearLog() override;
  void AppendLog(const std::string& line) override;
  void SetRunningButtons(bool running) override;
  void ShowMessageBox(bool owned, const std::string& text, const std::string& caption,
                      unsigned flags) override;
  void CloseWindow() override;
  void WakeForCalls() override;

  // The form's size as the window's outer size (the form's frame included).
  static constexpr int kOuterWidth = 459, kOuterHeight = 466;

 protected:
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void Center();
  void FitOuterSize();
  void ShowIntervalValidity();
  std::unique_ptr<Ui::TfrmMain> ui_;
  std::unique_ptr<FormLogic> logic_;
  std::weak_ptr<WindowLink> link_;  // fixed from construction on: writers read it
  bool centered_ = false;
};

extern TfrmMain* frmMain;

// The program: application object, main window, message loop. started, when given, runs once
// the window is shown (a test driver uses it). Ends the process with exit code 0 without waiting
// for writer threads.
[[noreturn]] void RunCorvane(int& argc, char** argv, const std::function<void()>& started = {});
