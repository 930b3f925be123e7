// SPDX-License-Identifier: MIT
#include "CorvaneCore.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "CorvaneThread.h"
#include "serlink.h"

namespace {

// Indexed by port number; last[p] stays null until a thread is started for port p.
struct ThreadRegistry {
  std::array<std::vector<CorvaneThread*>, kRegistryPorts> lists;
  std::array<CorvaneThread*, kRegistryPorts> last{};
};

// Leaked on purpose: writer threads may still run while static objects are destroyed.
ThreadRegistry& registry() {
  static ThreadRegistry* r = new ThreadRegistry;
  return *r;
}

// The registry exists from program start, before any window.
[[maybe_unused]] const bool g_registry_created = (registry(), true);

}  // namespace

std::string UserSendBytes(const std::string& text, bool cr, bool lf) {
  char typed[kSendBufferSize] = {};
  char send[kSendBufferSize] = {};
  // The size kUserTextMax + 1 copies at most kUserTextMax bytes, and c_str() stops the copy at the
  // text's first zero byte. The zeroed buffer keeps two bytes for CR LF and one for the end, so
  // "AB" with both ticks gives "AB\r\n".
  std::snprintf(typed, kUserTextMax + 1, "%s", text.c_str());
  std::size_t length = std::strlen(typed);
  std::memcpy(send, typed, length);
  // The line end goes right behind the text; the buffer's zero ends the count.
  if (cr) send[length++] = '\r';
  if (lf) send[length] = '\n';
  return std::string(send, std::strlen(send));
}

std::vector<CorvaneThread*>& ThreadList(int port) {
  // at() throws std::out_of_range for a port outside 0 to 99.
  return registry().lists.at(static_cast<std::size_t>(port));
}

CorvaneThread*& LastStartedThread(int port) {
  return registry().last.at(static_cast<std::size_t>(port));
}

FormLogic::FormLogic(CorvaneWindow& window)
    : window_(window), link_(std::make_shared<WindowLink>(&window)) {}

FormLogic::~FormLogic() { link_->Detach(); }

void FormLogic::FormCreate() { window_.SetPortIndex(0); }

// With no port selected the index is -1, giving port 0.
UserDemand UserDemandOf(const CorvaneWindow& window) {
  return {window.PortIndex() + 1,
          LineSettingsFor(window.SpeedIndex(), window.ParityIndex(), window.StopIndex()),
          window.UserText(kUserTextMax), window.CrTicked(), window.LfTicked()};
}

void FormLogic::UserDemandClick(const UserDemand& demand) {
  const std::int32_t port = demand.port;
  const LineSettings& s = demand.settings;
  DCB_Clear(port);
  COM_Initialize(port, s.baud_rate, kDataBits, s.parity, s.stop_bits, kReadTimeoutMs);
  if (COM_Open(port) != 1) {
    window_.ShowMessageBox(true, "Port Open Error", window_.Caption(), kMbIconError);
    return;  // nothing written, nothing closed
  }
  COM_RxBuffer_Clear(port);
  const std::string send = UserSendBytes(demand.text, demand.cr, demand.lf);
  if (COM_Write(port, reinterpret_cast<const std::uint8_t*>(send.data()),
                static_cast<std::uint32_t>(send.size())) == 0) {
    window_.ShowMessageBox(true, "Write Error", window_.Caption(), kMbIconError);
  }
  // Reached after a failed write too, so the port is closed either way.
  if (IsOpened(port) == 1) COM_Close(port);
}

void FormLogic::BackgroundClick() {
  if (window_.PortIndex() < 0) {
    window_.ShowMessageBox(false, "Select Port No", window_.Caption(), kMbIconError);
    return;
  }
  // The thread object is listed before it starts and is never deleted, so StopClick and ExitClick
  // can still reach it later.
  const int port = window_.PortIndex() + 1;
  auto* thread = new CorvaneThread(port, link_);
  ThreadList(port).push_back(thread);
  LastStartedThread(port) = thread;
  LastStartedThread(port)->Resume();
  window_.SetRunningButtons(true);
}

void FormLogic::StopClick() {
  const int port = window_.PortIndex() + 1;
  // A port outside the registry gets no stop requests.
  if (port < 0 || port >= kRegistryPorts) return;
  for (CorvaneThread* thread : ThreadList(port)) thread->Terminate();
}

void FormLogic::ExitClick() {
  // Covers ports 1 up to the combo box's item count, capped at 99: a list of 120 ports stops ports
  // 1 to 99.
  for (int port = 1; port <= window_.PortCount() && port < kRegistryPorts; ++port) {
    for (CorvaneThread* thread : ThreadList(port)) thread->Terminate();
  }
  window_.CloseWindow();
}
