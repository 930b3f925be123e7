// SPDX-License-Identifier: MIT
#include "network/ser2net_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace serlink_test {

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads the chosen number
// back with getsockname, then closes the socket. Nothing holds the port after the close, so it is
// free only as of that moment.
int free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

namespace {
// One connection attempt to the loopback port. It returns true once something listens there, and
// each true result is a real connection that the server sees and serves.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
}  // namespace

Ser2net::Ser2net(const PtyPair& device, Mode mode) : mode_(mode), port_(free_tcp_port()) {
  char tmpl[] = "/tmp/serlink-ser2net-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // RFC 2217 mode puts ser2net's telnet layer with the rfc2217 option in front of the TCP
  // accepter. Raw mode accepts plain TCP.
  const std::string accepter = mode == Mode::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp";
  std::ofstream(dir_ / "ser2net.yaml")
      << "%YAML 1.1\n---\n"
      << "connection: &port\n"
      << "  accepter: " << accepter << ",127.0.0.1," << port_ << "\n"
      << "  connector: serialdev," << device.slave_name() << ",9600n81,local\n"
      << "  options:\n"
      << "    kickolduser: false\n";
  // The child sends its stdout and stderr to ser2net.log in the temporary directory, then runs
  // ser2net found on PATH. If exec fails, the child exits with 127, which the parent's waitpid
  // loop below reports as an end at start.
  pid_ = fork();
  if (pid_ == 0) {
    const std::string config = (dir_ / "ser2net.yaml").string();
    const std::string pidfile = (dir_ / "ser2net.pid").string();
    const std::string log = (dir_ / "ser2net.log").string();
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execlp("ser2net", "ser2net", "-n", "-d", "-c", config.c_str(), "-P", pidfile.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Probes every 20 ms for up to 10 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The first probe is a connection of its own, which ser2net serves and drops; tests open later.
  while (!accepts(port_)) {
    int status;
    // WNOHANG reaps the child only if it has already exited. Setting pid_ to -1 records that no
    // process is left to kill.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("ser2net ended at start (is it installed? scripts/setup.sh)");
    }
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("ser2net does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Gives ser2net a moment to finish with the probe connection before the test opens its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The process is killed and reaped before its directory is removed. The error_code overload keeps
// a failed removal from throwing out of the destructor.
Ser2net::~Ser2net() {
  kill_now();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Ser2net::url() const {
  return std::string(mode_ == Mode::Rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" +
         std::to_string(port_);
}

// Returns at once when nothing is running: pid_ is -1 after a reap and after an earlier kill_now,
// so a second call does nothing. waitpid blocks until the killed child is reaped.
void Ser2net::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace serlink_test
