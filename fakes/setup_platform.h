// Stand-ins for the platform components Configurator asks at start-up and on save: the platform-info
// protocol (a 32-byte record, or a failure status) and the two SMM request handlers (platform state,
// factory data), reached through an SMM communication stand-in that dispatches by HeaderGuid
// (emulator/smm.h on the host). Plain (fixed storage) so that they also serve inside a VM harness.
//
//   PlatformInfoStandIn Info;
//   Info.SetRecord(Bytes);                                  // 32 bytes
//   gBS->InstallProtocolInterface(&H, &gPlatformInfoProtocolGuid, EFI_NATIVE_INTERFACE, Info.Protocol());
//   PlatformStateHandler State;  State.SetAnswer(0, 0x5A);  // selector 0 answers 0x5A
//   M.Smm().RegisterHandler(gPlatformStateSmmRequestGuid, PlatformStateHandler::Dispatch, &State);
//   FactoryDataHandler Factory;  Factory.SetAnswer(EFI_SUCCESS);
//   Factory.SetCheckAnswer(EFI_CRC_ERROR);                  // function 0 refuses every feature byte
//   M.Smm().RegisterHandler(gFactoryDataSmmRequestGuid, FactoryDataHandler::Dispatch, &Factory);
//   ... driver code ...
//   Factory.Count(); Factory.Function(0); Factory.Text(0);  // what was sent
//   Factory.FeatureByte(); Factory.BuildId();               // what functions 1 and 2 stored
#pragma once

#include "fakes/disk0_map_handler.h"
#include "interfaces/platform_info.h"
#include "interfaces/setup_smm_requests.h"

class PlatformInfoStandIn {
 public:
  PlatformInfoStandIn();
  ~PlatformInfoStandIn();
  PlatformInfoStandIn(const PlatformInfoStandIn &) = delete;
  PlatformInfoStandIn &operator=(const PlatformInfoStandIn &) = delete;

  PLATFORM_INFO_PROTOCOL *Protocol() { return &Protocol_; }
  VOID SetRecord(const UINT8 *Record);          // PLATFORM_INFO_RECORD_SIZE bytes
  VOID SetStatus(EFI_STATUS Status) { Status_ = Status; }
  UINTN Calls() const { return Calls_; }

  EFI_STATUS Get(UINT8 *Record);

 private:
  static EFI_STATUS EFIAPI GetThunk(UINT8 *Record);
  PLATFORM_INFO_PROTOCOL Protocol_;
  UINT8 Record_[PLATFORM_INFO_RECORD_SIZE] = {};
  EFI_STATUS Status_ = EFI_SUCCESS;
  UINTN Calls_ = 0;
};

class PlatformStateHandler {
 public:
  PlatformStateHandler() = default;
  VOID SetAnswer(UINT8 Selector, UINT8 Answer) {
    if (Selector < 2) Answers_[Selector] = Answer;
  }
  UINTN Count() const { return Count_; }
  UINT8 LastSelector() const { return LastSelector_; }

  EFI_STATUS Handle(VOID *CommBuffer, UINTN CommSize);
  static EFI_STATUS EFIAPI Dispatch(VOID *Context, VOID *CommBuffer, UINTN *CommSize);

 private:
  UINT8 Answers_[2] = {};
  UINTN Count_ = 0;
  UINT8 LastSelector_ = 0xFF;
};

class FactoryDataHandler {
 public:
  static constexpr UINTN kMaxRequests = 8;
  static constexpr UINTN kMaxTextChars = 260;

  FactoryDataHandler() = default;
  // What every function answers (EFI_SUCCESS by default).
  VOID SetAnswer(EFI_STATUS Status) { Answer_ = Status; }
  // What the check of a feature byte (function 0) answers while SetAnswer's status is a success.
  VOID SetCheckAnswer(EFI_STATUS Status) { CheckAnswer_ = Status; }
  // The texts kept by the last successful store of each kind (function 1, function 2); empty
  // before one. HasFeatureByte/HasBuildId: a store happened.
  const CHAR16 *FeatureByte() const { return FeatureByte_; }
  const CHAR16 *BuildId() const { return BuildId_; }
  BOOLEAN HasFeatureByte() const { return HasFeatureByte_; }
  BOOLEAN HasBuildId() const { return HasBuildId_; }
  UINTN Count() const { return Count_; }
  UINT8 Function(UINTN I) const { return I < Kept() ? Requests_[I].Function : 0xFF; }
  const CHAR16 *Text(UINTN I) const { return I < Kept() ? Requests_[I].Text : nullptr; }
  EFI_STATUS StatusSeen(UINTN I) const { return I < Kept() ? Requests_[I].StatusSeen : 0; }

  EFI_STATUS Handle(VOID *CommBuffer, UINTN CommSize);
  static EFI_STATUS EFIAPI Dispatch(VOID *Context, VOID *CommBuffer, UINTN *CommSize);

 private:
  UINTN Kept() const { return Count_ < kMaxRequests ? Count_ : kMaxRequests; }
  struct Request {
    UINT8 Function;
    UINT64 StatusSeen;
    CHAR16 Text[kMaxTextChars + 1];
  };
  EFI_STATUS Answer_ = EFI_SUCCESS;
  EFI_STATUS CheckAnswer_ = EFI_SUCCESS;
  CHAR16 FeatureByte_[kMaxTextChars + 1] = {};
  CHAR16 BuildId_[kMaxTextChars + 1] = {};
  BOOLEAN HasFeatureByte_ = FALSE, HasBuildId_ = FALSE;
  Request Requests_[kMaxRequests] = {};
  UINTN Count_ = 0;
};
