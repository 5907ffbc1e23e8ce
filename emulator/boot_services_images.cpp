// Boot services of the emulated platform: images (load, start, exit, unload), ExitBootServices and
// driver connection.
#include <algorithm>
#include <unordered_set>

#include "emulator/boot_services_common.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/uefi_device_protocols.h"

namespace emu {

// ============================================================================================
// Images
// ============================================================================================

ImageRecord *BootServicesEmulation::FindImage(EFI_HANDLE H) {
  // Null for a handle that is no image or whose image has been destroyed. Code in this area calls
  // this again after running image code, since a record may vanish meanwhile.
  auto It = Images.find(H);
  return It == Images.end() ? nullptr : It->second.get();
}

// Builds the record of a loaded image and publishes it through its protocols. Both paths are
// copied, and the interfaces handed out point into the record, so they live exactly as long as it
// does; it sits on the heap, and moving the unique_ptr into Images leaves those addresses valid.
EFI_HANDLE BootServicesEmulation::CreateImage(const std::string &Name, EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Parent,
                                              EFI_HANDLE DeviceHandle, const std::vector<uint8_t> &FilePath,
                                              const std::vector<uint8_t> &DevicePath) {
  auto I = std::make_unique<ImageRecord>();
  I->Name = Name;
  I->Entry = Entry;
  I->FilePath = FilePath;
  I->DevicePath = DevicePath;
  I->Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  I->Loaded.ParentHandle = Parent;
  I->Loaded.SystemTable = M_.SystemTable();
  I->Loaded.DeviceHandle = DeviceHandle;
  // Points at the record's own copy, so the FilePath vector must not be resized afterwards.
  I->Loaded.FilePath = I->FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(I->FilePath.data());
  I->Loaded.ImageBase = reinterpret_cast<VOID *>(Entry);
  I->Loaded.ImageSize = 4096;
  I->Loaded.ImageCodeType = EfiBootServicesCode;
  I->Loaded.ImageDataType = EfiBootServicesData;
  // Starts null so that the first Install supplies the handle, and the second adds the device path
  // to that same handle.
  EFI_HANDLE H = nullptr;
  Install(&H, gEfiLoadedImageProtocolGuid, &I->Loaded);
  if (!I->DevicePath.empty()) Install(&H, gEfiLoadedImageDevicePathProtocolGuid, I->DevicePath.data());
  I->Handle = H;
  Images[H] = std::move(I);
  // Runs only after the record is in Images, so that a notify function woken by the new protocols
  // can already find the image.
  DispatchNotifies();
  return H;
}

// Takes the protocols off the handle before freeing the record they point into. The caller's
// pointer dangles afterwards.
void BootServicesEmulation::DestroyImage(ImageRecord *I) {
  EFI_HANDLE H = I->Handle;
  if (HandleRecord *R = FindHandle(H)) {
    // Open records on the image's own protocols do not keep an unloaded image alive.
    for (auto &P : R->Protocols) P.Opens.clear();
    if (!I->DevicePath.empty()) Uninstall(H, gEfiLoadedImageDevicePathProtocolGuid, I->DevicePath.data());
    // Looked up again, since removing the first protocol may have changed or removed the handle's
    // record.
    if (FindHandle(H)) Uninstall(H, gEfiLoadedImageProtocolGuid, &I->Loaded);
  }
  Images.erase(H);
}

EFI_STATUS BootServicesEmulation::RunImage(ImageRecord *I, UINTN *ExitDataSize, CHAR16 **ExitData) {
  EFI_HANDLE H = I->Handle;
  // Started is never cleared, so an image runs at most once; Running covers only the time inside
  // the entry point.
  I->Started = true;
  I->Running = true;
  // RunningImages is a stack of nested starts, and EmuExit accepts only its top. Every path out of
  // this method therefore has to pop exactly once.
  RunningImages.push_back(I);
  EFI_STATUS S;
  if (ExitDataSize) *ExitDataSize = 0;
  if (ExitData) *ExitData = nullptr;
  try {
    S = I->Entry(H, M_.SystemTable());
  } catch (const ImageExitSignal &E) {
    // An exit meant for another image unwinds past this one, so its entry is popped before the
    // signal travels on.
    if (E.Image != H) {
      RunningImages.pop_back();
      if (ImageRecord *Still = FindImage(H)) Still->Running = false;
      throw;
    }
    S = E.Status;
    // Exit data is pool memory passed on to the caller, which frees it. If the caller did not give
    // both pointers nobody could receive it, so it is freed here.
    if (ExitDataSize && ExitData && E.ExitData != nullptr) {
      *ExitDataSize = E.ExitDataSize;
      *ExitData = E.ExitData;
    } else if (E.ExitData != nullptr) {
      M_.BootServices()->FreePool(E.ExitData);
    }
  } catch (...) {
    // A machine reset or another exception thrown from inside the image keeps unwinding, but the
    // stack and the Running flag are put right first.
    RunningImages.pop_back();
    if (ImageRecord *Still = FindImage(H)) Still->Running = false;
    throw;
  }
  RunningImages.pop_back();
  if (ImageRecord *Still = FindImage(H)) {
    Still->Running = false;
    // A failed entry unloads the image, as firmware does.
    if (EFI_ERROR(S)) DestroyImage(Still);
  }
  return S;
}

// A path to a file of a firmware volume (the volume's path, then a firmware-file node): the image
// its PE32 section holds, as firmware loads it from EFI_FIRMWARE_VOLUME2_PROTOCOL.
static const HostImage *FindFirmwareVolumeImage(BootServicesEmulation *B, EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  EFI_BOOT_SERVICES *Bs = B->M_.BootServices();
  EFI_DEVICE_PATH_PROTOCOL *Rest = DevicePath;
  EFI_HANDLE Volume = nullptr;
  // On success LocateDevicePath moves Rest past the part of the path that belongs to the volume,
  // leaving it at the file node checked next.
  if (Bs->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Rest, &Volume) != EFI_SUCCESS) return nullptr;
  if (Rest->Type != MEDIA_DEVICE_PATH || Rest->SubType != MEDIA_PIWG_FW_FILE_DP ||
      NodeLength(Rest) != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return nullptr;
  VOID *Fv = nullptr;
  if (Bs->HandleProtocol(Volume, &gEfiFirmwareVolume2ProtocolGuid, &Fv) != EFI_SUCCESS || Fv == nullptr) return nullptr;
  auto *Protocol = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Fv);
  EFI_GUID Name;
  // Copied bytewise because device path nodes carry no alignment guarantee for a GUID.
  std::memcpy(&Name, reinterpret_cast<const uint8_t *>(Rest) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof Name);
  VOID *Section = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  if (Protocol->ReadSection(Protocol, &Name, EFI_SECTION_PE32, 0, &Section, &Size, &Authentication) != EFI_SUCCESS)
    return nullptr;
  // The file is recognized by the bytes of its section alone; no path is passed.
  const HostImage *Found = B->M_.FindImage(Section, Size, nullptr, 0);
  // ReadSection allocated the buffer, so it has to go back to the pool here whether or not an
  // image matched.
  Bs->FreePool(Section);
  return Found;
}

static EFI_STATUS EFIAPI EmuLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                      EFI_HANDLE *ImageHandle) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  const HostImage *Found = nullptr;
  // A malformed path counts as 0 bytes and is then treated like no path at all in the lookups
  // below.
  size_t PathSize = DevicePath != nullptr ? DevicePathBytes(DevicePath, kMaxDevicePathBytes) : 0;
  if (ImageHandle == nullptr || B->FindImage(ParentImageHandle) == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else if (DevicePath == nullptr && SourceBuffer == nullptr) {
    S = EFI_NOT_FOUND;
  } else if (SourceBuffer != nullptr && SourceSize == 0) {
    S = EFI_LOAD_ERROR;
  } else {
    // The machine's own images are tried first; the firmware volumes are searched only when no
    // source buffer was given and the path is well formed.
    Found = B->M_.FindImage(SourceBuffer, SourceSize, PathSize ? DevicePath : nullptr, PathSize);
    if (Found == nullptr && SourceBuffer == nullptr && PathSize != 0) Found = FindFirmwareVolumeImage(B, DevicePath);
    if (Found == nullptr) {
      // A buffer that matches no known image is unsupported, whereas a path that leads nowhere is
      // not found.
      S = SourceBuffer != nullptr ? EFI_UNSUPPORTED : EFI_NOT_FOUND;
    } else if (EFI_ERROR(Found->LoadStatus) && Found->LoadStatus != EFI_SECURITY_VIOLATION) {
      S = Found->LoadStatus;
    }
  }
  if (S == EFI_SUCCESS) {
    std::vector<uint8_t> Full, File;
    EFI_HANDLE Device = nullptr;
    if (PathSize != 0) {
      const uint8_t *P = reinterpret_cast<const uint8_t *>(DevicePath);
      Full.assign(P, P + PathSize);
      // The device the file came from: the longest prefix with a device path.
      EFI_DEVICE_PATH_PROTOCOL *Rest = DevicePath;
      // Without a matching device the handle stays null and the file path is the whole path.
      if (B->M_.BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Device) != EFI_SUCCESS) {
        Device = nullptr;
        Rest = DevicePath;
      }
      const uint8_t *R = reinterpret_cast<const uint8_t *>(Rest);
      // Copies from the end of the device prefix through the end node. With a 60-byte path whose
      // device part takes 30 bytes, Rest is P + 30, so File gets the last 30 bytes and Full all
      // 60.
      File.assign(R, P + PathSize);
    }
    *ImageHandle = B->CreateImage(Found->Name, Found->Entry, ParentImageHandle, Device, File, Full);
    B->FindImage(*ImageHandle)->ReturnStatus = Found->ReturnStatus;
    // A security violation still yields a handle, as UEFI specifies: the caller gets the image
    // along with the error, and EmuStartImage refuses it while LoadStatus says so.
    if (Found->LoadStatus == EFI_SECURITY_VIOLATION) {
      B->FindImage(*ImageHandle)->LoadStatus = EFI_SECURITY_VIOLATION;
      S = EFI_SECURITY_VIOLATION;
    }
  }
  TRACE("LoadImage(%s, %s) = %s", BootPolicy ? "TRUE" : "FALSE", Found ? Found->Name.c_str() : "?", StatusText(S).c_str());
  return S;
}

// What a started image is handed: its full device path, its load options, the BootCurrent of the
// moment (the store's bytes, as the image would read them).
static BootAttemptRecord DescribeStart(Machine &M, const ImageRecord &I) {
  BootAttemptRecord A;
  A.Kind = "image";
  A.FilePath = I.DevicePath;
  // An image without a device path is listed by its name instead.
  if (A.FilePath.empty()) A.FilePathText = I.Name;
  const auto *Options = static_cast<const uint8_t *>(I.Loaded.LoadOptions);
  if (Options != nullptr) A.LoadOptions.assign(Options, Options + I.Loaded.LoadOptionsSize);
  const StoredVariable *Current = M.Variables().Find(u"BootCurrent", gEfiGlobalVariableGuid);
  // Only a variable of exactly two bytes counts. It is read as little-endian: 03 00 gives 3, and
  // 10 20 gives 0x2010.
  if (Current != nullptr && Current->Data.size() == 2) {
    A.HasBootCurrent = true;
    A.BootCurrent = static_cast<uint16_t>(Current->Data[0] | (Current->Data[1] << 8));
  }
  return A;
}

static EFI_STATUS EFIAPI EmuStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  BOOT_OR_RETURN(B);
  ImageRecord *I = B->FindImage(ImageHandle);
  // The name is copied because the record may be gone when the final trace line is written.
  std::string Name = I ? I->Name : "?";
  if (I == nullptr || I->Started || I->Entry == nullptr) {
    TRACE("StartImage(%s) = %s", Name.c_str(), StatusText(EFI_INVALID_PARAMETER).c_str());
    return EFI_INVALID_PARAMETER;
  }
  if (I->LoadStatus == EFI_SECURITY_VIOLATION) {
    TRACE("StartImage(%s) = %s", Name.c_str(), StatusText(EFI_SECURITY_VIOLATION).c_str());
    return EFI_SECURITY_VIOLATION;
  }
  TRACE("StartImage(%s) ...", Name.c_str());
  // Every start is a boot attempt of the boot's records, taken in start order (an image that starts
  // another comes first); its status is filled in when the start returns.
  const size_t Attempt = B->M_.Records().BootAttempts.size();
  // Attempt is an index and not a reference: nested starts append to the same vector and may move
  // its elements.
  B->M_.Records().AddBootAttempt(DescribeStart(B->M_, *I));
  EFI_STATUS S;
  try {
    S = B->RunImage(I, ExitDataSize, ExitData);
  } catch (...) {
    // Status keeps its initial 0, which would read as success, so this key marks a start that an
    // exception cut short.
    B->M_.Records().BootAttempts[Attempt].Extra["returned"] = false;
    throw;
  }
  B->M_.Records().BootAttempts[Attempt].Status = S;
  TRACE("StartImage(%s) = %s", Name.c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  BOOT_OR_RETURN(B);
  ImageRecord *I = B->FindImage(ImageHandle);
  TRACE("Exit(%s, %s)", I ? I->Name.c_str() : "?", StatusText(ExitStatus).c_str());
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  // Exit on an image that was loaded but not started simply unloads it.
  if (!I->Started) {
    B->DestroyImage(I);
    return EFI_SUCCESS;
  }
  // Only the innermost running image may exit, since unwinding to an outer one would cut off the
  // images it started.
  if (B->RunningImages.empty() || B->RunningImages.back() != I) return EFI_INVALID_PARAMETER;
  // Unwinds the image's frames back to RunImage, which matches the handle and takes the status;
  // the call does not return to the image.
  throw ImageExitSignal{ImageHandle, ExitStatus, ExitDataSize, ExitData};
}

static EFI_STATUS EFIAPI EmuUnloadImage(EFI_HANDLE ImageHandle) {
  BOOT_OR_RETURN(B);
  ImageRecord *I = B->FindImage(ImageHandle);
  EFI_STATUS S = EFI_SUCCESS;
  std::string Name = I ? I->Name : "?";
  // An image cannot be unloaded while its entry point is on the call stack.
  if (I == nullptr || I->Running) {
    S = EFI_INVALID_PARAMETER;
  } else if (I->Started) {
    if (I->Loaded.Unload == nullptr) {
      S = EFI_UNSUPPORTED;
    } else {
      S = I->Loaded.Unload(ImageHandle);
      // The image's own handler may already have removed it, so the handle is checked again before
      // the record is destroyed. When the handler reports an error, the image stays loaded.
      if (!EFI_ERROR(S) && (I = B->FindImage(ImageHandle)) != nullptr) B->DestroyImage(I);
    }
  } else {
    B->DestroyImage(I);
  }
  TRACE("UnloadImage(%s) = %s", Name.c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  BOOT_OR_RETURN(B);
  TRACE("ExitBootServices(%s) = Success", B->HandleName(ImageHandle).c_str());
  B->M_.NoteExitBootServices();
  // Reaches events of type EVT_SIGNAL_EXIT_BOOT_SERVICES as well as explicit group members,
  // because creation gives both the same group.
  B->SignalGroup(gExitBootServicesEventGroupGuid);
  B->DispatchNotifies();
  return EFI_SUCCESS;
}

// Appends the children not yet recorded, in their order (a bus driver hands back all of its
// children on every connect: a set keeps this linear in their number).
static void AddChildren(HandleRecord *H, const std::vector<EFI_HANDLE> &Children) {
  if (Children.empty()) return;
  // The usual answer: the children recorded so far, in their order, then a few new ones.
  const size_t Known = H->Children.size();
  // The size test has to come first, as std::equal reads as many elements of Children as are
  // recorded. With A, B recorded and A, B, C returned, only C is searched for and added. The limit
  // of 8 keeps those linear searches few.
  if (Children.size() >= Known && Children.size() - Known <= 8 &&
      std::equal(H->Children.begin(), H->Children.end(), Children.begin())) {
    for (size_t I = Known; I < Children.size(); ++I)
      if (std::find(H->Children.begin(), H->Children.end(), Children[I]) == H->Children.end())
        H->Children.push_back(Children[I]);
    return;
  }
  // For any other order or a large batch, the set is seeded with the recorded children, so each
  // returned handle costs one lookup. Recorded children that are missing from the answer are kept.
  std::unordered_set<EFI_HANDLE> Seen(H->Children.begin(), H->Children.end());
  for (EFI_HANDLE C : Children)
    if (Seen.insert(C).second) H->Children.push_back(C);
}

static EFI_STATUS ConnectOne(BootServicesEmulation *B, EFI_HANDLE Controller, bool Recursive, int Depth,
                             const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr) {
  HandleRecord *H = B->FindHandle(Controller);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (Depth > 32) return EFI_SUCCESS;  // a cycle of children would otherwise never end
  // Stays the answer for a handle with no handler, no connected mark and no children: nothing
  // there manages it.
  EFI_STATUS S = EFI_NOT_FOUND;
  if (H->ConnectWithPath) {
    // A bus driver: asked again on every connect, since a new remaining path may name new children.
    std::vector<EFI_HANDLE> Children;
    // The handler is copied before the call because it may change or remove the record that holds
    // it; H is looked up again afterwards for the same reason.
    ConnectPathHandler Fn = H->ConnectWithPath;
    S = Fn(Controller, Remaining, Children);
    if ((H = B->FindHandle(Controller)) == nullptr) return S;
    if (!EFI_ERROR(S)) {
      H->Connected = true;
      AddChildren(H, Children);
    }
  } else if (H->Connect) {
    // A plain handler runs once; later connects succeed without it until a disconnect clears the
    // flag.
    if (H->Connected) {
      S = EFI_SUCCESS;
    } else {
      std::vector<EFI_HANDLE> Children;
      ConnectHandler Fn = H->Connect;  // the handler may change the handle's record
      S = Fn(Controller, Children);
      if ((H = B->FindHandle(Controller)) == nullptr) return S;
      if (!EFI_ERROR(S)) {
        H->Connected = true;
        AddChildren(H, Children);
      }
    }
  } else if (H->Connected || !H->Children.empty()) {
    S = EFI_SUCCESS;
  }
  if (Recursive && !EFI_ERROR(S)) {
    // Iterates over a copy, since connecting a child may change this handle's list or remove
    // handles. A child's status is dropped, so the result speaks for the controller alone, and the
    // remaining path is not handed down.
    std::vector<EFI_HANDLE> Children = H->Children;
    for (EFI_HANDLE C : Children)
      if (B->FindHandle(C) != nullptr) ConnectOne(B, C, true, Depth + 1);
  }
  return S;
}

static EFI_STATUS EFIAPI EmuConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                              EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  BOOT_OR_RETURN(B);
  // Taken before connecting, as the handlers may remove the handle.
  std::string Name = B->HandleName(ControllerHandle);
  ++B->M_.BootCounters().ConnectControllerCalls;
  EFI_STATUS S = ConnectOne(B, ControllerHandle, Recursive != 0, 0, RemainingDevicePath);
  TRACE("ConnectController(%s, %s) = %s", Name.c_str(), Recursive ? "recursive" : "single", StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                 EFI_HANDLE ChildHandle) {
  BOOT_OR_RETURN(B);
  HandleRecord *H = B->FindHandle(ControllerHandle);
  EFI_STATUS S = EFI_SUCCESS;
  if (H == nullptr || (DriverImageHandle != nullptr && B->FindHandle(DriverImageHandle) == nullptr) ||
      (ChildHandle != nullptr && B->FindHandle(ChildHandle) == nullptr)) {
    S = EFI_INVALID_PARAMETER;
  } else if (H->Connected && H->Disconnect) {
    DisconnectHandler Fn = H->Disconnect;
    S = Fn(ControllerHandle);
    // Clearing Connected lets a plain connect handler run again, and the children it then returns
    // are recorded afresh.
    if (!EFI_ERROR(S) && (H = B->FindHandle(ControllerHandle)) != nullptr) {
      H->Connected = false;
      H->Children.clear();
    }
  } else if (H->Connected) {
    H->Connected = false;
  }
  TRACE("DisconnectController(%s) = %s", B->HandleName(ControllerHandle).c_str(), StatusText(S).c_str());
  return S;
}

void FillImageAndDriverServices(EFI_BOOT_SERVICES *T) {
  T->LoadImage = EmuLoadImage;
  T->StartImage = EmuStartImage;
  T->Exit = EmuExit;
  T->UnloadImage = EmuUnloadImage;
  T->ExitBootServices = EmuExitBootServices;
  T->ConnectController = EmuConnectController;
  T->DisconnectController = EmuDisconnectController;
}

}  // namespace emu
