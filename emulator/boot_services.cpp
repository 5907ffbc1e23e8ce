// Boot services of the emulated platform: the service table and the small utilities (monotonic
// count, stall, watchdog, CRC, memory copy and fill). The service areas live beside this file:
// boot_services_events.cpp (TPL, events, timers), boot_services_memory.cpp (pool, pages, memory map),
// boot_services_protocols.cpp (handle and protocol database), boot_services_images.cpp (images and
// driver connection). Each service reaches the booted machine through Machine::Current().
#include <sys/mman.h>

#include <cstring>

#include "emulator/boot_services_common.h"
#include "platform/device_path.h"

namespace emu {

// Gathers the small services that need little state and builds the boot services table out of them
// and the entries of the other areas. CurrentBoot is the way in: services that touch the boot
// fetch its state through it on each call, and null means no machine or no boot, which
// BOOT_OR_RETURN turns into EFI_NOT_READY. The memory and CRC services work on their arguments
// alone. FillBootServices must finish with the header checksum, since that covers the pointers the
// areas have filled in.
BootServicesEmulation *CurrentBoot() {
  Machine *M = Machine::Current();
  return M != nullptr ? M->BootState() : nullptr;
}

// Walks the nodes and adds their lengths, the end node included. A null path, or one that turns
// invalid before its end node, gives 0, so callers can treat 0 as "no usable path".
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Max) {
  if (Path == nullptr) return 0;
  DevicePathNode N(Path, Max);
  size_t Total = 0;
  while (N.IsValid()) {
    Total += N.Length();
    if (N.IsEndEntire()) return Total;
    N = N.Next();
  }
  return 0;
}

std::string Utf16ToTrace(const CHAR16 *S, size_t MaxChars) {
  if (S == nullptr) return "(null)";
  std::u16string U;
  for (size_t i = 0; i < MaxChars && S[i] != 0; ++i) U.push_back(S[i]);
  return "L\"" + Narrow(U) + "\"";
}

// Table-driven CRC-32 in its reflected form; the table is built on the first call. Size 0 skips
// the loop and gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
uint32_t Crc32(const void *Data, size_t Size) {
  static uint32_t Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t C = i;
      for (int k = 0; k < 8; ++k) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Table[i] = C;
    }
    Ready = true;
  }
  uint32_t Crc = 0xFFFFFFFFu;
  const uint8_t *P = static_cast<const uint8_t *>(Data);
  for (size_t i = 0; i < Size; ++i) Crc = Table[(Crc ^ P[i]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFu;
}


BootServicesEmulation::~BootServicesEmulation() {
  // Whatever the boot left allocated is released here; pages were counted in units of kPageSize,
  // so munmap needs the product.
  for (auto &[Ptr, Size] : Pool) std::free(Ptr);
  for (auto &[Addr, Count] : Pages) munmap(reinterpret_cast<void *>(Addr), Count * kPageSize);
}

// ============================================================================================
// Miscellaneous
// ============================================================================================

static EFI_STATUS EFIAPI EmuGetNextMonotonicCount(UINT64 *Count) {
  BOOT_OR_RETURN(B);
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = B->M_.NextMonotonicCount();
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuStall(UINTN Microseconds) {
  BOOT_OR_RETURN(B);
  TRACE("Stall(%llu)", static_cast<unsigned long long>(Microseconds));
  B->M_.AdvanceClock(Microseconds);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuSetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  if (DataSize != 0 && WatchdogData == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    B->M_.NoteWatchdog(Timeout);
  }
  TRACE("SetWatchdogTimer(%llu, 0x%llx) = %s", static_cast<unsigned long long>(Timeout),
        static_cast<unsigned long long>(WatchdogCode), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

static VOID EFIAPI EmuCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // memmove lets the two ranges overlap; the length test keeps null pointers of an empty copy away
  // from it.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

static VOID EFIAPI EmuSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) std::memset(Buffer, Value, Size);
}

void FillBootServices(EFI_BOOT_SERVICES *T) {
  // Clearing first leaves unfilled entries null and the header's CRC32 field zero, as the checksum
  // below needs.
  std::memset(T, 0, sizeof *T);
  T->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // Major revision in the high half, minor in the low: 2 and 70 give 0x00020046, UEFI 2.70.
  T->Hdr.Revision = (2u << 16) | 70u;
  T->Hdr.HeaderSize = sizeof *T;
  FillTplAndEventServices(T);
  FillMemoryServices(T);
  FillProtocolServices(T);
  FillImageAndDriverServices(T);
  T->GetNextMonotonicCount = EmuGetNextMonotonicCount;
  T->Stall = EmuStall;
  T->SetWatchdogTimer = EmuSetWatchdogTimer;
  T->CalculateCrc32 = EmuCalculateCrc32;
  T->CopyMem = EmuCopyMem;
  T->SetMem = EmuSetMem;
  // Computed while the CRC32 field still holds zero. A table entry changed after this makes the
  // stored value stale.
  T->Hdr.CRC32 = Crc32(T, sizeof *T);
}

}  // namespace emu
