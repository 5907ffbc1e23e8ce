// What the harness reports about the platform: the variables of the system's three namespaces
// and the protocol instances that appeared while the drivers ran.
#pragma once

#include "platform/memory.h"
#include "platform/uefi_protocols.h"

namespace vm {

// One "ZQVM VAR <guid> <name> <attrs> <data>" line for every variable of the global, vendor and
// factory namespaces, then "ZQVM RESULT variables <count>". Kind replaces "VAR" in the lines, to
// tell two reports of one boot apart.
VOID ReportVariables(const CHAR8 *Kind = "VAR");

// The (handle, protocol) pairs present at one moment.
class ProtocolSnapshot {
 public:
  struct Entry {
    EFI_HANDLE Handle;
    EFI_GUID Protocol;
  };

  EFI_STATUS Take();
  bool Contains(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  UINTN Count() const { return Count_; }
  const Entry &At(UINTN Index) const { return Entries_[Index]; }

 private:
  PoolPtr<Entry> Entries_;
  UINTN Count_ = 0;
};

// A label for a handle in the report (the name of a driver image, or "other").
struct HandleLabel {
  EFI_HANDLE Handle;
  const CHAR8 *Name;
};

// "ZQVM NEWPROTOCOL <guid> <handle label>" for every pair in After that is not in Before.
VOID ReportNewProtocols(const ProtocolSnapshot &Before, const ProtocolSnapshot &After, const HandleLabel *Labels,
                        UINTN LabelCount);

// True when at least one handle carries Protocol (whatever its interface pointer).
bool HasProtocolInstance(const EFI_GUID &Protocol);

// "ZQVM PROTOCOL <name> <0|1>" for each protocol this system defines so far.
VOID ReportKnownProtocols();

}  // namespace vm
