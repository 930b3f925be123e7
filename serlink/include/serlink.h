/* SPDX-License-Identifier: MIT */
/*
 * serlink.h - Serlink, a flat C library for programs that talk to devices over RS-232 ports.
 *
 * Ports are named by number: 1 is COM1, valid numbers are 0 to 200 (0 names no device). A number
 * outside 0 to 200 is treated as a port that is not open: calls give the result a closed port
 * gives and change nothing.
 *
 * Results come in three kinds:
 *   - result codes (COM_Open, COM_Setting): 1 success, 0 a system call failed or the port is not
 *     open, -1 the device refused the line settings, -99 the port was already open;
 *   - truth values in one byte (uint8_t): only 1 and 0;
 *   - values passed through from the system (purge and error-clear results, queue counts, the
 *     device handle).
 * No call keeps an error code for later, and the library logs nothing by itself.
 *
 * Threads: calls for one port number must not overlap, except that one read-side call (COM_Read,
 * WaitRxEvent) and one write-side call (COM_Write) may run at the same time on the same port. On
 * Windows the device is opened for synchronous I/O, and the system runs such calls on one handle
 * one after the other: a COM_Write then waits until a COM_Read or WaitRxEvent in progress has
 * returned. Calls for different port numbers are independent. The frame checks and conversions
 * touch no port and may run on any number of threads at once (the CRC ones once their table is
 * built); DebugFileWrite may run on any threads for any ports at once.
 * Locks: COM_Open, COM_Setting and COM_Close of one port take a lock of that port, so that a
 * program that races them anyway ends with the port either open and its device held, or closed
 * and its device free. No other call takes a lock of the library's. On Linux the serial layer
 * also guards each open device's state with a lock held only for moments, never across a wait,
 * and it starts a helper thread for two waits the kernel cannot bound: a COM_Write's wait for
 * the driver to send its bytes, and COM_Close's close of the device. Either is cancelled at its
 * time-out (COM_Close: within a second), and none is left running when the call returns.
 *
 * Failures: no call throws or keeps an error code, and no exception leaves the library, not even
 * when memory runs out (the call then gives its failure result). The description of each call
 * says what its outputs (caller's buffers, the port's state) hold after it failed.
 *
 * Loading and unloading: loading does nothing but succeed. Unloading closes nothing: a port still
 * open then keeps its device held until the process ends; close ports before unloading.
 *
 * Linux: COMn is the device $SERLINK_PREFIX/dosdevices/comN when that entry exists (the prefix
 * defaults to ~/.serlink), otherwise /dev/ttyS<n-1>, unless the kernel lists that tty as an active
 * console (/sys/class/tty/console/active): COM_Open then gives 0 and leaves it alone. A mapping
 * may name any tty, the console too. The handle from GetCommHandle carries the device's file
 * descriptor in its low 16 bits: fd = (int)(handle & 0xFFFF). COM_Open asks the driver for
 * low-latency mode (a USB adapter then passes on received bytes at once instead of after its
 * 16 ms latency timer) and COM_Close gives the driver back the mode it had.
 *
 * Network ports (Linux): a prefix entry may be a symbolic link to "rfc2217://HOST:PORT", a serial
 * port server speaking RFC 2217 (Telnet COM-PORT-OPTION), or to "tcp://HOST:PORT", raw bytes.
 * Every call then works as on a device, with these differences:
 *   - COM_Open connects to that address only (never listening), within a few seconds, and gives 0
 *     when the host does not answer, refuses, or (RFC 2217) does not take the COM port option.
 *     One program on the machine holds an address at a time, as with a device.
 *   - RFC 2217: the line settings go to the server at COM_Open and COM_Setting, and its answers
 *     are read back: a value it did not take gives -1, as a device's refusal does. Line errors the
 *     server reports (break, framing, parity, overrun) are cleared and passed on as a device's are.
 *     The queue clears also clear the server's queues.
 *   - Raw TCP has no line settings: COM_Open and COM_Setting take any and store them, and
 *     nothing reaches the far UART; line errors are never reported.
 *   - COM_Write returns 1 once its bytes have left this host, not when they left the far UART;
 *     Get_TxBufferSize counts the bytes not yet sent, Get_RxBufferSize those received and unread.
 *   - A lost connection acts as an unplugged adapter: the call in progress returns 0, later
 *     calls fail at once, COM_Close gives 1. A thread of the library's moves the bytes while the
 *     port is open.
 */
#ifndef SERLINK_H
#define SERLINK_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(SERLINK_STATIC)
#    define SERLINK_API
#  elif defined(SERLINK_BUILDING)
#    define SERLINK_API __declspec(dllexport)
#  else
#    define SERLINK_API __declspec(dllimport)
#  endif
/* The Windows API's own convention, so that any Windows language can call the DLL. Exported
 * names carry no decoration. */
#  define SERLINK_CALL __stdcall
#else
#  if defined(SERLINK_BUILDING) && (defined(__GNUC__) || defined(__clang__))
#    define SERLINK_API __attribute__((visibility("default")))
#  else
#    define SERLINK_API
#  endif
#  define SERLINK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Port preparation ------------------------------------------------------------------------ */

/* Resets the port's device control block to its defaults (9600 baud, 8 data bits, no parity, one
 * stop bit, every flag 0). Touches neither the device nor the stored line settings. Call it before
 * COM_Initialize and COM_Open, as the first step of preparing a port. A port number outside 0 to
 * 200 changes nothing. */
SERLINK_API void SERLINK_CALL DCB_Clear(int32_t port);

/* Stores the port's line settings for its next COM_Open and switches its traffic log flag off
 * (switch it on again with DebugSetting after this call). On an open port the device is not
 * touched: the settings wait for the next COM_Open; COM_Setting applies new ones at once.
 * Nothing is validated here; the device judges the settings when they are applied. A port number
 * outside 0 to 200 changes nothing.
 *   baud_rate: 110, 300, 600, 1200, 2400, 4800, 14400, 19200, 38400, 56000, 57600, 115200 or
 *              256000; any other value opens at 9600.
 *   data_bits: only the low 8 bits count.
 *   parity:    'N'/'n' none, 'O'/'o' odd, 'E'/'e' even, 'M'/'m' mark; any other character keeps
 *              the device's parity.
 *   stop_bits: 1 one, 2 two, any other value one and a half, which devices take with 5 data bits
 *              only (with more, COM_Open and COM_Setting give -1).
 *   read_timeout_ms: the fixed part of the read time-out (see COM_Open), in milliseconds, taken as
 *              unsigned: a negative value is a very long time-out (-1 is about 49.7 days). */
SERLINK_API void SERLINK_CALL COM_Initialize(int32_t port, int32_t baud_rate, int32_t data_bits,
                                             char parity, uint8_t stop_bits,
                                             int32_t read_timeout_ms);

/* ---- Port lifecycle -------------------------------------------------------------------------- */
/* A port is closed, open, or half-open: a COM_Open whose device opened but whose set-up failed
 * (result 0) leaves the device held and the port counting as open, so that only COM_Close releases
 * it. A caller that gets 0 from COM_Open therefore tests IsOpened and closes the port when it is 1.
 *
 * Threads: COM_Open, COM_Setting and COM_Close must not overlap any other call for the same port
 * (on Linux a COM_Close may end another thread's WaitRxEvent, see below). */

/* Opens the port's device exclusively and configures it: 4096-byte queues, both queues purged,
 * the read time-out 500 ms per byte plus read_timeout_ms, the write time-out 500 ms per byte plus
 * 1000 ms, and the stored line settings.
 * Flow control: the port passes every byte value unchanged. COM_Open and COM_Setting switch off
 * whatever drops, replaces or holds bytes by their value, whatever the device held before:
 * XON/XOFF flow control in both directions, NUL stripping, error-character replacement (binary
 * mode on). Hardware flow control (RTS/CTS, DSR/DTR) and the DTR and RTS lines stay as the device
 * had them. The device must hold the speed, data bits, parity and stop bits asked for, read back
 * after applying them; one that keeps other values refuses the settings (-1). Pseudo-terminals,
 * which carry 8 data bits without parity whatever is set, are judged by speed and stop bits only.
 * Returns 1 open; 0 the device could not be opened (missing, in use, not a serial device, or
 * port 0, which names none: the port stays closed), or a set-up step failed, in which case the port
 * is half-open (IsOpened 1) until COM_Close; -1 the device refused the line settings (the device is
 * released and the port closed again); -99 the port was already open (nothing changes, the open
 * port keeps its settings). A port number outside 0 to 200 gives 0.
 * A half-open port's reads and writes run under the device's own time-outs, not the library's:
 * on Linux it has none, so they can wait for ever. Close a half-open port; do not use it. */
SERLINK_API int32_t SERLINK_CALL COM_Open(int32_t port);

/* Stores new line settings for an open port and applies them at once (the traffic log flag is
 * left alone), after purging both queues. Returns 1 applied; 0 the port is not open (nothing
 * stored) or a set-up step failed; -1 the device refused the settings, which then keeps its
 * previous line settings while the refused values stay stored (a later COM_Open tries them
 * again); the new time-outs, applied before the line settings, stay in force. The port stays open
 * in every case. */
SERLINK_API int32_t SERLINK_CALL COM_Setting(int32_t port, int32_t baud_rate, int32_t data_bits,
                                             char parity, uint8_t stop_bits,
                                             int32_t read_timeout_ms);

/* Restores the device's saved time-outs, purges both queues and releases the device; also ends a
 * half-open port. Always 1; on a port that is not open (or a number outside 0 to 200) it does
 * nothing. The stored line settings and the traffic log flag stay for the next COM_Open. Bytes a
 * COM_Write returned 1 for have left already; what still waits in the receive queue is lost. */
SERLINK_API uint8_t SERLINK_CALL COM_Close(int32_t port);

/* 1 while the port is open (also half-open, after a COM_Open that failed half-way), else 0 (also
 * for a number outside 0 to 200). */
SERLINK_API uint8_t SERLINK_CALL IsOpened(int32_t port);

/* The device handle of an open port, for system calls of the caller's own; 0 when not open. The
 * handle belongs to the library: do not close it, and do not use it after COM_Close. */
SERLINK_API uint32_t SERLINK_CALL GetCommHandle(int32_t port);

/* ---- Transfers and queues -------------------------------------------------------------------- */
/* Reads and writes are all or nothing within the time-outs COM_Open sets: a read of count bytes
 * may take up to 500 ms per byte plus read_timeout_ms and returns as soon as the last byte has
 * arrived; a write may take up to 500 ms per byte plus 1000 ms and returns once the bytes have
 * left the driver's queue, so that a COM_Close right behind it loses none of them. Partial
 * transfers are not reported as such, nothing is retried except by ACK_Check, no error code is
 * kept, and line errors (framing, parity, overrun, break) are cleared without being reported.
 * A device that goes away (unplugged, or the other end of a pseudo-terminal closed) makes every
 * call fail within its time-out; WaitRxEvent then returns 0 instead of waiting on.
 *
 * Threads: as at the top of this file; a reading call (COM_Read, WaitRxEvent) and COM_Write may
 * run at the same time on one port. ACK_Check both reads and writes, so it counts as both. On
 * Linux a COM_Close on another thread ends a WaitRxEvent, COM_Read or COM_Write in progress,
 * which then returns 0 (a write whose bytes the close discarded never reports them as sent), and
 * the device is free for the next COM_Open by the time COM_Close returns.
 *
 * Closed ports: COM_Read and COM_Write return 0 at once without touching the device or the
 * buffer. The other calls fail as for a port never opened: 0 from every one of them; they never
 * reach a device opened since under the same handle value. */

/* Reads count bytes into buffer (room: count bytes). 1 when all count bytes arrived; 0 when the
 * time-out ran out first (the bytes that came lie at the start of the buffer, how many is not
 * told), the device failed, or the port is not open (buffer untouched). Count 0 on an open port
 * gives 1. */
SERLINK_API uint8_t SERLINK_CALL COM_Read(int32_t port, uint8_t *buffer, uint32_t count);

/* Writes count bytes from data. 1 when all of them went out; 0 when the time-out ran out first
 * (what was not sent by then is discarded), the device failed, or the port is not open (nothing
 * sent). Count 0 on an open port gives 1. */
SERLINK_API uint8_t SERLINK_CALL COM_Write(int32_t port, const uint8_t *data, uint32_t count);

/* Discard what waits in the receive (Rx) or transmit (Tx) queue; a transfer in progress is not
 * cancelled. Non-zero when done, 0 when not (also for a port that is not open). */
SERLINK_API int32_t SERLINK_CALL COM_RxBuffer_Clear(int32_t port);
SERLINK_API int32_t SERLINK_CALL COM_TxBuffer_Clear(int32_t port);

/* Bytes waiting in the receive queue, or in the transmit queue; 0 when the port's status cannot
 * be had (port not open, device gone). Both also clear a pending line error. */
SERLINK_API uint32_t SERLINK_CALL Get_RxBufferSize(int32_t port);
SERLINK_API uint32_t SERLINK_CALL Get_TxBufferSize(int32_t port);

/* Blocks without a time-out until a received byte waits in the port's queue (at once when one
 * already does); the byte stays there for COM_Read. 1 then; 0 when the port is not open, the
 * device went away, or the port was closed during the wait. */
SERLINK_API uint8_t SERLINK_CALL WaitRxEvent(int32_t port);

/* Clears the port's pending line error. Non-zero when done, 0 when not (port not open, device
 * gone). */
SERLINK_API int32_t SERLINK_CALL SetRxEvent(int32_t port);

/* The acknowledge exchange after the caller has sent frame: reads one byte at a time, at most
 * three times, each read bounded by the port's read time-out. 0x06 ends it with 1. Any other byte
 * sends the whole frame (frame_length bytes) again, also after the third read, whose failure then
 * ends it with 0; a read that times out sends nothing. Before each read the first 4 bytes of reply
 * are set to 0 (room: at least 4 bytes), so on return reply[0] holds the byte the last read got,
 * or 0 when it got none. On a port that is not open: 0, nothing sent, reply[0..3] zero.
 * It takes at most three read time-outs (each 500 ms + read_timeout_ms) plus the resends. The
 * caller clears the receive queue before sending frame, or a stale byte may pass for the answer. */
SERLINK_API uint8_t SERLINK_CALL ACK_Check(int32_t port, const uint8_t *frame, uint8_t *reply,
                                           uint32_t frame_length);

/* ---- Frame checks ---------------------------------------------------------------------------- */
/* A frame is count data bytes at indexes 0 to count-1 of the caller's buffer, with the check bytes
 * directly behind them at index count. The functions keep no state, touch no port, check neither
 * pointer nor room (the caller guarantees the room named below) and report no errors: a check
 * gives 1 on a match and 0 on a mismatch and never changes the buffer. A signed count below 1
 * covers no data and puts the check bytes at index 0. All of them may run on any number of
 * threads at once, each on its own buffer (Make_CRC, Check_CRC and the CRC-32 functions once their
 * table is built). */

/* Block check characters: XOR of the data bytes, and in the two-byte form also their sum modulo
 * 256. Make_1Byte_BCC writes XOR, 0x00 (room: count + 2 bytes); Make_2Byte_BCC writes XOR, sum,
 * 0x00 (room: count + 3). The trailing 0x00 keeps a text frame terminated; the checks never read
 * it. Check_1Byte_BCC reads count + 1 bytes, Check_2Byte_BCC count + 2. */
SERLINK_API void SERLINK_CALL Make_1Byte_BCC(uint8_t *buffer, int32_t count);
SERLINK_API void SERLINK_CALL Make_2Byte_BCC(uint8_t *buffer, int32_t count);
SERLINK_API uint8_t SERLINK_CALL Check_1Byte_BCC(const uint8_t *buffer, int32_t count);
SERLINK_API uint8_t SERLINK_CALL Check_2Byte_BCC(const uint8_t *buffer, int32_t count);

/* CRC tables: the CRC-16 table of Make_CRC/Check_CRC and the CRC-32 table of the four CRC-32
 * functions are library-wide and all zero when the library is loaded. Call make_crc_table and
 * make_crc32_table once before the first use of those functions; until then their check values
 * are those of an all-zero table (the plain CRC-16 is 0 for any data, so Make_CRC appends
 * 0x20 0x20; the CRC-32 register stays 0, so Make_CRC32 appends 00 00 00 00, Make_CRC32Bin
 * FF FF FF FF, and Check_CRC32Bin never matches). A further call writes the same values again.
 * The calls write the tables without a lock: never call them while another thread uses a CRC-16
 * or CRC-32 function; after that those functions may run on any number of threads at once. The
 * CAD form needs no preparation. */
SERLINK_API void SERLINK_CALL make_crc_table(void);
SERLINK_API void SERLINK_CALL make_crc32_table(void);

/* Plain CRC-16: CRC-16/XMODEM (poly 0x1021, init 0, not reflected, no final XOR; "123456789"
 * gives 0x31C3), stored high byte first, each byte below 0x20 raised by 0x20 so that no check byte
 * is a control character (0x05 and 0x25 are thus stored alike). Make_CRC writes 2 bytes, no zero
 * byte behind (room: count + 2); Check_CRC reads count + 2 and compares with the raised bytes.
 * Every one of count bytes is covered, also beyond 65535. Needs make_crc_table first. */
SERLINK_API void SERLINK_CALL Make_CRC(uint8_t *buffer, int32_t count);
SERLINK_API uint8_t SERLINK_CALL Check_CRC(const uint8_t *buffer, int32_t count);

/* CAD CRC-16: CRC-16/IBM-SDLC, also known as CRC-16/X-25 (reflected 0x1021, init 0xFFFF, final
 * XOR 0xFFFF; "123456789" gives 0x906E), stored low byte first as raw bytes. Make_CRC_CAD writes 2
 * bytes (room: count + 2); Check_CRC_CAD reads count + 2. */
SERLINK_API void SERLINK_CALL Make_CRC_CAD(uint8_t *buffer, uint32_t count);
SERLINK_API uint8_t SERLINK_CALL Check_CRC_CAD(const uint8_t *buffer, uint32_t count);

/* CRC-32 over the IEEE 802.3 polynomial (reflected 0xEDB88320) with the register starting at 0,
 * which is NOT the common zlib CRC-32 (that one starts at 0xFFFFFFFF); needs make_crc32_table
 * first. Each make function writes 4 bytes, no zero byte behind (room: count + 4); each check
 * reads exactly count + 4 bytes.
 *   Make_CRC32/Check_CRC32: no final XOR ("123456789" gives 0x2DFD2D88), most significant byte
 *     first.
 *   Make_CRC32Bin/Check_CRC32Bin: final XOR 0xFFFFFFFF ("123456789" gives 0xD202D277), least
 *     significant byte first; the check runs over data and check bytes together and expects the
 *     residue 0xDEBB20E3. */
SERLINK_API void SERLINK_CALL Make_CRC32(uint8_t *buffer, uint32_t count);
SERLINK_API uint8_t SERLINK_CALL Check_CRC32(const uint8_t *buffer, uint32_t count);
SERLINK_API void SERLINK_CALL Make_CRC32Bin(uint8_t *buffer, uint32_t count);
SERLINK_API uint8_t SERLINK_CALL Check_CRC32Bin(const uint8_t *buffer, uint32_t count);

/* ---- Conversions ----------------------------------------------------------------------------- */
/* Destination first, source second; the source is never changed and nothing is validated. A count
 * below 1 converts nothing (the functions that end their output with 0x00 still write it at
 * index 0). Counts have no upper limit besides the caller's room. All may run on any number of
 * threads at once.
 *
 * Hex digit text to packed bytes, two characters a byte, the first as the high nibble. Digits give
 * 0-9 and both 'A'-'F' and 'a'-'f' give 10-15; no character is rejected, any other one gives some
 * nibble ((ch - 7) & 0x0F above '9', ch & 0x0F otherwise). An odd last character fills the high
 * nibble of a last byte whose low nibble is 0.
 *   Ascii_To_Bcd writes (count + 1) / 2 bytes and nothing behind them.
 *   HexStr_To_Ascii writes the same bytes followed by one 0x00 (room: (count + 1) / 2 + 1). */
SERLINK_API void SERLINK_CALL Ascii_To_Bcd(uint8_t *destination, const char *source,
                                           int32_t count);
SERLINK_API void SERLINK_CALL HexStr_To_Ascii(uint8_t *destination, const char *source,
                                              int32_t count);

/* Bytes to hex digit text, two capital digits a byte, high nibble first.
 *   Bcd_To_Ascii writes 2 * count characters and nothing behind them.
 *   Ascii_To_HexStr writes the same characters followed by '\0' (room: 2 * count + 1). */
SERLINK_API void SERLINK_CALL Bcd_To_Ascii(char *destination, const uint8_t *source,
                                           int32_t count);
SERLINK_API void SERLINK_CALL Ascii_To_HexStr(char *destination, const uint8_t *source,
                                              int32_t count);

/* Four bytes to a 32-bit integer, each byte taken as 0-255: LSBMSB reads the least significant
 * byte first, MSBLSB the most significant first. */
SERLINK_API int32_t SERLINK_CALL Byte_To_LongLSBMSB(const uint8_t *source);
SERLINK_API int32_t SERLINK_CALL Byte_To_LongMSBLSB(const uint8_t *source);

/* A 32-bit integer to four bytes. Long_To_ByteLSBMSB writes them least significant first and then
 * 0x00 at index 4 (room: 5 bytes); Long_To_ByteMSBLSB writes them most significant first and
 * nothing at index 4 (room: 4 bytes). */
SERLINK_API void SERLINK_CALL Long_To_ByteLSBMSB(int32_t value, uint8_t *destination);
SERLINK_API void SERLINK_CALL Long_To_ByteMSBLSB(int32_t value, uint8_t *destination);

/* ---- Traffic log ----------------------------------------------------------------------------- */
/* A per-port switch and a daily text file per port under C:\RfDebug to which a caller appends the
 * bytes it sent or received. The library's port calls never log and never read the switch: a
 * caller that wants a log tests Get_DebugFlag and calls DebugFileWrite itself.
 *
 * Linux: drive C: is the directory $SERLINK_PREFIX/drive_c (created when missing), so the files
 * are in $SERLINK_PREFIX/drive_c/RfDebug. */

/* Switches the port's traffic log flag on when on is exactly 1, off for any other value.
 * COM_Initialize switches it off again; opening and closing the port leave it alone. A port
 * number outside 0 to 200 changes nothing. */
SERLINK_API void SERLINK_CALL DebugSetting(int32_t port, int32_t on);

/* The port's traffic log flag: 1 on, 0 off (0 for a port number outside 0 to 200). */
SERLINK_API uint8_t SERLINK_CALL Get_DebugFlag(int32_t port);

/* Appends one entry for length bytes of data to C:\RfDebug\CommDebugYYYYMMDD_NN.TXT, named by
 * today's local date and the port number ("%02d": port 1 gives _01, port 123 gives _123),
 * creating the directory and the file when missing. Neither the flag nor an open port is needed,
 * and the port is not touched.
 *   Each byte is written as "[%02X]" (0x0A gives [0A]). An entry of at most 20 bytes (also 0, or
 *   a null data pointer) is one line:
 *     "[COM WRITE] [STATUS OK]  [41][42]"
 *   A longer one takes a line per 20 bytes, the last one shorter, with one space less after the
 *   status tag; no length is cut short:
 *     "[COM WRITE] [STATUS OK] [00][01]...[13]"
 *   direction: 0 "[COM WRITE] ", any other value "[COM READ ] ".
 *   status:    0 "[STATUS OK]  ", any other value "[STATUS NG]  ".
 * Every line ends in CR LF and is appended with one write, so lines of several threads or
 * processes logging to the same file never mix within a line (whole entries may interleave).
 * Returns 0 when the file cannot be opened (nothing is written); otherwise 0 when every line was
 * written and the file closed cleanly, -1 when not: a line that could not be written whole (disk
 * full) is left out or cut short and the entry's other lines are still tried, so the file may
 * hold part of the entry. A 0 result thus does not prove that anything was logged.
 * Threads: any number at once, for any ports. */
SERLINK_API int32_t SERLINK_CALL DebugFileWrite(int32_t port, int32_t direction, int32_t status,
                                                const uint8_t *data, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* SERLINK_H */
