// The emulated machine: boots and resets, driver loading, images, hardware, status codes and the
// instruments (leaks, secrets, faults, trace).
#include <cstdio>
#include <cstring>
#include <string>

#include "bootmanager/cmos.h"
#include "emulator/hardware_protocol.h"
#include "platform/device_path.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Takes an emulated machine through boots, resets and halts and checks what it reports. The tests
// act as firmware code would, through gBS, gRT, gST and library calls, then look at the outcome
// from outside through M. Code that may reset or halt runs under StartDriver, StartDriverObject or
// RunGuarded, which turn an abandoned run into EFI_ABORTED or false. Reboot() ends the boot and
// returns its BootRecord, so live state such as StatusCodes() has to be read before it and the
// record after it.
class MachineTest : public EmulatorTest {};

// ---- Resets -------------------------------------------------------------------------

bool gAfterReset = false;

// The flag is set behind the ResetSystem call, so it stays false as long as the reset does not
// return here. If it did return, StartDriver would see EFI_SUCCESS instead of EFI_ABORTED.
EFI_STATUS EFIAPI ResettingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
  St->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  gAfterReset = true;
  return EFI_SUCCESS;
}

// Sets the same flag with no reset in front of it, so the flag tells whether StartDriver entered
// the driver at all.
EFI_STATUS EFIAPI QuietEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gAfterReset = true;
  return EFI_SUCCESS;
}

TEST_F(MachineTest, ResetSystemEndsTheDriverAndTheBoot) {
  // The flag is a global shared by both entries, so it is cleared before the first run.
  gAfterReset = false;
  EXPECT_EQ(M.StartDriver("Resetter", ResettingEntry), EFI_ABORTED);
  EXPECT_FALSE(gAfterReset) << "nothing after ResetSystem runs";
  EXPECT_TRUE(M.ResetRequested());
  EXPECT_EQ(M.LastResetType(), EfiResetWarm);
  EXPECT_EQ(M.StartDriver("Later", QuietEntry), EFI_ABORTED) << "a resetting machine starts nothing more";
  EXPECT_FALSE(gAfterReset);
  emu::BootRecord R = Reboot();
  EXPECT_TRUE(R.EndedByReset);
  EXPECT_EQ(R.ResetType, EfiResetWarm);
  EXPECT_FALSE(M.ResetRequested()) << "the next boot starts clean";
  // The same entry now succeeds, which shows that the earlier EFI_ABORTED came from the pending
  // reset and not from the entry.
  EXPECT_EQ(M.StartDriver("Later", QuietEntry), EFI_SUCCESS);
  EXPECT_TRUE(gAfterReset);
}

// Resets cold where ResettingEntry resets warm, so LastResetType() has to follow the argument to
// pass both tests.
VOID EFIAPI ResetFromNotify(EFI_EVENT, VOID *) { gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }

TEST_F(MachineTest, ResetUnwindsThroughDriverCode) {
  // InstallProtocolOnHandle is driver code (built without exceptions, with unwind tables); the
  // install signals a notify that resets, so the reset passes through its frame.
  static constexpr EFI_GUID G = {0x5E5E, 1, 2, {3}};
  EFI_EVENT E = nullptr;
  // The event must be registered before the install in the guarded block, because a registration
  // is signalled for later installs and not for earlier ones.
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResetFromNotify, nullptr, &E), EFI_SUCCESS);
  VOID *Reg = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&G, E, &Reg), EFI_SUCCESS);
  bool Continued = false;
  // RunGuarded returns false when the lambda does not reach its end. Continued is captured by
  // reference so that it can still be read once the lambda's own frame is gone.
  EXPECT_FALSE(M.RunGuarded([&] {
    EFI_HANDLE H = nullptr;
    InstallProtocolOnHandle(&H, G, nullptr);
    Continued = true;
  }));
  EXPECT_FALSE(Continued);
  EXPECT_TRUE(M.ResetRequested());
  EXPECT_EQ(M.LastResetType(), EfiResetCold);
}

TEST_F(MachineTest, CmosAndNonVolatileStatePersistAcrossAReset) {
  WriteCmosByte(CMOS_FAST_BOOT_FLAGS, CMOS_FAST_BOOT_ARMED);
  // The index goes to the index port first and the value to the data port second, since the data
  // port acts on the byte last selected. Bit 7 is not part of the index, so 0x80 | index selects
  // the same byte as the index alone.
  IoWrite8(CMOS_LOWER_INDEX_PORT, 0x80 | CMOS_PLATFORM_STATUS);  // NMI-mask bit set
  IoWrite8(CMOS_LOWER_DATA_PORT, 0x5A);
  EXPECT_EQ(M.CmosBanks().Lower[CMOS_PLATFORM_STATUS], 0x5A) << "the lower index is masked to 7 bits";
  EXPECT_EQ(SetVariable(u"Kept", gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {9}), EFI_SUCCESS);
  EXPECT_FALSE(M.RunGuarded([] { gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }));
  Reboot();
  // WriteCmosByte was given no bank, but the flag is read back from the upper one. The status byte
  // written through the lower ports comes from the lower bank.
  EXPECT_EQ(ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS), CMOS_FAST_BOOT_ARMED);
  EXPECT_EQ(ReadCmosByte(CmosLowerBank, CMOS_PLATFORM_STATUS), 0x5A);
  EXPECT_EQ(ReadVar(u"Kept"), (std::vector<uint8_t>{9}));
}

// ---- Hardware ---------------------------------------------------------------------------

TEST_F(MachineTest, PortsMsrsAndCpuId) {
  EXPECT_EQ(IoRead8(0x80), 0xFF) << "an unclaimed port reads as an empty bus";
  // Port 0x408 is modelled as a register that starts at 0, so it does not read as all ones like
  // port 0x80.
  EXPECT_EQ(IoRead32(0x408), 0u);
  // Port408() gives a reference to the register. It is first set from outside and read through the
  // port, then written through the port and read from outside.
  M.Port408() = 0xFF001234u;
  EXPECT_EQ(IoRead32(0x408), 0xFF001234u);
  IoWrite32(0x408, 0x00000042u);
  EXPECT_EQ(M.Port408(), 0x42u);
  uint32_t Last = 0;
  ASSERT_TRUE(M.LastPortWrite(0x408, &Last));
  EXPECT_EQ(Last, 0x42u);
  int Reads = 0;
  // The handler answers in place of the stored 0x42. Reads is raised before the comparison, so
  // reads 1 and 2 return 0xFF000000 and read 3 returns 0x10, like a port that becomes ready after
  // some polling.
  M.SetIoReadHandler(0x408, [&](uint16_t, int) { return ++Reads < 3 ? 0xFF000000u : 0x10u; });
  EXPECT_EQ(IoRead32(0x408), 0xFF000000u);
  EXPECT_EQ(IoRead32(0x408), 0xFF000000u);
  EXPECT_EQ(IoRead32(0x408), 0x10u);

  // The low 32 bits of this value are zero, so a read that lost the upper half would return 0 and
  // fail the comparison.
  M.SetMsr(0x8B, 0x1234'0000'0000ull);
  EXPECT_EQ(ReadMsr(0x8B), 0x1234'0000'0000ull);
  WriteMsr(0x8B, 0);
  EXPECT_EQ(M.Msr(0x8B), 0u);
  // The values after the leaf number are EAX, EBX, ECX and EDX in that order, which is why D comes
  // back as 3.
  M.SetCpuId(1, 0x000906EA, 1, 2, 3);
  UINT32 A = 0, B = 0, C = 0, D = 0;
  CpuId(1, &A, &B, &C, &D);
  EXPECT_EQ(A, 0x000906EAu);
  EXPECT_EQ(D, 3u);
  // Leaf 7 was not set. A still holds 0x000906EA from the call before, so reading 0 shows that the
  // output was overwritten and not left alone.
  CpuId(7, &A, &B, &C, &D);
  EXPECT_EQ(A, 0u);
}

TEST_F(MachineTest, HaltEndsTheBoot) {
  // The loop has no exit of its own, so the test ends only if CpuHalt leaves the lambda. A halt
  // count of 1 shows that the first call did.
  EXPECT_FALSE(M.RunGuarded([] {
    for (;;) CpuHalt();
  }));
  EXPECT_EQ(M.HaltCount(), 1u);
  emu::BootRecord R = Reboot();
  EXPECT_TRUE(R.EndedByHalt);
  EXPECT_FALSE(M.Halted());
}

// ---- Status codes -------------------------------------------------------------------------

TEST_F(MachineTest, StatusCodesAreRecordedWithTheirData) {
  auto *Sc = LocateProtocolInterface<EFI_STATUS_CODE_PROTOCOL>(gEfiStatusCodeRuntimeProtocolGuid);
  ASSERT_NE(Sc, nullptr);
  // The extra bytes lie directly behind the header. The header's Size field counts those 3 bytes
  // without the header, so the record's Data holds just 7, 8, 9.
  struct {
    EFI_STATUS_CODE_DATA Header;
    uint8_t Extra[3];
  } Data = {{sizeof(EFI_STATUS_CODE_DATA), 3, gVariableWriteFailureDataGuid}, {7, 8, 9}};
  EXPECT_EQ(Sc->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x03058002, 1, &gSequencerCallerId, &Data.Header),
            EFI_SUCCESS);
  EXPECT_EQ(Sc->ReportStatusCode(EFI_PROGRESS_CODE, 0x03058000, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(M.StatusCodes().size(), 2u);
  // R refers into the machine's own list, which the next boot empties, so it must not be used
  // after Reboot().
  const emu::StatusCodeRecord &R = M.StatusCodes()[0];
  EXPECT_EQ(R.Type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  EXPECT_EQ(R.Value, 0x03058002u);
  EXPECT_EQ(R.Instance, 1u);
  EXPECT_TRUE(R.HasCallerId && R.CallerId == gSequencerCallerId);
  EXPECT_TRUE(R.HasData && R.DataType == gVariableWriteFailureDataGuid);
  EXPECT_EQ(R.Data, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_FALSE(M.StatusCodes()[1].HasCallerId);
  EXPECT_FALSE(M.StatusCodes()[1].HasData);

  // A HeaderSize of 12 is smaller than the header structure, so the data behind it cannot be
  // located. The call fails and records a fault, yet the code itself is still listed, without
  // data.
  Data.Header.HeaderSize = 12;
  EXPECT_EQ(Sc->ReportStatusCode(EFI_ERROR_CODE, 1, 0, nullptr, &Data.Header), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(M.StatusCodes().back().HasData);
  EXPECT_EQ(M.Faults().size(), 1u);
  M.ClearFaults();

  emu::BootRecord Rec = Reboot();
  // Two well-formed reports and the one with the bad header make three.
  EXPECT_EQ(Rec.StatusCodes.size(), 3u);
  EXPECT_TRUE(M.StatusCodes().empty()) << "each boot starts with none";
}

TEST_F(MachineTest, PlatformProtocolsAndSystemTable) {
  EXPECT_TRUE(M.HasProtocol(gEfiVariableArchProtocolGuid));
  EXPECT_TRUE(M.HasProtocol(gEfiVariableWriteArchProtocolGuid));
  EXPECT_TRUE(M.HasProtocol(gEmulatedHardwareProtocolGuid));
  EXPECT_EQ(std::u16string(gST->FirmwareVendor), u"Emulated Platform");
  // A UEFI revision has the major version in the upper 16 bits and the minor version times ten in
  // the lower, so 2.7 is (2 << 16) | 70.
  EXPECT_EQ(gST->Hdr.Revision, (2u << 16) | 70u);
  EXPECT_EQ(gBS->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(gRT->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"Hello"));
  EXPECT_EQ(M.ConsoleOutput(), u"Hello");
  UINT32 Crc = 0;
  char Text[] = "123456789";
  // The digits 1 to 9 are the usual check input for CRC-32 and give 0xCBF43926. The length 9
  // leaves out the terminating zero, which would change the sum.
  ASSERT_EQ(gBS->CalculateCrc32(Text, 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, 0xCBF43926u);
}

TEST_F(MachineTest, InstalledSystemProtocolsAreNamedInTheRecord) {
  EFI_HANDLE H = nullptr;
  // The interface may be null, as the presence of the GUID on a handle is all the marker needs to
  // convey.
  ASSERT_EQ(InstallProtocolOnHandle(&H, gFullBootMarkerProtocolGuid, nullptr), EFI_SUCCESS);
  emu::BootRecord R = Reboot();
  // The list holds exactly one name, so protocols the platform itself provides at the start of a
  // boot are not in it.
  EXPECT_EQ(R.InstalledProtocols, (std::vector<std::string>{"FULL_BOOT_MARKER_PROTOCOL"}));
  EXPECT_FALSE(M.HasProtocol(gFullBootMarkerProtocolGuid)) << "protocols do not survive a boot";
}

// ---- Pool, leaks, secrets ------------------------------------------------------------------

TEST_F(MachineTest, LeaksAreCountedAtTheEndOfTheBoot) {
  // Kept is left unfreed on purpose, to be the one leaked block in the boot record.
  void *Kept = AllocatePool(16);
  void *Freed = AllocatePool(0);
  ASSERT_NE(Kept, nullptr);
  ASSERT_NE(Freed, nullptr) << "a zero-size block is still a block";
  EXPECT_EQ(M.LivePoolBlocks(), 2u);
  FreePool(Freed);
  EXPECT_EQ(M.LivePoolBlocks(), 1u);
  // EndBoot() and BeginBoot() are called separately here, so that the state between two boots can
  // be tested.
  emu::BootRecord R = M.EndBoot();
  EXPECT_EQ(R.LeakedPoolBlocks, 1u);
  VOID *P = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &P), EFI_NOT_READY) << "no services between boots";
  EXPECT_EQ(gRT->GetVariable(u"X", &gVendorVariableGuid, nullptr, &Size, nullptr), EFI_NOT_READY);
  M.BeginBoot();
  // The library is set up again with an image handle and system table of the new boot, since the
  // earlier ones belonged to the boot that ended.
  InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
  EXPECT_EQ(M.LivePoolBlocks(), 0u);
}

TEST_F(MachineTest, BadFreesAndInjectedExhaustion) {
  int NotPool = 0;
  // The address of a local variable was not handed out by the pool, so it must be refused and not
  // passed on as a real block.
  EXPECT_EQ(gBS->FreePool(&NotPool), EFI_INVALID_PARAMETER);
  void *P = AllocatePool(8);
  EXPECT_EQ(gBS->FreePool(P), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(P), EFI_INVALID_PARAMETER) << "double free";
  // The foreign pointer and the double free count as one fault each; the valid free between them
  // adds none.
  EXPECT_EQ(M.Faults().size(), 2u);
  M.ClearFaults();

  // One more allocation succeeds, then allocations fail until -1 lifts the limit. First stays
  // valid throughout and is freed afterwards.
  M.FailAllocationsAfter(1);
  void *First = AllocatePool(4);
  EXPECT_NE(First, nullptr);
  EXPECT_EQ(AllocatePool(4), nullptr);
  EXPECT_EQ(AllocatePool(4), nullptr);
  M.FailAllocationsAfter(-1);
  void *Again = AllocatePool(4);
  EXPECT_NE(Again, nullptr);
  FreePool(First);
  FreePool(Again);

  EFI_PHYSICAL_ADDRESS Addr = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Addr), EFI_SUCCESS);
  EXPECT_EQ(Addr % 4096, 0u);
  // Two pages are 2 * 4096 = 8192 bytes. Writing the whole range shows that real memory stands
  // behind the returned address.
  std::memset(reinterpret_cast<void *>(Addr), 1, 8192);
  // The refused call leaves the allocation whole, so freeing it with the right count of 2 still
  // works below.
  EXPECT_EQ(gBS->FreePages(Addr, 1), EFI_NOT_FOUND) << "the page count must match";
  M.ClearFaults();
  EXPECT_EQ(gBS->FreePages(Addr, 2), EFI_SUCCESS);
}

TEST_F(MachineTest, SecretsLeftInFreedPoolAreCounted) {
  const char Password[] = "hunter2!";
  // The array has nine bytes with its terminating zero; the watched secret is the eight characters
  // alone.
  M.WatchSecret(std::vector<uint8_t>(Password, Password + 8));
  char *Plain = static_cast<char *>(AllocatePool(32));
  // The copy starts at offset 5, so the scan of the freed block has to find the secret away from
  // the start.
  std::memcpy(Plain + 5, Password, 8);
  FreePool(Plain);
  EXPECT_EQ(M.SecretsSeenInFreedPool(), 1u);
  {
    // The inner scope destroys the buffer before the count is read. The count carries on from the
    // first block, so staying at 1 means that nothing was added.
    SecretBuffer Wiped;
    ASSERT_TRUE(Wiped.Allocate(32));
    std::memcpy(Wiped.Data(), Password, 8);
  }
  EXPECT_EQ(M.SecretsSeenInFreedPool(), 1u) << "a wiped buffer leaves nothing behind";
}

// ---- Images -------------------------------------------------------------------------------

int gImageRuns = 0;
// Finds its own load options through the loaded image protocol. A single character '1' selects the
// Exit() path; otherwise the entry returns normally. If Exit() came back, the image would end with
// EFI_SUCCESS and the EFI_ABORTED check would fail.
EFI_STATUS EFIAPI AppEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  ++gImageRuns;
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  St->BootServices->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li));
  if (Li != nullptr && Li->LoadOptionsSize == 1 && *static_cast<char *>(Li->LoadOptions) == '1')
    St->BootServices->Exit(Image, EFI_ABORTED, 0, nullptr);
  return EFI_SUCCESS;
}

TEST_F(MachineTest, HostImagesLoadStartAndExit) {
  gImageRuns = 0;
  M.RegisterImage({"App", AppEntry, {}, {}, EFI_SUCCESS});
  // The last field is the status LoadImage reports for the image, so this one is refused although
  // it shares its entry with "App".
  M.RegisterImage({"Blocked", AppEntry, {}, {}, EFI_SECURITY_VIOLATION});
  std::vector<uint8_t> File = emu::HostImageFileBytes("App");
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(gBS->LoadImage(TRUE, gImageHandle, nullptr, File.data(), File.size(), &Image), EFI_SUCCESS);
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gImageRuns, 1);
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_INVALID_PARAMETER) << "an image starts once";
  EXPECT_EQ(gBS->UnloadImage(Image), EFI_UNSUPPORTED) << "a started image without Unload stays";

  // Exit() ends the entry with its status.
  ASSERT_EQ(gBS->LoadImage(TRUE, gImageHandle, nullptr, File.data(), File.size(), &Image), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li)), EFI_SUCCESS);
  // LoadOptions points at this local, so it has to stay alive until StartImage is done.
  char One = '1';
  Li->LoadOptionsSize = 1;
  Li->LoadOptions = &One;
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(gImageRuns, 2);
  EXPECT_EQ(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li)),
            EFI_INVALID_PARAMETER)
      << "an image that fails is unloaded";

  std::vector<uint8_t> Blocked = emu::HostImageFileBytes("Blocked");
  // A security violation still yields an image handle. StartImage then refuses it, the run count
  // stays at 2, and the handle has to be unloaded by the caller.
  EXPECT_EQ(gBS->LoadImage(TRUE, gImageHandle, nullptr, Blocked.data(), Blocked.size(), &Image),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(gImageRuns, 2);

  const char Junk[] = "MZ junk";
  EXPECT_EQ(gBS->LoadImage(TRUE, gImageHandle, nullptr, const_cast<char *>(Junk), sizeof Junk, &Image),
            EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->LoadImage(TRUE, gImageHandle, nullptr, nullptr, 0, &Image), EFI_NOT_FOUND);
  // The file is good here; the call fails because the parent, the address of a local, is not an
  // image handle.
  EXPECT_EQ(gBS->LoadImage(TRUE, &One, nullptr, File.data(), File.size(), &Image), EFI_INVALID_PARAMETER);
}

TEST_F(MachineTest, DriverImagesComeFromTheFirmwareVolume) {
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li)),
            EFI_SUCCESS);
  EXPECT_EQ(Li->SystemTable, gST);
  EXPECT_EQ(Li->DeviceHandle, M.FirmwareVolumeHandle());
  ASSERT_NE(Li->FilePath, nullptr);
  EXPECT_EQ(Li->FilePath->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(Li->FilePath->SubType, MEDIA_PIWG_FW_FILE_DP);
  VOID *VolumePath = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Li->DeviceHandle, &gEfiDevicePathProtocolGuid, &VolumePath), EFI_SUCCESS);
}

// Must stay equal to the GUID in the probe driver. It names both the published counter and the
// namespace of the "ProbeReset" variable.
constexpr EFI_GUID kProbeGuid = {0x7A1D44C2, 0x19B0, 0x4E6A, {0x8C, 0x55, 0x02, 0x9B, 0xE4, 0x13, 0x6F, 0xD8}};

// Returns the current counter of each published probe, in handle order, or an empty vector when
// there is none. The interface is the address of the driver's own global, so the loaded object
// must still be in memory. The handle buffer comes from the pool and is freed here so that it does
// not count as a leak.
std::vector<UINT32> ProbeCounters() {
  std::vector<UINT32> R;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &kProbeGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) return R;
  for (UINTN i = 0; i < Count; ++i) {
    VOID *I = nullptr;
    if (gBS->HandleProtocol(Handles[i], &kProbeGuid, &I) == EFI_SUCCESS) R.push_back(*static_cast<UINT32 *>(I));
  }
  gBS->FreePool(Handles);
  return R;
}

TEST_F(MachineTest, EachDriverObjectLoadHasItsOwnGlobals) {
  ASSERT_EQ(M.StartDriverObject("Probe", ZQ_PROBE_DRIVER), EFI_SUCCESS);
  ASSERT_EQ(M.StartDriverObject("Probe", ZQ_PROBE_DRIVER), EFI_SUCCESS);
  // With shared globals, both handles would publish one counter that had reached 2, giving {2, 2}.
  EXPECT_EQ(ProbeCounters(), (std::vector<UINT32>{1, 1})) << "the second load did not see the first one's counter";
  Reboot();
  ASSERT_EQ(M.StartDriverObject("Probe", ZQ_PROBE_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(ProbeCounters(), (std::vector<UINT32>{1})) << "a new boot loads the driver afresh";

  EXPECT_EQ(M.StartDriverObject("Missing", ZQ_BUILD_DIR "/test-drivers/libMissing.so"), EFI_NOT_FOUND);
  // The entry symbol is the given name followed by "Entry". The file exists here, so the status
  // differs from that of the missing file above.
  EXPECT_EQ(M.StartDriverObject("Nope", ZQ_PROBE_DRIVER), EFI_LOAD_ERROR) << "the object has no NopeEntry";
}

TEST_F(MachineTest, ResetUnwindsThroughALoadedDriverObject) {
  // The driver tests for the variable as soon as it is entered, so it must exist before the load.
  // Its value does not matter, but its size does: the driver reads into one byte, and longer data
  // would not return EFI_SUCCESS.
  WriteVar(u"ProbeReset", kProbeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  EXPECT_EQ(M.StartDriverObject("Probe", ZQ_PROBE_DRIVER), EFI_ABORTED);
  EXPECT_TRUE(M.ResetRequested());
  emu::BootRecord R = Reboot();
  EXPECT_TRUE(R.EndedByReset);
  EXPECT_EQ(R.ResetType, EfiResetCold);
  EXPECT_EQ(R.Records.Resets, (std::vector<std::string>{"cold"}));
}

// ---- Trace ----------------------------------------------------------------------------------

TEST_F(MachineTest, TraceWritesOneLinePerServiceCall) {
  char *Text = nullptr;
  size_t Size = 0;
  // The stream keeps its text in a malloc buffer. Text and Size are valid once the stream is
  // flushed or closed, and the buffer then has to be released with free().
  FILE *Out = open_memstream(&Text, &Size);
  M.SetTrace(Out);
  EXPECT_EQ(SetVariable(u"BootOrder", gEfiGlobalVariableGuid, 7, {1, 0, 2, 0}), EFI_SUCCESS);
  void *P = AllocatePool(24);
  FreePool(P);
  // The trace is switched off before the stream is closed, so that no later service call writes to
  // a closed stream.
  M.SetTrace(nullptr);
  std::fclose(Out);
  std::string Log(Text, Size);
  std::free(Text);
  EXPECT_NE(Log.find("SetVariable(L\"BootOrder\", 8BE4DF61-93CA-11D2-AA0D-00E098032B8C, 0x7, 4) = Success\n"),
            std::string::npos)
      << Log;
  EXPECT_NE(Log.find("AllocatePool(24) = Success\n"), std::string::npos) << Log;
  // The line for FreePool gives the size of the block, 24, and not its address, so the expected
  // text is the same on each run.
  EXPECT_NE(Log.find("FreePool(24) = Success\n"), std::string::npos) << Log;
}

}  // namespace
