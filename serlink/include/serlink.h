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
 * Threads: the library takes no locks. Calls for one port number must not overlap, except that
 * one read-side call (COM_Read, WaitRxEvent) and one write-side call (COM_Write) may run at the
 * same time on the same port. Calls for different port numbers are independent.
 *
 * Linux: COMn is the device $SERLINK_PREFIX/dosdevices/comN when that entry exists (the prefix
 * defaults to ~/.serlink), otherwise /dev/ttyS<n-1>. The handle from GetCommHandle carries the
 * device's file descriptor in its low 16 bits: fd = (int)(handle & 0xFFFF).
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
 * stop bit, every flag 0). Touches neither the device nor the stored line settings. */
SERLINK_API void SERLINK_CALL DCB_Clear(int32_t port);

/* Stores the port's line settings for its next COM_Open and switches its traffic log flag off.
 * Nothing is validated here; the device judges the settings when they are applied.
 *   baud_rate: 110, 300, 600, 1200, 2400, 4800, 14400, 19200, 38400, 56000, 57600, 115200 or
 *              256000; any other value opens at 9600.
 *   data_bits: only the low 8 bits count.
 *   parity:    'N'/'n' none, 'O'/'o' odd, 'E'/'e' even, 'M'/'m' mark; any other character keeps
 *              the device's parity.
 *   stop_bits: 1 one, 2 two, any other value one and a half.
 *   read_timeout_ms: the fixed part of the read time-out (see COM_Open). */
SERLINK_API void SERLINK_CALL COM_Initialize(int32_t port, int32_t baud_rate, int32_t data_bits,
                                             char parity, uint8_t stop_bits,
                                             int32_t read_timeout_ms);

/* ---- Port lifecycle -------------------------------------------------------------------------- */

/* Opens the port's device exclusively and configures it: 4096-byte queues, both queues purged,
 * the read time-out 500 ms per byte plus read_timeout_ms, the write time-out 500 ms per byte plus
 * 1000 ms, and the stored line settings.
 * Returns 1 open; 0 the device could not be opened (missing or in use), or a set-up step failed,
 * in which case the port counts as open (IsOpened 1) until COM_Close; -1 the device refused the
 * line settings (the port is closed again); -99 the port was already open (nothing changes). */
SERLINK_API int32_t SERLINK_CALL COM_Open(int32_t port);

/* Stores new line settings for an open port and applies them at once (the traffic log flag is
 * left alone). Returns 1 applied; 0 the port is not open or a set-up step failed; -1 the device
 * refused the settings. The port stays open in every case. */
SERLINK_API int32_t SERLINK_CALL COM_Setting(int32_t port, int32_t baud_rate, int32_t data_bits,
                                             char parity, uint8_t stop_bits,
                                             int32_t read_timeout_ms);

/* Restores the device's saved time-outs, purges both queues and releases the device. Always 1;
 * on a port that is not open it does nothing. */
SERLINK_API uint8_t SERLINK_CALL COM_Close(int32_t port);

/* 1 while the port is open (also after a COM_Open that failed half-way), else 0. */
SERLINK_API uint8_t SERLINK_CALL IsOpened(int32_t port);

/* The device handle of an open port, for system calls of the caller's own; 0 when not open. */
SERLINK_API uint32_t SERLINK_CALL GetCommHandle(int32_t port);

#ifdef __cplusplus
}
#endif

#endif /* SERLINK_H */
