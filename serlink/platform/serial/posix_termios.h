// SPDX-License-Identifier: MIT
// Pure translation between the DCB and the kernel's termios2, used by the POSIX serial layer.
#pragma once

#include <asm/termbits.h>

#include "platform/serial/serial.h"

namespace serlink::posix {

using namespace serlink::os;  // the layer speaks the platform's names

// Whether the Windows serial driver would take this comm state.
bool dcb_acceptable(const DCB& dcb);

// Writes the DCB into t: speed, character size, parity, stop bits, flow control, XON/XOFF chars.
// Everything else in t is left as it is.
void dcb_to_termios(const DCB& dcb, termios2& t);

// The DCB the device holds: members termios carries from t, the rest from `stored`.
DCB termios_to_dcb(const termios2& t, const DCB& stored);

// Raw (no translation of any byte, no software flow control), receiver on, modem lines ignored;
// the speed, the character frame and hardware flow control are kept.
void make_raw(termios2& t);

// Whether the device took the character frame asked for: stop bits always, data bits and parity
// only where the device keeps them (a pseudo-terminal forces 8 bits without parity). A driver
// that cannot do a setting keeps its old one and still reports success, so this reads it back.
bool frame_taken(const termios2& asked, const termios2& got, bool data_bits_and_parity);

// The line speed t selects, in bits per second (0 for B0 or an unknown code).
DWORD termios_speed(const termios2& t);

// The DCB members a freshly opened port reports besides those termios carries.
DCB default_dcb();

}  // namespace serlink::posix
