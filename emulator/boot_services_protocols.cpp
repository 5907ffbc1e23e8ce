// Boot services of the emulated platform: the handle and protocol database (install, open, locate,
// notify, device-path search) and configuration tables.
#include <algorithm>

#include "platform/device_path.h"
#include "platform/guids.h"

#include "emulator/boot_services_common.h"

namespace emu {

// Gives one lasting address for each GUID value. The GUID lives in its own heap object, so the
// address holds while the container changes; protocol entries store it and EmuProtocolsPerHandle
// hands it out.
const EFI_GUID *BootServicesEmulation::Intern(const EFI_GUID &G) {
  auto It = Interned.find(G);
  if (It != Interned.end()) return It->second.get();
  auto P = std::make_unique<EFI_GUID>(G);
  // Taken before the move below, which leaves P empty.
  const EFI_GUID *R = P.get();
  Interned.emplace(G, std::move(P));
  return R;
}

// A handle is the address of its record, but it is looked up in the index and not simply cast, so
// an unknown value gives nullptr and is never dereferenced.
HandleRecord *BootServicesEmulation::FindHandle(EFI_HANDLE H) {
  if (H == nullptr) return nullptr;
  auto It = HandleIndex.find(H);
  return It == HandleIndex.end() ? nullptr : It->second;
}

// Creates a record without protocols. Install adds the first one at once, since a handle exists
// only as long as it carries a protocol.
HandleRecord *BootServicesEmulation::NewHandle() {
  auto H = std::make_unique<HandleRecord>();
  // Counts up with each new handle. It is the key in the protocol and path indexes, the number in
  // trace names, and the tie-breaker for the first created handle.
  H->Seq = ++HandleSeq;
  HandleRecord *R = H.get();
  HandleIndex[R] = R;
  Handles.push_back(std::move(H));
  return R;
}

// Must come after the handle has left ProtocolHandles and the path index, because neither is
// touched here. If the record had no protocols, H dangles on return.
void BootServicesEmulation::DestroyHandleIfEmpty(HandleRecord *H) {
  if (!H->Protocols.empty()) return;
  HandleIndex.erase(H);
  // Queued installs of this handle go too, or a search by registration could return a handle that
  // no longer exists.
  for (auto &Reg : Registrations) {
    auto &P = Reg->Pending;
    P.erase(std::remove_if(P.begin(), P.end(), [H](const auto &E) { return E.first == H; }), P.end());
  }
  for (auto &Other : Handles) {
    auto &C = Other->Children;
    C.erase(std::remove(C.begin(), C.end(), static_cast<EFI_HANDLE>(H)), C.end());
  }
  // Erasing the owning pointer frees the record, so this comes after the other clean-up.
  Handles.erase(std::remove_if(Handles.begin(), Handles.end(), [H](const auto &P) { return P.get() == H; }),
                Handles.end());
}

// Files a handle under the bytes of its device path without the end node, so that
// EmuLocateDevicePath can find prefixes by key. The key is a copy: a path changed in place keeps
// its old key until it is indexed again.
void BootServicesEmulation::IndexDevicePath(HandleRecord *H, const void *Path) {
  // The old entry is found through the old PathKey, so it has to go before the key is overwritten.
  UnindexDevicePath(H);
  const auto *Dp = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
  size_t Size = DevicePathBytes(Dp, kMaxDevicePathBytes);
  if (Size == 0) return;  // not a path: no search finds it
  const auto *Bytes = static_cast<const uint8_t *>(Path);
  size_t EndLength = 0;
  // Walks to the node that ends the whole path, just to learn its length. EndLength stays 0 if the
  // walk finds none.
  for (DevicePathNode N(Dp, Size); N.IsValid(); N = N.Next()) {
    if (N.IsEndEntire()) {
      EndLength = N.Length();
      break;
    }
  }
  // Cutting END_DEVICE_PATH_LENGTH bytes off the path gives its body only if the end node has
  // exactly that length. Other paths go to a list that searches compare one by one.
  if (EndLength != END_DEVICE_PATH_LENGTH) {
    OddPathHandles.emplace(H->Seq, H);
    H->Indexed = HandleRecord::PathIndex::Odd;
    return;
  }
  // The length is passed explicitly because device paths contain zero bytes. A 30-byte path with a
  // 4-byte end node gives a 26-byte key.
  H->PathKey.assign(reinterpret_cast<const char *>(Bytes), Size - END_DEVICE_PATH_LENGTH);
  // Several handles may carry equal paths, so each key holds a set of handles told apart by Seq.
  PathHandles[H->PathKey].emplace(H->Seq, H);
  H->Indexed = HandleRecord::PathIndex::Keyed;
}

// Indexed says which container holds the handle, so only that one is touched. For a handle that is
// not indexed this changes no container.
void BootServicesEmulation::UnindexDevicePath(HandleRecord *H) {
  if (H->Indexed == HandleRecord::PathIndex::Keyed) {
    auto It = PathHandles.find(H->PathKey);
    if (It != PathHandles.end()) {
      It->second.erase(H->Seq);
      // An emptied set is removed, so a key that is present has at least one handle.
      if (It->second.empty()) PathHandles.erase(It);
    }
  } else if (H->Indexed == HandleRecord::PathIndex::Odd) {
    OddPathHandles.erase(H->Seq);
  }
  H->Indexed = HandleRecord::PathIndex::None;
  H->PathKey.clear();
}

// The result points into the handle's Protocols vector, so installing or removing a protocol on
// that handle can invalidate it. A null H is accepted, which lets callers pass on a failed
// FindHandle.
ProtocolEntry *BootServicesEmulation::FindProtocol(HandleRecord *H, const EFI_GUID &G) {
  if (H == nullptr) return nullptr;
  for (auto &P : H->Protocols)
    if (*P.Guid == G) return &P;
  return nullptr;
}

// Names a handle by its creation number, so traces do not depend on host addresses. A value that
// is not a live handle becomes "H?".
std::string BootServicesEmulation::HandleName(EFI_HANDLE H) {
  if (H == nullptr) return "NULL";
  HandleRecord *R = FindHandle(H);
  return R != nullptr ? "H" + std::to_string(R->Seq) : "H?";
}

// The key a caller holds is the address of the registration. It is only compared with the live
// ones, so an unknown key is never dereferenced.
NotifyRegistration *BootServicesEmulation::FindRegistration(void *Key) {
  for (auto &R : Registrations)
    if (R.get() == Key) return R.get();
  return nullptr;
}

void BootServicesEmulation::NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID &G, void *Interface) {
  for (auto &R : Registrations) {
    if (R->Guid != G) continue;
    // Queued before the event is signalled, so code that reacts to the event finds the entry. It
    // is queued even if the event no longer exists.
    R->Pending.emplace_back(Handle, Interface);
    if (EventRecord *E = FindEvent(R->Event)) Signal(E);
  }
}

// Adds a protocol to *Handle, or to a new handle if *Handle is null. Handle itself must not be
// null; the callers check that. Once the checks pass nothing here returns an error, so a new
// handle is not left behind empty.
EFI_STATUS BootServicesEmulation::Install(EFI_HANDLE *Handle, const EFI_GUID &G, void *Interface) {
  HandleRecord *H = nullptr;
  if (*Handle == nullptr) {
    H = NewHandle();
  } else {
    H = FindHandle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    // A handle carries a GUID at most once, which is why FindProtocol can stop at the first match.
    if (FindProtocol(H, G) != nullptr) return EFI_INVALID_PARAMETER;
  }
  // InstallSeq runs across all handles and records the order of installs. EmuLocateProtocol uses
  // it to pick the oldest interface.
  H->Protocols.push_back(ProtocolEntry{Intern(G), Interface, ++InstallSeq, {}});
  // ProtocolHandles mirrors the Protocols lists, so that searches by GUID need not visit each
  // handle. Both must change together.
  ProtocolHandles[G].emplace(H->Seq, H);
  if (G == gEfiDevicePathProtocolGuid && Interface != nullptr) IndexDevicePath(H, Interface);
  *Handle = H;
  // Comes last, when the lists, the indexes and *Handle already show the new protocol.
  NotifyInstalled(H, G, Interface);
  return EFI_SUCCESS;
}

// Removes one protocol if Interface is the one installed, and the handle too if that was its last.
// Opens that are not by a driver do not stop the removal; their records vanish with the entry.
EFI_STATUS BootServicesEmulation::Uninstall(EFI_HANDLE Handle, const EFI_GUID &G, void *Interface) {
  HandleRecord *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *P = FindProtocol(H, G);
  if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;
  // Give the managing drivers a chance to let go, as DisconnectController would.
  if (std::any_of(P->Opens.begin(), P->Opens.end(),
                  [](const OpenRecord &O) { return O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER; }) &&
      H->Disconnect) {
    // The handler is copied because the call may destroy the record that holds it.
    DisconnectHandler Fn = H->Disconnect;
    Fn(Handle);
    // The handler may have removed protocols or the whole handle, so H and P could dangle and are
    // looked up again. A handle that is gone ends as EFI_NOT_FOUND.
    H = FindHandle(Handle);
    P = FindProtocol(H, G);
    if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;
  }
  // A driver that did not let go, or a handle without a handler, blocks the removal before
  // anything has been changed.
  for (const OpenRecord &O : P->Opens)
    if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
  // Undelivered notifications of this very install are dropped, so a later lookup by registration
  // cannot return an interface that has been removed.
  for (auto &Reg : Registrations) {
    auto &Q = Reg->Pending;
    Q.erase(std::remove_if(Q.begin(), Q.end(),
                           [&](const auto &E) { return E.first == Handle && E.second == Interface && Reg->Guid == G; }),
            Q.end());
  }
  // P points into the vector, so its distance from data() gives the position to erase: 2 for the
  // third entry.
  H->Protocols.erase(H->Protocols.begin() + (P - H->Protocols.data()));
  auto Set = ProtocolHandles.find(G);
  if (Set != ProtocolHandles.end()) {
    Set->second.erase(H->Seq);
    if (Set->second.empty()) ProtocolHandles.erase(Set);
  }
  if (G == gEfiDevicePathProtocolGuid) UnindexDevicePath(H);
  // May free H, so it follows the last use of H.
  DestroyHandleIfEmpty(H);
  return EFI_SUCCESS;
}


// ============================================================================================
// Protocol database
// ============================================================================================

static EFI_STATUS EFIAPI EmuInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                     EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S;
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    S = EFI_INVALID_PARAMETER;
  } else {
    // Spans the whole change, including the events that Install may signal, and ends before the
    // trace.
    TplGuard G(B);
    S = B->Install(Handle, *Protocol, Interface);
  }
  // The handle is read only on success, when Install has set it; otherwise the trace shows "-".
  TRACE("InstallProtocolInterface(%s, %s) = %s", Handle && !EFI_ERROR(S) ? B->HandleName(*Handle).c_str() : "-",
        GuidText(Protocol).c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                       VOID *Interface) {
  BOOT_OR_RETURN(B);
  // Taken first, because removing the last protocol destroys the handle and its name would then
  // read "H?".
  std::string Name = B->HandleName(Handle);
  EFI_STATUS S;
  if (Protocol == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    TplGuard G(B);
    S = B->Uninstall(Handle, *Protocol, Interface);
  }
  TRACE("UninstallProtocolInterface(%s, %s) = %s", Name.c_str(), GuidText(Protocol).c_str(), StatusText(S).c_str());
  return S;
}

// Swaps the interface inside the existing entry, so the handle and the open records stay. An entry
// that a driver has open is refused.
static EFI_STATUS EFIAPI EmuReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                       VOID *OldInterface, VOID *NewInterface) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  HandleRecord *H = B->FindHandle(Handle);
  ProtocolEntry *P = nullptr;
  if (H == nullptr || Protocol == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else if ((P = B->FindProtocol(H, *Protocol)) == nullptr || P->Interface != OldInterface) {
    S = EFI_NOT_FOUND;
  } else if (std::any_of(P->Opens.begin(), P->Opens.end(),
                         [](const OpenRecord &O) { return O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER; })) {
    S = EFI_ACCESS_DENIED;
  } else {
    TplGuard G(B);
    P->Interface = NewInterface;
    // The entry now counts as the newest install. If A has 3 and B has 5, reinstalling A gives it
    // 6, and EmuLocateProtocol without a registration returns B.
    P->Seq = ++B->InstallSeq;
    if (*Protocol == gEfiDevicePathProtocolGuid) {
      // The path index must follow the new bytes. IndexDevicePath drops the old entry itself,
      // while a null path only needs removing.
      if (NewInterface != nullptr) {
        B->IndexDevicePath(H, NewInterface);
      } else {
        B->UnindexDevicePath(H);
      }
    }
    // Registrations treat the new interface like a fresh install.
    B->NotifyInstalled(Handle, *Protocol, NewInterface);
  }
  TRACE("ReinstallProtocolInterface(%s, %s) = %s", B->HandleName(Handle).c_str(), GuidText(Protocol).c_str(), StatusText(S).c_str());
  return S;
}

// Does the work of both OpenProtocol and HandleProtocol: it checks the arguments, finds the
// protocol, settles conflicts with drivers and exclusive openers, and then records the open.
static EFI_STATUS OpenProtocolCore(BootServicesEmulation *B, EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                   VOID **Interface, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test only asks whether the protocol is there, so Interface may be null and is left alone.
  // For other opens it is cleared, so most failures leave a null pointer behind.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
  }
  HandleRecord *H = B->FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes is compared as a whole value, not bit by bit. BY_DRIVER with EXCLUSIVE is the one
  // combination accepted; others end in the default case.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // The agent and the child must be live handles, and a handle cannot be its own child.
      if (B->FindHandle(Agent) == nullptr || B->FindHandle(Controller) == nullptr || Handle == Controller)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // These opens reserve the protocol, so the holder must be identified by two live handles.
      if (B->FindHandle(Agent) == nullptr || B->FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *P = B->FindProtocol(H, *Protocol);
  if (P == nullptr) return EFI_UNSUPPORTED;
  // Returns before the bookkeeping, so a test leaves no open record.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  const bool WantsDriver = Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
  const bool WantsExclusive = Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
  if (WantsDriver || WantsExclusive) {
    for (const OpenRecord &O : P->Opens) {
      // The same opener asking again still gets the interface, but the status tells it that it
      // already holds the protocol. OpenCount does not grow.
      if (O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes) {
        *Interface = P->Interface;
        return EFI_ALREADY_STARTED;
      }
    }
    bool OtherExclusive = false, OtherDriver = false;
    // Looks at all records, including those of the same agent under other attributes.
    for (const OpenRecord &O : P->Opens) {
      if (O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) OtherExclusive = true;
      if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) OtherDriver = true;
    }
    // An exclusive open is not negotiable: no driver or second exclusive opener gets in, and no
    // handler is called.
    if (OtherExclusive) return EFI_ACCESS_DENIED;
    if (OtherDriver) {
      // A plain driver open yields to the driver already there. Only an exclusive request goes on
      // to ask that driver to stop.
      if (!WantsExclusive) return EFI_ACCESS_DENIED;
      // An exclusive opener first asks the drivers managing the handle to stop.
      if (H->Disconnect) {
        // Copied for the same reason as in Uninstall: the handle may go away during the call.
        DisconnectHandler Fn = H->Disconnect;
        Fn(Handle);
      }
      // H and P may be stale after the handler, so both are looked up again. A protocol that has
      // gone is reported as unsupported, like one that was never there.
      H = B->FindHandle(Handle);
      P = B->FindProtocol(H, *Protocol);
      if (P == nullptr) return EFI_UNSUPPORTED;
      // If a driver is still attached after being asked, the exclusive open fails.
      for (const OpenRecord &O : P->Opens)
        if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
    }
  }
  // Repeated opens of the kinds that reserve nothing share one record: the first call creates it
  // with OpenCount 1, the second makes it 2.
  for (OpenRecord &O : P->Opens) {
    if (O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes) {
      ++O.OpenCount;
      *Interface = P->Interface;
      return EFI_SUCCESS;
    }
  }
  P->Opens.push_back(OpenRecord{Agent, Controller, Attributes, 1});
  if (Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
    auto &C = H->Children;
    // One child may open several protocols of the handle but is listed once.
    if (std::find(C.begin(), C.end(), Controller) == C.end()) C.push_back(Controller);
  }
  *Interface = P->Interface;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuOpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                         EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = OpenProtocolCore(B, Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
  TRACE("OpenProtocol(%s, %s, %s, %s, 0x%x) = %s", B->HandleName(Handle).c_str(), GuidText(Protocol).c_str(),
        B->HandleName(AgentHandle).c_str(), B->HandleName(ControllerHandle).c_str(), Attributes, StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  BOOT_OR_RETURN(B);
  // This is an open with the core image as agent and no controller, so repeated calls for one
  // protocol raise the count of a single record.
  EFI_STATUS S = OpenProtocolCore(B, Handle, Protocol, Interface, B->CoreImage, nullptr,
                                  EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  TRACE("HandleProtocol(%s, %s) = %s", B->HandleName(Handle).c_str(), GuidText(Protocol).c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuCloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                          EFI_HANDLE ControllerHandle) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  HandleRecord *H = B->FindHandle(Handle);
  // ControllerHandle may be null, which matches the records that EmuHandleProtocol makes. If
  // given, it must be a live handle.
  if (Protocol == nullptr || H == nullptr || B->FindHandle(AgentHandle) == nullptr ||
      (ControllerHandle != nullptr && B->FindHandle(ControllerHandle) == nullptr)) {
    S = EFI_INVALID_PARAMETER;
  } else {
    ProtocolEntry *P = B->FindProtocol(H, *Protocol);
    if (P == nullptr) {
      S = EFI_NOT_FOUND;
    } else {
      auto &O = P->Opens;
      // Drops each record of this agent and controller, whatever its attributes or OpenCount. One
      // close therefore undoes several equal opens.
      auto End = std::remove_if(O.begin(), O.end(), [&](const OpenRecord &R) {
        return R.Agent == AgentHandle && R.Controller == ControllerHandle;
      });
      // If nothing matched, End equals O.end(), and the erase below removes an empty range.
      if (End == O.end()) S = EFI_NOT_FOUND;
      O.erase(End, O.end());
    }
  }
  TRACE("CloseProtocol(%s, %s, %s, %s) = %s", B->HandleName(Handle).c_str(), GuidText(Protocol).c_str(),
        B->HandleName(AgentHandle).c_str(), B->HandleName(ControllerHandle).c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuOpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                    UINTN *EntryCount) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  HandleRecord *H = B->FindHandle(Handle);
  ProtocolEntry *P = nullptr;
  if (H == nullptr || Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) {
    // P is assigned inside the next condition, which is reached only if Protocol is not null.
    S = EFI_INVALID_PARAMETER;
  } else if ((P = B->FindProtocol(H, *Protocol)) == nullptr) {
    S = EFI_NOT_FOUND;
  } else {
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Out;
    for (const OpenRecord &O : P->Opens) Out.push_back({O.Agent, O.Controller, O.Attributes, O.OpenCount});
    VOID *Buf = nullptr;
    // Allocated through the boot services table, so the result is a normal pool block that the
    // caller gives back with FreePool, and the allocation can be made to fail like any other.
    S = B->M_.BootServices()->AllocatePool(EfiBootServicesData, Out.size() * sizeof(Out[0]), &Buf);
    if (!EFI_ERROR(S)) {
      // Without opens there is nothing to copy and Out.data() may be null. The caller then gets a
      // count of 0 and still a block to free.
      if (!Out.empty()) std::memcpy(Buf, Out.data(), Out.size() * sizeof(Out[0]));
      *EntryBuffer = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Buf);
      *EntryCount = Out.size();
    }
  }
  TRACE("OpenProtocolInformation(%s, %s) = %s", B->HandleName(Handle).c_str(), GuidText(Protocol).c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                               UINTN *ProtocolBufferCount) {
  BOOT_OR_RETURN(B);
  HandleRecord *H = B->FindHandle(Handle);
  EFI_STATUS S = EFI_SUCCESS;
  if (H == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    VOID *Buf = nullptr;
    S = B->M_.BootServices()->AllocatePool(EfiBootServicesData, H->Protocols.size() * sizeof(EFI_GUID *), &Buf);
    if (!EFI_ERROR(S)) {
      EFI_GUID **Out = static_cast<EFI_GUID **>(Buf);
      // Only the array belongs to the caller. The GUIDs it points to are the interned ones and
      // must not be freed or changed.
      for (size_t i = 0; i < H->Protocols.size(); ++i) Out[i] = const_cast<EFI_GUID *>(H->Protocols[i].Guid);
      *ProtocolBuffer = Out;
      *ProtocolBufferCount = H->Protocols.size();
    }
  }
  TRACE("ProtocolsPerHandle(%s) = %s", B->HandleName(Handle).c_str(), StatusText(S).c_str());
  return S;
}

// The handles a search finds. For ByRegisterNotify at most one (the next new install), which is
// consumed only when Consume is set.
static EFI_STATUS SearchHandles(BootServicesEmulation *B, EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                VOID *SearchKey, std::vector<EFI_HANDLE> *Out, NotifyRegistration **Reg) {
  *Reg = nullptr;
  switch (SearchType) {
    case AllHandles:
      // NewHandle appends to Handles, so they come out in order of creation.
      for (auto &H : B->Handles) Out->push_back(H.get());
      break;
    case ByProtocol: {
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      auto It = B->ProtocolHandles.find(*Protocol);
      // A GUID that no handle carries has no entry here, and the empty result becomes
      // EFI_NOT_FOUND below.
      if (It != B->ProtocolHandles.end())
        for (const auto &[Seq, H] : It->second) Out->push_back(H);
      break;
    }
    case ByRegisterNotify: {
      NotifyRegistration *R = B->FindRegistration(SearchKey);
      if (R == nullptr) return EFI_INVALID_PARAMETER;
      // The entry is only looked at. *Reg tells the caller which queue to pop once the handle has
      // really been delivered.
      if (!R->Pending.empty()) Out->push_back(R->Pending.front().first);
      *Reg = R;
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

static const char *SearchName(EFI_LOCATE_SEARCH_TYPE T) {
  switch (T) {
    case AllHandles: return "AllHandles";
    case ByProtocol: return "ByProtocol";
    case ByRegisterNotify: return "ByRegisterNotify";
  }
  // Reached for values outside the enumeration, so that a rejected search can still be traced.
  return "?";
}

static EFI_STATUS EFIAPI EmuLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                         VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S;
  std::vector<EFI_HANDLE> Found;
  NotifyRegistration *Reg = nullptr;
  // Size 0 without a buffer is allowed: that is how a caller asks for the size.
  if (BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
    S = EFI_INVALID_PARAMETER;
  } else {
    S = SearchHandles(B, SearchType, Protocol, SearchKey, &Found, &Reg);
    if (S == EFI_SUCCESS) {
      // Three handles need 24 bytes with 8-byte pointers. A call with size 0 gets
      // EFI_BUFFER_TOO_SMALL and finds 24 in *BufferSize.
      UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
      if (*BufferSize < Needed) {
        S = EFI_BUFFER_TOO_SMALL;
      } else {
        if (Buffer == nullptr) {
          S = EFI_INVALID_PARAMETER;
        } else {
          std::memcpy(Buffer, Found.data(), Needed);
          // Popped only after the copy, so a call that merely learned the size does not lose the
          // notification.
          if (Reg != nullptr) Reg->Pending.pop_front();
        }
      }
      *BufferSize = Needed;
    }
  }
  TRACE("LocateHandle(%s, %s) = %s, %zu handles", SearchName(SearchType), GuidText(Protocol).c_str(), StatusText(S).c_str(),
        Found.size());
  return S;
}

static EFI_STATUS EFIAPI EmuLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                               VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S;
  std::vector<EFI_HANDLE> Found;
  NotifyRegistration *Reg = nullptr;
  if (NoHandles == nullptr || Buffer == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    *NoHandles = 0;
    *Buffer = nullptr;
    // Both outputs were cleared above, so a failed search or allocation leaves a count of 0 and a
    // null buffer.
    S = SearchHandles(B, SearchType, Protocol, SearchKey, &Found, &Reg);
    if (S == EFI_SUCCESS) {
      VOID *Buf = nullptr;
      S = B->M_.BootServices()->AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Buf);
      if (!EFI_ERROR(S)) {
        std::memcpy(Buf, Found.data(), Found.size() * sizeof(EFI_HANDLE));
        *Buffer = static_cast<EFI_HANDLE *>(Buf);
        *NoHandles = Found.size();
        // The notification is used up only now; if the allocation fails it stays queued for the
        // next call.
        if (Reg != nullptr) Reg->Pending.pop_front();
      }
    }
  }
  TRACE("LocateHandleBuffer(%s, %s) = %s, %zu handles", SearchName(SearchType), GuidText(Protocol).c_str(), StatusText(S).c_str(),
        Found.size());
  return S;
}

static EFI_STATUS EFIAPI EmuLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_NOT_FOUND;
  if (Interface == nullptr || Protocol == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    *Interface = nullptr;
    // Without a registration the oldest install wins, not the oldest handle. If H1 got the
    // protocol as install 9 and H2 as install 4, H2's interface is returned.
    if (Registration == nullptr) {
      const ProtocolEntry *Best = nullptr;
      auto It = B->ProtocolHandles.find(*Protocol);
      if (It != B->ProtocolHandles.end()) {
        for (const auto &[Seq, H] : It->second) {
          const ProtocolEntry *P = B->FindProtocol(H, *Protocol);
          if (P != nullptr && (Best == nullptr || P->Seq < Best->Seq)) Best = P;
        }
      }
      if (Best != nullptr) {
        *Interface = Best->Interface;
        S = EFI_SUCCESS;
      }
    } else {
      NotifyRegistration *R = B->FindRegistration(Registration);
      // The key must be a live registration, and one made for this same GUID.
      if (R == nullptr || R->Guid != *Protocol) {
        S = EFI_INVALID_PARAMETER;
      } else if (!R->Pending.empty()) {
        *Interface = R->Pending.front().second;
        // Each queued install is delivered once, so a caller can repeat the call until it gets
        // EFI_NOT_FOUND, the initial status that an empty queue leaves in place.
        R->Pending.pop_front();
        S = EFI_SUCCESS;
      }
    }
  }
  TRACE("LocateProtocol(%s%s) = %s", GuidText(Protocol).c_str(), Registration ? ", registration" : "", StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  if (Protocol == nullptr || Registration == nullptr || B->FindEvent(Event) == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    // The queue starts empty, so interfaces installed before the registration are not reported
    // through it.
    auto R = std::make_unique<NotifyRegistration>();
    // Copied by value, so the caller's GUID need not outlive this call.
    R->Guid = *Protocol;
    R->Event = Event;
    *Registration = R.get();
    // The vector owns the record through a pointer, so the address given out as the key stays the
    // same as the vector grows.
    B->Registrations.push_back(std::move(R));
  }
  TRACE("RegisterProtocolNotify(%s, %s) = %s", GuidText(Protocol).c_str(), B->EventName(Event).c_str(), StatusText(S).c_str());
  return S;
}

// Longest device-path prefix among the handles that carry both Protocol and a device path.
static EFI_STATUS EFIAPI EmuLocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                             EFI_HANDLE *Device) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_NOT_FOUND;
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    size_t SourceSize = DevicePathBytes(*DevicePath, kMaxDevicePathBytes);
    if (SourceSize == 0) {
      S = EFI_INVALID_PARAMETER;
    } else {
      const uint8_t *Src = reinterpret_cast<const uint8_t *>(*DevicePath);
      // Length of the nodes before the end node, which is as much as a handle's path may cover.
      size_t SourceBody = SourceSize - END_DEVICE_PATH_LENGTH;
      HandleRecord *Best = nullptr;
      size_t BestSize = 0;
      // A handle's path that is a prefix of the source ends where a node of the source starts
      // (the node lengths are part of the bytes compared), so only those prefixes are looked up:
      // the longest with a handle that carries Protocol wins, the first created among equals.
      std::vector<size_t> Starts;
      // Collects the offset of each node, the end node included. Nodes of 12 and 6 bytes and a
      // 4-byte end give 0, 12 and 18; offset 18 stands for a match of the whole path.
      for (DevicePathNode N(*DevicePath, SourceSize); N.IsValid(); N = N.Next()) {
        Starts.push_back(static_cast<size_t>(reinterpret_cast<const uint8_t *>(N.Raw()) - Src));
        if (N.IsEndEntire()) break;
      }
      // Counts down so that the longest prefix is tried first: 18, 12, then 0 in that example. The
      // test before the decrement ends the unsigned loop cleanly at 0.
      for (size_t i = Starts.size(); i-- > 0 && Best == nullptr;) {
        auto It = B->PathHandles.find(std::string(reinterpret_cast<const char *>(Src), Starts[i]));
        if (It == B->PathHandles.end()) continue;
        for (const auto &[Seq, H] : It->second) {
          // A handle without Protocol is passed over, so a longer path that lacks it does not hide
          // a shorter one that has it.
          if (B->FindProtocol(H, *Protocol) == nullptr) continue;
          Best = H;
          BestSize = Starts[i];
          break;
        }
      }
      // Paths with an unusual end node: compared the slow way.
      for (const auto &[Seq, H] : B->OddPathHandles) {
        if (B->FindProtocol(H, *Protocol) == nullptr) continue;
        ProtocolEntry *Dp = B->FindProtocol(H, gEfiDevicePathProtocolGuid);
        if (Dp == nullptr || Dp->Interface == nullptr) continue;
        size_t Size = DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Dp->Interface), kMaxDevicePathBytes);
        if (Size == 0) continue;
        size_t Body = Size - END_DEVICE_PATH_LENGTH;
        // Only the bytes before the end are compared, and a path longer than the source cannot be
        // its prefix.
        if (Body > SourceBody || std::memcmp(Dp->Interface, Src, Body) != 0) continue;
        // Applies the same ranking across both kinds of path: the longer match wins, and the lower
        // Seq decides between equals.
        if (Best == nullptr || Body > BestSize || (Body == BestSize && H->Seq < Best->Seq)) {
          Best = H;
          BestSize = Body;
        }
      }
      // The caller's pointer is moved on to the part not matched, inside its own path and without
      // a copy. A match of 12 bytes leaves it at offset 12; a full match leaves it at the end
      // node.
      if (Best != nullptr) {
        *Device = Best;
        *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Src) + BestSize);
        S = EFI_SUCCESS;
      }
    }
  }
  TRACE("LocateDevicePath(%s) = %s%s%s", GuidText(Protocol).c_str(), StatusText(S).c_str(), S == EFI_SUCCESS ? " " : "",
        S == EFI_SUCCESS ? B->HandleName(*Device).c_str() : "");
  return S;
}

static EFI_STATUS EFIAPI EmuInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  if (Guid == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    auto &T = B->ConfigTables;
    auto It = std::find_if(T.begin(), T.end(), [&](const EFI_CONFIGURATION_TABLE &E) { return E.VendorGuid == *Guid; });
    // A null table means removal, which fails if the GUID has no entry. Otherwise an existing
    // entry is replaced in place, so a GUID appears at most once.
    if (Table == nullptr) {
      if (It == T.end()) {
        S = EFI_NOT_FOUND;
      } else {
        T.erase(It);
      }
    } else if (It != T.end()) {
      It->VendorTable = Table;
    } else {
      T.push_back({*Guid, Table});
    }
    if (S == EFI_SUCCESS) {
      EFI_SYSTEM_TABLE *St = B->M_.SystemTable();
      // Adding an entry can move the vector's storage, so the count and pointer in the system
      // table are set again after each change.
      St->NumberOfTableEntries = T.size();
      St->ConfigurationTable = T.empty() ? nullptr : T.data();
      // The checksum covers its own field, which must be zero during the calculation.
      St->Hdr.CRC32 = 0;
      St->Hdr.CRC32 = Crc32(St, St->Hdr.HeaderSize);
      // Events in the group named by the table GUID learn about the change.
      B->SignalGroup(*Guid);
      B->DispatchNotifies();
    }
  }
  TRACE("InstallConfigurationTable(%s) = %s", GuidText(Guid).c_str(), StatusText(S).c_str());
  return S;
}

// The arguments of the ms_abi variadic protocol calls: pairs of (GUID pointer, interface pointer)
// ended by a null GUID pointer.
static std::vector<std::pair<const EFI_GUID *, void *>> ReadProtocolPairs(__builtin_ms_va_list &Args) {
  // Collected in a vector because the callers go over the pairs more than once: to check, to apply
  // and to roll back.
  std::vector<std::pair<const EFI_GUID *, void *>> Pairs;
  for (;;) {
    const EFI_GUID *G = __builtin_va_arg(Args, const EFI_GUID *);
    // The list ends with a lone null GUID. No interface follows it, so none may be read.
    if (G == nullptr) break;
    void *I = __builtin_va_arg(Args, void *);
    Pairs.emplace_back(G, I);
  }
  return Pairs;
}

static EFI_STATUS EFIAPI EmuInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  BOOT_OR_RETURN(B);
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  std::vector<std::pair<const EFI_GUID *, void *>> Pairs = ReadProtocolPairs(Args);
  __builtin_ms_va_end(Args);

  EFI_STATUS S = EFI_SUCCESS;
  {
    // One guard spans the check, the installs and the rollback.
    TplGuard Guard(B);
    // A device path that some handle already carries would make a second handle for one device.
    for (auto &[G, I] : Pairs) {
      // Only pairs that bring a real device path need the check.
      if (*G != gEfiDevicePathProtocolGuid || I == nullptr) continue;
      size_t Size = DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(I), kMaxDevicePathBytes);
      if (Size == 0) continue;
      // Same bytes, end node included: the same key, or among the odd ones.
      const void *New = I;
      // Compares whole paths. A key match alone shows only that the bytes before the end node are
      // equal.
      auto Same = [&, New](HandleRecord *H) {
        ProtocolEntry *Dp = B->FindProtocol(H, gEfiDevicePathProtocolGuid);
        return Dp != nullptr && Dp->Interface != nullptr &&
               DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Dp->Interface), kMaxDevicePathBytes) == Size &&
               std::memcmp(Dp->Interface, New, Size) == 0;
      };
      auto It = B->PathHandles.find(std::string(static_cast<const char *>(I), Size - END_DEVICE_PATH_LENGTH));
      if (It != B->PathHandles.end())
        for (const auto &[Seq, H] : It->second)
          if (Same(H)) S = EFI_ALREADY_STARTED;
      for (const auto &[Seq, H] : B->OddPathHandles)
        if (Same(H)) S = EFI_ALREADY_STARTED;
    }
    // Install writes a new handle into *Handle, so that later pairs join it. The old value is kept
    // for a failure.
    EFI_HANDLE Original = *Handle;
    size_t Done = 0;
    // Done counts the pairs that succeeded: a failing pair leaves the loop before the increment.
    // If the path check already failed, the loop does not start and Done stays 0.
    for (; S == EFI_SUCCESS && Done < Pairs.size(); ++Done) {
      S = B->Install(Handle, *Pairs[Done].first, Pairs[Done].second);
      if (EFI_ERROR(S)) break;
    }
    if (EFI_ERROR(S)) {
      // The rollback needs the live handle in *Handle, so the original value is restored only
      // afterwards. A handle created here disappears with its last protocol.
      for (size_t i = 0; i < Done; ++i) B->Uninstall(*Handle, *Pairs[i].first, Pairs[i].second);
      *Handle = Original;
    }
  }
  TRACE("InstallMultipleProtocolInterfaces(%zu protocols) = %s", Pairs.size(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  BOOT_OR_RETURN(B);
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  std::vector<std::pair<const EFI_GUID *, void *>> Pairs = ReadProtocolPairs(Args);
  __builtin_ms_va_end(Args);

  EFI_STATUS S = EFI_SUCCESS;
  {
    TplGuard Guard(B);
    size_t Done = 0;
    for (; Done < Pairs.size(); ++Done) {
      // Whatever status Uninstall gives, the caller sees EFI_INVALID_PARAMETER. Done again counts
      // only the pairs that succeeded.
      if (EFI_ERROR(B->Uninstall(Handle, *Pairs[Done].first, Pairs[Done].second))) {
        S = EFI_INVALID_PARAMETER;
        break;
      }
    }
    if (EFI_ERROR(S)) {
      // Put back what was removed; the handle may have gone with its last protocol.
      EFI_HANDLE H = B->FindHandle(Handle) != nullptr ? Handle : nullptr;
      // If H is null, the first Install creates a handle and stores it in H, so the remaining
      // pairs land on that same handle.
      for (size_t i = 0; i < Done; ++i) B->Install(&H, *Pairs[i].first, Pairs[i].second);
    }
  }
  TRACE("UninstallMultipleProtocolInterfaces(%zu protocols) = %s", Pairs.size(), StatusText(S).c_str());
  return S;
}

// Sets only the members served here and leaves the rest of T alone, so the order of this call and
// FillMemoryServices does not matter.
void FillProtocolServices(EFI_BOOT_SERVICES *T) {
  T->InstallProtocolInterface = EmuInstallProtocolInterface;
  T->ReinstallProtocolInterface = EmuReinstallProtocolInterface;
  T->UninstallProtocolInterface = EmuUninstallProtocolInterface;
  T->HandleProtocol = EmuHandleProtocol;
  T->RegisterProtocolNotify = EmuRegisterProtocolNotify;
  T->LocateHandle = EmuLocateHandle;
  T->LocateDevicePath = EmuLocateDevicePath;
  T->InstallConfigurationTable = EmuInstallConfigurationTable;
  T->OpenProtocol = EmuOpenProtocol;
  T->CloseProtocol = EmuCloseProtocol;
  T->OpenProtocolInformation = EmuOpenProtocolInformation;
  T->ProtocolsPerHandle = EmuProtocolsPerHandle;
  T->LocateHandleBuffer = EmuLocateHandleBuffer;
  T->LocateProtocol = EmuLocateProtocol;
  T->InstallMultipleProtocolInterfaces = EmuInstallMultipleProtocolInterfaces;
  T->UninstallMultipleProtocolInterfaces = EmuUninstallMultipleProtocolInterfaces;
}

}  // namespace emu
