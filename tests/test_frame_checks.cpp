// SPDX-License-Identifier: MIT
// Frame checks through the library's exported functions. The expected check bytes come from a
// bit-at-a-time CRC model written here from the published parameters (and itself checked against
// the published check values over "123456789"), never from the library's tables, and from zlib's
// crc32 and Boost.CRC as implementations of the library's own.
#include <gtest/gtest.h>

#if !defined(SERLINK_MODEL_PEERS)
#include <zlib.h>

#include <boost/crc.hpp>
#define ZLIB_PEER "zlib"
#define BOOST_PEER "Boost"
#else
#define ZLIB_PEER "model"
#define BOOST_PEER "model"
#endif
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crc_model.h"
#include "guarded_buffer.h"
#include "serlink.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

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

// The exports behind one plain signature (on 32-bit Windows they use the stdcall convention),
// the forms with a signed count included. The count's bits pass through unchanged, so a negative
// count reaches the library as given.
template <void(SERLINK_CALL* Make)(std::uint8_t*, int32_t)>
void make_signed(std::uint8_t* b, std::uint32_t n) {
  Make(b, static_cast<int32_t>(n));
}
template <std::uint8_t(SERLINK_CALL* Check)(const std::uint8_t*, int32_t)>
std::uint8_t check_signed(const std::uint8_t* b, std::uint32_t n) {
  return Check(b, static_cast<int32_t>(n));
}
template <void(SERLINK_CALL* Make)(std::uint8_t*, std::uint32_t)>
void make_unsigned(std::uint8_t* b, std::uint32_t n) {
  Make(b, n);
}
template <std::uint8_t(SERLINK_CALL* Check)(const std::uint8_t*, std::uint32_t)>
std::uint8_t check_unsigned(const std::uint8_t* b, std::uint32_t n) {
  return Check(b, n);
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
    {"CAD CRC-16", make_unsigned<Make_CRC_CAD>, check_unsigned<Check_CRC_CAD>, 2, 2,
     [](const Bytes& d) {
       const std::uint32_t c = crc_bitwise(kIbmSdlc, d.data(), d.size());
       return Bytes{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)};
     },
     true},
    {"CRC-32", make_unsigned<Make_CRC32>, check_unsigned<Check_CRC32>, 4, 4,
     [](const Bytes& d) {
       const std::uint32_t c = crc_bitwise(kCrc32Zero, d.data(), d.size());
       return Bytes{static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                    static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
     },
     true},
    {"CRC-32 Bin", make_unsigned<Make_CRC32Bin>, check_unsigned<Check_CRC32Bin>, 4, 4,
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

// Frame of data + tail in a buffer of exactly that size, handed to a check function.
template <typename Count>
std::uint8_t check_raw(std::uint8_t(SERLINK_CALL* check)(const std::uint8_t*, Count), const Bytes& data,
                       const Bytes& tail) {
  Bytes frame = data;
  frame.insert(frame.end(), tail.begin(), tail.end());
  GuardedBuffer buf(frame, 0);
  return check(buf.data(), static_cast<Count>(data.size()));
}

// The bytes a make function writes behind data, in a buffer of exactly data + room bytes.
template <typename Count>
Bytes tail_of(void(SERLINK_CALL* make)(std::uint8_t*, Count), const Bytes& data, std::size_t room) {
  Bytes frame = data;
  frame.resize(data.size() + room, 0xA5);
  GuardedBuffer buf(frame, 0);
  make(buf.data(), static_cast<Count>(data.size()));
  const Bytes after = buf.bytes();
  return Bytes(after.begin() + static_cast<std::ptrdiff_t>(data.size()), after.end());
}

// Runs in a fresh process, before anything has built a table: the CRC-16 and CRC-32 forms must
// give the check values of an all-zero table, at lengths that take every path of the library
// (byte-wise, sixteen bytes at a time, and the folding path that only a built table may use).
// Then each make_* call must give the right values for its own table only, and a second call
// the same values again. Returns what went wrong, or an empty string.
std::string unbuilt_then_built_tables() {
  std::string failures;
  auto expect = [&failures](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  const Bytes digits = bytes_of("123456789");
  std::vector<Bytes> samples = {{}, digits};
  for (std::size_t n : {16, 64, 100, 5000}) samples.push_back(random_bytes(n, 3));

  const Bytes raised_zero{0x20, 0x20}, zero4{0, 0, 0, 0}, ones4{0xFF, 0xFF, 0xFF, 0xFF};
  for (const Bytes& d : samples) {
    const std::string at = " over " + std::to_string(d.size()) + " bytes";
    expect(tail_of(Make_CRC, d, 2) == raised_zero, "unbuilt Make_CRC" + at);
    expect(check_raw(Check_CRC, d, raised_zero) == 1, "unbuilt Check_CRC, 20 20" + at);
    expect(tail_of(Make_CRC32, d, 4) == zero4, "unbuilt Make_CRC32" + at);
    expect(check_raw(Check_CRC32, d, zero4) == 1, "unbuilt Check_CRC32, 00 00 00 00" + at);
    expect(tail_of(Make_CRC32Bin, d, 4) == ones4, "unbuilt Make_CRC32Bin" + at);
    expect(check_raw(Check_CRC32Bin, d, ones4) == 0, "unbuilt Check_CRC32Bin, FF FF FF FF" + at);
    expect(check_raw(Check_CRC32Bin, d, zero4) == 0, "unbuilt Check_CRC32Bin, 00 00 00 00" + at);
  }
  // The right check bytes fail while the table is zero; the CAD form needs no table.
  expect(check_raw(Check_CRC, digits, {0x31, 0xC3}) == 0, "unbuilt Check_CRC, right bytes");
  expect(check_raw(Check_CRC32, digits, {0x2D, 0xFD, 0x2D, 0x88}) == 0,
         "unbuilt Check_CRC32, right bytes");
  expect(check_raw(Check_CRC32Bin, digits, {0x77, 0xD2, 0x02, 0xD2}) == 0,
         "unbuilt Check_CRC32Bin, right bytes");
  expect(tail_of(Make_CRC_CAD, digits, 2) == Bytes{0x6E, 0x90}, "Make_CRC_CAD without building");

  const Form& plain = form("plain CRC-16");
  const Form& crc32 = form("CRC-32");
  const Form& crc32bin = form("CRC-32 Bin");
  for (int round = 0; round < 2; ++round) {
    make_crc_table();
    for (const Bytes& d : samples) {
      const std::string at = " over " + std::to_string(d.size()) + " bytes, round " +
                             std::to_string(round);
      expect(tail_of(Make_CRC, d, 2) == plain.expected(d), "built Make_CRC" + at);
      if (round == 0) expect(tail_of(Make_CRC32, d, 4) == zero4, "CRC-32 built by make_crc_table" + at);
    }
    make_crc32_table();
    for (const Bytes& d : samples) {
      const std::string at = " over " + std::to_string(d.size()) + " bytes, round " +
                             std::to_string(round);
      const Bytes bin = crc32bin.expected(d);
      expect(tail_of(Make_CRC32, d, 4) == crc32.expected(d), "built Make_CRC32" + at);
      expect(tail_of(Make_CRC32Bin, d, 4) == bin, "built Make_CRC32Bin" + at);
      expect(check_raw(Check_CRC32Bin, d, bin) == 1, "built Check_CRC32Bin" + at);
    }
  }
  return failures;
}

TEST(FrameChecksDeathTest, UnbuiltTablesActAsAllZeroUntilMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the binary: no earlier test ran
  EXPECT_EXIT(
      {
        const std::string failures = unbuilt_then_built_tables();
        std::fputs(failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Independent implementations: zlib's crc32 and Boost.CRC, over random data at every length up
// to 256 and random lengths up to 5000, each at sixteen different start alignments, with the
// buffer ending exactly where the frame does. Where neither library is at hand (the MinGW build:
// SERLINK_MODEL_PEERS), the bit-wise model takes their place.
class CrossChecks : public FrameChecks {
 protected:
  struct Peer {
    const char* name;
    void (*make)(std::uint8_t*, std::uint32_t);
    std::uint8_t (*check)(const std::uint8_t*, std::uint32_t);
    Bytes (*tail)(const std::uint8_t*, std::size_t);
    bool every_byte_error_caught;
  };

  static Bytes le(std::uint32_t v, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
  }

#if defined(SERLINK_MODEL_PEERS)
  static std::uint32_t zlib_bin(const std::uint8_t* p, std::size_t n) {
    return crc_bitwise(kCrc32ZeroInv, p, n);
  }
  static unsigned boost_xmodem(const std::uint8_t* d, std::size_t n) {
    return crc_bitwise(kXmodem, d, n);
  }
  static unsigned boost_ibm_sdlc(const std::uint8_t* d, std::size_t n) {
    return crc_bitwise(kIbmSdlc, d, n);
  }
#else
  // zlib inverts the register before and after, so a start value of 0xFFFFFFFF runs it from 0
  // and hands back its complement: the Bin value. (A null pointer asks zlib for its start value
  // instead, and an empty vector's data() may be null.)
  static std::uint32_t zlib_bin(const std::uint8_t* p, std::size_t n) {
    static const Bytef none = 0;
    return static_cast<std::uint32_t>(crc32(0xFFFFFFFFul, p ? p : &none, static_cast<uInt>(n)));
  }
  static unsigned boost_xmodem(const std::uint8_t* d, std::size_t n) {
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> c;
    c.process_bytes(d, n);
    return c.checksum();
  }
  static unsigned boost_ibm_sdlc(const std::uint8_t* d, std::size_t n) {
    boost::crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, true, true> c;
    c.process_bytes(d, n);
    return c.checksum();
  }
#endif

  static const std::vector<Peer>& peers() {
    static const std::vector<Peer> p = {
        {"CRC-32 Bin / " ZLIB_PEER, make_unsigned<Make_CRC32Bin>, check_unsigned<Check_CRC32Bin>,
         [](const std::uint8_t* d, std::size_t n) { return le(zlib_bin(d, n), 4); }, true},
        {"CRC-32 / " ZLIB_PEER, make_unsigned<Make_CRC32>, check_unsigned<Check_CRC32>,
         [](const std::uint8_t* d, std::size_t n) {
           Bytes b = le(~zlib_bin(d, n), 4);
           return Bytes(b.rbegin(), b.rend());
         },
         true},
        {"plain CRC-16 / " BOOST_PEER " XMODEM", make_signed<Make_CRC>, check_signed<Check_CRC>,
         [](const std::uint8_t* d, std::size_t n) {
           const unsigned v = boost_xmodem(d, n);
           return Bytes{raised(v >> 8), raised(v & 0xFF)};
         },
         false},
        {"CAD CRC-16 / " BOOST_PEER " IBM-SDLC", make_unsigned<Make_CRC_CAD>,
         check_unsigned<Check_CRC_CAD>,
         [](const std::uint8_t* d, std::size_t n) { return le(boost_ibm_sdlc(d, n), 2); },
         true},
    };
    return p;
  }
};

TEST_F(CrossChecks, RandomDataAtEveryAlignment) {
  std::mt19937 gen(20240611);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 256; ++n) lengths.push_back(n);
  for (int i = 0; i < 48; ++i) lengths.push_back(257 + gen() % (5000 - 256));
  lengths.push_back(5000);
  for (std::size_t n : lengths) {
    const Bytes data = random_bytes(n, static_cast<std::uint32_t>(gen()));
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (const Peer& p : peers()) {
        SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(n) + " bytes at offset " +
                     std::to_string(offset));
        const Bytes tail = p.tail(data.data(), n);
        GuardedBuffer buf(offset + n + tail.size(), 0);
        std::uint8_t* frame = buf.data() + offset;
        std::copy(data.begin(), data.end(), frame);
        p.make(frame, static_cast<std::uint32_t>(n));
        ASSERT_TRUE(std::equal(tail.begin(), tail.end(), frame + n));
        ASSERT_EQ(p.check(frame, static_cast<std::uint32_t>(n)), 1);
        if (p.every_byte_error_caught && n > 0) {
          // One changed byte, in the data or the check bytes, is always caught.
          const std::size_t at = gen() % (n + tail.size());
          frame[at] ^= static_cast<std::uint8_t>(1 + gen() % 255);
          ASSERT_EQ(p.check(frame, static_cast<std::uint32_t>(n)), 0) << "byte " << at;
        }
      }
    }
  }
}

}  // namespace
