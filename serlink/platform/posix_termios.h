// Pure translation between the DCB and the kernel's termios2, used by the POSIX serial layer.
#pragma once

#include <asm/termbits.h>

#include "platform/win32_api.h"

namespace serlink::posix {

// Whether the Windows serial driver would take this comm state.
bool dcb_acceptable(const DCB& dcb);

// Writes the DCB into t: speed, character size, parity, stop bits, flow control, XON/XOFF chars.
// Everything else in t is left as it is.
void dcb_to_termios(const DCB& dcb, termios2& t);

// The DCB the device holds: members termios carries from t, the rest from `stored`.
DCB termios_to_dcb(const termios2& t, const DCB& stored);

// Raw, 8-bit clean, no flow control, receiver on, modem lines ignored; the speed is kept.
void make_raw(termios2& t);

// The line speed t selects, in bits per second (0 for B0 or an unknown code).
DWORD termios_speed(const termios2& t);

// The DCB members a freshly opened port reports besides those termios carries.
DCB default_dcb();

}  // namespace serlink::posix
