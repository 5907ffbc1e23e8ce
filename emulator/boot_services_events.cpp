// Boot services of the emulated platform: TPL, events, event groups, timers and notify dispatch.
#include "emulator/boot_services_common.h"
#include "platform/device_path.h"
#include "platform/guids.h"

namespace emu {

// Keeps the events of a boot and decides when their notify functions run. An event handle is the
// address of its record, which the Events map owns, so FindEvent both validates a handle and tells
// whether an event still exists. Signalling only marks and queues; DispatchNotifies later runs
// what the current TPL allows, which is why services that signal or lower the TPL call it
// afterwards. Timers run on the machine's emulated clock and end in the same queue. Since a notify
// function may close events, code that continues after a dispatch has to look its event up again.
EventRecord *BootServicesEmulation::FindEvent(EFI_EVENT E) {
  auto It = Events.find(E);
  return It == Events.end() ? nullptr : It->second.get();
}

std::string BootServicesEmulation::EventName(EFI_EVENT E) {
  EventRecord *R = FindEvent(E);
  return R != nullptr ? "E" + std::to_string(R->Seq) : "E?";
}

// Marks the event and, for EVT_NOTIFY_SIGNAL, queues its function without running it. An event
// already queued keeps its place and QueueSeq, so two signals before a dispatch give one call.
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
  // The map is keyed by address, so its order says nothing about creation; Seq does. The collected
  // pointers stay valid through the loop below because SignalOne runs no notify function.
  std::sort(Members.begin(), Members.end(), [](EventRecord *A, EventRecord *B) { return A->Seq < B->Seq; });
  for (EventRecord *E : Members) SignalOne(E);
}

void BootServicesEmulation::Signal(EventRecord *E) {
  // Signalling one member signals the whole group, the event itself included, since it carries the
  // same GUID.
  if (E->HasGroup) {
    SignalGroup(E->Group);
  } else {
    SignalOne(E);
  }
}

// Runs queued notify functions whose TPL is above the current one: highest TPL first, in queue
// order within a TPL, each at its own TPL. A notify function may signal, close or create events.
void BootServicesEmulation::DispatchNotifies() {
  // The search starts over after every call, because the function that ran may have added, closed
  // or queued events and so invalidated any iterator.
  for (;;) {
    EventRecord *Best = nullptr;
    for (auto &[Key, R] : Events) {
      // Strictly above: with the current TPL at TPL_CALLBACK (8), a queued TPL_NOTIFY (16)
      // function runs and one at 8 stays queued until the TPL drops.
      if (!R->Queued || R->NotifyTpl <= CurrentTpl) continue;
      if (Best == nullptr || R->NotifyTpl > Best->NotifyTpl ||
          (R->NotifyTpl == Best->NotifyTpl && R->QueueSeq < Best->QueueSeq))
        Best = R.get();
    }
    if (Best == nullptr) return;
    // Cleared before the call so that the function can signal its own event and have it queued
    // again.
    Best->Queued = false;
    // Only signal-type events are reset here. For EVT_NOTIFY_WAIT the function itself sets the
    // signaled state, which CheckEventCore reads afterwards.
    if (Best->Type & EVT_NOTIFY_SIGNAL) Best->Signaled = false;
    // The destructor puts the TPL back even when the notify function leaves by an exception, as a
    // reset does.
    struct Restore {
      EFI_TPL &Tpl;
      EFI_TPL Saved;
      ~Restore() { Tpl = Saved; }
    } R{CurrentTpl, CurrentTpl};
    CurrentTpl = Best->NotifyTpl;
    // Function and context are copied out first; the function may close its own event, which frees
    // the record.
    EFI_EVENT_NOTIFY Fn = Best->Notify;
    void *Ctx = Best->Context;
    EFI_EVENT Handle = Best;
    Fn(Handle, Ctx);
  }
}

// Finds the earliest armed deadline. *DueUs is written only when the result is true.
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
      // Earliest deadline first; timers due at the same microsecond fire in creation order.
      if (Next == nullptr || R->DueUs < Next->DueUs || (R->DueUs == Next->DueUs && R->Seq < Next->Seq))
        Next = R.get();
    }
    if (Next == nullptr) break;
    // The clock moves to each deadline in turn, so a notify function sees its own due time and not
    // TargetUs. An overdue timer leaves the clock alone, which keeps it from running backwards.
    if (Next->DueUs > M_.NowMicroseconds()) M_.SetClock(Next->DueUs);
    // Rearmed or disarmed before the signal, so a notify function that cancels or resets its timer
    // has the last word. The next deadline counts from the old one, without drift: a 1000 us timer
    // armed at 0 with a target of 2500 fires at 1000 and 2000 and is then due at 3000.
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

// ============================================================================================
// TPL
// ============================================================================================

static EFI_TPL EFIAPI EmuRaiseTPL(EFI_TPL NewTpl) {
  BootServicesEmulation *B = CurrentBoot();
  if (B == nullptr) return TPL_APPLICATION;
  EFI_TPL Old = B->CurrentTpl;
  // Raising to a lower level is recorded as a fault, yet the new level is still taken.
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
  // Lowering the TPL may release notify functions that were queued while it was high.
  B->DispatchNotifies();
}


// ============================================================================================
// Events and timers
// ============================================================================================

static EFI_STATUS CreateEventCommon(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  BOOT_OR_RETURN(B);
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  const uint32_t Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  // These two types are matched as whole values because they carry bits outside Known. Both
  // include EVT_NOTIFY_SIGNAL, so the function and TPL checks below apply to them too.
  bool Special = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (!Special && (Type & ~Known) != 0) return EFI_INVALID_PARAMETER;
  if (Special && EventGroup != nullptr) return EFI_INVALID_PARAMETER;
  if ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
    // A function at TPL_APPLICATION could not run, since dispatch needs a level above the current
    // one.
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
    // The special types become members of the matching group, so a single SignalGroup reaches them
    // and the events created with the group's GUID.
    R->HasGroup = true;
    R->Group = gExitBootServicesEventGroupGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    R->HasGroup = true;
    R->Group = gVirtualAddressChangeEventGroupGuid;
  }
  // The address is taken before ownership moves into the map; it becomes both the key and the
  // handle.
  EventRecord *P = R.get();
  B->Events[P] = std::move(R);
  *Event = P;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                        VOID *NotifyContext, EFI_EVENT *Event) {
  EFI_STATUS S = CreateEventCommon(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
  if (CurrentBoot()) {
    // *Event is read only on success; after an error it may be unset or Event itself null.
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
    // 25 units become (25 + 9) / 10 = 3 us, so a timer is not early. A relative time of 0 is due
    // at once, but fires only when due timers are next processed, not in this call.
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
  // Polling a wait-type event queues its notify function, which gets the chance to signal the
  // event. If the current TPL is too high, it stays queued and the event reads as not ready.
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT)) {
    if (!E->Queued) {
      E->Queued = true;
      E->QueueSeq = ++B->QueueSeq;
    }
    B->DispatchNotifies();
    // The function may have closed the event; the old pointer serves here only as a lookup key.
    E = B->FindEvent(E);
    if (E == nullptr) return EFI_INVALID_PARAMETER;
  }
  if (E->Signaled) {
    // A successful check consumes the signal, so the next one needs a new signal.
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
    // The lowest index wins when several events are signaled. An invalid event ends the wait as
    // well, with its index reported.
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
    // Nothing is ready, so emulated time jumps to the next deadline instead of waiting. An overdue
    // timer passes 0, which avoids a wrapped unsigned difference.
    if (B->NextTimerDue(&Due)) {
      B->M_.AdvanceClock(Due > B->M_.NowMicroseconds() ? Due - B->M_.NowMicroseconds() : 0);
      continue;
    }
    if (B->M_.Idle()) continue;
    // With no timer armed and Idle reporting nothing to retry for, looping on would never end, so
    // the wait is recorded as a fault and given up.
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
  // Traced before the signal, because a notify function may close the event and its name would be
  // lost.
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
  // Destroys the record, and with it an armed timer or a queued notify that has not run.
  B->Events.erase(Event);
  return EFI_SUCCESS;
}

void FillTplAndEventServices(EFI_BOOT_SERVICES *T) {
  T->RaiseTPL = EmuRaiseTPL;
  T->RestoreTPL = EmuRestoreTPL;
  T->CreateEvent = EmuCreateEvent;
  T->SetTimer = EmuSetTimer;
  T->WaitForEvent = EmuWaitForEvent;
  T->SignalEvent = EmuSignalEvent;
  T->CloseEvent = EmuCloseEvent;
  T->CheckEvent = EmuCheckEvent;
  T->CreateEventEx = EmuCreateEventEx;
}

}  // namespace emu
