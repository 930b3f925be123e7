// SPDX-License-Identifier: MIT
#include "CorvaneCore.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "CorvaneThread.h"
#include "serlink.h"

namespace {

constexpr std::array<std::int32_t, 10> kBaudRates = {1200,  2400,  4800,  9600,   14400,
                                                     19200, 38400, 57600, 115200, 256000};
constexpr std::array<char, 3> kParityLetters = {'N', 'E', 'O'};
constexpr std::array<std::uint8_t, 3> kStopBits = {1, 1, 2};  // "1", "1.5", "2"

template <typename T, std::size_t N>
T item_or_first(const std::array<T, N>& items, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? items[static_cast<std::size_t>(index)]
                                                           : items[0];
}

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

LineSettings LineSettingsFor(int speed_index, int parity_index, int stop_index) {
  return {item_or_first(kBaudRates, speed_index), item_or_first(kParityLetters, parity_index),
          item_or_first(kStopBits, stop_index)};
}

std::string UserSendBytes(const std::string& text, bool cr, bool lf) {
  char typed[kSendBufferSize] = {};
  char send[kSendBufferSize] = {};
  std::snprintf(typed, kUserTextMax + 1, "%s", text.c_str());
  std::size_t length = std::strlen(typed);
  std::memcpy(send, typed, length);
  // The line end goes right behind the text; the buffer's zero ends the count.
  if (cr) send[length++] = '\r';
  if (lf) send[length] = '\n';
  return std::string(send, std::strlen(send));
}

std::vector<CorvaneThread*>& ThreadList(int port) {
  return registry().lists.at(static_cast<std::size_t>(port));
}

CorvaneThread*& LastStartedThread(int port) {
  return registry().last.at(static_cast<std::size_t>(port));
}

bool WindowLink::Run(std::function<void(CorvaneWindow&)> call) {
  std::future<void> finished;
  {
    // Held while queuing and waking only, so Detach() (on the window's thread) never waits for a
    // writer.
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return false;
    queue_.push_back({std::move(call), {}});
    finished = queue_.back().done.get_future();
    window_->WakeForCalls();
  }
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // dropped unrun: the window went first
  }
}

void WindowLink::RunPending() {
  for (;;) {
    Pending next;
    CorvaneWindow* window;
    {
      std::lock_guard lock(mutex_);
      if (window_ == nullptr || queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      window = window_;
    }
    try {
      next.call(*window);
      next.done.set_value();
    } catch (...) {
      next.done.set_exception(std::current_exception());
    }
  }
}

void WindowLink::Detach() {
  std::deque<Pending> dropped;
  {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    dropped.swap(queue_);
  }
  // Destroying the dropped calls breaks their promises: each waiting writer's Run() returns false.
}

FormLogic::FormLogic(CorvaneWindow& window)
    : window_(window), link_(std::make_shared<WindowLink>(&window)) {}

FormLogic::~FormLogic() { link_->Detach(); }

void FormLogic::FormCreate() { window_.SetPortIndex(0); }

void FormLogic::UserDemandClick() {
  const std::int32_t port = window_.PortIndex() + 1;
  const LineSettings s =
      LineSettingsFor(window_.SpeedIndex(), window_.ParityIndex(), window_.StopIndex());
  DCB_Clear(port);
  COM_Initialize(port, s.baud_rate, kDataBits, s.parity, s.stop_bits, kReadTimeoutMs);
  if (COM_Open(port) != 1) {
    window_.ShowMessageBox(true, "Port Open Error", window_.Caption(), kMbIconError);
    return;  // nothing written, nothing closed
  }
  const std::string text = window_.UserText(kUserTextMax);
  COM_RxBuffer_Clear(port);
  const std::string send = UserSendBytes(text, window_.CrTicked(), window_.LfTicked());
  if (COM_Write(port, reinterpret_cast<const std::uint8_t*>(send.data()),
                static_cast<std::uint32_t>(send.size())) == 0) {
    window_.ShowMessageBox(true, "Write Error", window_.Caption(), kMbIconError);
  }
  if (IsOpened(port) == 1) COM_Close(port);
}

void FormLogic::BackgroundClick() {
  if (window_.PortIndex() < 0) {
    window_.ShowMessageBox(false, "Select Port No", window_.Caption(), kMbIconError);
    return;
  }
  const int port = window_.PortIndex() + 1;
  auto* thread = new CorvaneThread(port, link_);
  ThreadList(port).push_back(thread);
  LastStartedThread(port) = thread;
  LastStartedThread(port)->Resume();
  window_.SetRunningButtons(true);
}

void FormLogic::StopClick() {
  const int port = window_.PortIndex() + 1;
  if (port < 0 || port >= kRegistryPorts) return;
  for (CorvaneThread* thread : ThreadList(port)) thread->Terminate();
}

void FormLogic::ExitClick() {
  for (int port = 1; port <= window_.PortCount() && port < kRegistryPorts; ++port) {
    for (CorvaneThread* thread : ThreadList(port)) thread->Terminate();
  }
  window_.CloseWindow();
}
