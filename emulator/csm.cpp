// The emulated CSM: low-memory image, BBS table, EFI_LEGACY_BIOS_PROTOCOL, and El Torito media.
#include "emulator/csm.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "emulator/machine_file.h"
#include "emulator/machine_keys.h"
#include "platform/device_path.h"
#include "platform/guids.h"

namespace emu {

// ---- The protocol instance -----------------------------------------------------------------------

struct CsmEmulation::Instance {
  EFI_LEGACY_BIOS_PROTOCOL Proto;  // first member: the table drivers call
  // Back pointer set once by the constructor. CsmEmulation cannot be copied, so the address stays
  // valid for as long as this instance exists.
  CsmEmulation *Owner;
};
// OwnerOf casts a table pointer straight to the instance around it. The language allows that only
// while the struct is standard layout and Proto is its first member.
static_assert(std::is_standard_layout_v<CsmEmulation::Instance>, "the protocol table starts the instance");

struct CsmEmulation::RegionInstance {
  EFI_LEGACY_REGION2_PROTOCOL Proto;  // first member: the table drivers call
  CsmEmulation *Owner;
};
static_assert(std::is_standard_layout_v<CsmEmulation::RegionInstance>, "the protocol table starts the instance");

namespace {

// This must point at the Proto inside an Instance. For a copy of the table stored elsewhere, Owner
// would be read from whatever bytes follow that copy. A null This gives null, which the thunks
// below turn into EFI_INVALID_PARAMETER.
CsmEmulation *OwnerOf(EFI_LEGACY_BIOS_PROTOCOL *This) {
  return This != nullptr ? reinterpret_cast<CsmEmulation::Instance *>(This)->Owner : nullptr;
}

// No real-mode code is run: this call and the far call below return FALSE and leave the caller's
// register set as it was.
BOOLEAN EFIAPI CsmInt86(EFI_LEGACY_BIOS_PROTOCOL *, UINT8, EFI_IA32_REGISTER_SET *) { return FALSE; }
BOOLEAN EFIAPI CsmFarCall86(EFI_LEGACY_BIOS_PROTOCOL *, UINT16, UINT16, EFI_IA32_REGISTER_SET *, VOID *, UINTN) {
  return FALSE;
}
EFI_STATUS EFIAPI CsmCheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage, UINTN *RomSize,
                                 UINTN *Flags) {
  CsmEmulation *C = OwnerOf(This);
  return C != nullptr ? C->CheckPciRom(PciHandle, RomImage, RomSize, Flags) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI CsmInstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE, VOID **, UINTN *, UINT8 *, UINT8 *, VOID **,
                                   UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CsmLegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption, UINT32 LoadOptionsSize,
                                VOID *LoadOptions) {
  CsmEmulation *C = OwnerOf(This);
  return C != nullptr ? C->LegacyBoot(BootOption, LoadOptionsSize, LoadOptions) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI CsmUpdateKeyboardLedStatus(EFI_LEGACY_BIOS_PROTOCOL *, UINT8) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI CsmGetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo, UINT16 *BbsCount,
                                BBS_TABLE **BbsTable) {
  CsmEmulation *C = OwnerOf(This);
  return C != nullptr ? C->GetBbsInfo(HddCount, HddInfo, BbsCount, BbsTable) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI CsmShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL *) { return EFI_SUCCESS; }
// Shares GetBbsInfo, so each call with a valid This also raises the GetBbsInfoCalls counter and
// gets the same live table. The disk outputs exist only to satisfy its null checks and are thrown
// away.
EFI_STATUS EFIAPI CsmPrepareToBootEfi(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *BbsCount, BBS_TABLE **BbsTable) {
  UINT16 Hdd = 0;
  HDD_INFO *Info = nullptr;
  CsmEmulation *C = OwnerOf(This);
  return C != nullptr ? C->GetBbsInfo(&Hdd, &Info, BbsCount, BbsTable) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI CsmGetLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *, UINTN, UINTN, UINTN, VOID **) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS EFIAPI CsmCopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *, UINTN, VOID *, VOID *) { return EFI_ACCESS_DENIED; }
EFI_STATUS EFIAPI CsmBootUnconventionalDevice(EFI_LEGACY_BIOS_PROTOCOL *, UDC_ATTRIBUTES, UINTN, VOID *, VOID *) {
  return EFI_UNSUPPORTED;
}

// Same cast as OwnerOf, for the region table. The two are not interchangeable, because each
// protocol has its own instance type.
CsmEmulation *RegionOwner(EFI_LEGACY_REGION2_PROTOCOL *This) {
  return This != nullptr ? reinterpret_cast<CsmEmulation::RegionInstance *>(This)->Owner : nullptr;
}
EFI_STATUS EFIAPI RegionDecode(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity,
                               BOOLEAN *On) {
  CsmEmulation *C = RegionOwner(This);
  // A null On is refused here, before RegionOperation runs, so such a call leaves no entry in the
  // region call log.
  if (C == nullptr || On == nullptr) return EFI_INVALID_PARAMETER;
  return C->RegionOperation("Decode", Start, Length, Granularity);
}
EFI_STATUS EFIAPI RegionLock(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity) {
  CsmEmulation *C = RegionOwner(This);
  return C != nullptr ? C->RegionOperation("Lock", Start, Length, Granularity) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI RegionBootLock(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity) {
  CsmEmulation *C = RegionOwner(This);
  return C != nullptr ? C->RegionOperation("BootLock", Start, Length, Granularity) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI RegionUnLock(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity) {
  CsmEmulation *C = RegionOwner(This);
  return C != nullptr ? C->RegionOperation("UnLock", Start, Length, Granularity) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI RegionGetInfo(EFI_LEGACY_REGION2_PROTOCOL *, UINT32 *, EFI_LEGACY_REGION_DESCRIPTOR **) {
  return EFI_UNSUPPORTED;
}

// Size of a device path handed in by a driver, walked within 64 KiB; 0 when it is malformed.
size_t HostPathSize(const uint8_t *P) {
  size_t At = 0;
  // Each node starts with a 4-byte header: type, subtype and a little-endian length that includes
  // the header. Bytes 0C 00 mean a 12-byte node; followed by a 4-byte end node the result is 16.
  while (At + 4 <= 0x10000) {
    const size_t Length = P[At + 2] | (P[At + 3] << 8);
    // A length below 4 cannot cover its own header, and a length of 0 would keep the walk on the
    // same node forever.
    if (Length < 4 || At + Length > 0x10000) return 0;
    // The returned size includes the end node. An end-of-instance node has another subtype, so it
    // is stepped over and multi-instance paths are measured whole.
    if (P[At] == END_DEVICE_PATH_TYPE && P[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return At + Length;
    At += Length;
  }
  return 0;
}

// Writes the bytes one at a time, low byte first, so the layout does not depend on host byte order
// and P needs no alignment. 0x1234 is stored as 34 12.
void Put16(uint8_t *P, uint16_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
}
void Put32(uint8_t *P, uint32_t V) {
  for (int i = 0; i < 4; ++i) P[i] = static_cast<uint8_t>(V >> (8 * i));
}

}  // namespace

// ---- CsmEmulation ---------------------------------------------------------------------------------

CsmEmulation &Machine::Csm() {
  // Created on first use and then kept by the machine, which is why a description set before a
  // boot is still there when Install runs.
  if (!Csm_) Csm_ = std::make_shared<CsmEmulation>(*this);
  return *Csm_;
}

void InstallCsm(Machine &M) { M.Csm().Install(); }

CsmEmulation::CsmEmulation(Machine &M) : M_(M), Instance_(std::make_unique<Instance>()) {
  // The initialisers are positional, so their order must match the member order of
  // EFI_LEGACY_BIOS_PROTOCOL. Swapping two entries with the same signature would still compile.
  Instance_->Proto = {CsmInt86,
                      CsmFarCall86,
                      CsmCheckPciRom,
                      CsmInstallPciRom,
                      CsmLegacyBoot,
                      CsmUpdateKeyboardLedStatus,
                      CsmGetBbsInfo,
                      CsmShadowAllLegacyOproms,
                      CsmPrepareToBootEfi,
                      CsmGetLegacyRegion,
                      CsmCopyLegacyRegion,
                      CsmBootUnconventionalDevice};
  Instance_->Owner = this;
  Machine::RegisterProtocolName(gEfiLegacyBiosProtocolGuid, "EFI_LEGACY_BIOS_PROTOCOL");
  Region_ = std::make_unique<RegionInstance>();
  Region_->Proto = {RegionDecode, RegionLock, RegionBootLock, RegionUnLock, RegionGetInfo};
  Region_->Owner = this;
  Machine::RegisterProtocolName(gEfiLegacyRegion2ProtocolGuid, "EFI_LEGACY_REGION2_PROTOCOL");
}

// Defined here because Instance and RegionInstance are only forward declared in the header, and
// unique_ptr needs the complete types to delete them.
CsmEmulation::~CsmEmulation() = default;

EFI_LEGACY_BIOS_PROTOCOL *CsmEmulation::Protocol() { return &Instance_->Proto; }

BBS_TABLE *CsmEmulation::Table() {
  // The result points into Low_, so writes through it change the image itself. It is null until
  // Install has run for the first time.
  return Low_.empty() ? nullptr : reinterpret_cast<BBS_TABLE *>(Low_.data() + kCsmBbsTableLinear);
}

std::vector<uint16_t> CsmEmulation::Priorities() const {
  std::vector<uint16_t> P;
  if (Low_.empty()) return P;
  // Relies on BootPriority being the first two bytes of each BBS_TABLE entry, stored low byte
  // first: FE FF reads as 0xFFFE. The result is a copy, so later writes by a driver do not alter
  // it.
  for (uint16_t i = 0; i < Count_; ++i)
    P.push_back(static_cast<uint16_t>(Low_[kCsmBbsTableLinear + i * sizeof(BBS_TABLE)] |
                                      (Low_[kCsmBbsTableLinear + i * sizeof(BBS_TABLE) + 1] << 8)));
  return P;
}

void CsmEmulation::Install() {
  // All records of the previous layout go first, so after Install the counters and call lists
  // describe only what happened since. Desc_ is left alone, as it is the input for every layout.
  Calls_.clear();
  CheckedRoms_.clear();
  GetBbsInfoCalls_ = 0;
  // Done even when no CSM is present, since the legacy region protocol can be offered without one
  // and also works on this image.
  Low_.assign(kCsmLowMemorySize, 0);
  Count_ = 0;
  Installed_ = false;
  // Must come before the return below, so that the region protocol does not depend on
  // Desc_.Present.
  InstallLegacyRegion();
  if (!Desc_.Present) return;

  uint16_t Count = 0;
  // Indexes may have gaps: entries 0 and 3 give a count of 4, and slots 1 and 2 keep the ignore
  // priority set below. No entries give 0.
  for (const BbsEntryDesc &E : Desc_.Bbs) Count = std::max<uint16_t>(Count, static_cast<uint16_t>(E.Index + 1));
  // An explicit count wins in both directions. A larger one adds ignored slots at the end; a
  // smaller one makes the loop below skip described entries with an index at or above it.
  if (Desc_.Count) Count = *Desc_.Count;
  // The table may not run into the string area.
  const size_t MaxEntries = (kCsmStringSegment * 16u - kCsmBbsTableLinear) / sizeof(BBS_TABLE);
  if (Count > MaxEntries) Count = static_cast<uint16_t>(MaxEntries);
  Count_ = Count;

  // Entries nobody described are ignored by every reader.
  for (uint16_t i = 0; i < Count_; ++i) Table()[i].BootPriority = BBS_IGNORE_ENTRY;

  // Linear address of the next free string byte. Strings are packed back to back: with "ZQ" first,
  // it occupies E000:0000 to E000:0002 with its terminator, and the next string starts at
  // E000:0003.
  uint32_t StringAt = kCsmStringSegment * 16u;
  auto PlaceString = [&](const std::string &S, uint16_t *Segment, uint16_t *Offset) {
    const uint32_t Linear = StringAt;
    // A string that would run past the end of the image is not placed at all. Segment and Offset
    // then keep the caller's 0000:0000, and a shorter string later may still fit.
    if (Linear + S.size() + 1 > kCsmLowMemorySize) return;
    std::memcpy(Low_.data() + Linear, S.data(), S.size());
    Low_[Linear + S.size()] = 0;
    StringAt += static_cast<uint32_t>(S.size() + 1);
    *Segment = kCsmStringSegment;
    *Offset = static_cast<uint16_t>(Linear - kCsmStringSegment * 16u);
  };
  for (const BbsEntryDesc &E : Desc_.Bbs) {
    // Keeps the write inside the counted table, because Count_ can be lower than the highest
    // described index after the override or the limit above.
    if (E.Index >= Count_) continue;
    BBS_TABLE &T = Table()[E.Index];
    // Clears the ignore priority and the fields that have no counterpart in the description before
    // the described values are stored.
    std::memset(&T, 0, sizeof T);
    T.BootPriority = E.Priority;
    T.Bus = E.Bus;
    T.Device = E.Device;
    T.Function = E.Function;
    T.Class = E.Class;
    T.SubClass = E.SubClass;
    T.DeviceType = E.DeviceType;
    T.StatusFlags = E.Status;
    T.IBV1 = E.Ibv1;
    T.IBV2 = E.Ibv2;
    uint16_t Segment = 0, Offset = 0;
    if (E.Manufacturer) PlaceString(*E.Manufacturer, &Segment, &Offset);
    // A raw address replaces the pointer to the placed string, but a string given as well is still
    // written and uses up string space. 0xF000FFF0 splits into segment F000 and offset FFF0.
    if (E.ManufacturerAddress) {
      Segment = static_cast<uint16_t>(*E.ManufacturerAddress >> 16);
      Offset = static_cast<uint16_t>(*E.ManufacturerAddress);
    }
    T.MfgStringSegment = Segment;
    T.MfgStringOffset = Offset;
    // Without this reset, an entry that has a manufacturer but no description would reuse the
    // manufacturer's pointer as its description.
    Segment = Offset = 0;
    if (E.Description) PlaceString(*E.Description, &Segment, &Offset);
    if (E.DescriptionAddress) {
      Segment = static_cast<uint16_t>(*E.DescriptionAddress >> 16);
      Offset = static_cast<uint16_t>(*E.DescriptionAddress);
    }
    T.DescStringSegment = Segment;
    T.DescStringOffset = Offset;
  }
  // An option ROM header where CheckPciRom points.
  Low_[kCsmOptionRomLinear] = 0x55;
  Low_[kCsmOptionRomLinear + 1] = 0xAA;
  Low_[kCsmOptionRomLinear + 2] = 1;  // 512 bytes
  // Comes after the table, strings and ROM header so that these bytes can overwrite any of them,
  // including single fields of a finished table entry.
  for (const LowMemoryBytes &R : Desc_.LowMemory) {
    // Bytes past the end of the image are dropped. The machine-file parser already rejects such
    // ranges, but a description built in C++ reaches this loop unchecked.
    for (size_t i = 0; i < R.Data.size() && R.Linear + i < Low_.size(); ++i) Low_[R.Linear + i] = R.Data[i];
  }

  // Without a running boot there are no boot services to install into. The image is ready, but
  // Installed_ stays false.
  if (!M_.Booted()) return;
  VOID *Found = nullptr;
  // On a second Install in the same boot our own interface is already registered, and installing
  // it again would duplicate it. Comparing the pointer tells it apart from another provider of the
  // same GUID.
  if (!EFI_ERROR(M_.BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Found)) &&
      Found == &Instance_->Proto) {
    Installed_ = true;
    return;
  }
  M_.InstallProtocol(gEfiLegacyBiosProtocolGuid, &Instance_->Proto);
  Installed_ = true;
}

void CsmEmulation::InstallLegacyRegion() {
  // Reset before the early return, so a boot without the region reports no calls and no marker
  // from an earlier one.
  RegionCalls_.clear();
  RegionInstalled_ = false;
  if (!Desc_.LegacyRegion || !M_.Booted()) return;
  VOID *Found = nullptr;
  // Installs unless the located interface is already this object's, which makes a repeated Install
  // in one boot harmless, as for the BIOS protocol.
  if (EFI_ERROR(M_.BootServices()->LocateProtocol(&gEfiLegacyRegion2ProtocolGuid, nullptr, &Found)) ||
      Found != &Region_->Proto)
    M_.InstallProtocol(gEfiLegacyRegion2ProtocolGuid, &Region_->Proto);
  RegionInstalled_ = true;
}

EFI_STATUS CsmEmulation::RegionOperation(const char *Operation, UINT32 Start, UINT32 Length, UINT32 *Granularity) {
  // Recorded before the range check, so refused requests show up in the log too. The operations
  // differ only in this name: none of them changes the image or stops writes to it.
  RegionCalls_.push_back({Operation, Start, Length});
  // The shadowed legacy BIOS region is 0xC0000-0xFFFFF, in 16 KiB blocks.
  if (Length == 0 || Start < 0xC0000 || uint64_t(Start) + Length > 0x100000) return EFI_INVALID_PARAMETER;
  // Written only for an accepted range. Start 0xF0000 with length 0x10000 ends exactly at 0x100000
  // and passes; one byte more is refused. The sum is taken in 64 bits so that a large Start cannot
  // wrap around to a small end.
  if (Granularity != nullptr) *Granularity = 0x4000;
  return EFI_SUCCESS;
}

std::optional<RecoveryMarkerBytes> CsmEmulation::RecoveryMarker() const {
  // The marker's last byte is at 0xF807E, so the image must hold at least 0xF807F bytes for the
  // reads below.
  if (!RegionInstalled_ || Low_.size() < 0xF807F) return std::nullopt;
  RecoveryMarkerBytes R;
  R.Armed = Low_[0xF807A];
  // Assembles the LBA from its lowest byte up: 00 08 00 00 gives 0x800, or block 2048. It relies
  // on R.Lba starting at 0.
  for (int i = 0; i < 4; ++i) R.Lba |= uint32_t(Low_[0xF807B + i]) << (8 * i);
  return R;
}

uint8_t *CsmEmulation::LowMemoryForDrivers(size_t *Size) {
  // Either protocol is enough to expose the image. Size is not written on failure, so callers must
  // set it themselves beforehand.
  if ((!Installed_ && !RegionInstalled_) || Low_.empty()) return nullptr;
  *Size = Low_.size();
  return Low_.data();
}

EFI_STATUS CsmEmulation::GetBbsInfo(UINT16 *HddCount, HDD_INFO **HddInfo, UINT16 *BbsCount, BBS_TABLE **BbsTable) {
  // Counts every call, including those refused for a null argument. All four outputs are required,
  // and none is written unless all are present.
  ++GetBbsInfoCalls_;
  if (HddCount == nullptr || HddInfo == nullptr || BbsCount == nullptr || BbsTable == nullptr) return EFI_INVALID_PARAMETER;
  *HddCount = 0;
  *HddInfo = reinterpret_cast<HDD_INFO *>(Low_.data() + kCsmHddInfoLinear);
  *BbsCount = Count_;
  *BbsTable = Table();
  if (M_.TraceOn()) M_.Trace("LegacyBios.GetBbsInfo() = Success (%u entries)", Count_);
  return EFI_SUCCESS;
}

EFI_STATUS CsmEmulation::CheckPciRom(EFI_HANDLE PciHandle, VOID **RomImage, UINTN *RomSize, UINTN *Flags) {
  // Logs the handle before it is looked up, so the list also holds null handles and devices
  // without a ROM.
  CheckedRoms_.push_back(PciHandle);
  bool HasRom = false;
  // Ids are resolved to handles at each call instead of once in Install, so the answer follows the
  // current device handles. The null test keeps a null PciHandle from matching an id that has no
  // handle.
  for (const std::string &Id : Desc_.PciRoms) HasRom = HasRom || (PciHandle != nullptr && M_.Devices().Handle(Id) == PciHandle);
  // Written on failure as well: a caller that gets EFI_UNSUPPORTED still sees 0 here. The image
  // and size are written only on success.
  if (Flags != nullptr) *Flags = HasRom ? 2 : 0;  // 2: a valid legacy ROM
  if (!HasRom) return EFI_UNSUPPORTED;
  if (RomImage != nullptr) *RomImage = Low_.data() + kCsmOptionRomLinear;
  // Agrees with the size byte of 1 in the ROM header, which counts 512-byte units. All listed
  // devices share that one header.
  if (RomSize != nullptr) *RomSize = 512;
  return EFI_SUCCESS;
}

EFI_STATUS CsmEmulation::LegacyBoot(BBS_BBS_DEVICE_PATH *BootOption, UINT32 LoadOptionsSize, VOID *LoadOptions) {
  if (BootOption == nullptr) return EFI_INVALID_PARAMETER;
  LegacyBootCall Call;
  const uint8_t *P = reinterpret_cast<const uint8_t *>(BootOption);
  const size_t Size = HostPathSize(P);
  // Nothing is added to the boot records or the call list for a path that cannot be measured; the
  // machine's fault log is the only trace.
  if (Size == 0) {
    M_.RecordFault("LegacyBoot with a malformed device path");
    return EFI_INVALID_PARAMETER;
  }
  // Takes a copy, since the caller may free or reuse its path once this function has returned.
  Call.Path.assign(P, P + Size);
  // A size without a pointer, or a pointer with size 0, counts as no option data and leaves
  // Call.Data empty.
  if (LoadOptionsSize != 0 && LoadOptions != nullptr) {
    const uint8_t *D = static_cast<const uint8_t *>(LoadOptions);
    Call.Data.assign(D, D + LoadOptionsSize);
  }
  Call.Priorities = Priorities();
  // The boot attempt as the boot's records show it: the path, the option data, BootCurrent.
  BootAttemptRecord Attempt;
  Attempt.Kind = "legacy";
  Attempt.FilePath = Call.Path;
  Attempt.LoadOptions = Call.Data;
  // BootCurrent is a 16-bit little-endian variable. If it is missing or has another size, the
  // attempt is recorded without it and not with a guessed number.
  if (const StoredVariable *Current = M_.Variables().Find(u"BootCurrent", gEfiGlobalVariableGuid);
      Current != nullptr && Current->Data.size() == 2) {
    Attempt.HasBootCurrent = true;
    Attempt.BootCurrent = static_cast<uint16_t>(Current->Data[0] | (Current->Data[1] << 8));
  }
  Attempt.Status = Desc_.LegacyBootStatus;
  // Attempt holds its own copies of the path and data, so moving it away leaves Call complete for
  // the list below.
  M_.Records().AddBootAttempt(std::move(Attempt));
  Calls_.push_back(std::move(Call));
  if (M_.TraceOn()) M_.Trace("LegacyBios.LegacyBoot() = %s", StatusToString(Desc_.LegacyBootStatus).c_str());
  // Control comes back to the caller even when the configured status is EFI_SUCCESS, because no
  // legacy system is actually started.
  return Desc_.LegacyBootStatus;
}

EFI_STATUS EFIAPI EmulatedGetLegacyMemory(VOID **Base, UINTN *Size) {
  if (Base == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Base = nullptr;
  *Size = 0;
  // The outputs are already cleared here, so every failure below leaves a null base and a zero
  // size. The function has no This argument and can find its image only through the current
  // machine.
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_UNSUPPORTED;
  size_t Bytes = 0;
  // Csm() creates the emulation if nobody has used it yet. Its image is then empty, and the result
  // is null just as for a boot without either protocol.
  uint8_t *Image = M->Csm().LowMemoryForDrivers(&Bytes);
  if (Image == nullptr) return EFI_UNSUPPORTED;
  *Base = Image;
  *Size = Bytes;
  return EFI_SUCCESS;
}

// ---- El Torito ------------------------------------------------------------------------------------

std::vector<RawBytes> BuildElToritoMedium(const ElToritoDesc &D) {
  constexpr size_t kBlock = 2048;
  std::vector<RawBytes> Out;
  // Builds the part that all three volume descriptors share: type, "CD001" and version 1 in an
  // otherwise zeroed block. The callers add their own fields on top.
  auto Descriptor = [](uint8_t Type) {
    std::vector<uint8_t> B(kBlock, 0);
    B[0] = Type;
    std::memcpy(&B[1], "CD001", 5);
    B[6] = 1;
    return B;
  };
  // Primary volume descriptor: enough of it for a reader that checks the identifiers.
  std::vector<uint8_t> Pvd = Descriptor(1);
  // Exactly 32 bytes, padded with spaces because the volume identifier is a fixed-width field
  // without a terminator.
  std::memcpy(&Pvd[40], "ZQ_EMULATED_CD                  ", 32);
  Out.push_back({16, Pvd});
  // Boot record volume descriptor.
  std::vector<uint8_t> Boot = Descriptor(0);
  std::memcpy(&Boot[7], "EL TORITO SPECIFICATION", 23);
  // Written as given, with no check against the disk size, so a description can point the boot
  // record at a block that does not exist.
  Put32(&Boot[71], D.CatalogLba);
  Out.push_back({17, Boot});
  Out.push_back({18, Descriptor(255)});
  // Boot catalog: validation entry, then the default entry.
  std::vector<uint8_t> Catalog(kBlock, 0);
  Catalog[0] = 1;  // header id
  Catalog[1] = 0;  // platform: 80x86
  std::memcpy(&Catalog[4], "ZQ EMULATOR", 11);
  // Has to be set before the checksum is taken. An invalid key therefore still comes with a
  // matching checksum, and a reader rejects the entry for the key alone.
  Catalog[30] = D.ValidKey ? 0x55 : 0x00;
  Catalog[31] = D.ValidKey ? 0xAA : 0x00;
  uint16_t Sum = 0;
  // Adds the 32-byte validation entry as 16 little-endian words while the checksum field at 28 is
  // still zero. With the valid key the total is 0x270F modulo 0x10000, so 0xD8F1 is stored and all
  // 16 words add up to 0.
  for (size_t i = 0; i < 32; i += 2) Sum = static_cast<uint16_t>(Sum + (Catalog[i] | (Catalog[i + 1] << 8)));
  Put16(&Catalog[28], static_cast<uint16_t>(0x10000 - Sum));
  Catalog[32] = D.Bootable ? 0x88 : 0x00;
  Catalog[33] = 0;  // no emulation
  // Offsets 38 and 40 are bytes 6 and 8 of the default entry, which starts at 32. They hold the
  // sector count and the block where the boot image starts; the image itself is not written here.
  Put16(&Catalog[38], D.BootImageSectors);
  Put32(&Catalog[40], D.BootImageLba);
  Out.push_back({D.CatalogLba, Catalog});  // dropped by the medium when it lies beyond its end
  return Out;
}

// ---- Machine file --------------------------------------------------------------------------------

namespace {

// Carries a parse error from any depth up to ParseCsmDescription, which catches it and turns it
// into the Where and What outputs. The helpers can therefore return plain values.
struct CsmBad {
  std::string Where, What;
};

[[noreturn]] void Fail(const std::string &Where, const std::string &What) { throw CsmBad{Where, What}; }

void KnownKeys(const nlohmann::json &V, const std::string &Path, std::initializer_list<const char *> Keys) {
  // Also the guard for the reads that follow: once this has returned, contains() and operator[] by
  // key are valid on V. On a const value, operator[] needs the key to exist, hence the contains()
  // test before each optional read.
  if (!V.is_object()) Fail(Path, std::string("expected an object, got ") + V.type_name());
  for (auto It = V.begin(); It != V.end(); ++It) {
    bool Ok = false;
    for (const char *K : Keys) Ok = Ok || It.key() == K;
    // A misspelt key is an error instead of silently leaving a default in place. Comment members
    // are let through.
    if (!Ok && !IsCommentMember(It.key(), It.value())) Fail(Path + "." + It.key(), UnknownKeyReason(Keys));
  }
}

uint64_t Unsigned(const nlohmann::json &V, const std::string &Path, uint64_t Max) {
  // JSON text yields unsigned values, but a value built in C++ from a signed int is stored as
  // signed, so non-negative ones are accepted too. Floating-point numbers fail, even whole ones
  // such as 3.0.
  if (!V.is_number_unsigned() && !(V.is_number_integer() && V.get<int64_t>() >= 0))
    Fail(Path, std::string("expected a non-negative integer, got ") + V.type_name());
  uint64_t X = V.get<uint64_t>();
  // Callers pass the largest value of the target field as Max, which is what makes their narrowing
  // casts lossless.
  if (X > Max) Fail(Path, std::to_string(X) + " is above " + std::to_string(Max));
  return X;
}

std::string Text(const nlohmann::json &V, const std::string &Path) {
  if (!V.is_string()) Fail(Path, std::string("expected a string, got ") + V.type_name());
  return V.get<std::string>();
}

bool Flag(const nlohmann::json &V, const std::string &Path) {
  if (!V.is_boolean()) Fail(Path, std::string("expected true or false, got ") + V.type_name());
  return V.get<bool>();
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// "SSSS:OOOO" (hexadecimal) -> segment << 16 | offset.
uint32_t SegmentOffset(const nlohmann::json &V, const std::string &Path) {
  const std::string S = Text(V, Path);
  const size_t Colon = S.find(':');
  auto Hex16 = [&](const std::string &Part) {
    // One to four digits are allowed, so "0:0" is valid and X cannot exceed 0xFFFF. A second colon
    // lands in the offset part and fails there as a non-hex character.
    if (Part.empty() || Part.size() > 4) Fail(Path, "expected SSSS:OOOO in hexadecimal, got \"" + S + "\"");
    uint32_t X = 0;
    for (char C : Part) {
      const int D = HexDigit(C);
      if (D < 0) Fail(Path, "expected SSSS:OOOO in hexadecimal, got \"" + S + "\"");
      X = X * 16 + static_cast<uint32_t>(D);
    }
    return X;
  };
  if (Colon == std::string::npos) Fail(Path, "expected SSSS:OOOO in hexadecimal, got \"" + S + "\"");
  // "F000:FFF0" becomes 0xF000FFF0. This is the packed pair and not a linear address; a caller
  // that needs one must convert it.
  return Hex16(S.substr(0, Colon)) << 16 | Hex16(S.substr(Colon + 1));
}

EFI_STATUS StatusByName(const nlohmann::json &V, const std::string &Path) {
  const std::string S = Text(V, Path);
  if (S == StatusToString(EFI_SUCCESS)) return EFI_SUCCESS;
  // Finds the code by comparing the text with the names of success and of error codes 1 to 63, so
  // the accepted spelling is whatever StatusToString prints. Warning codes are not tried.
  for (UINTN Code = 1; Code < 64; ++Code)
    if (S == StatusToString(EFIERR(Code))) return EFIERR(Code);
  Fail(Path, "unknown status \"" + S + "\" (a UEFI status name such as \"Not Found\")");
}

std::string At(const std::string &Path, size_t I) { return Path + "[" + std::to_string(I) + "]"; }

void ParseBbsEntry(const nlohmann::json &V, const std::string &Path, BbsEntryDesc *E) {
  KnownKeys(V, Path,
            {"index", "priority", "bus", "device", "function", "class", "subclass", "device_type", "status",
             "manufacturer", "description", "ibv1", "ibv2", "manufacturer_addr", "description_addr"});
  if (!V.contains("index")) Fail(Path + ".index", "required");
  // The limit is 0xFFFE and not 0xFFFF because Install computes index + 1 in 16 bits, where 0xFFFF
  // would wrap to a count of 0.
  E->Index = static_cast<uint16_t>(Unsigned(V["index"], Path + ".index", 0xFFFE));
  if (V.contains("priority")) E->Priority = static_cast<uint16_t>(Unsigned(V["priority"], Path + ".priority", 0xFFFF));
  if (V.contains("bus")) E->Bus = static_cast<uint32_t>(Unsigned(V["bus"], Path + ".bus", 0xFFFFFFFF));
  if (V.contains("device")) E->Device = static_cast<uint32_t>(Unsigned(V["device"], Path + ".device", 0xFFFFFFFF));
  if (V.contains("function")) E->Function = static_cast<uint32_t>(Unsigned(V["function"], Path + ".function", 0xFFFFFFFF));
  if (V.contains("class")) E->Class = static_cast<uint8_t>(Unsigned(V["class"], Path + ".class", 0xFF));
  if (V.contains("subclass")) E->SubClass = static_cast<uint8_t>(Unsigned(V["subclass"], Path + ".subclass", 0xFF));
  if (V.contains("device_type"))
    E->DeviceType = static_cast<uint16_t>(Unsigned(V["device_type"], Path + ".device_type", 0xFFFF));
  if (V.contains("status")) E->Status = static_cast<uint16_t>(Unsigned(V["status"], Path + ".status", 0xFFFF));
  if (V.contains("manufacturer")) E->Manufacturer = Text(V["manufacturer"], Path + ".manufacturer");
  if (V.contains("description")) E->Description = Text(V["description"], Path + ".description");
  if (V.contains("ibv1")) E->Ibv1 = static_cast<uint32_t>(Unsigned(V["ibv1"], Path + ".ibv1", 0xFFFFFFFF));
  if (V.contains("ibv2")) E->Ibv2 = static_cast<uint32_t>(Unsigned(V["ibv2"], Path + ".ibv2", 0xFFFFFFFF));
  if (V.contains("manufacturer_addr"))
    E->ManufacturerAddress = SegmentOffset(V["manufacturer_addr"], Path + ".manufacturer_addr");
  if (V.contains("description_addr"))
    E->DescriptionAddress = SegmentOffset(V["description_addr"], Path + ".description_addr");
}

void ParseCsm(const nlohmann::json &V, const std::string &Path, CsmDescription *C) {
  KnownKeys(V, Path, {"bbs", "count", "pci_roms", "legacy_boot_status", "low_memory"});
  // The mere presence of the "csm" object turns the protocol on: an empty {} gives a CSM with no
  // table entries.
  C->Present = true;
  if (V.contains("bbs")) {
    const nlohmann::json &A = V["bbs"];
    if (!A.is_array()) Fail(Path + ".bbs", std::string("expected an array, got ") + A.type_name());
    std::set<uint16_t> Seen;
    for (size_t i = 0; i < A.size(); ++i) {
      BbsEntryDesc E;
      ParseBbsEntry(A[i], At(Path + ".bbs", i), &E);
      // Two entries with the same index would silently overwrite each other in Install, so the
      // second one is reported here with its array position.
      if (!Seen.insert(E.Index).second) Fail(At(Path + ".bbs", i) + ".index", "index " + std::to_string(E.Index) + " used twice");
      C->Bbs.push_back(std::move(E));
    }
  }
  // Any 16-bit count is accepted here; Install later lowers it to what fits below the string area.
  if (V.contains("count")) C->Count = static_cast<uint16_t>(Unsigned(V["count"], Path + ".count", 0xFFFF));
  if (V.contains("pci_roms")) {
    const nlohmann::json &A = V["pci_roms"];
    if (!A.is_array()) Fail(Path + ".pci_roms", std::string("expected an array, got ") + A.type_name());
    // Ids are not checked against the described devices. One that matches nothing simply never
    // makes CheckPciRom succeed.
    for (size_t i = 0; i < A.size(); ++i) C->PciRoms.insert(Text(A[i], At(Path + ".pci_roms", i)));
  }
  if (V.contains("legacy_boot_status")) C->LegacyBootStatus = StatusByName(V["legacy_boot_status"], Path + ".legacy_boot_status");
  if (V.contains("low_memory")) {
    const nlohmann::json &A = V["low_memory"];
    if (!A.is_array()) Fail(Path + ".low_memory", std::string("expected an array, got ") + A.type_name());
    for (size_t i = 0; i < A.size(); ++i) {
      const std::string P = At(Path + ".low_memory", i);
      KnownKeys(A[i], P, {"addr", "hex"});
      if (!A[i].contains("addr") || !A[i].contains("hex")) Fail(P, "needs \"addr\" and \"hex\"");
      const uint32_t SegOff = SegmentOffset(A[i]["addr"], P + ".addr");
      LowMemoryBytes R;
      // Real-mode address arithmetic: "E000:0100" gives 0xE0000 + 0x100 = 0xE0100. "FFFF:FFF0"
      // gives 0x10FFE0, beyond the image, and is refused below even with no data bytes.
      R.Linear = (SegOff >> 16) * 16 + (SegOff & 0xFFFF);
      std::string Reason;
      if (!ParseHexBytes(Text(A[i]["hex"], P + ".hex"), &R.Data, &Reason)) Fail(P + ".hex", Reason);
      if (R.Linear + R.Data.size() > kCsmLowMemorySize) Fail(P, "bytes beyond the first 1 MiB");
      C->LowMemory.push_back(std::move(R));
    }
  }
}

void ParseElTorito(const nlohmann::json &A, const std::string &Path, HardwareDescription *Hardware) {
  if (!A.is_array()) Fail(Path, std::string("expected an array, got ") + A.type_name());
  for (size_t i = 0; i < A.size(); ++i) {
    const std::string P = At(Path, i);
    const nlohmann::json &V = A[i];
    KnownKeys(V, P, {"disk", "catalog_lba", "bootable", "valid_key", "boot_image_lba", "boot_image_sectors"});
    if (!V.contains("disk")) Fail(P + ".disk", "required");
    const std::string Id = Text(V["disk"], P + ".disk");
    ElToritoDesc D;
    if (V.contains("catalog_lba")) D.CatalogLba = static_cast<uint32_t>(Unsigned(V["catalog_lba"], P + ".catalog_lba", 0xFFFFFFFF));
    if (V.contains("bootable")) D.Bootable = Flag(V["bootable"], P + ".bootable");
    if (V.contains("valid_key")) D.ValidKey = Flag(V["valid_key"], P + ".valid_key");
    if (V.contains("boot_image_lba"))
      D.BootImageLba = static_cast<uint32_t>(Unsigned(V["boot_image_lba"], P + ".boot_image_lba", 0xFFFFFFFF));
    if (V.contains("boot_image_sectors"))
      D.BootImageSectors = static_cast<uint16_t>(Unsigned(V["boot_image_sectors"], P + ".boot_image_sectors", 0xFFFF));
    auto Disk = std::find_if(Hardware->Disks.begin(), Hardware->Disks.end(), [&](const DiskDesc &X) { return X.Id == Id; });
    // The content is attached to an existing disk and never creates one, so Hardware must already
    // hold its disks when this runs.
    if (Disk == Hardware->Disks.end()) Fail(P + ".disk", "no disk \"" + Id + "\" is described");
    std::vector<RawBytes> Raw = BuildElToritoMedium(D);
    // Before the disk's own raw bytes, so that a test can still damage the content.
    Disk->Raw.insert(Disk->Raw.begin(), Raw.begin(), Raw.end());
  }
}

}  // namespace

// The keys of "platform" read here (emulator/machine_keys.h).
const MachineKeys kCsmPlatformKeys("platform", {
    {"csm", R"("csm": {"bbs": [{"index": 0, "device_type": "hdd", "description": "SATA0"}]})"},
    {"el_torito", R"("el_torito": [{"disk": "cd", "bootable": true}])"},
    {"legacy_region", R"("legacy_region": true)"},
});

bool ParseCsmDescription(const nlohmann::json &Platform, CsmDescription *Out, HardwareDescription *Hardware,
                         std::string *Where, std::string *What) {
  // Filled locally and moved to Out only at the end, so a failed parse leaves Out untouched.
  // Hardware is different: its disks are edited in place as the El Torito entries are read.
  CsmDescription C;
  try {
    if (Platform.is_object() && Platform.contains("csm")) ParseCsm(Platform["csm"], "platform.csm", &C);
    if (Platform.is_object() && Platform.contains("legacy_region")) {
      if (!Platform["legacy_region"].is_boolean()) Fail("platform.legacy_region", "expected true or false");
      C.LegacyRegion = Platform["legacy_region"].get<bool>();
    }
    if (Platform.is_object() && Platform.contains("el_torito")) {
      // Hardware may be null as long as the platform has no "el_torito" key.
      if (Hardware == nullptr) Fail("platform.el_torito", "no disks to put the content on");
      ParseElTorito(Platform["el_torito"], "platform.el_torito", Hardware);
    }
  } catch (const CsmBad &B) {
    *Where = B.Where;
    *What = B.What;
    return false;
  }
  *Out = std::move(C);
  // Reached also when none of the three keys is present; Out then holds a default description,
  // with neither protocol enabled.
  return true;
}

}  // namespace emu
