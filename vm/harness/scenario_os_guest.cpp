// The operating system as a client of the boot options (vm/scenarios/os-guest.sh). Every boot runs
// Sequencer's full pass as the sequencer-pass scenario does, framed by two variable reports: the
// store as the firmware's boot manager left it ("VARBEFORE" lines, with the option the firmware
// started in BootCurrent) and the store after the pass ("VAR" lines). When the ESP holds
// \zqvm\guest.sh, the harness then starts the Linux guest from the ESP in the same boot, as the
// boot manager would start the OS once the pass is done: the kernel's EFI stub with the initramfs
// and the serial console as its load options. The guest runs the script and powers the machine off.
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/esp.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr CHAR16 kGuestScript[] = u"\\zqvm\\guest.sh";
constexpr CHAR16 kGuestKernel[] = u"\\EFI\\linux\\vmlinuz.efi";
// panic=-1: a guest that cannot start its init resets at once, and QEMU (-no-reboot) exits.
constexpr CHAR16 kGuestLoadOptions[] = u"initrd=\\EFI\\linux\\initrd.img console=ttyS0 quiet panic=-1";

bool GuestRequested() {
  PoolBuffer Script;
  return !EFI_ERROR(ReadEspFile(kGuestScript, 64 * 1024, &Script));
}

// Starts the kernel; returns only when it could not be started.
EFI_STATUS StartGuest() {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(EspFileDevicePath(kGuestKernel));
  if (!Path) return EFI_NOT_FOUND;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Path.Get(), nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    if (Image != nullptr) gBS->UnloadImage(Image);
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    gBS->UnloadImage(Image);
    return Status;
  }
  Loaded->LoadOptions = const_cast<CHAR16 *>(kGuestLoadOptions);
  Loaded->LoadOptionsSize = sizeof(kGuestLoadOptions);
  // The last line of the harness's own part of the boot: what follows comes from the guest.
  ReportLine("DONE").Status(EFI_SUCCESS);
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Status = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  FreePool(ExitData);
  return EFI_ERROR(Status) ? Status : EFI_ABORTED;
}

}  // namespace

EFI_STATUS RunOsGuest(const ScenarioConfig &Config) {
  // RunSequencerPass reports the store before and after the pass.
  // The first boot sees a fresh store and takes the full path by itself; every later boot gets
  // the full-boot marker, as the sequencer-pass scenario's third boot does.
  ScenarioConfig Pass = Config;
  if (Pass.Boot != 0) Pass.Boot = 2;
  EFI_STATUS Status = RunSequencerPass(Pass);
  if (EFI_ERROR(Status) || !GuestRequested()) return Status;
  Status = StartGuest();
  ReportLine("RESULT").Text("guest.start").Status(Status);
  return Status;
}

}  // namespace vm
