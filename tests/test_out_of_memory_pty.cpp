// SPDX-License-Identifier: MIT
// The shipped library when memory runs out: this executable replaces the global operator new, so
// the library's own allocations fail on demand. A failure at any allocation inside COM_Open or
// COM_Setting gives that call's failure result; nothing unwinds through the C interface (which
// would end the process), and the port can be closed and opened again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "pty_fixture.h"
#include "serlink.h"

namespace {

// Allocations still allowed on this thread before the next one fails; -1: all of them.
thread_local int t_allowed = -1;
thread_local int t_refused = 0;

void* allocate(std::size_t n) {
  if (t_allowed == 0) {
    ++t_refused;
    throw std::bad_alloc();
  }
  if (t_allowed > 0) --t_allowed;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// GCC sees the free of a pointer from operator new and warns of a mismatch it cannot know is the
// replacement's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using serlink_test::Prefix;
using serlink_test::VirtualPort;

constexpr int kPort = 6;

// Runs `call` with the nth allocation failing; false once the call made fewer allocations.
template <typename F>
bool with_nth_allocation_failing(int nth, F&& call) {
  const int refused_before = t_refused;
  t_allowed = nth;
  call();
  t_allowed = -1;
  return t_refused != refused_before;
}

bool line_works(VirtualPort& dev) {
  const std::uint8_t b = 0x5A;
  return COM_Write(kPort, &b, 1) == 1 && dev.receive(1) == std::vector<std::uint8_t>{0x5A};
}

TEST(OutOfMemory, EveryAllocationOfComOpenFailingGivesAFailureResult) {
  Prefix prefix;
  VirtualPort dev(prefix, kPort);
  int nth = 0;
  for (;; ++nth) {
    ASSERT_LT(nth, 200) << "COM_Open keeps allocating";
    DCB_Clear(kPort);
    COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
    int32_t result = -1000;
    if (!with_nth_allocation_failing(nth, [&] { result = COM_Open(kPort); })) {
      EXPECT_EQ(result, 1);
      break;
    }
    // The device failed to open (0, closed), or an event could not be made, which the library
    // does not test (1, open).
    EXPECT_TRUE(result == 0 || result == 1) << "allocation " << nth << ": " << result;
    EXPECT_EQ(IsOpened(kPort), result == 1 ? 1 : 0) << "allocation " << nth;
    EXPECT_EQ(COM_Close(kPort), 1);
  }
  EXPECT_GT(nth, 0) << "COM_Open allocated nothing: the test shows nothing";
  EXPECT_TRUE(line_works(dev));
  COM_Close(kPort);
}

TEST(OutOfMemory, EveryAllocationOfComSettingFailingGivesAFailureResult) {
  Prefix prefix;
  VirtualPort dev(prefix, kPort);
  DCB_Clear(kPort);
  COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
  ASSERT_EQ(COM_Open(kPort), 1);
  int nth = 0;
  for (;; ++nth) {
    ASSERT_LT(nth, 200) << "COM_Setting keeps allocating";
    int32_t result = -1000;
    if (!with_nth_allocation_failing(nth, [&] { result = COM_Setting(kPort, 19200, 8, 'E', 1, 100); })) {
      EXPECT_EQ(result, 1);
      break;
    }
    EXPECT_TRUE(result == 0 || result == 1) << "allocation " << nth << ": " << result;
    EXPECT_EQ(IsOpened(kPort), 1);
  }
  EXPECT_TRUE(line_works(dev));
  EXPECT_EQ(COM_Close(kPort), 1);
  DCB_Clear(kPort);
  ASSERT_EQ(COM_Open(kPort), 1) << "the device was released";
  COM_Close(kPort);
}

}  // namespace
