// SMM communication and the setup string channel of the emulated platform.
#include "emulator/smm.h"

#include <cstdlib>
#include <cstring>

#include "emulator/machine_keys.h"
#include "interfaces/setup_smm_requests.h"
#include "emulator/hii_strings.h"
#include "interfaces/setup_string.h"
#include "interfaces/setup_string_index.h"
#include "platform/guids.h"

#include <algorithm>
#include <string>

namespace emu {

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kMaxRegionPages = 4096;  // 16 MiB per region is plenty for a test
constexpr size_t kMaxRegions = 64;

// The platform's side of the setup string channel: a text sent for a setup string index goes into
// the string the forms show for it (every language of its package list), as the setup driver's
// SETUP_STRING_INDEX_PROTOCOL resolves the index. Indexes it does not know change nothing.
VOID ApplySetupString(VOID *, UINT32 Index, const CHAR16 *Text) {
  // The hook is registered with a null context, so the machine comes from Machine::Current().
  // Without a booted machine there are no forms to change and the text is dropped here.
  Machine *M = Machine::Current();
  if (M == nullptr || !M->Booted()) return;
  VOID *P = nullptr;
  if (M->BootServices()->LocateProtocol(&gSetupStringIndexProtocolGuid, nullptr, &P) != EFI_SUCCESS || P == nullptr)
    return;
  auto *Resolver = static_cast<SETUP_STRING_INDEX_PROTOCOL *>(P);
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STRING_ID Id = 0;
  if (Resolver->GetSetupStringId == nullptr || Resolver->GetSetupStringId(Index, &Handle, &Id) != EFI_SUCCESS ||
      Handle == nullptr || Id == 0)
    return;
  const std::u16string Value(Text);
  for (const std::string &Language : M->Hii().Languages(Handle)) M->Hii().AddString(Handle, Id, Language, Value);
}

// The protocol function receives no context of ours, so the current machine is looked up. Without
// one the call ends here and no message is recorded.
EFI_STATUS EFIAPI EmuCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *CommBuffer, UINTN *CommSize) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  return M->Smm().Communicate(CommBuffer, CommSize);
}

struct BadSmm {
  std::string Where;
  std::string What;
};
[[noreturn]] void Fail(const std::string &Where, const std::string &What) { throw BadSmm{Where, What}; }

bool ReadBool(const nlohmann::json &V, const std::string &Where) {
  if (!V.is_boolean()) Fail(Where, std::string("expected true or false, got ") + V.type_name());
  return V.get<bool>();
}

uint64_t ReadUnsigned(const nlohmann::json &V, const std::string &Where, uint64_t Max) {
  if (!V.is_number_integer()) Fail(Where, std::string("expected an integer, got ") + V.type_name());
  // Tested before the conversion, since -1 read as uint64_t would become 18446744073709551615 and
  // be reported as too large instead of negative.
  if (!V.is_number_unsigned() && V.get<int64_t>() < 0) Fail(Where, "negative");
  uint64_t U = V.get<uint64_t>();
  if (U > Max) Fail(Where, "value " + std::to_string(U) + " is above " + std::to_string(Max));
  return U;
}

// Refuses unknown keys, so a misspelt "regoin" is an error instead of silently leaving the
// default. It also proves that V is an object, so it has to run before members are looked up.
void CheckKeys(const nlohmann::json &V, const std::string &Where, std::initializer_list<const char *> Known) {
  if (!V.is_object()) Fail(Where, std::string("expected an object, got ") + V.type_name());
  for (auto It = V.begin(); It != V.end(); ++It) {
    bool Ok = false;
    for (const char *K : Known) Ok = Ok || It.key() == K;
    if (!Ok && !IsCommentMember(It.key(), It.value())) Fail(Where + "." + It.key(), UnknownKeyReason(Known));
  }
}

void ParseSmm(const nlohmann::json &S, SmmDescription *D) {
  const std::string P = "platform.smm";
  CheckKeys(S, P, {"region", "regions", "descriptor_size", "version", "protocol", "disk0_handler",
                   "disk0_handler_status", "factory_data_handler", "feature_byte_check_status"});
  // The presence of the object is enough: "smm": {} switches the SMM side on with the values D
  // already holds.
  D->Present = true;
  if (S.contains("region")) D->Region = ReadBool(S["region"], P + ".region");
  if (S.contains("regions")) {
    const nlohmann::json &A = S["regions"];
    if (!A.is_array()) Fail(P + ".regions", std::string("expected an array, got ") + A.type_name());
    if (A.size() > kMaxRegions) Fail(P + ".regions", "more than " + std::to_string(kMaxRegions) + " regions");
    // A given list replaces the regions D held instead of adding to them; an empty list leaves
    // none, and the table then has 0 entries.
    D->Regions.clear();
    for (size_t i = 0; i < A.size(); ++i) {
      const std::string W = P + ".regions[" + std::to_string(i) + "]";
      CheckKeys(A[i], W, {"type", "pages"});
      SmmRegionDesc R;
      if (A[i].contains("type")) R.Type = static_cast<uint32_t>(ReadUnsigned(A[i]["type"], W + ".type", 0xFFFFFFFFu));
      if (A[i].contains("pages")) R.Pages = ReadUnsigned(A[i]["pages"], W + ".pages", kMaxRegionPages);
      // The lower limit completes the range 1 to 4096 pages; a region without pages would have no
      // byte in which RegionOf could find a buffer.
      if (R.Pages == 0) Fail(W + ".pages", "a region has at least one page");
      D->Regions.push_back(R);
    }
  }
  if (S.contains("descriptor_size"))
    D->DescriptorSize = static_cast<uint32_t>(ReadUnsigned(S["descriptor_size"], P + ".descriptor_size", 0xFFFFFFFFu));
  if (S.contains("version")) D->Version = static_cast<uint32_t>(ReadUnsigned(S["version"], P + ".version", 0xFFFFFFFFu));
  if (S.contains("protocol")) D->Protocol = ReadBool(S["protocol"], P + ".protocol");
  if (S.contains("disk0_handler")) D->Disk0Handler = ReadBool(S["disk0_handler"], P + ".disk0_handler");
  if (S.contains("disk0_handler_status")) {
    const nlohmann::json &V = S["disk0_handler_status"];
    const std::string W = P + ".disk0_handler_status";
    if (!V.is_string()) Fail(W, std::string("expected a string, got ") + V.type_name());
    if (!ParseStatusName(V.get<std::string>(), &D->Disk0HandlerStatus))
      Fail(W, "unknown status \"" + V.get<std::string>() + "\" (a UEFI status name such as \"Access Denied\")");
  }
  if (S.contains("factory_data_handler"))
    D->FactoryDataHandler = ReadBool(S["factory_data_handler"], P + ".factory_data_handler");
  if (S.contains("feature_byte_check_status")) {
    const nlohmann::json &V = S["feature_byte_check_status"];
    const std::string W = P + ".feature_byte_check_status";
    if (!V.is_string()) Fail(W, std::string("expected a string, got ") + V.type_name());
    if (!ParseStatusName(V.get<std::string>(), &D->FeatureByteCheckStatus))
      Fail(W, "unknown status \"" + V.get<std::string>() + "\" (a UEFI status name such as \"CRC Error\")");
  }
}

}  // namespace

// Finds the status by comparing Name with what StatusToString prints for each code from 1 to 63,
// so the accepted names follow that function, capitals and blanks included. When nothing matches,
// *Status is left alone.
bool ParseStatusName(const std::string &Name, EFI_STATUS *Status) {
  if (Name == "Success") {
    *Status = EFI_SUCCESS;
    return true;
  }
  for (UINTN Code = 1; Code < 64; ++Code) {
    // Errors and warnings share code numbers and differ in the top bit: 1 is EFI_LOAD_ERROR with
    // it and EFI_WARN_UNKNOWN_GLYPH without. The error is tried first.
    for (EFI_STATUS S : {static_cast<EFI_STATUS>(Code | EFI_ERROR_BIT), static_cast<EFI_STATUS>(Code)}) {
      if (StatusToString(S) == Name) {
        *Status = S;
        return true;
      }
    }
  }
  return false;
}

// The keys of "platform" read here (emulator/machine_keys.h).
const MachineKeys kSmmPlatformKeys("platform", {
    {"smm", R"("smm": {"region": true, "disk0_handler": true, "factory_data_handler": true})"},
    {"setup_strings", R"("setup_strings": true  (the setup string channel))"},
});

// Starts from a copy of *Out, so keys that are absent keep the values the caller put there. The
// copy goes back only on success, so bad input changes nothing.
bool ParseSmmPlatform(const nlohmann::json &Platform, SmmDescription *Out, std::string *Where, std::string *What) {
  if (!Platform.is_object()) return true;  // reported by the machine file's own checks
  SmmDescription D = *Out;
  try {
    if (Platform.contains("smm")) ParseSmm(Platform["smm"], &D);
    if (Platform.contains("setup_strings")) D.SetupStrings = ReadBool(Platform["setup_strings"], "platform.setup_strings");
  } catch (const BadSmm &B) {
    if (Where != nullptr) *Where = B.Where;
    if (What != nullptr) *What = B.What;
    return false;
  }
  *Out = std::move(D);
  return true;
}

// ---- SmmPlatform ------------------------------------------------------------------------

SmmPlatform &Machine::Smm() {
  // Made on first use; later calls return the same object, which carries the description and the
  // handlers from one boot to the next.
  if (!Smm_) Smm_ = std::make_shared<SmmPlatform>(*this);
  return *Smm_;
}

void InstallSmm(Machine &M) { M.Smm().BeginBoot(); }

SmmPlatform::SmmPlatform(Machine &M)
    : M_(M),
      Disk0_(std::make_unique<Disk0MapHandler>()),
      Strings_(std::make_unique<SetupStringRecorder>()),
      Factory_(std::make_unique<::FactoryDataHandler>()) {
  Strings_->SetHook(ApplySetupString, nullptr);
  Protocol_.Communicate = EmuCommunicate;
  Machine::RegisterProtocolName(gEfiSmmCommunicationProtocolGuid, "EFI_SMM_COMMUNICATION_PROTOCOL");
  Machine::RegisterProtocolName(gSetupStringProtocolGuid, "SETUP_STRING_PROTOCOL");
}

SmmPlatform::~SmmPlatform() { FreeRegions(); }

// Region memory is a raw pointer from std::aligned_alloc, so emptying Regions_ in another way
// would leak it. Pointers handed out by RegionMemory end here too.
void SmmPlatform::FreeRegions() {
  for (Region &R : Regions_) std::free(R.Memory);
  Regions_.clear();
}

// Keeps one handler per GUID: a second registration replaces the first. Context is stored as a
// bare pointer and must outlive the entry.
void SmmPlatform::RegisterHandler(const EFI_GUID &Guid, SMM_STAND_IN_HANDLER Fn, void *Context) {
  RemoveHandler(Guid);
  Handlers_.push_back({Guid, Fn, Context});
}

void SmmPlatform::RemoveHandler(const EFI_GUID &Guid) {
  for (size_t i = 0; i < Handlers_.size(); ++i)
    if (std::memcmp(&Handlers_[i].Guid, &Guid, sizeof Guid) == 0) {
      Handlers_.erase(Handlers_.begin() + static_cast<long>(i));
      return;
    }
}

void SmmPlatform::BeginBoot() {
  // The handles and the table of the previous boot went with it.
  ProtocolHandle_ = nullptr;
  TableInstalled_ = false;
  // Makes Install skip taking things back, which would otherwise address a handle of the boot that
  // has ended.
  InstalledThisBoot_ = false;
  Install();
}

void SmmPlatform::Install() {
  EFI_BOOT_SERVICES *Bs = M_.BootServices();
  if (InstalledThisBoot_) {
    // Take back what this boot already got, so that the new description replaces it.
    if (ProtocolHandle_ != nullptr)
      Bs->UninstallProtocolInterface(ProtocolHandle_, &gEfiSmmCommunicationProtocolGuid, &Protocol_);
    if (Strings_->InstalledHandle() != nullptr) Strings_->Uninstall(Bs);
    // A null table removes the entry. This comes before the storage is cleared, so that the entry
    // does not point at memory that is gone.
    if (TableInstalled_) Bs->InstallConfigurationTable(&gSmmCommunicationRegionTableGuid, nullptr);
  }
  ProtocolHandle_ = nullptr;
  TableInstalled_ = false;
  TableStorage_.clear();
  FreeRegions();
  // The recorded messages go with each install, so a test must read them before the next boot.
  Messages_.clear();
  Disk0_->Reset();
  Strings_->Reset();
  *Factory_ = ::FactoryDataHandler();
  InstalledThisBoot_ = true;

  // Ahead of the Present test because the string channel has its own key and works without an
  // "smm" object.
  if (Desc_.SetupStrings) Strings_->Install(Bs);
  if (!Desc_.Present) return;

  // Handlers_ is not cleared between installs, so "disk0_handler": false has to drop the entry of
  // an earlier one. A handler registered from outside for this GUID goes as well.
  RemoveHandler(gDisk0MapHandlerGuid);
  if (Desc_.Disk0Handler) {
    Disk0_->SetAnswer(Desc_.Disk0HandlerStatus);
    RegisterHandler(gDisk0MapHandlerGuid, Disk0MapHandler::Dispatch, Disk0_.get());
  }
  if (Desc_.FactoryDataHandler) {
    Factory_->SetCheckAnswer(Desc_.FeatureByteCheckStatus);
    RegisterHandler(gFactoryDataSmmRequestGuid, DispatchFactoryData, this);
  }

  if (Desc_.Region) {
    for (const SmmRegionDesc &D : Desc_.Regions) {
      Region R;
      R.Bytes = static_cast<size_t>(D.Pages * kPageSize);
      // std::aligned_alloc wants a size that is a multiple of the alignment, which whole pages
      // give: 4096 pages make 16777216 bytes, the largest region the parser lets through.
      R.Memory = static_cast<uint8_t *>(std::aligned_alloc(kPageSize, R.Bytes));
      if (R.Memory == nullptr) throw std::bad_alloc();
      std::memset(R.Memory, 0, R.Bytes);
      Regions_.push_back(R);
    }
    // Room for every descriptor at the described stride, and for a whole descriptor at the last.
    const size_t Stride = Desc_.DescriptorSize;
    // The extra descriptor matters when the stride is smaller than a descriptor, even 0: the last
    // copy starts at (n - 1) * Stride and still ends inside the storage.
    const size_t Bytes = sizeof(SMM_COMMUNICATION_REGION_TABLE) + Regions_.size() * Stride + sizeof(EFI_MEMORY_DESCRIPTOR);
    TableStorage_.assign((Bytes + 7) / 8, 0);
    auto *T = reinterpret_cast<SMM_COMMUNICATION_REGION_TABLE *>(TableStorage_.data());
    T->Version = Desc_.Version;
    T->NumberOfEntries = static_cast<uint32_t>(Regions_.size());
    T->DescriptorSize = Desc_.DescriptorSize;
    uint8_t *Base = reinterpret_cast<uint8_t *>(T) + sizeof *T;
    for (size_t i = 0; i < Regions_.size(); ++i) {
      EFI_MEMORY_DESCRIPTOR D = {};
      D.Type = Desc_.Regions[i].Type;
      D.PhysicalStart = reinterpret_cast<uintptr_t>(Regions_[i].Memory);
      D.VirtualStart = D.PhysicalStart;
      D.NumberOfPages = Desc_.Regions[i].Pages;
      // Placed by the described stride, not by sizeof D, so readers must step by DescriptorSize as
      // well. The address may be unaligned, hence the copy; with a stride below sizeof D each
      // descriptor overwrites the tail of the one before.
      std::memcpy(Base + i * Stride, &D, sizeof D);
    }
    if (Bs->InstallConfigurationTable(&gSmmCommunicationRegionTableGuid, T) == EFI_SUCCESS) TableInstalled_ = true;
  }

  // Independent of the regions: with the protocol but no region, a driver can call Communicate,
  // yet a non-null buffer is answered with EFI_ACCESS_DENIED.
  if (Desc_.Protocol) {
    EFI_HANDLE H = nullptr;
    if (Bs->InstallProtocolInterface(&H, &gEfiSmmCommunicationProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_) ==
        EFI_SUCCESS)
      ProtocolHandle_ = H;
  }
}

// The stand-in answers; a stored feature byte or build ID goes to its variable, so that the next
// boot shows it as the factory data of the machine.
EFI_STATUS EFIAPI SmmPlatform::DispatchFactoryData(VOID *Context, VOID *CommBuffer, UINTN *CommSize) {
  auto *Self = static_cast<SmmPlatform *>(Context);
  ::FactoryDataHandler &F = *Self->Factory_;
  const UINTN Before = F.Count();
  const EFI_STATUS S = ::FactoryDataHandler::Dispatch(&F, CommBuffer, CommSize);
  if (F.Count() == Before) return S;  // refused before it was read
  // The count before the call is the index of the request just recorded: with 2 earlier requests
  // the new one is number 2, counted from 0.
  const UINT8 Function = F.Function(Before);
  const auto *R = reinterpret_cast<const FACTORY_DATA_REQUEST *>(static_cast<UINT8 *>(CommBuffer) +
                                                                 SMM_COMMUNICATE_HEADER_SIZE);
  const bool Feature = Function == FACTORY_DATA_STORE_FEATURE_BYTE;
  if ((!Feature && Function != FACTORY_DATA_STORE_BUILD_ID) || EFI_ERROR(static_cast<EFI_STATUS>(R->Status))) return S;

  const std::u16string Text = Feature ? F.FeatureByte() : F.BuildId();
  // The variables have a fixed size, 250 characters for the feature byte and 56 for the build ID.
  // The copy stops one character short to keep a closing zero, so a 60-character build ID is cut
  // to 55.
  std::vector<uint8_t> Data(Feature ? 500 : 112, 0);
  std::memcpy(Data.data(), Text.data(), std::min(Text.size(), Data.size() / 2 - 1) * 2);
  std::u16string Name = Feature ? u"FactoryConfig" : u"BuildId";
  EFI_GUID Guid = gFactoryVariableGuid;
  UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  std::vector<uint8_t> Old(1024);
  UINTN Size = Old.size();
  UINT32 Existing = 0;
  // Keeps the attributes of a variable that exists, since SetVariable refuses to rewrite one with
  // different attributes.
  if (Self->M_.RuntimeServices()->GetVariable(Name.data(), &Guid, &Existing, &Size, Old.data()) == EFI_SUCCESS)
    Attributes = Existing;
  Self->M_.RuntimeServices()->SetVariable(Name.data(), &Guid, Attributes, Data.size(), Data.data());
  return S;
}

SMM_COMMUNICATION_REGION_TABLE *SmmPlatform::Table() {
  return TableInstalled_ ? reinterpret_cast<SMM_COMMUNICATION_REGION_TABLE *>(TableStorage_.data()) : nullptr;
}

EFI_MEMORY_DESCRIPTOR SmmPlatform::Descriptor(size_t Index) const {
  EFI_MEMORY_DESCRIPTOR D = {};
  if (Index >= Regions_.size() || TableStorage_.empty()) return D;
  const uint8_t *Base = reinterpret_cast<const uint8_t *>(TableStorage_.data()) + sizeof(SMM_COMMUNICATION_REGION_TABLE);
  std::memcpy(&D, Base + Index * Desc_.DescriptorSize, sizeof D);
  return D;
}

uint8_t *SmmPlatform::RegionMemory(size_t Index) { return Index < Regions_.size() ? Regions_[Index].Memory : nullptr; }

// The whole range must lie in one region; neighbours are not joined. Size is compared with the
// bytes left, so no sum can overflow: at offset 4000 of a 4096-byte region, 96 bytes fit and 97
// give -1.
int SmmPlatform::RegionOf(const uint8_t *P, size_t Size) const {
  for (size_t i = 0; i < Regions_.size(); ++i) {
    const uint8_t *Start = Regions_[i].Memory;
    if (P >= Start && P < Start + Regions_[i].Bytes && Size <= static_cast<size_t>(Start + Regions_[i].Bytes - P))
      return static_cast<int>(i);
  }
  return -1;
}

EFI_STATUS SmmPlatform::Communicate(void *CommBuffer, UINTN *CommSize) {
  SmmMessage Msg;
  Msg.CommSize = CommSize != nullptr ? *CommSize : 0;
  auto Finish = [&](EFI_STATUS S) {
    Msg.Result = S;
    if (M_.TraceOn())
      M_.Trace("SmmCommunicate(%s, %zu) = %s", GuidToString(Msg.HeaderGuid).c_str(), Msg.CommSize,
               StatusToString(S).c_str());
    // Refused calls are recorded as well, with what was known by then. The message is moved away
    // here, so Finish must be the last step of a call and run once.
    Messages_.push_back(std::move(Msg));
    return S;
  };
  if (CommBuffer == nullptr) return Finish(EFI_INVALID_PARAMETER);
  uint8_t *B = static_cast<uint8_t *>(CommBuffer);
  // The SMM side only reaches the communication regions; a buffer elsewhere is refused before a
  // byte of it is read.
  Msg.Region = RegionOf(B, SMM_COMMUNICATE_HEADER_SIZE);
  if (Msg.Region < 0) return Finish(EFI_ACCESS_DENIED);
  std::memcpy(&Msg.HeaderGuid, B, sizeof(EFI_GUID));
  std::memcpy(&Msg.MessageLength, B + 16, sizeof Msg.MessageLength);
  // Without CommSize the length in the header counts. If that sum wraps around, the result is
  // below the header size and the next test refuses it.
  size_t Size = CommSize != nullptr ? *CommSize : SMM_COMMUNICATE_HEADER_SIZE + Msg.MessageLength;
  if (Size < SMM_COMMUNICATE_HEADER_SIZE || RegionOf(B, Size) != Msg.Region) return Finish(EFI_ACCESS_DENIED);
  Msg.Before.assign(B, B + Size);

  for (const Handler &H : Handlers_) {
    if (std::memcmp(&H.Guid, &Msg.HeaderGuid, sizeof(EFI_GUID)) != 0) continue;
    Msg.Handled = true;
    // The handler gets a copy of the size, so Size still bounds the After snapshot. Its value
    // reaches the caller only when it is not larger than the buffer.
    UINTN Bytes = Size;
    EFI_STATUS S = H.Fn(H.Context, CommBuffer, &Bytes);
    Msg.After.assign(B, B + Size);
    if (CommSize != nullptr && Bytes <= Size) *CommSize = Bytes;
    return Finish(S);
  }
  return Finish(EFI_NOT_FOUND);
}

}  // namespace emu
