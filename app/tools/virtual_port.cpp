// corvane-virtual-port: a pseudo-terminal that stands in for a serial device. It maps COMn
// ($SERLINK_PREFIX/dosdevices/comN, prefix default ~/.serlink) to the slave side and prints what
// arrives on the master side as hex and text. The link is removed again at exit.
//
//   corvane-virtual-port [N]     N = port number, 1 (COM1) unless given
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

fs::path prefix_dir() {
  if (const char* p = std::getenv("SERLINK_PREFIX"); p != nullptr && *p != '\0') return p;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : "/";
  }
  return fs::path(home) / ".serlink";
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms.count()));
  return text;
}

// 16 bytes a row: hex, then the bytes as text with CR and LF spelled out.
void print_bytes(const unsigned char* data, std::size_t size) {
  std::printf("%s  %zu byte%s\n", now_text().c_str(), size, size == 1 ? "" : "s");
  for (std::size_t row = 0; row < size; row += 16) {
    std::string hex, text;
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i >= size) {
        hex += "   ";
        continue;
      }
      char h[4];
      std::snprintf(h, sizeof h, "%02X ", data[i]);
      hex += h;
      const unsigned char c = data[i];
      if (c == '\r') text += "\\r";
      else if (c == '\n') text += "\\n";
      else text += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    std::printf("  %s %s\n", hex.c_str(), text.c_str());
  }
  std::fflush(stdout);
}

bool points_to(const fs::path& link, const std::string& target) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 1;
  if (argc > 2 || (argc == 2 && (port = std::atoi(argv[1])) < 1)) {
    std::fprintf(stderr, "usage: %s [port number, 1 = COM1]\n", argv[0]);
    return 2;
  }

  int master = -1, slave = -1;
  char slave_name[128];
  if (openpty(&master, &slave, slave_name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  // Nothing may be translated before the library puts the line into raw mode itself.
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  // The slave stays open here as well: when the program under test closes its side, the master
  // would otherwise see a hang-up and lose what was still queued.

  const fs::path dir = prefix_dir() / "dosdevices";
  const fs::path link = dir / ("com" + std::to_string(port));
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::file_status st = fs::symlink_status(link, ec);
  if (fs::exists(st)) {
    if (!fs::is_symlink(st) || fs::exists(link, ec)) {
      std::fprintf(stderr, "%s is already mapped; remove it first or use that device.\n",
                   link.c_str());
      return 1;
    }
    fs::remove(link, ec);  // a dangling link left by an earlier run
  }
  fs::create_symlink(slave_name, link, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", link.c_str(), ec.message().c_str());
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  std::printf("COM%d is a virtual port: %s -> %s\n", port, link.c_str(), slave_name);
  std::printf("Bytes written to COM%d are shown here.\n", port);
  std::fflush(stdout);

  unsigned char buffer[4096];
  while (g_stop == 0) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0 || (p.revents & POLLIN) == 0) continue;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) print_bytes(buffer, static_cast<std::size_t>(n));
  }

  if (points_to(link, slave_name)) fs::remove(link, ec);
  close(master);
  close(slave);
  return 0;
}
