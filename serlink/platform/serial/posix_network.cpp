// SPDX-License-Identifier: MIT
#include "platform/serial/posix_network.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/serial/telnet_com.h"

namespace serlink::posix {
namespace {

constexpr auto kConnectTime = std::chrono::seconds(3);
constexpr auto kNegotiateTime = std::chrono::seconds(3);
constexpr auto kAnswerTime = std::chrono::seconds(3);
constexpr auto kPurgeAnswerTime = std::chrono::seconds(1);
// Received bytes held here while the program does not read: beyond this the pump stops reading
// the socket and TCP's own flow control holds the server.
constexpr std::size_t kMaxBuffered = 64 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void poke(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One opener per address on the machine, as the device lock gives one per device: a name in
// Linux's abstract socket namespace, bound (never listened on) for as long as the port is open
// and freed by the kernel when the process ends.
int claim(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return -1;
  }
  const std::string name = claim_name(host, port);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof un.sun_path - 1);
  std::memcpy(un.sun_path + 1, name.data(), n);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&un),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

// A non-blocking connect that gives up at the deadline: the system's own time-out for a host
// that does not answer is minutes long.
int connect_until(const addrinfo* ai, Clock::time_point deadline, int& err) {
  const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    err = errno;
    ::close(fd);
    return -1;
  }
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      err = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error == 0) return fd;
    err = so_error;
    break;
  }
  ::close(fd);
  return -1;
}

// A pseudo-terminal pair, both ends non-blocking and close-on-exec; the slave, or -1.
int open_pty(int& master) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[64];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    close_fd(master);
    return -1;
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    close_fd(master);
    return -1;
  }
  // Raw before the first byte arrives: no echo, no line editing, no translation.
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  return slave;
}

void tune(int fd) {
  const int on = 1, idle = 10, interval = 5, count = 3;
  // Request and answer exchanges are small: no Nagle delay. A peer that vanishes without a word
  // is noticed by keep-alive within about 25 s even when the program only waits.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::uint8_t wire_parity(BYTE parity) {
  switch (parity) {
    case ODDPARITY: return telnet::kParityOdd;
    case EVENPARITY: return telnet::kParityEven;
    case MARKPARITY: return telnet::kParityMark;
    case SPACEPARITY: return telnet::kParitySpace;
    default: return telnet::kParityNone;
  }
}

std::uint8_t wire_stop(BYTE stop) {
  switch (stop) {
    case TWOSTOPBITS: return telnet::kStopTwo;
    case ONE5STOPBITS: return telnet::kStopOneAndHalf;
    default: return telnet::kStopOne;
  }
}

}  // namespace

struct NetLine::State : telnet::Parser::Events {
  NetAddress address;
  int sock = -1;
  int master = -1;
  int claim = -1;
  int stop_fd = -1;  // ends the pump
  int kick_fd = -1;  // there is something new to send
  std::thread pump;

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<std::uint8_t> to_master;  // received data the pseudo-terminal has not taken yet
  std::vector<std::uint8_t> out_data;   // data written by the program, not yet sent
  std::vector<std::uint8_t> out_wire;   // Telnet stream ready to send: commands, escaped data
  bool lost = false;
  bool stopped = false;
  // Between a receive purge and the server's answer to it: what arrives was sent before the
  // server purged, and goes.
  bool discarding = false;
  DWORD line_errors = 0;
  struct Reply {
    bool got = false;
    std::uint32_t value = 0;
  };
  Reply replies[16];
  telnet::Parser parser;
  telnet::Options options;

  // Parser events, with mutex held.
  void data(const std::uint8_t* bytes, std::size_t length) override {
    if (discarding) return;
    to_master.insert(to_master.end(), bytes, bytes + length);
  }
  void answer(const telnet::Answer& a) override {
    if (a.command == telnet::kNotifyLineState) {
      if (a.value & telnet::kLineOverrun) line_errors |= CE_OVERRUN;
      if (a.value & telnet::kLineParity) line_errors |= CE_RXPARITY;
      if (a.value & telnet::kLineFraming) line_errors |= CE_FRAME;
      if (a.value & telnet::kLineBreak) line_errors |= CE_BREAK;
      return;
    }
    if (a.command == telnet::kPurgeData) discarding = false;
    if (a.command < 16) replies[a.command] = {true, a.value};
    changed.notify_all();
  }
  void negotiate(std::uint8_t verb, std::uint8_t option) override {
    if (const std::uint8_t reply = options.reply(verb, option)) {
      out_wire.insert(out_wire.end(), {telnet::kIac, reply, option});
    }
    changed.notify_all();
  }

  void command(std::uint8_t code, std::uint32_t value, std::size_t value_bytes) {
    std::uint8_t msg[telnet::kMaxCommand];
    const std::size_t n = telnet::com_command(code, value, value_bytes, msg);
    out_wire.insert(out_wire.end(), msg, msg + n);
  }

  bool connect(DWORD& error);
  void offer_options();
  bool agree(DWORD& error);
  void run();
  bool receive();
  void take_from_master();
  void give_to_master();
  bool send();
};

// ---- The pump ------------------------------------------------------------------------------------

void NetLine::State::run() {
  bool master_open = true;
  for (;;) {
    pollfd p[4] = {{sock, 0, 0}, {master, 0, 0}, {stop_fd, POLLIN, 0}, {kick_fd, POLLIN, 0}};
    {
      std::lock_guard lock(mutex);
      if (to_master.size() < kMaxBuffered) p[0].events |= POLLIN;
      if (!out_wire.empty() || !out_data.empty()) p[0].events |= POLLOUT;
      if (master_open) {
        if (out_data.size() < kMaxBuffered) p[1].events |= POLLIN;
        if (!to_master.empty()) p[1].events |= POLLOUT;
      }
    }
    if (!master_open) p[1].fd = -1;
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents != 0) return;
    if (p[3].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(kick_fd, &count, sizeof count);
    }
    if (p[1].revents & POLLIN) take_from_master();
    if (p[1].revents & POLLOUT) give_to_master();
    // No slave open (POLLHUP without data): nothing more will come from the program.
    if ((p[1].revents & POLLHUP) && !(p[1].revents & POLLIN)) master_open = false;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!receive()) break;
    }
    if (p[0].revents & POLLOUT) {
      if (!send()) break;
    }
  }
  // The connection is gone: hand over what came before it, then hang the line up, as an
  // unplugged adapter does.
  give_to_master();
  std::lock_guard lock(mutex);
  lost = true;
  close_fd(master);
  changed.notify_all();
}

bool NetLine::State::receive() {
  std::uint8_t buffer[4096];
  const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  std::lock_guard lock(mutex);
  if (address.rfc2217) {
    parser.feed(buffer, static_cast<std::size_t>(n), *this);
  } else {
    to_master.insert(to_master.end(), buffer, buffer + n);
  }
  return true;
}

void NetLine::State::take_from_master() {
  std::uint8_t buffer[4096];
  const ssize_t n = ::read(master, buffer, sizeof buffer);
  if (n <= 0) return;
  std::lock_guard lock(mutex);
  out_data.insert(out_data.end(), buffer, buffer + n);
}

void NetLine::State::give_to_master() {
  std::lock_guard lock(mutex);
  if (to_master.empty() || master < 0) return;
  const ssize_t n = ::write(master, to_master.data(), to_master.size());
  if (n > 0) to_master.erase(to_master.begin(), to_master.begin() + n);
}

bool NetLine::State::send() {
  std::lock_guard lock(mutex);
  // Commands and escaped data leave in the order they were queued; data is escaped as it goes.
  if (out_wire.size() < 4096 && !out_data.empty()) {
    const std::size_t take = std::min<std::size_t>(out_data.size(), 4096);
    if (address.rfc2217) {
      const std::size_t at = out_wire.size();
      out_wire.resize(at + 2 * take);
      out_wire.resize(at + telnet::escape(out_data.data(), take, out_wire.data() + at));
    } else {
      out_wire.insert(out_wire.end(), out_data.begin(), out_data.begin() + take);
    }
    out_data.erase(out_data.begin(), out_data.begin() + take);
  }
  if (out_wire.empty()) return true;
  const ssize_t n = ::send(sock, out_wire.data(), out_wire.size(), MSG_NOSIGNAL);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  out_wire.erase(out_wire.begin(), out_wire.begin() + n);
  return true;
}

// ---- The line ------------------------------------------------------------------------------------

NetLine::NetLine(std::unique_ptr<State> state) : s_(std::move(state)) {}

NetLine::~NetLine() { stop(); }

// The connection and the claim on its address, within kConnectTime for all addresses tried.
bool NetLine::State::connect(DWORD& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  const auto deadline = Clock::now() + kConnectTime;
  int err = ECONNREFUSED;
  bool taken = false;
  for (const addrinfo* ai = found; ai != nullptr && sock < 0; ai = ai->ai_next) {
    const int c = serlink::posix::claim(ai->ai_addr, ai->ai_addrlen);
    if (c == -2) {
      taken = true;
      continue;
    }
    sock = connect_until(ai, deadline, err);
    if (sock >= 0) claim = c;
    else if (c >= 0) ::close(c);
  }
  freeaddrinfo(found);
  if (sock < 0) {
    error = taken ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return false;
  }
  tune(sock);
  return true;
}

// The client's opening: it will do COM-PORT-OPTION, BINARY and SUPPRESS-GO-AHEAD and asks the
// server to do the last two.
void NetLine::State::offer_options() {
  std::lock_guard lock(mutex);
  using namespace telnet;
  for (const auto& [verb, option] : {std::pair{kWill, kComPort}, {kWill, kBinary}, {kDo, kBinary},
                                     {kWill, kSuppressGoAhead}, {kDo, kSuppressGoAhead}}) {
    options.offered(verb, option);
    out_wire.insert(out_wire.end(), {kIac, verb, option});
  }
}

// Waits for the server to take COM-PORT-OPTION, then asks for its line-state notices. A server
// that does not take it within kNegotiateTime is no serial port.
bool NetLine::State::agree(DWORD& error) {
  std::unique_lock lock(mutex);
  if (!changed.wait_for(lock, kNegotiateTime, [this] { return lost || options.com_port_agreed(); }) ||
      lost) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  command(telnet::kSetLineStateMask,
          telnet::kLineOverrun | telnet::kLineParity | telnet::kLineFraming | telnet::kLineBreak, 1);
  lock.unlock();
  poke(kick_fd);
  return true;
}

std::unique_ptr<NetLine> NetLine::open(const NetAddress& address, int& slave_fd, DWORD& error) {
  auto s = std::make_unique<State>();
  s->address = address;
  if (!s->connect(error)) return nullptr;

  int slave = open_pty(s->master);
  if (slave < 0) {
    error = ERROR_TOO_MANY_OPEN_FILES;
    close_fd(s->sock);
    close_fd(s->claim);
    return nullptr;
  }
  s->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->kick_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<NetLine> line(new NetLine(std::move(s)));
  State& st = *line->s_;
  if (st.stop_fd < 0 || st.kick_fd < 0) {
    error = ERROR_TOO_MANY_OPEN_FILES;
    ::close(slave);
    return nullptr;
  }
  if (address.rfc2217) st.offer_options();
  try {
    st.pump = std::thread([&st] { st.run(); });
  } catch (const std::exception&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    ::close(slave);
    return nullptr;
  }
  if (address.rfc2217 && !st.agree(error)) {
    ::close(slave);
    return nullptr;  // the destructor stops the pump
  }
  slave_fd = slave;
  return line;
}

bool NetLine::rfc2217() const { return s_->address.rfc2217; }

bool NetLine::set_line(DWORD baud, BYTE data_bits, BYTE parity, BYTE stop_bits, DWORD& error) {
  State& s = *s_;
  if (!s.address.rfc2217) return true;
  const std::uint8_t want_parity = wire_parity(parity), want_stop = wire_stop(stop_bits);
  std::unique_lock lock(s.mutex);
  for (std::uint8_t c : {telnet::kSetBaudRate, telnet::kSetDataSize, telnet::kSetParity,
                         telnet::kSetStopSize}) {
    s.replies[c] = {};
  }
  s.command(telnet::kSetBaudRate, baud, 4);
  s.command(telnet::kSetDataSize, data_bits, 1);
  s.command(telnet::kSetParity, want_parity, 1);
  s.command(telnet::kSetStopSize, want_stop, 1);
  poke(s.kick_fd);
  const bool answered = s.changed.wait_for(lock, kAnswerTime, [&s] {
    return s.lost || (s.replies[telnet::kSetBaudRate].got && s.replies[telnet::kSetDataSize].got &&
                      s.replies[telnet::kSetParity].got && s.replies[telnet::kSetStopSize].got);
  });
  if (s.lost) {
    error = ERROR_DEVICE_NOT_CONNECTED;
    return false;
  }
  if (!answered) {
    error = ERROR_GEN_FAILURE;
    return false;
  }
  // The answers are the read-back: a value the server did not take is a refusal.
  const std::uint64_t got_baud = s.replies[telnet::kSetBaudRate].value;
  const std::uint64_t diff = got_baud > baud ? got_baud - baud : baud - got_baud;
  if (diff * 100 > std::uint64_t{baud} * 3 ||
      s.replies[telnet::kSetDataSize].value != data_bits ||
      s.replies[telnet::kSetParity].value != want_parity ||
      s.replies[telnet::kSetStopSize].value != want_stop) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  return true;
}

void NetLine::purge(bool receive, bool transmit) {
  State& s = *s_;
  std::unique_lock lock(s.mutex);
  if (receive) s.to_master.clear();
  if (transmit) {
    s.out_data.clear();  // out_wire may hold part of a command: it still goes out whole
    std::uint8_t scratch[4096];
    while (s.master >= 0 && ::read(s.master, scratch, sizeof scratch) > 0) {
    }
  }
  if (s.address.rfc2217 && (receive || transmit)) {
    s.replies[telnet::kPurgeData] = {};
    s.discarding = receive;
    s.command(telnet::kPurgeData,
              receive && transmit ? telnet::kPurgeBoth
                                  : receive ? telnet::kPurgeReceive : telnet::kPurgeTransmit,
              1);
    poke(s.kick_fd);
    // Done when the server says so: bytes that reach its device after that are kept. A server
    // that never answers costs a second, not the program's data.
    s.changed.wait_for(lock, kPurgeAnswerTime,
                       [&s] { return s.lost || s.replies[telnet::kPurgeData].got; });
    s.discarding = false;
    if (receive) s.to_master.clear();
  }
}

DWORD NetLine::take_line_errors() {
  std::lock_guard lock(s_->mutex);
  const DWORD e = s_->line_errors;
  s_->line_errors = 0;
  return e;
}

DWORD NetLine::buffered_in() {
  std::lock_guard lock(s_->mutex);
  return static_cast<DWORD>(s_->to_master.size());
}

DWORD NetLine::unsent() {
  State& s = *s_;
  std::lock_guard lock(s.mutex);
  int in_pty = 0, in_socket = 0;
  if (s.master >= 0) ioctl(s.master, FIONREAD, &in_pty);
  if (s.sock >= 0 && !s.lost) ioctl(s.sock, SIOCOUTQNSD, &in_socket);
  return static_cast<DWORD>(s.out_data.size() + s.out_wire.size() +
                            static_cast<std::size_t>(std::max(in_pty, 0)) +
                            static_cast<std::size_t>(std::max(in_socket, 0)));
}

NetLine::Drain NetLine::drain(const Deadline& deadline, int stop_fd) {
  for (;;) {
    {
      std::lock_guard lock(s_->mutex);
      if (s_->lost) return Drain::Lost;
    }
    if (unsent() == 0) return Drain::Yes;
    if (!deadline.never && Clock::now() >= deadline.at) return Drain::TimedOut;
    pollfd p{stop_fd, POLLIN, 0};
    if (poll(&p, 1, 1) > 0) return Drain::Stopped;
  }
}

void NetLine::stop() {
  State& s = *s_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
  }
  if (s.pump.joinable()) {
    poke(s.stop_fd);
    s.pump.join();
  }
  std::lock_guard lock(s.mutex);
  close_fd(s.sock);
  close_fd(s.master);
  close_fd(s.claim);
  close_fd(s.stop_fd);
  close_fd(s.kick_fd);
  s.lost = true;
  s.changed.notify_all();
}

}  // namespace serlink::posix
