// The platform's own boot manager step (see emulator/firmware_boot_manager.h for its rules).
#include "emulator/firmware_boot_manager.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "emulator/devices.h"
#include "emulator/machine_file.h"
#include "emulator/machine_keys.h"
#include "platform/guids.h"

namespace emu {

const MachineKeys kFirmwareBootManagerKeys(
    "platform", {{"firmware_boot_manager", R"("firmware_boot_manager": {"boot_priority": ["disk0", "nic"]})"}});
const MachineKeys kFirmwareBootManagerObjectKeys(
    "platform.firmware_boot_manager", {{"boot_priority", R"("boot_priority": ["disk0", "nvme0", "stick", "nic"])"}});

// {8108AC4E-9F11-4D59-850E-E21A522C59B2} as stored.
const std::vector<uint8_t> kFirmwareOptionMarker = {0x4e, 0xac, 0x08, 0x81, 0x11, 0x9f, 0x59, 0x4d,
                                                    0x85, 0x0e, 0xe2, 0x1a, 0x52, 0x2c, 0x59, 0xb2};

bool ParseFirmwareBootManager(const nlohmann::json &Platform, FirmwareBootManagerConfig *Out, std::string *Where,
                              std::string *What) {
  *Out = FirmwareBootManagerConfig();
  if (!Platform.is_object() || !Platform.contains("firmware_boot_manager")) return true;
  const nlohmann::json &V = Platform["firmware_boot_manager"];
  *Where = "platform.firmware_boot_manager";
  if (V.is_boolean()) {
    Out->Enabled = V.get<bool>();
    return true;
  }
  if (!V.is_object()) {
    *What = "expected true, false or an object";
    return false;
  }
  Out->Enabled = true;
  if (!V.contains("boot_priority")) return true;
  const nlohmann::json &List = V["boot_priority"];
  *Where += ".boot_priority";
  if (!List.is_array()) {
    *What = "expected a list of device ids";
    return false;
  }
  std::set<std::string> Seen;
  for (size_t i = 0; i < List.size(); ++i) {
    if (!List[i].is_string() || List[i].get<std::string>().empty()) {
      *Where += "[" + std::to_string(i) + "]";
      *What = "expected a device id";
      return false;
    }
    if (!Seen.insert(List[i].get<std::string>()).second) {
      *Where += "[" + std::to_string(i) + "]";
      *What = "device id listed twice";
      return false;
    }
    Out->BootPriority.push_back(List[i].get<std::string>());
  }
  return true;
}

namespace {

constexpr uint32_t kOptionAttributes = 7;  // non-volatile, boot-service and runtime access
constexpr uint32_t kLoadOptionActive = 1;

std::u16string OptionName(uint16_t Number) {
  char Name[9];
  std::snprintf(Name, sizeof(Name), "Boot%04X", Number);
  return Widen(Name);
}

// The 4-hex-digit number of a Boot#### name, or -1.
int OptionNumber(const std::u16string &Name) {
  if (Name.size() != 8 || Name.compare(0, 4, u"Boot") != 0) return -1;
  int Number = 0;
  for (size_t i = 4; i < 8; ++i) {
    char16_t C = Name[i];
    int Digit = C >= u'0' && C <= u'9' ? C - u'0' : C >= u'A' && C <= u'F' ? C - u'A' + 10 : -1;
    if (Digit < 0) return -1;
    Number = Number * 16 + Digit;
  }
  return Number;
}

// The parts of a stored load option; false when it does not hold together.
struct OptionView {
  std::vector<uint8_t> Path;  // with the end node
  std::vector<uint8_t> OptionalData;
};
bool ReadOption(const std::vector<uint8_t> &Data, OptionView *Out) {
  if (Data.size() < 8) return false;
  size_t PathLength = Data[4] | (Data[5] << 8);
  size_t End = 6;
  while (End + 1 < Data.size() && (Data[End] != 0 || Data[End + 1] != 0)) End += 2;
  if (End + 1 >= Data.size()) return false;
  size_t PathStart = End + 2;
  if (PathLength > Data.size() - PathStart) return false;
  Out->Path.assign(Data.begin() + PathStart, Data.begin() + PathStart + PathLength);
  Out->OptionalData.assign(Data.begin() + PathStart + PathLength, Data.end());
  return true;
}

std::string Joined(const std::vector<std::string> &Parts) {
  std::string Text;
  for (const std::string &P : Parts) {
    if (P.empty()) continue;
    if (!Text.empty()) Text += " ";
    Text += P;
  }
  return Text;
}

std::string DiskDescription(const DiskDesc &D) {
  switch (D.Bus) {
    case DiskBus::Sata:
      return "UEFI " + D.Model + " " + D.SerialNumber + " ";
    case DiskBus::Nvme:
      return "UEFI " + D.Model + " " + D.SerialNumber + " " + std::to_string(D.NamespaceId);
    case DiskBus::Usb:
      return "UEFI " + Joined({Narrow(D.Usb.Manufacturer), Narrow(D.Usb.Product), Narrow(D.Usb.Serial)});
  }
  return "UEFI " + D.Model;
}

// The load-file children of a card in the order the firmware makes their options, each with the
// kind of boot it names: the MAC handle (when it serves a load file: PXE over the card's first IP
// stack), PXE over IPv4 and IPv6, then HTTP over IPv4 and IPv6.
std::vector<std::pair<std::string, const char *>> NetworkBootChildren(const NetworkDesc &N) {
  std::vector<std::pair<std::string, const char *>> Children;
  if (N.MacLoadFile) Children.push_back({N.Id + ".mac", N.Ipv4 ? "PXEv4" : "PXEv6"});
  if (N.Ipv4) Children.push_back({N.Id + ".ipv4", "PXEv4"});
  if (N.Ipv6) Children.push_back({N.Id + ".ipv6", "PXEv6"});
  if (N.Http && N.Ipv4) Children.push_back({N.Id + ".http4", "HTTPv4"});
  if (N.Http && N.Ipv6) Children.push_back({N.Id + ".http6", "HTTPv6"});
  return Children;
}

std::string NetworkDescription(const NetworkDesc &N, const char *Kind) {
  char Mac[13];
  std::snprintf(Mac, sizeof(Mac), "%02X%02X%02X%02X%02X%02X", N.Mac[0], N.Mac[1], N.Mac[2], N.Mac[3], N.Mac[4],
                N.Mac[5]);
  return std::string("UEFI ") + Kind + " (MAC:" + Mac + ")";
}

// The device path without its end node (empty for an empty path).
std::vector<uint8_t> WithoutEnd(std::vector<uint8_t> Path) {
  if (Path.size() >= 4) Path.resize(Path.size() - 4);
  return Path;
}

bool StartsWith(const std::vector<uint8_t> &Path, const std::vector<uint8_t> &Prefix) {
  return !Prefix.empty() && Path.size() >= Prefix.size() && std::equal(Prefix.begin(), Prefix.end(), Path.begin());
}

// The last node (before the end node) of a path, or empty.
std::vector<uint8_t> LastNode(const std::vector<uint8_t> &Path) {
  size_t At = 0, Last = std::string::npos;
  while (At + 4 <= Path.size() && Path[At] != 0x7F) {
    size_t Length = Path[At + 2] | (Path[At + 3] << 8);
    if (Length < 4 || At + Length > Path.size()) return {};
    Last = At;
    At += Length;
  }
  if (Last == std::string::npos) return {};
  size_t Length = Path[Last + 2] | (Path[Last + 3] << 8);
  return std::vector<uint8_t>(Path.begin() + Last, Path.begin() + Last + Length);
}

bool IsFirmwareApplication(const std::vector<uint8_t> &Path) {
  // Fv(...) (media, PIWG firmware volume) or MemoryMapped(...) (hardware, memory mapped) first.
  return Path.size() >= 2 && ((Path[0] == 0x04 && Path[1] == 0x07) || (Path[0] == 0x01 && Path[1] == 0x03));
}

struct Expected {
  std::string Device;
  std::vector<uint8_t> Bytes;
};

}  // namespace

void RunFirmwareBootManager(Machine &M) {
  const FirmwareBootManagerConfig &Config = M.FirmwareBootManager();
  if (!Config.Enabled) return;
  Hardware &Hw = M.Devices();
  const HardwareDescription &Desc = Hw.Description();

  // The devices in the order their options are made: by boot priority; without a priority list,
  // every device as described. With one, a device it does not list gets no option (OVMF makes none
  // for a device without a boot index when others have one; the option would only be deleted again).
  std::vector<std::string> Order = Config.BootPriority;
  if (Config.BootPriority.empty()) {
    for (const DiskDesc &D : Desc.Disks) Order.push_back(D.Id);
    for (const NetworkDesc &N : Desc.Networks) Order.push_back(N.Id);
  }
  // Removable media first (OVMF numbers a removable USB stick's option before the fixed disks',
  // whatever its boot index), the others keeping their order.
  std::stable_partition(Order.begin(), Order.end(), [&](const std::string &Id) {
    auto D = std::find_if(Desc.Disks.begin(), Desc.Disks.end(), [&](const DiskDesc &X) { return X.Id == Id; });
    return D != Desc.Disks.end() && D->Removable;
  });

  std::vector<Expected> Wanted;
  std::map<std::string, int> Uses;
  auto Want = [&](const std::string &Id, std::string Text, const std::vector<uint8_t> &Path) {
    int Count = ++Uses[Text];
    if (Count > 1) Text += " " + std::to_string(Count);
    Wanted.push_back({Id, EncodeLoadOption(kLoadOptionActive, Widen(Text), Path, kFirmwareOptionMarker, false, 0)});
  };
  for (const std::string &Id : Order) {
    if (!Hw.Present(Id)) continue;
    if (auto D = std::find_if(Desc.Disks.begin(), Desc.Disks.end(), [&](const DiskDesc &X) { return X.Id == Id; });
        D != Desc.Disks.end()) {
      // A removable drive keeps its option without media (OVMF makes one for an empty DVD drive).
      if ((!D->MediaPresent && !D->Removable) || (D->Bus == DiskBus::Usb && !D->MassStorage)) continue;
      Want(Id, DiskDescription(*D), Hw.DevicePath(Id));
    } else if (auto N = std::find_if(Desc.Networks.begin(), Desc.Networks.end(),
                                     [&](const NetworkDesc &X) { return X.Id == Id; });
               N != Desc.Networks.end()) {
      for (const auto &[Child, Kind] : NetworkBootChildren(*N))
        if (Hw.Present(Child)) Want(Id, NetworkDescription(*N, Kind), Hw.DevicePath(Child));
    }
  }

  VariableStore &Store = M.Variables();
  auto ReadOrder = [&] {
    std::vector<uint16_t> List;
    if (const StoredVariable *V = Store.Find(u"BootOrder", gEfiGlobalVariableGuid))
      for (size_t i = 0; i + 1 < V->Data.size(); i += 2) List.push_back(static_cast<uint16_t>(V->Data[i] | (V->Data[i + 1] << 8)));
    return List;
  };
  std::vector<uint16_t> BootOrder = ReadOrder();
  const std::vector<uint16_t> OrderBefore = BootOrder;
  std::map<uint16_t, std::vector<uint8_t>> Options;
  for (const StoredVariable &V : Store.All()) {
    int Number = V.Guid == gEfiGlobalVariableGuid ? OptionNumber(V.Name) : -1;
    if (Number >= 0) Options[static_cast<uint16_t>(Number)] = V.Data;
  }

  std::vector<std::string> Created, Deleted, Unlisted;
  auto Delete = [&](uint16_t Number) {
    Store.Erase(OptionName(Number), gEfiGlobalVariableGuid);
    Options.erase(Number);
    BootOrder.erase(std::remove(BootOrder.begin(), BootOrder.end(), Number), BootOrder.end());
    Deleted.push_back(Narrow(OptionName(Number)));
  };

  // Automatic options that are not exactly what the firmware would write now.
  for (auto It = Options.begin(); It != Options.end();) {
    uint16_t Number = It->first;
    OptionView View;
    bool Automatic = ReadOption(It->second, &View) && View.OptionalData == kFirmwareOptionMarker;
    bool Exact = std::any_of(Wanted.begin(), Wanted.end(), [&](const Expected &E) { return E.Bytes == It->second; });
    bool Listed = std::find(BootOrder.begin(), BootOrder.end(), Number) != BootOrder.end();
    // An inactive option of others (the drivers' device options among them) is not deleted but
    // leaves BootOrder.
    bool Inactive = It->second.size() >= 4 && (It->second[0] & kLoadOptionActive) == 0;
    bool Readable = ReadOption(It->second, &View);
    ++It;
    if (Automatic && (!Exact || !Listed)) Delete(Number);
    if (!Automatic && Readable && Inactive && Listed) {
      BootOrder.erase(std::remove(BootOrder.begin(), BootOrder.end(), Number), BootOrder.end());
      Unlisted.push_back(Narrow(OptionName(Number)));
    }
  }

  auto IsNetwork = [&](const std::string &Id) {
    return std::any_of(Desc.Networks.begin(), Desc.Networks.end(), [&](const NetworkDesc &X) { return X.Id == Id; });
  };
  // With a boot priority list: what each option leads to, and options of others leading nowhere.
  auto Leads = [&](const std::vector<uint8_t> &Data) -> int {
    OptionView View;
    if (!ReadOption(Data, &View)) return -1;
    for (size_t p = 0; p < Config.BootPriority.size(); ++p) {
      const std::string &Id = Config.BootPriority[p];
      if (!Hw.Present(Id)) continue;
      // A card's options start with its MAC handle's path (the PXE option on the MAC handle, the
      // IP and HTTP ones below it).
      const std::string Root = IsNetwork(Id) ? Id + ".mac" : Id;
      if (StartsWith(View.Path, WithoutEnd(Hw.DevicePath(Root)))) return static_cast<int>(p);
      if (View.Path.size() >= 2 && View.Path[0] == 0x04 && View.Path[1] == 0x01) {
        // A short-form path: the HD() node of one of the device's partitions.
        std::vector<uint8_t> First(View.Path.begin(), View.Path.begin() + std::min<size_t>(View.Path.size(), 42));
        for (const std::string &Other : Hw.DeviceIds())
          if (Other.compare(0, Id.size() + 1, Id + ".") == 0 && LastNode(Hw.DevicePath(Other)) == First)
            return static_cast<int>(p);
      }
    }
    return -1;
  };
  if (!Config.BootPriority.empty()) {
    for (auto It = Options.begin(); It != Options.end();) {
      uint16_t Number = It->first;
      OptionView View;
      bool Keep = !ReadOption(It->second, &View) || IsFirmwareApplication(View.Path) || Leads(It->second) >= 0;
      ++It;
      if (!Keep) Delete(Number);
    }
  }

  // Expected options stored under no number: written at the lowest free number, listed last.
  for (const Expected &E : Wanted) {
    bool Stored = std::any_of(Options.begin(), Options.end(), [&](const auto &O) { return O.second == E.Bytes; });
    if (Stored) continue;
    uint16_t Number = 0;
    while (Options.count(Number) != 0) ++Number;
    Store.Put(OptionName(Number), gEfiGlobalVariableGuid, kOptionAttributes, E.Bytes);
    Options[Number] = E.Bytes;
    BootOrder.push_back(Number);
    Created.push_back(Narrow(OptionName(Number)));
  }

  if (!Config.BootPriority.empty()) {
    std::stable_sort(BootOrder.begin(), BootOrder.end(), [&](uint16_t A, uint16_t B) {
      auto Rank = [&](uint16_t N) {
        auto O = Options.find(N);
        int L = O == Options.end() ? -1 : Leads(O->second);
        return L < 0 ? static_cast<int>(Config.BootPriority.size()) : L;
      };
      return Rank(A) < Rank(B);
    });
  }

  bool OrderWritten = BootOrder != OrderBefore;
  if (OrderWritten) {
    std::vector<uint8_t> Bytes;
    for (uint16_t N : BootOrder) {
      Bytes.push_back(static_cast<uint8_t>(N));
      Bytes.push_back(static_cast<uint8_t>(N >> 8));
    }
    Store.Put(u"BootOrder", gEfiGlobalVariableGuid, kOptionAttributes, Bytes);
  }

  std::string Outcome;
  if (!Created.empty()) Outcome += "created " + Joined(Created);
  if (!Deleted.empty()) Outcome += std::string(Outcome.empty() ? "" : "; ") + "deleted " + Joined(Deleted);
  if (!Unlisted.empty()) Outcome += std::string(Outcome.empty() ? "" : "; ") + "unlisted " + Joined(Unlisted);
  if (OrderWritten && Outcome.empty()) Outcome = "BootOrder sorted";
  M.Records().AddServiceCall("firmware_boot_manager", Outcome.empty() ? std::string("unchanged") : Outcome);
}

}  // namespace emu
