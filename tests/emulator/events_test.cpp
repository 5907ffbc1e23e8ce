// Events, TPL and timers of the emulated boot services.
#include <string>
#include <vector>

#include "tests/support/emulator_fixture.h"

namespace {

// Checks how the emulated boot services queue and dispatch events by TPL, signal groups, fire
// timers and answer misuse. LogNotify is the notify function throughout: through its Tagged
// context it writes a name and the TPL it ran at into the fixture's NotifyLog, which the tests
// compare with the expected order. Create remembers each event so that TearDown can close it. Time
// is the machine's own clock, moved on by Stall and WaitForEvent, so the expected timer order is
// exact.
struct NotifyLog {
  std::vector<std::string> Calls;
  std::vector<EFI_TPL> TplSeen;
};

// The event holds a plain pointer to this context, so a Tagged has to outlive the last dispatch of
// its event. The tests keep it as a local and signal nothing after the body ends.
struct Tagged {
  NotifyLog *Log;
  const char *Name;
};

VOID EFIAPI LogNotify(EFI_EVENT, VOID *Context) {
  auto *T = static_cast<Tagged *>(Context);
  T->Log->Calls.push_back(T->Name);
  // The notify runs at its own TPL: raising to the same level is allowed and tells it.
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  // The level was raised only to learn the old one and goes back before the notify returns.
  gBS->RestoreTPL(Old);
  T->Log->TplSeen.push_back(Old);
}

class EventsTest : public EmulatorTest {
 protected:
  EFI_EVENT Create(UINT32 Type, EFI_TPL Tpl, Tagged *Ctx, const EFI_GUID *Group = nullptr) {
    EFI_EVENT E = nullptr;
    // A null Ctx creates an event without a notify function. EXPECT is used because ASSERT cannot
    // leave a function that returns a value.
    EXPECT_EQ(gBS->CreateEventEx(Type, Tpl, Ctx ? LogNotify : nullptr, Ctx, Group, &E), EFI_SUCCESS);
    Events.push_back(E);
    return E;
  }
  void TearDown() override {
    // Events are closed before the base TearDown, while the boot services are still there to take
    // the call.
    for (EFI_EVENT E : Events) gBS->CloseEvent(E);
    EmulatorTest::TearDown();
  }
  std::vector<EFI_EVENT> Events;
  NotifyLog Log;
};

TEST_F(EventsTest, NotifiesWaitForTheTplAndRunHighestFirst) {
  Tagged A{&Log, "callback-1"}, B{&Log, "notify"}, C{&Log, "callback-2"};
  EFI_EVENT Ea = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A);
  EFI_EVENT Eb = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &B);
  EFI_EVENT Ec = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C);

  // At the highest level signals only queue up, so the order of the calls below comes from
  // RestoreTPL and not from the order of signalling.
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Old, static_cast<EFI_TPL>(TPL_APPLICATION));
  gBS->SignalEvent(Ea);
  gBS->SignalEvent(Eb);
  gBS->SignalEvent(Ec);
  gBS->SignalEvent(Ea);  // already queued: runs once
  EXPECT_TRUE(Log.Calls.empty()) << "nothing runs while the TPL is above the notify TPL";
  gBS->RestoreTPL(TPL_NOTIFY);
  EXPECT_TRUE(Log.Calls.empty()) << "a TPL_NOTIFY function waits until the TPL drops below TPL_NOTIFY";
  gBS->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"notify"}));
  gBS->RestoreTPL(Old);
  // "notify" was signalled second but ran first because of its higher TPL. The two callbacks share
  // a level and run in the order they were signalled.
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"notify", "callback-1", "callback-2"}));
  EXPECT_EQ(Log.TplSeen, (std::vector<EFI_TPL>{TPL_NOTIFY, TPL_CALLBACK, TPL_CALLBACK}));

  // At TPL_APPLICATION a signal dispatches at once.
  gBS->SignalEvent(Ec);
  EXPECT_EQ(Log.Calls.back(), "callback-2");
  EXPECT_EQ(Log.Calls.size(), 4u);
}

TEST_F(EventsTest, SignallingOneGroupMemberSignalsAll) {
  static constexpr EFI_GUID Group = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  // Differs from Group only in the last eight bytes, so a match on the leading fields alone would
  // wrongly call "other".
  static constexpr EFI_GUID Other = {0x11111111, 0x2222, 0x3333, {5, 5, 5, 5, 5, 5, 5, 5}};
  Tagged A{&Log, "a"}, B{&Log, "b"}, C{&Log, "other"};
  EFI_EVENT Ea = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A, &Group);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &B, &Group);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C, &Other);
  // Without a notify function there is no log entry, so its signalled state is read with
  // CheckEvent.
  EFI_EVENT Plain = Create(0, 0, nullptr, &Group);
  gBS->SignalEvent(Ea);
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gBS->CheckEvent(Plain), EFI_SUCCESS) << "a member without a notify function is signalled too";
  EXPECT_EQ(gBS->CheckEvent(Plain), EFI_NOT_READY) << "CheckEvent clears the signal";
  EXPECT_EQ(gBS->CheckEvent(Ea), EFI_INVALID_PARAMETER) << "CheckEvent refuses notify-signal events";
}

TEST_F(EventsTest, ExitBootServicesSignalsItsGroup) {
  Tagged A{&Log, "exit"};
  EFI_EVENT E = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, LogNotify, &A, &E), EFI_SUCCESS);
  // Made with CreateEvent and not through Create, so it has to be added by hand for TearDown to
  // close it.
  Events.push_back(E);
  EXPECT_EQ(gBS->ExitBootServices(gImageHandle, 0), EFI_SUCCESS);
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"exit"}));
  EXPECT_TRUE(M.ExitBootServicesCalled());
}

TEST_F(EventsTest, CreateEventRejectsBadArguments) {
  EFI_EVENT E = nullptr;
  Tagged A{&Log, "x"};
  // The calls up to the null event pointer break one rule each: a notify type without a function,
  // a notify level that is not above TPL_APPLICATION, both notify types at once, an unknown type,
  // and no place to store the event.
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, LogNotify, &A, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, LogNotify, &A, &E),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(0x1234, TPL_CALLBACK, LogNotify, &A, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The pointer is valid memory but no event, so the services have to know their own events
  // instead of trusting the address.
  EXPECT_EQ(gBS->SignalEvent(&A), EFI_INVALID_PARAMETER) << "not an event";
  EXPECT_EQ(gBS->CloseEvent(&A), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, TimersFireAsStallAdvancesTheClock) {
  Tagged Once{&Log, "once"}, Tick{&Log, "tick"};
  EFI_EVENT Relative = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Once);
  EFI_EVENT Periodic = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Tick);
  // SetTimer counts in units of 100 ns, while Stall and NowMicroseconds count microseconds: 25'000
  // units are 2'500 microseconds.
  ASSERT_EQ(gBS->SetTimer(Relative, TimerRelative, 25'000), EFI_SUCCESS);  // 2.5 ms
  ASSERT_EQ(gBS->SetTimer(Periodic, TimerPeriodic, 10'000), EFI_SUCCESS);  // every 1 ms
  uint64_t Start = M.NowMicroseconds();
  // Reaches 2 ms: ticks at 1 ms and 2 ms, while the relative timer is not due before 2.5 ms.
  gBS->Stall(2'000);
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"tick", "tick"}));
  gBS->Stall(1'000);
  // Within one Stall timers fire in the order they fall due, "once" at 2.5 ms and the third tick
  // at 3 ms.
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"tick", "tick", "once", "tick"}));
  EXPECT_EQ(M.NowMicroseconds() - Start, 3'000u);
  ASSERT_EQ(gBS->SetTimer(Periodic, TimerCancel, 0), EFI_SUCCESS);
  gBS->Stall(5'000);
  EXPECT_EQ(Log.Calls.size(), 4u) << "a cancelled or spent timer stays quiet";
  EFI_EVENT NoTimer = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Once);
  EXPECT_EQ(gBS->SetTimer(NoTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, WaitForEventRunsTheClockToTheNextTimer) {
  EFI_EVENT Timer = Create(EVT_TIMER, 0, nullptr);
  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 50'000'000), EFI_SUCCESS);  // 5 s
  uint64_t Start = M.NowMicroseconds();
  // 99 is outside the list, so the expected index has to be written by the call.
  UINTN Index = 99;
  EFI_EVENT List[2] = {gST->ConIn->WaitForKey, Timer};
  // No key is queued, so the clock jumps to the timer: 50'000'000 units of 100 ns are 5'000'000
  // microseconds.
  EXPECT_EQ(gBS->WaitForEvent(2, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(M.NowMicroseconds() - Start, 5'000'000u);

  // A queued key satisfies the console's wait event at once.
  M.QueueKey(0, u'y');
  // A count of 1 leaves the timer out and waits for the key event alone.
  EXPECT_EQ(gBS->WaitForEvent(1, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EFI_INPUT_KEY Key = {};
  EXPECT_EQ(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'y');
  EXPECT_EQ(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key), EFI_NOT_READY);

  // Nothing can signal: a fault instead of a hang.
  EXPECT_EQ(gBS->WaitForEvent(1, List, &Index), EFI_NOT_READY);
  ASSERT_EQ(M.Faults().size(), 1u);
  // The fault was expected and is removed, so the machine does not carry it further.
  M.ClearFaults();

  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(gBS->WaitForEvent(1, List, &Index), EFI_UNSUPPORTED) << "only at TPL_APPLICATION";
  gBS->RestoreTPL(Old);
}

TEST_F(EventsTest, TplMisuseIsRecordedAsAFault) {
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gBS->RaiseTPL(TPL_CALLBACK);  // lowering through RaiseTPL
  gBS->RestoreTPL(Old);
  // Raising to TPL_NOTIFY and restoring the old level are proper calls, so the attempt to lower
  // the level is the one fault.
  EXPECT_EQ(M.Faults().size(), 1u);
  M.ClearFaults();
}

}  // namespace
