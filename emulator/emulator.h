// The host emulator: a UEFI/PI platform on Linux with real service semantics, for tests, fuzzing
// and bootsim. Host only (hosted C++ is fine here).
//
// Usage:
//   emu::Machine m;                       // one machine; its variables and CMOS persist across boots
//   m.Variables().Set(u"BootOrder", gEfiGlobalVariableGuid, 7, {0x01, 0x00});
//   m.BeginBoot();                        // fresh boot services, protocol database, pool, counters
//   InitializeLibrary(m.NewImageHandle("test"), m.SystemTable());   // library under test
//   ... call driver code, or m.StartDriver("Sequencer", SequencerEntry) ...
//   m.EndBoot();                          // volatile variables dropped; leaks counted
//
// Only one Machine may be booted at a time in a process: the service tables reach it through a
// process-wide pointer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/boot_records.h"
#include "platform/uefi_protocols.h"

class CredentialStore;  // the credential-store stand-in (fakes/credential_store.h)

namespace emu {

std::string GuidToString(const EFI_GUID &Guid);           // upper case 8-4-4-4-12
bool ParseGuid(const std::string &Text, EFI_GUID *Guid);  // either case
std::string Narrow(const std::u16string &S);               // UCS-2 to UTF-8 (BMP only)
std::u16string Widen(const std::string &S);

struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
};

// "Success", "Invalid Parameter", ... (the UEFI status names); unknown values in hex.
std::string StatusToString(EFI_STATUS Status);

// ---- Variables -----------------------------------------------------------------
struct StoredVariable {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

// The variable store with the UEFI rules: attribute checks, delete by size 0 (or attributes 0),
// EFI_BUFFER_TOO_SMALL with the needed size, append writes, an optional capacity and a largest
// variable.
class VariableStore {
 public:
  VariableStore() = default;
  VariableStore(const VariableStore &) = delete;  // the index points into the list
  VariableStore &operator=(const VariableStore &) = delete;
  // Header bytes the firmware store keeps with every variable (state, attributes, name and data
  // sizes, vendor GUID); name and data are each padded to 4 bytes after it.
  static constexpr size_t kHeaderBytes = 32;
  static constexpr size_t kDefaultMaxVariableBytes = 64 * 1024;
  // The bytes one variable takes in the store: header, name with its NUL, data.
  static size_t EntryBytes(size_t NameChars, size_t DataBytes);

  EFI_STATUS Get(const std::u16string &Name, const EFI_GUID &Guid, uint32_t *Attributes, UINTN *DataSize,
                 void *Data) const;
  EFI_STATUS Set(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes, UINTN DataSize,
                 const void *Data);
  EFI_STATUS GetNextName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) const;

  // Test helpers.
  void Put(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes, std::vector<uint8_t> Data);
  // Put for many variables at once, in time linear in their number (a machine file's list).
  void PutAll(std::vector<StoredVariable> Vars);
  const StoredVariable *Find(const std::u16string &Name, const EFI_GUID &Guid) const;
  bool Erase(const std::u16string &Name, const EFI_GUID &Guid);
  std::vector<StoredVariable> All() const;  // sorted by GUID, then name
  void DropVolatile();
  // Bytes the store may hold, counted by EntryBytes (0 = unlimited); a write beyond it fails with
  // EFI_OUT_OF_RESOURCES.
  void SetCapacity(size_t Bytes) { Capacity_ = Bytes; }
  // The largest variable, counted by EntryBytes (default 64 KiB); a write that would make a
  // variable larger fails with EFI_OUT_OF_RESOURCES.
  void SetMaxVariableBytes(size_t Bytes) { MaxVariable_ = Bytes; }
  size_t MaxVariableBytes() const { return MaxVariable_; }
  // Makes every SetVariable of this name (any GUID) fail with Status until cleared (Status 0).
  void FailWritesOf(const std::u16string &Name, EFI_STATUS Status);
  size_t Capacity() const { return Capacity_; }
  size_t BytesUsed() const { return UsedBytes(); }

 private:
  using List = std::list<StoredVariable>;
  size_t UsedBytes() const { return Used_; }
  List::iterator Locate(const std::u16string &Name, const EFI_GUID &Guid);
  List::const_iterator Locate(const std::u16string &Name, const EFI_GUID &Guid) const;
  void Append(StoredVariable V);
  void Remove(List::iterator It);
  // The variables in the order GetNextVariableName hands them out (the order they were created),
  // indexed by name (a name usually has one GUID), with the bytes they take kept as they change.
  List Vars_;
  std::unordered_map<std::u16string, std::vector<List::iterator>> ByName_;
  size_t Used_ = 0;
  size_t Capacity_ = 0;
  size_t MaxVariable_ = kDefaultMaxVariableBytes;
  std::map<std::u16string, EFI_STATUS> FailWrites_;
};

// ---- CMOS ------------------------------------------------------------------------
struct Cmos {
  uint8_t Lower[128] = {};   // ports 0x70/0x71 (index bit 7 is the NMI mask)
  uint8_t Upper[256] = {};   // ports 0x72/0x73
  uint8_t LowerIndex = 0;
  uint8_t UpperIndex = 0;
};

// ---- Instruments -------------------------------------------------------------
struct StatusCodeRecord {
  uint32_t Type = 0;
  uint32_t Value = 0;
  uint32_t Instance = 0;
  bool HasCallerId = false;
  EFI_GUID CallerId = {};
  bool HasData = false;
  EFI_GUID DataType = {};
  std::vector<uint8_t> Data;  // the extended data after the EFI_STATUS_CODE_DATA header
};

struct Counters {
  uint64_t GetVariableCalls = 0;
  uint64_t SetVariableCalls = 0;
  uint64_t BytesWritten = 0;  // data bytes of SetVariable calls that succeeded
  // SetVariable calls that left the store exactly as it was: a successful write of the same
  // attributes and bytes, or a delete of a variable that was absent.
  uint64_t UnchangedWrites = 0;
  // SetVariable calls that changed the store (the points a power loss can follow).
  uint64_t StoreChangingWrites = 0;
  // AllocatePool and AllocatePages calls of the boot that passed their parameter checks.
  uint64_t Allocations = 0;
  uint64_t ConnectControllerCalls = 0;  // ConnectController service calls (recursion inside not counted)
};


struct BootRecord {
  std::vector<StoredVariable> VariablesAtEnd;
  Counters Counts;
  std::vector<StatusCodeRecord> StatusCodes;
  std::vector<std::string> InstalledProtocols;  // names of known GUIDs installed at the end
  bool EndedByReset = false;
  size_t LeakedPoolBlocks = 0;
  bool EndedByHalt = false;         // a driver halted the CPU (spins forever on real hardware)
  EFI_RESET_TYPE ResetType = EfiResetCold;
  size_t LeakedPageAllocations = 0;
  std::vector<std::string> Faults;  // misuse of the services seen in this boot (double free, ...)
  // Service calls, boot attempts, screens, resets and fault injections of the boot
  // (emulator/boot_records.h).
  BootRecords Records;
  bool EndedByPowerLoss = false;  // an injected power loss stopped the boot
};

// An image the host provides for LoadImage: found by its file bytes (SourceBuffer) or by its
// full device path.
struct HostImage {
  std::string Name;
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  std::vector<uint8_t> FileBytes;   // empty: HostImageFileBytes(Name)
  std::vector<uint8_t> DevicePath;  // optional, whole path with its end node
  // A load status other than success makes LoadImage fail with it; EFI_SECURITY_VIOLATION still
  // creates the image handle, as firmware does, but StartImage refuses it.
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  // What the start of an image without an entry of its own returns (the generated images of a
  // machine file).
  EFI_STATUS ReturnStatus = EFI_SUCCESS;
};
// The file content by which a host image is recognised: "ZQ-HOST-IMAGE:<Name>".
std::vector<uint8_t> HostImageFileBytes(const std::string &Name);

// Called by ConnectController for a handle; appends the child handles it created.
using ConnectHandler = std::function<EFI_STATUS(EFI_HANDLE Controller, std::vector<EFI_HANDLE> &Children)>;
using DisconnectHandler = std::function<EFI_STATUS(EFI_HANDLE Controller)>;

// The firmware's own boot manager between the drivers and the boot option (emulator/firmware_boot_manager.h).
struct FirmwareBootManagerConfig {
  bool Enabled = false;
  std::vector<std::string> BootPriority;  // device ids; empty: no boot priority list
};

class BootServicesEmulation;  // boot-service state of one boot (emulator/boot_services.cpp)
class Hardware;               // emulated devices (emulator/devices.h)
class SmmPlatform;           // SMM communication and the setup string channel (emulator/smm.h)
class HiiStrings;             // HII string database (emulator/hii_strings.h)
class HiiDatabase;            // HII package lists (emulator/hii_database.h)
class FormBrowser;            // setup browser model and EFI_FORM_BROWSER2_PROTOCOL (emulator/form_browser.h)
class PiPlatform;             // HOB list, configuration tables, PCD, device identities (emulator/pi_platform.h)
class CsmEmulation;           // legacy BIOS protocol, BBS table, low memory (emulator/csm.h)
class BootComponentsEmulation;  // key prompt, prompt bracket, boot mode, logo, port 0x408 (emulator/boot_components.h)

// Called by ConnectController with its RemainingDevicePath (null, an end node or the rest of a
// path); may install more children on every call. Appends the handle's children.
using ConnectPathHandler = std::function<EFI_STATUS(EFI_HANDLE Controller, const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                                    std::vector<EFI_HANDLE> &Children)>;

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Persistent across boots.
  VariableStore &Variables() { return Variables_; }
  Cmos &CmosBanks() { return Cmos_; }

  // Boot lifecycle.
  void BeginBoot();
  // Ends the boot: volatile variables go, pool leaks are counted, the record is returned.
  BootRecord EndBoot();
  bool Booted() const { return Boot_ != nullptr; }
  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();

  // A new image handle with EFI_LOADED_IMAGE_PROTOCOL, for a driver or a test.
  EFI_HANDLE NewImageHandle(const std::string &Name);
  // Starts a driver entry on a new image handle. Returns its status; a ResetSystem inside ends the
  // boot's driver code at once (ResetRequested() then tells).
  EFI_STATUS StartDriver(const std::string &Name, EFI_IMAGE_ENTRY_POINT Entry);
  // Loads a driver shared object (a fresh copy per load, so its globals start anew) and starts its
  // "<Name>Entry". The object stays loaded until the boot ends (EndBoot unloads it).
  EFI_STATUS StartDriverObject(const std::string &Name, const std::string &Path);
  // Runs host code that may call ResetSystem (for example a platform moment); false if it reset.
  bool RunGuarded(const std::function<void()> &Body);
  bool ResetRequested() const { return ResetRequested_; }
  EFI_RESET_TYPE LastResetType() const { return LastResetType_; }

  // Protocol database helpers for tests and fakes.
  EFI_HANDLE InstallProtocol(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle = nullptr);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  bool HasProtocol(const EFI_GUID &Guid);
  // Known protocol names for reports ("FULL_BOOT_MARKER_PROTOCOL", ...).
  static void RegisterProtocolName(const EFI_GUID &Guid, const std::string &Name);
  static std::string ProtocolName(const EFI_GUID &Guid);  // empty when unknown

  // Instruments of the current boot.
  const std::vector<StatusCodeRecord> &StatusCodes() const { return StatusCodes_; }
  void ClearStatusCodes() { StatusCodes_.clear(); }
  Counters &BootCounters() { return Counters_; }
  size_t LivePoolBlocks() const;
  // Freed pool blocks are scanned for these byte strings, and at EndBoot the blocks still
  // allocated, the variables and the status codes' data; SecretsSeenInFreedPool() counts hits.
  void WatchSecret(const std::vector<uint8_t> &Bytes);
  size_t SecretsSeenInFreedPool() const { return SecretHits_; }
  // Pool allocations fail after N more successes (-1 = never).
  void FailAllocationsAfter(long N);
  // Fault injection into the current boot (cleared by EndBoot). Counts start when BeginBoot has
  // set up the platform, so that the K-th write or allocation is one of the boot's code.
  // Power loss right after the K-th SetVariable that changed the store: no code runs after it,
  // the store and CMOS stay as they are, the boot ends as by a halt (PowerLost() tells).
  void InjectPowerLossAfterWrites(uint64_t K);
  // The K-th pool or page allocation fails with EFI_OUT_OF_RESOURCES; with FromThereOn every
  // later one of the boot fails too.
  void InjectAllocationFailure(uint64_t K, bool FromThereOn);
  bool PowerLost() const { return PowerLost_; }
  // Writes one line per service call with its arguments and status.
  void SetTrace(FILE *Out) { Trace_ = Out; }
  // The drivers' decision trace (platform/trace.h): lines up to Level (1 errors, 2 decisions,
  // 3 detail; 0 off) are written to Out, or kept in DecisionLines() when Out is null. Takes
  // effect at the next BeginBoot; kept lines stay until the next SetDecisionTrace.
  void SetDecisionTrace(FILE *Out, uint8_t Level) {
    DecisionTrace_ = Out;
    DecisionTraceLevel_ = Level;
    DecisionLines_.clear();
  }
  uint8_t DecisionTraceLevel() const { return DecisionTraceLevel_; }
  const std::vector<std::string> &DecisionLines() const { return DecisionLines_; }
  void WriteDecisionLine(const char *Line);

  // Records of the current boot: service calls, boot attempts, screens, resets, fault injections
  // (emulator/boot_records.h). Cleared by BeginBoot, handed over by EndBoot.
  BootRecords &Records() { return Records_; }
  // Scripted answers: the plan is kept across boots, and every BeginBoot loads a fresh copy of its
  // boot's list into Answers().
  void SetAnswerPlan(AnswerPlan Plan) { AnswerPlan_ = std::move(Plan); }
  AnswerQueue &Answers() { return Answers_; }
  // Records a screen a stand-in shows and takes the next answer for it. False (and the screen
  // marked unanswered) when none is left; the stand-in then ends the dialog with EFI_ABORTED.
  bool ShowScreen(ScreenRecord Screen, Answer *Out);
  // Boots begun so far on this machine, the current one included (1 in the first boot).
  size_t BootsBegun() const { return BootsBegun_; }

  // Virtual clock in microseconds (Stall advances it).
  uint64_t NowMicroseconds() const { return ClockUs_; }

  // Misuse of the services seen in this boot (FreePool of an unknown pointer, bad TPL order,
  // a wait that can never end ...). Tests expect none unless they provoke them.
  const std::vector<std::string> &Faults() const { return Faults_; }
  void ClearFaults() { Faults_.clear(); }
  void RecordFault(const std::string &What);

  // Console: everything written to ConOut / StdErr, and keys for ConIn.
  const std::u16string &ConsoleOutput() const { return ConsoleOut_; }
  void ClearConsoleOutput() { ConsoleOut_.clear(); }
  void QueueKey(uint16_t ScanCode, char16_t UnicodeChar);

  // Hardware (persists across boots, like CMOS).
  uint32_t &Port408() { return Port408_; }  // value read from port 0x408; writes land here too
  // Last value written to any port (8- or 32-bit); false when never written.
  bool LastPortWrite(uint16_t Port, uint32_t *Value) const;
  // Reads of Port come from Handler instead (Width 1 or 4).
  void SetIoReadHandler(uint16_t Port, std::function<uint32_t(uint16_t Port, int Width)> Handler);
  void SetMsr(uint32_t Index, uint64_t Value) { Msrs_[Index] = Value; }
  uint64_t Msr(uint32_t Index) const;
  void SetCpuId(uint32_t Leaf, uint32_t Eax, uint32_t Ebx, uint32_t Ecx, uint32_t Edx);
  size_t HaltCount() const { return HaltCount_; }
  bool Halted() const { return Halted_; }

  // Images for LoadImage (persist across boots).
  void RegisterImage(HostImage Image);

  // Emulated devices (persist across boots; installed at every BeginBoot). emulator/devices.h.
  Hardware &Devices();
  // HII strings served by EFI_HII_STRING_PROTOCOL (persist across boots). emulator/hii_strings.h.
  HiiStrings &Hii();
  // EFI_HII_DATABASE_PROTOCOL: package lists of the current boot, their strings served by Hii().
  // emulator/hii_database.h.
  HiiDatabase &HiiPackages();
  // The setup browser of the current boot (its state is dropped at every BeginBoot).
  // emulator/form_browser.h.
  FormBrowser &Browser();
  // When set, BeginBoot leaves out the variable architectural protocols; a platform moment
  // (emulator/boot_moments.h) installs them later. Persists across boots.
  void SetDeferVariableArch(bool Defer) { DeferVariableArch_ = Defer; }
  bool DeferVariableArch() const { return DeferVariableArch_; }
  // PI platform data (persists across boots; installed at every BeginBoot). emulator/pi_platform.h.
  PiPlatform &Pi();
  // SMM communication region, protocol and handler stand-ins, and the setup string recorder
  // (persist across boots; installed at every BeginBoot when described). emulator/smm.h.
  SmmPlatform &Smm();
  // The compatibility support module (persists across boots; installed at every BeginBoot when
  // described). emulator/csm.h.
  CsmEmulation &Csm();
  // The credential-store stand-in (persists across boots; installed only when a moment or a test
  // installs it). emulator/credentials.h.
  CredentialStore &Credentials();
  // The platform components around a boot (persist across boots; installed at every BeginBoot when
  // described). emulator/boot_components.h.
  BootComponentsEmulation &BootComponents();
  // The firmware's own boot manager (persists across boots; runs in every boot when enabled).
  FirmwareBootManagerConfig &FirmwareBootManager() { return FirmwareBootManager_; }
  // The firmware-volume handle every driver image is loaded from, and the core's image handle.
  EFI_HANDLE FirmwareVolumeHandle();
  EFI_HANDLE CoreImageHandle();

  // ConnectController hooks for a handle of the current boot.
  void SetConnectHandler(EFI_HANDLE Controller, ConnectHandler Handler);
  void SetDisconnectHandler(EFI_HANDLE Controller, DisconnectHandler Handler);

  // Called when WaitForEvent finds nothing signalled and no timer armed; returns false when nothing
  // more can happen (the wait then fails with a fault instead of hanging).
  void SetIdleHandler(std::function<bool()> Handler) { IdleHandler_ = std::move(Handler); }

  // Real-time clock (GetTime/SetTime); it runs with the virtual clock.
  void SetTime(const EFI_TIME &Time);
  EFI_TIME CurrentTime() const;

  // Watchdog and ExitBootServices records of the current boot.
  uint64_t WatchdogTimeoutSeconds() const { return WatchdogSeconds_; }
  const std::vector<uint64_t> &WatchdogHistory() const { return WatchdogHistory_; }
  bool ExitBootServicesCalled() const { return ExitBootServicesCalled_; }

  // Internal (services).
  void NoteWatchdog(uint64_t Seconds);
  void NoteExitBootServices() { ExitBootServicesCalled_ = true; }
  void RequestHalt();
  void AppendConsole(const char16_t *Text, size_t MaxChars);
  bool PopKey(uint16_t *ScanCode, char16_t *UnicodeChar);
  bool HasQueuedKey() const { return !Keys_.empty(); }
  bool TraceOn() const { return Trace_ != nullptr; }
  uint8_t IoRead8(uint16_t Port);
  void IoWrite8(uint16_t Port, uint8_t Value);
  uint32_t IoRead32(uint16_t Port);
  void IoWrite32(uint16_t Port, uint32_t Value);
  void CpuId(uint32_t Leaf, uint32_t *Eax, uint32_t *Ebx, uint32_t *Ecx, uint32_t *Edx) const;
  const HostImage *FindImage(const void *Source, size_t Size, const EFI_DEVICE_PATH_PROTOCOL *Path, size_t PathSize) const;
  uint64_t NextMonotonicCount();
  uint32_t NextHighMonotonicCount();
  bool Idle();

  // Internal: used by the service implementations.
  static Machine *Current();
  void Trace(const char *Format, ...);
  void RecordStatusCode(StatusCodeRecord R) { StatusCodes_.push_back(std::move(R)); }
  void RequestReset(EFI_RESET_TYPE Type);
  BootServicesEmulation *BootState() { return Boot_.get(); }
  // Moves the virtual clock on, firing the timer events that fall due on the way.
  void AdvanceClock(uint64_t Us);
  void SetClock(uint64_t Us) { ClockUs_ = Us; }
  bool ShouldFailAllocation();
  // Counts an allocation of Service and answers whether an injected failure strikes it.
  bool InjectedAllocationFailure(const char *Service);
  // Counts a SetVariable that changed the store; an injected power loss strikes here.
  void NoteStoreChange(const std::u16string &Name);
  void NoteFreedBlock(const void *Data, size_t Size);

 private:
  VariableStore Variables_;
  Cmos Cmos_;
  std::unique_ptr<BootServicesEmulation> Boot_;
  std::vector<StatusCodeRecord> StatusCodes_;
  Counters Counters_;
  std::vector<std::vector<uint8_t>> Secrets_;
  size_t SecretHits_ = 0;
  long AllocFailAfter_ = -1;
  uint64_t PowerLossAfterWrites_ = 0;  // 0: none injected
  uint64_t FailAllocationAt_ = 0;      // 0: none injected
  bool FailAllocationsFromThereOn_ = false;
  bool PowerLost_ = false;
  FILE *Trace_ = nullptr;
  FILE *DecisionTrace_ = nullptr;
  uint8_t DecisionTraceLevel_ = 0;
  std::vector<std::string> DecisionLines_;
  bool ResetRequested_ = false;
  EFI_RESET_TYPE LastResetType_ = EfiResetCold;
  uint64_t ClockUs_ = 0;
  std::vector<void *> DriverObjects_;

  struct Tables;  // the system table and service tables (emulator/machine.cpp)
  std::unique_ptr<Tables> Tables_;
  std::vector<std::string> Faults_;
  std::u16string ConsoleOut_;
  std::vector<std::pair<uint16_t, char16_t>> Keys_;
  uint32_t Port408_ = 0;
  std::map<uint16_t, uint32_t> PortWrites_;
  std::map<uint16_t, std::function<uint32_t(uint16_t, int)>> IoReadHandlers_;
  std::map<uint32_t, uint64_t> Msrs_;
  std::map<uint32_t, std::vector<uint32_t>> CpuIds_;
  size_t HaltCount_ = 0;
  bool Halted_ = false;
  std::vector<HostImage> Images_;
  std::shared_ptr<Hardware> Devices_;  // created on first use (emulator/devices.cpp)
  std::shared_ptr<HiiStrings> Hii_;    // created on first use (emulator/hii_strings.cpp)
  std::shared_ptr<HiiDatabase> HiiDb_; // created on first use (emulator/hii_database.cpp)
  std::shared_ptr<FormBrowser> Browser_;  // created on first use (emulator/form_browser.cpp)
  bool DeferVariableArch_ = false;
  std::shared_ptr<PiPlatform> Pi_;     // created on first use (emulator/pi_platform.cpp)
  std::shared_ptr<SmmPlatform> Smm_;   // created on first use (emulator/smm.cpp)
  std::shared_ptr<CsmEmulation> Csm_;  // created on first use (emulator/csm.cpp)
  FirmwareBootManagerConfig FirmwareBootManager_;
  std::shared_ptr<CredentialStore> Credentials_;  // created on first use (emulator/credentials.cpp)
  std::shared_ptr<BootComponentsEmulation> BootComponents_;  // created on first use (emulator/boot_components.cpp)
  std::function<bool()> IdleHandler_;
  EFI_TIME TimeBase_ = {};
  uint64_t TimeBaseClockUs_ = 0;
  uint64_t WatchdogSeconds_ = 0;
  std::vector<uint64_t> WatchdogHistory_;
  bool ExitBootServicesCalled_ = false;
  uint32_t HighMonotonic_ = 0;
  uint32_t LowMonotonic_ = 0;
  std::vector<std::string> DriverCopies_;  // per-load copies of this boot's driver objects
  size_t DriverLoads_ = 0;                 // names the copies apart
  void UnloadDriverObjects();
  BootRecords Records_;
  AnswerPlan AnswerPlan_;
  AnswerQueue Answers_;
  size_t BootsBegun_ = 0;
  std::string CopyDir_;
};

}  // namespace emu
