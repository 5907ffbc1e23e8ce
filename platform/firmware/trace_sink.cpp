// The decision trace in firmware: lines on COM1 (port 0x3F8), where the platform's serial console
// is. Off unless the image was built with ZQ_TRACE_LEVEL or the vendor variable ZQ_TraceLevel
// (exactly one byte, 0 off .. 3 verbose) asks for it; the variable is read once per image.
#include "platform/guids.h"
#include "platform/io.h"
#include "platform/services.h"
#include "platform/trace.h"

#ifndef ZQ_TRACE_LEVEL
#define ZQ_TRACE_LEVEL 0
#endif

namespace {

constexpr UINT16 kCom1Data = 0x3F8;
constexpr UINT16 kCom1LineStatus = 0x3FD;
constexpr UINT8 kTransmitHoldingEmpty = 0x20;

// The level in force: 0xFF until the variable was read (the read needs the runtime services).
UINT8 gTraceLevel = 0xFF;

UINT8 ClampLevel(UINT32 Level) {
  return Level > static_cast<UINT8>(TraceLevel::Verbose) ? static_cast<UINT8>(TraceLevel::Verbose)
                                                          : static_cast<UINT8>(Level);
}

VOID PutByte(CHAR8 C) {
  // Bounded wait: a missing UART reads 0xFF (ready); a stuck one must not hang the boot.
  for (UINTN Spin = 0; Spin < 100000; ++Spin) {
    if ((IoRead8(kCom1LineStatus) & kTransmitHoldingEmpty) != 0) break;
  }
  IoWrite8(kCom1Data, static_cast<UINT8>(C));
}

}  // namespace

TraceLevel TraceSinkLevel() {
  if (gTraceLevel != 0xFF) return static_cast<TraceLevel>(gTraceLevel);
  if (gRT == nullptr) return static_cast<TraceLevel>(ClampLevel(ZQ_TRACE_LEVEL));
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(u"ZQ_TraceLevel", &gVendorVariableGuid, &Attributes, &Size, &Value);
  // Anything but one byte (missing, longer, unreadable) leaves the build's level.
  gTraceLevel = (Status == EFI_SUCCESS && Size == 1) ? ClampLevel(Value) : ClampLevel(ZQ_TRACE_LEVEL);
  return static_cast<TraceLevel>(gTraceLevel);
}

VOID TraceSinkWrite(const CHAR8 *Line) {
  if (Line == nullptr) return;
  for (; *Line != '\0'; ++Line) PutByte(*Line);
  PutByte('\r');
  PutByte('\n');
}
