/*
 * Each CMOS access selects an offset through the bank's index port and then moves one byte through
 * its data port, so the two port operations must stay paired and in order.
 */
#include "bootmanager/cmos.h"

#include "platform/io.h"

UINT8 ReadCmosByte(CMOS_BANK Bank, UINT8 Offset) {
  if (Bank == CmosLowerBank) {
    IoWrite8(CMOS_LOWER_INDEX_PORT, Offset);
    return IoRead8(CMOS_LOWER_DATA_PORT);
  }
  IoWrite8(CMOS_UPPER_INDEX_PORT, Offset);
  return IoRead8(CMOS_UPPER_DATA_PORT);
}

static VOID WriteUpperByte(UINT8 Offset, UINT8 Value) {
  IoWrite8(CMOS_UPPER_INDEX_PORT, Offset);
  IoWrite8(CMOS_UPPER_DATA_PORT, Value);
}

VOID WriteCmosByte(UINT8 Offset, UINT8 Value) {
  WriteUpperByte(Offset, Value);
  if (Offset < CMOS_CHECKSUM_FIRST || Offset > CMOS_CHECKSUM_LAST) return;
  // Summed from the bytes read back after the write, so the new value counts; 78 bytes of at most
  // 255 total 19890, which fits 16 bits.
  UINT16 Sum = 0;
  for (UINT16 i = CMOS_CHECKSUM_FIRST; i <= CMOS_CHECKSUM_LAST; ++i) {
    Sum = static_cast<UINT16>(Sum + ReadCmosByte(CmosUpperBank, static_cast<UINT8>(i)));
  }
  WriteUpperByte(CMOS_CHECKSUM_HIGH, static_cast<UINT8>(Sum >> 8));
  WriteUpperByte(CMOS_CHECKSUM_LOW, static_cast<UINT8>(Sum));
}
