// SPDX-License-Identifier: MIT
// DCB <-> termios2 translation for the POSIX serial layer.
#include "platform/serial/posix_termios.h"

#include <array>
#include <utility>

namespace serlink::posix {
namespace {

constexpr std::array<std::pair<unsigned, DWORD>, 31> kSpeeds = {{
    {B50, 50},         {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},       {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},     {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},     {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200}, {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000}, {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000}, {B0, 0},
}};

void set_speed(termios2& t, DWORD rate) {
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));  // input speed follows output speed
  for (auto [code, bps] : kSpeeds) {
    if (bps == rate && rate != 0) {
      t.c_cflag |= code;
      t.c_ispeed = t.c_ospeed = rate;
      return;
    }
  }
  // Rates without a B-constant (14400, 56000, 128000, 256000, ...) go through BOTHER.
  t.c_cflag |= BOTHER;
  t.c_ispeed = t.c_ospeed = rate;
}

}  // namespace

bool dcb_acceptable(const DCB& dcb) {
  if (dcb.BaudRate == 0) return false;
  if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return false;
  if (dcb.Parity > SPACEPARITY) return false;
  switch (dcb.StopBits) {
    case ONESTOPBIT: break;
    case ONE5STOPBITS: if (dcb.ByteSize != 5) return false; break;
    case TWOSTOPBITS: if (dcb.ByteSize == 5) return false; break;
    default: return false;
  }
  if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar) return false;
  return true;
}

void dcb_to_termios(const DCB& dcb, termios2& t) {
  set_speed(t, dcb.BaudRate);

  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  switch (dcb.ByteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  switch (dcb.Parity) {
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // Linux has one stop-bit flag; with 5 data bits it means one and a half.
  if (dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
  // Linux ties CTS output flow and RTS input flow together in one flag.
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;

  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  if (dcb.fOutX) t.c_iflag |= IXON;
  if (dcb.fInX) t.c_iflag |= IXOFF;
  if (dcb.fParity) t.c_iflag |= INPCK;
  t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
}

bool frame_taken(const termios2& asked, const termios2& got, bool data_bits_and_parity) {
  if ((asked.c_cflag & CSTOPB) != (got.c_cflag & CSTOPB)) return false;
  if (!data_bits_and_parity) return true;
  if ((asked.c_cflag & CSIZE) != (got.c_cflag & CSIZE)) return false;
  if ((asked.c_cflag & PARENB) != (got.c_cflag & PARENB)) return false;
  const tcflag_t kind = PARODD | CMSPAR;
  return !(asked.c_cflag & PARENB) || (asked.c_cflag & kind) == (got.c_cflag & kind);
}

DWORD termios_speed(const termios2& t) {
  const unsigned code = t.c_cflag & CBAUD;
  if (code == BOTHER) return t.c_ospeed;
  for (auto [c, bps] : kSpeeds) {
    if (c == code) return bps;
  }
  return 0;
}

DCB termios_to_dcb(const termios2& t, const DCB& stored) {
  DCB d = stored;
  d.DCBlength = sizeof(DCB);
  d.BaudRate = termios_speed(t);
  switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
  }
  if (!(t.c_cflag & PARENB)) {
    d.Parity = NOPARITY;
  } else if (t.c_cflag & CMSPAR) {
    d.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  } else {
    d.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  }
  if (!(t.c_cflag & CSTOPB)) {
    d.StopBits = ONESTOPBIT;
  } else {
    d.StopBits = d.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  }
  if (t.c_cflag & CRTSCTS) {
    if (!stored.fOutxCtsFlow && stored.fRtsControl != RTS_CONTROL_HANDSHAKE) {
      d.fOutxCtsFlow = 1;  // set by someone else: report both directions
      d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    }
  } else {
    d.fOutxCtsFlow = 0;
    if (d.fRtsControl == RTS_CONTROL_HANDSHAKE) d.fRtsControl = RTS_CONTROL_ENABLE;
  }
  d.fOutX = (t.c_iflag & IXON) ? 1 : 0;
  d.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
  d.fParity = (t.c_iflag & INPCK) ? 1 : 0;
  d.XonChar = static_cast<char>(t.c_cc[VSTART]);
  d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
  return d;
}

void make_raw(termios2& t) {
  // A break is reported through the error counters, not as a 0x00 in the data.
  t.c_iflag = IGNBRK;
  t.c_oflag = 0;
  t.c_lflag = 0;
  // The character frame, the speed and hardware flow control stay as the device had them, as a
  // Windows open leaves the comm state alone: the comm state applied next sets what it names,
  // and a parity letter it does not know keeps the device's parity.
  t.c_cflag |= CREAD | CLOCAL;
  for (cc_t& c : t.c_cc) c = 0;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VMIN] = 1;  // a read that returns 0 then means hang-up, never "no data yet"
  t.c_cc[VTIME] = 0;
}

DCB default_dcb() {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.fBinary = 1;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  return d;
}

}  // namespace serlink::posix
