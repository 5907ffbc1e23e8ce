// System management mode as the DXE drivers see it, and the setup string channel: the SMM
// communication region table (memory descriptors backed by real host memory, so that a descriptor's
// PhysicalStart is a pointer the driver can write through), EFI_SMM_COMMUNICATION_PROTOCOL whose
// Communicate dispatches by HeaderGuid to registered stand-in handlers, the disk-0 map handler
// stand-in, and the SETUP_STRING_PROTOCOL recorder. Host only.
//
// Nothing of this is installed unless described (so that other tests see the platform they had).
// The description persists across boots; every BeginBoot installs it afresh with fresh region
// memory, fresh descriptors (as described) and empty message and string records.
//
// Usage from C++:
//   emu::Machine M;
//   M.Smm().Description().Present = true;             // table + protocol + disk-0 handler
//   M.Smm().Description().Disk0HandlerStatus = EFI_SUCCESS;
//   M.Smm().Description().SetupStrings = true;        // SETUP_STRING_PROTOCOL recorder
//   M.BeginBoot();
//   ... driver code ...
//   M.Smm().Disk0Handler().Message(0).Kind;           // what the handler was sent
//   M.Smm().Descriptor(1).Type;                       // the region table as the driver left it
//   M.Smm().SetupStrings().Last(0x7B);
// A test whose machine is already booted changes the description and calls M.Smm().Install().
//
// Machine file ("platform" object):
//   "smm": {"region": true,                        (install the region table; default true)
//           "regions": [{"type": 0, "pages": 1}, {"type": 7, "pages": 4}, {"type": 7, "pages": 16}],
//                                                  (the default layout)
//           "descriptor_size": 40, "version": 1,
//           "protocol": true,                      (install EFI_SMM_COMMUNICATION_PROTOCOL)
//           "disk0_handler": true,                 (register the disk-0 map handler stand-in)
//           "disk0_handler_status": "Success",     (a UEFI status name the handler answers)
//           "factory_data_handler": true,          (register the factory-data handler stand-in:
//                                                   it checks feature bytes and keeps the stored
//                                                   feature byte and build ID, written to
//                                                   FactoryConfig / BuildId in the factory namespace)
//           "feature_byte_check_status": "CRC Error"},  (what its check of a feature byte answers;
//                                                   default "Success")
//   "setup_strings": true                          (install the SETUP_STRING_PROTOCOL recorder)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "fakes/disk0_map_handler.h"
#include "fakes/setup_platform.h"
#include "fakes/setup_string_recorder.h"
#include "platform/uefi_smm.h"

namespace emu {

struct SmmRegionDesc {
  uint32_t Type = EfiConventionalMemory;
  uint64_t Pages = 1;
};

struct SmmDescription {
  bool Present = false;   // anything of SMM at all
  bool Region = true;     // the communication region table
  std::vector<SmmRegionDesc> Regions = {{EfiReservedMemoryType, 1}, {EfiConventionalMemory, 4},
                                        {EfiConventionalMemory, 16}};
  uint32_t DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);  // tests may describe odd strides
  uint32_t Version = 1;
  bool Protocol = true;   // EFI_SMM_COMMUNICATION_PROTOCOL
  bool Disk0Handler = true;
  EFI_STATUS Disk0HandlerStatus = EFI_SUCCESS;
  bool SetupStrings = false;  // independent of Present
  bool FactoryDataHandler = false;
  EFI_STATUS FeatureByteCheckStatus = EFI_SUCCESS;
};

// One Communicate call as the stand-in saw it.
struct SmmMessage {
  EFI_GUID HeaderGuid = {};
  uint64_t MessageLength = 0;
  size_t CommSize = 0;         // as passed (0 when no size was given)
  int Region = -1;             // descriptor index the buffer lies in; -1 outside every region
  bool Handled = false;        // a handler was registered for the GUID
  EFI_STATUS Result = EFI_SUCCESS;  // what Communicate returned
  std::vector<uint8_t> Before; // the buffer as it arrived (CommSize bytes, when inside a region)
  std::vector<uint8_t> After;  // and as the handler left it
};

// Parses the "smm" and "setup_strings" keys of a "platform" object (absent keys leave Out as it
// is). On bad input returns false with *Where the JSON path ("platform.smm.regions[1].pages") and
// *What the problem.
bool ParseSmmPlatform(const nlohmann::json &Platform, SmmDescription *Out, std::string *Where, std::string *What);

// A UEFI status name ("Success", "Not Found" ...) to its value; false for an unknown name.
bool ParseStatusName(const std::string &Name, EFI_STATUS *Status);

class SmmPlatform {
 public:
  explicit SmmPlatform(Machine &M);
  ~SmmPlatform();
  SmmPlatform(const SmmPlatform &) = delete;
  SmmPlatform &operator=(const SmmPlatform &) = delete;

  SmmDescription &Description() { return Desc_; }
  void SetDescription(SmmDescription D) { Desc_ = std::move(D); }

  // More handlers by HeaderGuid (persist across boots; the disk-0 handler stand-in is registered
  // by the description). A second registration of a GUID replaces the first.
  void RegisterHandler(const EFI_GUID &Guid, SMM_STAND_IN_HANDLER Handler, void *Context);
  void RemoveHandler(const EFI_GUID &Guid);

  // Installs the description into the current boot (BeginBoot calls it); a second call in the same
  // boot replaces what the first installed.
  void Install();

  // Current boot (the records stay readable after EndBoot until the next boot begins).
  Disk0MapHandler &Disk0Handler() { return *Disk0_; }
  SetupStringRecorder &SetupStrings() { return *Strings_; }
  // The factory-data handler of the current boot (when described).
  ::FactoryDataHandler &FactoryData() { return *Factory_; }
  SMM_COMMUNICATION_REGION_TABLE *Table();  // null when not installed
  EFI_MEMORY_DESCRIPTOR Descriptor(size_t Index) const;  // zeroed past the end
  size_t DescriptorCount() const { return Regions_.size(); }
  uint8_t *RegionMemory(size_t Index);     // null past the end
  const std::vector<SmmMessage> &Messages() const { return Messages_; }
  EFI_SMM_COMMUNICATION_PROTOCOL *Protocol() { return &Protocol_; }

  // Internal: the start of a boot (forgets the previous boot's handles, then installs), and the
  // protocol's Communicate.
  void BeginBoot();
  EFI_STATUS Communicate(void *CommBuffer, UINTN *CommSize);

 private:
  struct Region {
    uint8_t *Memory = nullptr;
    size_t Bytes = 0;
  };
  struct Handler {
    EFI_GUID Guid;
    SMM_STAND_IN_HANDLER Fn;
    void *Context;
  };
  void FreeRegions();
  int RegionOf(const uint8_t *P, size_t Size) const;

  Machine &M_;
  SmmDescription Desc_;
  EFI_SMM_COMMUNICATION_PROTOCOL Protocol_;
  std::vector<Handler> Handlers_;
  std::unique_ptr<Disk0MapHandler> Disk0_;
  std::unique_ptr<SetupStringRecorder> Strings_;
  std::unique_ptr<::FactoryDataHandler> Factory_;
  static EFI_STATUS EFIAPI DispatchFactoryData(VOID *Context, VOID *CommBuffer, UINTN *CommSize);
  std::vector<Region> Regions_;
  std::vector<uint64_t> TableStorage_;  // 8-byte aligned header + descriptors
  bool TableInstalled_ = false;
  EFI_HANDLE ProtocolHandle_ = nullptr;
  bool InstalledThisBoot_ = false;
  std::vector<SmmMessage> Messages_;
};

// Called by Machine::BeginBoot after the PI platform.
void InstallSmm(Machine &M);

}  // namespace emu
