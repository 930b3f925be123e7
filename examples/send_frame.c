/* SPDX-License-Identifier: MIT */
/* send_frame: sends one frame on a serial port and waits until the peer acknowledges it.
 *
 *   send_frame [--bad-first] PORT [TEXT]
 *
 * PORT is the port number (1 = COM1); TEXT the frame's data, "HELLO" unless given. With
 * --bad-first the first transmission carries a damaged data byte, so the peer answers NAK and the
 * acknowledge exchange sends the good frame again.
 *
 * The frame (receive_frame.c reads the same one):
 *   0x02 (STX) | N (1 byte, 0-255) | N data bytes | CRC-32 of the 2 + N bytes before it,
 * the CRC in Make_CRC32Bin's form: 4 bytes, least significant first.
 *
 * Exit status 0 when the peer answered ACK (0x06), 1 when not, 2 for a usage error.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <serlink.h>

enum { STX = 0x02, ACK = 0x06, MAX_DATA = 255, CRC_SIZE = 4 };

static int usage(const char *program) {
  fprintf(stderr, "usage: %s [--bad-first] PORT [TEXT]   (PORT 1 = COM1, TEXT up to %d bytes)\n",
          program, MAX_DATA);
  return 2;
}

int main(int argc, char **argv) {
  int bad_first = 0;
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--bad-first") == 0) {
    bad_first = 1;
    ++arg;
  }
  if (arg >= argc || argc - arg > 2) return usage(argv[0]);
  char *end = NULL;
  const long number = strtol(argv[arg], &end, 10);
  if (end == argv[arg] || *end != '\0' || number < 1 || number > 200) return usage(argv[0]);
  const int32_t port = (int32_t)number;
  const char *text = arg + 1 < argc ? argv[arg + 1] : "HELLO";
  const size_t length = strlen(text);
  if (length > MAX_DATA) return usage(argv[0]);

  /* The CRC tables start empty: build them once, before any CRC call. */
  make_crc32_table();

  uint8_t frame[2 + MAX_DATA + CRC_SIZE];
  frame[0] = STX;
  frame[1] = (uint8_t)length;
  memcpy(frame + 2, text, length);
  Make_CRC32Bin(frame, (uint32_t)(2 + length)); /* appends the 4 check bytes */
  const uint32_t frame_length = (uint32_t)(2 + length + CRC_SIZE);

  /* Prepare and open: 115200 baud, 8 data bits, no parity, one stop bit. Each read may take
   * 1000 ms plus 500 ms per byte. */
  DCB_Clear(port);
  COM_Initialize(port, 115200, 8, 'N', 1, 1000);
  const int32_t opened = COM_Open(port);
  if (opened != 1) {
    fprintf(stderr, "COM%d: open failed (%d)\n", (int)port, (int)opened);
    if (IsOpened(port)) COM_Close(port); /* a set-up step failed: the device is still held */
    return 1;
  }

  COM_RxBuffer_Clear(port); /* a stale byte must not pass for the answer */

  uint8_t first[sizeof frame];
  memcpy(first, frame, frame_length);
  if (bad_first && length > 0) first[2] ^= 0x20; /* damage the first data byte */

  int status = 1;
  uint8_t reply[4]; /* ACK_Check clears 4 bytes */
  if (!COM_Write(port, first, frame_length)) {
    fprintf(stderr, "COM%d: write failed\n", (int)port);
  } else if (ACK_Check(port, frame, reply, frame_length)) {
    printf("COM%d: sent %u bytes, acknowledged\n", (int)port, (unsigned)frame_length);
    status = 0;
  } else {
    /* reply[0] is the last byte the exchange read, 0 when the last read got none. */
    fprintf(stderr, "COM%d: no acknowledge (last answer 0x%02X)\n", (int)port, reply[0]);
  }

  COM_Close(port);
  return status;
}
