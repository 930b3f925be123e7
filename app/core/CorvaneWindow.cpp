// SPDX-License-Identifier: MIT
#include "CorvaneWindow.h"

#include <array>
#include <exception>
#include <utility>

namespace {

constexpr std::array<std::int32_t, 10> kBaudRates = {1200,  2400,  4800,  9600,   14400,
                                                     19200, 38400, 57600, 115200, 256000};
constexpr std::array<char, 3> kParityLetters = {'N', 'E', 'O'};
// The "1.5" item maps to one stop bit, so stop indexes 0 and 1 both give 1.
constexpr std::array<std::uint8_t, 3> kStopBits = {1, 1, 2};  // "1", "1.5", "2"

template <typename T, std::size_t N>
T item_or_first(const std::array<T, N>& items, int index) {
  // Any index outside 0..N-1 falls back to the first item: speed index 10 or -1 both give 1200.
  return index >= 0 && static_cast<std::size_t>(index) < N ? items[static_cast<std::size_t>(index)]
                                                           : items[0];
}

}  // namespace

LineSettings LineSettingsFor(int speed_index, int parity_index, int stop_index) {
  return {item_or_first(kBaudRates, speed_index), item_or_first(kParityLetters, parity_index),
          item_or_first(kStopBits, stop_index)};
}

bool WindowLink::Run(std::function<void(CorvaneWindow&)> call) {
  std::future<void> finished;
  {
    // Held while queuing and waking only, so Detach() (on the window's thread) never waits for a
    // writer.
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return false;
    queue_.push_back({std::move(call), {}});
    // The future is taken while the entry is still at the back under the lock; once unlocked,
    // RunPending may pop it.
    finished = queue_.back().done.get_future();
    window_->WakeForCalls();
  }
  try {
    // Blocks until RunPending settles the promise; an exception thrown by the call itself is
    // rethrown here to the writer.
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
      // A null window means Detach ran and already emptied the queue.
      if (window_ == nullptr || queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      window = window_;
    }
    // The call runs outside the lock, so writers can keep queuing while it runs.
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
    // The swap empties the queue under the lock; the dropped promises break only when dropped is
    // destroyed, after the lock is released.
    dropped.swap(queue_);
  }
  // Destroying the dropped calls breaks their promises: each waiting writer's Run() returns false.
}
