// The protocol database of the emulated boot services.
#include <cstring>
#include <vector>

#include "platform/device_path.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Checks the protocol database through the boot services: installing, searching, notifying,
// opening, connecting and removing. Tests build handles with Install(), which registers the
// address of a local object as the interface, so that comparing pointers shows which install a
// search has found. Several tests depend on the order of installs, because searches answer in that
// order. The status codes matter as much as the results, since they tell an unknown handle from a
// known one that lacks the protocol.
constexpr EFI_GUID kProtoA = {0xA0A0A0A0, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kProtoB = {0xB0B0B0B0, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class ProtocolsTest : public EmulatorTest {
 protected:
  // Adds the protocol to H, or creates a handle when H is null. H is a by-value copy that the
  // service fills in, so the caller gets the handle from the return value.
  EFI_HANDLE Install(const EFI_GUID &G, void *Interface, EFI_HANDLE H = nullptr) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&H, &G, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return H;
  }
  // Copies the handles out in the order the database gives them, then frees the pool buffer. No
  // match gives an empty vector, so callers can compare directly with the list they expect.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &G) {
    UINTN Count = 0;
    EFI_HANDLE *Buf = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &G, nullptr, &Count, &Buf) != EFI_SUCCESS) return {};
    std::vector<EFI_HANDLE> R(Buf, Buf + Count);
    gBS->FreePool(Buf);
    return R;
  }
};

TEST_F(ProtocolsTest, InstallLocateAndUninstall) {
  int A1 = 1, A2 = 2;
  EFI_HANDLE H1 = Install(kProtoA, &A1);
  EFI_HANDLE H2 = Install(kProtoA, &A2);
  ASSERT_NE(H1, H2);
  // The handle argument is in and out, so a copy is passed to keep H1 intact whatever the call
  // does.
  EFI_HANDLE Same = H1;
  EXPECT_EQ(gBS->InstallProtocolInterface(&Same, &kProtoA, EFI_NATIVE_INTERFACE, &A2), EFI_INVALID_PARAMETER)
      << "one GUID once per handle";
  EXPECT_EQ(Install(kProtoB, nullptr, H1), H1) << "a null interface is allowed";

  VOID *I = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, nullptr, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &A1) << "the first installed interface";
  EXPECT_EQ(gBS->HandleProtocol(H2, &kProtoA, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &A2);
  // H2 exists but lacks kProtoB, which is EFI_UNSUPPORTED. A handle that is no longer in the
  // database gives EFI_INVALID_PARAMETER, as seen further down.
  EXPECT_EQ(gBS->HandleProtocol(H2, &kProtoB, &I), EFI_UNSUPPORTED);
  EXPECT_EQ(HandlesWith(kProtoA), (std::vector<EFI_HANDLE>{H1, H2}));

  // LocateHandle with a caller buffer: the size rule first.
  UINTN Size = 0;
  // With a size of 0 the call fails but writes the size it needs, two handles. The next call
  // passes that same Size with a real buffer.
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &kProtoA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE Buf[2] = {};
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &kProtoA, nullptr, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ(Buf[1], H2);

  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(gBS->ProtocolsPerHandle(H1, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_TRUE(*Guids[0] == kProtoA && *Guids[1] == kProtoB);
  // The array comes from the pool and is freed once; the GUIDs its entries point to are not the
  // caller's to free.
  gBS->FreePool(Guids);

  // The interface has to match as well as the GUID. H1 carries &A1, so &A2 finds nothing to remove
  // and the install stays.
  EXPECT_EQ(gBS->UninstallProtocolInterface(H1, &kProtoA, &A2), EFI_NOT_FOUND) << "wrong interface";
  EXPECT_EQ(gBS->UninstallProtocolInterface(H1, &kProtoA, &A1), EFI_SUCCESS);
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, nullptr, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &A2);
  // This takes the last protocol off H1, and the handle disappears with it.
  EXPECT_EQ(gBS->UninstallProtocolInterface(H1, &kProtoB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gBS->HandleProtocol(H1, &kProtoA, &I), EFI_INVALID_PARAMETER) << "a handle without protocols is gone";
  EXPECT_EQ(gBS->UninstallProtocolInterface(H2, &kProtoA, &A2), EFI_SUCCESS);
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, nullptr, &I), EFI_NOT_FOUND);
  EXPECT_EQ(I, nullptr);
}

TEST_F(ProtocolsTest, MultipleInstallIsAllOrNothing) {
  int A = 1, B = 2;
  EFI_HANDLE H = nullptr;
  // The arguments are pairs of GUID and interface, ended by a null. Both go onto one new handle
  // because H starts out null.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&H, &kProtoA, &A, &kProtoB, &B, nullptr), EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(HandlesWith(kProtoB), (std::vector<EFI_HANDLE>{H}));

  // The second pair collides: the first is taken back and the handle stays as it was.
  constexpr EFI_GUID kProtoC = {0xC0C0C0C0, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_HANDLE H2 = H;
  // The handle already has kProtoA, so the second pair fails after kProtoC went on.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&H2, &kProtoC, &A, &kProtoA, &A, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(HandlesWith(kProtoC).empty());

  // kProtoB was installed with &B, so the pair with &A does not match. By then kProtoA has been
  // removed and must be restored.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(H, &kProtoA, &A, &kProtoB, &A, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HandlesWith(kProtoA), (std::vector<EFI_HANDLE>{H})) << "a failed uninstall puts back what it took";
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(H, &kProtoA, &A, &kProtoB, &B, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(HandlesWith(kProtoA).empty());
}

// Handed to the event as its context, so the object must outlive the event's last signal.
struct NotifyCount {
  int Calls = 0;
};
VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) { ++static_cast<NotifyCount *>(Context)->Calls; }

TEST_F(ProtocolsTest, RegisterProtocolNotifyHandsOutEachNewInstallOnce) {
  int Early = 0, L1 = 1, L2 = 2;
  // Installed before the registration exists, so it must not be handed out through it.
  Install(kProtoA, &Early);
  NotifyCount C;
  EFI_EVENT E = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &C, &E), EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&kProtoA, E, &Registration), EFI_SUCCESS);
  EXPECT_EQ(C.Calls, 0) << "registering does not signal";
  VOID *I = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, Registration, &I), EFI_NOT_FOUND) << "installs before registration";

  // From here the registration has two installs waiting, H1 and then H2. The lookups below take
  // them off one at a time.
  EFI_HANDLE H1 = Install(kProtoA, &L1);
  EXPECT_EQ(C.Calls, 1);
  Install(kProtoB, &L1);
  EXPECT_EQ(C.Calls, 1) << "other protocols do not signal";
  EFI_HANDLE H2 = Install(kProtoA, &L2);
  EXPECT_EQ(C.Calls, 2);

  // Searching with a registration takes the oldest waiting install, L1, and uses it up.
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, Registration, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &L1);
  // ByRegisterNotify returns one handle per call.
  EFI_HANDLE Found[2] = {};
  UINTN Size = sizeof Found;
  // The buffer has room for two handles but one comes back, and Size shrinks to match. It is H2,
  // because LocateProtocol has already used up the install on H1: both calls draw on the same
  // waiting list.
  EXPECT_EQ(gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(Found[0], H2);
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, Registration, &I), EFI_NOT_FOUND);
  EXPECT_EQ(I, nullptr);
  (void)H1;

  // Closing the event ends the registration.
  ASSERT_EQ(gBS->CloseEvent(E), EFI_SUCCESS);
  Install(kProtoA, &L2);
  // A closed registration is an invalid argument, while a live one with nothing waiting gives
  // EFI_NOT_FOUND as above.
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, Registration, &I), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolsTest, OpenProtocolKeepsRecordsAndGuardsDriverOwnership) {
  int A = 1;
  EFI_HANDLE Controller = Install(kProtoA, &A);
  // The two image handles act as agents, the parties in whose name the protocol is opened.
  EFI_HANDLE Driver1 = M.NewImageHandle("driver1");
  EFI_HANDLE Driver2 = M.NewImageHandle("driver2");
  VOID *I = nullptr;

  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver1, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(I, &A);
  // A test open asks just whether the protocol is there, so it may pass a null interface pointer.
  // The same null is refused for GET_PROTOCOL below.
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, nullptr, Driver1, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoB, nullptr, Driver1, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, nullptr, Driver1, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // 0x40 is not one of the defined open attributes, the highest of which is 0x20.
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver1, Controller, 0x40), EFI_INVALID_PARAMETER);
  // Opening by driver records an owner, so it cannot be done without an agent handle.
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, nullptr, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver1, Controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_INVALID_PARAMETER)
      << "a handle is not its own child";

  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver1, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  // The same agent asking again gets a status of its own, so a driver can tell that it already
  // manages the controller from being refused because of another driver.
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver1, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(I, &A);
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver2, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // An exclusive open first tries to have the owner disconnected. No disconnect handler is set for
  // this controller, so Driver1 stays and the open fails. The next test sets one and succeeds.
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver2, Controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED)
      << "the owning driver does not let go";

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(gBS->OpenProtocolInformation(Controller, &kProtoA, &Info, &Count), EFI_SUCCESS);
  // The refused opens above left no record either, and the repeated open by Driver1 did not raise
  // its OpenCount.
  ASSERT_EQ(Count, 2u) << "GET_PROTOCOL and BY_DRIVER; TEST_PROTOCOL leaves no record";
  EXPECT_EQ(Info[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(Info[1].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(Info[1].AgentHandle, Driver1);
  EXPECT_EQ(Info[1].OpenCount, 1u);
  gBS->FreePool(Info);

  // An interface that a driver still holds must not vanish beneath it, so the uninstall is refused
  // and the protocol stays.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Controller, &kProtoA, &A), EFI_ACCESS_DENIED);
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, nullptr, &I), EFI_SUCCESS) << "still installed";

  // Driver2 was refused at each attempt and so has nothing to close.
  EXPECT_EQ(gBS->CloseProtocol(Controller, &kProtoA, Driver2, Controller), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->CloseProtocol(Controller, &kProtoA, Driver1, Controller), EFI_SUCCESS);
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver2, Controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  // An exclusive holder also keeps out another exclusive open, until Driver2 closes the protocol
  // below.
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Driver1, Controller, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(gBS->CloseProtocol(Controller, &kProtoA, Driver2, Controller), EFI_SUCCESS);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Controller, &kProtoA, &A), EFI_SUCCESS);
}

TEST_F(ProtocolsTest, ExclusiveOpenAsksTheOwnerToDisconnect) {
  int A = 1;
  EFI_HANDLE Controller = Install(kProtoA, &A);
  EFI_HANDLE Owner = M.NewImageHandle("owner");
  EFI_HANDLE Taker = M.NewImageHandle("taker");
  VOID *I = nullptr;
  ASSERT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Owner, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  int Stops = 0;
  // Plays the part of the owning driver's stop routine. It runs inside the exclusive OpenProtocol
  // call and has to close the owner's open, since a remaining BY_DRIVER record would still block
  // the taker.
  M.SetDisconnectHandler(Controller, [&](EFI_HANDLE C) {
    ++Stops;
    return gBS->CloseProtocol(C, &kProtoA, Owner, C);
  });
  EXPECT_EQ(gBS->OpenProtocol(Controller, &kProtoA, &I, Taker, Controller, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(Stops, 1);
  EXPECT_EQ(gBS->CloseProtocol(Controller, &kProtoA, Taker, Controller), EFI_SUCCESS);
}

// A device path node is a type, a subtype, a 16-bit length with the low byte first, and then the
// body. The length counts the whole node including its 4-byte header, here 12 bytes.
const std::vector<uint8_t> kAcpi = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
const std::vector<uint8_t> kPci1 = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x1F};
// Differs from kPci1 in the device number alone, so the two are siblings below the same ACPI root.
const std::vector<uint8_t> kPci2 = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x02};
const std::vector<uint8_t> kSata = {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, 0, 1, 0, 0xFF, 0xFF, 0, 0};

TEST_F(ProtocolsTest, LocateDevicePathFindsTheLongestPrefix) {
  // The database is given pointers into these vectors, so they must not be resized or destroyed
  // while the handles are searched.
  std::vector<uint8_t> Root = dpb::Path({kAcpi}), Bridge = dpb::Path({kAcpi, kPci1}), Disk = dpb::Path({kAcpi, kPci1, kSata}),
                       Elsewhere = dpb::Path({kAcpi, kPci2});
  int Io = 0;
  EFI_HANDLE HRoot = Install(gEfiDevicePathProtocolGuid, Root.data());
  Install(kProtoA, &Io, HRoot);
  EFI_HANDLE HBridge = Install(gEfiDevicePathProtocolGuid, Bridge.data());
  Install(kProtoA, &Io, HBridge);
  EFI_HANDLE HDisk = Install(gEfiDevicePathProtocolGuid, Disk.data());  // no kProtoA
  EFI_HANDLE HElse = Install(gEfiDevicePathProtocolGuid, Elsewhere.data());
  Install(kProtoA, &Io, HElse);

  // Goes one file node beyond the disk, so the root, the bridge and the disk are all prefixes of
  // it and the longest one has to win.
  std::vector<uint8_t> Target = dpb::Path({kAcpi, kPci1, kSata, {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8, 0, 'a', 0, 0, 0}});
  EFI_DEVICE_PATH_PROTOCOL *P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Target.data());
  EFI_HANDLE Found = nullptr;
  ASSERT_EQ(gBS->LocateDevicePath(&kProtoA, &P, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, HBridge) << "the deepest handle that has the protocol";
  // P is moved past the matched part: 12 + 6 = 18 bytes, leaving it at the SATA node.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(P) - Target.data(), static_cast<ptrdiff_t>(kAcpi.size() + kPci1.size()));

  // The call before moved P, so it is set back to the start. The device path protocol itself is on
  // the disk handle too, so the match now reaches one node further.
  P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Target.data());
  ASSERT_EQ(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &P, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, HDisk);
  EXPECT_EQ(P->Type, MEDIA_DEVICE_PATH);

  // A path that only shares a node prefix with a handle, and a malformed one.
  std::vector<uint8_t> Other = dpb::Path({{ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 1, 1, 1, 1, 0, 0, 0, 0}});
  P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Other.data());
  EXPECT_EQ(gBS->LocateDevicePath(&kProtoA, &P, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(P), Other.data()) << "the path is left alone on failure";
  // A node length of 2 is less than the 4-byte header, so a walk cannot step to the next node.
  std::vector<uint8_t> Bad = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0};
  P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bad.data());
  EXPECT_EQ(gBS->LocateDevicePath(&kProtoA, &P, &Found), EFI_INVALID_PARAMETER);
}

// The searches answer from the database as it is now: a device path reinstalled or removed, a
// protocol removed from a handle in the middle, two handles with the same path (the first created
// wins), and a path whose end node is longer than four bytes.
TEST_F(ProtocolsTest, SearchesFollowReinstallsAndRemovals) {
  std::vector<uint8_t> Bridge = dpb::Path({kAcpi, kPci1}), Disk = dpb::Path({kAcpi, kPci1, kSata}),
                       Elsewhere = dpb::Path({kAcpi, kPci2});
  int Io = 0;
  EFI_HANDLE H1 = Install(gEfiDevicePathProtocolGuid, Bridge.data());
  Install(kProtoA, &Io, H1);
  EFI_HANDLE H2 = Install(gEfiDevicePathProtocolGuid, Elsewhere.data());
  Install(kProtoA, &Io, H2);
  // Has the protocol but no device path, so it shows up in HandlesWith() and not in the path
  // searches.
  EFI_HANDLE H3 = Install(kProtoA, &Io);
  EXPECT_EQ(HandlesWith(kProtoA), (std::vector<EFI_HANDLE>{H1, H2, H3}));

  std::vector<uint8_t> Target = dpb::Path({kAcpi, kPci1, kSata});
  // Sets P to the start of Target for each search, since a successful call moves it. Returns null
  // when nothing matches.
  auto Locate = [&](const EFI_GUID &G) -> EFI_HANDLE {
    EFI_DEVICE_PATH_PROTOCOL *P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Target.data());
    EFI_HANDLE Found = nullptr;
    return gBS->LocateDevicePath(&G, &P, &Found) == EFI_SUCCESS ? Found : nullptr;
  };
  EXPECT_EQ(Locate(kProtoA), H1);

  // H2 takes the same path as H1: H1, created first, still answers; then H2 the deeper disk path.
  ASSERT_EQ(gBS->ReinstallProtocolInterface(H2, &gEfiDevicePathProtocolGuid, Elsewhere.data(), Bridge.data()), EFI_SUCCESS);
  EXPECT_EQ(Locate(kProtoA), H1);
  // H2 now matches 12 + 6 + 10 = 28 bytes of the target against 18 for H1, so the longer match
  // outweighs H1 having been created first.
  ASSERT_EQ(gBS->ReinstallProtocolInterface(H2, &gEfiDevicePathProtocolGuid, Bridge.data(), Disk.data()), EFI_SUCCESS);
  EXPECT_EQ(Locate(kProtoA), H2);
  // Its path gone, H2 is no longer found by path; without kProtoA, H1 leaves the protocol's list.
  ASSERT_EQ(gBS->UninstallProtocolInterface(H2, &gEfiDevicePathProtocolGuid, Disk.data()), EFI_SUCCESS);
  EXPECT_EQ(Locate(kProtoA), H1);
  ASSERT_EQ(gBS->UninstallProtocolInterface(H1, &kProtoA, &Io), EFI_SUCCESS);
  // Each of the remaining handles lacks one half: H1 has a path without kProtoA, H2 and H3 have
  // kProtoA without a path.
  EXPECT_EQ(Locate(kProtoA), nullptr);
  EXPECT_EQ(Locate(gEfiDevicePathProtocolGuid), H1);
  EXPECT_EQ(HandlesWith(kProtoA), (std::vector<EFI_HANDLE>{H2, H3}));
  VOID *I = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&kProtoA, nullptr, &I), EFI_SUCCESS);

  // An end node of eight bytes: the handle's path less four bytes is still compared as a prefix.
  std::vector<uint8_t> LongEnd = dpb::Body(dpb::Path({kAcpi, kPci1, kSata}));
  // The nodes take 28 bytes and the end node 8, so 36 less four leaves 32 to compare. The target
  // has just 28 bytes before its own end node, so it cannot match.
  LongEnd.insert(LongEnd.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 8, 0, 0, 0, 0, 0});
  EFI_HANDLE H4 = Install(gEfiDevicePathProtocolGuid, LongEnd.data());
  Install(kProtoB, &Io, H4);
  EFI_DEVICE_PATH_PROTOCOL *P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Target.data());
  EFI_HANDLE Found = nullptr;
  EXPECT_EQ(gBS->LocateDevicePath(&kProtoB, &P, &Found), EFI_NOT_FOUND) << "the handle's path runs past the target's";
  // Searched for with its own path, the handle has the same 32 bytes on both sides and is found.
  P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(LongEnd.data());
  ASSERT_EQ(gBS->LocateDevicePath(&kProtoB, &P, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, H4);
}

TEST_F(ProtocolsTest, ConfigurationTablesUpdateTheSystemTable) {
  static constexpr EFI_GUID T1 = {0x71, 0, 0, {0}};
  int Data = 0, Data2 = 0;
  // The platform may have put tables there already, so the count is compared with its starting
  // value and not with zero.
  size_t Before = gST->NumberOfTableEntries;
  ASSERT_EQ(gBS->InstallConfigurationTable(&T1, &Data), EFI_SUCCESS);
  EXPECT_EQ(gST->NumberOfTableEntries, Before + 1);
  EXPECT_EQ(FindConfigurationTable(T1), &Data);
  // Installing the same GUID again replaces the pointer in place, so the count does not grow. A
  // null pointer removes the entry, and removing it twice gives EFI_NOT_FOUND.
  ASSERT_EQ(gBS->InstallConfigurationTable(&T1, &Data2), EFI_SUCCESS);
  EXPECT_EQ(gST->NumberOfTableEntries, Before + 1);
  EXPECT_EQ(FindConfigurationTable(T1), &Data2);
  ASSERT_EQ(gBS->InstallConfigurationTable(&T1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FindConfigurationTable(T1), nullptr);
  EXPECT_EQ(gBS->InstallConfigurationTable(&T1, nullptr), EFI_NOT_FOUND);
}

TEST_F(ProtocolsTest, ConnectControllerRunsHandlersRecursively) {
  int Io = 0;
  EFI_HANDLE Root = Install(kProtoA, &Io);
  EFI_HANDLE Child = nullptr, Grandchild = nullptr;
  int RootRuns = 0, ChildRuns = 0;
  // Stands in for a bus driver: it creates the child and appends it to Children, which tells the
  // machine where a recursive connect goes on.
  M.SetConnectHandler(Root, [&](EFI_HANDLE, std::vector<EFI_HANDLE> &Children) {
    ++RootRuns;
    Child = M.InstallProtocol(kProtoB, &Io);
    // Set while the root is being connected, as the child does not exist earlier. The lambda runs
    // in a later call, which works because its references are to the test's own locals and not to
    // the outer lambda's.
    M.SetConnectHandler(Child, [&](EFI_HANDLE, std::vector<EFI_HANDLE> &C2) {
      ++ChildRuns;
      Grandchild = M.InstallProtocol(kProtoB, &Io);
      C2.push_back(Grandchild);
      return EFI_SUCCESS;
    });
    Children.push_back(Child);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(gBS->ConnectController(Root, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(RootRuns, 1);
  EXPECT_EQ(ChildRuns, 0) << "not recursive";
  // The root is not started again, but the child from the first call is remembered and reached
  // this time. The grandchild has no handler, which does not make the recursive call fail.
  EXPECT_EQ(gBS->ConnectController(Root, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(RootRuns, 1) << "a connected controller is not started twice";
  EXPECT_EQ(ChildRuns, 1);
  EXPECT_NE(Grandchild, nullptr);
  // Asked for directly, a handle without a handler gives EFI_NOT_FOUND. The address of Io below is
  // not a handle at all, which is a different error.
  EXPECT_EQ(gBS->ConnectController(Grandchild, nullptr, nullptr, TRUE), EFI_NOT_FOUND) << "no driver for it";
  EXPECT_EQ(gBS->ConnectController(&Io, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
}

}  // namespace
