// A tiny driver object for the emulator's loader tests. Built like the real drivers (freestanding,
// no exceptions, unwind tables), it shows whether each load gets its own globals and whether a
// reset unwinds through a loaded object's frames.
//
// Entry: counts its calls in a global, publishes the counter as the interface of
// PROBE_PROTOCOL_GUID on a new handle, and resets the machine when the variable "ProbeReset"
// (vendor namespace of the tests, PROBE_PROTOCOL_GUID) exists.
#include "platform/uefi_tables.h"

namespace {
constexpr EFI_GUID kProbeGuid = {0x7A1D44C2, 0x19B0, 0x4E6A, {0x8C, 0x55, 0x02, 0x9B, 0xE4, 0x13, 0x6F, 0xD8}};
UINT32 gCalls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
  ++gCalls;
  EFI_HANDLE H = nullptr;
  EFI_STATUS S = St->BootServices->InstallProtocolInterface(&H, &kProbeGuid, EFI_NATIVE_INTERFACE, &gCalls);
  if (S != EFI_SUCCESS) return S;
  UINT8 Byte = 0;
  UINTN Size = sizeof Byte;
  if (St->RuntimeServices->GetVariable(u"ProbeReset", &kProbeGuid, nullptr, &Size, &Byte) == EFI_SUCCESS) {
    St->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_LOAD_ERROR;  // not reached: a reset does not return
  }
  return EFI_SUCCESS;
}
