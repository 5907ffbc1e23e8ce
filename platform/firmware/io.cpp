// Port I/O, MSR, CPUID and halt on real hardware.
#include "platform/io.h"

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  // Constraint "Nd" lets a constant port up to 0xFF be encoded in the instruction; other ports go
  // through DX.
  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %1" : : "a"(Value), "Nd"(Port)); }

UINT64 ReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // RDMSR splits the value over EDX:EAX. High is widened before the shift, since shifting a 32-bit
  // value by 32 is undefined.
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID WriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(Index), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32)));
}

VOID CpuId(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  // ECX is set to 0, so a leaf that has subleaves answers for subleaf 0.
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(0));
  if (Eax) *Eax = A;
  if (Ebx) *Ebx = B;
  if (Ecx) *Ecx = C;
  if (Edx) *Edx = D;
}

// Execution resumes after the next interrupt, so a lasting stop needs a loop around this call.
VOID CpuHalt() { __asm__ __volatile__("hlt"); }
