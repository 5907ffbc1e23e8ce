// Driver images under OVMF's own image services.
#include "vm/harness/drivers.h"

#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/esp.h"
#include "vm/harness/serial.h"

namespace vm {

VOID InitializeDriverRuns(DriverRun (&Runs)[kDriverCount]) {
  static constexpr struct {
    const CHAR8 *Name;
    const CHAR16 *File;
  } kDrivers[kDriverCount] = {
      {"Sequencer", u"\\zqvm\\drivers\\Sequencer.efi"},
      {"QuickStart", u"\\zqvm\\drivers\\QuickStart.efi"},
      {"Rescuer", u"\\zqvm\\drivers\\Rescuer.efi"},
      {"Configurator", u"\\zqvm\\drivers\\Configurator.efi"},
      {"Gatekeeper", u"\\zqvm\\drivers\\Gatekeeper.efi"},
  };
  // Each row fills the Runs entry of the same index, so the order of the table is the order of the
  // runs.
  for (UINTN i = 0; i < kDriverCount; ++i) {
    Runs[i].Name = kDrivers[i].Name;
    Runs[i].File = kDrivers[i].File;
    Runs[i].LoadStatus = EFI_NOT_STARTED;
    Runs[i].StartStatus = EFI_NOT_STARTED;
    Runs[i].Image = nullptr;
  }
}

// LoadStatus takes the result of reading the file and then that of LoadImage, so a missing file is
// reported as a load failure. A failure skips the later steps but still reaches the report.
VOID LoadAndStartDriver(DriverRun &Run) {
  constexpr UINTN kMaxImageSize = 16u * 1024 * 1024;
  PoolBuffer Image;
  Run.LoadStatus = ReadEspFile(Run.File, kMaxImageSize, &Image);
  if (!EFI_ERROR(Run.LoadStatus)) {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> FilePath(EspFileDevicePath(Run.File));
    Run.LoadStatus = gBS->LoadImage(FALSE, gImageHandle, FilePath.Get(), Image.Data(), Image.Size(), &Run.Image);
    // A refused image may still have a handle; it must not stay behind.
    if (EFI_ERROR(Run.LoadStatus) && Run.Image != nullptr) {
      // LoadImage can return EFI_SECURITY_VIOLATION together with a valid handle. Clearing Image
      // afterwards keeps the run from naming an unloaded image.
      gBS->UnloadImage(Run.Image);
      Run.Image = nullptr;
    }
  }
  if (!EFI_ERROR(Run.LoadStatus)) {
    UINTN ExitDataSize = 0;
    CHAR16 *ExitData = nullptr;
    Run.StartStatus = gBS->StartImage(Run.Image, &ExitDataSize, &ExitData);
    // Exit data is allocated by the started image, and StartImage leaves freeing it to the caller.
    FreePool(ExitData);
  }
  ReportLine("DRIVER").Text(Run.Name).Status(Run.LoadStatus).Status(Run.StartStatus);
}

}  // namespace vm
