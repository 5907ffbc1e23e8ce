// The platform protocols every emulated boot starts with: the status-code service, the variable
// architectural protocols, the emulated hardware (ports, MSRs, CPUID, halt) and the console.
#include <cstring>

#include "emulator/boot_state.h"
#include "emulator/csm.h"
#include "emulator/hardware_protocol.h"
#include "platform/guids.h"

namespace emu {

// ---- Status code -----------------------------------------------------------------

static EFI_STATUS EFIAPI EmuReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                             const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data) {
  // The protocol functions receive no context argument, so each one finds its machine through
  // Machine::Current() and has to cope with there being none.
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  StatusCodeRecord R;
  R.Type = Type;
  R.Value = Value;
  R.Instance = Instance;
  // The caller id is optional. It is copied by value with a flag, so an absent id stays distinct
  // from an all-zero GUID.
  if (CallerId != nullptr) {
    R.HasCallerId = true;
    R.CallerId = *CallerId;
  }
  EFI_STATUS S = EFI_SUCCESS;
  if (Data != nullptr) {
    // HeaderSize is the offset of the payload, so it must cover at least the 20-byte structure. A
    // value of 16 would make the payload start inside the Type GUID. Such a call is noted as a
    // fault and still recorded, but without its data.
    if (Data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA)) {
      M->RecordFault("ReportStatusCode with a data header of " + std::to_string(Data->HeaderSize) + " bytes");
      S = EFI_INVALID_PARAMETER;
    } else {
      R.HasData = true;
      R.DataType = Data->Type;
      // The payload follows the header as declared, so a longer header is skipped whole: with
      // HeaderSize 24 and Size 4, bytes 24 to 27 are copied.
      const uint8_t *P = reinterpret_cast<const uint8_t *>(Data) + Data->HeaderSize;
      R.Data.assign(P, P + Data->Size);
    }
  }
  if (M->TraceOn())
    M->Trace("ReportStatusCode(0x%x, 0x%08x, %u%s%s) = %s", Type, Value, Instance, CallerId ? ", " : "",
             CallerId ? GuidToString(*CallerId).c_str() : "", StatusToString(S).c_str());
  // R is moved from here, so this comes after its last use. Calls that end in
  // EFI_INVALID_PARAMETER are recorded as well.
  M->RecordStatusCode(std::move(R));
  return S;
}

static EFI_STATUS_CODE_PROTOCOL gStatusCodeProtocol = {EmuReportStatusCode};

// ---- Hardware --------------------------------------------------------------------

static UINT8 EFIAPI HwIoRead8(UINT16 Port) {
  Machine *M = Machine::Current();
  // With no current machine the port reads as all ones, as an x86 port does when no device
  // answers.
  return M != nullptr ? M->IoRead8(Port) : 0xFF;
}
static VOID EFIAPI HwIoWrite8(UINT16 Port, UINT8 Value) {
  if (Machine *M = Machine::Current()) M->IoWrite8(Port, Value);
}
static UINT32 EFIAPI HwIoRead32(UINT16 Port) {
  Machine *M = Machine::Current();
  return M != nullptr ? M->IoRead32(Port) : 0xFFFFFFFFu;
}
static VOID EFIAPI HwIoWrite32(UINT16 Port, UINT32 Value) {
  if (Machine *M = Machine::Current()) M->IoWrite32(Port, Value);
}
static UINT64 EFIAPI HwReadMsr(UINT32 Index) {
  Machine *M = Machine::Current();
  return M != nullptr ? M->Msr(Index) : 0;
}
static VOID EFIAPI HwWriteMsr(UINT32 Index, UINT64 Value) {
  if (Machine *M = Machine::Current()) M->SetMsr(Index, Value);
}
static VOID EFIAPI HwCpuId(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // The locals start at zero so the caller gets defined register values even when no machine is
  // current.
  uint32_t A = 0, B = 0, C = 0, D = 0;
  if (Machine *M = Machine::Current()) M->CpuId(Leaf, &A, &B, &C, &D);
  // Each output pointer may be null on its own, so a caller can ask for just the registers it
  // needs.
  if (Eax) *Eax = A;
  if (Ebx) *Ebx = B;
  if (Ecx) *Ecx = C;
  if (Edx) *Edx = D;
}
static VOID EFIAPI HwHalt() {
  if (Machine *M = Machine::Current()) M->RequestHalt();  // does not return
}

// The initializer is positional, so its order must match the member order of
// EMULATED_HARDWARE_PROTOCOL.
static EMULATED_HARDWARE_PROTOCOL gHardwareProtocol = {HwIoRead8, HwIoWrite8, HwIoRead32, HwIoWrite32,
                                                       HwReadMsr, HwWriteMsr, HwCpuId,    HwHalt,
                                                       EmulatedGetLegacyMemory};

// ---- Decision trace --------------------------------------------------------------

static VOID EFIAPI TraceWriteLine(const CHAR8 *Line) {
  if (Machine *M = Machine::Current()) M->WriteDecisionLine(Line);
}

// Level 0 is only a start value; InstallPlatformProtocols stores the machine's level before it
// publishes the table.
static EMULATED_TRACE_TABLE gTraceTable = {0, TraceWriteLine};

// ---- Console ---------------------------------------------------------------------

static EFI_STATUS EFIAPI ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

static EFI_STATUS EFIAPI ConInReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  // The key is popped into locals, so the caller's Key stays untouched when the queue is empty and
  // EFI_NOT_READY is returned.
  uint16_t Scan = 0;
  char16_t Char = 0;
  if (!M->PopKey(&Scan, &Char)) return EFI_NOT_READY;
  Key->ScanCode = Scan;
  Key->UnicodeChar = Char;
  return EFI_SUCCESS;
}

// Notify function of the WaitForKey event, run when someone waits on or checks the unsignaled
// event. It only looks for a queued key and leaves it there, so that ConInReadKeyStroke can still
// fetch it.
static VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *) {
  Machine *M = Machine::Current();
  if (M != nullptr && M->HasQueuedKey()) M->BootServices()->SignalEvent(Event);
}

// One text mode exists, number 0, with attribute 0x07 (light gray on black) and a visible cursor
// at 0,0. The ConOut functions below keep their state here.
static SIMPLE_TEXT_OUTPUT_MODE gConOutMode = {1, 0, 0x07, 0, 0, TRUE};

static EFI_STATUS EFIAPI ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
static EFI_STATUS EFIAPI ConOutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  M->AppendConsole(String, 64 * 1024);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ConOutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) { return EFI_SUCCESS; }
static EFI_STATUS EFIAPI ConOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber, UINTN *Columns,
                                         UINTN *Rows) {
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  // Mode 0 is the sole mode, in line with MaxMode 1 in gConOutMode. Its 80 by 25 size is also the
  // limit ConOutSetCursorPosition enforces.
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ConOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber) {
  return ModeNumber == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
static EFI_STATUS EFIAPI ConOutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Attribute) {
  // Bits 0 to 3 hold the foreground color and bits 4 to 6 the background; higher bits are dropped,
  // so 0x9F is stored as 0x1F.
  gConOutMode.Attribute = static_cast<INT32>(Attribute & 0x7F);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ConOutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  // Clearing just moves the cursor home; text already handed to AppendConsole is not touched here.
  gConOutMode.CursorColumn = 0;
  gConOutMode.CursorRow = 0;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ConOutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  // Positions count from zero: column 79, row 24 is the last one accepted. A refused position
  // leaves the cursor where it was.
  if (Column >= 80 || Row >= 25) return EFI_UNSUPPORTED;
  gConOutMode.CursorColumn = static_cast<INT32>(Column);
  gConOutMode.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI ConOutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN Visible) {
  gConOutMode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

void FillConsole(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  In->Reset = ConInReset;
  In->ReadKeyStroke = ConInReadKeyStroke;
  // The event cannot be filled in yet; InstallPlatformProtocols creates it and stores it here
  // before it publishes the input protocol.
  In->WaitForKey = nullptr;
  Out->Reset = ConOutReset;
  Out->OutputString = ConOutOutputString;
  Out->TestString = ConOutTestString;
  Out->QueryMode = ConOutQueryMode;
  Out->SetMode = ConOutSetMode;
  Out->SetAttribute = ConOutSetAttribute;
  Out->ClearScreen = ConOutClearScreen;
  Out->SetCursorPosition = ConOutSetCursorPosition;
  Out->EnableCursor = ConOutEnableCursor;
  // Callers read the mode through this pointer, so changes made by the ConOut functions show at
  // once.
  Out->Mode = &gConOutMode;
}

// ---- The start of a boot ---------------------------------------------------------

void InstallPlatformProtocols(Machine &M, EFI_SYSTEM_TABLE *St) {
  EFI_BOOT_SERVICES *Bs = M.BootServices();
  BootServicesEmulation *B = M.BootState();
  // The mode is static and outlives a boot, so the attribute and cursor left by the previous boot
  // are reset.
  gConOutMode = {1, 0, 0x07, 0, 0, TRUE};

  // A null handle makes InstallProtocolInterface create a new one and write it back to H. H is
  // therefore cleared before each later install; otherwise the next protocol would land on the
  // same handle.
  EFI_HANDLE H = nullptr;
  Bs->InstallProtocolInterface(&H, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE, &gStatusCodeProtocol);
  if (!M.DeferVariableArch()) {
    H = nullptr;
    // The architectural protocols carry no interface. Their presence alone tells drivers that
    // variable services can be read and, for the second one, written.
    Bs->InstallProtocolInterface(&H, &gEfiVariableArchProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
    H = nullptr;
    Bs->InstallProtocolInterface(&H, &gEfiVariableWriteArchProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  }
  H = nullptr;
  Bs->InstallProtocolInterface(&H, &gEmulatedHardwareProtocolGuid, EFI_NATIVE_INTERFACE, &gHardwareProtocol);
  if (M.DecisionTraceLevel() != 0) {
    // The level is set before the table is published, so whoever finds the table sees the level of
    // this boot.
    gTraceTable.Level = M.DecisionTraceLevel();
    Bs->InstallConfigurationTable(&gEmulatedTraceTableGuid, &gTraceTable);
  }

  // The event must exist before ConIn is published below, since a driver may pick up WaitForKey as
  // soon as the protocol appears.
  Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &B->WaitForKey);
  St->ConIn->WaitForKey = B->WaitForKey;
  H = nullptr;
  Bs->InstallProtocolInterface(&H, &gSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE, St->ConIn);
  St->ConsoleInHandle = H;
  H = nullptr;
  Bs->InstallProtocolInterface(&H, &gSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE, St->ConOut);
  St->ConsoleOutHandle = H;
  // Standard error shares the handle of the console output.
  St->StandardErrorHandle = H;
}

}  // namespace emu
