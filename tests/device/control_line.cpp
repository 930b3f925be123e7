// SPDX-License-Identifier: MIT
#include "device/control_line.h"

#include <algorithm>
#include <stdexcept>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace serlink_test {

using Clock = std::chrono::steady_clock;

// Sends the request as one line, then returns the first complete line in pending_ with a trailing
// carriage return dropped. Lines left over from earlier calls come out before the answer to this
// request. A line already buffered is returned even when the time-out has run out. A timed-out
// read adds nothing, so the loop ends once the deadline passes.
std::optional<std::string> ControlLine::ask(const std::string& request,
                                            std::chrono::milliseconds timeout) {
  write(request + "\n");
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!answer.empty() && answer.back() == '\r') answer.pop_back();
      return answer;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    char buffer[65536];
    pending_.append(buffer, read_some(buffer, sizeof buffer, left));
  }
}

#ifdef _WIN32
ControlLine::ControlLine(const std::string& path) {
  const std::string name = "\\\\.\\" + path;
  h_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                   nullptr);
  if (h_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the control line " + path);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // The read state seeds the DCB, so every member not set below keeps the device's value.
  GetCommState(h_, &dcb);
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = 1;
  dcb.fOutX = dcb.fInX = dcb.fNull = dcb.fErrorChar = 0;
  // Bytes pass unchanged, and output never waits on CTS or DSR.
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = 0;
  SetCommState(h_, &dcb);
  PurgeComm(h_, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

ControlLine::~ControlLine() { CloseHandle(h_); }

void ControlLine::write(const std::string& text) {
  DWORD done = 0;
  if (!WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) ||
      done != text.size()) {
    throw std::runtime_error("control line write failed");
  }
}

std::size_t ControlLine::read_some(char* buffer, std::size_t, std::chrono::milliseconds timeout) {
  // Back as soon as a byte is there, or after the time-out; one byte a call.
  COMMTIMEOUTS t{};
  // These three values make ReadFile return as soon as one byte is there, or after the constant
  // with none. The constant is at least 1 ms.
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max<long long>(1, timeout.count()));
  SetCommTimeouts(h_, &t);
  DWORD got = 0;
  if (!ReadFile(h_, buffer, 1, &got, nullptr)) throw std::runtime_error("control line read failed");
  return got;
}
#else
ControlLine::ControlLine(const std::string& path) {
  // Opened without waiting for carrier; blocking again once CLOCAL is set.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open the control line " + path);
  termios t{};
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  // CLOCAL ignores carrier, CREAD enables the receiver, and clearing CRTSCTS keeps writes from
  // waiting on CTS.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~CRTSCTS;
  // A blocking read waits for at least one byte; read_some polls first, so it does not block past
  // the time-out.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetspeed(&t, B115200);
  tcsetattr(fd_, TCSANOW, &t);
  tcflush(fd_, TCIOFLUSH);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

// A borrowed descriptor is never closed by this object.
ControlLine::ControlLine(Borrowed line) : fd_(line.fd), owned_(false) {}

ControlLine::~ControlLine() {
  if (owned_) ::close(fd_);
}

void ControlLine::write(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("control line write failed");
    done += static_cast<std::size_t>(n);
  }
}

std::size_t ControlLine::read_some(char* buffer, std::size_t room,
                                   std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A time-out or a failed poll, EINTR included, counts as no data.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  const ssize_t n = ::read(fd_, buffer, room);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // A read of zero bytes after POLLIN means the other end hung up.
  throw std::runtime_error(n == 0 ? "the control line closed" : "control line read failed");
}
#endif

}  // namespace serlink_test
