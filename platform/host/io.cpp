// Port I/O, MSR, CPUID and halt on the host: forwarded to the emulated hardware. The emulator
// publishes EMULATED_HARDWARE_PROTOCOL in every boot; without it reads give 0xFF like an empty bus.
#include "emulator/hardware_protocol.h"
#include "platform/io.h"
#include "platform/services.h"

namespace {
EMULATED_HARDWARE_PROTOCOL *Hardware() {
  return LocateProtocolInterface<EMULATED_HARDWARE_PROTOCOL>(gEmulatedHardwareProtocolGuid);
}
}  // namespace

UINT8 IoRead8(UINT16 Port) {
  EMULATED_HARDWARE_PROTOCOL *Hw = Hardware();
  return Hw != nullptr ? Hw->IoRead8(Port) : 0xFF;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) {
  if (EMULATED_HARDWARE_PROTOCOL *Hw = Hardware()) Hw->IoWrite8(Port, Value);
}

UINT32 IoRead32(UINT16 Port) {
  EMULATED_HARDWARE_PROTOCOL *Hw = Hardware();
  return Hw != nullptr ? Hw->IoRead32(Port) : 0xFFFFFFFFu;
}

VOID IoWrite32(UINT16 Port, UINT32 Value) {
  if (EMULATED_HARDWARE_PROTOCOL *Hw = Hardware()) Hw->IoWrite32(Port, Value);
}

UINT64 ReadMsr(UINT32 Index) {
  EMULATED_HARDWARE_PROTOCOL *Hw = Hardware();
  return Hw != nullptr ? Hw->ReadMsr(Index) : 0;
}

VOID WriteMsr(UINT32 Index, UINT64 Value) {
  if (EMULATED_HARDWARE_PROTOCOL *Hw = Hardware()) Hw->WriteMsr(Index, Value);
}

VOID CpuId(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A = 0, B = 0, C = 0, D = 0;
  if (EMULATED_HARDWARE_PROTOCOL *Hw = Hardware()) Hw->CpuId(Leaf, &A, &B, &C, &D);
  if (Eax) *Eax = A;
  if (Ebx) *Ebx = B;
  if (Ecx) *Ecx = C;
  if (Edx) *Edx = D;
}

VOID CpuHalt() {
  if (EMULATED_HARDWARE_PROTOCOL *Hw = Hardware()) Hw->Halt();
}
