// SPDX-License-Identifier: MIT
// Pseudo-terminal pairs standing in for serial devices. A VirtualPort maps COMn, through a
// temporary SERLINK_PREFIX, to the slave side of a fresh pair; the test plays the device on the
// master side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace serlink_test {

// A temporary SERLINK_PREFIX for the life of the object.
class Prefix {
 public:
  Prefix() {
    char tmpl[] = "/tmp/serlink-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "dosdevices");
    setenv("SERLINK_PREFIX", dir_.c_str(), 1);
  }
  ~Prefix() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path com_link(int n) const { return dir_ / "dosdevices" / ("com" + std::to_string(n)); }

  // Points COMn at `target` (which need not exist).
  void map(int n, const std::string& target) const {
    std::error_code ec;
    std::filesystem::remove(com_link(n), ec);
    std::filesystem::create_symlink(target, com_link(n));
  }

 private:
  std::filesystem::path dir_;
};

// One pseudo-terminal pair. The slave stays open here too, so the line keeps its state while the
// library opens and closes its own descriptor.
class PtyPair {
 public:
  PtyPair() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    slave_name_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~PtyPair() {
    close_master();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_name() const { return slave_name_; }

  // Hangs the line up, as an unplugged device does.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void close_slave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

  void send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n < 0) throw std::runtime_error("write to master failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads from the master until `count` bytes came or `timeout` passed.
  std::vector<std::uint8_t> receive(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[4096];
      ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Whatever arrives within `quiet` of silence.
  std::vector<std::uint8_t> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) const {
    std::vector<std::uint8_t> out;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0 || !(p.revents & POLLIN)) break;
      std::uint8_t buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

// COMn backed by a fresh pseudo-terminal pair under `prefix`.
class VirtualPort : public PtyPair {
 public:
  VirtualPort(const Prefix& prefix, int com) { prefix.map(com, slave_name()); }
};

// Writes to a non-blocking descriptor until the line takes no more, so that the next write
// waits: towards a peer that reads nothing, or a far end that stalled. The kernel moves bytes on
// a moment after each write, which makes room again, so it takes a few rounds. 0x55 bytes.
inline bool fill_until_full(int fd) {
  const std::vector<std::uint8_t> block(4096, 0x55);
  for (int round = 0; round < 200; ++round) {
    ssize_t taken = 0, n;
    while ((n = ::write(fd, block.data(), block.size())) > 0) taken += n;
    if (errno != EAGAIN) return false;
    if (taken == 0 && round > 0) return true;
    usleep(20000);
  }
  return false;
}

// Milliseconds since `start`, for the generous bounds time-out tests check.
inline long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// The line speed the slave side is set to, read through termios2 (pty_speed.cpp).
unsigned line_speed(int fd);

}  // namespace serlink_test
