// Self-encrypting drive detection over the storage security command protocol, and the one cold
// reset per recovery launch attempt.
#include "recovery/self_encrypting.h"

#include "bootmanager/load_options.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/pcd.h"
#include "platform/services.h"
#include "platform/uefi_storage_security.h"

namespace {

constexpr UINTN kSupportedListLengthOffset = 6;
constexpr UINTN kSupportedListFirstId = 8;
// The 8 bytes before the first ID and 504 IDs fill the 512-byte receive buffer exactly.
constexpr UINTN kSupportedListMaxIds = 504;
constexpr UINTN kLevel0HeaderSize = 48;
constexpr UINTN kLevel0LengthFieldSize = 4;
constexpr UINTN kFeatureHeaderSize = 4;

constexpr UINT16 kFeatureLocking = 0x0002;
constexpr UINT8 kLockingMinLength = 12;  // L above 11
constexpr UINT8 kLockingSupported = 0x01;
constexpr UINT8 kLockingEnabled = 0x02;
constexpr UINT16 kSscFeatures[] = {0x0200, 0x0203, 0x0301, 0x0302};
constexpr UINT16 kFeature0303 = 0x0303;  // counts only with L above 15
constexpr UINT8 kFeature0303MinLength = 16;

// Assembling the value byte by byte works at odd addresses and does not depend on the processor's
// byte order.
UINT16 ReadBigEndian16(const UINT8 *P) { return static_cast<UINT16>((P[0] << 8) | P[1]); }
UINT32 ReadBigEndian32(const UINT8 *P) {
  return (static_cast<UINT32>(P[0]) << 24) | (static_cast<UINT32>(P[1]) << 16) | (static_cast<UINT32>(P[2]) << 8) | P[3];
}

// Context points at a BOOLEAN that is only ever set to TRUE, so the caller must start it at FALSE.
// Returning TRUE on a match ends the walk, since one such feature is enough.
BOOLEAN VisitSsc(UINT16 Code, UINT8 Length, const UINT8 *, VOID *Context) {
  // Code 0x0303 with a length of 12 does not count, while with 16 it does. The codes in the table
  // count at whatever length they have.
  bool Match = Code == kFeature0303 && Length >= kFeature0303MinLength;
  for (UINT16 F : kSscFeatures) Match = Match || Code == F;
  if (Match) *static_cast<BOOLEAN *>(Context) = TRUE;
  return Match ? TRUE : FALSE;
}

BOOLEAN VisitLocking(UINT16 Code, UINT8 Length, const UINT8 *Data, VOID *Context) {
  if (Code != kFeatureLocking || Length < kLockingMinLength) return FALSE;
  const UINT8 Bits = Data[0];
  if ((Bits & kLockingSupported) != 0 && (Bits & kLockingEnabled) != 0) *static_cast<BOOLEAN *>(Context) = TRUE;
  // The first long enough locking descriptor decides, even when its bits say no: 0x03 sets the
  // flag, 0x01 leaves it FALSE, and the walk stops in both cases.
  return TRUE;
}

// One security-protocol IN command into a zeroed 512-byte buffer.
EFI_STATUS Receive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Security, UINT32 MediaId, UINT8 ProtocolId,
                   UINT16 SpecificData, UINT8 (&Buffer)[SECURITY_RECEIVE_BUFFER_SIZE]) {
  // The transferred count is not passed on, and callers parse the full 512 bytes. Zeroing first
  // means a short answer is followed by zeros rather than by remains of the previous one.
  ZeroMem(Buffer, sizeof(Buffer));
  UINTN Transferred = 0;
  return Security->ReceiveData(Security, MediaId, SECURITY_RECEIVE_TIMEOUT, ProtocolId, SpecificData, sizeof(Buffer),
                               Buffer, &Transferred);
}

// TRUE when every query succeeds and the drive is a TCG drive with locking enabled.
bool DriveNeedsReset(EFI_HANDLE Handle) {
  auto *Security = HandleInterface<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL>(Handle, gEfiStorageSecurityCommandProtocolGuid);
  auto *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
  // Both protocols are needed on the handle: the security commands take the media ID, which comes
  // from Block I/O.
  if (Security == nullptr || BlockIo == nullptr || BlockIo->Media == nullptr) return false;
  const UINT32 MediaId = BlockIo->Media->MediaId;
  UINT8 Buffer[SECURITY_RECEIVE_BUFFER_SIZE];

  // The queries go from general to specific, and a failure at one of them means no reset for this
  // drive. The discovery command is sent only once the drive lists the protocol that carries it.
  if (EFI_ERROR(Receive(Security, MediaId, SECURITY_PROTOCOL_INFORMATION, 0, Buffer))) return false;
  if (!SupportedProtocolsInclude(Buffer, sizeof(Buffer), TCG_SECURITY_PROTOCOL_1)) return false;
  if (EFI_ERROR(Receive(Security, MediaId, TCG_SECURITY_PROTOCOL_1, TCG_LEVEL0_DISCOVERY_COMID, Buffer))) return false;
  if (!Level0HasSscFeature(Buffer, sizeof(Buffer))) return false;
  // The discovery is requested afresh into the same buffer, so locking is judged on this second
  // answer.
  if (EFI_ERROR(Receive(Security, MediaId, TCG_SECURITY_PROTOCOL_1, TCG_LEVEL0_DISCOVERY_COMID, Buffer))) return false;
  return Level0LockingEnabled(Buffer, sizeof(Buffer));
}

}  // namespace

BOOLEAN SupportedProtocolsInclude(const UINT8 *Buffer, UINTN Size, UINT8 ProtocolId) {
  if (Buffer == nullptr || Size < kSupportedListFirstId) return FALSE;
  UINTN Count = ReadBigEndian16(Buffer + kSupportedListLengthOffset);
  if (Count > kSupportedListMaxIds) Count = kSupportedListMaxIds;
  // The subtraction cannot wrap because Size is at least 8 here. A 16-byte buffer allows 8 IDs
  // even if the list claims 100.
  if (Count > Size - kSupportedListFirstId) Count = Size - kSupportedListFirstId;
  for (UINTN i = 0; i < Count; ++i)
    if (Buffer[kSupportedListFirstId + i] == ProtocolId) return TRUE;
  return FALSE;
}

VOID WalkLevel0Discovery(const UINT8 *Buffer, UINTN Size, LEVEL0_FEATURE_VISITOR Visit, VOID *Context) {
  if (Buffer == nullptr || Visit == nullptr || Size < kLevel0HeaderSize) return;
  // The reported length does not count its own four bytes; the buffer bounds it whatever it says.
  UINT64 End = static_cast<UINT64>(ReadBigEndian32(Buffer)) + kLevel0LengthFieldSize;
  if (End > Size) End = Size;
  UINT64 At = kLevel0HeaderSize;
  // With a reported length of 92, End is 96. A descriptor at 48 with 16 data bytes leads to 48 + 4
  // + 16 = 68, and one there with 12 leads to 84.
  while (At + kFeatureHeaderSize <= End) {
    const UINT16 Code = ReadBigEndian16(Buffer + At);
    const UINT8 Length = Buffer[At + 3];
    // A descriptor that runs past the end is not shown to the visitor, which may therefore read
    // Length bytes of data without its own bounds check.
    if (At + kFeatureHeaderSize + Length > End) return;
    if (Visit(Code, Length, Buffer + At + kFeatureHeaderSize, Context)) return;
    // The step is at least the 4 header bytes, so a descriptor of length 0 still moves the walk
    // forward.
    At += kFeatureHeaderSize + Length;
  }
}

BOOLEAN Level0HasSscFeature(const UINT8 *Buffer, UINTN Size) {
  BOOLEAN Found = FALSE;
  WalkLevel0Discovery(Buffer, Size, VisitSsc, &Found);
  return Found;
}

BOOLEAN Level0LockingEnabled(const UINT8 *Buffer, UINTN Size) {
  BOOLEAN Enabled = FALSE;
  WalkLevel0Discovery(Buffer, Size, VisitLocking, &Enabled);
  return Enabled;
}

VOID PrepareSelfEncryptingDrives() {
  HandleBuffer Drives(gEfiStorageSecurityCommandProtocolGuid);
  if (EFI_ERROR(Drives.Status())) return;
  bool Qualifies = false;
  // One qualifying drive is enough, because the reset affects the whole machine; the remaining
  // drives are not queried.
  for (UINTN i = 0; i < Drives.Count() && !Qualifies; ++i) Qualifies = DriveNeedsReset(Drives[i]);
  if (!Qualifies) return;

  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  // The variable's presence is the signal, and its value is not looked at.
  if (!EFI_ERROR(gRT->GetVariable(F11_COLD_RESET_VARIABLE, &gVendorVariableGuid, &Attributes, &Size, &Value))) {
    // This launch follows the reset: the drives are unlocked now.
    SetVariableReportingFailure(F11_COLD_RESET_VARIABLE, &gVendorVariableGuid, F11_COLD_RESET_ATTRIBUTES, 0, nullptr);
    return;
  }
  // Tested after the variable, so one left from an earlier attempt is still deleted when the
  // platform boolean is TRUE.
  if (PcdGetBool(PCD_SKIP_SELF_ENCRYPTING_RESET)) return;
  Value = 0;
  // Without the variable the next launch would reset again, and every launch after it: no reset
  // when it cannot be written.
  if (EFI_ERROR(SetVariableReportingFailure(F11_COLD_RESET_VARIABLE, &gVendorVariableGuid, F11_COLD_RESET_ATTRIBUTES,
                                            sizeof(Value), &Value)))
    return;
  // The non-volatile variable is already written at this point and survives the reset, so the next
  // attempt finds it, deletes it and goes on. The attempt after that starts the cycle anew.
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
