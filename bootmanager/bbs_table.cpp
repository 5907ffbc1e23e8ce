#include "bootmanager/bbs_table.h"

#include "bootmanager/platform_variables.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"

EFI_STATUS GetBbsTable(BBS_TABLE_VIEW *View) {
  if (View == nullptr) return EFI_INVALID_PARAMETER;
  return ReadBbsTable(LocateProtocolInterface<EFI_LEGACY_BIOS_PROTOCOL>(gEfiLegacyBiosProtocolGuid), View);
}

EFI_STATUS ReadBbsTable(EFI_LEGACY_BIOS_PROTOCOL *LegacyBios, BBS_TABLE_VIEW *View) {
  if (View == nullptr) return EFI_INVALID_PARAMETER;
  View->Entries = nullptr;
  View->Count = 0;
  View->LegacyBios = LegacyBios;
  if (View->LegacyBios == nullptr || View->LegacyBios->GetBbsInfo == nullptr) return EFI_UNSUPPORTED;
  UINT16 HddCount = 0, BbsCount = 0;
  HDD_INFO *HddInfo = nullptr;
  BBS_TABLE *Table = nullptr;
  const EFI_STATUS Status = View->LegacyBios->GetBbsInfo(View->LegacyBios, &HddCount, &HddInfo, &BbsCount, &Table);
  if (EFI_ERROR(Status)) return Status;
  if (Table == nullptr) BbsCount = 0;
  View->Entries = Table;
  View->Count = BbsCount > BBS_TABLE_MAX_ENTRIES ? BBS_TABLE_MAX_ENTRIES : BbsCount;
  return EFI_SUCCESS;
}

BOOLEAN LegacyOptionBbsIndex(const BOOT_LOAD_OPTION *Option, UINT16 *Index) {
  if (Option == nullptr || Index == nullptr || Option->OptionalData == nullptr || Option->OptionalDataSize < sizeof(UINT16))
    return FALSE;
  *Index = ReadUnaligned16(Option->OptionalData);
  return TRUE;
}

BOOLEAN MatchesBbsEntry(const BBS_TABLE_VIEW *BbsTable, UINT16 BbsIndex, const BOOT_DEVICE *Device, UINT8 *Class) {
  if (BbsTable == nullptr || BbsTable->Entries == nullptr || Device == nullptr || Class == nullptr) return FALSE;
  if (BbsIndex >= BbsTable->Count || BbsIndex >= BBS_TABLE_MAX_ENTRIES) return FALSE;
  const BBS_TABLE &Entry = BbsTable->Entries[BbsIndex];
  const UINT16 Type = Entry.DeviceType;
  if (Type == BBS_TYPE_NONE || Type == BBS_TYPE_UNKNOWN) return FALSE;
  if (Type == BBS_HARDDISK) *Class = DEVICE_CLASS_FIXED_BLOCK;
  if (Type == BBS_CDROM || Type == BBS_EMBED_NETWORK) *Class = DEVICE_CLASS_REMOVABLE_BLOCK;
  if ((Device->DeviceClass & *Class) != *Class) return FALSE;
  if (!BbsIndexInRange(BbsIndex, LEGACY_BBS_INDEX_MATCH_DISK_FIRST, LEGACY_BBS_INDEX_MATCH_DISK_LAST)) {
    return IsPciLocatedBbsIndex(BbsIndex);
  }

  UINT32 EntryPort = 0;
  if (BbsEntrySataPort(Entry, &EntryPort)) {
    const SATA_DEVICE_PATH *Sata = nullptr;
    if (!FindSataNode(Device->DevicePath, &Sata) || Sata == nullptr) return FALSE;
    const UINT16 Port = ReadUnaligned16(&Sata->HBAPortNumber);
    return Port == static_cast<UINT16>(EntryPort) ? TRUE : FALSE;
  }
  if (IsNvmeBbsEntry(Entry)) {
    return PathHasNode(Device->DevicePath, DEVICE_PATH_MAX_SIZE, MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP);
  }
  return PathHasNode(Device->DevicePath, DEVICE_PATH_MAX_SIZE, MESSAGING_DEVICE_PATH, MSG_ATAPI_DP);
}
