// The emulated machine: persistent state (variables, CMOS, hardware answers, host images), the
// boot lifecycle, driver loading and the instruments tests read.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "emulator/boot_components.h"
#include "emulator/boot_state.h"
#include "emulator/pi_platform.h"
#include "emulator/setup_components.h"
#include "emulator/smm.h"
#include "emulator/csm.h"
#include "emulator/auth_platform.h"
#include "emulator/setup_security_platform.h"
#include "emulator/smbios_table.h"
#include "fakes/credential_store.h"
#include "emulator/devices.h"
#include "emulator/form_browser.h"
#include "emulator/hii_config_routing.h"
#include "emulator/hii_database.h"
#include "emulator/hii_strings.h"
#include "platform/device_path.h"
#include "interfaces/setup_form_host.h"
#include "interfaces/setup_string_index.h"
#include "platform/guids.h"

namespace emu {

namespace {

// The machine whose boot is running in this process, null between boots. BeginBoot sets it and
// refuses to start while another machine holds it; EndBoot and the destructor clear it only when
// it still points to themselves.
Machine *gCurrentMachine = nullptr;

// Being a function-local static, the table is built on first use, so a name can be registered even
// during static initialisation. It belongs to the process, not to a machine: names added with
// RegisterProtocolName stay for later boots and other machines.
std::map<EFI_GUID, std::string, GuidLess> &ProtocolNames() {
  static std::map<EFI_GUID, std::string, GuidLess> Names = {
      {gFullBootMarkerProtocolGuid, "FULL_BOOT_MARKER_PROTOCOL"},
      {gFastBootPolicyProtocolGuid, "FAST_BOOT_POLICY_PROTOCOL"},
      {gSetupFormHostProtocolGuid, "SETUP_FORM_HOST_PROTOCOL"},
      {gSetupStringIndexProtocolGuid, "SETUP_STRING_INDEX_PROTOCOL"},
  };
  return Names;
}

// A stable GUID for an image name, so that its firmware-file node is the same every boot.
EFI_GUID NameGuid(const std::string &Name) {
  // Two FNV-1a style hashes run side by side to fill 128 bits. B starts from A's start value with
  // its halves swapped and adds a constant per character, which keeps the two from moving in step.
  uint64_t A = 0xcbf29ce484222325ull, B = 0x84222325cbf29ce4ull;
  for (unsigned char C : Name) {
    A = (A ^ C) * 0x100000001b3ull;
    B = (B ^ C) * 0x100000001b3ull + 0x9e3779b9ull;
  }
  EFI_GUID G;
  G.Data1 = static_cast<uint32_t>(A >> 32);
  G.Data2 = static_cast<uint16_t>(A >> 16);
  // Keeps the low 12 bits of A and forces the top nibble to 5, the GUID's version field. Together
  // with the variant bits set in Data4[0] below (0xFF becomes 0xBF), this makes the result a
  // well-formed GUID.
  G.Data3 = static_cast<uint16_t>((A & 0x0FFF) | 0x5000);
  for (int i = 0; i < 8; ++i) G.Data4[i] = static_cast<uint8_t>(B >> (8 * i));
  G.Data4[0] = static_cast<uint8_t>((G.Data4[0] & 0x3F) | 0x80);
  return G;
}

// Volume nodes and file nodes have the same layout, a 4-byte header and a GUID, so one structure
// serves both and only SubType tells them apart. The path stays open: the caller has to finish it
// with AppendEnd.
void AppendGuidNode(std::vector<uint8_t> &Path, uint8_t SubType, const EFI_GUID &G) {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH N = {};
  N.Header.Type = MEDIA_DEVICE_PATH;
  N.Header.SubType = SubType;
  SetNodeLength(&N.Header, sizeof N);
  N.FvFileName = G;
  const uint8_t *P = reinterpret_cast<const uint8_t *>(&N);
  Path.insert(Path.end(), P, P + sizeof N);
}

void AppendEnd(std::vector<uint8_t> &Path) {
  const uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + 4);
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of the counted year. 1970-01-01 thus becomes month 10 (March is 0) of 1969.
  Y -= M <= 2;
  // Integer division truncates toward zero, so negative years are shifted first to get the floor;
  // Yoe then stays within 0 to 399.
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  // For M above 2 the -3 is converted to unsigned and wraps, and the sum wraps back to the right
  // month number. For 1970-01-01 it gives (153 * 10 + 2) / 5 = 306; Doe is then 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + static_cast<int64_t>(Doe) - 719468;
}

// The inverse of DaysFromCivil, with the same eras of 146097 days and years starting in March. Day
// 0 gives Era 4, Doe 135080, Yoe 369, Doy 306 and Mp 10, hence 1 January, and the final year
// correction turns 1969 into 1970.
void CivilFromDays(int64_t Z, int64_t *Y, unsigned *M, unsigned *D) {
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  // The leap days passed so far are taken out before dividing by 365. Without these terms the last
  // days of a leap cycle, a century or an era would spill into the next year.
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  *D = Doy - (153 * Mp + 2) / 5 + 1;
  *M = Mp < 10 ? Mp + 3 : Mp - 9;
  *Y = static_cast<int64_t>(Yoe) + Era * 400 + (*M <= 2);
}

}  // namespace

// ---- Text helpers ------------------------------------------------------------------

std::string GuidToString(const EFI_GUID &G) {
  char B[40];
  std::snprintf(B, sizeof B, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return B;
}

// Accepts the 36-character form that GuidToString writes, in either case and without braces. The
// digits go to a local array first, so Guid is untouched when the text is refused.
bool ParseGuid(const std::string &Text, EFI_GUID *Guid) {
  if (Text.size() != 36 || Guid == nullptr) return false;
  uint8_t Bytes[16];
  size_t N = 0;
  for (size_t i = 0; i < 36;) {
    // The groups between the dashes have even lengths (8, 4, 4, 4, 12), so a pair of digits never
    // straddles a dash and reading Text[i + 1] stays inside the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (Text[i] != '-') return false;
      ++i;
      continue;
    }
    auto Hex = [](char C) -> int {
      if (C >= '0' && C <= '9') return C - '0';
      if (C >= 'a' && C <= 'f') return C - 'a' + 10;
      if (C >= 'A' && C <= 'F') return C - 'A' + 10;
      return -1;
    };
    int H = Hex(Text[i]), L = Hex(Text[i + 1]);
    if (H < 0 || L < 0) return false;
    Bytes[N++] = static_cast<uint8_t>(H << 4 | L);
    i += 2;
  }
  // The text shows the first three fields with the highest digit first, so they are assembled as
  // numbers instead of copied, which keeps the result independent of the host's byte order. Data4
  // is a plain byte array and is copied in text order.
  Guid->Data1 = (uint32_t(Bytes[0]) << 24) | (uint32_t(Bytes[1]) << 16) | (uint32_t(Bytes[2]) << 8) | Bytes[3];
  Guid->Data2 = static_cast<uint16_t>(Bytes[4] << 8 | Bytes[5]);
  Guid->Data3 = static_cast<uint16_t>(Bytes[6] << 8 | Bytes[7]);
  std::memcpy(Guid->Data4, Bytes + 8, 8);
  return true;
}

// Encodes each UTF-16 unit by itself as one to three UTF-8 bytes: U+00E4 becomes C3 A4. The halves
// of a surrogate pair are encoded separately, and Widen turns them back into the same two units.
std::string Narrow(const std::u16string &S) {
  std::string R;
  for (char16_t C : S) {
    if (C < 0x80) {
      R.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      R.push_back(static_cast<char>(0xC0 | (C >> 6)));
      R.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      R.push_back(static_cast<char>(0xE0 | (C >> 12)));
      R.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      R.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return R;
}

// Decodes UTF-8 sequences of one to three bytes. A lead byte that fits none of them, or whose
// sequence is cut off by the end of the text, yields one '?', and the continuation bytes behind it
// are skipped; a four-byte character therefore gives a single '?'.
std::u16string Widen(const std::string &S) {
  std::u16string R;
  for (size_t i = 0; i < S.size();) {
    unsigned char C = static_cast<unsigned char>(S[i]);
    if (C < 0x80) {
      R.push_back(C);
      i += 1;
    } else if ((C & 0xE0) == 0xC0 && i + 1 < S.size()) {
      R.push_back(static_cast<char16_t>(((C & 0x1F) << 6) | (S[i + 1] & 0x3F)));
      i += 2;
    } else if ((C & 0xF0) == 0xE0 && i + 2 < S.size()) {
      R.push_back(static_cast<char16_t>(((C & 0x0F) << 12) | ((S[i + 1] & 0x3F) << 6) | (S[i + 2] & 0x3F)));
      i += 3;
    } else {
      R.push_back(u'?');  // outside the BMP or malformed
      i += 1;
      while (i < S.size() && (static_cast<unsigned char>(S[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return R;
}

// Gives std::map the strict order it needs: the first difference decides, and two GUIDs count as
// the same key only when all four fields agree.
bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  if (A.Data1 != B.Data1) return A.Data1 < B.Data1;
  if (A.Data2 != B.Data2) return A.Data2 < B.Data2;
  if (A.Data3 != B.Data3) return A.Data3 < B.Data3;
  return std::memcmp(A.Data4, B.Data4, 8) < 0;
}

std::string StatusToString(EFI_STATUS S) {
  // The index is the status code without its error bit, so the order is fixed and the two reserved
  // entries must stay to keep later ones in place. EFI_NOT_FOUND, code 14, finds "Not Found".
  static const char *const Errors[] = {
      "Success",           "Load Error",        "Invalid Parameter", "Unsupported",       "Bad Buffer Size",
      "Buffer Too Small",  "Not Ready",         "Device Error",      "Write Protected",   "Out of Resources",
      "Volume Corrupt",    "Volume Full",       "No Media",          "Media changed",     "Not Found",
      "Access Denied",     "No Response",       "No mapping",        "Time out",          "Not started",
      "Already started",   "Aborted",           "ICMP Error",        "TFTP Error",        "Protocol Error",
      "Incompatible Version", "Security Violation", "CRC Error",     "End of Media",      "Reserved (29)",
      "Reserved (30)",     "End of File",       "Invalid Language",  "Compromised Data"};
  static const char *const Warnings[] = {"Success", "Warning Unknown Glyph", "Warning Delete Failure",
                                         "Warning Write Failure", "Warning Buffer Too Small"};
  // An error bit with code 0, or a code beyond its table, falls through to the hexadecimal form
  // below, so an unknown status still prints its full value.
  if (S & EFI_ERROR_BIT) {
    UINTN Code = S & ~EFI_ERROR_BIT;
    if (Code >= 1 && Code < sizeof(Errors) / sizeof(Errors[0])) return Errors[Code];
  } else if (S < sizeof(Warnings) / sizeof(Warnings[0])) {
    return Warnings[S];
  }
  char B[32];
  std::snprintf(B, sizeof B, "0x%llX", static_cast<unsigned long long>(S));
  return B;
}

// The content depends on the name alone. A test can therefore rebuild the bytes of an image
// registered without any, and FindImage will recognise them as a source buffer.
std::vector<uint8_t> HostImageFileBytes(const std::string &Name) {
  std::string T = "ZQ-HOST-IMAGE:" + Name;
  return std::vector<uint8_t>(T.begin(), T.end());
}

// ---- Machine -----------------------------------------------------------------------

struct Machine::Tables {
  // All tables share one heap block owned by the machine, so the pointers among them, and those
  // drivers receive, stay the same across its boots.
  EFI_SYSTEM_TABLE St = {};
  EFI_BOOT_SERVICES Bs = {};
  EFI_RUNTIME_SERVICES Rt = {};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut = {};
  // St.FirmwareVendor points into this string's buffer, so it must not be changed or replaced
  // while the table is in use.
  std::u16string Vendor = u"Emulated Platform";
};

Machine::Machine() : Tables_(std::make_unique<Tables>()) {
  FillBootServices(&Tables_->Bs);
  FillRuntimeServices(&Tables_->Rt);
  FillConsole(&Tables_->ConIn, &Tables_->ConOut);
  EFI_SYSTEM_TABLE &St = Tables_->St;
  St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // The major revision is in the upper 16 bits and the minor in the lower, where 70 stands for .7:
  // UEFI 2.7, or 0x00020046.
  St.Hdr.Revision = (2u << 16) | 70u;
  St.Hdr.HeaderSize = sizeof St;
  St.FirmwareVendor = Tables_->Vendor.data();
  St.FirmwareRevision = 0x00010000;
  St.ConIn = &Tables_->ConIn;
  St.ConOut = &Tables_->ConOut;
  // Standard error shares the ConOut instance, so its text takes the same route as normal console
  // output.
  St.StdErr = &Tables_->ConOut;
  St.RuntimeServices = &Tables_->Rt;
  St.BootServices = &Tables_->Bs;
  // A fixed start date keeps runs repeatable, since CurrentTime adds only the emulated clock to
  // it. 2047 is UEFI's value for an unspecified time zone.
  TimeBase_ = EFI_TIME{2024, 1, 1, 0, 0, 0, 0, 0, 2047, 0, 0};
}

Machine::~Machine() {
  // A boot still running is ended first. Exceptions are swallowed because one leaving a destructor
  // would terminate the process; the steps below then repeat the essential clean-up in case
  // EndBoot did not get that far.
  if (Booted()) {
    try {
      EndBoot();
    } catch (...) {
    }
  }
  if (gCurrentMachine == this) gCurrentMachine = nullptr;
  UnloadDriverObjects();
  // rmdir removes only an empty directory, so the driver copies have to be unlinked before this.
  if (!CopyDir_.empty()) rmdir(CopyDir_.c_str());
}

// A boot's driver images go with the boot, as they do from a real machine's memory: nothing of
// the next boot may call into them, and a long run of boots keeps no copies.
void Machine::UnloadDriverObjects() {
  for (void *H : DriverObjects_) dlclose(H);
  DriverObjects_.clear();
  for (const std::string &F : DriverCopies_) unlink(F.c_str());
  DriverCopies_.clear();
}

Machine *Machine::Current() { return gCurrentMachine; }

EFI_SYSTEM_TABLE *Machine::SystemTable() { return &Tables_->St; }
EFI_BOOT_SERVICES *Machine::BootServices() { return &Tables_->Bs; }
EFI_RUNTIME_SERVICES *Machine::RuntimeServices() { return &Tables_->Rt; }

void Machine::BeginBoot() {
  // Both checks come before any change of state, so a refused call leaves the running boot and its
  // records as they were.
  if (Boot_) throw std::logic_error("BeginBoot: the machine is already booted");
  if (gCurrentMachine != nullptr && gCurrentMachine != this)
    throw std::logic_error("BeginBoot: another machine is booted in this process");
  gCurrentMachine = this;
  Counters_ = Counters{};
  StatusCodes_.clear();
  Faults_.clear();
  Records_ = BootRecords{};
  // The plan is asked with the count of boots begun before this one: the first boot gets
  // ForBoot(0). The increment must therefore follow.
  Answers_.Load(AnswerPlan_.ForBoot(BootsBegun_));
  ++BootsBegun_;
  ConsoleOut_.clear();
  ResetRequested_ = false;
  LastResetType_ = EfiResetCold;
  Halted_ = false;
  PowerLost_ = false;
  // Pending injections are cleared here, so InjectPowerLossAfterWrites and InjectAllocationFailure
  // take effect only when called after BeginBoot. The limit set by FailAllocationsAfter is not
  // reset and carries over from boot to boot.
  PowerLossAfterWrites_ = 0;
  FailAllocationAt_ = 0;
  FailAllocationsFromThereOn_ = false;
  WatchdogSeconds_ = 0;
  WatchdogHistory_.clear();
  ExitBootServicesCalled_ = false;
  // Raising the high half once per boot lets the low half restart at 0 while the combined count
  // still grows from boot to boot.
  ++HighMonotonic_;
  LowMonotonic_ = 0;

  EFI_SYSTEM_TABLE &St = Tables_->St;
  St.NumberOfTableEntries = 0;
  St.ConfigurationTable = nullptr;
  St.ConsoleInHandle = St.ConsoleOutHandle = St.StandardErrorHandle = nullptr;

  // From here on the methods that demand a running boot accept calls, which the installation steps
  // below depend on.
  Boot_ = std::make_unique<BootServicesEmulation>(*this);
  BootServicesEmulation *B = Boot_.get();
  // Created first because NewImageHandle passes it to CreateImage for every image it makes later.
  B->CoreImage = B->CreateImage("EmulatedCore", nullptr, nullptr, nullptr, {}, {});
  AppendGuidNode(B->FirmwareVolumePath, MEDIA_PIWG_FW_VOL_DP, gEmulatedFirmwareVolumeGuid);
  AppendEnd(B->FirmwareVolumePath);
  // The interface is the vector's own buffer, so the path must be complete with its end node by
  // now; appending afterwards could reallocate it and leave the installed pointer dangling.
  B->Install(&B->FirmwareVolume, gEfiDevicePathProtocolGuid, B->FirmwareVolumePath.data());
  InstallPlatformProtocols(*this, &St);
  InstallHardware(*this);  // described devices, the DXE services table, the inventory
  InstallHiiStrings(*this);
  InstallHiiDatabase(*this);  // package lists of the last boot go; their strings with them
  InstallHiiConfigRouting(*this);
  InstallFormBrowser(*this);
  InstallPiPlatform(*this);  // HOB list, configuration tables, PCD protocols, device identities
  InstallSmm(*this);         // SMM communication region and protocol, setup string recorder
  InstallCsm(*this);         // legacy BIOS protocol and its low-memory image
  if (Credentials_) Credentials_->BeginBoot();  // records stay; installation and sign-in go
  InstallAuthPlatform(*this);  // Gatekeeper's outside components, when described
  InstallSetupSecurity(*this);  // setup dialog and password service, when described
  InstallBootComponents(*this);  // key prompt, prompt bracket, boot mode, logo, port 0x408
  InstallSmbiosTable(*this);   // the described SMBIOS records, when given as a list
  InstallSetupComponents(*this);  // setup defaults, commit and exit, firmware-update launch
  // The checksum is defined over the header with its CRC32 field at zero. It is computed after the
  // installation steps because they may still change the table, for example by adding
  // configuration tables.
  St.Hdr.CRC32 = 0;
  St.Hdr.CRC32 = Crc32(&St, St.Hdr.HeaderSize);
  // Injected faults count the boot's own writes and allocations, not the platform's set-up.
  Counters_.StoreChangingWrites = 0;
  Counters_.Allocations = 0;
  Trace("BeginBoot");
}

// Gathers everything a test may want into a self-contained record, then tears the boot down. The
// order matters: handles, pool and pages are read while Boot_ exists, and the variables are copied
// before DropVolatile, so volatile ones are still in the record.
BootRecord Machine::EndBoot() {
  if (!Boot_) throw std::logic_error("EndBoot: the machine is not booted");
  Trace("EndBoot%s", ResetRequested_ ? " (reset)" : PowerLost_ ? " (power lost)" : Halted_ ? " (halted)" : "");
  BootRecord R;
  R.VariablesAtEnd = Variables_.All();
  R.Counts = Counters_;
  R.StatusCodes = StatusCodes_;
  // The map serves as a sorted set: a protocol installed on several handles is listed once, and
  // names come out in alphabetical order. Protocols without a registered name are left out.
  std::map<std::string, bool> Names;
  for (auto &H : Boot_->Handles)
    for (auto &P : H->Protocols) {
      std::string N = ProtocolName(*P.Guid);
      if (!N.empty()) Names[N] = true;
    }
  for (auto &[N, Unused] : Names) R.InstalledProtocols.push_back(N);
  R.EndedByReset = ResetRequested_;
  // Holds EfiResetCold when no reset was requested, so it has meaning only together with
  // EndedByReset.
  R.ResetType = LastResetType_;
  // Losing power also sets Halted_, so it is excluded here to report the two endings apart.
  R.EndedByHalt = Halted_ && !PowerLost_;
  R.EndedByPowerLoss = PowerLost_;
  PowerLossAfterWrites_ = 0;
  FailAllocationAt_ = 0;
  FailAllocationsFromThereOn_ = false;
  R.LeakedPoolBlocks = Boot_->Pool.size();
  R.LeakedPageAllocations = Boot_->Pages.size();
  // The residue check also covers what outlives the boot's code: blocks still allocated (a halted
  // machine keeps its memory), the variables and the status codes' data.
  for (const auto &[Block, Size] : Boot_->Pool) NoteFreedBlock(Block, Size);
  for (const StoredVariable &V : R.VariablesAtEnd)
    if (!V.Data.empty()) NoteFreedBlock(V.Data.data(), V.Data.size());
  for (const StatusCodeRecord &C : R.StatusCodes)
    if (!C.Data.empty()) NoteFreedBlock(C.Data.data(), C.Data.size());
  R.Faults = Faults_;
  R.Records = std::move(Records_);
  // A moved-from object has no dependable content, so a fresh one takes its place.
  Records_ = BootRecords{};
  Answers_.Clear();
  // The emulation goes before the driver objects are unloaded: its handle records hold connect and
  // disconnect handlers whose code may lie in those objects, and destroying them after dlclose
  // would run unmapped code.
  Boot_.reset();
  UnloadDriverObjects();
  Tables_->St.NumberOfTableEntries = 0;
  Tables_->St.ConfigurationTable = nullptr;
  Variables_.DropVolatile();
  if (gCurrentMachine == this) gCurrentMachine = nullptr;  // services now answer EFI_NOT_READY
  return R;
}

// Builds two device paths for the image: File has just the file node, Full puts the firmware
// volume's node in front of it. Each ends with its own end node.
EFI_HANDLE Machine::NewImageHandle(const std::string &Name) {
  if (!Boot_) throw std::logic_error("NewImageHandle: the machine is not booted");
  BootServicesEmulation *B = Boot_.get();
  std::vector<uint8_t> File, Full = B->FirmwareVolumePath;
  // The volume path's end node is cut off, as a reader would otherwise stop there and miss the
  // file node. The sizes run 24 bytes, cut to 20, plus 20 for the file node and 4 for the new end,
  // 44 in all.
  Full.resize(Full.size() - END_DEVICE_PATH_LENGTH);
  AppendGuidNode(File, MEDIA_PIWG_FW_FILE_DP, NameGuid(Name));
  Full.insert(Full.end(), File.begin(), File.end());
  AppendEnd(File);
  AppendEnd(Full);
  return B->CreateImage(Name, nullptr, B->CoreImage, B->FirmwareVolume, File, Full);
}

EFI_STATUS Machine::StartDriver(const std::string &Name, EFI_IMAGE_ENTRY_POINT Entry) {
  if (!Boot_) throw std::logic_error("StartDriver: the machine is not booted");
  // A machine that reset or halted runs nothing more in this boot, so a test may go on starting
  // its list of drivers and gets EFI_ABORTED for the rest.
  if (ResetRequested_ || Halted_) {
    Trace("StartDriver(%s) skipped: the machine %s", Name.c_str(), Halted_ ? "halted" : "is resetting");
    return EFI_ABORTED;
  }
  EFI_HANDLE H = NewImageHandle(Name);
  ImageRecord *I = Boot_->FindImage(H);
  I->Entry = Entry;
  Trace("StartDriver(%s) ...", Name.c_str());
  EFI_STATUS S;
  // A reset or halt inside the driver arrives as a C++ exception that unwinds its frames.
  // RequestReset and RequestHalt set their flags before throwing, so only the status is left to
  // choose here.
  try {
    S = Boot_->RunImage(I, nullptr, nullptr);
  } catch (const ResetSignal &) {
    S = EFI_ABORTED;
  } catch (const HaltSignal &) {
    S = EFI_ABORTED;
  }
  Trace("StartDriver(%s) = %s", Name.c_str(), StatusToString(S).c_str());
  return S;
}

EFI_STATUS Machine::StartDriverObject(const std::string &Name, const std::string &Path) {
  if (!Boot_) throw std::logic_error("StartDriverObject: the machine is not booted");
  // Each load gets its own copy of the object, so its globals start fresh every boot and in every
  // machine, as a driver image does when firmware loads it.
  if (CopyDir_.empty()) {
    // mkdtemp writes the final name into its argument, hence a writable array. The directory is
    // made at the first load and kept until the machine is destroyed.
    char Template[] = "/tmp/zq-emu-XXXXXX";
    if (mkdtemp(Template) == nullptr) return EFI_OUT_OF_RESOURCES;
    CopyDir_ = Template;
  }
  // The running number gives every load its own file name, even for the same object: dlopen hands
  // back the already loaded object when it meets the same file again, and the globals would be
  // shared. The first load of "out/Gate.so" becomes "1-Gate.so".
  std::string Copy = CopyDir_ + "/" + std::to_string(++DriverLoads_) + "-" +
                     Path.substr(Path.find_last_of('/') == std::string::npos ? 0 : Path.find_last_of('/') + 1);
  {
    // The streams live in a block of their own so that the copy is flushed and closed before
    // dlopen maps it.
    std::ifstream In(Path, std::ios::binary);
    if (!In) {
      std::fprintf(stderr, "emulator: cannot open driver object %s\n", Path.c_str());
      return EFI_NOT_FOUND;
    }
    std::ofstream Out(Copy, std::ios::binary);
    Out << In.rdbuf();
    if (!Out) return EFI_OUT_OF_RESOURCES;
  }
  // Recorded before dlopen, so UnloadDriverObjects also deletes a copy that fails to load.
  DriverCopies_.push_back(Copy);
  // RTLD_NOW resolves function references at once, turning a missing one into EFI_LOAD_ERROR here
  // instead of a failure in mid-driver. RTLD_LOCAL keeps the driver's symbols from being used to
  // resolve those of objects loaded later.
  void *Handle = dlopen(Copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    std::fprintf(stderr, "emulator: dlopen %s: %s\n", Path.c_str(), dlerror());
    return EFI_LOAD_ERROR;
  }
  DriverObjects_.push_back(Handle);
  // For the name "Gate" the object must export "GateEntry". dlsym compares names literally, so the
  // function needs C linkage.
  std::string Symbol = Name + "Entry";
  void *Entry = dlsym(Handle, Symbol.c_str());
  if (Entry == nullptr) {
    std::fprintf(stderr, "emulator: %s has no %s\n", Path.c_str(), Symbol.c_str());
    return EFI_LOAD_ERROR;
  }
  return StartDriver(Name, reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Entry));
}

// Lets code outside StartDriver call into a driver without being unwound by a reset or halt. True
// means Body ran to its end; exceptions other than the two signals pass through to the caller.
bool Machine::RunGuarded(const std::function<void()> &Body) {
  try {
    Body();
    return true;
  } catch (const ResetSignal &) {
    return false;
  } catch (const HaltSignal &) {
    return false;
  }
}

// Does not return. The record and flags come before the throw, and the caller must be running
// under StartDriver, RunGuarded or another handler of ResetSignal.
void Machine::RequestReset(EFI_RESET_TYPE Type) {
  Records_.AddReset(ResetKindName(Type));
  ResetRequested_ = true;
  LastResetType_ = Type;
  throw ResetSignal{Type};
}

// Takes the next planned answer for a screen and records the screen either way. False means the
// plan has run out, and the record is then marked Unanswered.
bool Machine::ShowScreen(ScreenRecord Screen, Answer *Out) {
  bool Answered = Answers_.Take(Out);
  if (Answered)
    Screen.Answer = Out->Describe();
  else
    Screen.Unanswered = true;
  Trace("Screen %s \"%s\": %s", Screen.Component.c_str(), Screen.Title.c_str(),
        Answered ? Screen.Answer.c_str() : "no answer left");
  // Moves the screen away, so it must follow the trace, which still reads its strings.
  Records_.AddScreen(std::move(Screen));
  return Answered;
}

// Does not return, like RequestReset. BeginBoot clears Halted_ but not HaltCount_, which counts on
// across boots.
void Machine::RequestHalt() {
  ++HaltCount_;
  Halted_ = true;
  Trace("CpuHalt: the machine stops here");
  throw HaltSignal{};
}

// Goes through the boot services table, as a driver's call would. Under UEFI rules a null Handle
// asks for a new one; the handle used is returned, or null when the service reports an error.
EFI_HANDLE Machine::InstallProtocol(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle) {
  if (!Boot_) throw std::logic_error("InstallProtocol: the machine is not booted");
  EFI_HANDLE H = Handle;
  if (EFI_ERROR(BootServices()->InstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface))) return nullptr;
  return H;
}

EFI_STATUS Machine::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  // Answers with a status instead of throwing, so clean-up code may call it after the boot has
  // ended.
  if (!Boot_) return EFI_NOT_READY;
  return BootServices()->UninstallProtocolInterface(Handle, &Guid, Interface);
}

bool Machine::HasProtocol(const EFI_GUID &Guid) {
  if (!Boot_) return false;
  for (auto &H : Boot_->Handles)
    if (Boot_->FindProtocol(H.get(), Guid) != nullptr) return true;
  return false;
}

void Machine::RegisterProtocolName(const EFI_GUID &Guid, const std::string &Name) { ProtocolNames()[Guid] = Name; }

std::string Machine::ProtocolName(const EFI_GUID &Guid) {
  auto &N = ProtocolNames();
  auto It = N.find(Guid);
  return It == N.end() ? std::string() : It->second;
}

size_t Machine::LivePoolBlocks() const { return Boot_ ? Boot_->Pool.size() : 0; }

void Machine::WatchSecret(const std::vector<uint8_t> &Bytes) {
  // An empty pattern is found in any block, so it would count a hit for every one checked.
  if (!Bytes.empty()) Secrets_.push_back(Bytes);
}

// Lets N more allocations pass ShouldFailAllocation and fails all after them; a negative N turns
// this off.
void Machine::FailAllocationsAfter(long N) { AllocFailAfter_ = N; }

void Machine::InjectPowerLossAfterWrites(uint64_t K) { PowerLossAfterWrites_ = K; }

void Machine::InjectAllocationFailure(uint64_t K, bool FromThereOn) {
  FailAllocationAt_ = K;
  FailAllocationsFromThereOn_ = FromThereOn;
}

bool Machine::InjectedAllocationFailure(const char *Service) {
  // Counted even when no failure is planned, so the boot record of an undisturbed run tells a test
  // which values of K are worth trying.
  const uint64_t N = ++Counters_.Allocations;
  // K counts from 1 and 0 means off. With K = 3 the first two allocations pass and the third
  // fails; the fourth fails only if FromThereOn was set.
  if (FailAllocationAt_ == 0 || N < FailAllocationAt_ || (N > FailAllocationAt_ && !FailAllocationsFromThereOn_))
    return false;
  Records_.AddFault({Service, N, ""});
  Trace("%s: injected failure (allocation %llu)", Service, static_cast<unsigned long long>(N));
  return true;
}

// Counts writes that change the variable store and cuts the power at the K-th: with K = 2 the
// first call returns and the second throws. PowerLost_ then makes the port writes below do
// nothing, and Halted_ keeps further drivers from starting.
void Machine::NoteStoreChange(const std::u16string &Name) {
  const uint64_t N = ++Counters_.StoreChangingWrites;
  if (PowerLossAfterWrites_ == 0 || N != PowerLossAfterWrites_) return;
  Records_.AddFault({"SetVariable", N, Narrow(Name)});
  Trace("power lost after store-changing write %llu", static_cast<unsigned long long>(N));
  // The CPU stops where it is: the rest of the boot is left out as after a halt.
  PowerLost_ = true;
  Halted_ = true;
  throw HaltSignal{};
}

// Counts down and then stays at 0: after FailAllocationsAfter(2) the results are false, false,
// true, true and so on until a new limit is set.
bool Machine::ShouldFailAllocation() {
  if (AllocFailAfter_ < 0) return false;
  if (AllocFailAfter_ == 0) return true;
  --AllocFailAfter_;
  return false;
}

// Searches a block for each watched byte pattern. A pattern counts once per block however often it
// occurs there, and one longer than the block is skipped.
void Machine::NoteFreedBlock(const void *Data, size_t Size) {
  for (const auto &S : Secrets_)
    if (S.size() <= Size && memmem(Data, Size, S.data(), S.size()) != nullptr) ++SecretHits_;
}

void Machine::Trace(const char *Format, ...) {
  if (Trace_ == nullptr) return;
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(Trace_, Format, Args);
  va_end(Args);
  std::fputc('\n', Trace_);
  // Flushed per line because drivers run in this process: should one crash, the trace up to that
  // point is already written.
  std::fflush(Trace_);
}

// Lines collect in memory until a stream is set, then go to the stream only. Level 0 drops them
// altogether.
void Machine::WriteDecisionLine(const char *Line) {
  if (Line == nullptr || DecisionTraceLevel_ == 0) return;
  if (DecisionTrace_ == nullptr) {
    DecisionLines_.emplace_back(Line);
    return;
  }
  std::fputs(Line, DecisionTrace_);
  std::fputc('\n', DecisionTrace_);
  std::fflush(DecisionTrace_);
}

void Machine::RecordFault(const std::string &What) {
  Faults_.push_back(What);
  Trace("FAULT: %s", What.c_str());
}

void Machine::AdvanceClock(uint64_t Us) {
  if (Boot_) {
    // During a boot the target is passed as an absolute time, and ClockUs_ is not advanced here;
    // without a boot there are no timers to fire and the clock simply moves.
    Boot_->FireTimersUpTo(ClockUs_ + Us);
  } else {
    ClockUs_ += Us;
  }
}

bool Machine::Idle() { return IdleHandler_ ? IdleHandler_() : false; }

// ---- Console -----------------------------------------------------------------------

void Machine::QueueKey(uint16_t ScanCode, char16_t UnicodeChar) { Keys_.emplace_back(ScanCode, UnicodeChar); }

// Keys come out in the order they were queued. With none waiting, the outputs are left unchanged.
bool Machine::PopKey(uint16_t *ScanCode, char16_t *UnicodeChar) {
  if (Keys_.empty()) return false;
  *ScanCode = Keys_.front().first;
  *UnicodeChar = Keys_.front().second;
  Keys_.erase(Keys_.begin());
  return true;
}

void Machine::AppendConsole(const char16_t *Text, size_t MaxChars) {
  // The limit is tested before the character is read, so text of exactly MaxChars needs no
  // terminator.
  for (size_t i = 0; i < MaxChars && Text[i] != 0; ++i) ConsoleOut_.push_back(Text[i]);
}

// ---- Hardware ----------------------------------------------------------------------

bool Machine::LastPortWrite(uint16_t Port, uint32_t *Value) const {
  // Holds the latest value whichever width it was written with. Value may be null when only the
  // fact of a write matters.
  auto It = PortWrites_.find(Port);
  if (It == PortWrites_.end()) return false;
  if (Value != nullptr) *Value = It->second;
  return true;
}

// An empty function removes the handler, and the port goes back to its built-in behaviour.
void Machine::SetIoReadHandler(uint16_t Port, std::function<uint32_t(uint16_t, int)> Handler) {
  if (Handler) {
    IoReadHandlers_[Port] = std::move(Handler);
  } else {
    IoReadHandlers_.erase(Port);
  }
}

uint8_t Machine::IoRead8(uint16_t Port) {
  auto H = IoReadHandlers_.find(Port);
  // A handler takes precedence over everything below, CMOS and port 0x408 included; the second
  // argument tells it the access width in bytes.
  if (H != IoReadHandlers_.end()) return static_cast<uint8_t>(H->second(Port, 1));
  switch (Port) {
    // CMOS is reached through index and data ports: a write to 0x70 or 0x72 selects the cell that
    // 0x71 or 0x73 then accesses. The lower bank has 128 cells, so bit 7 of its index is masked
    // off.
    case 0x71: return Cmos_.Lower[Cmos_.LowerIndex & 0x7F];
    case 0x73: return Cmos_.Upper[Cmos_.UpperIndex];
    case 0x408: case 0x409: case 0x40A: case 0x40B:
      // The four ports are the bytes of one 32-bit register, lowest first: with 0x11223344 in it,
      // port 0x409 reads 0x33.
      return static_cast<uint8_t>(Port408_ >> (8 * (Port - 0x408)));
    // An unclaimed port reads as all ones, as on a PC bus where no device answers.
    default: return 0xFF;
  }
}

void Machine::IoWrite8(uint16_t Port, uint8_t Value) {
  if (PowerLost_) return;  // CMOS keeps what it held when the power went
  PortWrites_[Port] = Value;
  switch (Port) {
    case 0x70: Cmos_.LowerIndex = Value & 0x7F; break;
    case 0x71: Cmos_.Lower[Cmos_.LowerIndex & 0x7F] = Value; break;
    case 0x72: Cmos_.UpperIndex = Value; break;
    case 0x73: Cmos_.Upper[Cmos_.UpperIndex] = Value; break;
    case 0x408: case 0x409: case 0x40A: case 0x40B: {
      unsigned Shift = 8 * (Port - 0x408);
      // Replaces one byte and keeps the other three: writing 0xAB to 0x40A turns 0x11223344 into
      // 0x11AB3344.
      Port408_ = (Port408_ & ~(0xFFu << Shift)) | (uint32_t(Value) << Shift);
      break;
    }
    default: break;
  }
}

uint32_t Machine::IoRead32(uint16_t Port) {
  auto H = IoReadHandlers_.find(Port);
  if (H != IoReadHandlers_.end()) return H->second(Port, 4);
  // Only 0x408 itself has a built-in 32-bit value; a dword read of the CMOS ports gives all ones
  // unless a handler is set.
  return Port == 0x408 ? Port408_ : 0xFFFFFFFFu;
}

void Machine::IoWrite32(uint16_t Port, uint32_t Value) {
  if (PowerLost_) return;
  PortWrites_[Port] = Value;
  if (Port == 0x408) Port408_ = Value;
}

uint64_t Machine::Msr(uint32_t Index) const {
  auto It = Msrs_.find(Index);
  // An MSR that was not described reads as 0 instead of faulting, so a test need only set those it
  // cares about.
  return It == Msrs_.end() ? 0 : It->second;
}

void Machine::SetCpuId(uint32_t Leaf, uint32_t Eax, uint32_t Ebx, uint32_t Ecx, uint32_t Edx) {
  CpuIds_[Leaf] = {Eax, Ebx, Ecx, Edx};
}

void Machine::CpuId(uint32_t Leaf, uint32_t *Eax, uint32_t *Ebx, uint32_t *Ecx, uint32_t *Edx) const {
  auto It = CpuIds_.find(Leaf);
  if (It == CpuIds_.end()) {
    *Eax = *Ebx = *Ecx = *Edx = 0;
    return;
  }
  *Eax = It->second[0];
  *Ebx = It->second[1];
  *Ecx = It->second[2];
  *Edx = It->second[3];
}

// ---- Images, handles, time ------------------------------------------------------------

void Machine::RegisterImage(HostImage Image) {
  // Every registered image must have bytes, since FindImage compares them when the caller supplies
  // a source buffer.
  if (Image.FileBytes.empty()) Image.FileBytes = HostImageFileBytes(Image.Name);
  Images_.push_back(std::move(Image));
}

// A source buffer decides alone: when one is given, the path is not looked at, even if the bytes
// match nothing. Both comparisons need equal length and content, and the image registered first
// wins. The result points into Images_, which keeps ownership.
const HostImage *Machine::FindImage(const void *Source, size_t Size, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                    size_t PathSize) const {
  for (const HostImage &I : Images_) {
    if (Source != nullptr) {
      if (I.FileBytes.size() == Size && std::memcmp(I.FileBytes.data(), Source, Size) == 0) return &I;
    } else if (Path != nullptr && !I.DevicePath.empty()) {
      if (I.DevicePath.size() == PathSize && std::memcmp(I.DevicePath.data(), Path, PathSize) == 0) return &I;
    }
  }
  return nullptr;
}

EFI_HANDLE Machine::FirmwareVolumeHandle() { return Boot_ ? Boot_->FirmwareVolume : nullptr; }
EFI_HANDLE Machine::CoreImageHandle() { return Boot_ ? Boot_->CoreImage : nullptr; }

void Machine::SetConnectHandler(EFI_HANDLE Controller, ConnectHandler Handler) {
  if (!Boot_) throw std::logic_error("SetConnectHandler: the machine is not booted");
  HandleRecord *H = Boot_->FindHandle(Controller);
  if (H == nullptr) throw std::invalid_argument("SetConnectHandler: unknown handle");
  // The handler is kept in the boot's handle record and goes with it, so it has to be set again
  // after each BeginBoot.
  H->Connect = std::move(Handler);
}

void Machine::SetDisconnectHandler(EFI_HANDLE Controller, DisconnectHandler Handler) {
  if (!Boot_) throw std::logic_error("SetDisconnectHandler: the machine is not booted");
  HandleRecord *H = Boot_->FindHandle(Controller);
  if (H == nullptr) throw std::invalid_argument("SetDisconnectHandler: unknown handle");
  H->Disconnect = std::move(Handler);
}

void Machine::SetTime(const EFI_TIME &Time) {
  TimeBase_ = Time;
  // Remembers the clock reading that belongs to the given time, so CurrentTime counts only what
  // passes after this call.
  TimeBaseClockUs_ = ClockUs_;
}

// Adds the elapsed clock to the base time and carries upward. From 2024-12-31 23:59:59.5, another
// 1.6 s makes 1.1e9 nanoseconds, which carries one second; Secs becomes 86401, so the date moves
// to 2025-01-01 and the time to 00:00:01.1. Time zone and daylight fields stay as set.
EFI_TIME Machine::CurrentTime() const {
  EFI_TIME T = TimeBase_;
  uint64_t ElapsedUs = ClockUs_ - TimeBaseClockUs_;
  uint64_t Nanos = uint64_t(T.Nanosecond) + (ElapsedUs % 1000000) * 1000;
  uint64_t Secs = T.Hour * 3600ull + T.Minute * 60ull + T.Second + ElapsedUs / 1000000 + Nanos / 1000000000;
  T.Nanosecond = static_cast<uint32_t>(Nanos % 1000000000);
  int64_t Days = DaysFromCivil(T.Year, T.Month, T.Day) + static_cast<int64_t>(Secs / 86400);
  Secs %= 86400;
  T.Hour = static_cast<uint8_t>(Secs / 3600);
  T.Minute = static_cast<uint8_t>(Secs / 60 % 60);
  T.Second = static_cast<uint8_t>(Secs % 60);
  int64_t Y;
  unsigned Mo, D;
  CivilFromDays(Days, &Y, &Mo, &D);
  T.Year = static_cast<uint16_t>(Y);
  T.Month = static_cast<uint8_t>(Mo);
  T.Day = static_cast<uint8_t>(D);
  return T;
}

void Machine::NoteWatchdog(uint64_t Seconds) {
  WatchdogSeconds_ = Seconds;
  WatchdogHistory_.push_back(Seconds);
}

uint64_t Machine::NextMonotonicCount() {
  uint64_t V = (uint64_t(HighMonotonic_) << 32) | LowMonotonic_;
  // When the low half wraps, the high half takes the carry: after returning 0x5FFFFFFFF the next
  // value is 0x600000000.
  if (++LowMonotonic_ == 0) ++HighMonotonic_;
  return V;
}

uint32_t Machine::NextHighMonotonicCount() {
  // Restarting the low half along with the higher high half keeps the next combined count above
  // all earlier ones.
  LowMonotonic_ = 0;
  return ++HighMonotonic_;
}

}  // namespace emu
