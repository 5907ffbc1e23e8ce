// I/O ports, MSRs, CPUID and halt. Inline assembly in firmware; on the host these reach the
// emulated hardware through EMULATED_HARDWARE_PROTOCOL (emulator/hardware_protocol.h).
#pragma once

#include "platform/uefi_base.h"

UINT8 IoRead8(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite32(UINT16 Port, UINT32 Value);
UINT64 ReadMsr(UINT32 Index);
VOID WriteMsr(UINT32 Index, UINT64 Value);
VOID CpuId(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
VOID CpuHalt();
