// Frame checks of the shipped library against independent implementations of the same checks,
// on a short frame (64 bytes) and a long one (64 KiB), in one run:
//   Make_CRC32Bin and Make_CRC32    against zlib's crc32,
//   Make_CRC (CRC-16/XMODEM)        against Boost.CRC crc_optimal<16, 0x1021, 0, 0, false, false>,
//   Make_CRC_CAD (CRC-16/IBM-SDLC)  against Boost.CRC crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF,
//                                   true, true>,
//   the block check characters      in GB/s.
// After the usual output a table gives each ratio (ours / peer, in bytes per second).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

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
  std::vector<std::uint8_t> frame = random_frame(n);
  for (auto _ : state) {
    fn(frame.data(), n);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

void BM_Make_CRC32Bin(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) { Make_CRC32Bin(p, static_cast<uint32_t>(n)); });
}
void BM_Make_CRC32(benchmark::State& s) {
  run(s, [](std::uint8_t* p, std::size_t n) { Make_CRC32(p, static_cast<uint32_t>(n)); });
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

#define SIZES Arg(64)->Arg(64 << 10)
BENCHMARK(BM_Make_CRC32Bin)->SIZES;
BENCHMARK(BM_Make_CRC32)->SIZES;
BENCHMARK(BM_zlib_crc32)->SIZES;
BENCHMARK(BM_Make_CRC)->SIZES;
BENCHMARK(BM_Boost_XMODEM)->SIZES;
BENCHMARK(BM_Make_CRC_CAD)->SIZES;
BENCHMARK(BM_Boost_IBM_SDLC)->SIZES;
BENCHMARK(BM_Make_1Byte_BCC)->SIZES;
BENCHMARK(BM_Make_2Byte_BCC)->SIZES;
BENCHMARK(BM_Check_2Byte_BCC)->SIZES;

// Keeps the bytes per second of every run (the mean when repetitions are asked for) while the
// console shows the usual output.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  RateCollector() : ConsoleReporter(OO_Tabular) {}

  std::map<std::string, double> rate;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (r.run_type == Run::RT_Aggregate && !mean) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

struct Pair {
  const char* ours;
  const char* peer;
  double target_64k;  // ours / peer on 64 KiB
};

struct Absolute {
  const char* ours;
  double target_64k_gbps;
};

}  // namespace

int main(int argc, char** argv) {
  make_crc_table();
  make_crc32_table();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const Pair pairs[] = {
      {"BM_Make_CRC32Bin", "BM_zlib_crc32", 1.0},
      {"BM_Make_CRC32", "BM_zlib_crc32", 1.0},
      {"BM_Make_CRC", "BM_Boost_XMODEM", 5.0},
      {"BM_Make_CRC_CAD", "BM_Boost_IBM_SDLC", 1.0},
  };
  const Absolute absolutes[] = {
      {"BM_Make_1Byte_BCC", 10.0},
      {"BM_Make_2Byte_BCC", 10.0},
      {"BM_Check_2Byte_BCC", 10.0},
  };
  auto gbps = [&reporter](const std::string& name) {
    auto it = reporter.rate.find(name);
    return it == reporter.rate.end() ? 0.0 : it->second / 1e9;
  };
  auto ran = [&reporter](const std::string& name) {
    return reporter.rate.count(name + "/64") && reporter.rate.count(name + "/65536");
  };
  const char* sizes[] = {"/64", "/65536"};

  std::printf("\n%-20s %-19s %16s %16s %8s %8s %7s\n", "ours", "peer", "64 B GB/s",
              "64 KiB GB/s", "64 B", "64 KiB", "target");
  for (const Pair& p : pairs) {
    if (!ran(p.ours) || !ran(p.peer)) continue;  // left out by --benchmark_filter
    double ratio[2];
    char cell[2][32];
    for (int i = 0; i < 2; ++i) {
      const double a = gbps(std::string(p.ours) + sizes[i]);
      const double b = gbps(std::string(p.peer) + sizes[i]);
      ratio[i] = b > 0 ? a / b : 0;
      std::snprintf(cell[i], sizeof cell[i], "%.2f / %.2f", a, b);
    }
    std::printf("%-20s %-19s %16s %16s %7.2fx %7.2fx %6.1fx %s\n", p.ours + 3, p.peer + 3, cell[0],
                cell[1], ratio[0], ratio[1], p.target_64k,
                ratio[1] >= p.target_64k ? "" : "below target");
  }
  for (const Absolute& a : absolutes) {
    if (!ran(a.ours)) continue;
    const double v64 = gbps(std::string(a.ours) + sizes[0]);
    const double v64k = gbps(std::string(a.ours) + sizes[1]);
    std::printf("%-20s %-19s %16.2f %16.2f %8s %8s %5.0fGB/s %s\n", a.ours + 3, "-", v64, v64k,
                "", "", a.target_64k_gbps, v64k >= a.target_64k_gbps ? "" : "below target");
  }
  return 0;
}
