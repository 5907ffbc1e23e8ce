// The device tree of a hardware description: ids, parents, device paths and implicit controllers.
#include <cstring>
#include <set>

#include "emulator/devices_internal.h"
#include "emulator/boot_state.h"
#include "platform/device_path.h"

namespace emu {

namespace {

// Turns a hardware description into a flat list of tree nodes, where a parent comes before its
// children and is named by its index, and rejects a description that contradicts itself.
// TreeBuilder adds PCI functions first, then disks with their partitions, networks and firmware
// volumes, and finally checks references by id against what it collected. Every node passes
// through Add, which derives the full device path from the parent's. BuildDeviceTree returns the
// list or the first error, and Validate runs the same build for the error text alone.
std::vector<uint8_t> Join(const std::vector<uint8_t> &Prefix, const std::vector<uint8_t> &Node) {
  // Prefix must finish with an end node. It is cut off and a new one is appended after Node; left
  // in the middle, it would end the path at the parent.
  std::vector<uint8_t> P(Prefix.begin(), Prefix.end() - END_DEVICE_PATH_LENGTH);
  P.insert(P.end(), Node.begin(), Node.end());
  std::vector<uint8_t> E = paths::End();
  P.insert(P.end(), E.begin(), E.end());
  return P;
}

// Single-use state of one build. BuildDeviceTree fills it by position, so the order of the members
// matters.
struct TreeBuilder {
  const HardwareDescription &D;
  std::vector<TreeNode> &Out;
  std::string &Error;
  // Maps an id to its index in Out. Nodes of all kinds share this map, so ids are unique across
  // the tree, and the indexes stay valid because nodes are only appended.
  std::map<std::string, int> ById;
  std::map<uint32_t, int> Roots;

  // Appends a node, or sets Error and leaves the list unchanged. Index may be null when the caller
  // has no children to attach.
  bool Add(TreeNode N, int *Index) {
    if (N.Id.empty()) {
      Error = "a device without an id";
      return false;
    }
    if (ById.count(N.Id)) {
      Error = "id \"" + N.Id + "\" used twice";
      return false;
    }
    // A parent has to be in Out already, because its finished path is the prefix. A negative
    // parent marks a top-level node, whose path is its own node and an end node.
    if (N.Parent >= 0) {
      N.Path = Join(Out[N.Parent].Path, N.OwnNode);
    } else {
      N.Path = N.OwnNode;
      std::vector<uint8_t> E = paths::End();
      N.Path.insert(N.Path.end(), E.begin(), E.end());
    }
    // The size before the append is the new node's index. It is recorded here because N is moved
    // away below.
    ById[N.Id] = static_cast<int>(Out.size());
    if (Index != nullptr) *Index = static_cast<int>(Out.size());
    Out.push_back(std::move(N));
    return true;
  }

  // Returns the root bridge for a UID and creates it on first use, so functions with the same UID
  // share one. Its id takes part in the uniqueness check: a device named "root0" clashes with the
  // bridge of UID 0.
  int Root(uint32_t Uid) {
    auto It = Roots.find(Uid);
    if (It != Roots.end()) return It->second;
    TreeNode N;
    N.Id = "root" + std::to_string(Uid);
    N.Kind = NodeKind::RootBridge;
    N.OwnNode = paths::PciRoot(Uid);
    int I = -1;
    if (!Add(N, &I)) return -1;
    Roots[Uid] = I;
    return I;
  }

  // DescIndex is the position in D.Pci, or -1 for an implicit controller that has no description
  // entry.
  bool AddPci(const PciFunctionDesc &P, int DescIndex) {
    // Implicit controllers are in Out too, so this also catches one that would land on the place
    // of a described function.
    for (const TreeNode &T : Out)
      if (T.Kind == NodeKind::Pci && T.PciFn.RootUid == P.RootUid && T.PciFn.Bus == P.Bus &&
          T.PciFn.Device == P.Device && T.PciFn.Function == P.Function) {
        Error = "PCI function \"" + P.Id + "\" at the same location as \"" + T.Id + "\"";
        return false;
      }
    // PCI has 5 bits for the device and 3 for the function.
    if (P.Device > 31 || P.Function > 7) {
      Error = "PCI function \"" + P.Id + "\": device above 31 or function above 7";
      return false;
    }
    // Runs after the checks, so a rejected function does not leave a new root bridge behind.
    int R = Root(P.RootUid);
    if (R < 0) return false;
    TreeNode N;
    N.Id = P.Id;
    N.Kind = NodeKind::Pci;
    N.Parent = R;
    N.OwnNode = paths::Pci(P.Device, P.Function);
    N.OnConnect = P.ConnectToAppear;
    N.Deferred = P.Deferred;
    N.Desc = DescIndex;
    N.PciFn = P;
    return Add(N, nullptr);
  }

  // The controller a disk or NIC hangs off: a described PCI function or an implicit one.
  int Controller(const std::string &Named, const PciFunctionDesc &Implicit, const std::string &Who) {
    // A named controller must be a PCI node that exists by now; this is why Build adds the
    // described functions before anything else.
    if (!Named.empty()) {
      auto It = ById.find(Named);
      if (It == ById.end() || Out[It->second].Kind != NodeKind::Pci) {
        Error = Who + ": controller \"" + Named + "\" is not a described PCI function";
        return -1;
      }
      return It->second;
    }
    // The first device that needs an implicit controller creates it and later ones find it by id,
    // so two SATA disks without a named controller both hang off ahci0.
    auto It = ById.find(Implicit.Id);
    if (It != ById.end()) return It->second;
    if (!AddPci(Implicit, -1)) return -1;
    return ById[Implicit.Id];
  }

  bool Build() {
    for (size_t i = 0; i < D.Pci.size(); ++i)
      if (!AddPci(D.Pci[i], static_cast<int>(i))) return false;

    for (size_t i = 0; i < D.Disks.size(); ++i) {
      const DiskDesc &Disk = D.Disks[i];
      const std::string Who = "disk \"" + Disk.Id + "\"";
      // Add would find the duplicate as well, but only after a controller may have been created
      // and the layout computed; here the id error is reported first.
      if (ById.count(Disk.Id)) {
        Error = "id \"" + Disk.Id + "\" used twice";
        return false;
      }
      PciFunctionDesc Implicit;
      std::vector<uint8_t> Own;
      // The bus decides both the fallback controller and the disk's own path node.
      switch (Disk.Bus) {
        case DiskBus::Sata:
          Implicit = {"ahci0", 0, 0, 0x1F, 0x2, 0x5A51, 0x0A01, 0x01, 0x06, 0x01};
          Own = paths::Sata(Disk.Port);
          break;
        case DiskBus::Nvme:
          Implicit = {"nvme0", 0, 0, 0x1D, 0x0, 0x5A51, 0x0A02, 0x01, 0x08, 0x02};
          Own = paths::Nvme(Disk.NamespaceId, Disk.Eui);
          break;
        case DiskBus::Usb:
          Implicit = {"xhci0", 0, 0, 0x14, 0x0, 0x5A51, 0x0A03, 0x0C, 0x03, 0x30};
          Own = paths::Usb(Disk.Usb.Port, Disk.Usb.InterfaceNumber);
          break;
      }
      int C = Controller(Disk.Controller, Implicit, Who);
      if (C < 0) return false;
      // Equal path nodes under one controller would give two disks the same device path, even with
      // different ids.
      for (const TreeNode &T : Out)
        if (T.Kind == NodeKind::Disk && T.Parent == C && T.OwnNode == Own) {
          Error = Who + ": same port / namespace as \"" + T.Id + "\"";
          return false;
        }
      DiskLayout L;
      std::string Why;
      // Only a USB device can lack media. In that case no layout is computed, and the check after
      // it makes sure there are no partitions that would index the empty layout.
      const bool HasMedia = Disk.Bus != DiskBus::Usb || Disk.MassStorage;
      if (HasMedia && !LayoutDisk(Disk, &L, &Why)) {
        Error = Who + ": " + Why;
        return false;
      }
      if (!HasMedia && (!Disk.Partitions.empty() || Disk.FileSystem)) {
        Error = Who + ": a USB device without mass storage cannot hold partitions or files";
        return false;
      }
      TreeNode N;
      N.Id = Disk.Id;
      N.Kind = NodeKind::Disk;
      N.Parent = C;
      N.OwnNode = Own;
      N.OnConnect = Disk.ConnectToAppear;
      N.Deferred = Disk.Deferred;
      N.Desc = static_cast<int>(i);
      int DiskIndex = -1;
      if (!Add(N, &DiskIndex)) return false;
      for (size_t p = 0; p < Disk.Partitions.size(); ++p) {
        const PartitionDesc &Part = Disk.Partitions[p];
        uint8_t Signature[16] = {};
        uint8_t Format, SigType;
        // A GPT partition is identified by its own 16-byte GUID. An MBR partition carries the
        // disk's 4-byte signature, and the other 12 bytes stay zero.
        if (Disk.Scheme == PartitionScheme::Gpt) {
          EFI_GUID G = EffectivePartitionGuid(Disk, p);
          std::memcpy(Signature, &G, 16);
          // Values of the UEFI hard drive path node: format 2 is GPT and 1 is MBR; signature type
          // 2 is a GUID and 1 a 32-bit signature.
          Format = 2;
          SigType = 2;
        } else {
          uint32_t S = EffectiveMbrSignature(Disk);
          std::memcpy(Signature, &S, 4);
          Format = 1;
          SigType = 1;
        }
        TreeNode PN;
        // Numbering starts at 1, so the first unnamed partition of "disk0" becomes "disk0.1".
        PN.Id = Part.Id.empty() ? Disk.Id + "." + std::to_string(p + 1) : Part.Id;
        PN.Kind = NodeKind::Partition;
        PN.Parent = DiskIndex;
        // L.Partitions runs parallel to Disk.Partitions, so the same index p serves both.
        PN.OwnNode = paths::HardDrive(static_cast<uint32_t>(p + 1), L.Partitions[p].first, L.Partitions[p].second,
                                      Signature, Format, SigType);
        PN.OnConnect = Disk.ConnectToAppear;
        PN.Desc = static_cast<int>(i);
        PN.Part = static_cast<int>(p);
        if (!Add(PN, nullptr)) return false;
      }
    }

    for (size_t i = 0; i < D.Networks.size(); ++i) {
      const NetworkDesc &Nic = D.Networks[i];
      const std::string Who = "network \"" + Nic.Id + "\"";
      if (!Nic.Ipv4 && !Nic.Ipv6) {
        Error = Who + ": neither IPv4 nor IPv6";
        return false;
      }
      // The function number cycles through 0 to 7, the range AddPci accepts, so neighbouring
      // networks get different functions of one device.
      PciFunctionDesc Implicit = {Nic.Id + ".pci", 0, 0, 0x1C, static_cast<uint8_t>(i % 8), 0x5A51, 0x0B01,
                                  0x02, 0x00, 0x00};
      int C = Controller(Nic.Controller, Implicit, Who);
      if (C < 0) return false;
      TreeNode Mac;
      Mac.Id = Nic.Id + ".mac";
      Mac.Kind = NodeKind::Mac;
      Mac.Parent = C;
      Mac.OwnNode = paths::Mac(Nic.Mac, Nic.IfType);
      Mac.OnConnect = Nic.ConnectToAppear;
      Mac.Deferred = Nic.Deferred;
      Mac.Desc = static_cast<int>(i);
      int MacIndex = -1;
      if (!Add(Mac, &MacIndex)) return false;
      // Stays -1 for an address family the network lacks, and the HTTP loop skips it.
      int IpIndexes[2] = {-1, -1};
      // 0 stands for IPv4 and 1 for IPv6, here and in the next loop.
      for (int V6 = 0; V6 < 2; ++V6) {
        if (V6 ? !Nic.Ipv6 : !Nic.Ipv4) continue;
        TreeNode Ip;
        Ip.Id = Nic.Id + (V6 ? ".ipv6" : ".ipv4");
        Ip.Kind = NodeKind::Ip;
        Ip.Parent = MacIndex;
        Ip.OwnNode = V6 ? paths::Ipv6() : paths::Ipv4();
        Ip.IsIpv6 = V6 != 0;
        Ip.Desc = static_cast<int>(i);
        int IpIndex = -1;
        if (!Add(Ip, &IpIndex)) return false;
        IpIndexes[V6] = IpIndex;
      }
      // A separate loop puts both address nodes ahead of the HTTP nodes: with everything enabled
      // the order is mac, ipv4, ipv6, http4, http6. Each HTTP node is a child of its address node.
      for (int V6 = 0; V6 < 2 && Nic.Http; ++V6) {
        if (IpIndexes[V6] < 0) continue;
        TreeNode Http;
        Http.Id = Nic.Id + (V6 ? ".http6" : ".http4");
        Http.Kind = NodeKind::Ip;
        Http.Parent = IpIndexes[V6];
        Http.OwnNode = paths::Uri();
        Http.IsIpv6 = V6 != 0;
        Http.Desc = static_cast<int>(i);
        if (!Add(Http, nullptr)) return false;
      }
    }

    std::set<std::string> FvNames;
    bool DriverVolume = false;
    for (size_t i = 0; i < D.FirmwareVolumes.size(); ++i) {
      const FirmwareVolumeDesc &F = D.FirmwareVolumes[i];
      if (F.DriverVolume) {
        // The driver volume has a fixed GUID in its path, so a second one would get the same
        // device path.
        if (DriverVolume) {
          Error = "firmware volume \"" + F.Id + "\": a second driver volume";
          return false;
        }
        DriverVolume = true;
      }
      TreeNode N;
      N.Id = F.Id;
      N.Kind = NodeKind::Fv;
      // The driver volume is not deferred even if its description asks for it.
      N.Deferred = F.Deferred && !F.DriverVolume;
      N.Desc = static_cast<int>(i);
      if (F.DriverVolume) {
        N.OwnNode = paths::FvVolume(gEmulatedFirmwareVolumeGuid);
      } else if (F.MemoryMapped) {
        if (F.Size == 0) {
          Error = "firmware volume \"" + F.Id + "\": memory-mapped volume of size 0";
          return false;
        }
        // The end address is inclusive: base 0x1000 with size 0x1000 ends at 0x1FFF. Size 0 would
        // end before the base, hence the check above.
        N.OwnNode = paths::MemoryMapped(EfiMemoryMappedIO, F.Base, F.Base + F.Size - 1);
      } else {
        // A volume without a name gets a GUID derived from its id.
        N.OwnNode = paths::FvVolume(IsZeroGuid(F.Name) ? DerivedGuid("fv:" + F.Id) : F.Name);
      }
      std::set<std::string> Files;
      // A file is looked up by its name GUID, so a name may occur once per volume; insert reports
      // a repeat through its second result.
      for (const FvFile &File : F.Files)
        if (!Files.insert(GuidToString(File.Name)).second) {
          Error = "firmware volume \"" + F.Id + "\": file " + GuidToString(File.Name) + " named twice";
          return false;
        }
      if (!Add(N, nullptr)) return false;
    }

    for (int Pass = 0; Pass < 2; ++Pass) {
      const auto &List = Pass == 0 ? D.Inventory.Uefi : D.Inventory.Legacy;
      // An entry without a device is allowed. A network has no node under its bare id, so "nic0"
      // is accepted through "nic0.ipv4" or "nic0.ipv6", one of which exists for each network.
      for (size_t i = 0; i < List.size(); ++i)
        if (!List[i].Device.empty() && !ById.count(List[i].Device) && !ById.count(List[i].Device + ".ipv4") &&
            !ById.count(List[i].Device + ".ipv6")) {
          Error = std::string("inventory ") + (Pass == 0 ? "uefi" : "legacy") + "[" + std::to_string(i) +
                  "]: no device with id \"" + List[i].Device + "\"";
          return false;
        }
    }
    for (size_t i = 0; i < D.FilterExcludes.size(); ++i) {
      const std::string &Id = D.FilterExcludes[i];
      // Same lookup as for the inventory, except that an empty entry is not skipped.
      if (!ById.count(Id) && !ById.count(Id + ".ipv4") && !ById.count(Id + ".ipv6")) {
        Error = "boot_device_filter.exclude[" + std::to_string(i) + "]: no device with id \"" + Id + "\"";
        return false;
      }
    }
    return true;
  }
};

}  // namespace

bool BuildDeviceTree(const HardwareDescription &D, std::vector<TreeNode> *Out, std::string *Error) {
  Out->clear();
  std::string E;
  // The builder writes straight into the caller's list, while the error goes to a local string;
  // Error is therefore touched only on failure.
  TreeBuilder B{D, *Out, E, {}, {}};
  if (!B.Build()) {
    *Error = E;
    // Drops the nodes added before the error, so a failed build leaves an empty list rather than a
    // partial tree.
    Out->clear();
    return false;
  }
  return true;
}

// An empty result means the description is valid; the tree itself is thrown away.
std::string HardwareDescription::Validate() const {
  std::vector<TreeNode> T;
  std::string E;
  if (!BuildDeviceTree(*this, &T, &E)) return E;
  return {};
}

}  // namespace emu
