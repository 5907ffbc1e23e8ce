// The "platform" object of a machine file: PCI functions, disks, USB devices, network devices,
// firmware volumes and the boot-device inventory (shapes in emulator/devices.h).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "emulator/devices_internal.h"
#include "emulator/fat_volume.h"
#include "emulator/machine_keys.h"
#include "emulator/machine_file.h"
#include "fakes/boot_device_inventory.h"
#include "emulator/smm.h"
#include "platform/guids.h"

namespace emu {

namespace {

using nlohmann::json;

// Carries one input error from any depth of the parse to ParseHardwareDescription(), which catches
// it and joins the two strings with ": " into the caller's error text. Path is the JSON path of
// the offending value, What the reason.
struct Bad {
  std::string Path;
  std::string What;
};
// Callers rely on this not returning: code after a failed check uses the value as if the check had
// passed, for example by indexing an array whose size was just tested.
[[noreturn]] void Fail(const std::string &Path, const std::string &What) { throw Bad{Path, What}; }

// Key() and Index() build the paths used in messages by appending to the parent's path, so nested
// readers yield paths such as platform.disks[1].partitions[0].blocks.
std::string Key(const std::string &P, const std::string &K) { return P + "." + K; }
std::string Index(const std::string &P, size_t I) { return P + "[" + std::to_string(I) + "]"; }

// Walks the JSON and fills Out. Platform() is the entry point; the readers for single entries
// build a local description and append it once it is complete. Inventory() and Pe() write into Out
// as they go, and any check may throw halfway, so Out has to be a scratch description that is
// discarded on failure. Both members are references, so the directory string and the description
// must outlive the Reader.
struct Reader {
  const std::string &BaseDir;
  HardwareDescription &Out;

  // Refuses keys outside Known, so a misspelt optional key is reported instead of silently leaving
  // its default in place. A new key must therefore be added to the caller's list as well as read.
  // Members that IsCommentMember() accepts pass through.
  void Object(const json &V, const std::string &Path, std::initializer_list<const char *> Known) {
    if (!V.is_object()) Fail(Path, std::string("expected an object, got ") + V.type_name());
    for (auto It = V.begin(); It != V.end(); ++It) {
      bool Ok = false;
      for (const char *K : Known) Ok = Ok || It.key() == K;
      if (!Ok && !IsCommentMember(It.key(), It.value())) Fail(Key(Path, It.key()), UnknownKeyReason(Known));
    }
  }
  const json &Array(const json &V, const std::string &Path) {
    if (!V.is_array()) Fail(Path, std::string("expected an array, got ") + V.type_name());
    return V;
  }
  // Accepts integers from 0 to Max inclusive; a number written as 1.0 is a float to the JSON
  // library and is refused. Callers narrow the result with a cast, so Max has to fit the target
  // type: a "bus" of 300 fails against 255 here, where the bare cast would have made it 44.
  uint64_t Unsigned(const json &V, const std::string &Path, uint64_t Max) {
    if (!V.is_number_integer()) Fail(Path, std::string("expected an integer, got ") + V.type_name());
    // The signed read is done only for values not stored as unsigned. Without the first test,
    // 18446744073709551615 would be converted to -1 and reported as negative, although callers
    // that pass UINT64_MAX accept it.
    if (!V.is_number_unsigned() && V.get<int64_t>() < 0) Fail(Path, "negative");
    uint64_t U = V.get<uint64_t>();
    if (U > Max) Fail(Path, "value " + std::to_string(U) + " is above " + std::to_string(Max));
    return U;
  }
  bool Bool(const json &V, const std::string &Path) {
    if (!V.is_boolean()) Fail(Path, "expected true or false");
    return V.get<bool>();
  }
  // Returns a reference into the JSON document, not a copy, so it is valid only while that
  // document lives and is unchanged. That holds for the whole parse, which reads from a const
  // document.
  const std::string &String(const json &V, const std::string &Path) {
    if (!V.is_string()) Fail(Path, std::string("expected a string, got ") + V.type_name());
    return V.get_ref<const std::string &>();
  }
  std::u16string Ucs2(const json &V, const std::string &Path) { return Widen(String(V, Path)); }
  EFI_GUID Guid(const json &V, const std::string &Path) {
    const std::string &S = String(V, Path);
    // The shorthand works wherever a GUID is read, not just for partition types. Partition()
    // handles "esp" itself before it gets here, because it has to set the MBR type too.
    if (S == "esp") return gEfiPartTypeSystemPartGuid;
    EFI_GUID G{};
    if (!ParseGuid(S, &G)) Fail(Path, "\"" + S + "\" is not a GUID (8-4-4-4-12 hex)");
    return G;
  }
  std::vector<uint8_t> Hex(const json &V, const std::string &Path) {
    std::vector<uint8_t> B;
    std::string Why;
    if (!ParseHexBytes(String(V, Path), &B, &Why)) Fail(Path, Why);
    return B;
  }
  // Runs Fn on member K when it is there and otherwise leaves the target's default untouched. The
  // contains() test is required: operator[] on a const JSON object must not be used with an absent
  // key. A member given as null counts as present, so the type checks in Fn refuse it. Calls run
  // in source order, and several readers depend on that.
  template <typename F>
  void Opt(const json &V, const char *K, const std::string &Path, F &&Fn) {
    if (V.contains(K)) Fn(V[K], Key(Path, K));
  }

  // Takes one of four names, matched exactly, or the numeric COFF machine value, which is passed
  // on unchecked apart from its 16-bit range.
  uint16_t MachineType(const json &V, const std::string &Path) {
    if (V.is_string()) {
      const std::string &S = V.get_ref<const std::string &>();
      if (S == "x64") return 0x8664;
      if (S == "ia32") return 0x014C;
      if (S == "ebc") return 0x0EBC;
      if (S == "aa64") return 0xAA64;
      Fail(Path, "unknown machine \"" + S + "\" (x64, ia32, ebc, aa64 or a number)");
    }
    return static_cast<uint16_t>(Unsigned(V, Path, 0xFFFF));
  }

  EFI_STATUS StatusName(const json &V, const std::string &Path) {
    const std::string &S = String(V, Path);
    EFI_STATUS St = EFI_SUCCESS;
    if (!ParseStatusName(S, &St)) Fail(Path, "unknown status \"" + S + "\" (a UEFI status name such as \"Security Violation\")");
    return St;
  }

  // Builds a header-only PE image, tags it with Name, records it in Out.StartableImages with the
  // statuses LoadImage and its start are to return, and hands the same bytes to the caller to
  // store as file content. Defaults are an x64 image of subsystem 10 and 1024 bytes; a magic of 0
  // lets BuildPeImage() choose by machine.
  std::vector<uint8_t> Pe(const json &V, const std::string &Path, const std::string &Name) {
    Object(V, Path, {"machine", "subsystem", "size", "magic", "load_status", "return_status"});
    uint16_t Machine = V.contains("machine") ? MachineType(V["machine"], Key(Path, "machine")) : 0x8664;
    uint16_t Subsystem = V.contains("subsystem") ? static_cast<uint16_t>(Unsigned(V["subsystem"], Key(Path, "subsystem"), 0xFFFF)) : 10;
    size_t Size = V.contains("size") ? static_cast<size_t>(Unsigned(V["size"], Key(Path, "size"), 64 << 20)) : 1024;
    uint16_t Magic = V.contains("magic") ? static_cast<uint16_t>(Unsigned(V["magic"], Key(Path, "magic"), 0xFFFF)) : 0;
    std::vector<uint8_t> B = BuildPeImage(Machine, Subsystem, Size, Magic);
    // A trailer after the headers keeps images of different files apart when LoadImage matches them.
    std::string Tag = "ZQ-IMAGE:" + Name;
    // The tag takes the last bytes of the image, and is left out when the image is shorter than
    // 392 bytes plus the tag. For the name \EFI\BOOT\BOOTX64.EFI the tag has 9 + 21 = 30
    // characters, so 422 bytes are needed; the default 1024-byte image holds it at offsets 994 to
    // 1023.
    if (B.size() >= 392 + Tag.size()) std::copy(Tag.begin(), Tag.end(), B.end() - Tag.size());
    // The copy is taken after the tag is written, so the registered bytes equal the ones returned
    // below. Changing B between here and the return would stop LoadImage from matching the file.
    StartableImage Image{Name, B};
    Opt(V, "load_status", Path, [&](const json &X, const std::string &K) { Image.LoadStatus = StatusName(X, K); });
    Opt(V, "return_status", Path, [&](const json &X, const std::string &K) { Image.ReturnStatus = StatusName(X, K); });
    Out.StartableImages.push_back(std::move(Image));
    return B;
  }

  // A file's content: "hex", "text", "path" or "pe" (or a bare hex string).
  std::vector<uint8_t> Content(const json &V, const std::string &Path, const std::string &Name) {
    // A bare string is hex, not text; literal text needs the "text" form.
    if (V.is_string()) return Hex(V, Path);
    Object(V, Path, {"hex", "text", "path", "pe"});
    // Each contains() adds 0 or 1, so both an empty object and an ambiguous one with two forms
    // fail, and the branches below can test the forms in any order. Past the "hex", "text" and
    // "pe" branches, "path" must be present.
    int Forms = V.contains("hex") + V.contains("text") + V.contains("path") + V.contains("pe");
    if (Forms != 1) Fail(Path, "give exactly one of \"hex\", \"text\", \"path\", \"pe\"");
    if (V.contains("hex")) return Hex(V["hex"], Key(Path, "hex"));
    if (V.contains("text")) {
      const std::string &T = String(V["text"], Key(Path, "text"));
      // The string's bytes go in as they stand, without widening and without a terminating NUL.
      return std::vector<uint8_t>(T.begin(), T.end());
    }
    if (V.contains("pe")) return Pe(V["pe"], Key(Path, "pe"), Name);
    std::string File = String(V["path"], Key(Path, "path"));
    // A path with a leading slash is used as it is; others are taken relative to BaseDir. With an
    // empty BaseDir the path stays relative to the process's working directory.
    if (!File.empty() && File[0] != '/' && !BaseDir.empty()) File = BaseDir + "/" + File;
    std::string Bytes, Reason;
    if (!ReadRegularFile(File, kMaxHostFileBytes, &Bytes, &Reason)) Fail(Key(Path, "path"), Reason + " \"" + File + "\"");
    return std::vector<uint8_t>(Bytes.begin(), Bytes.end());
  }

  // The JSON object is keyed by path, so Object() with its fixed key list cannot be used here. A
  // trailing slash or backslash alone decides between directory and file. The key is also passed
  // to Content() as the name from which a generated image gets its tag.
  FileSystemDesc Files(const json &V, const std::string &Path) {
    if (!V.is_object()) Fail(Path, std::string("expected an object of path -> content, got ") + V.type_name());
    FileSystemDesc Fs;
    for (auto It = V.begin(); It != V.end(); ++It) {
      const std::string &Name = It.key();
      std::string P = Key(Path, Name);
      if (SplitFilePath(Name).empty()) Fail(P, "empty file name");
      if (Name.back() == '\\' || Name.back() == '/') {
        // Content under a directory name is refused rather than dropped, since it usually means
        // the trailing separator was a slip. Null and {} are the two ways to say that there is
        // none.
        if (!It.value().is_null() && !(It.value().is_object() && It.value().empty()))
          Fail(P, "a directory (name ending in a backslash) has no content: use null or {}");
        Fs.AddDirectory(Name);
      } else {
        Fs.AddFile(Name, Content(It.value(), P, Name));
      }
    }
    return Fs;
  }

  std::vector<RawBytes> Raw(const json &V, const std::string &Path) {
    std::vector<RawBytes> R;
    const json &A = Array(V, Path);
    for (size_t i = 0; i < A.size(); ++i) {
      std::string P = Index(Path, i);
      Object(A[i], P, {"lba", "hex"});
      if (!A[i].contains("lba") || !A[i].contains("hex")) Fail(P, "needs \"lba\" and \"hex\"");
      // The block address is stored as written, with no base applied: it counts from the start of
      // the disk or of the partition, depending on which of the two the caller attaches the list
      // to. The data need not be a whole number of blocks.
      R.push_back({Unsigned(A[i]["lba"], Key(P, "lba"), UINT64_MAX), Hex(A[i]["hex"], Key(P, "hex"))});
    }
    return R;
  }

  void ClassTriple(const json &V, const std::string &Path, uint8_t *A, uint8_t *B, uint8_t *C) {
    const json &T = Array(V, Path);
    if (T.size() != 3) Fail(Path, "expected three numbers [class, sub-class, protocol]");
    *A = static_cast<uint8_t>(Unsigned(T[0], Index(Path, 0), 0xFF));
    *B = static_cast<uint8_t>(Unsigned(T[1], Index(Path, 1), 0xFF));
    *C = static_cast<uint8_t>(Unsigned(T[2], Index(Path, 2), 0xFF));
  }

  // "id" and "device" are the only required members. The limits 31 and 7 are those of PCI's 5-bit
  // device and 3-bit function numbers.
  void Pci(const json &V, const std::string &Path) {
    Object(V, Path, {"id", "root", "bus", "device", "function", "vendor_id", "device_id", "class", "connect_to_appear",
                     "deferred"});
    PciFunctionDesc P;
    if (!V.contains("id") || !V.contains("device")) Fail(Path, "needs \"id\" and \"device\"");
    P.Id = String(V["id"], Key(Path, "id"));
    Opt(V, "root", Path, [&](const json &X, const std::string &K) { P.RootUid = static_cast<uint32_t>(Unsigned(X, K, 0xFFFFFFFF)); });
    Opt(V, "bus", Path, [&](const json &X, const std::string &K) { P.Bus = static_cast<uint8_t>(Unsigned(X, K, 255)); });
    P.Device = static_cast<uint8_t>(Unsigned(V["device"], Key(Path, "device"), 31));
    Opt(V, "function", Path, [&](const json &X, const std::string &K) { P.Function = static_cast<uint8_t>(Unsigned(X, K, 7)); });
    Opt(V, "vendor_id", Path, [&](const json &X, const std::string &K) { P.VendorId = static_cast<uint16_t>(Unsigned(X, K, 0xFFFF)); });
    Opt(V, "device_id", Path, [&](const json &X, const std::string &K) { P.DeviceId = static_cast<uint16_t>(Unsigned(X, K, 0xFFFF)); });
    Opt(V, "class", Path, [&](const json &X, const std::string &K) { ClassTriple(X, K, &P.BaseClass, &P.SubClass, &P.ProgIf); });
    Opt(V, "connect_to_appear", Path, [&](const json &X, const std::string &K) { P.ConnectToAppear = Bool(X, K); });
    Opt(V, "deferred", Path, [&](const json &X, const std::string &K) { P.Deferred = Bool(X, K); });
    Out.Pci.push_back(P);
  }

  // Writes just the fields that are present, so it can be applied repeatedly to layer settings.
  // Disk() does so: defaults first, then the fields of the entry itself, then its "usb" object.
  void Usb(const json &V, const std::string &Path, UsbDesc *U) {
    Object(V, Path, {"port", "interface", "vendor_id", "product_id", "device_class", "interface_class", "manufacturer",
                     "product", "serial"});
    Opt(V, "port", Path, [&](const json &X, const std::string &K) { U->Port = static_cast<uint8_t>(Unsigned(X, K, 255)); });
    Opt(V, "interface", Path, [&](const json &X, const std::string &K) { U->InterfaceNumber = static_cast<uint8_t>(Unsigned(X, K, 255)); });
    Opt(V, "vendor_id", Path, [&](const json &X, const std::string &K) { U->VendorId = static_cast<uint16_t>(Unsigned(X, K, 0xFFFF)); });
    Opt(V, "product_id", Path, [&](const json &X, const std::string &K) { U->ProductId = static_cast<uint16_t>(Unsigned(X, K, 0xFFFF)); });
    Opt(V, "device_class", Path, [&](const json &X, const std::string &K) { ClassTriple(X, K, &U->DeviceClass, &U->DeviceSubClass, &U->DeviceProtocol); });
    Opt(V, "interface_class", Path, [&](const json &X, const std::string &K) { ClassTriple(X, K, &U->InterfaceClass, &U->InterfaceSubClass, &U->InterfaceProtocol); });
    Opt(V, "manufacturer", Path, [&](const json &X, const std::string &K) { U->Manufacturer = Ucs2(X, K); });
    Opt(V, "product", Path, [&](const json &X, const std::string &K) { U->Product = Ucs2(X, K); });
    Opt(V, "serial", Path, [&](const json &X, const std::string &K) { U->Serial = Ucs2(X, K); });
  }

  // The serial string a USB device on a QEMU host controller reports when it is given none:
  // "1-<domain>:<bus>:<device>.<function>-<port>", the controller's PCI address in lower-case hex
  // (domain 0) and the device's port on the root hub counted from 1 (the USB() node counts from 0).
  // OVMF's description of the device ends with it. The controller is a described PCI function (the
  // PCI list is read before the disks) or the implicit one at 00:14.0.
  std::string LocationSerial(const DiskDesc &D, const std::string &Path) {
    // These values are the implicit USB controller's address, kept when the disk names no
    // controller. A named one must already be in Out.Pci, which is why Platform() reads "pci"
    // before the two disk lists.
    uint8_t Bus = 0, Device = 0x14, Function = 0;
    if (!D.Controller.empty()) {
      auto P = std::find_if(Out.Pci.begin(), Out.Pci.end(), [&](const PciFunctionDesc &F) { return F.Id == D.Controller; });
      if (P == Out.Pci.end()) Fail(Path, "the controller \"" + D.Controller + "\" is not an entry of platform.pci");
      Bus = P->Bus;
      Device = P->Device;
      Function = P->Function;
    }
    char Text[40];
    // With the implicit controller and the default USB port 1 this gives 1-0000:00:14.0-2. The
    // longest possible result, 1-0000:ff:1f.7-256, fits the buffer easily.
    std::snprintf(Text, sizeof(Text), "1-0000:%02x:%02x.%x-%u", Bus, Device, Function, D.Usb.Port + 1u);
    return Text;
  }

  // "self_encrypting": true / false, or an object (emulator/storage_security.h).
  void SelfEncrypting(const json &V, const std::string &Path, SelfEncryptingDesc *S) {
    *S = SelfEncryptingDesc();
    // The short form only switches the feature on or off; the remaining settings keep the defaults
    // just assigned.
    if (V.is_boolean()) {
      S->Present = V.get<bool>();
      return;
    }
    Object(V, Path, {"protocols", "locking", "ssc", "fail", "protocols_hex", "discovery_hex"});
    // Giving an object at all, even an empty one, turns the feature on.
    S->Present = true;
    Opt(V, "protocols", Path, [&](const json &X, const std::string &K) {
      const json &A = Array(X, K);
      if (A.size() > 0xFFFF) Fail(K, "at most 65535 protocol IDs");
      // A given list replaces the default protocol IDs instead of extending them, so an empty
      // array describes a drive that lists none.
      S->Protocols.clear();
      for (size_t i = 0; i < A.size(); ++i) S->Protocols.push_back(static_cast<uint8_t>(Unsigned(A[i], Index(K, i), 0xFF)));
    });
    Opt(V, "locking", Path, [&](const json &X, const std::string &K) {
      // Each of the three flags is optional by itself; one left out keeps its default and is not
      // derived from the other two.
      Object(X, K, {"supported", "enabled", "locked"});
      Opt(X, "supported", K, [&](const json &Y, const std::string &KK) { S->LockingSupported = Bool(Y, KK); });
      Opt(X, "enabled", K, [&](const json &Y, const std::string &KK) { S->LockingEnabled = Bool(Y, KK); });
      Opt(X, "locked", K, [&](const json &Y, const std::string &KK) { S->Locked = Bool(Y, KK); });
    });
    Opt(V, "ssc", Path, [&](const json &X, const std::string &K) { S->SscFeature = static_cast<uint16_t>(Unsigned(X, K, 0xFFFF)); });
    Opt(V, "fail", Path, [&](const json &X, const std::string &K) {
      const std::string &F = String(X, K);
      if (F == "protocols") S->FailOn = SecurityFailure::Protocols;
      else if (F == "discovery") S->FailOn = SecurityFailure::Discovery;
      else if (F == "none") S->FailOn = SecurityFailure::None;
      else Fail(K, "unknown command \"" + F + "\" (protocols, discovery, none)");
    });
    Opt(V, "protocols_hex", Path, [&](const json &X, const std::string &K) { S->ProtocolListBytes = Hex(X, K); });
    Opt(V, "discovery_hex", Path, [&](const json &X, const std::string &K) { S->DiscoveryBytes = Hex(X, K); });
  }

  // Returns a size in blocks from either form, or 0 when neither is given. What 0 means is up to
  // the caller: Partition() refuses it, while for a disk it asks for a size that fits the
  // partitions. BlockSize must not be 0, as it is a divisor here.
  uint64_t Blocks(const json &V, const std::string &Path, uint32_t BlockSize) {
    if (V.contains("blocks") && V.contains("size_mib")) Fail(Path, "give \"blocks\" or \"size_mib\", not both");
    // The bound keeps a block count times 4096 within 64 bits.
    if (V.contains("blocks")) return Unsigned(V["blocks"], Key(Path, "blocks"), UINT64_MAX / 4096);
    // The division comes first and gives blocks per MiB. A "size_mib" of 2 with 512-byte blocks is
    // 2 * 2048 = 4096 blocks; with 2048-byte blocks it is 2 * 512 = 1024. The 2^30 limit leaves
    // the product far below 64 bits.
    if (V.contains("size_mib")) return Unsigned(V["size_mib"], Key(Path, "size_mib"), 1u << 30) * (1024 * 1024 / BlockSize);
    return 0;
  }

  // Needs the disk's final block size and scheme, so Disk() settles both first.
  // "files_from_volume" is accepted as a key here but acted on later by Disk(), because it also
  // needs the disk's raw sectors.
  PartitionDesc Partition(const json &V, const std::string &Path, uint32_t BlockSize, PartitionScheme Scheme) {
    Object(V, Path, {"id", "start", "blocks", "size_mib", "type", "mbr_type", "guid", "name", "active", "files", "label",
                     "raw", "attributes", "files_from_volume"});
    PartitionDesc P;
    Opt(V, "id", Path, [&](const json &X, const std::string &K) { P.Id = String(X, K); });
    Opt(V, "start", Path, [&](const json &X, const std::string &K) { P.StartLba = Unsigned(X, K, UINT64_MAX / 4096); });
    P.Blocks = Blocks(V, Path, BlockSize);
    if (P.Blocks == 0) Fail(Path, "a partition needs \"blocks\" or \"size_mib\"");
    // "esp" sets both the GPT type GUID and MBR type 0xEF, so the same entry works under either
    // scheme. "basic" leaves the GUID zero, which stands for basic data on a GPT disk. A number
    // changes only the MBR type. Any other string has to be a GUID, and that has no meaning in an
    // MBR table.
    Opt(V, "type", Path, [&](const json &X, const std::string &K) {
      if (X.is_number()) {
        P.MbrType = static_cast<uint8_t>(Unsigned(X, K, 0xFF));
      } else if (X.is_string() && X.get<std::string>() == "esp") {
        P.TypeGuid = gEfiPartTypeSystemPartGuid;
        P.MbrType = 0xEF;
      } else if (X.is_string() && X.get<std::string>() == "basic") {
        P.MbrType = 0x07;
      } else {
        if (Scheme != PartitionScheme::Gpt) Fail(K, "a type GUID needs a GPT disk (an MBR type is a number)");
        P.TypeGuid = Guid(X, K);
      }
    });
    // Read after "type" so that an explicit MBR type overrides the one a name such as "esp"
    // implies.
    Opt(V, "mbr_type", Path, [&](const json &X, const std::string &K) { P.MbrType = static_cast<uint8_t>(Unsigned(X, K, 0xFF)); });
    Opt(V, "guid", Path, [&](const json &X, const std::string &K) { P.UniqueGuid = Guid(X, K); });
    Opt(V, "name", Path, [&](const json &X, const std::string &K) {
      P.Name = Ucs2(X, K);
      // The name field of a GPT entry is 72 bytes, that is 36 UTF-16 units.
      if (P.Name.size() > 36) Fail(K, "a GPT partition name holds at most 36 characters");
    });
    Opt(V, "active", Path, [&](const json &X, const std::string &K) { P.Active = Bool(X, K); });
    Opt(V, "attributes", Path, [&](const json &X, const std::string &K) { P.Attributes = Unsigned(X, K, UINT64_MAX); });
    Opt(V, "files", Path, [&](const json &X, const std::string &K) { P.FileSystem = Files(X, K); });
    // Must come after "files", whose assignment replaces the whole file system and would discard
    // the label. A label alone creates an empty file system, so the partition still gets one; a
    // whole-disk label in Disk() instead requires "files".
    Opt(V, "label", Path, [&](const json &X, const std::string &K) {
      if (!P.FileSystem) P.FileSystem.emplace();
      P.FileSystem->Label = Ucs2(X, K);
    });
    Opt(V, "raw", Path, [&](const json &X, const std::string &K) { P.Raw = Raw(X, K); });
    return P;
  }

  // "files_from_volume": true on a partition: its file system is the FAT volume in the partition's
  // bytes (the disk's and the partition's "raw" sectors); files described under "files" take the
  // place of the volume's file of the same path (so that a described image can be started).
  void FilesFromVolume(const DiskDesc &D, PartitionDesc *P, const std::string &Path) {
    const uint64_t BlockSize = D.BlockSize ? D.BlockSize : 512;
    constexpr uint64_t kMaxVolumeBytes = 64ull << 20;
    // A partition without "start" is placed only later, after the previous one, so at this point
    // its position relative to the disk's raw sectors is unknown.
    if (P->StartLba == 0) Fail(Path, "needs the partition's \"start\"");
    // Comparing block counts avoids an overflow in the multiplication below and bounds the buffer
    // before it is allocated. With 512-byte blocks the limit is 131072 blocks.
    if (P->Blocks > kMaxVolumeBytes / BlockSize) Fail(Path, "a volume read from its sectors holds at most 64 MiB");
    // Sectors that no raw entry covers read as zeros.
    std::vector<uint8_t> Volume(P->Blocks * BlockSize, 0);
    auto Place = [&](const RawBytes &R, uint64_t FirstBlock) {
      // Sectors of R that fall inside the partition, FirstBlock being R's block within it.
      for (uint64_t i = 0; i * BlockSize < R.Data.size(); ++i) {
        // FirstBlock may have wrapped below zero, when the raw data starts in front of the
        // partition; the signed value brings that back. For a partition at 2048 and four blocks of
        // data at LBA 2046, the blocks come out as -2, -1, 0 and 1: the first two are skipped and
        // the last two land at the start of the volume.
        const int64_t Block = static_cast<int64_t>(FirstBlock + i);
        if (Block < 0 || static_cast<uint64_t>(Block) >= P->Blocks) continue;
        // The last piece may be shorter than a block. Only its own bytes are copied, and the rest
        // of that block keeps what was there.
        const size_t From = i * BlockSize, N = std::min<size_t>(BlockSize, R.Data.size() - From);
        std::copy_n(R.Data.begin() + From, N, Volume.begin() + Block * BlockSize);
      }
    };
    // The disk's raw addresses count from the start of the disk, the partition's from its own
    // start, hence the subtraction only here. The partition's entries are placed second and win
    // where both cover the same block.
    for (const RawBytes &R : D.Raw) Place(R, R.Lba - P->StartLba);
    for (const RawBytes &R : P->Raw) Place(R, R.Lba);
    FileSystemDesc Fs;
    std::string Why;
    if (!ReadFatVolume(Volume, &Fs, &Why)) Fail(Path, "the partition holds no readable FAT volume: " + Why);
    if (P->FileSystem) {
      // Compares paths component by component and without regard to case, as FAT names are, so
      // \efi\boot\bootx64.efi in "files" replaces \EFI\BOOT\BOOTX64.EFI of the volume.
      auto Same = [](const std::string &A, const std::string &B) {
        const std::vector<std::string> X = SplitFilePath(A), Y = SplitFilePath(B);
        if (X.size() != Y.size()) return false;
        for (size_t i = 0; i < X.size(); ++i)
          if (X[i].size() != Y[i].size() ||
              !std::equal(X[i].begin(), X[i].end(), Y[i].begin(), [](char L, char R) { return std::tolower(L) == std::tolower(R); }))
            return false;
        return true;
      };
      for (FileEntry &Described : P->FileSystem->Entries) {
        auto It = std::find_if(Fs.Entries.begin(), Fs.Entries.end(), [&](const FileEntry &E) { return Same(E.Path, Described.Path); });
        // A match replaces the entire entry, path spelling included; anything else is added to the
        // volume's files. The described entries are moved from, which is fine because their list
        // is overwritten at the end of the function.
        if (It != Fs.Entries.end()) *It = std::move(Described);
        else Fs.Entries.push_back(std::move(Described));
      }
      // A described label takes precedence, but an empty one counts as not given and keeps the
      // volume's own.
      if (!P->FileSystem->Label.empty()) Fs.Label = P->FileSystem->Label;
    }
    P->FileSystem = std::move(Fs);
  }

  // Reads one entry of "disks" or "usb". The order of steps matters: the bus decides which keys
  // are valid, "cdrom" sets defaults that later keys may override, the block size is needed to
  // turn MiB into blocks, the scheme is needed to judge partition types, and raw sectors must be
  // in place before a volume is read out of them.
  void Disk(const json &V, const std::string &Path, bool FromUsbList) {
    Object(V, Path, {"id", "bus", "controller", "port", "namespace", "eui", "block_size", "blocks", "size_mib", "removable",
                     "cdrom", "media_present", "read_only", "model", "serial", "location_serial", "peripheral_type", "self_encrypting",
                     "scheme", "disk_guid", "mbr_signature", "partitions", "files", "label", "raw", "usb",
                     "connect_to_appear", "deferred", "vendor_id", "product_id", "device_class", "interface_class",
                     "manufacturer", "product", "interface", "mass_storage",
                     // identities read by emulator/pi_platform.h
                     "disk_info", "vendor", "controller_name"});
    DiskDesc D;
    if (!V.contains("id")) Fail(Path, "needs an \"id\"");
    D.Id = String(V["id"], Key(Path, "id"));
    // Sets the bus before "bus" is looked at, so an entry of the "usb" list can leave it out;
    // naming a different bus there is an error.
    if (FromUsbList) D.Bus = DiskBus::Usb;
    Opt(V, "bus", Path, [&](const json &X, const std::string &K) {
      const std::string &B = String(X, K);
      if (B == "sata") D.Bus = DiskBus::Sata;
      else if (B == "nvme") D.Bus = DiskBus::Nvme;
      else if (B == "usb") D.Bus = DiskBus::Usb;
      else Fail(K, "unknown bus \"" + B + "\" (sata, nvme, usb)");
      if (FromUsbList && D.Bus != DiskBus::Usb) Fail(K, "an entry of \"usb\" is on the USB bus");
    });
    Opt(V, "controller", Path, [&](const json &X, const std::string &K) { D.Controller = String(X, K); });
    if (D.Bus == DiskBus::Usb) {
      // Defaults for a USB device, assigned before its keys are read so that these can override
      // them. The port becomes 1 instead of UsbDesc's 0.
      D.Removable = true;
      D.Usb.Port = 1;
      D.Usb.Manufacturer = u"ZQ";
      D.Usb.Product = u"Emulated USB Disk";
      // The default serial is computed from the id, so it does not depend on the order of the
      // entries. The remainder keeps the number to at most eight digits, without zero padding.
      D.Usb.Serial = Widen("ZQUSB" + std::to_string(IdHash(D.Id) % 100000000));
      // USB fields directly on a "usb" entry, or in a "usb" object of a disk.
      json Fields = json::object();
      // Copies just the USB members into an object of their own, because Usb() refuses unknown
      // keys and would stop at the disk's "id" or "blocks".
      for (const char *K : {"port", "interface", "vendor_id", "product_id", "device_class", "interface_class",
                            "manufacturer", "product", "serial"})
        if (V.contains(K)) Fields[K] = V[K];
      Usb(Fields, Path, &D.Usb);
      // Read second, so a field given in both places takes its value from the "usb" object.
      Opt(V, "usb", Path, [&](const json &X, const std::string &K) { Usb(X, K, &D.Usb); });
      Opt(V, "mass_storage", Path, [&](const json &X, const std::string &K) { D.MassStorage = Bool(X, K); });
    } else {
      for (const char *K : {"usb", "vendor_id", "product_id", "device_class", "interface_class", "manufacturer",
                            "interface", "mass_storage"})
        if (V.contains(K)) Fail(Key(Path, K), "only for a USB device");
      Opt(V, "port", Path, [&](const json &X, const std::string &K) { D.Port = static_cast<uint16_t>(Unsigned(X, K, 0xFFFF)); });
      Opt(V, "serial", Path, [&](const json &X, const std::string &K) { D.SerialNumber = String(X, K); });
    }
    // On USB the entry's "serial" fills two places: the USB string descriptor, through Usb()
    // above, and the disk's own serial number here.
    if (D.Bus == DiskBus::Usb && V.contains("serial") && V["serial"].is_string()) D.SerialNumber = V["serial"].get<std::string>();
    // Follows the controller and USB fields because the serial is composed from the controller's
    // address and the port. A value of false returns at once and is accepted on any bus and next
    // to a "serial".
    Opt(V, "location_serial", Path, [&](const json &X, const std::string &K) {
      if (!Bool(X, K)) return;
      if (D.Bus != DiskBus::Usb) Fail(K, "only for a USB device");
      if (V.contains("serial") || (V.contains("usb") && V["usb"].is_object() && V["usb"].contains("serial")))
        Fail(K, "give \"serial\" or \"location_serial\", not both");
      D.SerialNumber = LocationSerial(D, K);
      D.Usb.Serial = Widen(D.SerialNumber);
    });
    Opt(V, "namespace", Path, [&](const json &X, const std::string &K) {
      if (D.Bus != DiskBus::Nvme) Fail(K, "only for an NVMe disk");
      D.NamespaceId = static_cast<uint32_t>(Unsigned(X, K, 0xFFFFFFFF));
    });
    Opt(V, "eui", Path, [&](const json &X, const std::string &K) {
      if (D.Bus != DiskBus::Nvme) Fail(K, "only for an NVMe disk");
      std::vector<uint8_t> B = Hex(X, K);
      if (B.size() != 8) Fail(K, "an EUI-64 is 8 bytes (16 hex digits)");
      // The first hex byte becomes the lowest byte, so that the number stored little-endian
      // reproduces the bytes in the order written: "0011223344556677" gives 0x7766554433221100.
      for (int i = 0; i < 8; ++i) D.Eui |= uint64_t(B[i]) << (8 * i);
    });
    Opt(V, "cdrom", Path, [&](const json &X, const std::string &K) { D.Cdrom = Bool(X, K); });
    // Applied before "block_size", "removable" and "read_only" are read, so these are defaults
    // that an explicit key still changes.
    if (D.Cdrom) {
      D.BlockSize = 2048;
      D.Removable = true;
      D.ReadOnly = true;
    }
    Opt(V, "block_size", Path, [&](const json &X, const std::string &K) { D.BlockSize = static_cast<uint32_t>(Unsigned(X, K, 1u << 16)); });
    // A block size of 0 is replaced by 512 for this calculation only, to avoid dividing by zero;
    // the description keeps the 0 when it goes to Validate(). The partitions are treated the same
    // way below.
    D.Blocks = Blocks(V, Path, D.BlockSize == 0 ? 512 : D.BlockSize);
    Opt(V, "removable", Path, [&](const json &X, const std::string &K) { D.Removable = Bool(X, K); });
    Opt(V, "media_present", Path, [&](const json &X, const std::string &K) { D.MediaPresent = Bool(X, K); });
    Opt(V, "read_only", Path, [&](const json &X, const std::string &K) { D.ReadOnly = Bool(X, K); });
    Opt(V, "model", Path, [&](const json &X, const std::string &K) { D.Model = String(X, K); });
    Opt(V, "peripheral_type", Path, [&](const json &X, const std::string &K) { D.PeripheralType = static_cast<int>(Unsigned(X, K, 31)); });
    Opt(V, "self_encrypting", Path, [&](const json &X, const std::string &K) { SelfEncrypting(X, K, &D.SelfEncrypting); });
    // The presence of the key decides, not the number of partitions: an empty list still gives a
    // GPT disk unless "scheme" says otherwise.
    D.Scheme = V.contains("partitions") ? PartitionScheme::Gpt : PartitionScheme::None;
    Opt(V, "scheme", Path, [&](const json &X, const std::string &K) {
      const std::string &S = String(X, K);
      if (S == "gpt") D.Scheme = PartitionScheme::Gpt;
      else if (S == "mbr") D.Scheme = PartitionScheme::Mbr;
      else if (S == "none") D.Scheme = PartitionScheme::None;
      else Fail(K, "unknown scheme \"" + S + "\" (gpt, mbr, none)");
    });
    Opt(V, "disk_guid", Path, [&](const json &X, const std::string &K) { D.DiskGuid = Guid(X, K); });
    Opt(V, "mbr_signature", Path, [&](const json &X, const std::string &K) { D.MbrSignature = static_cast<uint32_t>(Unsigned(X, K, 0xFFFFFFFF)); });
    Opt(V, "partitions", Path, [&](const json &X, const std::string &K) {
      const json &A = Array(X, K);
      for (size_t i = 0; i < A.size(); ++i) D.Partitions.push_back(Partition(A[i], Index(K, i), D.BlockSize ? D.BlockSize : 512, D.Scheme));
    });
    Opt(V, "files", Path, [&](const json &X, const std::string &K) {
      // A whole-disk file system and a partition table would both claim the first blocks, so they
      // exclude each other.
      if (V.contains("partitions")) Fail(K, "a disk with partitions keeps its files in a partition");
      D.FileSystem = Files(X, K);
    });
    Opt(V, "label", Path, [&](const json &X, const std::string &K) {
      if (!D.FileSystem) Fail(K, "a label needs \"files\"");
      D.FileSystem->Label = Ucs2(X, K);
    });
    Opt(V, "raw", Path, [&](const json &X, const std::string &K) { D.Raw = Raw(X, K); });
    if (V.contains("partitions")) {
      const json &A = V["partitions"];
      // A second pass over the partitions, made once D.Raw is filled. A[i] and D.Partitions[i]
      // correspond because the first pass appended exactly one description per array element, in
      // order.
      for (size_t i = 0; i < A.size() && i < D.Partitions.size(); ++i) {
        const std::string K = Key(Index(Key(Path, "partitions"), i), "files_from_volume");
        if (A[i].contains("files_from_volume") && Bool(A[i]["files_from_volume"], K))
          FilesFromVolume(D, &D.Partitions[i], K);
      }
    }
    Opt(V, "connect_to_appear", Path, [&](const json &X, const std::string &K) { D.ConnectToAppear = Bool(X, K); });
    Opt(V, "deferred", Path, [&](const json &X, const std::string &K) { D.Deferred = Bool(X, K); });
    Out.Disks.push_back(std::move(D));
  }

  void Network(const json &V, const std::string &Path) {
    Object(V, Path, {"id", "controller", "mac", "if_type", "ipv4", "ipv6", "http", "mac_load_file", "image",
                     "load_status", "connect_to_appear", "deferred"});
    NetworkDesc N;
    if (!V.contains("id")) Fail(Path, "needs an \"id\"");
    N.Id = String(V["id"], Key(Path, "id"));
    Opt(V, "controller", Path, [&](const json &X, const std::string &K) { N.Controller = String(X, K); });
    Opt(V, "mac", Path, [&](const json &X, const std::string &K) {
      std::string S = String(X, K), Digits;
      // Separators are dropped wherever they stand, so 52:54:00:12:34:56, 52-54-00-12-34-56 and
      // 525400123456 all give the same six bytes. The size check protects the copy into the fixed
      // six-byte array.
      for (char C : S)
        if (C != ':' && C != '-') Digits.push_back(C);
      std::vector<uint8_t> B;
      std::string Why;
      if (!ParseHexBytes(Digits, &B, &Why) || B.size() != 6) Fail(K, "\"" + S + "\" is not a MAC address (six hex bytes)");
      std::copy(B.begin(), B.end(), N.Mac);
    });
    Opt(V, "if_type", Path, [&](const json &X, const std::string &K) { N.IfType = static_cast<uint8_t>(Unsigned(X, K, 255)); });
    Opt(V, "ipv4", Path, [&](const json &X, const std::string &K) { N.Ipv4 = Bool(X, K); });
    Opt(V, "ipv6", Path, [&](const json &X, const std::string &K) { N.Ipv6 = Bool(X, K); });
    Opt(V, "http", Path, [&](const json &X, const std::string &K) { N.Http = Bool(X, K); });
    Opt(V, "mac_load_file", Path, [&](const json &X, const std::string &K) { N.MacLoadFile = Bool(X, K); });
    // The id goes into the image name so that generated boot images of different network devices
    // carry different tags.
    Opt(V, "image", Path, [&](const json &X, const std::string &K) { N.BootImage = Content(X, K, N.Id + ":boot image"); });
    Opt(V, "load_status", Path, [&](const json &X, const std::string &K) {
      const std::string &S = String(X, K);
      bool Found = false;
      // Finds the status by converting each candidate code to text and comparing exactly. Code 0
      // is success and the others get the error bit, so warning codes cannot be chosen. "Not
      // Found" matches at code 14, giving EFI_NOT_FOUND.
      for (EFI_STATUS Code = 0; Code < 40 && !Found; ++Code) {
        EFI_STATUS St = Code == 0 ? EFI_SUCCESS : (Code | EFI_ERROR_BIT);
        if (StatusToString(St) == S) {
          N.LoadStatus = St;
          Found = true;
        }
      }
      if (!Found) Fail(K, "unknown status \"" + S + "\" (a UEFI status name such as \"Not Found\")");
    });
    Opt(V, "connect_to_appear", Path, [&](const json &X, const std::string &K) { N.ConnectToAppear = Bool(X, K); });
    Opt(V, "deferred", Path, [&](const json &X, const std::string &K) { N.Deferred = Bool(X, K); });
    Out.Networks.push_back(std::move(N));
  }

  // Lets a field be written as one of a few names, matched exactly, or as any 8-bit number, so
  // values without a name here stay reachable.
  uint8_t NamedNumber(const json &V, const std::string &Path, std::initializer_list<std::pair<const char *, uint8_t>> Names) {
    if (V.is_string()) {
      for (auto &[N, Value] : Names)
        if (V.get<std::string>() == N) return Value;
      Fail(Path, "unknown name \"" + V.get<std::string>() + "\"");
    }
    return static_cast<uint8_t>(Unsigned(V, Path, 0xFF));
  }

  void Volume(const json &V, const std::string &Path) {
    Object(V, Path, {"id", "guid", "driver_volume", "memory_mapped", "files", "deferred"});
    FirmwareVolumeDesc F;
    if (!V.contains("id")) Fail(Path, "needs an \"id\"");
    F.Id = String(V["id"], Key(Path, "id"));
    Opt(V, "guid", Path, [&](const json &X, const std::string &K) { F.Name = Guid(X, K); });
    Opt(V, "driver_volume", Path, [&](const json &X, const std::string &K) { F.DriverVolume = Bool(X, K); });
    Opt(V, "deferred", Path, [&](const json &X, const std::string &K) { F.Deferred = Bool(X, K); });
    Opt(V, "memory_mapped", Path, [&](const json &X, const std::string &K) {
      Object(X, K, {"base", "size"});
      F.MemoryMapped = true;
      if (!X.contains("base") || !X.contains("size")) Fail(K, "needs \"base\" and \"size\"");
      F.Base = Unsigned(X["base"], Key(K, "base"), UINT64_MAX);
      // Size is limited by what is left above Base, so Base + Size cannot overflow when the end of
      // the range is computed. Base 4290772992 (0xFFC00000) with size 65536 ends at 0xFFC0FFFF.
      F.Size = Unsigned(X["size"], Key(K, "size"), UINT64_MAX - F.Base);
    });
    Opt(V, "files", Path, [&](const json &X, const std::string &K) {
      const json &A = Array(X, K);
      for (size_t i = 0; i < A.size(); ++i) {
        std::string P = Index(K, i);
        Object(A[i], P, {"guid", "type", "sections", "pe"});
        FvFile File;
        if (!A[i].contains("guid")) Fail(P, "needs a \"guid\"");
        File.Name = Guid(A[i]["guid"], Key(P, "guid"));
        // Volume id plus file GUID names the generated images, so the same GUID used in two
        // volumes still yields distinct tags.
        const std::string Name = F.Id + ":" + GuidToString(File.Name);
        Opt(A[i], "type", P, [&](const json &T, const std::string &TK) {
          File.Type = NamedNumber(T, TK, {{"application", 0x09}, {"driver", 0x07}, {"raw", 0x01}, {"freeform", 0x02}});
        });
        // Read before "sections", so when a file gives both, the PE32 section of the shorthand
        // comes first.
        Opt(A[i], "pe", P, [&](const json &T, const std::string &TK) { File.Sections.push_back({0x10, Pe(T, TK, Name)}); });
        Opt(A[i], "sections", P, [&](const json &T, const std::string &TK) {
          const json &S = Array(T, TK);
          for (size_t j = 0; j < S.size(); ++j) {
            std::string SP = Index(TK, j);
            if (!S[j].is_object() || !S[j].contains("type")) Fail(SP, "a section needs a \"type\"");
            FvSection Sec;
            Sec.Type = NamedNumber(S[j]["type"], Key(SP, "type"), {{"pe32", 0x10}, {"ui", 0x15}, {"raw", 0x19}, {"version", 0x14}});
            json Rest = S[j];
            // The rest of the section object is treated as file content, and Content() would
            // refuse "type" as an unknown key. The copy is needed because the document is const.
            Rest.erase("type");
            // In a UI section, "text" becomes UTF-16 little-endian with a terminating NUL: "Hi" is
            // stored as 48 00 69 00 00 00. Other section types, and a UI section given in another
            // form, take the bytes from Content() unchanged.
            if (Sec.Type == 0x15 && Rest.contains("text") && Rest.size() == 1) {
              for (char16_t C : Ucs2(Rest["text"], Key(SP, "text"))) {
                Sec.Data.push_back(static_cast<uint8_t>(C));
                Sec.Data.push_back(static_cast<uint8_t>(C >> 8));
              }
              Sec.Data.push_back(0);
              Sec.Data.push_back(0);
            } else {
              Sec.Data = Content(Rest, SP, Name);
            }
            File.Sections.push_back(std::move(Sec));
          }
        });
        F.Files.push_back(std::move(File));
      }
    });
    Out.FirmwareVolumes.push_back(std::move(F));
  }

  // A text of the inventory's fixed-size fields: Capacity characters with the NUL.
  std::u16string InventoryText(const json &V, const std::string &Path, size_t Capacity) {
    std::u16string T = Ucs2(V, Path);
    // Equality fails too, because one position is reserved for the terminating NUL. An embedded
    // NUL is refused below since it would end the text early for a reader of the field.
    if (T.size() >= Capacity)
      Fail(Path, "longer than the inventory's " + std::to_string(Capacity - 1) + " characters");
    if (T.find(u'\0') != std::u16string::npos) Fail(Path, "NUL character in the text");
    return T;
  }

  // Shared by the "uefi" and "legacy" lists. The limits come from BootDeviceInventory's constants,
  // so input too large for its fixed-size records is reported with a path here.
  void InventoryList(const json &V, const std::string &Path, std::vector<InventoryEntry> *List) {
    const json &A = Array(V, Path);
    if (A.size() > BootDeviceInventory::kMaxDevices)
      Fail(Path, "holds " + std::to_string(A.size()) + " devices; the inventory takes at most " +
                     std::to_string(BootDeviceInventory::kMaxDevices) + " per list");
    for (size_t i = 0; i < A.size(); ++i) {
      std::string P = Index(Path, i);
      Object(A[i], P, {"key", "device", "device_path_hex", "name", "sort_key", "class", "enabled", "managed", "category",
                       "slot"});
      InventoryEntry E;
      if (!A[i].contains("key")) Fail(P, "needs a \"key\"");
      E.Key = Unsigned(A[i]["key"], Key(P, "key"), UINT64_MAX);
      // Equal results mean that both members are present or neither is; each entry needs exactly
      // one source for its path.
      if (A[i].contains("device") == A[i].contains("device_path_hex")) Fail(P, "give one of \"device\", \"device_path_hex\"");
      Opt(A[i], "device", P, [&](const json &X, const std::string &K) { E.Device = String(X, K); });
      Opt(A[i], "device_path_hex", P, [&](const json &X, const std::string &K) {
        E.DevicePathHex = Hex(X, K);
        if (E.DevicePathHex.size() > BootDeviceInventory::kMaxPathBytes)
          Fail(K, "longer than the inventory's " + std::to_string(BootDeviceInventory::kMaxPathBytes) + " bytes");
      });
      Opt(A[i], "name", P, [&](const json &X, const std::string &K) {
        E.Name = InventoryText(X, K, BootDeviceInventory::kMaxNameChars);
      });
      Opt(A[i], "sort_key", P, [&](const json &X, const std::string &K) { E.SortKey = Unsigned(X, K, UINT64_MAX); });
      Opt(A[i], "class", P, [&](const json &X, const std::string &K) {
        E.DeviceClass = NamedNumber(X, K, {{"removable", 1}, {"fixed", 2}});
      });
      Opt(A[i], "enabled", P, [&](const json &X, const std::string &K) { E.Enabled = Bool(X, K); });
      Opt(A[i], "managed", P, [&](const json &X, const std::string &K) { E.Managed = Bool(X, K); });
      Opt(A[i], "category", P, [&](const json &X, const std::string &K) {
        E.Category = InventoryText(X, K, BootDeviceInventory::kMaxCategoryChars);
      });
      Opt(A[i], "slot", P, [&](const json &X, const std::string &K) { E.Slot = static_cast<uint16_t>(Unsigned(X, K, 0xFFFF)); });
      List->push_back(std::move(E));
    }
  }

  void Inventory(const json &V, const std::string &Path) {
    Object(V, Path, {"uefi", "legacy", "protected"});
    InventoryDesc &I = Out.Inventory;
    // The key alone installs the inventory, even as an empty object.
    I.Present = true;
    // A member given as null is published as a null pointer.
    auto Member = [&](const char *K, bool *Has, auto Fn) {
      // Absent and null differ: an absent member keeps its flag true with an empty list, while
      // null clears the flag. The null test must precede Fn, which would refuse null as not being
      // an array.
      if (!V.contains(K)) return;
      if (V[K].is_null()) {
        *Has = false;
        return;
      }
      Fn(V[K], Key(Path, K));
    };
    Member("uefi", &I.HasUefiList, [&](const json &X, const std::string &K) { InventoryList(X, K, &I.Uefi); });
    Member("legacy", &I.HasLegacyList, [&](const json &X, const std::string &K) { InventoryList(X, K, &I.Legacy); });
    Member("protected", &I.HasProtectedTable, [&](const json &X, const std::string &K) {
      const json &A = Array(X, K);
      if (A.size() > BootDeviceInventory::kMaxProtected)
        Fail(K, "more than the inventory's " + std::to_string(BootDeviceInventory::kMaxProtected) + " descriptions");
      for (size_t i = 0; i < A.size(); ++i)
        I.Protected.push_back(InventoryText(A[i], Index(K, i), BootDeviceInventory::kMaxNameChars));
    });
  }

  // Reads the sections in a fixed order, whatever their order in the file. "pci" has to come
  // before "disks" and "usb", because a USB device's location serial looks its controller up in
  // Out.Pci. Unknown keys are not refused at this level, so Object() is not used.
  void Platform(const json &P) {
    // Other keys of "platform" belong to other parts of the emulator (emulator/pi_platform.h).
    if (!P.is_object()) Fail("platform", std::string("expected an object, got ") + P.type_name());
    if (P.contains("pci")) {
      const json &A = Array(P["pci"], "platform.pci");
      for (size_t i = 0; i < A.size(); ++i) Pci(A[i], Index("platform.pci", i));
    }
    if (P.contains("disks")) {
      const json &A = Array(P["disks"], "platform.disks");
      for (size_t i = 0; i < A.size(); ++i) Disk(A[i], Index("platform.disks", i), false);
    }
    if (P.contains("usb")) {
      const json &A = Array(P["usb"], "platform.usb");
      // USB entries are appended to the same Out.Disks list, after those of "disks", so a problem
      // that Validate() reports by list position counts across both.
      for (size_t i = 0; i < A.size(); ++i) Disk(A[i], Index("platform.usb", i), true);
    }
    if (P.contains("network")) {
      const json &A = Array(P["network"], "platform.network");
      for (size_t i = 0; i < A.size(); ++i) Network(A[i], Index("platform.network", i));
    }
    if (P.contains("firmware_volumes")) {
      const json &A = Array(P["firmware_volumes"], "platform.firmware_volumes");
      for (size_t i = 0; i < A.size(); ++i) Volume(A[i], Index("platform.firmware_volumes", i));
    }
    if (P.contains("inventory")) Inventory(P["inventory"], "platform.inventory");
    if (P.contains("graphics_modes")) {
      const std::string K = "platform.graphics_modes";
      const json &A = Array(P["graphics_modes"], K);
      // An empty list would look the same as no list in the description, where it means that there
      // is no graphics output; the message asks for the clearer form.
      if (A.empty()) Fail(K, "give at least one mode, or leave the key out");
      for (size_t i = 0; i < A.size(); ++i) {
        const std::string E = Index(K, i);
        if (!A[i].is_array() || A[i].size() != 2) Fail(E, "expected [width, height]");
        GraphicsModeDesc G;
        G.Width = static_cast<uint32_t>(Unsigned(A[i][0], Index(E, 0), 0xFFFF));
        G.Height = static_cast<uint32_t>(Unsigned(A[i][1], Index(E, 1), 0xFFFF));
        if (G.Width == 0 || G.Height == 0) Fail(E, "a mode is at least 1 x 1");
        Out.GraphicsModes.push_back(G);
      }
    }
    if (P.contains("boot_device_filter")) {
      const std::string K = "platform.boot_device_filter";
      Object(P["boot_device_filter"], K, {"exclude"});
      // Set even when "exclude" is missing: the filter is then installed and leaves nothing out.
      Out.HasBootDeviceFilter = true;
      if (P["boot_device_filter"].contains("exclude")) {
        const json &A = Array(P["boot_device_filter"]["exclude"], Key(K, "exclude"));
        for (size_t i = 0; i < A.size(); ++i) {
          if (!A[i].is_string()) Fail(Index(Key(K, "exclude"), i), "expected the id of a described device");
          Out.FilterExcludes.push_back(A[i].get<std::string>());
        }
      }
    }
  }
};

}  // namespace

// The keys of "platform" read here (emulator/machine_keys.h).
const MachineKeys kDevicePlatformKeys("platform", {
    {"pci", R"("pci": [{"id": "sata", "bus": 0, "device": 23, "function": 0, "class": "010601"}])"},
    {"disks", R"("disks": [{"id": "ssd", "bus": "sata", "port": 0, "partitions": [...]}])"},
    {"usb", R"("usb": [{"id": "stick", "port": 1, "size_mib": 16}])"},
    {"network", R"("network": [{"id": "nic", "mac": "525400123456", "ipv4": true}])"},
    {"firmware_volumes", R"("firmware_volumes": [{"id": "fv", "files": [...]}])"},
    {"inventory", R"("inventory": {"uefi": [{"key": 18, "device": "ssd", "name": "Disk"}]})"},
    {"boot_device_filter", R"("boot_device_filter": {"exclude": ["stick"]})"},
    {"graphics_modes", R"("graphics_modes": [[1024, 768], [1920, 1080], [800, 600]])"},
});

// Parses into a local description and moves it to *Out only after Validate() accepts it, so on
// failure *Out keeps its previous contents. On success the earlier contents are replaced, not
// merged. Error is written only on failure, but must then be a valid pointer. Exceptions other
// than Bad are not caught here.
bool ParseHardwareDescription(const nlohmann::json &Platform, const std::string &BaseDir, HardwareDescription *Out,
                              std::string *Error) {
  HardwareDescription D;
  Reader R{BaseDir, D};
  try {
    R.Platform(Platform);
  } catch (const Bad &B) {
    *Error = B.Path + ": " + B.What;
    return false;
  }
  // Checks spanning several entries, such as an id used twice, need the complete description and
  // so run after all sections are read. Their messages start with "platform: " rather than a full
  // JSON path.
  std::string Why = D.Validate();
  if (!Why.empty()) {
    *Error = "platform: " + Why;
    return false;
  }
  *Out = std::move(D);
  return true;
}

}  // namespace emu
