/* SPDX-License-Identifier: MIT */
/* receive_frame: waits for frames on a serial port, checks their CRC and answers each one, logging
 * all traffic to the port's traffic log.
 *
 *   receive_frame PORT [FRAMES]
 *
 * PORT is the port number (1 = COM1). It ends after FRAMES good frames (1 unless given); a bad
 * frame is answered with NAK (0x15) and does not count. The frame is send_frame.c's:
 *   0x02 (STX) | N (1 byte) | N data bytes | CRC-32 (Make_CRC32Bin form) of the 2 + N bytes.
 *
 * The log is C:\RfDebug\CommDebugYYYYMMDD_NN.TXT; on Linux that is
 * $SERLINK_PREFIX/drive_c/RfDebug/ (the prefix defaults to ~/.serlink).
 *
 * Exit status 0 when all frames came, 1 when the port failed, 2 for a usage error.
 */
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <serlink.h>

enum { STX = 0x02, ACK = 0x06, NAK = 0x15, MAX_DATA = 255, CRC_SIZE = 4 };
enum { LOG_WRITE = 0, LOG_READ = 1, LOG_OK = 0, LOG_NG = 1 };

/* The library never logs by itself: the caller asks the port's switch and writes the entry. */
static void log_traffic(int32_t port, int32_t direction, int32_t status, const uint8_t *data,
                        int32_t length) {
  if (Get_DebugFlag(port) && DebugFileWrite(port, direction, status, data, length) != 0)
    fprintf(stderr, "COM%d: a traffic log line was not written whole\n", (int)port);
}

/* Answers ACK or NAK and logs the answer. */
static int answer(int32_t port, uint8_t reply) {
  const uint8_t written = COM_Write(port, &reply, 1);
  log_traffic(port, LOG_WRITE, written ? LOG_OK : LOG_NG, &reply, 1);
  return written;
}

static int usage(const char *program) {
  fprintf(stderr, "usage: %s PORT [FRAMES]   (PORT 1 = COM1)\n", program);
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) return usage(argv[0]);
  char *end = NULL;
  const long number = strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || number < 1 || number > 200) return usage(argv[0]);
  const int32_t port = (int32_t)number;
  long frames = 1;
  if (argc == 3) {
    frames = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || frames < 1) return usage(argv[0]);
  }

  make_crc32_table(); /* before the first CRC call */

  /* Prepare and open: 115200 baud, 8 data bits, no parity, one stop bit; each read may take
   * 1000 ms plus 500 ms per byte. COM_Initialize switches the log off, so switch it on after. */
  DCB_Clear(port);
  COM_Initialize(port, 115200, 8, 'N', 1, 1000);
  const int32_t opened = COM_Open(port);
  if (opened != 1) {
    fprintf(stderr, "COM%d: open failed (%d)\n", (int)port, (int)opened);
    if (IsOpened(port)) COM_Close(port); /* a set-up step failed: the device is still held */
    return 1;
  }
  DebugSetting(port, 1);
  printf("COM%d: waiting for frames\n", (int)port);
  fflush(stdout);

  uint8_t frame[2 + MAX_DATA + CRC_SIZE];
  long good = 0;
  int status = 0;
  while (good < frames) {
    /* Blocks until a byte is there; 0 when the device went away. */
    if (!WaitRxEvent(port)) {
      fprintf(stderr, "COM%d: the device went away\n", (int)port);
      status = 1;
      break;
    }
    if (!COM_Read(port, frame, 1)) continue;
    if (frame[0] != STX) { /* noise between frames */
      log_traffic(port, LOG_READ, LOG_NG, frame, 1);
      continue;
    }
    /* COM_Read is all or nothing: on a time-out it does not tell how many bytes came. */
    int whole = COM_Read(port, frame + 1, 1);
    const uint32_t length = frame[1];
    whole = whole && COM_Read(port, frame + 2, length + CRC_SIZE);
    const uint32_t received = whole ? 2 + length + CRC_SIZE : 2;
    const int valid = whole && Check_CRC32Bin(frame, 2 + length);
    log_traffic(port, LOG_READ, valid ? LOG_OK : LOG_NG, frame, (int32_t)received);

    if (!valid) {
      COM_RxBuffer_Clear(port); /* the rest of a broken frame; the sender waits for our answer */
      printf("COM%d: bad frame, NAK\n", (int)port);
      fflush(stdout);
      if (!answer(port, NAK)) {
        status = 1;
        break;
      }
      continue;
    }
    if (!answer(port, ACK)) {
      status = 1;
      break;
    }
    ++good;
    printf("COM%d: frame %ld, %u data bytes: ", (int)port, good, (unsigned)length);
    for (uint32_t i = 0; i < length; ++i) putchar(isprint(frame[2 + i]) ? frame[2 + i] : '.');
    putchar('\n');
    fflush(stdout);
  }

  COM_Close(port);
  return status;
}
