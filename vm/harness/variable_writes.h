// A record of the SetVariable calls made while a piece of code runs: the harness swaps the runtime
// services table's SetVariable for a recording one (the same way paths.h counts ConnectController)
// and passes every call on.
//
//   {
//     VariableWriteRecorder Writes;
//     ... install the protocol whose notification runs the driver code ...
//     Writes.Report();         // "ZQVM RESULT setvariable.calls <n>" and one line per call
//   }                          // the original SetVariable is back
#pragma once

#include "platform/uefi_base.h"

namespace vm {

class VariableWriteRecorder {
 public:
  // Calls beyond this many are counted but not listed.
  static constexpr UINTN kMaxListed = 48;
  static constexpr UINTN kMaxNameChars = 48;  // with the NUL; longer names are cut

  struct Call {
    CHAR16 Name[kMaxNameChars];
    EFI_GUID Guid;
    UINT32 Attributes;
    UINTN DataSize;
    EFI_STATUS Status;
  };

  VariableWriteRecorder();
  ~VariableWriteRecorder();
  VariableWriteRecorder(const VariableWriteRecorder &) = delete;
  VariableWriteRecorder &operator=(const VariableWriteRecorder &) = delete;

  UINTN Calls() const;
  // "ZQVM RESULT setvariable.calls <n>", then for each listed call
  // "ZQVM RESULT setvariable <guid> <name> <attributes> <size> <status>".
  VOID Report() const;
};

}  // namespace vm
