// Internal to the emulator: the state of one boot (handles, protocols, events, pool, images) and
// the signals that end driver code early. Host only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "emulator/emulator.h"

namespace emu {

// Thrown by ResetSystem and by a halted CPU; caught by Machine::StartDriver / RunGuarded. Driver
// code is built with unwind tables, so these pass through its frames.
struct ResetSignal {
  EFI_RESET_TYPE Type;
};
struct HaltSignal {};
// Thrown by Exit() inside a started image; caught by the StartImage that started it.
struct ImageExitSignal {
  EFI_HANDLE Image;
  EFI_STATUS Status;
  UINTN ExitDataSize;
  CHAR16 *ExitData;
};

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  uint32_t Attributes;
  uint32_t OpenCount;
};

struct ProtocolEntry {
  const EFI_GUID *Guid;  // interned: stable for the boot (ProtocolsPerHandle hands these out)
  void *Interface;
  uint64_t Seq;          // install order across the database
  std::vector<OpenRecord> Opens;
};

struct HandleRecord {
  uint64_t Seq;
  std::vector<ProtocolEntry> Protocols;
  ConnectHandler Connect;
  DisconnectHandler Disconnect;
  // Emulated bus drivers (emulator/devices.cpp): called on every connect with its remaining path.
  ConnectPathHandler ConnectWithPath;
  bool Connected = false;
  std::vector<EFI_HANDLE> Children;
  // Where the handle's device path is indexed (BootServicesEmulation::PathHandles).
  enum class PathIndex : uint8_t { None, Keyed, Odd } Indexed = PathIndex::None;
  std::string PathKey;
};

struct EventRecord {
  uint64_t Seq;
  uint32_t Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  void *Context;
  bool HasGroup = false;
  EFI_GUID Group = {};
  bool Signaled = false;
  bool Queued = false;
  uint64_t QueueSeq = 0;
  bool TimerArmed = false;
  bool TimerPeriodic = false;
  uint64_t PeriodUs = 0;
  uint64_t DueUs = 0;
};

struct NotifyRegistration {
  EFI_GUID Guid;
  EFI_EVENT Event;
  std::deque<std::pair<EFI_HANDLE, void *>> Pending;  // installs not yet handed out
};

struct ImageRecord {
  std::string Name;
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Loaded = {};
  std::vector<uint8_t> FilePath;    // Loaded.FilePath points here
  std::vector<uint8_t> DevicePath;  // the loaded-image device path
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  EFI_STATUS ReturnStatus = EFI_SUCCESS;  // HostImage::ReturnStatus of the image it was loaded from
  bool Started = false;
  bool Running = false;
};

class BootServicesEmulation {
 public:
  explicit BootServicesEmulation(Machine &M) : M_(M) {}
  ~BootServicesEmulation();

  Machine &M_;

  // ---- TPL and events
  EFI_TPL CurrentTpl = TPL_APPLICATION;
  std::unordered_map<void *, std::unique_ptr<EventRecord>> Events;
  uint64_t EventSeq = 0;
  uint64_t QueueSeq = 0;
  EventRecord *FindEvent(EFI_EVENT E);
  void SignalOne(EventRecord *E);
  void Signal(EventRecord *E);         // with its group
  void SignalGroup(const EFI_GUID &G);
  void DispatchNotifies();
  bool NextTimerDue(uint64_t *DueUs) const;
  void FireTimersUpTo(uint64_t TargetUs);
  std::string EventName(EFI_EVENT E);

  // ---- pool and pages
  std::unordered_map<void *, size_t> Pool;
  std::map<uint64_t, uint64_t> Pages;  // address -> page count
  uint64_t MapKey = 1;

  // ---- protocol database
  std::vector<std::unique_ptr<HandleRecord>> Handles;  // creation order
  std::unordered_map<void *, HandleRecord *> HandleIndex;
  uint64_t HandleSeq = 0;
  uint64_t InstallSeq = 0;
  // Indexes kept by Install, Uninstall and ReinstallProtocolInterface, so that the searches do not
  // walk every handle. Each set is keyed by HandleRecord::Seq: creation order, the order of Handles.
  using HandleSet = std::map<uint64_t, HandleRecord *>;
  std::map<EFI_GUID, HandleSet, GuidLess> ProtocolHandles;  // handles carrying each protocol
  // Handles by the bytes of their device path less its last four (the end node); a path whose end
  // node is not four bytes long is kept in OddPathHandles and searched the slow way.
  std::unordered_map<std::string, HandleSet> PathHandles;
  HandleSet OddPathHandles;
  void IndexDevicePath(HandleRecord *H, const void *Path);
  void UnindexDevicePath(HandleRecord *H);
  std::map<EFI_GUID, std::unique_ptr<EFI_GUID>, GuidLess> Interned;
  std::vector<std::unique_ptr<NotifyRegistration>> Registrations;
  const EFI_GUID *Intern(const EFI_GUID &G);
  HandleRecord *FindHandle(EFI_HANDLE H);
  HandleRecord *NewHandle();
  void DestroyHandleIfEmpty(HandleRecord *H);
  ProtocolEntry *FindProtocol(HandleRecord *H, const EFI_GUID &G);
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &G, void *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID &G, void *Interface);
  void NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID &G, void *Interface);
  NotifyRegistration *FindRegistration(void *Key);
  std::string HandleName(EFI_HANDLE H);

  // ---- configuration tables
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;

  // ---- images
  std::unordered_map<void *, std::unique_ptr<ImageRecord>> Images;  // by image handle
  std::vector<ImageRecord *> RunningImages;                            // StartImage nesting
  ImageRecord *FindImage(EFI_HANDLE H);
  EFI_HANDLE CreateImage(const std::string &Name, EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Parent,
                         EFI_HANDLE DeviceHandle, const std::vector<uint8_t> &FilePath,
                         const std::vector<uint8_t> &DevicePath);
  void DestroyImage(ImageRecord *I);
  EFI_STATUS RunImage(ImageRecord *I, UINTN *ExitDataSize, CHAR16 **ExitData);

  // ---- platform handles installed at the start of the boot
  EFI_HANDLE CoreImage = nullptr;
  EFI_HANDLE FirmwareVolume = nullptr;
  std::vector<uint8_t> FirmwareVolumePath;
  EFI_EVENT WaitForKey = nullptr;
};

// The boot state of the current machine, or null outside a boot.
BootServicesEmulation *CurrentBoot();

// Service tables (emulator/boot_services.cpp, emulator/runtime_services.cpp, emulator/platform.cpp).
void FillBootServices(EFI_BOOT_SERVICES *Table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES *Table);
// Installs the platform protocols of a fresh boot (status code, variable arch, hardware, console).
void InstallPlatformProtocols(Machine &M, EFI_SYSTEM_TABLE *St);
void FillConsole(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out);
uint32_t Crc32(const void *Data, size_t Size);

// Size of a device path up to and including the end-of-entire-path node, looking at no more than
// Max bytes; 0 when malformed or unterminated.
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Max);
std::string Utf16ToTrace(const CHAR16 *S, size_t MaxChars);

inline constexpr EFI_GUID gExitBootServicesEventGroupGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
inline constexpr EFI_GUID gVirtualAddressChangeEventGroupGuid = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
inline constexpr EFI_GUID gSimpleTextInProtocolGuid = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gSimpleTextOutProtocolGuid = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// Name GUID of the emulated firmware volume that driver images come from.
inline constexpr EFI_GUID gEmulatedFirmwareVolumeGuid = {
    0x5A0F3C2E, 0x7D41, 0x4B8A, {0x9E, 0x13, 0x62, 0xC8, 0x0D, 0x47, 0xB5, 0x91}};

}  // namespace emu
