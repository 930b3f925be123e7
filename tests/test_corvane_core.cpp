// SPDX-License-Identifier: MIT
// Corvane's toolkit-free core (app/core) against a fake window and the library over the fake
// device: the settings table, the on-demand send, the time-stamp line and interval rule, the
// thread registry, the writer thread's cycle and the handlers, and the link that carries a
// writer's calls to the window's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneCore.h"
#include "CorvaneThread.h"
#include "port_table.h"
#include "serlink.h"
#include "support/fake_serial.h"

namespace fake = serlink::fake;
using namespace serlink::os;  // DCB, DWORD, NOPARITY, ... as the platform names them
using namespace std::chrono_literals;

namespace {

// Builds the device path for a port number, the key under which the fake keeps that port's device;
// the library opens the same path, as the call-order test checks for port 3.
std::string com_path(int port) { return "\\\\?\\COM" + std::to_string(port); }

// Joins every byte the fake device for the port has recorded as written into one string, so a test
// can compare a port's whole output at once.
std::string written_to(int port) {
  const auto& w = fake::device(com_path(port)).written;
  return std::string(w.begin(), w.end());
}

// A scripted step that makes one fake call fail with ERROR_GEN_FAILURE; scripted on WriteFile, it
// makes the core's write come back refused.
fake::Step refused_write() {
  fake::Step s;
  s.ok = false;
  s.last_error = ERROR_GEN_FAILURE;
  return s;
}

// Lines of what a port received, each from its "T:" up to the next.
std::vector<std::string> stamp_lines(const std::string& bytes) {
  // Bytes before the first "T:" are dropped, because the search only starts from a marker.
  std::vector<std::string> out;
  std::size_t start = bytes.find("T:");
  while (start != std::string::npos) {
    // Searching from start + 2 steps past the marker just found; without it, find would return the
    // same position forever.
    const std::size_t next = bytes.find("T:", start + 2);
    // The last piece runs to the end of the bytes. For example, "T:a\r\nT:b\r" splits into
    // "T:a\r\n" and "T:b\r".
    out.push_back(bytes.substr(start, next == std::string::npos ? std::string::npos : next - start));
    start = next;
  }
  return out;
}

// A window made of plain fields. Its thread is the test's: the test pumps the writers' calls
// (Pump), and every access is checked to come from that thread.
class FakeWindow : public CorvaneWindow {
 public:
  // Defaults the core reads as the window's state: index 0 is COM1 (select_port maps port n to
  // index n - 1), and speed index 6 is 38400 baud in the settings table below.
  int port_index = 0, port_count = 10, speed = 6, parity = 0, stop = 0;
  bool cr = true, lf = true;
  // The interval box holds text, not a number; the core parses it on each read, so tests change it
  // mid-run to steer a writer.
  std::string user_text, interval = "1000", caption = "Corvane";
  std::string send_data;
  std::vector<std::string> log;
  bool running = false;
  bool closed = false;
  // One record per ShowMessageBox call, in call order; the tests check the owned flag, text,
  // caption and flags of each box.
  struct Box {
    bool owned;
    std::string text, caption;
    unsigned flags;
  };
  std::vector<Box> boxes;
  // What was done to the window, in order: "clear", "show", "append", "interval", "buttons".
  std::vector<std::string> events;
  // Both counts are kept by touch(): TearDown expects no off-thread access at all, and the
  // outlives-its-window test expects the total to stay still once the form is gone.
  int off_thread_accesses = 0;
  int accesses = 0;

  // Pump runs the calls queued on this link; without it, a writer that calls on the window waits
  // until the link is detached.
  std::shared_ptr<WindowLink> link;  // set by the test once the form logic exists

  int PortIndex() const override { return touch(port_index); }
  int PortCount() const override { return touch(port_count); }
  void SetPortIndex(int index) override { port_index = touch(index); }
  int SpeedIndex() const override { return touch(speed); }
  int ParityIndex() const override { return touch(parity); }
  int StopIndex() const override { return touch(stop); }
  bool CrTicked() const override { return touch(cr); }
  bool LfTicked() const override { return touch(lf); }
  // The text is cut to at most max_bytes, so the core decides how much of the box it takes; the
  // send cases show 1030 characters arriving as 1021.
  std::string UserText(std::size_t max_bytes) const override {
    return touch(user_text.substr(0, max_bytes));
  }
  std::string IntervalText() const override {
    // Noted before the read, so the events list shows where in each cycle the writer reads the
    // interval.
    note("interval");
    return touch(interval);
  }
  std::string Caption() const override { return touch(caption); }
  void ShowSendData(const std::string& text) override {
    note("show");
    send_data = touch(text);
  }
  void ClearLog() override {
    note("clear");
    log.clear();
  }
  void AppendLog(const std::string& line) override {
    note("append");
    log.push_back(touch(line));
  }
  void SetRunningButtons(bool r) override {
    note("buttons");
    running = touch(r);
  }
  void ShowMessageBox(bool owned, const std::string& text, const std::string& cap,
                      unsigned flags) override {
    // Only flags passes through touch(), so each box counts as one access and is checked for the
    // window's thread.
    boxes.push_back({owned, text, cap, touch(flags)});
  }
  void CloseWindow() override { closed = touch(true); }

  // Writer threads call this to say a call is queued. It only bumps a counter under the mutex; a
  // counter is used rather than a flag so a wake that comes while Pump is busy is still seen on
  // its next wait.
  void WakeForCalls() override {
    {
      std::lock_guard lock(wake_mutex_);
      ++wakes_;
    }
    woken_.notify_all();
  }

  // Runs the writers' calls until done() holds or the time is up.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (link) link->RunPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(wake_mutex_);
      woken_.wait_for(lock, 5ms, [&] { return wakes_ != seen_; });
      // Marks every wake so far as handled, so the next wait sleeps until a new one.
      seen_ = wakes_;
    }
  }
  // True when a wake came that no Pump has yet marked as seen; it does not mark it, and it runs no
  // calls. This lets a test learn that a writer's call is queued without running it.
  bool WaitWoken(std::chrono::milliseconds timeout) {
    std::unique_lock lock(wake_mutex_);
    return woken_.wait_for(lock, timeout, [&] { return wakes_ != seen_; });
  }
  void PumpFor(std::chrono::milliseconds time) {
    // done() never holds, so this always pumps for the whole time and returns false; it lets
    // writers make progress for a fixed stretch.
    Pump([] { return false; }, time);
  }

 private:
  template <typename T>
  T touch(T value) const {
    ++const_cast<FakeWindow*>(this)->accesses;
    if (std::this_thread::get_id() != thread_) ++const_cast<FakeWindow*>(this)->off_thread_accesses;
    return value;
  }
  void note(const char* what) const { const_cast<FakeWindow*>(this)->events.push_back(what); }

  // Set when the window is built, so the thread that builds the window is its thread; in the
  // fixture that is the test's thread.
  std::thread::id thread_ = std::this_thread::get_id();
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  // wakes_ counts WakeForCalls calls and seen_ is the count Pump last handled; they differ while a
  // wake is unhandled.
  long wakes_ = 0, seen_ = 0;
};

// True when every thread listed on any registry port has finished; ports with no listed threads
// count as finished. TearDown pumps until this holds.
bool all_threads_finished() {
  for (int port = 0; port < kRegistryPorts; ++port) {
    for (CorvaneThread* t : ThreadList(port)) {
      if (!t->Finished()) return false;
    }
  }
  return true;
}

class CorvaneCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the fake devices and recorded calls, then resets every entry of the library's port
    // table, so a port left open or half-open by one test does not carry into the next.
    fake::reset();
    for (int p = 0; p < serlink::kPortCount; ++p) *serlink::port_entry(p) = serlink::PortEntry{};
    window_ = std::make_unique<FakeWindow>();
    form_ = std::make_unique<FormLogic>(*window_);
    // The window gets the link before FormCreate, so any call queued during set-up can be run by
    // Pump.
    window_->link = form_->Link();
    form_->FormCreate();
  }

  void TearDown() override {
    // The registry keeps its threads between tests, which is why tests take the list size first.
    // Every thread ever listed is asked to stop here, and Pump then runs their queued calls, since
    // a writer blocked on the window could otherwise never finish.
    for (int port = 0; port < kRegistryPorts; ++port) {
      for (CorvaneThread* t : ThreadList(port)) t->Terminate();
    }
    EXPECT_TRUE(window_->Pump(all_threads_finished, 10s));
    EXPECT_EQ(window_->off_thread_accesses, 0);
    // The form goes before the window because it was built over a reference to it.
    form_.reset();
    window_.reset();
  }

  FakeWindow& w() { return *window_; }
  FormLogic& form() { return *form_; }
  void select_port(int n) { w().port_index = n - 1; }
  // The thread most recently added to the port's list, which is the run just started.
  CorvaneThread& last_thread(int port) { return *ThreadList(port).back(); }
  // The buttons call sets running, so idle means the window was last switched out of the running
  // state.
  bool idle() const { return !window_->running; }

  // Starts a background send on port n and lets it write `lines` lines.
  CorvaneThread& start_background(int n, const std::string& interval, std::size_t lines) {
    select_port(n);
    w().interval = interval;
    form().BackgroundClick();
    EXPECT_TRUE(w().running);
    EXPECT_TRUE(w().Pump([&] { return w().log.size() >= lines; }));
    return last_thread(n);
  }

  void stop_and_wait(int n) {
    // StopClick acts on the selected port, so the port is selected first.
    select_port(n);
    form().StopClick();
    CorvaneThread& t = last_thread(n);
    // The thread finishing is not enough: the buttons are restored through a queued window call,
    // so the wait also covers that call being run.
    EXPECT_TRUE(w().Pump([&] { return t.Finished() && idle(); }, 10s));
  }

  std::unique_ptr<FakeWindow> window_;
  std::unique_ptr<FormLogic> form_;
};

// ---- Settings table ---------------------------------------------------------------------------

struct SettingsCase {
  // Indexes of the checked speed, parity and stop-bit items, as the window reports them.
  int speed, parity, stop;
  std::int32_t baud;
  char letter;
  std::uint8_t stop_bits;
  // The baud, letter and stop-bit count that LineSettingsFor gives, followed by the DCB values
  // SetCommState must receive.
  BYTE dcb_parity, dcb_stop_bits;  // what reaches the device
};

// gtest prints this to name the parameter in failure messages, instead of dumping the struct's raw
// bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) {
  *os << "speed " << c.speed << ", parity " << c.parity << ", stop bits " << c.stop;
}

class SettingsTable : public CorvaneCore, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTable, MapsTheGroupsToTheLineSettingsTheDeviceGets) {
  const SettingsCase c = GetParam();
  // The pure mapping is checked first, then the same indexes are sent through the form.
  const LineSettings s = LineSettingsFor(c.speed, c.parity, c.stop);
  EXPECT_EQ(s.baud_rate, c.baud);
  EXPECT_EQ(s.parity, c.letter);
  EXPECT_EQ(s.stop_bits, c.stop_bits);

  // The same through the on-demand send, as the device sees it.
  w().speed = c.speed;
  w().parity = c.parity;
  w().stop = c.stop;
  form().UserDemandClick(UserDemandOf(w()));
  const auto calls = fake::calls();
  const fake::Call* set = nullptr;
  // The last SetCommState call is kept, so the DCB checked is the one the on-demand send set.
  for (const auto& call : calls) {
    if (call.name == "SetCommState") set = &call;
  }
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->dcb.BaudRate, static_cast<DWORD>(c.baud));
  // The byte size is 8 in every case; only speed, parity and stop bits come from the window.
  EXPECT_EQ(set->dcb.ByteSize, 8);
  EXPECT_EQ(set->dcb.Parity, c.dcb_parity);
  EXPECT_EQ(set->dcb.StopBits, c.dcb_stop_bits);
}

// Speed indexes 0 to 9 map to 1200 through 256000 baud, parity 1 and 2 to even and odd, and stop
// index 2 to two stop bits.
INSTANTIATE_TEST_SUITE_P(
    Items, SettingsTable,
    ::testing::Values(
        SettingsCase{0, 0, 0, 1200, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{1, 0, 0, 2400, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{2, 0, 0, 4800, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{3, 0, 0, 9600, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{4, 0, 0, 14400, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{5, 0, 0, 19200, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{6, 0, 0, 38400, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{7, 0, 0, 57600, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{8, 0, 0, 115200, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{9, 0, 0, 256000, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{6, 1, 0, 38400, 'E', 1, EVENPARITY, ONESTOPBIT},
        SettingsCase{6, 2, 0, 38400, 'O', 1, ODDPARITY, ONESTOPBIT},
        // "1.5" opens with one stop bit, exactly as "1".
        SettingsCase{6, 0, 1, 38400, 'N', 1, NOPARITY, ONESTOPBIT},
        SettingsCase{6, 0, 2, 38400, 'N', 2, NOPARITY, TWOSTOPBITS},
        // No item checked counts as the first.
        SettingsCase{-1, -1, -1, 1200, 'N', 1, NOPARITY, ONESTOPBIT}));

// ---- The on-demand send ----------------------------------------------------------------------

struct UserSendCase {
  const char* name;
  std::string text;
  bool cr, lf;
  std::string expected;
};

void PrintTo(const UserSendCase& c, std::ostream* os) { *os << c.name; }

class UserSend : public CorvaneCore, public ::testing::WithParamInterface<UserSendCase> {};

// The pure byte builder is checked first, then the same text goes out through the form on port 2.
TEST_P(UserSend, WritesTheTextAndLineEndThenClosesThePort) {
  const UserSendCase& c = GetParam();
  EXPECT_EQ(UserSendBytes(c.text, c.cr, c.lf), c.expected);

  const std::size_t listed = ThreadList(2).size();
  select_port(2);
  w().user_text = c.text;
  w().cr = c.cr;
  w().lf = c.lf;
  form().UserDemandClick(UserDemandOf(w()));
  EXPECT_EQ(written_to(2), c.expected);
  EXPECT_TRUE(w().boxes.empty());
  // The port is closed again after every send, even an empty one, as the EmptyNeither case shows.
  EXPECT_EQ(IsOpened(2), 0);
  EXPECT_EQ(fake::count("CloseHandle"), 3u);  // the device and its two events
  EXPECT_TRUE(idle());
  // The list size stays the same, so an on-demand send writes without starting a registered
  // thread.
  EXPECT_EQ(ThreadList(2).size(), listed);
}

// The zero case shows the text is taken only up to its first zero byte; the long cases show 1021
// bytes kept whole and longer text cut to 1021 before the line end is added.
INSTANTIATE_TEST_SUITE_P(
    Texts, UserSend,
    ::testing::Values(
        UserSendCase{"CrLf", "ABC", true, true, "ABC\r\n"},
        UserSendCase{"CrAlone", "ABC", true, false, "ABC\r"},
        UserSendCase{"LfAlone", "ABC", false, true, "ABC\n"},
        UserSendCase{"Neither", "ABC", false, false, "ABC"},
        UserSendCase{"EmptyNeither", "", false, false, ""},  // COM_Write with count 0, no message
        UserSendCase{"EmptyCrLf", "", true, true, "\r\n"},
        UserSendCase{"UpToTheFirstZero", std::string("AB\0CD", 5), true, false, "AB\r"},
        UserSendCase{"Longest", std::string(1021, 'x'), true, true, std::string(1021, 'x') + "\r\n"},
        UserSendCase{"LongerIsCut", std::string(1030, 'y'), false, true,
                     std::string(1021, 'y') + "\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CorvaneCore, OnDemandSendCallsTheLibraryInItsOrder) {
  select_port(3);
  w().user_text = "x";
  form().UserDemandClick(UserDemandOf(w()));
  // Checked as an ordered subsequence: other calls may come between these four, but each must
  // follow the one before it.
  const std::vector<std::string> order = {"CreateFileA", "PurgeComm", "WriteFile", "CloseHandle"};
  std::size_t at = 0;
  for (const auto& name : fake::call_names()) {
    if (at < order.size() && name == order[at]) ++at;
  }
  EXPECT_EQ(at, order.size());
  EXPECT_EQ(fake::calls().front().path, com_path(3));
}

// arrange runs just before the click; left_half_open says whether the library still reports the
// port as opened after the failure.
struct OpenFailure {
  const char* name;
  std::function<void()> arrange;
  bool left_half_open;
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class UserSendOpenError : public CorvaneCore, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(UserSendOpenError, ShowsTheBoxAndNeitherWritesNorCloses) {
  select_port(4);
  GetParam().arrange();
  w().user_text = "ABC";
  form().UserDemandClick(UserDemandOf(w()));
  ASSERT_EQ(w().boxes.size(), 1u);
  EXPECT_TRUE(w().boxes[0].owned);
  EXPECT_EQ(w().boxes[0].text, "Port Open Error");
  EXPECT_EQ(w().boxes[0].caption, "Corvane");
  EXPECT_EQ(w().boxes[0].flags, kMbIconError);
  EXPECT_EQ(fake::count("WriteFile"), 0u);
  // A missing device leaves the port closed; the other two failures leave it reported as opened,
  // with no write attempted.
  EXPECT_EQ(IsOpened(4), GetParam().left_half_open ? 1 : 0);

  // A port left half-open stays so: every later send to it, on demand or in the background,
  // shows the box again.
  if (GetParam().left_half_open) {
    // The second on-demand send and the background run both fail at the open, so each shows the
    // same box again and nothing is written.
    form().UserDemandClick(UserDemandOf(w()));
    ASSERT_EQ(w().boxes.size(), 2u);
    EXPECT_EQ(w().boxes[1].text, "Port Open Error");
    form().BackgroundClick();
    EXPECT_TRUE(w().Pump([&] { return w().boxes.size() == 3 && idle(); }));
    EXPECT_EQ(w().boxes[2].text, "Port Open Error");
    EXPECT_EQ(fake::count("WriteFile"), 0u);
    EXPECT_EQ(IsOpened(4), 1);
    // Closes the port directly, so it is not left marked opened for later use of the library.
    COM_Close(4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UserSendOpenError,
    ::testing::Values(
        OpenFailure{"NoDevice", [] { fake::device(com_path(4)).missing = true; }, false},
        OpenFailure{"AlreadyOpen",
                    [] {
                      // The port is opened straight through the library before the click, so the
                      // form's own open of it fails.
                      DCB_Clear(4);
                      COM_Initialize(4, 9600, 8, 'N', 1, 3000);
                      ASSERT_EQ(COM_Open(4), 1);
                      // Clears the recorded calls, so the test's WriteFile count covers only what
                      // the click does.
                      fake::clear_calls();
                    },
                    true},
        OpenFailure{"StoppedHalfWay", [] { fake::fail("SetCommTimeouts"); }, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(CorvaneCore, OnDemandWriteErrorShowsTheBoxAndStillCloses) {
  select_port(3);
  w().user_text = "ABC";
  // Only the write is refused, so the open succeeds and the port must still be closed afterwards.
  fake::script("WriteFile", refused_write());
  form().UserDemandClick(UserDemandOf(w()));
  ASSERT_EQ(w().boxes.size(), 1u);
  EXPECT_EQ(w().boxes[0].text, "Write Error");
  EXPECT_EQ(w().boxes[0].caption, "Corvane");
  EXPECT_TRUE(w().boxes[0].owned);
  EXPECT_EQ(w().boxes[0].flags, kMbIconError);
  EXPECT_EQ(IsOpened(3), 0);
}

// ---- The time-stamp line and the interval ----------------------------------------------------

struct StampCase {
  const char* name;
  // wday follows std::tm: 0 is Sunday and 6 is Saturday.
  int year, month, day, wday;
  bool cr, lf;
  std::string expected;
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class TimeStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeStamp, FormatsTheLocalTimeWithItsLineEnd) {
  const StampCase& c = GetParam();
  // The time is fixed at 23:59:07 on the case's date, so only the date, weekday and line end vary.
  std::tm t{};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_wday = c.wday;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 7;
  EXPECT_EQ(TimeStampLine(t, c.cr, c.lf), c.expected);
  const std::string formatted = FormatTimeStampLine(t);
  // The formatted line is always 22 characters and '\n', whatever line-end boxes are ticked.
  EXPECT_EQ(formatted.size(), 23u);
  EXPECT_EQ(formatted.back(), '\n');
  // DisplayText strips the line end, giving the 22 characters the pane shows.
  EXPECT_EQ(DisplayText(TimeStampLine(t, c.cr, c.lf)), formatted.substr(0, 22));
}

// Fields are two-digit year, month, day, weekday, hour, minute and second. The weekday is printed
// one above tm_wday: Sunday 0 gives 01, Saturday 6 gives 07 and Tuesday 2 gives 03. The year keeps
// only its last two digits, so 2000 and 2100 both give 00.
const std::string kSunday = "T:01:12:30:01:23:59:07";
INSTANTIATE_TEST_SUITE_P(
    Dates, TimeStamp,
    ::testing::Values(StampCase{"SundayCrLf", 2001, 12, 30, 0, true, true, kSunday + "\r\n"},
                      StampCase{"SundayCr", 2001, 12, 30, 0, true, false, kSunday + "\r"},
                      StampCase{"SundayLf", 2001, 12, 30, 0, false, true, kSunday + "\n"},
                      StampCase{"SundayNeither", 2001, 12, 30, 0, false, false, kSunday + "\n"},
                      StampCase{"Saturday", 2001, 12, 29, 6, true, true,
                                "T:01:12:29:07:23:59:07\r\n"},
                      StampCase{"Year2000", 2000, 1, 1, 6, false, true, "T:00:01:01:07:23:59:07\n"},
                      StampCase{"Year2100", 2100, 3, 9, 2, false, true, "T:00:03:09:03:23:59:07\n"}),
    [](const auto& info) { return info.param.name; });

TEST(IntervalText, IsAWholeNumberOfMillisecondsOrNothing) {
  struct Case {
    std::string text;
    long long ms;  // -1: not an interval
  };
  // Accepted: whole decimal numbers from 0 to 3600000, with spaces allowed around them. Rejected:
  // anything above that, a sign, a fraction, empty or blank text, a suffix, or a space inside the
  // digits.
  for (const Case& c : std::vector<Case>{{"1000", 1000},
                                         {"0", 0},
                                         {" 250 ", 250},
                                         {"3600000", 3600000},
                                         {"3600001", -1},
                                         {"2147483648", -1},
                                         {"99999999999", -1},
                                         {"-5", -1},
                                         {"+5", -1},
                                         {"1.5", -1},
                                         {"", -1},
                                         {"   ", -1},
                                         {"1s", -1},
                                         {"1 0", -1}}) {
    const auto parsed = ParseInterval(c.text);
    EXPECT_EQ(parsed.has_value(), c.ms >= 0) << '"' << c.text << '"';
    if (parsed) {
      EXPECT_EQ(static_cast<long long>(*parsed), c.ms) << '"' << c.text << '"';
    }
  }
}

// ---- The background send ---------------------------------------------------------------------

TEST_F(CorvaneCore, BackgroundWritesLinesShowsThemAndFollowsTheBoxes) {
  // Speed index 8, parity 2 and stop 2 should reach the device as 115200 baud, odd parity and two
  // stop bits.
  w().speed = 8;
  w().parity = 2;
  w().stop = 2;
  // The pane starts with an old line, and the run must clear it before its first line.
  w().log = {"earlier run"};
  const std::size_t listed = ThreadList(6).size();
  CorvaneThread& t = start_background(6, "0", 3);
  EXPECT_EQ(ThreadList(6).size(), listed + 1);
  // The registry points its per-port slot at the run just listed, and the thread knows its port.
  EXPECT_EQ(LastStartedThread(6), &t);
  EXPECT_EQ(t.Port(), 6);
  EXPECT_NE(w().log.front(), "earlier run");

  // The boxes are read anew each cycle: CR alone from the next lines on.
  w().cr = true;
  w().lf = false;
  const std::size_t before = w().log.size();
  // The run writes at 0 ms intervals, so three more lines come quickly after the boxes change.
  EXPECT_TRUE(w().Pump([&] { return w().log.size() >= before + 3; }));
  stop_and_wait(6);
  EXPECT_EQ(IsOpened(6), 0);

  const auto set = [] {
    for (const auto& call : fake::calls()) {
      if (call.name == "SetCommState") return call.dcb;
    }
    return DCB{};
  }();
  EXPECT_EQ(set.BaudRate, 115200u);
  EXPECT_EQ(set.Parity, ODDPARITY);
  EXPECT_EQ(set.StopBits, TWOSTOPBITS);

  // Every logged line was written, in order; the pane shows it without its line end.
  // A cycle that read the boxes before they changed may log its line just after: the switch to
  // CR alone comes at line `before` or the one after it, and holds from there on.
  const auto lines = stamp_lines(written_to(6));
  // The writes and the pane match one for one: each logged line was written, and nothing was
  // written without being logged.
  ASSERT_EQ(lines.size(), w().log.size());
  std::size_t first_cr_alone = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(DisplayText(lines[i]), w().log[i]);
    // With CR and LF a line is 24 bytes; with CR alone it is 23. The first 23-byte line marks
    // where the switch took effect.
    if (lines[i].size() == 23u && first_cr_alone == lines.size()) first_cr_alone = i;
    EXPECT_EQ(lines[i].size(), i < first_cr_alone ? 24u : 23u) << i;
  }
  EXPECT_TRUE(first_cr_alone == before || first_cr_alone == before + 1) << first_cr_alone;
  EXPECT_EQ(lines.front().substr(22), "\r\n");
  EXPECT_EQ(lines.back().substr(22), "\r");
  EXPECT_EQ(w().send_data, w().log.back());
  EXPECT_TRUE(idle());

  // The cycle's order on the window: shown, logged, interval read (not after the write that
  // saw the stop); the pane emptied first, the buttons restored last.
  std::vector<std::string> ev = w().events;
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0], "buttons");  // the window's own switch to the running state
  EXPECT_EQ(ev[1], "clear");
  EXPECT_EQ(ev.back(), "buttons");
  // Drops the first button switch, the clear and the final button switch, leaving the repeated
  // cycle.
  ev = std::vector<std::string>(ev.begin() + 2, ev.end() - 1);
  const char* cycle[] = {"show", "append", "interval"};
  // Each cycle shows the line, appends it, then reads the interval, with no partial cycle at the
  // end.
  for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i], cycle[i % 3]) << i;
}

TEST_F(CorvaneCore, StopWaitsOutTheIntervalThenClosesAndRestoresTheButtons) {
  CorvaneThread& t = start_background(7, "1500", 1);
  // 200 ms into the 1500 ms interval, the writer is waiting after its first line.
  w().PumpFor(200ms);  // into the wait
  select_port(7);
  form().StopClick();
  // Stop sets the thread's flag at once, on the window's thread, but the writer only sees it after
  // the wait.
  EXPECT_TRUE(t.Terminated());
  w().PumpFor(400ms);
  // 600 ms into the 1500 ms wait the port is still open and the buttons still show a run.
  EXPECT_FALSE(t.Finished());  // the wait is not cut short
  EXPECT_TRUE(w().running);
  EXPECT_EQ(IsOpened(7), 1);
  EXPECT_TRUE(w().Pump([&] { return t.Finished() && idle(); }, 10s));
  EXPECT_EQ(IsOpened(7), 0);
  EXPECT_EQ(stamp_lines(written_to(7)).size(), 1u);  // no line after the stop
}

TEST_F(CorvaneCore, StopOnAnotherPortChangesNothing) {
  CorvaneThread& t = start_background(3, "0", 1);
  // Stop goes to port 2, which has no run, so port 3's writer keeps its flag clear and goes on
  // writing.
  select_port(2);
  form().StopClick();
  EXPECT_FALSE(t.Terminated());
  const std::size_t seen = w().log.size();
  EXPECT_TRUE(w().Pump([&] { return w().log.size() >= seen + 2; }));
  EXPECT_TRUE(w().running);
  stop_and_wait(3);
  EXPECT_EQ(IsOpened(3), 0);
}

TEST_F(CorvaneCore, ASecondRunOnThePortIsListedBesideTheFirst) {
  // Threads stay listed after they end, so each run adds one entry and the second run does not
  // replace the first.
  const std::size_t listed = ThreadList(8).size();
  for (int run = 0; run < 2; ++run) {
    start_background(8, "0", 2);
    stop_and_wait(8);
    w().log.clear();
  }
  ASSERT_EQ(ThreadList(8).size(), listed + 2);
  CorvaneThread* first = ThreadList(8)[listed];
  CorvaneThread* second = ThreadList(8)[listed + 1];
  EXPECT_NE(first, second);
  EXPECT_EQ(LastStartedThread(8), second);
  // Port 8 is still selected from stop_and_wait, so this stop reaches both ended runs.
  form().StopClick();  // a stop request to ended threads is harmless
  EXPECT_TRUE(first->Terminated() && second->Terminated());
  EXPECT_TRUE(first->Finished() && second->Finished());
  EXPECT_TRUE(idle());
}

TEST_F(CorvaneCore, BackgroundOpenErrorLeavesThePaneAndWritesNothing) {
  // With no device, the writer's open fails before its first cycle.
  fake::device(com_path(9)).missing = true;
  select_port(9);
  w().log = {"kept", "as it was"};
  form().BackgroundClick();
  EXPECT_TRUE(w().running);
  CorvaneThread& t = last_thread(9);
  EXPECT_TRUE(w().Pump([&] { return t.Finished() && idle(); }));
  ASSERT_EQ(w().boxes.size(), 1u);
  EXPECT_TRUE(w().boxes[0].owned);
  EXPECT_EQ(w().boxes[0].text, "Port Open Error");
  EXPECT_EQ(w().boxes[0].caption, "Corvane");
  EXPECT_EQ(w().boxes[0].flags, kMbIconError);
  // The pane is not cleared when the open fails, and no line is shown.
  EXPECT_EQ(w().log, (std::vector<std::string>{"kept", "as it was"}));
  EXPECT_EQ(w().send_data, "");
  EXPECT_EQ(fake::count("WriteFile"), 0u);
  // No handle was opened, so none is closed.
  EXPECT_EQ(fake::count("CloseHandle"), 0u);
}

TEST_F(CorvaneCore, AFailedWriteIsFollowedByTheWaitAndTheNextLine) {
  // Only the first write is refused; the later writes go through, so the run goes on.
  fake::script("WriteFile", refused_write());
  CorvaneThread& t = start_background(5, "0", 3);
  (void)t;
  stop_and_wait(5);
  EXPECT_TRUE(w().boxes.empty());
  // The first line was refused; the pane shows it all the same.
  EXPECT_EQ(stamp_lines(written_to(5)).size(), w().log.size() - 1);
}

// While the box holds no valid interval the run goes on at the last valid one; before the box
// has held one, at the form's 1000 ms.
TEST_F(CorvaneCore, AnInvalidIntervalKeepsTheRunAtTheLastValidOne) {
  // Each text is invalid: a word, a negative number, empty text, and a number far above the limit.
  for (const char* interval : {"soon", "-100", "", "4294967296"}) {
    SCOPED_TRACE(interval);
    // Each trial resets the fake, so the checks see only this run's device and calls.
    fake::reset();
    w().log.clear();
    CorvaneThread& t = start_background(2, "0", 3);
    w().interval = interval;
    const std::size_t seen = w().log.size();
    // Twenty more lines within 5 s show the writer still waiting 0 ms, the last valid value, and
    // not stopping.
    EXPECT_TRUE(w().Pump([&] { return w().log.size() >= seen + 20; }));  // still at 0 ms
    EXPECT_FALSE(t.Finished());
    EXPECT_EQ(IsOpened(2), 1);
    EXPECT_TRUE(w().running);
    // The box is set back to "0" before stopping, so the stop waits out a 0 ms interval instead of
    // a long one.
    w().interval = "0";
    stop_and_wait(2);
    EXPECT_TRUE(w().boxes.empty());
  }
  // Invalid from the start: a line, then the form's 1000 ms.
  fake::reset();
  w().log.clear();
  CorvaneThread& t = start_background(2, "", 1);
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(w().Pump([&] { return w().log.size() >= 2; }, 5s));
  const auto waited = std::chrono::steady_clock::now() - first;
  // The gap between the first two lines should be about 1000 ms; the bounds leave room for
  // scheduling.
  EXPECT_GE(waited, 800ms);
  EXPECT_LE(waited, 3s);
  EXPECT_FALSE(t.Finished());
  stop_and_wait(2);
}

TEST_F(CorvaneCore, NoSelectedPortShowsAnUnownedBox) {
  // An index of -1 means no port item is selected.
  w().port_index = -1;
  const std::size_t listed = ThreadList(0).size();
  form().BackgroundClick();
  ASSERT_EQ(w().boxes.size(), 1u);
  EXPECT_FALSE(w().boxes[0].owned);
  EXPECT_EQ(w().boxes[0].text, "Select Port No");
  EXPECT_EQ(w().boxes[0].caption, "Corvane");
  EXPECT_EQ(w().boxes[0].flags, kMbIconError);
  // No thread is started: the list for port 0 is unchanged and the buttons never switch to
  // running.
  EXPECT_EQ(ThreadList(0).size(), listed);
  EXPECT_TRUE(idle());
}

TEST_F(CorvaneCore, ExitStopsTheWritersOfEveryPortAndClosesTheWindow) {
  // Port 1 is selected, yet Exit must stop port 10's writer, since it acts on every port, not just
  // the selected one.
  CorvaneThread& ten = start_background(10, "50", 1);
  select_port(1);
  form().ExitClick();
  EXPECT_TRUE(ten.Terminated());
  // The window closes at once, before the writer has finished its 50 ms wait.
  EXPECT_TRUE(w().closed);
  EXPECT_TRUE(w().Pump([&] { return ten.Finished(); }));
  EXPECT_EQ(IsOpened(10), 0);
}

TEST_F(CorvaneCore, FormCreateSelectsTheFirstPort) {
  // FormCreate sets the selection back to the first port, whatever index was there before.
  w().port_index = 5;
  form().FormCreate();
  EXPECT_EQ(w().port_index, 0);
}

// A writer busy calling on the window when the window goes neither touches it nor hangs; it
// closes its port and ends.
TEST_F(CorvaneCore, AWriterOutlivesItsWindow) {
  CorvaneThread& t = start_background(1, "0", 5);
  const int accesses = w().accesses;
  // The window's access count is read just before the form goes; it must not change afterwards.
  form_.reset();  // the window goes without running the calls queued for it
  EXPECT_TRUE(t.WaitFinished(5s));
  EXPECT_EQ(w().accesses, accesses);
  EXPECT_EQ(IsOpened(1), 0);
  // A new form and link give TearDown something to pump, so it can stop and wait for every listed
  // thread.
  form_ = std::make_unique<FormLogic>(w());  // for TearDown
  w().link = form_->Link();
}

// ---- The link to the window's thread ---------------------------------------------------------

TEST(WindowLinkTest, CarriesCallsOutOnTheWindowsThreadInOrder) {
  FakeWindow window;
  // The window never gets a form; the link alone carries calls from the extra thread.
  auto link = std::make_shared<WindowLink>(&window);
  window.link = link;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<bool> all_ran{false};
  std::thread writer([&] {
    // Each Run returns only after its call has run, so order and threads are written only on the
    // pumping thread.
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(link->Run([&, i](CorvaneWindow&) {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      }));
    }
    all_ran = true;
  });
  EXPECT_TRUE(window.Pump([&] { return all_ran.load(); }));
  writer.join();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  // Every call ran on the test's thread, the one pumping, not on the writer.
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(WindowLinkTest, ADetachedWindowReleasesItsWritersUnrun) {
  FakeWindow window;
  // window.link is not set, and Pump is never called, so the queued call can only end through
  // Detach.
  auto link = std::make_shared<WindowLink>(&window);
  std::atomic<int> ran{0};
  std::atomic<int> result{-1};
  std::thread writer([&] { result = link->Run([&](CorvaneWindow&) { ++ran; }) ? 1 : 0; });
  // WaitWoken returns once the writer has queued its call and woken the window; the call stays
  // unrun.
  ASSERT_TRUE(window.WaitWoken(5s));  // the call is queued; the window goes without running it
  link->Detach();
  writer.join();
  // Detach frees the blocked Run, which returns false without running its call.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ran, 0);
  // After the window went, calls return at once.
  EXPECT_FALSE(link->Run([&](CorvaneWindow&) { ++ran; }));
  // Nothing is left queued after Detach, so RunPending runs nothing.
  link->RunPending();
  EXPECT_EQ(ran, 0);
}

TEST(ThreadRegistryTest, HasAListAndASlotForPorts0To99) {
  EXPECT_EQ(kRegistryPorts, 100);
  // No test here starts a writer on ports 0, 11 or 99, so their lists and slots stay empty.
  for (int port : {0, 11, 99}) {
    EXPECT_TRUE(ThreadList(port).empty()) << port;
    EXPECT_EQ(LastStartedThread(port), nullptr) << port;
  }
  // Port 100 is one past the registry and throws std::out_of_range.
  EXPECT_THROW(ThreadList(100), std::out_of_range);
}

// A thread does not run before Resume, and its stop request only sets the flag.
TEST(CorvaneThreadTest, IsCreatedNotRunningAndTerminateOnlySetsTheFlag) {
  fake::reset();
  FakeWindow window;
  auto link = std::make_shared<WindowLink>(&window);
  window.link = link;
  // The thread is made for port 12 but not started; until Resume it must not touch the window.
  auto t = std::make_unique<CorvaneThread>(12, link);
  window.PumpFor(100ms);
  EXPECT_EQ(window.accesses, 0);
  EXPECT_FALSE(t->Finished());
  // Stopping a thread that has not run sets its flag without touching the window.
  t->Terminate();
  EXPECT_TRUE(t->Terminated());
  EXPECT_EQ(window.accesses, 0);
  // The thread sees the stop only after it has opened the port, so it opens the device once,
  // writes nothing, and closes again.
  t->Resume();
  // A thread stopped before its first cycle still opens, then closes its port.
  EXPECT_TRUE(window.Pump([&] { return t->Finished(); }));
  EXPECT_EQ(fake::count("WriteFile"), 0u);
  EXPECT_EQ(fake::count("CreateFileA"), 1u);
  EXPECT_EQ(IsOpened(12), 0);
  // running was never set, since no click started this thread.
  EXPECT_FALSE(window.running);
  link->Detach();
}

}  // namespace
