// SPDX-License-Identifier: MIT
// Every CRC implementation behind the frame checks (byte-wise table, slicing-by-16, PCLMULQDQ and
// VPCLMULQDQ folding), linked in directly and run over the tables as make_crc_table and
// make_crc32_table build them. Each is held against the byte-wise reference at every length up
// to 300, at start offsets and split points around the folding blocks, from arbitrary start
// registers, and against zlib's crc32 and Boost.CRC (the bit-wise model where neither exists:
// SERLINK_MODEL_PEERS). An implementation this processor cannot run is reported as skipped.
#include <gtest/gtest.h>

#if !defined(SERLINK_MODEL_PEERS)
#include <zlib.h>

#include <boost/crc.hpp>
#endif
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "checks/crc_kernels.h"
#include "crc_model.h"
#include "guarded_buffer.h"

namespace {

using namespace serlink::checks;
using Bytes = std::vector<std::uint8_t>;

// The tables as the library's builders leave them, and as they are before (all zero).
struct Tables {
  Crc16Tables crc16{};
  Crc32Tables crc32{};

  static const Tables& built() {
    static const Tables* t = [] {
      auto* b = new Tables;
      for (unsigned j = 0; j < 256; ++j) b->crc16[0][j] = crc16_entry(j);
      for (unsigned j = 0; j < 256; ++j) b->crc32[0][j] = crc32_entry(j);
      derive_crc16_slices(b->crc16);
      derive_crc32_slices(b->crc32);
      return b;
    }();
    return *t;
  }
  static const Tables& zero() {
    static const Tables* t = new Tables;
    return *t;
  }
};

// One register of the three, run through a kernel set over given tables.
struct Form {
  const char* name;
  std::uint32_t mask;
  std::uint32_t (*run)(const CrcKernels& k, const Tables& t, std::uint32_t crc,
                       const std::uint8_t* p, std::size_t n);
  // The register from 0, by a peer: zlib or Boost.CRC (the model under SERLINK_MODEL_PEERS).
  std::uint32_t (*peer)(const std::uint8_t* p, std::size_t n);
};

#if defined(SERLINK_MODEL_PEERS)
std::uint32_t peer_xmodem(const std::uint8_t* p, std::size_t n) {
  return crc_bitwise(kXmodem, p, n);
}
std::uint32_t peer_ibm_sdlc(const std::uint8_t* p, std::size_t n) {
  return crc_bitwise(kIbmSdlc, p, n);
}
std::uint32_t peer_crc32(const std::uint8_t* p, std::size_t n) {
  return crc_bitwise(kCrc32Zero, p, n);
}
#else
std::uint32_t peer_xmodem(const std::uint8_t* p, std::size_t n) {
  boost::crc_optimal<16, 0x1021, 0, 0, false, false> c;
  c.process_bytes(p, n);
  return c.checksum();
}
std::uint32_t peer_ibm_sdlc(const std::uint8_t* p, std::size_t n) {
  boost::crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, true, true> c;
  c.process_bytes(p, n);
  return c.checksum();
}
// zlib inverts the register before and after: ~crc32(~c) is the bare register from c. (A null
// pointer asks zlib for its start value instead.)
std::uint32_t zlib_register(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  static const Bytef none = 0;
  return ~static_cast<std::uint32_t>(
      crc32(~c & 0xFFFFFFFFul, p ? p : &none, static_cast<uInt>(n)));
}
std::uint32_t peer_crc32(const std::uint8_t* p, std::size_t n) { return zlib_register(0, p, n); }
#endif

const Form kForms[] = {
    {"CRC-16/XMODEM", 0xFFFF,
     [](const CrcKernels& k, const Tables& t, std::uint32_t c, const std::uint8_t* p,
        std::size_t n) -> std::uint32_t {
       return k.crc16(t.crc16, static_cast<std::uint16_t>(c), p, n);
     },
     peer_xmodem},
    {"CAD", 0xFFFF,
     [](const CrcKernels& k, const Tables&, std::uint32_t c, const std::uint8_t* p,
        std::size_t n) -> std::uint32_t { return k.cad(static_cast<std::uint16_t>(c), p, n); },
     peer_ibm_sdlc},
    {"CRC-32", 0xFFFFFFFF,
     [](const CrcKernels& k, const Tables& t, std::uint32_t c, const std::uint8_t* p,
        std::size_t n) -> std::uint32_t { return k.crc32(t.crc32, c, p, n); },
     peer_crc32},
};

std::uint32_t reference(const Form& f, std::uint32_t crc, const std::uint8_t* p, std::size_t n,
                        const Tables& t = Tables::built()) {
  return f.run(kTableKernels, t, crc, p, n);
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(gen());
  return b;
}

// The reference itself: from a zero register it gives the published CRCs, and the CRC-32 register
// from any start is zlib's.
TEST(CrcReference, MatchesTheModelAndThePeers) {
  const CrcModel* models[] = {&kXmodem, &kIbmSdlc, &kCrc32Zero};
  for (std::size_t n = 0; n <= 70; ++n) {
    const Bytes d = random_bytes(n, static_cast<std::uint32_t>(n) + 11);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(kForms[i].name) + ", " + std::to_string(n) + " bytes");
      EXPECT_EQ(reference(kForms[i], 0, d.data(), n), crc_bitwise(*models[i], d.data(), n));
      EXPECT_EQ(reference(kForms[i], 0, d.data(), n), kForms[i].peer(d.data(), n));
    }
  }
#if !defined(SERLINK_MODEL_PEERS)
  std::mt19937 gen(5);
  for (std::size_t n : {0, 1, 5, 100}) {
    const Bytes d = random_bytes(n, 9);
    const std::uint32_t c = gen();
    EXPECT_EQ(reference(kForms[2], c, d.data(), n), zlib_register(c, d.data(), n)) << n;
  }
#endif
}

struct TableImpl {
  static const CrcKernels& kernels() { return kTableKernels; }
};
struct SlicingImpl {
  static const CrcKernels& kernels() { return kSlicingKernels; }
};
struct ClmulImpl {
  static const CrcKernels& kernels() { return kClmulKernels; }
};
struct VpclmulImpl {
  static const CrcKernels& kernels() { return kVpclmulKernels; }
};

template <class Impl>
class CrcImpl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = k.unavailable ? k.unavailable() : nullptr)
      GTEST_SKIP() << k.name << " not run here: " << why;
  }

  // The kernel over data that ends where the buffer does (a guard page behind it), from crc;
  // compared with the reference, and from a zero register with the peer. Returns the register.
  std::uint32_t expect_right(const Form& f, std::uint32_t crc, const Bytes& data,
                             std::size_t offset) {
    GuardedBuffer buf(offset + data.size(), 0xA5);
    std::uint8_t* p = buf.data() + offset;
    std::copy(data.begin(), data.end(), p);
    const std::uint32_t got = f.run(k, Tables::built(), crc, p, data.size());
    EXPECT_EQ(got, reference(f, crc, data.data(), data.size()))
        << f.name << ", " << data.size() << " bytes at offset " << offset << ", start " << crc;
    if (crc == 0) {
      EXPECT_EQ(got, f.peer(data.data(), data.size()))
          << f.name << " against its peer, " << data.size() << " bytes at offset " << offset;
    }
    return got;
  }

  const CrcKernels& k = Impl::kernels();
};

struct ImplNames {
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, TableImpl>) return "Table";
    if (std::is_same_v<T, SlicingImpl>) return "Slicing";
    if (std::is_same_v<T, ClmulImpl>) return "Clmul";
    return "Vpclmul";
  }
};

using Impls = ::testing::Types<TableImpl, SlicingImpl, ClmulImpl, VpclmulImpl>;
TYPED_TEST_SUITE(CrcImpl, Impls, ImplNames);

// Start offsets around the 16-, 32- and 64-byte loads of the folding kernels.
constexpr std::size_t kOffsets[] = {0, 1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63};

TYPED_TEST(CrcImpl, EveryLengthUpTo300AtEveryOffset) {
  std::mt19937 gen(20240611);
  for (std::size_t n = 0; n <= 300; ++n) {
    const Bytes data = random_bytes(n, static_cast<std::uint32_t>(gen()));
    for (std::size_t offset : kOffsets)
      for (const Form& f : kForms) {
        this->expect_right(f, 0, data, offset);
        this->expect_right(f, gen() & f.mask, data, offset);
      }
    if (this->HasFailure()) return;
  }
}

// Lengths around every folding block size and stride (16 to 4096 bytes) and a few large random
// ones, from zero and arbitrary start registers.
TYPED_TEST(CrcImpl, LengthsAroundTheFoldingBlocks) {
  std::mt19937 gen(77);
  std::vector<std::size_t> lengths;
  for (std::size_t b : {16, 32, 64, 128, 256, 512, 1024, 2048, 4096})
    for (std::size_t d : {b - 1, b, b + 1, b + 15, b + 16, b + 17, 2 * b - 1, 2 * b + 1})
      lengths.push_back(d);
  for (int i = 0; i < 6; ++i) lengths.push_back(5000 + gen() % 200000);
  for (std::size_t n : lengths) {
    const Bytes data = random_bytes(n, static_cast<std::uint32_t>(gen()));
    for (std::size_t offset : {0, 1, 15, 33})
      for (const Form& f : kForms) {
        this->expect_right(f, 0, data, offset);
        this->expect_right(f, gen() & f.mask, data, offset);
      }
  }
}

// A buffer taken in two calls, split at every boundary of the folding blocks, gives the register
// of one call: the second call starts from the first one's register.
TYPED_TEST(CrcImpl, SplitBuffersGiveTheRegisterOfOneCall) {
  std::vector<std::size_t> splits;
  for (std::size_t b : {16, 32, 64, 128, 256, 512})
    for (std::size_t d : {b - 1, b, b + 1}) splits.push_back(d);
  splits.push_back(0);
  std::mt19937 gen(3);
  for (std::size_t n : {40, 300, 700, 1500, 5003}) {
    const Bytes data = random_bytes(n, static_cast<std::uint32_t>(n));
    std::vector<std::size_t> at = splits;
    for (std::size_t s : splits)
      if (s <= n) at.push_back(n - s);  // the same boundaries counted from the end
    GuardedBuffer buf(data.size(), 0);
    std::copy(data.begin(), data.end(), buf.data());
    for (const Form& f : kForms)
      for (std::size_t s : at) {
        if (s > n) continue;
        const std::uint32_t start = gen() & f.mask;
        const std::uint32_t first = f.run(this->k, Tables::built(), start, buf.data(), s);
        const std::uint32_t whole = f.run(this->k, Tables::built(), first, buf.data() + s, n - s);
        EXPECT_EQ(whole, reference(f, start, data.data(), n))
            << f.name << ", " << n << " bytes split at " << s;
      }
  }
}

// Before make_crc_table / make_crc32_table the tables are zero, and the table-driven kernels must
// give what the byte-wise step gives over them, from any register (from 0: 0). The folding
// kernels compute the built table's CRC and are dispatched over built tables only.
TYPED_TEST(CrcImpl, ZeroTablesGiveTheByteWiseStep) {
  if (this->k.needs_built_tables)
    GTEST_SKIP() << this->k.name << " folds with the built table's constants; the dispatcher "
                 << "runs it over built tables only";
  std::mt19937 gen(8);
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 15, 16, 17, 40, 64, 100, 5000}) {
    const Bytes d = random_bytes(n, static_cast<std::uint32_t>(n));
    for (const Form& f : {kForms[0], kForms[2]}) {
      for (std::uint32_t start : {std::uint32_t{0}, static_cast<std::uint32_t>(gen()) & f.mask}) {
        const std::uint32_t got = f.run(this->k, Tables::zero(), start, d.data(), n);
        EXPECT_EQ(got, reference(f, start, d.data(), n, Tables::zero()))
            << f.name << ", " << n << " bytes, start " << start;
        if (start == 0) {
          EXPECT_EQ(got, 0u) << f.name << ", " << n << " bytes";
        }
      }
    }
  }
}

// The set the library's dispatcher takes: the fastest one this processor runs.
TEST(CrcDispatch, TakesTheFastestAvailableSet) {
  const CrcKernels& chosen = fastest_kernels();
  std::printf("CRC kernels chosen here: %s\n", chosen.name);
  ::testing::Test::RecordProperty("crc_kernels", chosen.name);
  const CrcKernels* expected = &kSlicingKernels;
  for (const CrcKernels* k : {&kClmulKernels, &kVpclmulKernels})
    if (available(*k)) expected = k;
  EXPECT_STREQ(chosen.name, expected->name);
  EXPECT_TRUE(available(chosen));
}

}  // namespace
