// SPDX-License-Identifier: MIT
// Transfers of the shipped library over pseudo-terminal pairs, with one peer thread that echoes
// what arrives, against the same exchange done with plain write/poll/read system calls and with
// Boost.Asio's serial_port, in one run. The plain calls come twice: bounded by the library's
// time-outs (poll with a time-out: the reference of the targets) and waiting without limit
// (poll(-1), as Asio's blocking calls do). Measured:
//   RoundTrip:  one byte out, echoed, read back; time per exchange (us);
//   Block4K:    4 KiB out, echoed, 4 KiB read back; time per exchange (us), shown as MB/s of
//               one direction in the table;
//   Idle*:      CPU time of the calling thread while COM_Read (read time-out 2 s) and WaitRxEvent
//               (a byte comes after 2 s) wait for nothing.
// The exchanges of all ways are interleaved in short batches (see paired()), each way's median
// is a counter of the run, and a table of the ratios against the targets closes the output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pty_fixture.h"
#include "serlink.h"

namespace {

constexpr int kEchoPort = 1;
constexpr int kIdlePort = 2;
constexpr std::size_t kBlock = 4096;
constexpr auto kIdle = std::chrono::seconds(2);

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// One pseudo-terminal pair; the master is the device's far end.
class PtyPeer {
 public:
  PtyPeer() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) die("openpty");
    slave_name_ = name;
  }
  ~PtyPeer() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& slave_name() const { return slave_name_; }
  int master() const { return master_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string slave_name_;
};

// One thread echoing on the far end of every pair given, so that the three ways compared share
// the same peer and the same scheduling.
class Echo {
 public:
  explicit Echo(std::vector<int> masters) : masters_(std::move(masters)) {
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~Echo() {
    const std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) die("eventfd");
    thread_.join();
    ::close(stop_);
  }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::vector<pollfd> fds;
    for (int m : masters_) fds.push_back({m, POLLIN, 0});
    fds.push_back({stop_, POLLIN, 0});
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds.back().revents) return;
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0) return;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(fds[i].fd, buf.data() + done, static_cast<std::size_t>(n - done));
          if (w <= 0) return;
          done += w;
        }
      }
    }
  }

  std::vector<int> masters_;
  int stop_ = -1;
  std::thread thread_;
};

void open_port(int port, int read_timeout_ms) {
  DCB_Clear(port);
  COM_Initialize(port, 115200, 8, 'N', 1, read_timeout_ms);
  if (COM_Open(port) != 1) die("COM_Open");
}

// ---- Three ways to do the same exchange -------------------------------------------------------

struct Serlink {
  bool write(const std::uint8_t* p, std::size_t n) {
    return COM_Write(kEchoPort, p, static_cast<uint32_t>(n)) == 1;
  }
  bool read(std::uint8_t* p, std::size_t n) {
    return COM_Read(kEchoPort, p, static_cast<uint32_t>(n)) == 1;
  }
};

// The plain system calls on a raw, non-blocking terminal: write, then poll and read until all
// bytes are back. With `timed`, every poll is bounded as the library's transfers are (500 ms per
// byte plus 1000 ms); a poll that runs out ends the exchange as failed.
struct Raw {
  int fd = -1;
  bool timed;
  Raw(const std::string& path, bool timed) : timed(timed) {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("open");
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) die("tcsetattr");
  }
  ~Raw() { ::close(fd); }
  int timeout_ms(std::size_t n) const { return timed ? static_cast<int>(500 * n + 1000) : -1; }
  bool write(const std::uint8_t* p, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, p + done, n - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      pollfd q{fd, POLLOUT, 0};
      if (poll(&q, 1, timeout_ms(n)) <= 0) return false;
    }
    return true;
  }
  bool read(std::uint8_t* p, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, timeout_ms(n)) <= 0) return false;
      const ssize_t r = ::read(fd, p + done, n - done);
      if (r == 0) return false;
      if (r > 0) done += static_cast<std::size_t>(r);
    }
    return true;
  }
};

struct Asio {
  boost::asio::io_context io;
  boost::asio::serial_port port;
  explicit Asio(const std::string& path) : port(io, path) {
    port.set_option(boost::asio::serial_port_base::baud_rate(115200));
  }
  bool write(const std::uint8_t* p, std::size_t n) {
    boost::system::error_code ec;
    boost::asio::write(port, boost::asio::buffer(p, n), ec);
    return !ec;
  }
  bool read(std::uint8_t* p, std::size_t n) {
    boost::system::error_code ec;
    boost::asio::read(port, boost::asio::buffer(p, n), ec);
    return !ec;
  }
};

struct World {
  serlink_test::Prefix prefix;
  PtyPeer ours, raw_peer, untimed_peer, asio_peer, idle_peer;
  Echo echo{{ours.master(), raw_peer.master(), untimed_peer.master(), asio_peer.master()}};
  Serlink serlink;
  std::unique_ptr<Raw> raw, raw_untimed;
  std::unique_ptr<Asio> asio;

  World() {
    prefix.map(kEchoPort, ours.slave_name());
    prefix.map(kIdlePort, idle_peer.slave_name());
    open_port(kEchoPort, 1000);
    // A read of one byte may take 1 x 500 + 1500 ms: the 2 s idle wait.
    open_port(kIdlePort, 1500);
    raw = std::make_unique<Raw>(raw_peer.slave_name(), true);
    raw_untimed = std::make_unique<Raw>(untimed_peer.slave_name(), false);
    asio = std::make_unique<Asio>(asio_peer.slave_name());
  }
  ~World() {
    COM_Close(kEchoPort);
    COM_Close(kIdlePort);
  }
};

World* g_world = nullptr;

// The ways compared, in the order of the counters.
struct WayRef {
  const char* name;
  std::function<bool(const std::uint8_t*, std::uint8_t*, std::size_t)> exchange;
};

template <typename Way>
WayRef way(const char* name, Way& w) {
  return {name, [&w](const std::uint8_t* out, std::uint8_t* in, std::size_t n) {
            return w.write(out, n) && w.read(in, n);
          }};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One iteration is a round: a batch of `batch` exchanges of n bytes with every way, in an order
// that rotates from round to round, each batch timed on its own. The counters are the medians of
// the time per exchange (us). The machine may be busy with other work; interleaving this finely
// lets that load fall on every way alike, so the ratios hold where the absolute figures drift.
void paired(benchmark::State& state, std::size_t n, int batch) {
  World& w = *g_world;
  const WayRef ways[] = {way("serlink_us", w.serlink), way("raw_us", *w.raw),
                         way("raw_untimed_us", *w.raw_untimed), way("asio_us", *w.asio)};
  constexpr std::size_t kWays = std::size(ways);
  std::vector<std::uint8_t> out(n), in(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<double> us[kWays];
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kWays; ++k) {
      const std::size_t i = (round + k) % kWays;
      std::fill(in.begin(), in.end(), 0);
      const auto t0 = std::chrono::steady_clock::now();
      for (int b = 0; b < batch; ++b) {
        if (!ways[i].exchange(out.data(), in.data(), n)) {
          state.SkipWithError("transfer failed");
          return;
        }
      }
      const auto t1 = std::chrono::steady_clock::now();
      if (in != out) {
        state.SkipWithError("echo differs");
        return;
      }
      us[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / batch);
    }
    ++round;
  }
  for (std::size_t i = 0; i < kWays; ++i) state.counters[ways[i].name] = median(us[i]);
}

void BM_RoundTrip(benchmark::State& s) { paired(s, 1, 20); }
void BM_Block4K(benchmark::State& s) { paired(s, kBlock, 4); }

double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `wait` once per iteration and reports the CPU it took as a share of the time it waited.
template <typename Wait>
void idle(benchmark::State& state, Wait wait) {
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    std::thread late;
    if (state.range(0) == 1) {  // the wait ends with a byte from the peer, 2 s from now
      late = std::thread([] {
        std::this_thread::sleep_for(kIdle);
        const std::uint8_t b = 0x7E;
        if (::write(g_world->idle_peer.master(), &b, 1) != 1) die("write");
      });
    }
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    wait();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += thread_cpu_seconds() - c0;
    if (late.joinable()) late.join();
    COM_RxBuffer_Clear(kIdlePort);
  }
  state.counters["wait_s"] = wall;
  state.counters["cpu_ms"] = cpu * 1e3;
  state.counters["cpu_pct"] = wall > 0 ? 100 * cpu / wall : 0;
}

void BM_IdleRead_Serlink(benchmark::State& s) {
  idle(s, [] {
    std::uint8_t b;
    if (COM_Read(kIdlePort, &b, 1) != 0) std::fputs("idle read got a byte\n", stderr);
  });
}

void BM_IdleWait_Serlink(benchmark::State& s) {
  idle(s, [] {
    if (WaitRxEvent(kIdlePort) != 1) std::fputs("idle wait failed\n", stderr);
  });
}

BENCHMARK(BM_RoundTrip)->MinTime(4.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Block4K)->MinTime(4.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleRead_Serlink)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWait_Serlink)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the counters of every benchmark while the console shows the usual output.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> counters;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      for (const auto& [name, c] : r.counters) counters[r.run_name.function_name][name] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  World world;
  g_world = &world;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  struct Row {
    const char* what;
    const char* bench;
    const char* peer;
    double target;  // on ours / peer: at most for time, at least for throughput; 0 = none
  };
  const Row rows[] = {
      {"1-byte round trip", "BM_RoundTrip", "raw_us", 1.10},
      {"1-byte round trip", "BM_RoundTrip", "raw_untimed_us", 0},
      {"1-byte round trip", "BM_RoundTrip", "asio_us", 0},
      {"4 KiB block", "BM_Block4K", "raw_us", 0.95},
      {"4 KiB block", "BM_Block4K", "raw_untimed_us", 0},
      {"4 KiB block", "BM_Block4K", "asio_us", 0},
  };
  std::printf("\n%-18s %-16s %14s %14s %8s %s\n", "", "peer", "serlink", "peer", "ratio",
              "target");
  for (const Row& r : rows) {
    auto& c = reporter.counters[r.bench];
    const double ours = c["serlink_us"], peer = c[r.peer];
    if (ours <= 0 || peer <= 0) continue;
    const bool block = std::string(r.bench) == "BM_Block4K";
    char a[32], b[32], target[32] = "";
    double ratio;
    if (block) {  // throughput, MB/s
      std::snprintf(a, sizeof a, "%.1f MB/s", kBlock / ours);
      std::snprintf(b, sizeof b, "%.1f MB/s", kBlock / peer);
      ratio = peer / ours;
      if (r.target > 0) {
        std::snprintf(target, sizeof target, ">= %.2fx %s", r.target,
                      ratio >= r.target ? "met" : "MISSED");
      }
    } else {  // time per round trip
      std::snprintf(a, sizeof a, "%.1f us", ours);
      std::snprintf(b, sizeof b, "%.1f us", peer);
      ratio = ours / peer;
      if (r.target > 0) {
        std::snprintf(target, sizeof target, "<= %.2fx %s", r.target,
                      ratio <= r.target ? "met" : "MISSED");
      }
    }
    std::string peer_name(r.peer);
    peer_name.resize(peer_name.size() - 3);  // drop "_us"
    std::printf("%-18s %-16s %14s %14s %7.3fx %s\n", r.what, peer_name.c_str(), a, b, ratio,
                target);
  }
  for (const char* name : {"BM_IdleRead_Serlink", "BM_IdleWait_Serlink"}) {
    auto& c = reporter.counters[name];
    const double pct = c["cpu_pct"];
    std::printf("%-18s %-16s %8.3f ms CPU in %.2f s = %.4f%% (<= 1%% %s)\n", "idle wait",
                name + 3, c["cpu_ms"], c["wait_s"], pct, pct <= 1.0 ? "met" : "MISSED");
  }
  return 0;
}
