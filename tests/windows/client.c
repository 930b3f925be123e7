/* SPDX-License-Identifier: MIT */
/*
 * A C program that uses serlink.dll as its users do: through serlink.h and an import library,
 * calling every exported function. That it links at all shows that each declaration resolves;
 * its import table shows which names it binds to. Run, it checks a few results whose arguments
 * and values could not be mixed up unnoticed, on port 200, which has no device: the exit status
 * is the number of failed checks.
 *
 * No C library calls: the same source is also linked the way a Visual C++ program is, without any
 * runtime (entry point main).
 */
#include "serlink.h"

#define NO_DEVICE 200

static int failures;

static void check(int ok) {
  if (!ok) ++failures;
}

static int same(const uint8_t *a, const uint8_t *b, int n) {
  int i;
  for (i = 0; i < n; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

static void fill(uint8_t *a, const char *text, int n) {
  int i;
  for (i = 0; i < n; ++i) a[i] = (uint8_t)text[i];
}

int main(void) {
  static const uint8_t bcc1[] = {0x31, 0x00};
  static const uint8_t bcc2[] = {0x31, 0xDD, 0x00};
  static const uint8_t crc16[] = {0x31, 0xC3};
  static const uint8_t cad[] = {0x6E, 0x90};
  static const uint8_t crc32[] = {0x2D, 0xFD, 0x2D, 0x88};
  static const uint8_t crc32bin[] = {0x77, 0xD2, 0x02, 0xD2};
  static const uint8_t packed[] = {0x12, 0xAB};
  static const uint8_t ab[] = {0x41, 0x42, 0x00};
  static const uint8_t lsb[] = {0x04, 0x03, 0x02, 0x01, 0x00};
  static const uint8_t msb[] = {0x01, 0x02, 0x03, 0x04};
  static const uint8_t word[] = {0x01, 0x02, 0x03, 0x84};
  uint8_t frame[16];
  uint8_t out[8];
  uint8_t reply[4];
  char text[8];

  /* Port preparation and lifecycle, on a port without a device. */
  DCB_Clear(NO_DEVICE);
  COM_Initialize(NO_DEVICE, 9600, 8, 'N', 1, 300);
  check(COM_Open(NO_DEVICE) == 0);
  check(IsOpened(NO_DEVICE) == 0);
  check(GetCommHandle(NO_DEVICE) == 0);
  check(COM_Setting(NO_DEVICE, 19200, 7, 'E', 2, 100) == 0);
  check(COM_Close(NO_DEVICE) == 1);

  /* Transfers and queues on a port that is not open. */
  fill(frame, "PING", 4);
  check(COM_Write(NO_DEVICE, frame, 4) == 0);
  check(COM_Read(NO_DEVICE, out, 1) == 0);
  check(COM_RxBuffer_Clear(NO_DEVICE) == 0);
  check(COM_TxBuffer_Clear(NO_DEVICE) == 0);
  check(Get_RxBufferSize(NO_DEVICE) == 0);
  check(Get_TxBufferSize(NO_DEVICE) == 0);
  check(WaitRxEvent(NO_DEVICE) == 0);
  check(SetRxEvent(NO_DEVICE) == 0);
  reply[0] = reply[1] = reply[2] = reply[3] = 0xEE;
  check(ACK_Check(NO_DEVICE, frame, reply, 4) == 0);
  check(reply[0] == 0 && reply[3] == 0);

  /* Frame checks over "123456789". */
  make_crc_table();
  make_crc32_table();
  fill(frame, "123456789", 9);
  Make_1Byte_BCC(frame, 9);
  check(same(frame + 9, bcc1, 2) && Check_1Byte_BCC(frame, 9) == 1);
  Make_2Byte_BCC(frame, 9);
  check(same(frame + 9, bcc2, 3) && Check_2Byte_BCC(frame, 9) == 1);
  Make_CRC(frame, 9);
  check(same(frame + 9, crc16, 2) && Check_CRC(frame, 9) == 1);
  Make_CRC_CAD(frame, 9);
  check(same(frame + 9, cad, 2) && Check_CRC_CAD(frame, 9) == 1);
  Make_CRC32(frame, 9);
  check(same(frame + 9, crc32, 4) && Check_CRC32(frame, 9) == 1);
  Make_CRC32Bin(frame, 9);
  check(same(frame + 9, crc32bin, 4) && Check_CRC32Bin(frame, 9) == 1);
  frame[0] ^= 0x01;
  check(Check_CRC32Bin(frame, 9) == 0);

  /* Conversions: destination first, source second. */
  Ascii_To_Bcd(out, "12AB", 4);
  check(same(out, packed, 2));
  HexStr_To_Ascii(out, "4142", 4);
  check(same(out, ab, 3));
  Bcd_To_Ascii(text, packed, 2);
  check(same((const uint8_t *)text, (const uint8_t *)"12AB", 4));
  Ascii_To_HexStr(text, ab, 2);
  check(same((const uint8_t *)text, (const uint8_t *)"4142", 5));
  check(Byte_To_LongLSBMSB(word) == (int32_t)0x84030201u);
  check(Byte_To_LongMSBLSB(word) == 0x01020384);
  Long_To_ByteLSBMSB(0x01020304, out);
  check(same(out, lsb, 5));
  Long_To_ByteMSBLSB(0x01020304, out);
  check(same(out, msb, 4));

  /* The traffic log switch, and one entry in C:\RfDebug. */
  DebugSetting(NO_DEVICE, 1);
  check(Get_DebugFlag(NO_DEVICE) == 1);
  DebugSetting(NO_DEVICE, 2);
  check(Get_DebugFlag(NO_DEVICE) == 0);
  check(DebugFileWrite(NO_DEVICE, 0, 0, ab, 2) == 0);

  return failures;
}
