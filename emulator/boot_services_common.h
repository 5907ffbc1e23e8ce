// Internal to the emulator's boot services (emulator/boot_services*.cpp): the helpers every service
// area shares, and the functions with which each area fills its entries of the service table.
#pragma once

#include <cstring>
#include <exception>
#include <string>

#include "emulator/boot_state.h"

namespace emu {

inline constexpr uint8_t kFreshPoolByte = 0xAF;  // new pool is not zeroed: callers must not rely on it
inline constexpr uint8_t kFreedPoolByte = 0xDF;
inline constexpr UINTN kPageSize = 4096;
inline constexpr size_t kMaxDevicePathBytes = 64 * 1024;

inline bool ValidPoolType(EFI_MEMORY_TYPE T) {
  uint32_t V = static_cast<uint32_t>(T);
  if (V >= 0x70000000u) return true;  // OEM and OS-loader ranges
  return V < EfiMaxMemoryType && V != EfiConventionalMemory && V != EfiPersistentMemory;
}

// Raises to TPL_NOTIFY for the length of a database change and restores (dispatching notifies) on
// the way out, as firmware does around every protocol service.
class TplGuard {
 public:
  explicit TplGuard(BootServicesEmulation *B) : B_(B), Old_(B->CurrentTpl) {
    if (B_->CurrentTpl < TPL_NOTIFY) B_->CurrentTpl = TPL_NOTIFY;
  }
  // Notify functions run from here may reset the machine, so this destructor may throw.
  ~TplGuard() noexcept(false) {
    B_->CurrentTpl = Old_;
    // While a reset or an exit unwinds through here no more driver code may run.
    if (std::uncaught_exceptions() == 0) B_->DispatchNotifies();
  }

 private:
  BootServicesEmulation *B_;
  EFI_TPL Old_;
};

inline std::string GuidText(const EFI_GUID *G) {
  if (G == nullptr) return "(null)";
  std::string Name = Machine::ProtocolName(*G);
  return Name.empty() ? GuidToString(*G) : GuidToString(*G) + " " + Name;
}

#define TRACE(...)                                           \
  do {                                                       \
    if (Machine::Current()->TraceOn()) Machine::Current()->Trace(__VA_ARGS__); \
  } while (0)

#define BOOT_OR_RETURN(B)                                    \
  BootServicesEmulation *B = CurrentBoot();                  \
  if (B == nullptr) return EFI_NOT_READY

inline std::string StatusText(EFI_STATUS S) { return StatusToString(S); }

// Each service area fills its own entries of the boot services table.
void FillTplAndEventServices(EFI_BOOT_SERVICES *T);
void FillMemoryServices(EFI_BOOT_SERVICES *T);
void FillProtocolServices(EFI_BOOT_SERVICES *T);
void FillImageAndDriverServices(EFI_BOOT_SERVICES *T);

}  // namespace emu
