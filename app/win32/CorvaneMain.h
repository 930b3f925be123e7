// SPDX-License-Identifier: MIT
// The main window of the write-test tool as a native Win32 window (Unicode), built from the
// form's table (FormTable.h), with the handlers' logic and the writer threads of app/core behind
// it, and the program's start-up.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "CorvaneCore.h"
#include "CorvaneThread.h"
#include "FormTable.h"

class TfrmMain : public CorvaneWindow {
 public:
  TfrmMain();  // creates the window and its controls, not yet shown; runs FormCreate
  ~TfrmMain() override;
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  HWND Handle() const { return hwnd_; }
  void Show();

  // The controls, named as in the form. A radio group is its group box; its items are in Items().
  HWND Label1 = nullptr, eSendData = nullptr, Label4 = nullptr, eUserData = nullptr;
  HWND ckCR = nullptr, ckLF = nullptr, Label2 = nullptr, pInterval = nullptr, Label3 = nullptr;
  HWND cbCOM = nullptr, rdSpeed = nullptr, rdParity = nullptr, rdStopbit = nullptr;
  HWND btnBackground = nullptr, btnUser = nullptr, btnStop = nullptr, btnExit = nullptr;
  HWND RichEdit1 = nullptr;
  const std::vector<HWND>& Items(HWND group) const { return items_.at(group); }

  void FormCreate() { logic_->FormCreate(); }
  void btnUserClick() { logic_->UserDemandClick(UserDemandOf(*this)); }
  void btnBackgroundClick() { logic_->BackgroundClick(); }
  void btnStopClick() { logic_->StopClick(); }
  void btnExitClick() { logic_->ExitClick(); }

  // CorvaneWindow
  int PortIndex() const override;
  int PortCount() const override;
  void SetPortIndex(int index) override;
  int SpeedIndex() const override { return ItemIndex(rdSpeed); }
  int ParityIndex() const override { return ItemIndex(rdParity); }
  int StopIndex() const override { return ItemIndex(rdStopbit); }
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

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM w, LPARAM l);
  LRESULT OnMessage(UINT message, WPARAM w, LPARAM l);
  void CreateControls();
  void CreateControl(int index);
  // A control just made from the form's table, for its kind's set-up step.
  struct Made {
    HWND hwnd;
    int index;  // in the form's table
    const corvane_form::FormControl& c;
    HFONT font;
    int px;  // the font's size
    std::span<const corvane_form::FormItem> Items() const;  // a combo box's or radio group's
  };
  struct KindTraits;
  static const KindTraits& TraitsOf(corvane_form::Kind kind);
  void SetUpLabel(const Made& m);
  void SetUpEdit(const Made& m);
  void SetUpCheckBox(const Made& m);
  void SetUpComboBox(const Made& m);
  void SetUpRadioGroup(const Made& m);
  void SetUpRichEdit(const Made& m);
  void OnCommand(int id, int code);
  HFONT Font(int px, bool bold, bool korean);
  int ItemIndex(HWND group) const;
  void MoveTabStopToChecked(HWND group);
  void MoveFocus(HWND to);
  void ShowLatestLines();
  void FreezeLogPane();
  void ReplaceLogPane(const std::wstring& text);

  HWND hwnd_ = nullptr;
  // The log pane draws itself only now and then while lines come in quickly (a rich edit that
  // redraws at every line spends most of its time there); its refresh timer runs meanwhile.
  bool pane_frozen_ = false;
  bool interval_valid_ = true;
  HBRUSH invalid_brush_ = nullptr;
  HWND focus_ = nullptr;  // the control that had the focus when the window was last active
  std::unique_ptr<FormLogic> logic_;
  std::map<HWND, std::vector<HWND>> items_;
  std::map<std::tuple<int, bool, bool>, HFONT> fonts_;
};

extern TfrmMain* frmMain;

// The program: main window, message loop; exit code 0 in every case, without waiting for writer
// threads.
[[noreturn]] void RunCorvane();
