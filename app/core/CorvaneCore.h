// SPDX-License-Identifier: MIT
// What Corvane is without a toolkit: the on-demand send, the thread registry and the handlers'
// logic, over the window interface of CorvaneWindow.h. The Qt and the Win32 front ends each
// implement CorvaneWindow and call the handlers from their TfrmMain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneWindow.h"

class CorvaneThread;

// ---- The on-demand send -----------------------------------------------------------------------

// Room for the line end (two bytes) and the terminating zero.
constexpr std::size_t kUserTextMax = kSendBufferSize - 3;

// The bytes the on-demand send writes: the text up to its first zero byte (at most kUserTextMax
// bytes), then CR when cr, then LF when lf.
std::string UserSendBytes(const std::string& text, bool cr, bool lf);

// What a click on "User Demand" sends, as the window holds it at the click.
struct UserDemand {
  std::int32_t port;      // port number: cbCOM's item index + 1
  LineSettings settings;  // from the speed, parity and stop-bit groups
  std::string text;       // eUserData, at most kUserTextMax bytes in the port's 8-bit form
  bool cr;                // ckCR
  bool lf;                // ckLF
};

// The demand as the window shows it; the front ends read it on a click and pass it to the handler.
UserDemand UserDemandOf(const CorvaneWindow& window);

// ---- Thread registry --------------------------------------------------------------------------

// For port numbers 0 to 99, every writer thread ever started for the port (in start order) and the
// last one started. Created before the window, never freed; nothing is removed, so a listed thread
// object stays valid until the program ends. Used by the window's thread only.
constexpr int kRegistryPorts = 100;
std::vector<CorvaneThread*>& ThreadList(int port);
CorvaneThread*& LastStartedThread(int port);

// ---- The handlers -----------------------------------------------------------------------------

// The logic of TfrmMain's handlers, for one window. The window owns it; its destructor detaches
// the link, so writer threads never reach a window that is gone.
class FormLogic {
 public:
  explicit FormLogic(CorvaneWindow& window);
  ~FormLogic();
  FormLogic(const FormLogic&) = delete;
  FormLogic& operator=(const FormLogic&) = delete;

  const std::shared_ptr<WindowLink>& Link() const { return link_; }

  void FormCreate();           // selects COM1
  void UserDemandClick(const UserDemand& demand);  // the on-demand send
  void BackgroundClick();      // starts a writer thread for the selected port
  void StopClick();            // stop requests to the selected port's threads
  void ExitClick();            // stop requests to every port's threads, then closes the window

 private:
  CorvaneWindow& window_;
  std::shared_ptr<WindowLink> link_;
};
