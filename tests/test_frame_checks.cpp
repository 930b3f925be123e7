// Frame checks through the library's exported functions. The expected check bytes come from a
// bit-at-a-time CRC model written here from the published parameters (and itself checked against
// the published check values over "123456789"), never from the library's tables.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "serlink.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct CrcModel {
  const char* name;
  int width;
  std::uint32_t poly;
  std::uint32_t init;
  bool reflected;  // input and output alike
  std::uint32_t xorout;
  std::uint32_t check;  // over "123456789"
};

constexpr CrcModel kXmodem{"CRC-16/XMODEM", 16, 0x1021, 0, false, 0, 0x31C3};
constexpr CrcModel kIbmSdlc{"CRC-16/IBM-SDLC", 16, 0x1021, 0xFFFF, true, 0xFFFF, 0x906E};
constexpr CrcModel kCrc32Zero{"CRC-32 init 0", 32, 0x04C11DB7, 0, true, 0, 0x2DFD2D88};
constexpr CrcModel kCrc32ZeroInv{"CRC-32 init 0, xorout ~0", 32, 0x04C11DB7, 0, true, 0xFFFFFFFF,
                                 0xD202D277};
// Not used by the library; proves the model against the best-known catalogue entry.
constexpr CrcModel kIsoHdlc{"CRC-32/ISO-HDLC", 32, 0x04C11DB7, 0xFFFFFFFF, true, 0xFFFFFFFF,
                            0xCBF43926};

std::uint32_t reflect(std::uint32_t v, int bits) {
  std::uint32_t r = 0;
  for (int i = 0; i < bits; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

std::uint32_t crc_bitwise(const CrcModel& m, const std::uint8_t* data, std::size_t n) {
  const std::uint32_t top = 1u << (m.width - 1);
  const std::uint32_t mask = m.width == 32 ? 0xFFFFFFFFu : (1u << m.width) - 1;
  std::uint32_t crc = m.init;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t b = m.reflected ? reflect(data[k], 8) : data[k];
    crc ^= b << (m.width - 8);
    for (int bit = 0; bit < 8; ++bit) crc = ((crc & top) ? (crc << 1) ^ m.poly : crc << 1) & mask;
  }
  if (m.reflected) crc = reflect(crc, m.width);
  return (crc ^ m.xorout) & mask;
}

TEST(CrcModel, GivesThePublishedCheckValues) {
  const Bytes digits = bytes_of("123456789");
  for (const CrcModel& m : {kXmodem, kIbmSdlc, kCrc32Zero, kCrc32ZeroInv, kIsoHdlc})
    EXPECT_EQ(crc_bitwise(m, digits.data(), digits.size()), m.check) << m.name;
}

std::uint8_t raised(std::uint32_t v) { return static_cast<std::uint8_t>(v < 0x20 ? v + 0x20 : v); }

// One frame form: its two exported functions, the bytes the make function writes behind the data
// and the bytes the check reads there, and the check bytes the model expects.
struct Form {
  const char* name;
  void (*make)(std::uint8_t*, std::uint32_t);
  std::uint8_t (*check)(const std::uint8_t*, std::uint32_t);
  std::size_t written;
  std::size_t checked;
  Bytes (*expected)(const Bytes& data);
  bool every_single_bit_error_caught;  // not so where raising folds 0x05 and 0x25 together
};

// The forms with a signed count, behind the unsigned signature of the others. The count's bits
// pass through unchanged, so a negative count reaches the library as given.
template <void (*Make)(std::uint8_t*, int32_t)>
void make_signed(std::uint8_t* b, std::uint32_t n) {
  Make(b, static_cast<int32_t>(n));
}
template <std::uint8_t (*Check)(const std::uint8_t*, int32_t)>
std::uint8_t check_signed(const std::uint8_t* b, std::uint32_t n) {
  return Check(b, static_cast<int32_t>(n));
}

const Form kForms[] = {
    {"1-byte BCC", make_signed<Make_1Byte_BCC>, check_signed<Check_1Byte_BCC>, 2, 1,
     [](const Bytes& d) {
       std::uint8_t x = 0;
       for (std::uint8_t b : d) x ^= b;
       return Bytes{x, 0x00};
     },
     true},
    {"2-byte BCC", make_signed<Make_2Byte_BCC>, check_signed<Check_2Byte_BCC>, 3, 2,
     [](const Bytes& d) {
       std::uint8_t x = 0;
       unsigned sum = 0;
       for (std::uint8_t b : d) x ^= b, sum += b;
       return Bytes{x, static_cast<std::uint8_t>(sum), 0x00};
     },
     true},
    {"plain CRC-16", make_signed<Make_CRC>, check_signed<Check_CRC>, 2, 2,
     [](const Bytes& d) {
       const std::uint32_t c = crc_bitwise(kXmodem, d.data(), d.size());
       return Bytes{raised(c >> 8), raised(c & 0xFF)};
     },
     false},
    {"CAD CRC-16", Make_CRC_CAD, Check_CRC_CAD, 2, 2,
     [](const Bytes& d) {
       const std::uint32_t c = crc_bitwise(kIbmSdlc, d.data(), d.size());
       return Bytes{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)};
     },
     true},
    {"CRC-32", Make_CRC32, Check_CRC32, 4, 4,
     [](const Bytes& d) {
       const std::uint32_t c = crc_bitwise(kCrc32Zero, d.data(), d.size());
       return Bytes{static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                    static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
     },
     true},
    {"CRC-32 Bin", Make_CRC32Bin, Check_CRC32Bin, 4, 4,
     [](const Bytes& d) {
       const std::uint32_t c = crc_bitwise(kCrc32ZeroInv, d.data(), d.size());
       return Bytes{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                    static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)};
     },
     true},
};

const Form& form(const std::string& name) {
  for (const Form& f : kForms)
    if (name == f.name) return f;
  std::abort();
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(gen());
  return b;
}

// Makes the frame in a buffer of exactly data + written bytes, so a write past the room faults.
// Returns the bytes written behind the data, or an empty vector after a recorded failure.
Bytes make_frame(const Form& f, const Bytes& data, std::uint8_t fill) {
  Bytes room = data;
  room.resize(data.size() + f.written, fill);
  GuardedBuffer buf(room, fill);
  f.make(buf.data(), static_cast<std::uint32_t>(data.size()));
  const Bytes after = buf.bytes();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin())) << "data changed";
  EXPECT_TRUE(buf.front_untouched()) << "wrote before the buffer";
  return Bytes(after.begin() + static_cast<std::ptrdiff_t>(data.size()), after.end());
}

// Checks a frame given as data + check bytes, in a buffer of exactly that size, so a read past
// the room faults; the check must leave the buffer as it was.
std::uint8_t check_frame(const Form& f, const Bytes& data, const Bytes& check_bytes) {
  Bytes frame = data;
  const auto checked = static_cast<std::ptrdiff_t>(f.checked);
  frame.insert(frame.end(), check_bytes.begin(), check_bytes.begin() + checked);
  GuardedBuffer buf(frame, 0xA5);
  const std::uint8_t result = f.check(buf.data(), static_cast<std::uint32_t>(data.size()));
  EXPECT_EQ(buf.bytes(), frame) << "the check changed the buffer";
  return result;
}

class FrameChecks : public ::testing::Test {
 protected:
  // The documented calling order; the death test below covers callers that skip it.
  void SetUp() override {
    make_crc_table();
    make_crc32_table();
  }
};

struct KnownFrame {
  const char* form;
  std::string data;
  Bytes tail;  // what the make function writes behind the data
};

TEST_F(FrameChecks, KnownFrames) {
  const KnownFrame cases[] = {
      {"1-byte BCC", "abc", {0x60, 0x00}},
      {"2-byte BCC", "abc", {0x60, 0x26, 0x00}},
      {"1-byte BCC", "aa", {0x00, 0x00}},  // a text frame that ends at its check byte
      {"2-byte BCC", "\xFF\x02", {0xFD, 0x01, 0x00}},  // the sum wraps
      {"1-byte BCC", "", {0x00, 0x00}},
      {"2-byte BCC", "", {0x00, 0x00, 0x00}},
      {"plain CRC-16", "123456789", {0x31, 0xC3}},
      {"plain CRC-16", "AB052", {0x31, 0x39}},  // CRC 0x1119: both bytes raised
      {"plain CRC-16", "", {0x20, 0x20}},
      {"CAD CRC-16", "123456789", {0x6E, 0x90}},
      {"CAD CRC-16", "", {0x00, 0x00}},
      {"CRC-32", "123456789", {0x2D, 0xFD, 0x2D, 0x88}},
      {"CRC-32", "", {0x00, 0x00, 0x00, 0x00}},
      {"CRC-32 Bin", "123456789", {0x77, 0xD2, 0x02, 0xD2}},
      {"CRC-32 Bin", "", {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const KnownFrame& c : cases) {
    const Form& f = form(c.form);
    for (std::uint8_t fill : kPoisonFills) {
      SCOPED_TRACE(std::string(c.form) + " over \"" + c.data + "\", fill " + std::to_string(fill));
      const Bytes data = bytes_of(c.data);
      EXPECT_EQ(make_frame(f, data, fill), c.tail);
      EXPECT_EQ(check_frame(f, data, c.tail), 1);
    }
  }
}

TEST_F(FrameChecks, MatchTheModelAtEveryLength) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 48; ++n) lengths.push_back(n);
  lengths.push_back(1000);
  lengths.push_back(70000);  // beyond a 16-bit byte counter
  for (const Form& f : kForms) {
    for (std::size_t n : lengths) {
      SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(n) + " bytes");
      const Bytes data = random_bytes(n, static_cast<std::uint32_t>(n) + 1);
      const Bytes tail = make_frame(f, data, 0xFF);
      EXPECT_EQ(tail, f.expected(data));
      EXPECT_EQ(check_frame(f, data, tail), 1);
    }
  }
}

TEST_F(FrameChecks, EverySingleBitErrorIsCaught) {
  for (const Form& f : kForms) {
    if (!f.every_single_bit_error_caught) continue;
    for (std::size_t n : {1, 2, 9, 48}) {
      const Bytes data = random_bytes(n, 7);
      Bytes frame = data;
      const Bytes tail = f.expected(data);
      frame.insert(frame.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(f.checked));
      for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        Bytes bad = frame;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        GuardedBuffer buf(bad, 0);
        EXPECT_EQ(f.check(buf.data(), static_cast<std::uint32_t>(n)), 0)
            << f.name << ", " << n << " bytes, bit " << bit << " flipped";
      }
    }
  }
}

TEST_F(FrameChecks, PlainCrcComparesWithTheRaisedBytes) {
  const Bytes data = bytes_of("AB052");
  const Form& f = form("plain CRC-16");
  EXPECT_EQ(check_frame(f, data, {0x31, 0x39}), 1);
  EXPECT_EQ(check_frame(f, data, {0x11, 0x19}), 0);  // the CRC itself, unraised
  EXPECT_EQ(check_frame(f, data, {0x39, 0x31}), 0);
}

TEST_F(FrameChecks, CountBelowOneCoversNothingAndPutsTheCheckAtIndexZero) {
  // The check bytes of empty data, written at index 0 and nowhere before it.
  for (const char* name : {"1-byte BCC", "2-byte BCC", "plain CRC-16"}) {
    const Form& f = form(name);
    for (int32_t count : {-1, -2, -70000, INT32_MIN}) {
      for (std::uint8_t fill : kPoisonFills) {
        SCOPED_TRACE(std::string(name) + ", count " + std::to_string(count) + ", fill " +
                     std::to_string(fill));
        GuardedBuffer buf(f.written, fill);
        f.make(buf.data(), static_cast<std::uint32_t>(count));
        EXPECT_TRUE(buf.front_untouched());
        EXPECT_EQ(buf.bytes(), f.expected({}));
        EXPECT_EQ(f.check(buf.data(), static_cast<std::uint32_t>(count)), 1);
      }
    }
  }
}

TEST_F(FrameChecks, TwoByteFrameAlsoPassesTheOneByteCheck) {
  const Bytes data = bytes_of("abc");
  const Bytes tail = make_frame(form("2-byte BCC"), data, 0);
  EXPECT_EQ(check_frame(form("1-byte BCC"), data, tail), 1);
}

// A fresh process that never builds the tables, as a caller who skips make_crc_table would be.
// A table left zero until built would give CRC 0 for any data and accept any frame ending in the
// check bytes of empty data.
bool checks_right_without_building_tables() {
  Bytes digits = bytes_of("123456789");
  digits.resize(13, 0);
  Make_CRC(digits.data(), 9);
  const bool crc16 = digits[9] == 0x31 && digits[10] == 0xC3;
  Make_CRC32(digits.data(), 9);
  const bool crc32 = digits[9] == 0x2D && digits[12] == 0x88;
  const std::uint8_t forged16[] = {'x', 'y', 0x20, 0x20};
  const std::uint8_t forged32[] = {'x', 'y', 0x00, 0x00, 0x00, 0x00};
  return crc16 && crc32 && Check_CRC(forged16, 2) == 0 && Check_CRC32(forged32, 2) == 0;
}

TEST(FrameChecksDeathTest, TablesAreReadyWithoutBeingBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the binary: no earlier test ran
  EXPECT_EXIT(std::exit(checks_right_without_building_tables() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
