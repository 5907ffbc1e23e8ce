// Sequencer's boot-order pages in setup on the default machine: the entry registers its two
// questions, a full pass arms the page builds, and a person in setup (the emulator's browser)
// sees both lists, toggles entries through the question callbacks and reorders the UEFI list; the
// saved order is applied by the next full boot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootmanager/platform_variables.h"
#include "bootorder/setup_pages.h"
#include "emulator/boot_moments.h"
#include "emulator/form_browser.h"
#include "emulator/hii_strings.h"
#include "interfaces/platform_services.h"
#include "emulator/machine_file.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "tests/support/setup_host_standin.h"

namespace {

class SetupPagesScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    ASSERT_TRUE(emu::LoadMachineFile(ZQ_SOURCE_DIR "/machines/default.json", &D, &Error)) << Error;
    emu::ApplyMachineDescription(D, M);
    M.SetDeferVariableArch(true);
  }

  // One boot with Sequencer alone and the setup stand-ins; Setup runs at the end of the boot.
  emu::BootRecord Boot(const std::function<void()> &Setup = {}) {
    M.BeginBoot();
    InitializeLibrary(M.NewImageHandle("observer"), M.SystemTable());
    TestQuestionRegistry Registry;
    SetupHostStandIn Host;
    emu::RunBootMoments(M, emu::kDefaultBootMoments, true, [&] {
      Registry.Install();
      Host.Install();
      EXPECT_EQ(M.StartDriverObject("Sequencer", std::string(ZQ_DRIVER_DIR) + "/libSequencer.so"), EFI_SUCCESS);
    });
    // Registry is local to this call, so the count is copied to a member that the Setup lambda can
    // check.
    Registered = Registry.Registered().size();
    if (Setup) Setup();
    emu::BootRecord R = M.EndBoot();
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(R.Faults.empty()) << R.Faults.front();
    return R;
  }

  // Reads the stored variable, not the browser's pending copy. A missing variable, or one of
  // another size, gives an all-zero list.
  BOOT_ORDER_LIST List(const std::u16string &Name) {
    BOOT_ORDER_LIST L = {};
    const emu::StoredVariable *V = M.Variables().Find(Name, gVendorVariableGuid);
    if (V != nullptr && V->Data.size() == sizeof(L)) std::memcpy(&L, V->Data.data(), sizeof(L));
    return L;
  }
  std::vector<uint16_t> BootOrder() {
    std::vector<uint16_t> Out;
    const emu::StoredVariable *V = M.Variables().Find(u"BootOrder", gEfiGlobalVariableGuid);
    // Joins little-endian byte pairs: 02 00 01 00 becomes {2, 1}. The condition tests V before its
    // data is touched, and an odd last byte is dropped.
    for (size_t i = 0; V != nullptr && i + 1 < V->Data.size(); i += 2) Out.push_back(V->Data[i] | V->Data[i + 1] << 8);
    return Out;
  }
  // The result points into the browser's open form and is not owned by the caller; it is null when
  // no form is open or no question has this id.
  const emu::IfrStatement *Question(EFI_QUESTION_ID Id) {
    const emu::IfrForm *F = M.Browser().OpenForm();
    if (F == nullptr) return nullptr;
    for (const emu::IfrStatement &S : F->Statements)
      if (S.IsQuestion && S.QuestionId == Id) return &S;
    return nullptr;
  }
  // The option texts of an ordered list in its current order.
  std::vector<std::string> Entries(EFI_QUESTION_ID Id) {
    std::vector<std::string> Out;
    const emu::IfrStatement *Q = Question(Id);
    if (Q == nullptr) return Out;
    const emu::IfrFormSet *Set = M.Browser().OpenFormSet();
    // The outer loop sets the order, the inner one finds the text for each value. A value without
    // a matching option adds nothing, which a comparison with the list's entry count then shows.
    for (uint64_t V : M.Browser().ListOf(*Q))
      for (const emu::IfrOption &O : Q->Options)
        if (O.Value == V) Out.push_back(M.Browser().Text(Set->Handle, O.Text, "en-US"));
    return Out;
  }

  // The text of the UEFI entry whose text starts with Prefix, and its 1-based entry number (the
  // value a toggle names); 0 when there is none.
  std::pair<std::string, uint16_t> UefiEntry(const std::string &Prefix) {
    const emu::IfrStatement *Q = Question(SETUP_QUESTION_UEFI_BOOT_ORDER);
    const std::vector<uint8_t> *Pending = M.Browser().Pending(u"ZQ_UefiBootOrder");
    if (Q == nullptr || Pending == nullptr) return {"", 0};
    const emu::IfrFormSet *Set = M.Browser().OpenFormSet();
    for (const emu::IfrOption &O : Q->Options) {
      const std::string Text = M.Browser().Text(Set->Handle, O.Text, "en-US");
      if (Text.rfind(Prefix, 0) != 0) continue;
      // Pending is the raw byte image of a BOOT_ORDER_LIST, with one byte per Sequence slot. The
      // number returned is the slot that holds the option's value, plus one: with Sequence 1, 2, 3
      // value 2 gives 2, but with 2, 1, 3 it gives 1.
      for (size_t i = 0; i < BOOT_ORDER_LIST_MAX; ++i)
        if ((*Pending)[offsetof(BOOT_ORDER_LIST, Sequence) + i] == O.Value) return {Text, static_cast<uint16_t>(i + 1)};
    }
    return {"", 0};
  }

  emu::MachineDescription D;
  emu::Machine M;
  size_t Registered = 0;
};

TEST_F(SetupPagesScenario, BootOptionsFormShowsBothListsAndTheBrowserActsOnThem) {
  Boot([&] {
    EXPECT_EQ(Registered, 2u) << "0x3106 and 0x3107";
    // A failing ASSERT leaves only this lambda, so Boot still goes on to EndBoot.
    ASSERT_EQ(M.Browser().Open("Advanced", 2), EFI_SUCCESS);
    const std::vector<std::string> Uefi = Entries(SETUP_QUESTION_UEFI_BOOT_ORDER);
    const BOOT_ORDER_LIST Before = List(u"ZQ_UefiBootOrder");
    ASSERT_EQ(Uefi.size(), Before.EntryCount()) << M.Browser().RenderForm("en-US");
    const std::string Form = M.Browser().RenderForm("en-US");
    EXPECT_NE(Form.find("(0x3107)"), std::string::npos) << Form;
    EXPECT_NE(Form.find("(0x3106)"), std::string::npos) << "the CSM's legacy list: " << Form;

    // Toggle the second disk through the callback path: pending copy flipped, text refreshed.
    const auto [Text, Entry] = UefiEntry("ZQ HDD 1000");
    ASSERT_NE(Entry, 0) << Form;
    EXPECT_EQ(Text.find("(Disabled)"), std::string::npos);
    EXPECT_EQ(M.Browser().Toggle(SETUP_QUESTION_UEFI_BOOT_ORDER, Entry), EFI_SUCCESS);
    const std::vector<uint8_t> *Pending = M.Browser().Pending(u"ZQ_UefiBootOrder");
    ASSERT_NE(Pending, nullptr);
    // Entry counts from 1 and the Enabled bytes from 0, hence the minus one: entry 2 is checked at
    // Enabled + 1.
    EXPECT_EQ((*Pending)[offsetof(BOOT_ORDER_LIST, Enabled) + Entry - 1], 0);
    EXPECT_EQ(UefiEntry("ZQ HDD 1000").first, Text + "  (Disabled)");
    EXPECT_EQ(List(u"ZQ_UefiBootOrder").Enabled[Entry - 1], 1) << "nothing stored before save";
    // Out of range and foreign values are refused by the handler, nothing changes.
    EXPECT_EQ(M.Browser().Toggle(SETUP_QUESTION_UEFI_BOOT_ORDER, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(M.Browser().Toggle(SETUP_QUESTION_UEFI_BOOT_ORDER, 26), EFI_INVALID_PARAMETER);
    EXPECT_EQ(M.Browser().Discard(), EFI_SUCCESS);
    // The pending copy is looked up again instead of using the pointer taken before the discard.
    EXPECT_EQ((*M.Browser().Pending(u"ZQ_UefiBootOrder"))[offsetof(BOOT_ORDER_LIST, Enabled) + Entry - 1], 1);
  });
}

TEST_F(SetupPagesScenario, UsbEntryCannotBeToggledWhileUsbBootIsOff) {
  // ZQ_BootOptions byte 5 (USB boot) 0.
  M.Variables().Put(u"ZQ_BootOptions", gVendorVariableGuid, 7, {0x01, 0x00, 0x01, 0x00, 0x01, 0x00});
  // The option variable is put in place before this call, so the driver already finds USB boot off
  // when it starts.
  Boot([&] {
    ASSERT_EQ(M.Browser().Open("Advanced", 2), EFI_SUCCESS);
    const auto [Text, Entry] = UefiEntry("Flash Stick");
    ASSERT_NE(Entry, 0) << M.Browser().RenderForm("en-US");
    EXPECT_NE(Text.find("  (Disabled)"), std::string::npos) << "a USB entry whose class is off shows as disabled";
    EXPECT_EQ(M.Browser().Toggle(SETUP_QUESTION_UEFI_BOOT_ORDER, Entry), EFI_UNSUPPORTED);
    // The flag is still 1 although the text says disabled: the mark comes from the switched-off
    // class, and the refused toggle must not change the entry's own setting.
    EXPECT_EQ((*M.Browser().Pending(u"ZQ_UefiBootOrder"))[offsetof(BOOT_ORDER_LIST, Enabled) + Entry - 1], 1);
    // A second entry of the same question shows that the refusal depends on the device, not on the
    // question.
    const uint16_t Disk = UefiEntry("ZQ HDD 1000").second;
    ASSERT_NE(Disk, 0);
    EXPECT_EQ(M.Browser().Toggle(SETUP_QUESTION_UEFI_BOOT_ORDER, Disk), EFI_SUCCESS) << "the SATA disk toggles";
  });
}

TEST_F(SetupPagesScenario, ReorderSavedInSetupIsAppliedToBootOrderByTheNextFullBoot) {
  std::vector<uint8_t> SequenceBefore;
  Boot([&] {
    ASSERT_EQ(M.Browser().Open("Advanced", 2), EFI_SUCCESS);
    const std::vector<std::string> Before = Entries(SETUP_QUESTION_UEFI_BOOT_ORDER);
    ASSERT_GE(Before.size(), 2u);
    std::vector<int> Order;
    Order.push_back(2);
    Order.push_back(1);
    // Swaps the first two and keeps the rest: four entries give 2, 1, 3, 4.
    for (size_t i = 3; i <= Before.size(); ++i) Order.push_back(static_cast<int>(i));
    EXPECT_EQ(M.Browser().Reorder(SETUP_QUESTION_UEFI_BOOT_ORDER, {1}), EFI_INVALID_PARAMETER) << "not every entry";
    // The length is right here but entry 1 is repeated, so this covers duplicates where the call
    // before covers missing entries.
    EXPECT_EQ(M.Browser().Reorder(SETUP_QUESTION_UEFI_BOOT_ORDER, std::vector<int>(Before.size(), 1)),
              EFI_INVALID_PARAMETER);
    ASSERT_EQ(M.Browser().Reorder(SETUP_QUESTION_UEFI_BOOT_ORDER, Order), EFI_SUCCESS);
    EXPECT_EQ(Entries(SETUP_QUESTION_UEFI_BOOT_ORDER)[0], Before[1]);
    std::vector<std::string> Written;
    EXPECT_EQ(M.Browser().Save(&Written), EFI_SUCCESS);
    // Only the store that changed may be written; the legacy list on the same form stays out.
    EXPECT_EQ(Written, (std::vector<std::string>{"ZQ_UefiBootOrder"}));
  });
  const BOOT_ORDER_LIST Saved = List(u"ZQ_UefiBootOrder");
  EXPECT_EQ(Saved.Sequence[0], 2);
  EXPECT_EQ(Saved.Sequence[1], 1);
  // Taken before the next boot rearranges the list. EntryAt follows the stored entries, not
  // Sequence: after the save Sequence starts 2, 1, yet First is still the old first entry.
  const uint16_t First = Saved.EntryAt(0), Second = Saved.EntryAt(1);

  Boot();  // the pending reordering demands a full boot, whose reconciliation applies it
  const std::vector<uint16_t> Order = BootOrder();
  ASSERT_GE(Order.size(), 2u);
  EXPECT_EQ(Order[0], Second);
  EXPECT_EQ(Order[1], First);
  // The entries themselves have moved, so slot 0 now holds the former second one.
  EXPECT_EQ(List(u"ZQ_UefiBootOrder").EntryAt(0), Second);
}

TEST_F(SetupPagesScenario, LongDeviceNameIsCutWithDotsSoThatTheMarkShows) {
  Boot([&] {
    // Give the second disk a 70-character name and mark it disabled: 66 characters, the last
    // three dots, then "  (Disabled)": 78 in all.
    const std::u16string Long(70, u'N');
    bool Renamed = false;
    auto *Services = LocateProtocolInterface<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
    ASSERT_NE(Services, nullptr);
    // The list is circular and UefiDeviceList is its head, not a device, so the walk ends on
    // returning to it.
    for (LIST_ENTRY *E = Services->UefiDeviceList->ForwardLink; E != Services->UefiDeviceList; E = E->ForwardLink) {
      // This cast relies on the list link being at the very start of BOOT_DEVICE.
      const BOOT_DEVICE *Device = reinterpret_cast<const BOOT_DEVICE *>(E);
      const std::u16string *Name = M.Hii().Find(Device->HiiHandle, Device->NameId, "en-US");
      if (Name != nullptr && *Name == u"ZQ HDD 1000") {
        // Reuses the device's own string id, so the new name replaces the old one. It happens
        // before the form is opened below.
        M.Hii().AddString(Device->HiiHandle, Device->NameId, "en-US", Long);
        Renamed = true;
      }
    }
    ASSERT_TRUE(Renamed);
    ASSERT_EQ(M.Browser().Open("Advanced", 2), EFI_SUCCESS);
    const uint16_t Entry = UefiEntry("NNNN").second;
    ASSERT_NE(Entry, 0) << M.Browser().RenderForm("en-US");
    ASSERT_EQ(M.Browser().Toggle(SETUP_QUESTION_UEFI_BOOT_ORDER, Entry), EFI_SUCCESS);
    // 63 letters and 3 dots make the 66 that are kept; two spaces and the ten characters of
    // "(Disabled)" add 12, giving 78.
    const std::string Expected = std::string(63, 'N') + "..." + "  (Disabled)";
    EXPECT_EQ(UefiEntry("NNNN").first, Expected);
    EXPECT_EQ(Expected.size(), 78u);
  });
}

// Does not use Boot, because the failure has to be set on the registry before the driver starts
// and Boot creates its own.
TEST_F(SetupPagesScenario, FailedRegistrationSkipsTheUefiQuestionAndThePlatformCall) {
  M.BeginBoot();
  InitializeLibrary(M.NewImageHandle("observer"), M.SystemTable());
  TestQuestionRegistry Registry;
  Registry.FailRegistrationOf(SETUP_QUESTION_LEGACY_BOOT_ORDER);
  emu::RunBootMoments(M, emu::kDefaultBootMoments, true, [&] {
    Registry.Install();
    // A refused registration is not fatal: the driver's entry still reports success.
    EXPECT_EQ(M.StartDriverObject("Sequencer", std::string(ZQ_DRIVER_DIR) + "/libSequencer.so"), EFI_SUCCESS);
  });
  EXPECT_TRUE(Registry.Registered().empty()) << "0x3107 is registered only after 0x3106 succeeded";
  M.EndBoot();
}

}  // namespace
