// Boot services of the emulated platform: TPL, pool and pages, events and timers, the protocol
// database, images, driver connection and the small utilities. Each service reaches the booted
// machine through Machine::Current().
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "emulator/boot_state.h"
#include "platform/device_path.h"
#include "platform/guids.h"

namespace emu {

namespace {

constexpr uint8_t kFreshPoolByte = 0xAF;  // new pool is not zeroed: callers must not rely on it
constexpr uint8_t kFreedPoolByte = 0xDF;
constexpr UINTN kPageSize = 4096;
constexpr size_t kMaxDevicePathBytes = 64 * 1024;

bool ValidPoolType(EFI_MEMORY_TYPE T) {
  uint32_t V = static_cast<uint32_t>(T);
  if (V >= 0x70000000u) return true;  // OEM and OS-loader ranges
  return V < EfiMaxMemoryType && V != EfiConventionalMemory && V != EfiPersistentMemory;
}

// Raises to TPL_NOTIFY for the length of a database change and restores (dispatching notifies) on
// the way out, as firmware does around every protocol service.
class TplGuard {
 public:
  explicit TplGuard(BootServicesEmulation *B) : B_(B), Old_(B->CurrentTpl) {
    if (B_->CurrentTpl < TPL_NOTIFY) B_->CurrentTpl = TPL_NOTIFY;
  }
  // Notify functions run from here may reset the machine, so this destructor may throw.
  ~TplGuard() noexcept(false) {
    B_->CurrentTpl = Old_;
    // While a reset or an exit unwinds through here no more driver code may run.
    if (std::uncaught_exceptions() == 0) B_->DispatchNotifies();
  }

 private:
  BootServicesEmulation *B_;
  EFI_TPL Old_;
};

std::string GuidText(const EFI_GUID *G) {
  if (G == nullptr) return "(null)";
  std::string Name = Machine::ProtocolName(*G);
  return Name.empty() ? GuidToString(*G) : GuidToString(*G) + " " + Name;
}

#define TRACE(...)                                           \
  do {                                                       \
    if (Machine::Current()->TraceOn()) Machine::Current()->Trace(__VA_ARGS__); \
  } while (0)

#define BOOT_OR_RETURN(B)                                    \
  BootServicesEmulation *B = CurrentBoot();                  \
  if (B == nullptr) return EFI_NOT_READY

std::string StatusText(EFI_STATUS S) { return StatusToString(S); }

}  // namespace

BootServicesEmulation *CurrentBoot() {
  Machine *M = Machine::Current();
  return M != nullptr ? M->BootState() : nullptr;
}

size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Max) {
  if (Path == nullptr) return 0;
  DevicePathNode N(Path, Max);
  size_t Total = 0;
  while (N.IsValid()) {
    Total += N.Length();
    if (N.IsEndEntire()) return Total;
    N = N.Next();
  }
  return 0;
}

std::string Utf16ToTrace(const CHAR16 *S, size_t MaxChars) {
  if (S == nullptr) return "(null)";
  std::u16string U;
  for (size_t i = 0; i < MaxChars && S[i] != 0; ++i) U.push_back(S[i]);
  return "L\"" + Narrow(U) + "\"";
}

uint32_t Crc32(const void *Data, size_t Size) {
  static uint32_t Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t C = i;
      for (int k = 0; k < 8; ++k) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Table[i] = C;
    }
    Ready = true;
  }
  uint32_t Crc = 0xFFFFFFFFu;
  const uint8_t *P = static_cast<const uint8_t *>(Data);
  for (size_t i = 0; i < Size; ++i) Crc = Table[(Crc ^ P[i]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFu;
}

// ============================================================================================
// Boot state helpers
// ============================================================================================

BootServicesEmulation::~BootServicesEmulation() {
  for (auto &[Ptr, Size] : Pool) std::free(Ptr);
  for (auto &[Addr, Count] : Pages) munmap(reinterpret_cast<void *>(Addr), Count * kPageSize);
}

EventRecord *BootServicesEmulation::FindEvent(EFI_EVENT E) {
  auto It = Events.find(E);
  return It == Events.end() ? nullptr : It->second.get();
}

std::string BootServicesEmulation::EventName(EFI_EVENT E) {
  EventRecord *R = FindEvent(E);
  return R != nullptr ? "E" + std::to_string(R->Seq) : "E?";
}

void BootServicesEmulation::SignalOne(EventRecord *E) {
  if (E->Type & EVT_NOTIFY_SIGNAL) {
    E->Signaled = true;
    if (!E->Queued) {
      E->Queued = true;
      E->QueueSeq = ++QueueSeq;
    }
  } else {
    E->Signaled = true;
  }
}

void BootServicesEmulation::SignalGroup(const EFI_GUID &G) {
  // Members are queued in the order they were created.
  std::vector<EventRecord *> Members;
  for (auto &[Key, R] : Events)
    if (R->HasGroup && R->Group == G) Members.push_back(R.get());
  std::sort(Members.begin(), Members.end(), [](EventRecord *A, EventRecord *B) { return A->Seq < B->Seq; });
  for (EventRecord *E : Members) SignalOne(E);
}

void BootServicesEmulation::Signal(EventRecord *E) {
  if (E->HasGroup) {
    SignalGroup(E->Group);
  } else {
    SignalOne(E);
  }
}

// Runs queued notify functions whose TPL is above the current one: highest TPL first, in queue
// order within a TPL, each at its own TPL. A notify function may signal, close or create events.
void BootServicesEmulation::DispatchNotifies() {
  for (;;) {
    EventRecord *Best = nullptr;
    for (auto &[Key, R] : Events) {
      if (!R->Queued || R->NotifyTpl <= CurrentTpl) continue;
      if (Best == nullptr || R->NotifyTpl > Best->NotifyTpl ||
          (R->NotifyTpl == Best->NotifyTpl && R->QueueSeq < Best->QueueSeq))
        Best = R.get();
    }
    if (Best == nullptr) return;
    Best->Queued = false;
    if (Best->Type & EVT_NOTIFY_SIGNAL) Best->Signaled = false;
    struct Restore {
      EFI_TPL &Tpl;
      EFI_TPL Saved;
      ~Restore() { Tpl = Saved; }
    } R{CurrentTpl, CurrentTpl};
    CurrentTpl = Best->NotifyTpl;
    EFI_EVENT_NOTIFY Fn = Best->Notify;
    void *Ctx = Best->Context;
    EFI_EVENT Handle = Best;
    Fn(Handle, Ctx);
  }
}

bool BootServicesEmulation::NextTimerDue(uint64_t *DueUs) const {
  bool Found = false;
  for (auto &[Key, R] : Events) {
    if (!R->TimerArmed) continue;
    if (!Found || R->DueUs < *DueUs) *DueUs = R->DueUs;
    Found = true;
  }
  return Found;
}

void BootServicesEmulation::FireTimersUpTo(uint64_t TargetUs) {
  for (;;) {
    EventRecord *Next = nullptr;
    for (auto &[Key, R] : Events) {
      if (!R->TimerArmed || R->DueUs > TargetUs) continue;
      if (Next == nullptr || R->DueUs < Next->DueUs || (R->DueUs == Next->DueUs && R->Seq < Next->Seq))
        Next = R.get();
    }
    if (Next == nullptr) break;
    if (Next->DueUs > M_.NowMicroseconds()) M_.SetClock(Next->DueUs);
    if (Next->TimerPeriodic) {
      Next->DueUs += Next->PeriodUs;
    } else {
      Next->TimerArmed = false;
    }
    Signal(Next);
    DispatchNotifies();
  }
  if (TargetUs > M_.NowMicroseconds()) M_.SetClock(TargetUs);
}

const EFI_GUID *BootServicesEmulation::Intern(const EFI_GUID &G) {
  auto It = Interned.find(G);
  if (It != Interned.end()) return It->second.get();
  auto P = std::make_unique<EFI_GUID>(G);
  const EFI_GUID *R = P.get();
  Interned.emplace(G, std::move(P));
  return R;
}

HandleRecord *BootServicesEmulation::FindHandle(EFI_HANDLE H) {
  if (H == nullptr) return nullptr;
  auto It = HandleIndex.find(H);
  return It == HandleIndex.end() ? nullptr : It->second;
}

HandleRecord *BootServicesEmulation::NewHandle() {
  auto H = std::make_unique<HandleRecord>();
  H->Seq = ++HandleSeq;
  HandleRecord *R = H.get();
  HandleIndex[R] = R;
  Handles.push_back(std::move(H));
  return R;
}

void BootServicesEmulation::DestroyHandleIfEmpty(HandleRecord *H) {
  if (!H->Protocols.empty()) return;
  HandleIndex.erase(H);
  for (auto &Reg : Registrations) {
    auto &P = Reg->Pending;
    P.erase(std::remove_if(P.begin(), P.end(), [H](const auto &E) { return E.first == H; }), P.end());
  }
  for (auto &Other : Handles) {
    auto &C = Other->Children;
    C.erase(std::remove(C.begin(), C.end(), static_cast<EFI_HANDLE>(H)), C.end());
  }
  Handles.erase(std::remove_if(Handles.begin(), Handles.end(), [H](const auto &P) { return P.get() == H; }),
                Handles.end());
}

ProtocolEntry *BootServicesEmulation::FindProtocol(HandleRecord *H, const EFI_GUID &G) {
  if (H == nullptr) return nullptr;
  for (auto &P : H->Protocols)
    if (*P.Guid == G) return &P;
  return nullptr;
}

std::string BootServicesEmulation::HandleName(EFI_HANDLE H) {
  if (H == nullptr) return "NULL";
  HandleRecord *R = FindHandle(H);
  return R != nullptr ? "H" + std::to_string(R->Seq) : "H?";
}

NotifyRegistration *BootServicesEmulation::FindRegistration(void *Key) {
  for (auto &R : Registrations)
    if (R.get() == Key) return R.get();
  return nullptr;
}

void BootServicesEmulation::NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID &G, void *Interface) {
  for (auto &R : Registrations) {
    if (R->Guid != G) continue;
    R->Pending.emplace_back(Handle, Interface);
    if (EventRecord *E = FindEvent(R->Event)) Signal(E);
  }
}

EFI_STATUS BootServicesEmulation::Install(EFI_HANDLE *Handle, const EFI_GUID &G, void *Interface) {
  HandleRecord *H = nullptr;
  if (*Handle == nullptr) {
    H = NewHandle();
  } else {
    H = FindHandle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    if (FindProtocol(H, G) != nullptr) return EFI_INVALID_PARAMETER;
  }
  H->Protocols.push_back(ProtocolEntry{Intern(G), Interface, ++InstallSeq, {}});
  *Handle = H;
  NotifyInstalled(H, G, Interface);
  return EFI_SUCCESS;
}

EFI_STATUS BootServicesEmulation::Uninstall(EFI_HANDLE Handle, const EFI_GUID &G, void *Interface) {
  HandleRecord *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *P = FindProtocol(H, G);
  if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;
  // Give the managing drivers a chance to let go, as DisconnectController would.
  if (std::any_of(P->Opens.begin(), P->Opens.end(),
                  [](const OpenRecord &O) { return O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER; }) &&
      H->Disconnect) {
    DisconnectHandler Fn = H->Disconnect;
    Fn(Handle);
    H = FindHandle(Handle);
    P = FindProtocol(H, G);
    if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;
  }
  for (const OpenRecord &O : P->Opens)
    if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
  for (auto &Reg : Registrations) {
    auto &Q = Reg->Pending;
    Q.erase(std::remove_if(Q.begin(), Q.end(),
                           [&](const auto &E) { return E.first == Handle && E.second == Interface && Reg->Guid == G; }),
            Q.end());
  }
  H->Protocols.erase(H->Protocols.begin() + (P - H->Protocols.data()));
  DestroyHandleIfEmpty(H);
  return EFI_SUCCESS;
}

// ============================================================================================
// TPL
// ============================================================================================

static EFI_TPL EFIAPI EmuRaiseTPL(EFI_TPL NewTpl) {
  BootServicesEmulation *B = CurrentBoot();
  if (B == nullptr) return TPL_APPLICATION;
  EFI_TPL Old = B->CurrentTpl;
  if (NewTpl < Old) B->M_.RecordFault("RaiseTPL to " + std::to_string(NewTpl) + " below the current " + std::to_string(Old));
  if (NewTpl > TPL_HIGH_LEVEL) B->M_.RecordFault("RaiseTPL above TPL_HIGH_LEVEL");
  B->CurrentTpl = NewTpl;
  return Old;
}

static VOID EFIAPI EmuRestoreTPL(EFI_TPL OldTpl) {
  BootServicesEmulation *B = CurrentBoot();
  if (B == nullptr) return;
  if (OldTpl > B->CurrentTpl)
    B->M_.RecordFault("RestoreTPL to " + std::to_string(OldTpl) + " above the current " + std::to_string(B->CurrentTpl));
  B->CurrentTpl = OldTpl;
  B->DispatchNotifies();
}

// ============================================================================================
// Memory
// ============================================================================================

static EFI_STATUS EFIAPI EmuAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  if (Buffer == nullptr || !ValidPoolType(PoolType)) {
    S = EFI_INVALID_PARAMETER;
  } else if (B->M_.InjectedAllocationFailure("AllocatePool") || Size > (UINTN(1) << 32) ||
             B->M_.ShouldFailAllocation()) {
    S = EFI_OUT_OF_RESOURCES;
  } else {
    void *P = std::malloc(Size == 0 ? 1 : Size);
    if (P == nullptr) {
      S = EFI_OUT_OF_RESOURCES;
    } else {
      std::memset(P, kFreshPoolByte, Size == 0 ? 1 : Size);
      B->Pool[P] = Size;
      *Buffer = P;
    }
  }
  TRACE("AllocatePool(%llu) = %s", static_cast<unsigned long long>(Size), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuFreePool(VOID *Buffer) {
  BOOT_OR_RETURN(B);
  auto It = B->Pool.find(Buffer);
  if (It == B->Pool.end()) {
    B->M_.RecordFault(Buffer == nullptr ? "FreePool(NULL)" : "FreePool of a pointer that is not a live pool block");
    TRACE("FreePool(?) = %s", StatusText(EFI_INVALID_PARAMETER).c_str());
    return EFI_INVALID_PARAMETER;
  }
  size_t Size = It->second;
  B->M_.NoteFreedBlock(Buffer, Size);
  std::memset(Buffer, kFreedPoolByte, Size == 0 ? 1 : Size);
  std::free(Buffer);
  B->Pool.erase(It);
  TRACE("FreePool(%llu) = Success", static_cast<unsigned long long>(Size));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                          EFI_PHYSICAL_ADDRESS *Memory) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidPoolType(MemoryType)) {
    S = EFI_INVALID_PARAMETER;
  } else if (B->M_.InjectedAllocationFailure("AllocatePages") || Pages == 0 || Pages > (UINTN(1) << 20)) {
    S = EFI_OUT_OF_RESOURCES;
  } else {
    size_t Bytes = Pages * kPageSize;
    void *P = MAP_FAILED;
    if (Type == AllocateAddress) {
      if (*Memory % kPageSize != 0) {
        S = EFI_NOT_FOUND;
      } else {
        P = mmap(reinterpret_cast<void *>(*Memory), Bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (P != MAP_FAILED && reinterpret_cast<uint64_t>(P) != *Memory) {
          munmap(P, Bytes);
          P = MAP_FAILED;
        }
        if (P == MAP_FAILED) S = EFI_NOT_FOUND;
      }
    } else {
      int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
      if (Type == AllocateMaxAddress && *Memory < 0xFFFFFFFFull) Flags |= MAP_32BIT;
      P = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, Flags, -1, 0);
      if (P != MAP_FAILED && Type == AllocateMaxAddress && reinterpret_cast<uint64_t>(P) + Bytes - 1 > *Memory) {
        munmap(P, Bytes);
        P = MAP_FAILED;
      }
      if (P == MAP_FAILED) S = EFI_OUT_OF_RESOURCES;
    }
    if (S == EFI_SUCCESS) {
      *Memory = reinterpret_cast<uint64_t>(P);
      B->Pages[*Memory] = Pages;
      ++B->MapKey;
    }
  }
  TRACE("AllocatePages(%llu) = %s", static_cast<unsigned long long>(Pages), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  auto It = B->Pages.find(Memory);
  if (It == B->Pages.end() || It->second != Pages) {
    S = EFI_NOT_FOUND;
    B->M_.RecordFault("FreePages of memory that AllocatePages did not return");
  } else {
    B->M_.NoteFreedBlock(reinterpret_cast<void *>(Memory), Pages * kPageSize);
    munmap(reinterpret_cast<void *>(Memory), Pages * kPageSize);
    B->Pages.erase(It);
    ++B->MapKey;
  }
  TRACE("FreePages(%llu) = %s", static_cast<unsigned long long>(Pages), StatusText(S).c_str());
  return S;
}

// A small map: the page allocations of this boot and one block of conventional memory.
static EFI_STATUS EFIAPI EmuGetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                         UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  BOOT_OR_RETURN(B);
  constexpr UINTN kDescSize = 48;  // larger than the structure, as on real firmware
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Needed = (B->Pages.size() + 1) * kDescSize;
  if (DescriptorSize) *DescriptorSize = kDescSize;
  if (DescriptorVersion) *DescriptorVersion = 1;
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr || MapKey == nullptr || DescriptorSize == nullptr || DescriptorVersion == nullptr)
    return EFI_INVALID_PARAMETER;
  uint8_t *Out = reinterpret_cast<uint8_t *>(MemoryMap);
  std::memset(Out, 0, Needed);
  auto Put = [&](uint32_t Type, uint64_t Start, uint64_t Pages) {
    EFI_MEMORY_DESCRIPTOR D = {};
    D.Type = Type;
    D.PhysicalStart = Start;
    D.NumberOfPages = Pages;
    D.Attribute = 0xF;  // UC WC WT WB
    std::memcpy(Out, &D, sizeof D);
    Out += kDescSize;
  };
  Put(EfiConventionalMemory, 0x100000, 0x4000);
  for (auto &[Addr, Count] : B->Pages) Put(EfiBootServicesData, Addr, Count);
  *MemoryMapSize = Needed;
  *MapKey = B->MapKey;
  return EFI_SUCCESS;
}

// ============================================================================================
// Events and timers
// ============================================================================================

static EFI_STATUS CreateEventCommon(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  BOOT_OR_RETURN(B);
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  const uint32_t Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  bool Special = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (!Special && (Type & ~Known) != 0) return EFI_INVALID_PARAMETER;
  if (Special && EventGroup != nullptr) return EFI_INVALID_PARAMETER;
  if ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
    if (NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  auto R = std::make_unique<EventRecord>();
  R->Seq = ++B->EventSeq;
  R->Type = Type;
  R->NotifyTpl = NotifyTpl;
  R->Notify = NotifyFunction;
  R->Context = const_cast<VOID *>(NotifyContext);
  if (EventGroup != nullptr) {
    R->HasGroup = true;
    R->Group = *EventGroup;
  } else if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    R->HasGroup = true;
    R->Group = gExitBootServicesEventGroupGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    R->HasGroup = true;
    R->Group = gVirtualAddressChangeEventGroupGuid;
  }
  EventRecord *P = R.get();
  B->Events[P] = std::move(R);
  *Event = P;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                        VOID *NotifyContext, EFI_EVENT *Event) {
  EFI_STATUS S = CreateEventCommon(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
  if (CurrentBoot()) {
    TRACE("CreateEvent(0x%x, %llu) = %s%s%s", Type, static_cast<unsigned long long>(NotifyTpl), StatusText(S).c_str(),
          EFI_ERROR(S) ? "" : " ", EFI_ERROR(S) ? "" : CurrentBoot()->EventName(*Event).c_str());
  }
  return S;
}

static EFI_STATUS EFIAPI EmuCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                          const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  EFI_STATUS S = CreateEventCommon(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  if (CurrentBoot()) {
    TRACE("CreateEventEx(0x%x, %llu, %s) = %s%s%s", Type, static_cast<unsigned long long>(NotifyTpl),
          GuidText(EventGroup).c_str(), StatusText(S).c_str(), EFI_ERROR(S) ? "" : " ",
          EFI_ERROR(S) ? "" : CurrentBoot()->EventName(*Event).c_str());
  }
  return S;
}

static EFI_STATUS EFIAPI EmuSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  BOOT_OR_RETURN(B);
  EventRecord *E = B->FindEvent(Event);
  EFI_STATUS S = EFI_SUCCESS;
  if (E == nullptr || !(E->Type & EVT_TIMER) || Type > TimerRelative) {
    S = EFI_INVALID_PARAMETER;
  } else if (Type == TimerCancel) {
    E->TimerArmed = false;
  } else {
    uint64_t Us = (TriggerTime + 9) / 10;  // 100 ns units, rounded up
    if (Type == TimerPeriodic && Us == 0) Us = 1000;  // "every tick": one millisecond here
    E->TimerArmed = true;
    E->TimerPeriodic = Type == TimerPeriodic;
    E->PeriodUs = Us;
    E->DueUs = B->M_.NowMicroseconds() + Us;
  }
  TRACE("SetTimer(%s, %u, %llu) = %s", B->EventName(Event).c_str(), static_cast<unsigned>(Type),
        static_cast<unsigned long long>(TriggerTime), StatusText(S).c_str());
  return S;
}

static EFI_STATUS CheckEventCore(BootServicesEmulation *B, EventRecord *E) {
  if (E->Type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT)) {
    if (!E->Queued) {
      E->Queued = true;
      E->QueueSeq = ++B->QueueSeq;
    }
    B->DispatchNotifies();
    E = B->FindEvent(E);
    if (E == nullptr) return EFI_INVALID_PARAMETER;
  }
  if (E->Signaled) {
    E->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

static EFI_STATUS EFIAPI EmuCheckEvent(EFI_EVENT Event) {
  BOOT_OR_RETURN(B);
  EventRecord *E = B->FindEvent(Event);
  EFI_STATUS S = E == nullptr ? EFI_INVALID_PARAMETER : CheckEventCore(B, E);
  TRACE("CheckEvent(%s) = %s", B->EventName(Event).c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuWaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  BOOT_OR_RETURN(B);
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  if (B->CurrentTpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (;;) {
    for (UINTN i = 0; i < NumberOfEvents; ++i) {
      EventRecord *E = B->FindEvent(Event[i]);
      EFI_STATUS S = E == nullptr ? EFI_INVALID_PARAMETER : CheckEventCore(B, E);
      if (S != EFI_NOT_READY) {
        *Index = i;
        TRACE("WaitForEvent(%llu) = %s index %llu", static_cast<unsigned long long>(NumberOfEvents), StatusText(S).c_str(),
              static_cast<unsigned long long>(i));
        return S;
      }
    }
    uint64_t Due = 0;
    if (B->NextTimerDue(&Due)) {
      B->M_.AdvanceClock(Due > B->M_.NowMicroseconds() ? Due - B->M_.NowMicroseconds() : 0);
      continue;
    }
    if (B->M_.Idle()) continue;
    B->M_.RecordFault("WaitForEvent on events that nothing can signal (the machine would hang here)");
    TRACE("WaitForEvent(%llu) = Not Ready (would hang)", static_cast<unsigned long long>(NumberOfEvents));
    return EFI_NOT_READY;
  }
}

static EFI_STATUS EFIAPI EmuSignalEvent(EFI_EVENT Event) {
  BOOT_OR_RETURN(B);
  EventRecord *E = B->FindEvent(Event);
  EFI_STATUS S = EFI_SUCCESS;
  if (E == nullptr) {
    S = EFI_INVALID_PARAMETER;
  }
  TRACE("SignalEvent(%s) = %s", B->EventName(Event).c_str(), StatusText(S).c_str());
  if (E != nullptr) {
    B->Signal(E);
    B->DispatchNotifies();
  }
  return S;
}

static EFI_STATUS EFIAPI EmuCloseEvent(EFI_EVENT Event) {
  BOOT_OR_RETURN(B);
  EventRecord *E = B->FindEvent(Event);
  TRACE("CloseEvent(%s) = %s", B->EventName(Event).c_str(), StatusText(E ? EFI_SUCCESS : EFI_INVALID_PARAMETER).c_str());
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  // Closing an event also drops its protocol-notify registrations.
  auto &R = B->Registrations;
  R.erase(std::remove_if(R.begin(), R.end(), [&](const auto &X) { return X->Event == Event; }), R.end());
  B->Events.erase(Event);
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
    TplGuard G(B);
    S = B->Install(Handle, *Protocol, Interface);
  }
  TRACE("InstallProtocolInterface(%s, %s) = %s", Handle && !EFI_ERROR(S) ? B->HandleName(*Handle).c_str() : "-",
        GuidText(Protocol).c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                       VOID *Interface) {
  BOOT_OR_RETURN(B);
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
    P->Seq = ++B->InstallSeq;
    B->NotifyInstalled(Handle, *Protocol, NewInterface);
  }
  TRACE("ReinstallProtocolInterface(%s, %s) = %s", B->HandleName(Handle).c_str(), GuidText(Protocol).c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS OpenProtocolCore(BootServicesEmulation *B, EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                   VOID **Interface, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
  }
  HandleRecord *H = B->FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (B->FindHandle(Agent) == nullptr || B->FindHandle(Controller) == nullptr || Handle == Controller)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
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
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  const bool WantsDriver = Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
  const bool WantsExclusive = Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
  if (WantsDriver || WantsExclusive) {
    for (const OpenRecord &O : P->Opens) {
      if (O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes) {
        *Interface = P->Interface;
        return EFI_ALREADY_STARTED;
      }
    }
    bool OtherExclusive = false, OtherDriver = false;
    for (const OpenRecord &O : P->Opens) {
      if (O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) OtherExclusive = true;
      if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) OtherDriver = true;
    }
    if (OtherExclusive) return EFI_ACCESS_DENIED;
    if (OtherDriver) {
      if (!WantsExclusive) return EFI_ACCESS_DENIED;
      // An exclusive opener first asks the drivers managing the handle to stop.
      if (H->Disconnect) {
        DisconnectHandler Fn = H->Disconnect;
        Fn(Handle);
      }
      H = B->FindHandle(Handle);
      P = B->FindProtocol(H, *Protocol);
      if (P == nullptr) return EFI_UNSUPPORTED;
      for (const OpenRecord &O : P->Opens)
        if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
    }
  }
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
  if (Protocol == nullptr || H == nullptr || B->FindHandle(AgentHandle) == nullptr ||
      (ControllerHandle != nullptr && B->FindHandle(ControllerHandle) == nullptr)) {
    S = EFI_INVALID_PARAMETER;
  } else {
    ProtocolEntry *P = B->FindProtocol(H, *Protocol);
    if (P == nullptr) {
      S = EFI_NOT_FOUND;
    } else {
      auto &O = P->Opens;
      auto End = std::remove_if(O.begin(), O.end(), [&](const OpenRecord &R) {
        return R.Agent == AgentHandle && R.Controller == ControllerHandle;
      });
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
    S = EFI_INVALID_PARAMETER;
  } else if ((P = B->FindProtocol(H, *Protocol)) == nullptr) {
    S = EFI_NOT_FOUND;
  } else {
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Out;
    for (const OpenRecord &O : P->Opens) Out.push_back({O.Agent, O.Controller, O.Attributes, O.OpenCount});
    VOID *Buf = nullptr;
    S = B->M_.BootServices()->AllocatePool(EfiBootServicesData, Out.size() * sizeof(Out[0]), &Buf);
    if (!EFI_ERROR(S)) {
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
      for (auto &H : B->Handles) Out->push_back(H.get());
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (auto &H : B->Handles)
        if (B->FindProtocol(H.get(), *Protocol) != nullptr) Out->push_back(H.get());
      break;
    case ByRegisterNotify: {
      NotifyRegistration *R = B->FindRegistration(SearchKey);
      if (R == nullptr) return EFI_INVALID_PARAMETER;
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
  return "?";
}

static EFI_STATUS EFIAPI EmuLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                         VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S;
  std::vector<EFI_HANDLE> Found;
  NotifyRegistration *Reg = nullptr;
  if (BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
    S = EFI_INVALID_PARAMETER;
  } else {
    S = SearchHandles(B, SearchType, Protocol, SearchKey, &Found, &Reg);
    if (S == EFI_SUCCESS) {
      UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
      if (*BufferSize < Needed) {
        S = EFI_BUFFER_TOO_SMALL;
      } else {
        if (Buffer == nullptr) {
          S = EFI_INVALID_PARAMETER;
        } else {
          std::memcpy(Buffer, Found.data(), Needed);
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
    S = SearchHandles(B, SearchType, Protocol, SearchKey, &Found, &Reg);
    if (S == EFI_SUCCESS) {
      VOID *Buf = nullptr;
      S = B->M_.BootServices()->AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Buf);
      if (!EFI_ERROR(S)) {
        std::memcpy(Buf, Found.data(), Found.size() * sizeof(EFI_HANDLE));
        *Buffer = static_cast<EFI_HANDLE *>(Buf);
        *NoHandles = Found.size();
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
    if (Registration == nullptr) {
      const ProtocolEntry *Best = nullptr;
      for (auto &H : B->Handles) {
        const ProtocolEntry *P = B->FindProtocol(H.get(), *Protocol);
        if (P != nullptr && (Best == nullptr || P->Seq < Best->Seq)) Best = P;
      }
      if (Best != nullptr) {
        *Interface = Best->Interface;
        S = EFI_SUCCESS;
      }
    } else {
      NotifyRegistration *R = B->FindRegistration(Registration);
      if (R == nullptr || R->Guid != *Protocol) {
        S = EFI_INVALID_PARAMETER;
      } else if (!R->Pending.empty()) {
        *Interface = R->Pending.front().second;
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
    auto R = std::make_unique<NotifyRegistration>();
    R->Guid = *Protocol;
    R->Event = Event;
    *Registration = R.get();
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
      size_t SourceBody = SourceSize - END_DEVICE_PATH_LENGTH;
      HandleRecord *Best = nullptr;
      size_t BestSize = 0;
      for (auto &H : B->Handles) {
        if (B->FindProtocol(H.get(), *Protocol) == nullptr) continue;
        ProtocolEntry *Dp = B->FindProtocol(H.get(), gEfiDevicePathProtocolGuid);
        if (Dp == nullptr || Dp->Interface == nullptr) continue;
        size_t Size = DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Dp->Interface), kMaxDevicePathBytes);
        if (Size == 0) continue;
        size_t Body = Size - END_DEVICE_PATH_LENGTH;
        if (Body > SourceBody || std::memcmp(Dp->Interface, Src, Body) != 0) continue;
        if (Best == nullptr || Body > BestSize) {
          Best = H.get();
          BestSize = Body;
        }
      }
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
      St->NumberOfTableEntries = T.size();
      St->ConfigurationTable = T.empty() ? nullptr : T.data();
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
  std::vector<std::pair<const EFI_GUID *, void *>> Pairs;
  for (;;) {
    const EFI_GUID *G = __builtin_va_arg(Args, const EFI_GUID *);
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
    TplGuard Guard(B);
    // A device path that some handle already carries would make a second handle for one device.
    for (auto &[G, I] : Pairs) {
      if (*G != gEfiDevicePathProtocolGuid || I == nullptr) continue;
      size_t Size = DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(I), kMaxDevicePathBytes);
      for (auto &H : B->Handles) {
        ProtocolEntry *Dp = B->FindProtocol(H.get(), gEfiDevicePathProtocolGuid);
        if (Dp == nullptr || Dp->Interface == nullptr || Size == 0) continue;
        if (DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Dp->Interface), kMaxDevicePathBytes) == Size &&
            std::memcmp(Dp->Interface, I, Size) == 0)
          S = EFI_ALREADY_STARTED;
      }
    }
    EFI_HANDLE Original = *Handle;
    size_t Done = 0;
    for (; S == EFI_SUCCESS && Done < Pairs.size(); ++Done) {
      S = B->Install(Handle, *Pairs[Done].first, Pairs[Done].second);
      if (EFI_ERROR(S)) break;
    }
    if (EFI_ERROR(S)) {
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
      if (EFI_ERROR(B->Uninstall(Handle, *Pairs[Done].first, Pairs[Done].second))) {
        S = EFI_INVALID_PARAMETER;
        break;
      }
    }
    if (EFI_ERROR(S)) {
      // Put back what was removed; the handle may have gone with its last protocol.
      EFI_HANDLE H = B->FindHandle(Handle) != nullptr ? Handle : nullptr;
      for (size_t i = 0; i < Done; ++i) B->Install(&H, *Pairs[i].first, Pairs[i].second);
    }
  }
  TRACE("UninstallMultipleProtocolInterfaces(%zu protocols) = %s", Pairs.size(), StatusText(S).c_str());
  return S;
}

// ============================================================================================
// Images
// ============================================================================================

ImageRecord *BootServicesEmulation::FindImage(EFI_HANDLE H) {
  auto It = Images.find(H);
  return It == Images.end() ? nullptr : It->second.get();
}

EFI_HANDLE BootServicesEmulation::CreateImage(const std::string &Name, EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Parent,
                                              EFI_HANDLE DeviceHandle, const std::vector<uint8_t> &FilePath,
                                              const std::vector<uint8_t> &DevicePath) {
  auto I = std::make_unique<ImageRecord>();
  I->Name = Name;
  I->Entry = Entry;
  I->FilePath = FilePath;
  I->DevicePath = DevicePath;
  I->Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  I->Loaded.ParentHandle = Parent;
  I->Loaded.SystemTable = M_.SystemTable();
  I->Loaded.DeviceHandle = DeviceHandle;
  I->Loaded.FilePath = I->FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(I->FilePath.data());
  I->Loaded.ImageBase = reinterpret_cast<VOID *>(Entry);
  I->Loaded.ImageSize = 4096;
  I->Loaded.ImageCodeType = EfiBootServicesCode;
  I->Loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE H = nullptr;
  Install(&H, gEfiLoadedImageProtocolGuid, &I->Loaded);
  if (!I->DevicePath.empty()) Install(&H, gEfiLoadedImageDevicePathProtocolGuid, I->DevicePath.data());
  I->Handle = H;
  Images[H] = std::move(I);
  DispatchNotifies();
  return H;
}

void BootServicesEmulation::DestroyImage(ImageRecord *I) {
  EFI_HANDLE H = I->Handle;
  if (HandleRecord *R = FindHandle(H)) {
    // Open records on the image's own protocols do not keep an unloaded image alive.
    for (auto &P : R->Protocols) P.Opens.clear();
    if (!I->DevicePath.empty()) Uninstall(H, gEfiLoadedImageDevicePathProtocolGuid, I->DevicePath.data());
    if (FindHandle(H)) Uninstall(H, gEfiLoadedImageProtocolGuid, &I->Loaded);
  }
  Images.erase(H);
}

EFI_STATUS BootServicesEmulation::RunImage(ImageRecord *I, UINTN *ExitDataSize, CHAR16 **ExitData) {
  EFI_HANDLE H = I->Handle;
  I->Started = true;
  I->Running = true;
  RunningImages.push_back(I);
  EFI_STATUS S;
  if (ExitDataSize) *ExitDataSize = 0;
  if (ExitData) *ExitData = nullptr;
  try {
    S = I->Entry(H, M_.SystemTable());
  } catch (const ImageExitSignal &E) {
    if (E.Image != H) {
      RunningImages.pop_back();
      if (ImageRecord *Still = FindImage(H)) Still->Running = false;
      throw;
    }
    S = E.Status;
    if (ExitDataSize && ExitData && E.ExitData != nullptr) {
      *ExitDataSize = E.ExitDataSize;
      *ExitData = E.ExitData;
    } else if (E.ExitData != nullptr) {
      M_.BootServices()->FreePool(E.ExitData);
    }
  } catch (...) {
    RunningImages.pop_back();
    if (ImageRecord *Still = FindImage(H)) Still->Running = false;
    throw;
  }
  RunningImages.pop_back();
  if (ImageRecord *Still = FindImage(H)) {
    Still->Running = false;
    // A failed entry unloads the image, as firmware does.
    if (EFI_ERROR(S)) DestroyImage(Still);
  }
  return S;
}

static EFI_STATUS EFIAPI EmuLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                      EFI_HANDLE *ImageHandle) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  const HostImage *Found = nullptr;
  size_t PathSize = DevicePath != nullptr ? DevicePathBytes(DevicePath, kMaxDevicePathBytes) : 0;
  if (ImageHandle == nullptr || B->FindImage(ParentImageHandle) == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else if (DevicePath == nullptr && SourceBuffer == nullptr) {
    S = EFI_NOT_FOUND;
  } else if (SourceBuffer != nullptr && SourceSize == 0) {
    S = EFI_LOAD_ERROR;
  } else {
    Found = B->M_.FindImage(SourceBuffer, SourceSize, PathSize ? DevicePath : nullptr, PathSize);
    if (Found == nullptr) {
      S = SourceBuffer != nullptr ? EFI_UNSUPPORTED : EFI_NOT_FOUND;
    } else if (EFI_ERROR(Found->LoadStatus) && Found->LoadStatus != EFI_SECURITY_VIOLATION) {
      S = Found->LoadStatus;
    }
  }
  if (S == EFI_SUCCESS) {
    std::vector<uint8_t> Full, File;
    EFI_HANDLE Device = nullptr;
    if (PathSize != 0) {
      const uint8_t *P = reinterpret_cast<const uint8_t *>(DevicePath);
      Full.assign(P, P + PathSize);
      // The device the file came from: the longest prefix with a device path.
      EFI_DEVICE_PATH_PROTOCOL *Rest = DevicePath;
      if (B->M_.BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Device) != EFI_SUCCESS) {
        Device = nullptr;
        Rest = DevicePath;
      }
      const uint8_t *R = reinterpret_cast<const uint8_t *>(Rest);
      File.assign(R, P + PathSize);
    }
    *ImageHandle = B->CreateImage(Found->Name, Found->Entry, ParentImageHandle, Device, File, Full);
    if (Found->LoadStatus == EFI_SECURITY_VIOLATION) {
      B->FindImage(*ImageHandle)->LoadStatus = EFI_SECURITY_VIOLATION;
      S = EFI_SECURITY_VIOLATION;
    }
  }
  TRACE("LoadImage(%s, %s) = %s", BootPolicy ? "TRUE" : "FALSE", Found ? Found->Name.c_str() : "?", StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  BOOT_OR_RETURN(B);
  ImageRecord *I = B->FindImage(ImageHandle);
  std::string Name = I ? I->Name : "?";
  if (I == nullptr || I->Started || I->Entry == nullptr) {
    TRACE("StartImage(%s) = %s", Name.c_str(), StatusText(EFI_INVALID_PARAMETER).c_str());
    return EFI_INVALID_PARAMETER;
  }
  if (I->LoadStatus == EFI_SECURITY_VIOLATION) {
    TRACE("StartImage(%s) = %s", Name.c_str(), StatusText(EFI_SECURITY_VIOLATION).c_str());
    return EFI_SECURITY_VIOLATION;
  }
  TRACE("StartImage(%s) ...", Name.c_str());
  EFI_STATUS S = B->RunImage(I, ExitDataSize, ExitData);
  TRACE("StartImage(%s) = %s", Name.c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  BOOT_OR_RETURN(B);
  ImageRecord *I = B->FindImage(ImageHandle);
  TRACE("Exit(%s, %s)", I ? I->Name.c_str() : "?", StatusText(ExitStatus).c_str());
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  if (!I->Started) {
    B->DestroyImage(I);
    return EFI_SUCCESS;
  }
  if (B->RunningImages.empty() || B->RunningImages.back() != I) return EFI_INVALID_PARAMETER;
  throw ImageExitSignal{ImageHandle, ExitStatus, ExitDataSize, ExitData};
}

static EFI_STATUS EFIAPI EmuUnloadImage(EFI_HANDLE ImageHandle) {
  BOOT_OR_RETURN(B);
  ImageRecord *I = B->FindImage(ImageHandle);
  EFI_STATUS S = EFI_SUCCESS;
  std::string Name = I ? I->Name : "?";
  if (I == nullptr || I->Running) {
    S = EFI_INVALID_PARAMETER;
  } else if (I->Started) {
    if (I->Loaded.Unload == nullptr) {
      S = EFI_UNSUPPORTED;
    } else {
      S = I->Loaded.Unload(ImageHandle);
      if (!EFI_ERROR(S) && (I = B->FindImage(ImageHandle)) != nullptr) B->DestroyImage(I);
    }
  } else {
    B->DestroyImage(I);
  }
  TRACE("UnloadImage(%s) = %s", Name.c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  BOOT_OR_RETURN(B);
  TRACE("ExitBootServices(%s) = Success", B->HandleName(ImageHandle).c_str());
  B->M_.NoteExitBootServices();
  B->SignalGroup(gExitBootServicesEventGroupGuid);
  B->DispatchNotifies();
  return EFI_SUCCESS;
}

// ============================================================================================
// Miscellaneous
// ============================================================================================

static EFI_STATUS EFIAPI EmuGetNextMonotonicCount(UINT64 *Count) {
  BOOT_OR_RETURN(B);
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = B->M_.NextMonotonicCount();
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuStall(UINTN Microseconds) {
  BOOT_OR_RETURN(B);
  TRACE("Stall(%llu)", static_cast<unsigned long long>(Microseconds));
  B->M_.AdvanceClock(Microseconds);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuSetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  if (DataSize != 0 && WatchdogData == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    B->M_.NoteWatchdog(Timeout);
  }
  TRACE("SetWatchdogTimer(%llu, 0x%llx) = %s", static_cast<unsigned long long>(Timeout),
        static_cast<unsigned long long>(WatchdogCode), StatusText(S).c_str());
  return S;
}

static EFI_STATUS ConnectOne(BootServicesEmulation *B, EFI_HANDLE Controller, bool Recursive, int Depth,
                             const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr) {
  HandleRecord *H = B->FindHandle(Controller);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (Depth > 32) return EFI_SUCCESS;  // a cycle of children would otherwise never end
  EFI_STATUS S = EFI_NOT_FOUND;
  if (H->ConnectWithPath) {
    // A bus driver: asked again on every connect, since a new remaining path may name new children.
    std::vector<EFI_HANDLE> Children;
    ConnectPathHandler Fn = H->ConnectWithPath;
    S = Fn(Controller, Remaining, Children);
    if ((H = B->FindHandle(Controller)) == nullptr) return S;
    if (!EFI_ERROR(S)) {
      H->Connected = true;
      for (EFI_HANDLE C : Children)
        if (std::find(H->Children.begin(), H->Children.end(), C) == H->Children.end()) H->Children.push_back(C);
    }
  } else if (H->Connect) {
    if (H->Connected) {
      S = EFI_SUCCESS;
    } else {
      std::vector<EFI_HANDLE> Children;
      ConnectHandler Fn = H->Connect;  // the handler may change the handle's record
      S = Fn(Controller, Children);
      if ((H = B->FindHandle(Controller)) == nullptr) return S;
      if (!EFI_ERROR(S)) {
        H->Connected = true;
        for (EFI_HANDLE C : Children)
          if (std::find(H->Children.begin(), H->Children.end(), C) == H->Children.end()) H->Children.push_back(C);
      }
    }
  } else if (H->Connected || !H->Children.empty()) {
    S = EFI_SUCCESS;
  }
  if (Recursive && !EFI_ERROR(S)) {
    std::vector<EFI_HANDLE> Children = H->Children;
    for (EFI_HANDLE C : Children)
      if (B->FindHandle(C) != nullptr) ConnectOne(B, C, true, Depth + 1);
  }
  return S;
}

static EFI_STATUS EFIAPI EmuConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                              EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  BOOT_OR_RETURN(B);
  std::string Name = B->HandleName(ControllerHandle);
  EFI_STATUS S = ConnectOne(B, ControllerHandle, Recursive != 0, 0, RemainingDevicePath);
  TRACE("ConnectController(%s, %s) = %s", Name.c_str(), Recursive ? "recursive" : "single", StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                 EFI_HANDLE ChildHandle) {
  BOOT_OR_RETURN(B);
  HandleRecord *H = B->FindHandle(ControllerHandle);
  EFI_STATUS S = EFI_SUCCESS;
  if (H == nullptr || (DriverImageHandle != nullptr && B->FindHandle(DriverImageHandle) == nullptr) ||
      (ChildHandle != nullptr && B->FindHandle(ChildHandle) == nullptr)) {
    S = EFI_INVALID_PARAMETER;
  } else if (H->Connected && H->Disconnect) {
    DisconnectHandler Fn = H->Disconnect;
    S = Fn(ControllerHandle);
    if (!EFI_ERROR(S) && (H = B->FindHandle(ControllerHandle)) != nullptr) {
      H->Connected = false;
      H->Children.clear();
    }
  } else if (H->Connected) {
    H->Connected = false;
  }
  TRACE("DisconnectController(%s) = %s", B->HandleName(ControllerHandle).c_str(), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

static VOID EFIAPI EmuCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length != 0) std::memmove(Destination, Source, Length);
}

static VOID EFIAPI EmuSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) std::memset(Buffer, Value, Size);
}

void FillBootServices(EFI_BOOT_SERVICES *T) {
  std::memset(T, 0, sizeof *T);
  T->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  T->Hdr.Revision = (2u << 16) | 70u;
  T->Hdr.HeaderSize = sizeof *T;
  T->RaiseTPL = EmuRaiseTPL;
  T->RestoreTPL = EmuRestoreTPL;
  T->AllocatePages = EmuAllocatePages;
  T->FreePages = EmuFreePages;
  T->GetMemoryMap = EmuGetMemoryMap;
  T->AllocatePool = EmuAllocatePool;
  T->FreePool = EmuFreePool;
  T->CreateEvent = EmuCreateEvent;
  T->SetTimer = EmuSetTimer;
  T->WaitForEvent = EmuWaitForEvent;
  T->SignalEvent = EmuSignalEvent;
  T->CloseEvent = EmuCloseEvent;
  T->CheckEvent = EmuCheckEvent;
  T->InstallProtocolInterface = EmuInstallProtocolInterface;
  T->ReinstallProtocolInterface = EmuReinstallProtocolInterface;
  T->UninstallProtocolInterface = EmuUninstallProtocolInterface;
  T->HandleProtocol = EmuHandleProtocol;
  T->RegisterProtocolNotify = EmuRegisterProtocolNotify;
  T->LocateHandle = EmuLocateHandle;
  T->LocateDevicePath = EmuLocateDevicePath;
  T->InstallConfigurationTable = EmuInstallConfigurationTable;
  T->LoadImage = EmuLoadImage;
  T->StartImage = EmuStartImage;
  T->Exit = EmuExit;
  T->UnloadImage = EmuUnloadImage;
  T->ExitBootServices = EmuExitBootServices;
  T->GetNextMonotonicCount = EmuGetNextMonotonicCount;
  T->Stall = EmuStall;
  T->SetWatchdogTimer = EmuSetWatchdogTimer;
  T->ConnectController = EmuConnectController;
  T->DisconnectController = EmuDisconnectController;
  T->OpenProtocol = EmuOpenProtocol;
  T->CloseProtocol = EmuCloseProtocol;
  T->OpenProtocolInformation = EmuOpenProtocolInformation;
  T->ProtocolsPerHandle = EmuProtocolsPerHandle;
  T->LocateHandleBuffer = EmuLocateHandleBuffer;
  T->LocateProtocol = EmuLocateProtocol;
  T->InstallMultipleProtocolInterfaces = EmuInstallMultipleProtocolInterfaces;
  T->UninstallMultipleProtocolInterfaces = EmuUninstallMultipleProtocolInterfaces;
  T->CalculateCrc32 = EmuCalculateCrc32;
  T->CopyMem = EmuCopyMem;
  T->SetMem = EmuSetMem;
  T->CreateEventEx = EmuCreateEventEx;
  T->Hdr.CRC32 = Crc32(T, sizeof *T);
}

}  // namespace emu
