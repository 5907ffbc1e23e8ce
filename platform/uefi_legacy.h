// Compatibility support module (CSM) definitions: the legacy BIOS protocol, the BBS table and the
// HDD information it hands out, and the PCI root bridge I/O protocol GUID (whose handles are
// connected before the BBS table is read).
//
// The legacy BIOS protocol is a table of twelve operations in a fixed order; this system calls
// CheckPciRom (slot 2), LegacyBoot (slot 4) and GetBbsInfo (slot 6). The other slots are declared
// with their real signatures so that a table built by the platform lines up.
#pragma once

#include "platform/device_path.h"
#include "platform/uefi_base.h"

inline constexpr EFI_GUID gEfiLegacyBiosProtocolGuid = {
    0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};
inline constexpr EFI_GUID gEfiPciRootBridgeIoProtocolGuid = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// ---- BBS table ---------------------------------------------------------------------
// Boot priorities.
inline constexpr UINT16 BBS_DO_NOT_BOOT_FROM = 0xFFFC;
inline constexpr UINT16 BBS_LOWEST_PRIORITY = 0xFFFD;
inline constexpr UINT16 BBS_UNPRIORITIZED_ENTRY = 0xFFFE;
inline constexpr UINT16 BBS_IGNORE_ENTRY = 0xFFFF;

// Device types.
inline constexpr UINT16 BBS_FLOPPY = 0x01;
inline constexpr UINT16 BBS_HARDDISK = 0x02;
inline constexpr UINT16 BBS_CDROM = 0x03;
inline constexpr UINT16 BBS_PCMCIA = 0x04;
inline constexpr UINT16 BBS_USB = 0x05;
inline constexpr UINT16 BBS_EMBED_NETWORK = 0x06;
inline constexpr UINT16 BBS_BEV_DEVICE = 0x80;
inline constexpr UINT16 BBS_UNKNOWN = 0xFF;

#pragma pack(push, 1)
// One entry of the CSM's BBS table. The status flags are a 16-bit bit field in the CSM
// definition; this system only copies them, so they are kept as one word.
struct BBS_TABLE {
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  UINT16 StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
};

// Identify data of one ATA/ATAPI device (256 words).
struct ATAPI_IDENTIFY {
  UINT16 Raw[256];
};

// One legacy IDE channel as the CSM describes it.
struct HDD_INFO {
  UINT16 Status;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT16 CommandBaseAddress;
  UINT16 ControlBaseAddress;
  UINT16 BusMasterAddress;
  UINT8 HddIrq;
  ATAPI_IDENTIFY IdentifyDrive[2];
};
#pragma pack(pop)

static_assert(sizeof(BBS_TABLE) == 69, "BBS_TABLE is 69 bytes, packed");
static_assert(offsetof(BBS_TABLE, BootPriority) == 0);
static_assert(offsetof(BBS_TABLE, Bus) == 2);
static_assert(offsetof(BBS_TABLE, Device) == 6);
static_assert(offsetof(BBS_TABLE, Function) == 10);
static_assert(offsetof(BBS_TABLE, Class) == 14);
static_assert(offsetof(BBS_TABLE, SubClass) == 15);
static_assert(offsetof(BBS_TABLE, MfgStringOffset) == 16);
static_assert(offsetof(BBS_TABLE, MfgStringSegment) == 18);
static_assert(offsetof(BBS_TABLE, DeviceType) == 20);
static_assert(offsetof(BBS_TABLE, StatusFlags) == 22);
static_assert(offsetof(BBS_TABLE, BootHandlerOffset) == 24);
static_assert(offsetof(BBS_TABLE, DescStringOffset) == 28);
static_assert(offsetof(BBS_TABLE, DescStringSegment) == 30);
static_assert(offsetof(BBS_TABLE, AssignedDriveNumber) == 52);
static_assert(offsetof(BBS_TABLE, IBV1) == 61);
static_assert(offsetof(BBS_TABLE, IBV2) == 65);
static_assert(sizeof(ATAPI_IDENTIFY) == 512);
static_assert(sizeof(HDD_INFO) == 1045, "HDD_INFO is packed");
static_assert(offsetof(HDD_INFO, HddIrq) == 20);
static_assert(offsetof(HDD_INFO, IdentifyDrive) == 21);

// ---- Legacy BIOS protocol ---------------------------------------------------------------
// The real-mode register image of Int86/FarCall86; this system never calls them.
union EFI_IA32_REGISTER_SET;
// Attributes of BootUnconventionalDevice (an 8-bit bit field).
typedef UINT8 UDC_ATTRIBUTES;

struct EFI_LEGACY_BIOS_PROTOCOL;
struct EFI_LEGACY_BIOS_PROTOCOL {
  BOOLEAN(EFIAPI *Int86)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt, EFI_IA32_REGISTER_SET *Regs);
  BOOLEAN(EFIAPI *FarCall86)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset,
                             EFI_IA32_REGISTER_SET *Regs, VOID *Stack, UINTN StackSize);
  EFI_STATUS(EFIAPI *CheckPciRom)(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                  UINTN *RomSize, UINTN *Flags);
  EFI_STATUS(EFIAPI *InstallPciRom)(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                    UINTN *Flags, UINT8 *DiskStart, UINT8 *DiskEnd, VOID **RomShadowAddress,
                                    UINT32 *ShadowedRomSize);
  EFI_STATUS(EFIAPI *LegacyBoot)(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                 UINT32 LoadOptionsSize, VOID *LoadOptions);
  EFI_STATUS(EFIAPI *UpdateKeyboardLedStatus)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 Leds);
  EFI_STATUS(EFIAPI *GetBbsInfo)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo,
                                 UINT16 *BbsCount, BBS_TABLE **BbsTable);
  EFI_STATUS(EFIAPI *ShadowAllLegacyOproms)(EFI_LEGACY_BIOS_PROTOCOL *This);
  EFI_STATUS(EFIAPI *PrepareToBootEfi)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *BbsCount, BBS_TABLE **BbsTable);
  EFI_STATUS(EFIAPI *GetLegacyRegion)(EFI_LEGACY_BIOS_PROTOCOL *This, UINTN LegacyMemorySize, UINTN Region,
                                      UINTN Alignment, VOID **LegacyMemoryAddress);
  EFI_STATUS(EFIAPI *CopyLegacyRegion)(EFI_LEGACY_BIOS_PROTOCOL *This, UINTN LegacyMemorySize,
                                       VOID *LegacyMemoryAddress, VOID *LegacyMemorySourceAddress);
  EFI_STATUS(EFIAPI *BootUnconventionalDevice)(EFI_LEGACY_BIOS_PROTOCOL *This, UDC_ATTRIBUTES Attributes,
                                               UINTN BbsEntry, VOID *BeerData, VOID *ServiceAreaData);
};
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, CheckPciRom) == 2 * 8, "CheckPciRom is slot 2");
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, LegacyBoot) == 4 * 8, "LegacyBoot is slot 4");
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, GetBbsInfo) == 6 * 8, "GetBbsInfo is slot 6");
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 12 * 8, "twelve operations");

// ---- Legacy region 2 protocol (PI) -------------------------------------------------------
// Controls the shadow RAM of the legacy BIOS image (0xC0000-0xFFFFF): UnLock makes a range
// writable, Lock read-only again. GetInfo's descriptors are declared opaque: this system never
// calls it.
inline constexpr EFI_GUID gEfiLegacyRegion2ProtocolGuid = {
    0x70101EAF, 0x0085, 0x440C, {0xB3, 0x56, 0x8E, 0xE3, 0x6F, 0xEF, 0x24, 0xF0}};

struct EFI_LEGACY_REGION_DESCRIPTOR;
struct EFI_LEGACY_REGION2_PROTOCOL;
struct EFI_LEGACY_REGION2_PROTOCOL {
  EFI_STATUS(EFIAPI *Decode)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity,
                             BOOLEAN *On);
  EFI_STATUS(EFIAPI *Lock)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity);
  EFI_STATUS(EFIAPI *BootLock)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length,
                               UINT32 *Granularity);
  EFI_STATUS(EFIAPI *UnLock)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity);
  EFI_STATUS(EFIAPI *GetInfo)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 *DescriptorCount,
                              EFI_LEGACY_REGION_DESCRIPTOR **Descriptor);
};
static_assert(offsetof(EFI_LEGACY_REGION2_PROTOCOL, Lock) == 1 * 8, "Lock is slot 1");
static_assert(offsetof(EFI_LEGACY_REGION2_PROTOCOL, UnLock) == 3 * 8, "UnLock is slot 3");
