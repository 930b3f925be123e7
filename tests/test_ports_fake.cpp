// SPDX-License-Identifier: MIT
// Port preparation and lifecycle against the scriptable fake device: what reaches the platform,
// in which order, and the state every failure leaves behind.
#include <gtest/gtest.h>

#include <ostream>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "port_table.h"
#include "serlink.h"
#include "support/fake_serial.h"

namespace fake = serlink::fake;
using namespace serlink::os;  // DCB, DWORD, NOPARITY, ... as the platform names them

namespace {

// Each test gets a fresh fake and a port table reset to default-constructed entries, so no test
// sees another's open ports, stored settings or recorded calls.
class PortsFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the fake first so that entry resets, which make no platform call, start from an empty
    // log.
    fake::reset();
    for (int p = 0; p < serlink::kPortCount; ++p) *serlink::port_entry(p) = serlink::PortEntry{};
  }

  // Finds the most recent call with the given name, because tests care about the value last
  // passed, such as the final SetCommState after several configurations.
  static fake::Call last(const std::string& name) {
    auto calls = fake::calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->name == name) return *it;
    }
    // A missing call is a non-fatal failure, and a value-initialized Call is returned so the test
    // goes on to report its other expectations.
    ADD_FAILURE() << "no call to " << name;
    return {};
  }

  // Prepares and opens a port the way the write-test tool does.
  static int open_port(int port, int baud = 38400, char parity = 'N', int stop = 1) {
    // DCB_Clear comes before COM_Initialize, and neither touches the device. Only COM_Open applies
    // the stored 8 data bits and the 3000 read timeout.
    DCB_Clear(port);
    COM_Initialize(port, baud, 8, parity, static_cast<uint8_t>(stop), 3000);
    return COM_Open(port);
  }
};

// These are the ten platform calls a successful COM_Open makes, in order. The two CreateEventA
// calls make the read and the write overlapped events.
const std::vector<std::string> kOpenSequence = {
    "CreateFileA",     "SetCommMask",  "SetupComm",    "PurgeComm",    "GetCommTimeouts",
    "SetCommTimeouts", "GetCommState", "SetCommState", "CreateEventA", "CreateEventA"};
// Close clears the event mask, restores the saved time-outs and purges. It then closes three
// handles: the device and the two events.
const std::vector<std::string> kCloseSequence = {"SetCommMask", "SetCommTimeouts", "PurgeComm",
                                                 "CloseHandle", "CloseHandle", "CloseHandle"};

// The port number becomes the device path with the extended-length prefix, and the device is
// opened with share mode 0, so no other handle can share it.
TEST_F(PortsFake, OpenHandsThePlatformThePathQueuesMaskPurgeAndTimeouts) {
  ASSERT_EQ(open_port(12, 38400, 'N', 1), 1);
  EXPECT_EQ(fake::call_names(), kOpenSequence);

  const fake::Call create = fake::calls().front();
  EXPECT_EQ(create.path, "\\\\?\\COM12");
  EXPECT_EQ(create.args, (std::vector<std::uint64_t>{GENERIC_READ | GENERIC_WRITE, 0, 0,
                                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0}));
  // The mask is EV_RXCHAR alone, both queues are 4096 bytes, and the purge is made with the flag
  // value 15.
  EXPECT_EQ(fake::calls()[1].args, std::vector<std::uint64_t>{EV_RXCHAR});
  EXPECT_EQ(fake::calls()[2].args, (std::vector<std::uint64_t>{4096, 4096}));
  EXPECT_EQ(fake::calls()[3].args, std::vector<std::uint64_t>{15});

  // ReadTotalTimeoutConstant is the read timeout given to COM_Initialize (3000 here). The other
  // four members are the same for every port.
  const COMMTIMEOUTS t = last("SetCommTimeouts").timeouts;
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 500u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 3000u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 500u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);

  for (const fake::Call& c : fake::calls()) {
    if (c.name == "CreateEventA") {
      // The events must be manual-reset and created unsignalled. Two distinct non-null events must
      // end up in the entry.
      EXPECT_EQ(c.args, (std::vector<std::uint64_t>{0, TRUE, FALSE, 0})) << "manual reset, unset";
    }
  }
  const serlink::PortEntry& e = *serlink::port_entry(12);
  EXPECT_NE(e.read_ov.hEvent, nullptr);
  EXPECT_NE(e.write_ov.hEvent, nullptr);
  EXPECT_NE(e.read_ov.hEvent, e.write_ov.hEvent);
  // GetCommHandle gives the device handle cut to 32 bits, not an index into the table.
  EXPECT_EQ(GetCommHandle(12), static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(create.handle)));
  EXPECT_EQ(IsOpened(12), 1);
}

// The whole DCB is compared byte for byte. Apart from the line settings, only the five
// transparency members listed below may differ from what the device reported.
TEST_F(PortsFake, LineMembersAndByteTransparencyAreAllThatChangeTheCommState) {
  ASSERT_EQ(open_port(3, 19200, 'E', 2), 1);
  DCB expected = fake::initial_dcb();  // XON/XOFF both ways, NUL stripping, error character on
  expected.BaudRate = 19200;
  expected.ByteSize = 8;
  expected.Parity = EVENPARITY;
  expected.StopBits = TWOSTOPBITS;
  // Nothing may drop, replace or hold a byte by its value; hardware flow control, the DTR and RTS
  // lines and every other member keep what the device had.
  expected.fBinary = 1;
  // The device's initial DCB has XON/XOFF on in both directions, NUL stripping and error-character
  // replacement. Each is switched off so that no byte value is consumed or altered.
  expected.fOutX = 0;
  expected.fInX = 0;
  expected.fNull = 0;
  expected.fErrorChar = 0;
  const DCB passed = last("SetCommState").dcb;
  EXPECT_EQ(std::memcmp(&passed, &expected, sizeof(DCB)), 0);

  // COM_Setting does the same over whatever the device holds by then.
  fake::device("\\\\?\\COM3").dcb = fake::initial_dcb();
  // COM_Setting must give the same DCB as COM_Open when the device holds the same state, so both
  // paths apply the settings the same way.
  ASSERT_EQ(COM_Setting(3, 19200, 8, 'E', 2, 100), 1);
  const DCB again = last("SetCommState").dcb;
  EXPECT_EQ(std::memcmp(&again, &expected, sizeof(DCB)), 0);
}

// These are the arguments handed to COM_Initialize and the DCB members they must produce.
struct LineCase {
  int32_t baud;
  int32_t data_bits;
  char parity;
  uint8_t stop;
  DWORD want_baud;
  BYTE want_size;
  BYTE want_parity;
  BYTE want_stop;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.baud << "," << c.data_bits << "," << int(c.parity) << "," << int(c.stop); }

// This reuses the PortsFake reset, so each row starts on a clean port 7.
class LineSettings : public PortsFake, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettings, ReachTheDeviceControlBlock) {
  const LineCase c = GetParam();
  // The 100 read timeout plays no part here. Only the DCB line members are checked.
  COM_Initialize(7, c.baud, c.data_bits, c.parity, c.stop, 100);
  ASSERT_EQ(COM_Open(7), 1);
  const DCB d = last("SetCommState").dcb;
  EXPECT_EQ(d.BaudRate, c.want_baud);
  EXPECT_EQ(d.ByteSize, c.want_size);
  EXPECT_EQ(d.Parity, c.want_parity);
  EXPECT_EQ(d.StopBits, c.want_stop);
  // fParity is never set by the library, even for E or O, so it keeps the device's value.
  EXPECT_EQ(d.fParity, fake::initial_dcb().fParity) << "fParity is not the library's";
}

// This is the parity the fake device's initial DCB carries. It is what a parity letter the library
// does not know leaves in place.
constexpr BYTE kDeviceParity = SPACEPARITY;  // what the fake device reports

// 263 gives 7 data bits because only the low byte is kept (263 = 256 + 7). Stop values 0, 3 and
// 255 all fall to ONE5STOPBITS.
INSTANTIATE_TEST_SUITE_P(
    Table, LineSettings,
    ::testing::Values(
        // The thirteen rates pass; everything else, 9600 itself included, becomes 9600.
        LineCase{110, 8, 'N', 1, 110, 8, NOPARITY, ONESTOPBIT},
        LineCase{300, 8, 'N', 1, 300, 8, NOPARITY, ONESTOPBIT},
        LineCase{600, 8, 'N', 1, 600, 8, NOPARITY, ONESTOPBIT},
        LineCase{1200, 8, 'N', 1, 1200, 8, NOPARITY, ONESTOPBIT},
        LineCase{2400, 8, 'N', 1, 2400, 8, NOPARITY, ONESTOPBIT},
        LineCase{4800, 8, 'N', 1, 4800, 8, NOPARITY, ONESTOPBIT},
        LineCase{14400, 8, 'N', 1, 14400, 8, NOPARITY, ONESTOPBIT},
        LineCase{19200, 8, 'N', 1, 19200, 8, NOPARITY, ONESTOPBIT},
        LineCase{38400, 8, 'N', 1, 38400, 8, NOPARITY, ONESTOPBIT},
        LineCase{56000, 8, 'N', 1, 56000, 8, NOPARITY, ONESTOPBIT},
        LineCase{57600, 8, 'N', 1, 57600, 8, NOPARITY, ONESTOPBIT},
        LineCase{115200, 8, 'N', 1, 115200, 8, NOPARITY, ONESTOPBIT},
        LineCase{256000, 8, 'N', 1, 256000, 8, NOPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'N', 1, 9600, 8, NOPARITY, ONESTOPBIT},
        LineCase{0, 8, 'N', 1, 9600, 8, NOPARITY, ONESTOPBIT},
        LineCase{128000, 8, 'N', 1, 9600, 8, NOPARITY, ONESTOPBIT},
        LineCase{-38400, 8, 'N', 1, 9600, 8, NOPARITY, ONESTOPBIT},
        // Data bits: the low byte, unchecked.
        LineCase{9600, 7, 'N', 1, 9600, 7, NOPARITY, ONESTOPBIT},
        LineCase{9600, 263, 'N', 1, 9600, 7, NOPARITY, ONESTOPBIT},
        LineCase{9600, 0, 'N', 1, 9600, 0, NOPARITY, ONESTOPBIT},
        // Parity letters, either case; any other character keeps the device's parity.
        LineCase{9600, 8, 'E', 1, 9600, 8, EVENPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'e', 1, 9600, 8, EVENPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'O', 1, 9600, 8, ODDPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'o', 1, 9600, 8, ODDPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'M', 1, 9600, 8, MARKPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'm', 1, 9600, 8, MARKPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'N', 1, 9600, 8, NOPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'n', 1, 9600, 8, NOPARITY, ONESTOPBIT},
        LineCase{9600, 8, 'S', 1, 9600, 8, kDeviceParity, ONESTOPBIT},
        LineCase{9600, 8, '\0', 1, 9600, 8, kDeviceParity, ONESTOPBIT},
        // Stop bits: 1, 2, anything else one and a half.
        LineCase{9600, 8, 'N', 2, 9600, 8, NOPARITY, TWOSTOPBITS},
        LineCase{9600, 8, 'N', 0, 9600, 8, NOPARITY, ONE5STOPBITS},
        LineCase{9600, 8, 'N', 3, 9600, 8, NOPARITY, ONE5STOPBITS},
        LineCase{9600, 8, 'N', 255, 9600, 8, NOPARITY, ONE5STOPBITS}));

// A port never given settings has baud 0, 0 data bits, parity '\0', stop 0 and read timeout 0. So
// it opens at 9600 with ByteSize 0, the device's parity, 1.5 stop bits and a 0 ms read total
// constant.
TEST_F(PortsFake, NeverPreparedPortIsConfiguredFromZeroSettings) {
  ASSERT_EQ(COM_Open(9), 1);
  const DCB d = last("SetCommState").dcb;
  EXPECT_EQ(d.BaudRate, 9600u);
  EXPECT_EQ(d.ByteSize, 0);
  EXPECT_EQ(d.Parity, kDeviceParity);
  EXPECT_EQ(d.StopBits, ONE5STOPBITS);
  EXPECT_EQ(last("SetCommTimeouts").timeouts.ReadTotalTimeoutConstant, 0u);
}

// The record is first filled with 0xFF to show that DCB_Clear rewrites every byte. It leaves
// DCBlength 28, baud 9600, byte size 8 and all else zero.
TEST_F(PortsFake, DcbClearResetsOnlyTheRecord) {
  serlink::PortEntry& e = *serlink::port_entry(4);
  std::memset(&e.dcb, 0xFF, sizeof e.dcb);
  COM_Initialize(4, 1200, 7, 'E', 2, 50);
  DCB_Clear(4);
  DCB want{};
  want.DCBlength = 28;
  want.BaudRate = 9600;
  want.ByteSize = 8;
  EXPECT_EQ(std::memcmp(&e.dcb, &want, sizeof want), 0);
  // The settings stored by COM_Initialize survive DCB_Clear. Only the DCB record is reset.
  EXPECT_EQ(e.baud_rate, 1200);
  EXPECT_EQ(e.data_bits, 7);
  EXPECT_EQ(e.parity, 'E');
  EXPECT_EQ(e.stop_bits, 2);
  EXPECT_EQ(e.read_timeout, 50);
  EXPECT_TRUE(fake::calls().empty());
}

// Preparing an open port only stores the values. The device stays at 1200 until a later COM_Open
// applies the stored 57600 and odd parity.
TEST_F(PortsFake, PreparingAnOpenPortTouchesNeitherDeviceNorOpenState) {
  ASSERT_EQ(open_port(5, 1200), 1);
  fake::clear_calls();
  DCB_Clear(5);
  COM_Initialize(5, 57600, 8, 'O', 1, 3000);
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_EQ(IsOpened(5), 1);
  EXPECT_EQ(fake::device("\\\\?\\COM5").dcb.BaudRate, 1200u);

  COM_Close(5);
  ASSERT_EQ(COM_Open(5), 1);  // the stored settings apply at the next open
  EXPECT_EQ(last("SetCommState").dcb.BaudRate, 57600u);
  EXPECT_EQ(last("SetCommState").dcb.Parity, ODDPARITY);
}

// The -99 result comes before any platform call. The settings stored by COM_Initialize are kept,
// but they are not applied and the handle is unchanged.
TEST_F(PortsFake, SecondOpenReturnsMinus99AndChangesNothing) {
  ASSERT_EQ(open_port(2), 1);
  const uint32_t handle = GetCommHandle(2);
  fake::clear_calls();
  COM_Initialize(2, 115200, 8, 'E', 2, 10);
  EXPECT_EQ(COM_Open(2), -99);
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_EQ(GetCommHandle(2), handle);
  EXPECT_EQ(fake::device("\\\\?\\COM2").dcb.BaudRate, 38400u);
}

// When the device cannot be opened, the entry keeps INVALID_HANDLE_VALUE and stays closed.
// COM_Close on it then returns 1 without calling the platform.
TEST_F(PortsFake, MissingDeviceLeavesThePortClosed) {
  fake::device("\\\\?\\COM6").missing = true;
  EXPECT_EQ(open_port(6), 0);
  EXPECT_EQ(IsOpened(6), 0);
  EXPECT_EQ(GetCommHandle(6), 0u);
  EXPECT_EQ(serlink::port_entry(6)->handle, INVALID_HANDLE_VALUE);
  fake::clear_calls();
  EXPECT_EQ(COM_Close(6), 1);
  EXPECT_TRUE(fake::calls().empty());
}

// A refused SetCommState is the one open-time failure that gives -1. The device handle is closed
// again, no events are created, and a plain retry succeeds.
TEST_F(PortsFake, RefusedCommStateClosesTheDeviceAgain) {
  fake::fail("SetCommState");
  EXPECT_EQ(open_port(8), -1);
  EXPECT_EQ(IsOpened(8), 0);
  EXPECT_EQ(GetCommHandle(8), 0u);
  EXPECT_EQ(fake::live_devices(), 0u);
  EXPECT_EQ(fake::count("CreateEventA"), 0u);
  EXPECT_EQ(fake::call_names().back(), "CloseHandle");
  EXPECT_EQ(open_port(8), 1) << "the port can be opened again";
}

// Each set-up step of COM_Open failing in turn leaves the port half-open.
class OpenStepFails : public PortsFake, public ::testing::WithParamInterface<const char*> {};

// Failing any step from SetCommMask to GetCommState gives 0 but leaves the port marked open with
// its device handle. A second COM_Open then reports -99.
TEST_P(OpenStepFails, LeavesThePortHalfOpenUntilClosed) {
  const std::string step = GetParam();
  fake::fail(step);
  EXPECT_EQ(open_port(11), 0);
  EXPECT_EQ(IsOpened(11), 1);
  EXPECT_NE(GetCommHandle(11), 0u);
  EXPECT_EQ(fake::call_names().back(), step) << "nothing after the failing call";
  EXPECT_EQ(fake::count("CreateEventA"), 0u);
  // Only COM_Close brings a half-open port back. It makes the four device calls and no event
  // close, since no event was created.
  EXPECT_EQ(COM_Open(11), -99);

  fake::clear_calls();
  EXPECT_EQ(COM_Close(11), 1);
  EXPECT_EQ(fake::call_names(),
            (std::vector<std::string>{"SetCommMask", "SetCommTimeouts", "PurgeComm", "CloseHandle"}))
      << "no events to close";
  EXPECT_EQ(IsOpened(11), 0);
  EXPECT_EQ(fake::live_devices(), 0u);
  EXPECT_EQ(fake::live_events(), 0u);
  EXPECT_EQ(open_port(11), 1) << "a following open can succeed";
}

INSTANTIATE_TEST_SUITE_P(Steps, OpenStepFails,
                         ::testing::Values("SetCommMask", "SetupComm", "PurgeComm",
                                           "GetCommTimeouts", "SetCommTimeouts", "GetCommState"));

// On a half-open port, close restores whatever the saved time-outs hold. In the first case that is
// the device's own, read before the failure.
TEST_F(PortsFake, HalfOpenCloseRestoresWhatTheSavedTimeoutsHold) {
  // GetCommTimeouts succeeded before SetCommTimeouts failed: the device's own are restored.
  fake::fail("SetCommTimeouts");
  ASSERT_EQ(open_port(13), 0);
  COM_Close(13);
  const COMMTIMEOUTS t = last("SetCommTimeouts").timeouts;
  const COMMTIMEOUTS device_own = fake::initial_timeouts();
  EXPECT_EQ(std::memcmp(&t, &device_own, sizeof t), 0);

  // GetCommTimeouts failed at once on a never-opened port: zeros are restored.
  fake::reset();
  // Port 14 was never opened, so its saved time-outs are the zeros left by SetUp, and close writes
  // zeros to the device.
  fake::fail("GetCommTimeouts");
  ASSERT_EQ(open_port(14), 0);
  COM_Close(14);
  const COMMTIMEOUTS z = last("SetCommTimeouts").timeouts;
  const COMMTIMEOUTS zero{};
  EXPECT_EQ(std::memcmp(&z, &zero, sizeof z), 0);
}

// A full close gives the device back the time-outs it had before open, not the library's own, and
// it nulls both event handles in the entry.
TEST_F(PortsFake, CloseRestoresTheSavedTimeoutsAndReleasesEverything) {
  ASSERT_EQ(open_port(1), 1);
  fake::clear_calls();
  EXPECT_EQ(COM_Close(1), 1);
  EXPECT_EQ(fake::call_names(), kCloseSequence);
  auto calls = fake::calls();
  // An event mask of 0 stops event reporting before the time-outs are restored and the queues
  // purged with the same flags as at open.
  EXPECT_EQ(calls[0].args, std::vector<std::uint64_t>{0});
  const COMMTIMEOUTS device_own = fake::initial_timeouts();
  EXPECT_EQ(std::memcmp(&calls[1].timeouts, &device_own, sizeof(COMMTIMEOUTS)), 0);
  EXPECT_EQ(calls[2].args, std::vector<std::uint64_t>{15});
  EXPECT_EQ(IsOpened(1), 0);
  EXPECT_EQ(GetCommHandle(1), 0u);
  EXPECT_EQ(serlink::port_entry(1)->read_ov.hEvent, nullptr);
  EXPECT_EQ(serlink::port_entry(1)->write_ov.hEvent, nullptr);
  EXPECT_EQ(fake::live_events(), 0u);
  EXPECT_EQ(fake::live_devices(), 0u);

  fake::clear_calls();
  // A second close finds the port closed and returns 1 with no platform call.
  EXPECT_EQ(COM_Close(1), 1);
  EXPECT_TRUE(fake::calls().empty()) << "closing a closed port makes no platform call";
}

// Every close step fails here, yet COM_Close still returns 1 and marks the port closed.
TEST_F(PortsFake, CloseFailuresAreIgnored) {
  ASSERT_EQ(open_port(1), 1);
  for (const char* c : {"SetCommMask", "SetCommTimeouts", "PurgeComm", "CloseHandle"}) fake::fail(c);
  EXPECT_EQ(COM_Close(1), 1);
  EXPECT_EQ(IsOpened(1), 0);
}

// Each COM_Setting repeats the open set-up without CreateFileA. It then closes the old events
// before making new ones, so exactly two stay alive over 50 rounds.
TEST_F(PortsFake, SettingReconfiguresWithOneReadAndOneWriteEvent) {
  ASSERT_EQ(open_port(3, 1200), 1);
  for (int i = 0; i < 50; ++i) {
    fake::clear_calls();
    ASSERT_EQ(COM_Setting(3, i % 2 ? 9600 : 57600, 8, 'E', 1, 200 + i), 1);
    ASSERT_EQ(fake::call_names(),
              (std::vector<std::string>{"SetCommMask", "SetupComm", "PurgeComm", "GetCommTimeouts",
                                        "SetCommTimeouts", "GetCommState", "SetCommState",
                                        "CloseHandle", "CloseHandle", "CreateEventA",
                                        "CreateEventA"}));
    EXPECT_EQ(fake::live_events(), 2u);
  }
  // The last round is i = 49, which is odd, so it applies 9600 with read timeout 200 + 49 = 249.
  EXPECT_EQ(last("SetCommTimeouts").timeouts.ReadTotalTimeoutConstant, 249u);
  EXPECT_EQ(fake::device("\\\\?\\COM3").dcb.BaudRate, 9600u);
  COM_Close(3);
  EXPECT_EQ(fake::live_events(), 0u);
}

// COM_Setting reads the time-outs back after open has applied them, so the value close restores is
// the one open set, not the device's original.
TEST_F(PortsFake, SettingThenCloseRestoresTheLibrarysOwnTimeouts) {
  ASSERT_EQ(open_port(3), 1);
  const COMMTIMEOUTS applied_at_open = last("SetCommTimeouts").timeouts;
  ASSERT_EQ(COM_Setting(3, 9600, 8, 'N', 1, 777), 1);
  COM_Close(3);
  const COMMTIMEOUTS restored = last("SetCommTimeouts").timeouts;
  EXPECT_EQ(std::memcmp(&restored, &applied_at_open, sizeof restored), 0);
}

// On a closed port, COM_Setting returns 0 before storing anything. The settings from
// COM_Initialize, 1200 and 50, remain.
TEST_F(PortsFake, SettingOnAClosedPortDoesNothing) {
  COM_Initialize(4, 1200, 7, 'E', 2, 50);
  EXPECT_EQ(COM_Setting(4, 9600, 8, 'N', 1, 3000), 0);
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_EQ(serlink::port_entry(4)->baud_rate, 1200);
  EXPECT_EQ(serlink::port_entry(4)->read_timeout, 50);
}

// This describes an open port whose COM_Setting fails at one step.
struct SettingFailure {
  // This is the platform call made to fail.
  const char* step;
  // This is the result COM_Setting must give.
  int32_t result;
  // This says whether the table already holds the new settings when that step fails.
  bool new_settings_stored;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SettingFailure& c, std::ostream* os) { *os << c.step; }

class SettingStepFails : public PortsFake, public ::testing::WithParamInterface<SettingFailure> {};

// A failing COM_Setting returns early, keeping the port open with its original events, both still
// alive.
TEST_P(SettingStepFails, KeepsThePortWithItsDeviceAndEvents) {
  const SettingFailure c = GetParam();
  ASSERT_EQ(open_port(6, 1200, 'N', 1), 1);
  serlink::PortEntry& e = *serlink::port_entry(6);
  const HANDLE read_event = e.read_ov.hEvent, write_event = e.write_ov.hEvent;
  // The flag is set beforehand so that any reset of it by COM_Setting would show.
  e.debug_flag = 1;
  fake::fail(c.step);
  fake::clear_calls();
  EXPECT_EQ(COM_Setting(6, 115200, 7, 'O', 2, 999), c.result);
  EXPECT_EQ(fake::call_names().back(), c.step);
  EXPECT_EQ(IsOpened(6), 1);
  EXPECT_EQ(e.read_ov.hEvent, read_event);
  EXPECT_EQ(e.write_ov.hEvent, write_event);
  EXPECT_EQ(fake::live_events(), 2u);
  EXPECT_EQ(e.debug_flag, 1) << "COM_Setting leaves the debug flag alone";
  // Per the table, the new settings are stored only once GetCommTimeouts has succeeded. Failures
  // at the first four steps keep the old ones.
  if (c.new_settings_stored) {
    EXPECT_EQ(e.baud_rate, 115200);
    EXPECT_EQ(e.parity, 'O');
    EXPECT_EQ(e.read_timeout, 999);
  } else {
    EXPECT_EQ(e.baud_rate, 1200);
    EXPECT_EQ(e.parity, 'N');
    EXPECT_EQ(e.read_timeout, 3000);
  }
  // With SetCommState refused, the device already has the new time-outs, 999 ms, although the call
  // gives -1.
  if (std::string(c.step) == "SetCommState") {
    EXPECT_EQ(fake::device("\\\\?\\COM6").timeouts.ReadTotalTimeoutConstant, 999u)
        << "the new time-outs are applied even when the comm state is refused";
  }
  COM_Close(6);
  EXPECT_EQ(fake::live_events(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, SettingStepFails,
                         ::testing::Values(SettingFailure{"SetCommMask", 0, false},
                                           SettingFailure{"SetupComm", 0, false},
                                           SettingFailure{"PurgeComm", 0, false},
                                           SettingFailure{"GetCommTimeouts", 0, false},
                                           SettingFailure{"SetCommTimeouts", 0, true},
                                           SettingFailure{"GetCommState", 0, true},
                                           SettingFailure{"SetCommState", -1, true}));

// A port left half-open by a failed GetCommState is completed by a successful COM_Setting, which
// creates the two events.
TEST_F(PortsFake, SettingCompletesAHalfOpenPort) {
  fake::fail("GetCommState");
  ASSERT_EQ(open_port(10), 0);
  ASSERT_EQ(IsOpened(10), 1);
  EXPECT_EQ(COM_Setting(10, 9600, 8, 'N', 1, 3000), 1);
  EXPECT_EQ(fake::live_events(), 2u);
  EXPECT_EQ(fake::call_names().back(), "CreateEventA");
  COM_Close(10);
  EXPECT_EQ(fake::live_events(), 0u);
}

// The open still returns 1 with a null read event. Close skips null events and closes only the
// device.
TEST_F(PortsFake, FailedEventCreationStillCountsAsOpen) {
  fake::fail("CreateEventA", 0);
  ASSERT_EQ(open_port(5), 1);
  EXPECT_EQ(serlink::port_entry(5)->read_ov.hEvent, nullptr);
  fake::clear_calls();
  COM_Close(5);
  EXPECT_EQ(fake::count("CloseHandle"), 1u) << "only the device; null events are not closed";
}

// Port 0's open makes the ten calls of kOpenSequence, so port 200's CreateFileA is call index 10.
// Both ends of the table are usable.
TEST_F(PortsFake, PortsZeroAndTwoHundredAreTableEntries) {
  EXPECT_EQ(open_port(0), 1);
  EXPECT_EQ(fake::calls().front().path, "\\\\?\\COM0");
  EXPECT_EQ(open_port(200), 1);
  EXPECT_EQ(fake::calls()[10].path, "\\\\?\\COM200");
  COM_Close(0);
  COM_Close(200);
}

TEST_F(PortsFake, NumbersOutsideTheTableActLikeClosedPorts) {
  // The loop covers numbers just outside the table and the int extremes. All of them behave as
  // closed ports: results 0, handle 0, and 1 from close.
  for (int32_t port : {-1, 201, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(port);
    DCB_Clear(port);
    COM_Initialize(port, 9600, 8, 'N', 1, 3000);
    EXPECT_EQ(COM_Open(port), 0);
    EXPECT_EQ(COM_Setting(port, 9600, 8, 'N', 1, 3000), 0);
    EXPECT_EQ(IsOpened(port), 0);
    EXPECT_EQ(GetCommHandle(port), 0u);
    EXPECT_EQ(COM_Close(port), 1);
  }
  // No platform call is made, and every table entry still has zero open, baud rate and debug flag.
  EXPECT_TRUE(fake::calls().empty());
  for (int p = 0; p < serlink::kPortCount; ++p) {
    const serlink::PortEntry& e = *serlink::port_entry(p);
    ASSERT_EQ(e.open | e.baud_rate | e.debug_flag, 0) << "entry " << p << " was touched";
  }
}

}  // namespace

// A platform layer that runs out of memory throws std::bad_alloc from one of its calls. Nothing
// may unwind through the C interface: the exported call gives its failure result, and the port is
// in a state COM_Close cleans up, after which it opens again.
struct ThrowCase {
  const char* call;      // the platform call that throws
  const char* exported;  // the exported call it is thrown under
  std::int64_t result;   // what that call then gives
};

// The case is named by the exported call and the throwing platform call.
void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.exported << " at " << c.call; }

class LayerOutOfMemory : public PortsFake, public ::testing::WithParamInterface<ThrowCase> {};

// Each case makes one platform call throw std::bad_alloc under one exported call. It then checks
// the failure result, a closable port and a successful reopen.
TEST_P(LayerOutOfMemory, GivesTheFailureResultAndNoException) {
  const ThrowCase c = GetParam();
  const std::string exported = c.exported;
  // Every exported call except COM_Open needs an open port before the throw is armed.
  if (exported != "COM_Open") {
    ASSERT_EQ(open_port(8), 1);
  }
  fake::fail_by_throwing(c.call);
  std::uint8_t buffer[4] = {0x41, 0x42, 0x43, 0x44};
  // -1000 is no result of any exported call, so an exported name the chain does not match fails
  // the comparison.
  std::int64_t got = -1000;
  if (exported == "COM_Open") {
    COM_Initialize(8, 38400, 8, 'N', 1, 100);
    got = COM_Open(8);
  } else if (exported == "COM_Setting") {
    got = COM_Setting(8, 9600, 8, 'E', 1, 100);
  } else if (exported == "COM_Close") {
    got = COM_Close(8);
    // Even when a close call throws, the port must end up marked closed.
    EXPECT_EQ(IsOpened(8), 0) << "the port closes whatever its calls do";
  } else if (exported == "COM_Write") {
    got = COM_Write(8, buffer, 4);
  } else if (exported == "COM_Read") {
    got = COM_Read(8, buffer, 4);
  } else if (exported == "WaitRxEvent") {
    got = WaitRxEvent(8);
  } else if (exported == "Get_RxBufferSize") {
    got = Get_RxBufferSize(8);
  } else if (exported == "COM_RxBuffer_Clear") {
    got = COM_RxBuffer_Clear(8);
  } else if (exported == "ACK_Check") {
    got = ACK_Check(8, buffer, buffer, 4);
  }
  EXPECT_EQ(got, c.result);
  // Whatever state the throw left, close must release every device and event so that the port
  // opens again.
  EXPECT_EQ(COM_Close(8), 1);
  EXPECT_EQ(fake::live_events(), 0u);
  EXPECT_EQ(fake::live_devices(), 0u);
  EXPECT_EQ(open_port(8), 1) << "the port opens again";
}

// The COM_Close rows expect 1, its normal result. Every other row expects 0.
INSTANTIATE_TEST_SUITE_P(
    Calls, LayerOutOfMemory,
    ::testing::Values(ThrowCase{"CreateFileA", "COM_Open", 0},
                      ThrowCase{"SetupComm", "COM_Open", 0},
                      ThrowCase{"GetCommState", "COM_Open", 0},
                      ThrowCase{"SetCommState", "COM_Open", 0},
                      ThrowCase{"CreateEventA", "COM_Open", 0},
                      ThrowCase{"PurgeComm", "COM_Setting", 0},
                      ThrowCase{"SetCommState", "COM_Setting", 0},
                      ThrowCase{"CreateEventA", "COM_Setting", 0},
                      ThrowCase{"SetCommTimeouts", "COM_Close", 1},
                      ThrowCase{"PurgeComm", "COM_Close", 1},
                      ThrowCase{"WriteFile", "COM_Write", 0},
                      ThrowCase{"ReadFile", "COM_Read", 0},
                      ThrowCase{"WaitCommEvent", "WaitRxEvent", 0},
                      ThrowCase{"ClearCommError", "Get_RxBufferSize", 0},
                      ThrowCase{"PurgeComm", "COM_RxBuffer_Clear", 0},
                      ThrowCase{"ReadFile", "ACK_Check", 0}));
