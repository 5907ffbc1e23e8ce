// Fuzzes Sequencer's fast-boot pass, which hands the stored setup marshals to setup and the stored
// disk-0 maps to system management mode again, over any stored bytes and any room in the SMM
// communication region. Setup must receive each marshal of at least one character as a
// NUL-terminated text holding the stored characters (odd bytes dropped), the legacy one only when
// the legacy presence protocol is installed; the SMM handler must receive each stored map, legacy
// first, in one message of the handler's layout with the record's exact bytes, in a buffer that
// lies inside the region taken, and that region's descriptor is given back as it was. Both
// done events are signalled. Nothing leaks.
//   input: flags, region pages, the handler's status, then records: selector (0 UEFI marshal,
//          1 legacy marshal, 2 UEFI map, 3 legacy map), 16-bit length, bytes
#include <stdio.h>

#include "bootmanager/platform_variables.h"
#include "bootorder/boot_order_pass.h"
#include "bootorder/disk0_maps.h"
#include "bootorder/reconcile.h"
#include "bootorder/setup_marshal.h"
#include "fuzz/fuzz_platform.h"
#include "interfaces/disk0_map_smm.h"
#include "interfaces/platform_moments.h"
#include "interfaces/setup_string.h"
#include "platform/guids.h"
#include "platform/smm_region.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

constexpr size_t kVariables = 4;
const CHAR16 *const kNames[kVariables] = {UEFI_STRING_MARSHAL_NAME, LEGACY_STRING_MARSHAL_NAME, ZQ_DISK0_MAP_UEFI_NAME,
                                          ZQ_DISK0_MAP_LEGACY_NAME};
constexpr uint8_t kLegacyPresent = 0x01, kNoSmm = 0x02, kNoSetupString = 0x04;

struct Region {
  SMM_COMMUNICATION_REGION_TABLE Header;
  EFI_MEMORY_DESCRIPTOR Descriptors[2];  // 0 is never handed out; 1 is the buffer
};

struct State {
  uint8_t Flags = 0;
  uint64_t HandlerStatus = 0;
  uint8_t *Values[kVariables] = {};
  size_t Sizes[kVariables] = {};
  Region Table = {};
  uint8_t *Buffer = nullptr;
  size_t BufferBytes = 0;
  size_t Strings[2] = {};  // setup texts received: UEFI, legacy
  UINT32 Kinds[4] = {};    // disk-0 map kinds received, in order
  size_t Messages = 0;
  size_t DoneEvents = 0;
};
State gState;
char gLegacyPresence;

bool SameName(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) ++A, ++B;
  return *A == *B;
}

int VariableIndex(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr || *Guid != gVendorVariableGuid) return -1;
  for (size_t i = 0; i < kVariables; ++i)
    if (SameName(kNames[i], Name)) return static_cast<int>(i);
  return -1;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) {
  const int i = VariableIndex(Name, Guid);
  if (i < 0 || gState.Values[i] == nullptr) return EFI_NOT_FOUND;
  if (Attributes != nullptr) *Attributes = 7;
  if (*Size < gState.Sizes[i]) {
    *Size = gState.Sizes[i];
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Data, gState.Values[i], gState.Sizes[i]);
  *Size = gState.Sizes[i];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  Check(false);  // the fast-boot pass writes nothing
  return EFI_WRITE_PROTECTED;
}

// Setup's end: the text of a marshal, compared with what is stored.
EFI_STATUS EFIAPI SetSetupString(UINT32 Id, CHAR16 *Text) {
  Check(Id == SETUP_STRING_ID_UEFI_MARSHAL || Id == SETUP_STRING_ID_LEGACY_MARSHAL);
  const size_t Which = Id == SETUP_STRING_ID_UEFI_MARSHAL ? 0 : 1;
  ++gState.Strings[Which];
  const size_t Chars = gState.Sizes[Which] / sizeof(CHAR16);
  Check(gState.Values[Which] != nullptr && Chars >= 1);
  size_t N = 0;
  while (Text[N] != 0) {
    Check(N < Chars);
    Check(memcmp(&Text[N], gState.Values[Which] + 2 * N, 2) == 0);
    ++N;
  }
  // The text ends at the first stored NUL, or right after the stored characters.
  if (N < Chars) Check(gState.Values[Which][2 * N] == 0 && gState.Values[Which][2 * N + 1] == 0);
  return EFI_SUCCESS;
}
SETUP_STRING_PROTOCOL gSetupString = {SetSetupString};

// The SMM handler's end of a disk-0 map message.
EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *CommBuffer, UINTN *CommSize) {
  uint8_t *Buffer = static_cast<uint8_t *>(CommBuffer);
  Check(CommSize != nullptr && Buffer >= gState.Buffer && *CommSize <= gState.BufferBytes &&
        Buffer + *CommSize <= gState.Buffer + gState.BufferBytes);
  Check(*CommSize >= sizeof(DISK0_MAP_MESSAGE));
  DISK0_MAP_MESSAGE M;
  memcpy(&M, Buffer, sizeof M);
  Check(M.HeaderGuid == gDisk0MapHandlerGuid && M.MessageLength == DISK0_MAP_MESSAGE_LENGTH);
  Check(M.Kind == DISK0_MAP_KIND_UEFI || M.Kind == DISK0_MAP_KIND_LEGACY);
  const size_t Which = M.Kind == DISK0_MAP_KIND_UEFI ? 2 : 3;
  Check(gState.Values[Which] != nullptr && M.RecordSize == gState.Sizes[Which]);
  Check(sizeof M + M.RecordSize <= *CommSize);
  Check(memcmp(Buffer + sizeof M, gState.Values[Which], M.RecordSize) == 0);
  // The region is reserved for the message while the handler runs.
  Check(gState.Table.Descriptors[1].Type == EfiReservedMemoryType);
  if (gState.Messages < 4) gState.Kinds[gState.Messages] = M.Kind;
  ++gState.Messages;
  memcpy(Buffer + offsetof(DISK0_MAP_MESSAGE, Status), &gState.HandlerStatus, sizeof(UINT64));
  return EFI_SUCCESS;
}
EFI_SMM_COMMUNICATION_PROTOCOL gSmm = {Communicate};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Guid, VOID *, VOID **Interface) {
  *Interface = nullptr;
  if (*Guid == gSetupStringProtocolGuid && (gState.Flags & kNoSetupString) == 0) *Interface = &gSetupString;
  if (*Guid == gEfiSmmCommunicationProtocolGuid && (gState.Flags & kNoSmm) == 0) *Interface = &gSmm;
  if (*Guid == gLegacyPresenceProtocolGuid && (gState.Flags & kLegacyPresent) != 0) *Interface = &gLegacyPresence;
  return *Interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

char gEventHandle;
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Guid, EFI_INTERFACE_TYPE, VOID *) {
  Check(*Guid == gUefiOrderDoneEventGuid || *Guid == gLegacyOrderDoneEventGuid);
  ++gState.DoneEvents;
  *Handle = &gEventHandle;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *) { return EFI_SUCCESS; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  gState = State();
  gState.Flags = In.Int<uint8_t>();
  const uint8_t Pages = In.Int<uint8_t>() % 4;
  gState.HandlerStatus = In.Int<uint64_t>();
  while (In.RestSize() >= 3) {
    const size_t i = In.Int<uint8_t>() % kVariables;
    size_t Length = In.Int<uint16_t>();
    if (Length > In.RestSize()) Length = In.RestSize();
    const uint8_t *Bytes = nullptr;
    In.Take(Length, &Bytes);
    free(gState.Values[i]);
    gState.Values[i] = nullptr;
    gState.Sizes[i] = 0;
    if (Length == 0) continue;  // a variable holds at least one byte
    gState.Values[i] = static_cast<uint8_t *>(malloc(Length));
    memcpy(gState.Values[i], Bytes, Length);
    gState.Sizes[i] = Length;
  }

  gState.BufferBytes = Pages * SMM_REGION_PAGE_SIZE;
  gState.Buffer = static_cast<uint8_t *>(malloc(gState.BufferBytes == 0 ? 1 : gState.BufferBytes));
  gState.Table.Header = {1, 2, sizeof(EFI_MEMORY_DESCRIPTOR), 0};
  gState.Table.Descriptors[1].Type = EfiConventionalMemory;
  gState.Table.Descriptors[1].PhysicalStart = reinterpret_cast<UINTN>(gState.Buffer);
  gState.Table.Descriptors[1].NumberOfPages = Pages;
  const EFI_MEMORY_DESCRIPTOR Before = gState.Table.Descriptors[1];
  EFI_CONFIGURATION_TABLE Tables[1] = {{gSmmCommunicationRegionTableGuid, &gState.Table}};

  fuzz::Platform &P = fuzz::StartPlatform();
  P.BootServices.LocateProtocol = LocateProtocol;
  P.BootServices.InstallProtocolInterface = InstallProtocolInterface;
  P.BootServices.UninstallProtocolInterface = UninstallProtocolInterface;
  P.RuntimeServices.GetVariable = GetVariable;
  P.RuntimeServices.SetVariable = SetVariable;
  fuzz::InstallTables(Tables, 1);
  ResetSetupMarshalState();
  ResetDisk0MapState();
  ResetBootOrderPassState();

  // Upper CMOS reads 0xFF without emulated hardware: fast boot is armed, no marker, no policy.
  RunBootOrderPass(nullptr, nullptr);

  const bool Setup = (gState.Flags & kNoSetupString) == 0;
  Check(gState.Strings[0] == (Setup && gState.Sizes[0] >= 2 ? 1u : 0u));
  Check(gState.Strings[1] == (Setup && gState.Sizes[1] >= 2 && (gState.Flags & kLegacyPresent) != 0 ? 1u : 0u));
  // A map is delivered when the region holds the message (the record and the buffer overhead).
  size_t Expected = 0;
  UINT32 Kinds[2] = {};
  const size_t Order[] = {3, 2};  // the legacy map first
  for (size_t Which : Order) {
    const bool Fits = gState.Values[Which] != nullptr &&
                      gState.Sizes[Which] + DISK0_MAP_BUFFER_OVERHEAD <= gState.BufferBytes &&
                      (gState.Flags & kNoSmm) == 0;
    if (Fits) Kinds[Expected++] = Which == 2 ? DISK0_MAP_KIND_UEFI : DISK0_MAP_KIND_LEGACY;
  }
  Check(gState.Messages == Expected);
  for (size_t i = 0; i < Expected; ++i) Check(gState.Kinds[i] == Kinds[i]);
  Check(memcmp(&gState.Table.Descriptors[1], &Before, sizeof Before) == 0);  // given back as it was
  Check(gState.DoneEvents == 2);

  ResetSetupMarshalState();
  ResetDisk0MapState();
  ResetBootOrderPassState();
  for (uint8_t *V : gState.Values) free(V);
  free(gState.Buffer);
  return 0;
}
