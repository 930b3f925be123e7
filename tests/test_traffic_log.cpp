// SPDX-License-Identifier: MIT
// The traffic log: the debug flag, and the files DebugFileWrite appends to, read back byte for
// byte. The serial device is the fake one; the files are real, under a temporary SERLINK_PREFIX
// that does not exist yet, and the date comes from a test clock. On Windows the files are in
// C:\RfDebug itself, which the tests empty: they run only under Wine, in a throw-away prefix.
#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hex.h"
#include "platform/files/files.h"
#include "port_table.h"
#include "serlink.h"
#include "support/fake_serial.h"

namespace fake = serlink::fake;
namespace files = serlink::files;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

files::Date g_today{2002, 3, 5};
files::Date today() { return g_today; }

// 0, 1, 2, ... wrapping at 256: every byte value turns up in a long enough run.
Bytes counting(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Expected hex text of bytes first .. first+n-1 of counting().
std::string counting_hex(std::size_t first, std::size_t n) {
  return serlink_test::log_hex(counting(first + n), first, n);
}

// The split form of counting(n): 20 bytes a line, one space after the status tag.
std::string split_lines(const std::string& prefixes, std::size_t n) {
  std::string s;
  for (std::size_t off = 0; off < n; off += 20) {
    s += prefixes + counting_hex(off, n - off < 20 ? n - off : 20) + "\r\n";
  }
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

#if defined(_WIN32)
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

class TrafficLog : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    ASSERT_TRUE(under_wine()) << "these tests delete C:\\RfDebug: run them under Wine, in a "
                                 "throw-away prefix (scripts/wine-test.sh)";
    forget_logs();
#else
    char tmpl[] = "/tmp/serlink-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    prefix_ = root_ / "prefix";  // missing: the first entry creates it
    setenv("SERLINK_PREFIX", prefix_.c_str(), 1);
#endif
    g_today = {2002, 3, 5};
    files::set_date_source(today);
    fake::reset();
    for (int p = 0; p < serlink::kPortCount; ++p) *serlink::port_entry(p) = serlink::PortEntry{};
  }
  void TearDown() override {
    files::set_date_source(nullptr);
#if defined(_WIN32)
    forget_logs();
#else
    unsetenv("SERLINK_PREFIX");
    std::error_code ec;
    fs::remove_all(root_, ec);
#endif
  }

#if defined(_WIN32)
  fs::path log_dir() const { return "C:\\RfDebug"; }
#else
  fs::path log_dir() const { return prefix_ / "drive_c" / "RfDebug"; }
#endif
  // Back to no log at all: the prefix missing on Linux, no C:\RfDebug on Windows.
  void forget_logs() const {
    std::error_code ec;
#if defined(_WIN32)
    fs::remove_all(log_dir(), ec);
#else
    fs::remove_all(prefix_, ec);
#endif
  }
  fs::path log_file(const std::string& name) const { return log_dir() / name; }

  static int write_entry(int port, const Bytes& data, int direction = 0, int status = 0) {
    return DebugFileWrite(port, direction, status, data.data(), static_cast<int32_t>(data.size()));
  }

  fs::path root_;
  fs::path prefix_;
};

// ---- What lands in the file ---------------------------------------------------------------------

struct EntryCase {
  const char* what;
  int port;
  files::Date date;
  int direction;
  int status;
  Bytes data;
  int length;          // passed as the length; kAll = data.size()
  bool null_data;      // pass a null data pointer
  const char* file;
  std::string content;
};

constexpr int kAll = INT_MIN;

const std::string kWriteOk = "[COM WRITE] [STATUS OK]  ";
const std::string kReadNg = "[COM READ ] [STATUS NG]  ";
const std::string kWriteOkSplit = "[COM WRITE] [STATUS OK] ";
const std::string kReadNgSplit = "[COM READ ] [STATUS NG] ";

std::vector<EntryCase> entry_cases() {
  return {
      {"two bytes, port 1", 1, {2002, 3, 5}, 0, 0, {0x41, 0x42}, kAll, false,
       "CommDebug20020305_01.TXT", "[COM WRITE] [STATUS OK]  [41][42]\r\n"},
      {"read and NG by any non-zero selector", 1, {2002, 3, 5}, 7, -1, {0x41, 0x42}, kAll, false,
       "CommDebug20020305_01.TXT", "[COM READ ] [STATUS NG]  [41][42]\r\n"},
      {"bytes as unsigned, upper case", 2, {2002, 3, 5}, 0, 1, {0x0A, 0xFF, 0x00, 0xab, 0x80}, kAll,
       false, "CommDebug20020305_02.TXT", "[COM WRITE] [STATUS NG]  [0A][FF][00][AB][80]\r\n"},
      {"no bytes: the prefixes and their two spaces", 1, {2002, 3, 5}, 0, 0, {}, kAll, false,
       "CommDebug20020305_01.TXT", "[COM WRITE] [STATUS OK]  \r\n"},
      {"negative length", 1, {2002, 3, 5}, 1, 0, {0x41}, -5, false, "CommDebug20020305_01.TXT",
       "[COM READ ] [STATUS OK]  \r\n"},
      {"null data", 1, {2002, 3, 5}, 0, 0, {}, 5, true, "CommDebug20020305_01.TXT",
       "[COM WRITE] [STATUS OK]  \r\n"},
      {"20 bytes: one line of 80", 1, {2002, 3, 5}, 0, 0, counting(20), kAll, false,
       "CommDebug20020305_01.TXT", kWriteOk + counting_hex(0, 20) + "\r\n"},
      {"21 bytes: 80 and 4, one space", 1, {2002, 3, 5}, 0, 0, counting(21), kAll, false,
       "CommDebug20020305_01.TXT",
       kWriteOkSplit + counting_hex(0, 20) + "\r\n" + "[COM WRITE] [STATUS OK] [14]\r\n"},
      {"50 bytes: 80, 80 and 40", 1, {2002, 3, 5}, 3, 9, counting(50), kAll, false,
       "CommDebug20020305_01.TXT",
       kReadNgSplit + counting_hex(0, 20) + "\r\n" + kReadNgSplit + counting_hex(20, 20) + "\r\n" +
           kReadNgSplit + counting_hex(40, 10) + "\r\n"},
      {"1024 bytes, past what one buffer of hex text held", 1, {2002, 3, 5}, 0, 0, counting(1024),
       kAll, false, "CommDebug20020305_01.TXT", split_lines(kWriteOkSplit, 1024)},
      {"3000 bytes logged whole", 1, {2002, 3, 5}, 1, 1, counting(3000), kAll, false,
       "CommDebug20020305_01.TXT", split_lines(kReadNgSplit, 3000)},
      {"port 123", 123, {2002, 3, 5}, 0, 0, {0x01}, kAll, false, "CommDebug20020305_123.TXT",
       kWriteOk + "[01]\r\n"},
      {"port 0", 0, {2002, 3, 5}, 0, 0, {0x01}, kAll, false, "CommDebug20020305_00.TXT",
       kWriteOk + "[01]\r\n"},
      {"port past the table still names a file", 201, {2002, 3, 5}, 0, 0, {0x01}, kAll, false,
       "CommDebug20020305_201.TXT", kWriteOk + "[01]\r\n"},
      {"negative port", -5, {2002, 3, 5}, 0, 0, {0x01}, kAll, false, "CommDebug20020305_-5.TXT",
       kWriteOk + "[01]\r\n"},
      {"lowest port number", INT_MIN, {2002, 3, 5}, 0, 0, {0x01}, kAll, false,
       "CommDebug20020305_-2147483648.TXT", kWriteOk + "[01]\r\n"},
      {"date fields zero-padded", 7, {1999, 12, 31}, 0, 0, {0x01}, kAll, false,
       "CommDebug19991231_07.TXT", kWriteOk + "[01]\r\n"},
  };
}

TEST_F(TrafficLog, EntriesLandByteExactInTheDaysFileOfThePort) {
  for (const EntryCase& c : entry_cases()) {
    SCOPED_TRACE(c.what);
    forget_logs();
    g_today = c.date;
    const int length = c.length == kAll ? static_cast<int>(c.data.size()) : c.length;
    EXPECT_EQ(DebugFileWrite(c.port, c.direction, c.status, c.null_data ? nullptr : c.data.data(),
                             length),
              0);
    EXPECT_EQ(names_in(log_dir()), std::vector<std::string>{c.file});
    const std::string got = read_all(log_file(c.file));
    EXPECT_EQ(got.size(), c.content.size());
    EXPECT_TRUE(got == c.content) << got.substr(0, 400);
  }
}

TEST_F(TrafficLog, LaterEntriesAppendBelowTheLinesAlreadyThere) {
  fs::create_directories(log_dir());
  write_all(log_file("CommDebug20020305_01.TXT"), "a line from before\r\n");
  EXPECT_EQ(write_entry(1, {0x41, 0x42}), 0);
  EXPECT_EQ(write_entry(1, counting(21), 1, 1), 0);
  EXPECT_EQ(write_entry(1, {0x43}), 0);
  EXPECT_EQ(read_all(log_file("CommDebug20020305_01.TXT")),
            "a line from before\r\n"
            "[COM WRITE] [STATUS OK]  [41][42]\r\n" +
                kReadNgSplit + counting_hex(0, 20) + "\r\n" +
                "[COM READ ] [STATUS NG] [14]\r\n"
                "[COM WRITE] [STATUS OK]  [43]\r\n");
}

TEST_F(TrafficLog, TheFirstEntryAfterMidnightStartsTheNextDaysFile) {
  g_today = {2002, 12, 31};
  EXPECT_EQ(write_entry(4, {0x01}), 0);
  g_today = {2003, 1, 1};
  EXPECT_EQ(write_entry(4, {0x02}), 0);
  EXPECT_EQ(names_in(log_dir()),
            (std::vector<std::string>{"CommDebug20021231_04.TXT", "CommDebug20030101_04.TXT"}));
  EXPECT_EQ(read_all(log_file("CommDebug20021231_04.TXT")), kWriteOk + "[01]\r\n");
  EXPECT_EQ(read_all(log_file("CommDebug20030101_04.TXT")), kWriteOk + "[02]\r\n");
}

#if !defined(_WIN32)
// Linux only: on Windows drive C: is the system's own.
TEST_F(TrafficLog, WithoutAPrefixDriveCIsUnderTheHomeDirectory) {
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  fs::create_directories(root_ / "home");
  setenv("HOME", (root_ / "home").c_str(), 1);
  for (bool empty : {false, true}) {
    if (empty) setenv("SERLINK_PREFIX", "", 1);
    else unsetenv("SERLINK_PREFIX");
    EXPECT_EQ(write_entry(1, {0x41}), 0);
  }
  if (old_home != nullptr) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  EXPECT_EQ(read_all(root_ / "home/.serlink/drive_c/RfDebug/CommDebug20020305_01.TXT"),
            kWriteOk + "[41]\r\n" + kWriteOk + "[41]\r\n");
}
#endif

// ---- Failures -----------------------------------------------------------------------------------

#if defined(_WIN32)
TEST_F(TrafficLog, AFileThatCannotBeOpenedGivesZeroAndNothingIsWritten) {
  const fs::path log = log_file("CommDebug20020305_01.TXT");
  struct Blocker {
    const char* what;
    HANDLE (*make)(const fs::path& dir, const fs::path& log);  // a handle to close afterwards
  };
  const Blocker blockers[] = {
      {"a file where the directory should be",
       [](const fs::path& d, const fs::path&) -> HANDLE {
         write_all(d, "not a directory");
         return INVALID_HANDLE_VALUE;
       }},
      {"a directory where the file should be",
       [](const fs::path&, const fs::path& l) -> HANDLE {
         fs::create_directories(l);
         return INVALID_HANDLE_VALUE;
       }},
      // Another program holds the day's file open and shares no access to it.
      {"the file held open without sharing",
       [](const fs::path&, const fs::path& l) -> HANDLE {
         fs::create_directories(l.parent_path());
         write_all(l, "a line from before\r\n");
         return CreateFileA(l.string().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
       }},
  };
  // C:\RfDebug as a whole: what it is, and everything under it.
  const auto listing = [&] {
    std::vector<std::pair<std::string, std::uintmax_t>> all;
    const fs::path dir = log_dir();
    all.emplace_back(dir.string(), fs::is_regular_file(dir) ? fs::file_size(dir) : 0);
    if (fs::is_directory(dir)) {
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        all.emplace_back(e.path().string(), e.is_regular_file() ? e.file_size() : 0);
      }
    }
    return all;
  };
  for (const Blocker& b : blockers) {
    SCOPED_TRACE(b.what);
    forget_logs();
    const HANDLE held = b.make(log_dir(), log);
    const auto before = listing();
    EXPECT_EQ(write_entry(1, {0x41, 0x42}), 0);
    EXPECT_EQ(listing(), before);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  }
  EXPECT_EQ(read_all(log), "a line from before\r\n");
}
#else
TEST_F(TrafficLog, AFileThatCannotBeOpenedGivesZeroAndNothingIsWritten) {
  const fs::path drive = prefix_ / "drive_c";
  const fs::path log = log_file("CommDebug20020305_01.TXT");
  struct Blocker {
    const char* what;
    void (*make)(const fs::path& drive, const fs::path& log);
  };
  const Blocker blockers[] = {
      {"a file where the directory should be",
       [](const fs::path& d, const fs::path&) { write_all(d / "RfDebug", "not a directory"); }},
      {"a directory where the file should be",
       [](const fs::path&, const fs::path& l) { fs::create_directories(l); }},
      {"a file where the drive should be",
       [](const fs::path& d, const fs::path&) {
         fs::remove(d);
         write_all(d, "not a drive");
       }},
      // Opened blocking, a FIFO without a reader would hang the call for good.
      {"a FIFO without a reader where the file should be",
       [](const fs::path&, const fs::path& l) {
         fs::create_directories(l.parent_path());
         ASSERT_EQ(mkfifo(l.c_str(), 0666), 0);
       }},
  };
  for (const Blocker& b : blockers) {
    SCOPED_TRACE(b.what);
    std::error_code ec;
    fs::remove_all(prefix_, ec);
    fs::create_directories(drive);
    b.make(drive, log);
    const auto listing = [&] {
      std::vector<std::pair<std::string, std::uintmax_t>> all;
      for (const auto& e : fs::recursive_directory_iterator(prefix_)) {
        all.emplace_back(e.path(), e.is_regular_file() ? e.file_size() : 0);
      }
      return all;
    };
    const auto before = listing();
    EXPECT_EQ(write_entry(1, {0x41, 0x42}), 0);
    EXPECT_EQ(listing(), before);
  }
}

// Each line is written as it is formed, so a line that cannot be written shows in the result of
// the call, as a full disk would when the file closes. (Linux only: Windows has no file like
// /dev/full that opens for appending and then refuses every write.)
TEST_F(TrafficLog, ALineThatDoesNotReachTheFileGivesMinusOne) {
  fs::create_directories(log_dir());
  fs::create_symlink("/dev/full", log_file("CommDebug20020305_01.TXT"));
  EXPECT_EQ(write_entry(1, {0x41, 0x42}), -1);
  EXPECT_EQ(write_entry(1, counting(50)), -1);
}

// A FIFO in the log file's place whose reader goes away between the open and the write: the write
// fails with EPIPE, which makes the call's -1. SIGPIPE keeps its default action here, so a signal
// raised by the library would end the test program.
TEST_F(TrafficLog, AFifoWhoseReaderWentAwayGivesMinusOneAndNoSignal) {
  fs::create_directories(log_dir());
  const fs::path fifo = log_file("CommDebug20020305_01.TXT");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(write_entry(1, {0x41}), 0) << "no reader: the open fails at once, as a file that "
                                          "cannot be opened does, and does not hang";

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  files::AppendFile f;
  ASSERT_TRUE(files::open_append("C:\\RfDebug\\CommDebug20020305_01.TXT", f));
  close(reader);
  EXPECT_FALSE(files::append_line(f, "x", 1));
  EXPECT_EQ(files::close(f), -1);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE left pending";
}

// Paths come from the library itself; the layer still maps nothing but a plain C: path, so that
// nothing lands outside the drive directory. (Linux only: Windows uses the paths as they stand.)
TEST_F(TrafficLog, TheFileLayerTakesOnlyPlainDriveCPaths) {
  const char* refused[] = {"D:\\RfDebug\\x.TXT", "C:RfDebug\\x.TXT", "C:\\", "C:",
                           "C:\\..\\escape",     "C:\\RfDebug\\..\\..\\escape",
                           "C:\\.\\x.TXT",      "C:\\RfDebug\\\\x.TXT", "C:\\RfDebug\\",
                           "C:\\RfDebug/../../escape", "\\\\?\\C:\\x.TXT", "/tmp/x.TXT", ""};
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    files::AppendFile f;
    EXPECT_FALSE(files::open_append(path, f));
    EXPECT_FALSE(files::make_directory(path));
  }
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists(prefix_ / "escape"));

  EXPECT_TRUE(files::make_directory("c:\\Lower"));
  EXPECT_FALSE(files::make_directory("C:\\Lower")) << "exists already";
  files::AppendFile f;
  ASSERT_TRUE(files::open_append("c:\\Lower\\a.TXT", f));
  EXPECT_TRUE(files::append_line(f, "x", 1));
  EXPECT_EQ(files::close(f), 0);
  EXPECT_EQ(read_all(prefix_ / "drive_c/Lower/a.TXT"), "x\r\n");
}
#endif

// ---- The debug flag -----------------------------------------------------------------------------

TEST_F(TrafficLog, DebugSettingSwitchesOnlyForExactlyOne) {
  const std::pair<int, int> settings[] = {{1, 1}, {2, 0}, {1, 1}, {0, 0}, {1, 1}, {-1, 0},
                                          {257, 0}, {1, 1}, {INT_MIN, 0}};
  for (auto [value, flag] : settings) {
    DebugSetting(3, value);
    EXPECT_EQ(Get_DebugFlag(3), flag) << "after DebugSetting(3, " << value << ")";
  }
  DebugSetting(3, 1);
  EXPECT_EQ(Get_DebugFlag(2), 0);
  EXPECT_EQ(Get_DebugFlag(4), 0);
  for (int edge : {0, 200}) {
    DebugSetting(edge, 1);
    EXPECT_EQ(Get_DebugFlag(edge), 1) << edge;
  }
}

TEST_F(TrafficLog, PortNumbersOutsideTheTableChangeNothing) {
  DebugSetting(200, 1);
  for (int port : {201, -1, INT_MAX, INT_MIN}) {
    DebugSetting(port, 1);
    EXPECT_EQ(Get_DebugFlag(port), 0) << port;
    DebugSetting(port, 0);
  }
  EXPECT_EQ(Get_DebugFlag(200), 1);
  EXPECT_EQ(Get_DebugFlag(0), 0);
}

TEST_F(TrafficLog, InitializeSwitchesTheFlagOffOpeningAndClosingLeaveIt) {
  DebugSetting(3, 1);
  COM_Initialize(3, 9600, 8, 'N', 1, 3000);
  EXPECT_EQ(Get_DebugFlag(3), 0);

  DebugSetting(3, 1);
  DCB_Clear(3);
  ASSERT_EQ(COM_Open(3), 1);
  EXPECT_EQ(Get_DebugFlag(3), 1);
  EXPECT_EQ(COM_Setting(3, 19200, 8, 'E', 1, 1000), 1);
  EXPECT_EQ(Get_DebugFlag(3), 1);
  COM_Close(3);
  EXPECT_EQ(Get_DebugFlag(3), 1);
}

TEST_F(TrafficLog, EntriesAreWrittenWhateverTheFlagAndPortAndTouchNeither) {
  DCB_Clear(5);
  COM_Initialize(5, 9600, 8, 'N', 1, 3000);
  std::string expected;
  for (bool open : {false, true}) {
    if (open) {
      ASSERT_EQ(COM_Open(5), 1);
    }
    for (int flag : {0, 1}) {
      DebugSetting(5, flag);
      fake::clear_calls();
      EXPECT_EQ(write_entry(5, {0x41}), 0);
      expected += kWriteOk + "[41]\r\n";
      EXPECT_TRUE(fake::calls().empty()) << "the log touched the port";
      EXPECT_EQ(Get_DebugFlag(5), flag);
      EXPECT_EQ(IsOpened(5), open ? 1 : 0);
    }
  }
  EXPECT_EQ(read_all(log_file("CommDebug20020305_05.TXT")), expected);
}

// ---- Several writers ----------------------------------------------------------------------------

#if !defined(_WIN32)
// Linux only. Windows itself puts each write of an append-only handle at the end of the file in
// one step, but Wine, which runs the Windows build's tests, finds the end and then writes there
// (pwrite at the size it looked up), so two processes overwrite each other's lines.

// One line: writer id, the entry's number, filler up to 20 bytes (the longest single line).
Bytes tagged(std::uint8_t writer, std::uint32_t n) {
  Bytes b = counting(20, static_cast<std::uint8_t>(n));
  b[0] = writer;
  b[1] = static_cast<std::uint8_t>(n >> 8);
  b[2] = static_cast<std::uint8_t>(n);
  return b;
}

std::string tagged_line(std::uint8_t writer, std::uint32_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = kReadNg;
  for (std::uint8_t v : tagged(writer, n)) {
    s += '[';
    s += digits[v >> 4];
    s += digits[v & 15];
    s += ']';
  }
  return s;
}

TEST_F(TrafficLog, TwoProcessesAppendingToOneFileLoseAndBreakNoLine) {
  constexpr int kEntries = 10000;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      close(gate[1]);
      char c;
      [[maybe_unused]] ssize_t r = read(gate[0], &c, 1);  // both start together
      int failures = 0;
      for (int n = 0; n < kEntries; ++n) {
        const Bytes b = tagged(static_cast<std::uint8_t>(w + 1), static_cast<std::uint32_t>(n));
        failures += DebugFileWrite(9, 1, 1, b.data(), static_cast<int32_t>(b.size())) != 0;
      }
      _exit(failures == 0 ? 0 : 1);
    }
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write reported failure";
  }

  const std::string text = read_all(log_file("CommDebug20020305_09.TXT"));
  const std::size_t line_size = tagged_line(1, 0).size() + 2;
  EXPECT_EQ(text.size(), 2 * kEntries * line_size);
  // Each writer's lines come in its own order; a torn or mixed line matches no expected one.
  int next[2] = {0, 0};
  int bad = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find("\r\n", pos);
    const std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? text.size() : end + 2;
    int w = -1;
    for (int k = 0; k < 2; ++k) {
      const auto writer = static_cast<std::uint8_t>(k + 1);
      if (next[k] < kEntries && line == tagged_line(writer, static_cast<std::uint32_t>(next[k]))) {
        w = k;
      }
    }
    if (w < 0) {
      if (++bad <= 3) {
        ADD_FAILURE() << "unexpected line: " << line;
      }
      continue;
    }
    ++next[w];
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(next[0], kEntries);
  EXPECT_EQ(next[1], kEntries);
}
#endif

}  // namespace
