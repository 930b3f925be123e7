// SPDX-License-Identifier: MIT
// A caller's buffer of exactly the room a call is given: an inaccessible page lies directly behind
// it, so reading or writing one byte past the end faults, and the bytes in front of it hold a
// poison fill, so a write before index 0 shows up as a changed fill.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

class GuardedBuffer {
 public:
  GuardedBuffer(std::size_t size, std::uint8_t fill) : size_(size), fill_(fill) {
    const std::size_t page = page_size();
    constexpr std::size_t kMinSlack = 64;
    open_bytes_ = (size + kMinSlack + page - 1) / page * page;
    map_bytes_ = open_bytes_ + page;
#if defined(_WIN32)
    void* p = VirtualAlloc(nullptr, map_bytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) throw std::runtime_error("VirtualAlloc failed");
    base_ = static_cast<std::uint8_t*>(p);
    DWORD old_protection;
    if (!VirtualProtect(base_ + open_bytes_, page, PAGE_NOACCESS, &old_protection)) {
      VirtualFree(base_, 0, MEM_RELEASE);
      throw std::runtime_error("VirtualProtect failed");
    }
#else
    void* p = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(p);
    if (mprotect(base_ + open_bytes_, page, PROT_NONE) != 0) {
      munmap(base_, map_bytes_);
      throw std::runtime_error("mprotect failed");
    }
#endif
    std::memset(base_, fill, open_bytes_);
  }
  GuardedBuffer(const std::vector<std::uint8_t>& content, std::uint8_t fill)
      : GuardedBuffer(content.size(), fill) {
    std::copy(content.begin(), content.end(), data());
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
#if defined(_WIN32)
  ~GuardedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
#else
  ~GuardedBuffer() { munmap(base_, map_bytes_); }
#endif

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
  static std::size_t page_size() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
  }

  std::size_t size_;
  std::uint8_t fill_;
  std::size_t open_bytes_ = 0;
  std::size_t map_bytes_ = 0;
  std::uint8_t* base_ = nullptr;
};

inline constexpr std::uint8_t kPoisonFills[] = {0x00, 0xFF};
