// The vendor boot policy: the gate of the two list modes, entries disabled in setup, the USB and
// removable-media rules with their network exceptions, and blocked options.
#include "tests/bootmanager/boot_option_fixture.h"

#include "bootmanager/boot_policy.h"

namespace {

class BootPolicyTest : public BootOptionTest {};

// The kinds name shapes of device path and optional data, not policy results; the switch below
// turns each into bytes.
enum class Kind { Disk, Bbs, BbsNetwork, BbsUsbIndex, Usb, UsbNetwork, Network };

// Most refusals have a neighbouring row that is permitted, which shows what the rule depends on.
// An application passes without lists and with UEFI mode off. A USB path follows the Usb switch
// even when its class is removable, and a network path is exempt from both media switches.
TEST_F(BootPolicyTest, RulesTable) {
  struct Case {
    const char *Name;
    Kind K;
    uint32_t Attributes;
    uint8_t Class;       // DeviceClass of the tag (1 removable, 2 fixed)
    bool Lists;          // the two lists and ZQ_BootOptions stored
    uint8_t UefiMode, LegacyMode;
    // 0 stands for an entry switched off in setup.
    uint8_t Enabled;     // the option's Enabled byte in its list (it is listed in both)
    uint8_t Removable, Usb;
    bool Blocked;        // TAG_BOOT_BLOCKED
    bool Expected;
  };
  constexpr uint32_t A = LOAD_OPTION_ACTIVE, App = LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP;
  const Case Cases[] = {
      {"fixed disk", Kind::Disk, A, 2, true, 1, 1, 1, 1, 1, false, true},
      {"no lists", Kind::Disk, A, 2, false, 1, 1, 1, 1, 1, false, false},
      {"application without lists", Kind::Disk, App, 2, false, 0, 0, 1, 0, 0, false, true},
      {"UEFI mode off", Kind::Disk, A, 2, true, 0, 1, 1, 1, 1, false, false},
      {"application with UEFI mode off", Kind::Disk, App, 2, true, 0, 1, 1, 1, 1, false, true},
      {"legacy option, legacy mode off", Kind::Bbs, A, 2, true, 1, 0, 1, 1, 1, false, false},
      {"legacy option, legacy mode on, UEFI off", Kind::Bbs, A, 2, true, 0, 1, 1, 1, 1, false, true},
      {"disabled in setup", Kind::Disk, A, 2, true, 1, 1, 0, 1, 1, false, false},
      {"legacy option disabled in setup", Kind::Bbs, A, 2, true, 1, 1, 0, 1, 1, false, false},
      {"USB with USB boot on", Kind::Usb, A, 1, true, 1, 1, 1, 0, 1, false, true},
      {"USB with USB boot off", Kind::Usb, A, 2, true, 1, 1, 1, 1, 0, false, false},
      {"USB network with USB boot off", Kind::UsbNetwork, A, 1, true, 1, 1, 1, 0, 0, false, true},
      {"legacy USB index with USB boot off", Kind::BbsUsbIndex, A, 2, true, 1, 1, 1, 1, 0, false, false},
      {"removable with removable boot off", Kind::Disk, A, 1, true, 1, 1, 1, 0, 1, false, false},
      {"removable with removable boot on", Kind::Disk, A, 1, true, 1, 1, 1, 1, 0, false, true},
      {"removable network option with removable boot off", Kind::Network, A, 1, true, 1, 1, 1, 0, 0, false, true},
      {"removable legacy network device", Kind::BbsNetwork, A, 1, true, 1, 1, 1, 0, 0, false, true},
      {"blocked", Kind::Disk, A, 2, true, 1, 1, 1, 1, 1, true, false},
  };
  // 23 data bytes and the 4-byte node header make 27, the full length of an IPv4 messaging node.
  const dpb::Bytes Ipv4 = dpb::Node(0x03, 0x0C, dpb::Bytes(23, 0));
  const dpb::Bytes Pci = dpb::Pci(0x1F, 2);
  auto BbsNode = [](uint16_t Type) {
    // The device type is a 16-bit field of which only the low byte is filled; two status bytes and
    // the string "D" with its terminator follow.
    return dpb::Node(0x05, 0x01, {static_cast<uint8_t>(Type), 0x00, 0x00, 0x00, 'D', 0});
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    dpb::Bytes Path;
    std::vector<uint8_t> Optional;
    switch (C.K) {
      case Kind::Disk: Path = LoaderPath(); break;
      case Kind::Bbs: Path = dpb::Path({BbsNode(2), Pci}); Optional = {1, 0}; break;
      case Kind::BbsNetwork: Path = dpb::Path({BbsNode(6), Pci}); Optional = {21, 0}; break;
      // The node is the same hard-disk type as for Bbs and the row's class is fixed, so only the
      // index 19 in the optional data can mark this option as USB.
      case Kind::BbsUsbIndex: Path = dpb::Path({BbsNode(2), Pci}); Optional = {19, 0}; break;
      case Kind::Usb: Path = dpb::Path({dpb::Pci(0x14, 0), dpb::Usb(1, 0)}); break;
      case Kind::UsbNetwork: Path = dpb::Path({dpb::Pci(0x14, 0), dpb::Usb(1, 0), Ipv4}); break;
      case Kind::Network: Path = dpb::Path({dpb::Pci(0x1C, 0), Ipv4}); break;
    }
    // SetUp and earlier rows have stored these variables, so the rows without lists need them
    // deleted. The module state is reset after that, so that nothing remembered from the old lists
    // is used.
    for (const char16_t *V : {u"ZQ_UefiBootOrder", u"ZQ_LegacyBootOrder", u"ZQ_BootOptions"}) DeleteVar(V);
    ResetLegacyModuleState();
    if (C.Lists) {
      PutLists({9}, {C.Enabled}, C.UefiMode, C.LegacyMode, C.Removable, C.Usb);
      // PutLists writes an empty legacy list, so it is replaced here with one that holds option 9
      // and the same Enabled byte; a legacy row can then be refused for being disabled.
      listbytes::List L;  // the legacy list holds the option too
      L.Count = 1;
      L.Entries = {9};
      L.Enabled = {C.Enabled};
      L.ModeEnabled = C.LegacyMode;
      WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes(L));
    }
    // The class sits above the low three bits: class 1 gives 8 and class 2 gives 16, to which a
    // blocked row adds its flag.
    const uint32_t Tag = (static_cast<uint32_t>(C.Class) << 3) | (C.Blocked ? TAG_BOOT_BLOCKED : 0);
    PutOption(9, u"Option", Path, Optional, Tag, C.Attributes);
    BOOT_LOAD_OPTION O = Load(9);
    // The policy is asked directly and nothing is booted, so the record is released here and not
    // through Boot. Comparing with FALSE turns the BOOLEAN into a bool that matches Expected.
    EXPECT_EQ(IsBootPermitted(&O) != FALSE, C.Expected);
    ReleaseLoadOption(&O);
  }
}

}  // namespace
