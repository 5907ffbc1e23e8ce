#include "bootmanager/bbs_table.h"

#include "platform/memory.h"

UINT16 BbsIndexOfOption(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->OptionalData == nullptr || Option->OptionalDataSize < sizeof(UINT16)) return 0;
  return ReadUnaligned16(Option->OptionalData);
}
