// A caller's buffer of exactly the room a call is given: an inaccessible page lies directly behind
// it, so reading or writing one byte past the end faults, and the bytes in front of it hold a
// poison fill, so a write before index 0 shows up as a changed fill.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

class GuardedBuffer {
 public:
  GuardedBuffer(std::size_t size, std::uint8_t fill) : size_(size), fill_(fill) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t kMinSlack = 64;
    open_bytes_ = (size + kMinSlack + page - 1) / page * page;
    map_bytes_ = open_bytes_ + page;
    void* p = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(p);
    if (mprotect(base_ + open_bytes_, page, PROT_NONE) != 0) {
      munmap(base_, map_bytes_);
      throw std::runtime_error("mprotect failed");
    }
    std::memset(base_, fill, open_bytes_);
  }
  GuardedBuffer(const std::vector<std::uint8_t>& content, std::uint8_t fill)
      : GuardedBuffer(content.size(), fill) {
    std::copy(content.begin(), content.end(), data());
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer() { munmap(base_, map_bytes_); }

  std::uint8_t* data() { return base_ + open_bytes_ - size_; }
  const std::uint8_t* data() const { return base_ + open_bytes_ - size_; }
  char* chars() { return reinterpret_cast<char*>(data()); }
  std::size_t size() const { return size_; }
  std::vector<std::uint8_t> bytes() const { return {data(), data() + size_}; }

  // True while nothing in front of the buffer has been written.
  bool front_untouched() const {
    const std::uint8_t* front = base_;
    return std::all_of(front, data(), [this](std::uint8_t b) { return b == fill_; });
  }

 private:
  std::size_t size_;
  std::uint8_t fill_;
  std::size_t open_bytes_ = 0;
  std::size_t map_bytes_ = 0;
  std::uint8_t* base_ = nullptr;
};

inline constexpr std::uint8_t kPoisonFills[] = {0x00, 0xFF};
