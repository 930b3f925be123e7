// SPDX-License-Identifier: MIT
// The DCB <-> termios2 translation of the POSIX layer: what a pseudo-terminal cannot show (data
// bits, parity enable, mark and space, flow control) is checked here on the pure functions.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "platform/serial/posix_termios.h"

using namespace serlink::posix;

namespace {

// Builds a DCB from default_dcb() with only the rate and framing changed, so each case differs
// from the defaults in just the fields it names; the rate is 9600 unless given.
DCB line(BYTE size, BYTE parity, BYTE stop, DWORD baud = 9600) {
  DCB d = default_dcb();
  d.BaudRate = baud;
  d.ByteSize = size;
  d.Parity = parity;
  d.StopBits = stop;
  return d;
}

termios2 raw() {
  termios2 t{};
  // The speed bits are set before make_raw, which keeps them (see the MakeRaw test), so the record
  // starts at a known rate that dcb_to_termios has to replace.
  t.c_cflag = B38400;
  make_raw(t);
  return t;
}

// One table row: the DCB's data bits, parity and stop bits, and the exact c_cflag frame bits they
// must produce.
struct Framing {
  BYTE size, parity, stop;
  tcflag_t want;  // CSIZE | PARENB | PARODD | CMSPAR | CSTOPB bits
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Framing& c, std::ostream* os) { *os << int(c.size) << "," << int(c.parity) << "," << int(c.stop); }

class FramingToTermios : public ::testing::TestWithParam<Framing> {};

TEST_P(FramingToTermios, SetsTheCflagBitsAndReadsBackTheSameDcb) {
  const Framing f = GetParam();
  termios2 t = raw();
  const DCB d = line(f.size, f.parity, f.stop);
  ASSERT_TRUE(dcb_acceptable(d));
  dcb_to_termios(d, t);
  // Only the frame bits are compared, so the speed, CREAD and CLOCAL bits left by raw() play no
  // part; for 7 data bits, odd parity and two stop bits that is CS7 | PARENB | PARODD | CSTOPB.
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), f.want);
  // The original DCB is the second argument; the framing fields of the result must come back from
  // c_cflag alone and match the table row.
  const DCB back = termios_to_dcb(t, d);
  EXPECT_EQ(back.ByteSize, f.size);
  EXPECT_EQ(back.Parity, f.parity);
  EXPECT_EQ(back.StopBits, f.stop);
}

// Mark parity is PARENB | PARODD | CMSPAR, and space parity is the same without PARODD. 1.5 stop
// bits with 5 data bits is written as CSTOPB and still reads back as ONE5STOPBITS.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingToTermios,
    ::testing::Values(Framing{8, NOPARITY, ONESTOPBIT, CS8},
                      Framing{7, EVENPARITY, ONESTOPBIT, CS7 | PARENB},
                      Framing{7, ODDPARITY, TWOSTOPBITS, CS7 | PARENB | PARODD | CSTOPB},
                      Framing{6, MARKPARITY, ONESTOPBIT, CS6 | PARENB | PARODD | CMSPAR},
                      Framing{8, SPACEPARITY, TWOSTOPBITS, CS8 | PARENB | CMSPAR | CSTOPB},
                      Framing{5, NOPARITY, ONE5STOPBITS, CS5 | CSTOPB}));

TEST(DcbAcceptable, TakesExactlyWhatAWindowsDriverTakes) {
  struct Case {
    DCB dcb;
    bool ok;
  };
  DCB xon_equals_xoff = line(8, NOPARITY, ONESTOPBIT);
  xon_equals_xoff.fOutX = 1;
  xon_equals_xoff.XoffChar = xon_equals_xoff.XonChar;
  // Accepted data bits run from 5 to 8. 1.5 stop bits is refused with 6 data bits, and two stop
  // bits with 5. A rate of 0 is refused, while a non-standard rate such as 14400 is taken. XON
  // equal to XOFF is refused once output flow control is on.
  const Case cases[] = {
      {line(8, NOPARITY, ONESTOPBIT), true},
      {line(5, NOPARITY, ONESTOPBIT), true},
      {line(4, NOPARITY, ONESTOPBIT), false},
      {line(9, NOPARITY, ONESTOPBIT), false},
      {line(0, NOPARITY, ONESTOPBIT), false},
      {line(8, 5, ONESTOPBIT), false},
      {line(8, NOPARITY, 3), false},
      {line(6, NOPARITY, ONE5STOPBITS), false},
      {line(5, NOPARITY, TWOSTOPBITS), false},
      {line(8, NOPARITY, ONESTOPBIT, 0), false},
      {line(8, NOPARITY, ONESTOPBIT, 14400), true},
      {xon_equals_xoff, false},
  };
  for (const Case& c : cases) {
    // The BYTE fields are cast to int so the message shows numbers rather than characters.
    EXPECT_EQ(dcb_acceptable(c.dcb), c.ok)
        << "size " << int(c.dcb.ByteSize) << " parity " << int(c.dcb.Parity) << " stop "
        << int(c.dcb.StopBits) << " baud " << c.dcb.BaudRate;
  }
}

TEST(FlowControl, MapsBothWaysAndKeepsWhatTermiosCannotHold) {
  termios2 t = raw();
  DCB d = line(8, NOPARITY, ONESTOPBIT);
  d.fOutxCtsFlow = 1;
  d.fRtsControl = RTS_CONTROL_HANDSHAKE;
  d.fOutX = 1;
  d.fInX = 1;
  d.XonChar = 0x21;
  d.XoffChar = 0x22;
  d.fParity = 1;
  d.fDtrControl = DTR_CONTROL_HANDSHAKE;  // no termios counterpart: kept in the record
  d.fAbortOnError = 1;
  d.EvtChar = 0x7E;
  dcb_to_termios(d, t);
  // CTS output flow together with RTS handshake becomes CRTSCTS. XON/XOFF becomes IXON and IXOFF,
  // with the two characters in VSTART and VSTOP, and fParity becomes INPCK.
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK), static_cast<tcflag_t>(IXON | IXOFF | INPCK));
  EXPECT_EQ(t.c_cc[VSTART], 0x21);
  EXPECT_EQ(t.c_cc[VSTOP], 0x22);
  const DCB back = termios_to_dcb(t, d);
  // Every byte of the record must round-trip, including fAbortOnError, EvtChar and the DTR mode,
  // which termios cannot hold and so must come from the passed DCB.
  EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);

  // Someone else switched hardware flow control off behind the record's back.
  t.c_cflag &= ~CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF);
  // With CRTSCTS and IXON/IXOFF cleared, the flow fields follow termios: no CTS flow, RTS plain
  // enabled, no XON/XOFF. The DTR handshake is still taken from the old record.
  const DCB now = termios_to_dcb(t, d);
  EXPECT_EQ(now.fOutxCtsFlow, 0u);
  EXPECT_EQ(now.fRtsControl, RTS_CONTROL_ENABLE);
  EXPECT_EQ(now.fOutX, 0u);
  EXPECT_EQ(now.fInX, 0u);
  EXPECT_EQ(now.fDtrControl, DTR_CONTROL_HANDSHAKE);
}

TEST(Speed, StandardRatesUseBConstantsOthersBother) {
  for (DWORD rate : {110u, 1200u, 9600u, 115200u}) {
    termios2 t = raw();
    dcb_to_termios(line(8, NOPARITY, ONESTOPBIT, rate), t);
    // Standard rates keep a B constant in CBAUD, and termios_speed turns it back into the number.
    EXPECT_NE(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER)) << rate;
    EXPECT_EQ(termios_speed(t), rate);
  }
  for (DWORD rate : {14400u, 56000u, 128000u, 256000u}) {
    termios2 t = raw();
    dcb_to_termios(line(8, NOPARITY, ONESTOPBIT, rate), t);
    // Other rates use BOTHER, with the rate itself in c_ospeed.
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER)) << rate;
    EXPECT_EQ(t.c_ospeed, rate);
    EXPECT_EQ(termios_speed(t), rate);
  }
}

TEST(MakeRaw, ClearsEveryTranslationAndKeepsSpeedFrameAndHardwareFlowControl) {
  termios2 t{};
  t.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | INLCR | IGNCR | BRKINT | PARMRK;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
  t.c_cflag = B57600 | CRTSCTS | CS7 | PARENB | HUPCL;
  make_raw(t);
  // Only IGNBRK survives in c_iflag, so breaks are dropped and no CR/LF mapping, stripping or
  // software flow is left.
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  // The frame and hardware flow bits survive make_raw, and CREAD and CLOCAL are added.
  EXPECT_EQ(t.c_cflag & (CRTSCTS | PARENB | CSIZE), static_cast<tcflag_t>(CRTSCTS | CS7 | PARENB));
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(B57600));
  // With VMIN 1 a read waits for at least one byte; VINTR 0 leaves no interrupt character.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VINTR], 0);
}

// What a driver that cannot do a setting leaves behind: it keeps its old one and reports success.
struct FrameCase {
  const char* what;
  tcflag_t asked;
  tcflag_t got;
  bool checks_data_bits_and_parity;  // false: a pseudo-terminal
  bool taken;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.what; }

class FrameTaken : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTaken, ComparesWhatTheDeviceCanHold) {
  const FrameCase c = GetParam();
  termios2 asked{}, got{};
  // Both records get the same speed and CREAD, so only the frame bits given in the row can differ.
  asked.c_cflag = c.asked | B9600 | CREAD;
  got.c_cflag = c.got | B9600 | CREAD;
  // With the flag false, as on a pseudo-terminal, data bits and parity are ignored but CSTOPB
  // still counts. PARODD without PARENB never matters, as the "no parity" row shows.
  EXPECT_EQ(frame_taken(asked, got, c.checks_data_bits_and_parity), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameTaken,
    ::testing::Values(
        FrameCase{"7E2 taken", CS7 | PARENB | CSTOPB, CS7 | PARENB | CSTOPB, true, true},
        FrameCase{"6 bits kept at 5", CS6, CS5, true, false},
        FrameCase{"7 bits kept at 8", CS7, CS8, true, false},
        FrameCase{"even became none", CS8 | PARENB, CS8, true, false},
        FrameCase{"odd became even", CS8 | PARENB | PARODD, CS8 | PARENB, true, false},
        FrameCase{"mark became odd", CS8 | PARENB | PARODD | CMSPAR, CS8 | PARENB | PARODD, true,
                  false},
        FrameCase{"space taken", CS8 | PARENB | CMSPAR, CS8 | PARENB | CMSPAR, true, true},
        FrameCase{"no parity: PARODD left over does not matter", CS8, CS8 | PARODD, true, true},
        FrameCase{"two stop bits not taken", CS8 | CSTOPB, CS8, true, false},
        FrameCase{"pty: 7E forced to 8N", CS7 | PARENB, CS8, false, true},
        FrameCase{"pty: stop bits still count", CS8 | CSTOPB, CS8, false, false}));

}  // namespace
