// The emulator's private protocol through which the host build of platform/io.h reaches the
// emulated ports, MSRs and CPUID (and the host build of platform/legacy_memory.h the emulated CSM's
// low memory). Firmware never sees it.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gEmulatedHardwareProtocolGuid = {
    0x6E5C3A10, 0x2B44, 0x4F0D, {0x9A, 0x61, 0x3C, 0x7E, 0x12, 0x58, 0xA4, 0x0B}};

struct EMULATED_HARDWARE_PROTOCOL {
  UINT8(EFIAPI *IoRead8)(UINT16 Port);
  VOID(EFIAPI *IoWrite8)(UINT16 Port, UINT8 Value);
  UINT32(EFIAPI *IoRead32)(UINT16 Port);
  VOID(EFIAPI *IoWrite32)(UINT16 Port, UINT32 Value);
  UINT64(EFIAPI *ReadMsr)(UINT32 Index);
  VOID(EFIAPI *WriteMsr)(UINT32 Index, UINT64 Value);
  VOID(EFIAPI *CpuId)(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
  VOID(EFIAPI *Halt)();
  // The emulated CSM's low-memory image (the legacy region below 1 MiB); EFI_UNSUPPORTED when the
  // machine has no CSM.
  EFI_STATUS(EFIAPI *GetLegacyMemory)(VOID **Base, UINTN *Size);
};

// The decision trace's sink on the host (platform/host/trace_sink.cpp): a configuration table
// that the emulator installs only while the machine's decision trace is on. A table and not a
// protocol, so that a trace line costs no service call (the service-call trace stays as it is).
inline constexpr EFI_GUID gEmulatedTraceTableGuid = {
    0x3D0B7C52, 0x91E4, 0x4A7F, {0x8C, 0x2D, 0x55, 0x6A, 0x0E, 0x93, 0x1B, 0x47}};

struct EMULATED_TRACE_TABLE {
  UINT32 Level;  // a TraceLevel (platform/trace.h)
  VOID(EFIAPI *WriteLine)(const CHAR8 *Line);
};
