// Records, in order, the installations of chosen protocol GUIDs through RegisterProtocolNotify, as
// an outside listener of the events a driver "signals" by installing a protocol would see them.
//
//   ProtocolInstallRecorder Done;
//   Done.Watch(gUefiOrderDoneEventGuid, "uefi");
//   Done.Watch(gLegacyOrderDoneEventGuid, "legacy");
//   ... driver code runs ...
//   EXPECT_EQ(Done.Seen(), (std::vector<std::string>{"uefi", "legacy"}));
//
// The events belong to the current boot; create the recorder after BeginBoot.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/services.h"

class ProtocolInstallRecorder {
 public:
  void Watch(const EFI_GUID &Guid, const std::string &Label) {
    auto W = std::make_unique<Watched>();
    W->Owner = this;
    W->Label = Label;
    EFI_EVENT Event = nullptr;
    ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Notify, W.get(), &Event), EFI_SUCCESS);
    ASSERT_EQ(gBS->RegisterProtocolNotify(&Guid, Event, &W->Registration), EFI_SUCCESS);
    Watched_.push_back(std::move(W));
  }
  const std::vector<std::string> &Seen() const { return Seen_; }
  void Clear() { Seen_.clear(); }

 private:
  struct Watched {
    ProtocolInstallRecorder *Owner = nullptr;
    std::string Label;
    VOID *Registration = nullptr;
  };
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
    auto *W = static_cast<Watched *>(Context);
    W->Owner->Seen_.push_back(W->Label);
  }
  std::vector<std::unique_ptr<Watched>> Watched_;
  std::vector<std::string> Seen_;
};
