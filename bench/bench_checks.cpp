// SPDX-License-Identifier: MIT
// Frame checks of the shipped library against independent implementations of the same checks,
// at 16 bytes to 64 KiB, in one run:
//   Make_CRC32Bin and Make_CRC32    against libdeflate's crc32 (and zlib's),
//   Make_CRC (CRC-16/XMODEM)        against a plain byte-wise table loop (and Boost.CRC
//                                   crc_optimal<16, 0x1021, 0, 0, false, false>),
//   Make_CRC_CAD (CRC-16/IBM-SDLC)  against a plain byte-wise table loop (and Boost.CRC
//                                   crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, true, true>),
//   the block check characters      in GB/s.
// The CRC kernels the library's dispatcher takes on this processor are named first; after the
// usual output a table gives each ratio (ours / peer, in bytes per second).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "checks/crc_kernels.h"
#include "serlink.h"

namespace {

constexpr std::size_t kFrameRoom = 4;  // the largest number of check bytes behind the data

std::vector<std::uint8_t> random_frame(std::size_t n) {
  std::mt19937 gen(static_cast<std::uint32_t>(n));
  std::vector<std::uint8_t> b(n + kFrameRoom);
  for (auto& v : b) v = static_cast<std::uint8_t>(gen());
  return b;
}

template <typename Fn>
void run(benchmark::State& state, Fn fn) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Every benchmark works in the same place: a buffer allocated per run lands at an address of
  // its own, and whether its loads alias the stores before them (the check bytes, the stack)
  // then changes a short input's time by half from one run to the next.
  alignas(4096) static std::uint8_t arena[(64 << 10) + kFrameRoom];
  const std::vector<std::uint8_t> bytes = random_frame(n);
  std::uint8_t* frame = arena;
  std::copy(bytes.begin(), bytes.end(), frame);
  for (auto _ : state) {
    fn(frame, n);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

// The plain byte-wise table loops: one lookup, one shift and one XOR per byte.
constexpr std::array<std::uint16_t, 256> kXmodemTable = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned j = 0; j < 256; ++j) {
    unsigned a = j << 8;
    for (int bit = 0; bit < 8; ++bit) a = ((a & 0x8000) ? (a << 1) ^ 0x1021 : a << 1) & 0xFFFF;
    t[j] = static_cast<std::uint16_t>(a);
  }
  return t;
}();
constexpr std::array<std::uint16_t, 256> kSdlcTable = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned j = 0; j < 256; ++j) {
    unsigned r = j;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0x8408 : r >> 1;
    t[j] = static_cast<std::uint16_t>(r);
  }
  return t;
}();

void BM_Make_CRC32Bin(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) { Make_CRC32Bin(p, static_cast<uint32_t>(n)); });
}
void BM_Make_CRC32(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) { Make_CRC32(p, static_cast<uint32_t>(n)); });
}
void BM_libdeflate_crc32(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) {
    benchmark::DoNotOptimize(libdeflate_crc32(0, p, n));
  });
}
void BM_zlib_crc32(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) {
    const uLong c = crc32(0xFFFFFFFFul, p, static_cast<uInt>(n));
    benchmark::DoNotOptimize(c);
  });
}
void BM_Make_CRC(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) { Make_CRC(p, static_cast<int32_t>(n)); });
}
void BM_bytewise_XMODEM(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t k = 0; k < n; ++k)
      crc = static_cast<std::uint16_t>((crc << 8) ^ kXmodemTable[(crc >> 8) ^ p[k]]);
    benchmark::DoNotOptimize(crc);
  });
}
void BM_Boost_XMODEM(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) {
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> c;
    c.process_bytes(p, n);
    benchmark::DoNotOptimize(c.checksum());
  });
}
void BM_Make_CRC_CAD(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) { Make_CRC_CAD(p, static_cast<uint32_t>(n)); });
}
void BM_bytewise_IBM_SDLC(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t k = 0; k < n; ++k)
      crc = static_cast<std::uint16_t>(kSdlcTable[(crc ^ p[k]) & 0xFF] ^ (crc >> 8));
    benchmark::DoNotOptimize(static_cast<std::uint16_t>(~crc));
  });
}
void BM_Boost_IBM_SDLC(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) {
    boost::crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, true, true> c;
    c.process_bytes(p, n);
    benchmark::DoNotOptimize(c.checksum());
  });
}
void BM_Make_1Byte_BCC(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) { Make_1Byte_BCC(p, static_cast<int32_t>(n)); });
}
void BM_Make_2Byte_BCC(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) { Make_2Byte_BCC(p, static_cast<int32_t>(n)); });
}
void BM_Check_2Byte_BCC(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) {
    benchmark::DoNotOptimize(Check_2Byte_BCC(p, static_cast<int32_t>(n)));
  });
}

constexpr std::int64_t kSizes[] = {16, 64, 1024, 4096, 64 << 10};
void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : kSizes) b->Arg(n);
}
BENCHMARK(BM_Make_CRC32Bin)->Apply(sizes);
BENCHMARK(BM_Make_CRC32)->Apply(sizes);
BENCHMARK(BM_libdeflate_crc32)->Apply(sizes);
BENCHMARK(BM_zlib_crc32)->Apply(sizes);
BENCHMARK(BM_Make_CRC)->Apply(sizes);
BENCHMARK(BM_bytewise_XMODEM)->Apply(sizes);
BENCHMARK(BM_Boost_XMODEM)->Apply(sizes);
BENCHMARK(BM_Make_CRC_CAD)->Apply(sizes);
BENCHMARK(BM_bytewise_IBM_SDLC)->Apply(sizes);
BENCHMARK(BM_Boost_IBM_SDLC)->Apply(sizes);
BENCHMARK(BM_Make_1Byte_BCC)->Apply(sizes);
BENCHMARK(BM_Make_2Byte_BCC)->Apply(sizes);
BENCHMARK(BM_Check_2Byte_BCC)->Apply(sizes);

// Keeps the bytes per second of every run (the median when there are repetitions) while the
// console shows the usual output.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  RateCollector() : ConsoleReporter(OO_Tabular) {}

  std::map<std::string, double> rate;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !mean) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// A ratio target at the sizes from min_size up (0: none, the row is for reference).
struct Pair {
  const char* ours;
  const char* peer;
  double target;
  std::int64_t min_size;
  std::int64_t max_size;
};

struct Absolute {
  const char* ours;
  double target_64k_gbps;
};

}  // namespace

int main(int argc, char** argv) {
  make_crc_table();
  make_crc32_table();
  // Unless told otherwise: nine short repetitions of each benchmark, shuffled among the others so
  // a slow spell of the machine does not fall on one side of a ratio, and their medians.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (char* a : args) repetitions_given |= std::string(a).rfind("--benchmark_repetitions", 0) == 0;
  static char kRepetitions[] = "--benchmark_repetitions=9";
  static char kMinTime[] = "--benchmark_min_time=0.1";
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  static char kAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitions_given)
    args.insert(args.begin() + 1, {kRepetitions, kMinTime, kInterleave, kAggregates});
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("CRC kernels taken by the dispatcher: %s\n",
              serlink::checks::fastest_kernels().name);
  RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const Pair pairs[] = {
      {"BM_Make_CRC32Bin", "BM_libdeflate_crc32", 1.0, 16, 64 << 10},
      {"BM_Make_CRC32", "BM_libdeflate_crc32", 1.0, 16, 64 << 10},
      {"BM_Make_CRC32Bin", "BM_zlib_crc32", 0, 0, 0},
      {"BM_Make_CRC", "BM_bytewise_XMODEM", 20.0, 4096, 4096},
      {"BM_Make_CRC", "BM_Boost_XMODEM", 0, 0, 0},
      {"BM_Make_CRC_CAD", "BM_bytewise_IBM_SDLC", 20.0, 4096, 4096},
      {"BM_Make_CRC_CAD", "BM_Boost_IBM_SDLC", 0, 0, 0},
  };
  const Absolute absolutes[] = {
      {"BM_Make_1Byte_BCC", 10.0},
      {"BM_Make_2Byte_BCC", 10.0},
      {"BM_Check_2Byte_BCC", 10.0},
  };
  auto gbps = [&reporter](const std::string& name, std::int64_t n) {
    auto it = reporter.rate.find(name + "/" + std::to_string(n));
    return it == reporter.rate.end() ? 0.0 : it->second / 1e9;
  };
  auto ran = [&](const std::string& name) {
    for (std::int64_t n : kSizes)
      if (gbps(name, n) == 0) return false;
    return true;
  };

  std::printf("\nRatios, ours / peer in bytes per second (target: at least that from 'from' up):\n");
  std::printf("%-16s %-20s", "ours", "peer");
  for (std::int64_t n : kSizes) std::printf(" %8lld B", static_cast<long long>(n));
  std::printf(" %7s %8s\n", "target", "from");
  for (const Pair& p : pairs) {
    if (!ran(p.ours) || !ran(p.peer)) continue;  // left out by --benchmark_filter
    bool met = true;
    std::printf("%-16s %-20s", p.ours + 3, p.peer + 3);
    for (std::int64_t n : kSizes) {
      const double b = gbps(p.peer, n);
      const double r = b > 0 ? gbps(p.ours, n) / b : 0;
      if (p.target > 0 && n >= p.min_size && n <= p.max_size && r < p.target) met = false;
      std::printf(" %9.2fx", r);
    }
    if (p.target > 0)
      std::printf(" %6.1fx %7lld B %s\n", p.target, static_cast<long long>(p.min_size),
                  met ? "" : "below target");
    else
      std::printf(" %7s\n", "-");
  }
  std::printf("\nGB/s:\n%-20s", "");
  for (std::int64_t n : kSizes) std::printf(" %8lld B", static_cast<long long>(n));
  std::printf("\n");
  for (const char* name :
       {"BM_Make_CRC32Bin", "BM_Make_CRC32", "BM_libdeflate_crc32", "BM_zlib_crc32",
        "BM_Make_CRC", "BM_bytewise_XMODEM", "BM_Make_CRC_CAD", "BM_bytewise_IBM_SDLC"}) {
    if (!ran(name)) continue;
    std::printf("%-20s", name + 3);
    for (std::int64_t n : kSizes) std::printf(" %10.2f", gbps(name, n));
    std::printf("\n");
  }
  for (const Absolute& a : absolutes) {
    if (!ran(a.ours)) continue;
    const double v64k = gbps(a.ours, 64 << 10);
    std::printf("%-20s", a.ours + 3);
    for (std::int64_t n : kSizes) std::printf(" %10.2f", gbps(a.ours, n));
    std::printf("   target %.0f GB/s at 64 KiB %s\n", a.target_64k_gbps,
                v64k >= a.target_64k_gbps ? "" : "below target");
  }
  return 0;
}
