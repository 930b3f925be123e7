// SPDX-License-Identifier: MIT
#include "device/far_end.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "device/control_line.h"

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>

#include "pty_fixture.h"
#endif

namespace serlink_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifndef _WIN32
// A pseudo-terminal pair, its master played here.
class PtyFarEnd : public FarEnd {
 public:
  PtyFarEnd() : pair_(std::make_unique<PtyPair>()) {}
  // The echo thread captures this and the master's descriptor, so it is stopped and joined first;
  // destroying a still-joinable std::thread would call std::terminate.
  ~PtyFarEnd() override { echo(false); }

  std::string kind() const override { return "pty"; }
  std::string device() const override { return pair_->slave_name(); }
  bool has_output_queue() const override { return false; }
  bool keeps_data_bits_and_parity() const override { return false; }
  bool can_stall() const override { return false; }
  bool can_break() const override { return false; }

  // Echo is joined before the pair it reads is replaced. A fresh PtyPair leaves nothing buffered
  // and also undoes an unplug, so device() may name a different slave afterwards.
  void reset() override {
    echo(false);
    pair_ = std::make_unique<PtyPair>();
  }
  void send(const Bytes& bytes) override { pair_->send(bytes); }
  Bytes receive(std::size_t count, std::chrono::milliseconds timeout) override {
    return pair_->receive(count, timeout);
  }
  Bytes drain(std::chrono::milliseconds quiet) override { return pair_->drain(quiet); }

  // Any running echo thread is stopped and joined before a new one starts, so at most one thread
  // ever serves the master.
  void echo(bool on) override {
    if (echoing_.joinable()) {
      stop_echo_ = true;
      echoing_.join();
    }
    if (!on) return;
    stop_echo_ = false;
    echoing_ = std::thread([this, master = pair_->master()] {
      std::uint8_t buf[4096];
      while (!stop_echo_) {
        pollfd p{master, POLLIN, 0};
        // The 20 ms poll lets the loop see stop_echo_ within about that long; a poll error or
        // time-out just loops again.
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        // A read of 0 or an error (for example after close_master) ends the thread without waiting
        // for stop_echo_.
        if (n <= 0) return;
        // Handles short writes: if 4096 bytes were read and write takes 1000, the next write sends
        // the remaining 3096 from buf + 1000.
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(master, buf + done, static_cast<std::size_t>(n - done));
          if (w <= 0) return;
          done += w;
        }
      }
    });
  }

  void stall() override { throw std::logic_error("a pseudo-terminal has no line to stall"); }
  void resume() override {}
  void send_break() override { throw std::logic_error("a pseudo-terminal carries no break"); }
  // The echo thread is joined before the master closes, because it still polls that descriptor.
  void unplug() override {
    echo(false);
    pair_->close_master();
  }
  void plug() override { pair_ = std::make_unique<PtyPair>(); }

 private:
  std::unique_ptr<PtyPair> pair_;
  std::thread echoing_;
  std::atomic<bool> stop_echo_{false};
};
#endif

// An empty value counts as unset, so the error names the variable instead of opening an empty
// path.
std::string env_or_throw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

// Two hexadecimal digits make each byte, and an odd trailing digit is ignored: "0a1" gives {0x0a}.
// A pair with no leading hexadecimal digit makes std::stoul throw.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A device whose far end the test bed's host program plays, asked over the control line.
class ControlledFarEnd : public FarEnd {
 public:
  // Sends up to 16 PINGs (i = 0 to 15), waiting 2 s for each answer. Only std::runtime_error is
  // retried, and the sixteenth failure is rethrown. A partial line is dropped between tries so the
  // next answer is not joined to earlier noise.
  ControlledFarEnd(std::string kind, std::string device, const std::string& control)
      : kind_(std::move(kind)), device_(std::move(device)), line_(control) {
    // The host program may still be connecting; it answers once it is there.
    for (int i = 0;; ++i) {
      try {
        request("PING", 2s);
        break;
      } catch (const std::runtime_error&) {
        if (i == 15) throw;
        line_.forget_partial();
      }
    }
  }

  std::string kind() const override { return kind_; }
  std::string device() const override { return device_; }
  bool has_output_queue() const override { return true; }
  bool keeps_data_bits_and_parity() const override { return true; }
  bool can_stall() const override { return kind_ == "uart"; }  // a stalled USB far end hangs qemu
  bool can_break() const override { return kind_ == "uart"; }

  // Plugs back in first if a test left the device unplugged. Echo goes off before the 50 ms drain
  // so nothing is still sent back into the line, and RESUME is sent only where a stall is
  // possible.
  void reset() override {
    if (unplugged_) plug();
    request("ECHO " + kind_ + " off");
    if (can_stall()) request("RESUME " + kind_);
    request("DRAIN " + kind_ + " 50");
    request("FLUSH " + kind_);
  }
  void send(const Bytes& bytes) override { request("SEND " + kind_ + " " + hex_text(bytes)); }
  // The control wait is the device wait plus 30 s, so the host program's own time-out ends first:
  // 5000 ms becomes 35000 ms.
  Bytes receive(std::size_t count, std::chrono::milliseconds timeout) override {
    return data(request("RECV " + kind_ + " " + std::to_string(count) + " " +
                            std::to_string(timeout.count()),
                        timeout + 30s));
  }
  // A drain lasts as long as bytes keep coming, hence the wider 60 s margin over quiet.
  Bytes drain(std::chrono::milliseconds quiet) override {
    return data(request("DRAIN " + kind_ + " " + std::to_string(quiet.count()), quiet + 60s));
  }
  void echo(bool on) override { request("ECHO " + kind_ + (on ? " on" : " off")); }
  void stall() override { request("STALL " + kind_); }
  void resume() override { request("RESUME " + kind_); }
  void send_break() override { request("BREAK " + kind_); }
  void unplug() override {
    request("UNPLUG " + kind_);
    unplugged_ = true;
  }
  void plug() override {
    request("PLUG " + kind_);
    request("FLUSH " + kind_);  // what came before the unplug belongs to the old connection
    unplugged_ = false;
    // The kernel names the adapter again once it has enumerated it.
#ifndef _WIN32
    const auto deadline = Clock::now() + 20s;
    // Polls every 50 ms for up to 20 s; at the deadline it returns without error even if the path
    // is still missing.
    while (::access(device_.c_str(), F_OK) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
#endif
  }

 private:
  // The answer must start with "DATA", and the hexadecimal text starts after its fifth character:
  // "DATA 0102" gives {1, 2}, while a bare "DATA" gives no bytes.
  static Bytes data(const std::string& reply) {
    if (reply.rfind("DATA", 0) != 0) throw std::runtime_error("far end answered: " + reply);
    return unhex(reply.size() > 5 ? reply.substr(5) : std::string());
  }

  // A missing answer and an answer starting with "ERR" both become std::runtime_error naming the
  // request; any other answer is returned whole.
  std::string request(const std::string& line, std::chrono::milliseconds timeout = 30s) {
    const std::optional<std::string> reply = line_.ask(line, timeout);
    if (!reply) throw std::runtime_error("no answer to " + line);
    if (reply->rfind("ERR", 0) == 0) throw std::runtime_error(line + ": " + *reply);
    return *reply;
  }

  std::string kind_;
  std::string device_;
  ControlLine line_;
  bool unplugged_ = false;
};

}  // namespace

// An unset or empty SERLINK_TEST_DEVICE means pty. On Windows no pty branch exists, so that
// default reaches the throw.
std::unique_ptr<FarEnd> make_far_end() {
  const char* kind = std::getenv("SERLINK_TEST_DEVICE");
  const std::string k = kind == nullptr || *kind == '\0' ? "pty" : kind;
#ifndef _WIN32
  if (k == "pty") return std::make_unique<PtyFarEnd>();
  if (k == "uart" || k == "usb") {
    return std::make_unique<ControlledFarEnd>(k, env_or_throw("SERLINK_TEST_DEVICE_PATH"),
                                              env_or_throw("SERLINK_TEST_CONTROL"));
  }
#else
  // The port under test is COM1 of the Wine prefix, which names the device.
  if (k == "uart" || k == "usb") {
    return std::make_unique<ControlledFarEnd>(k, "COM1", env_or_throw("SERLINK_TEST_CONTROL"));
  }
#endif
  throw std::runtime_error("SERLINK_TEST_DEVICE: unknown kind " + k);
}

}  // namespace serlink_test
