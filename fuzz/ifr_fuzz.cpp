// Fuzzes the IFR walker and validator over a form package: whatever the bytes, every op-code the
// walker hands out lies inside the input, a typed view is only given for an op-code long enough for
// it, and a package the validator accepts walks to its exact end with every scope closed.
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"
#include "platform/ifr_reader.h"

const EFI_GUID *gCallerId = &gConfiguratorCallerId;

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::StartPlatform();
  fuzz::Bytes Input(Data, Size);
  const uint8_t *Copy = Input.Data();

  IFR_VALIDATION V;
  const EFI_STATUS Status = ValidateFormPackage(Copy, Size, &V);
  Check(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER);
  Check((Status == EFI_SUCCESS) == (V.Fault == IFR_FAULT_NONE));

  const UINT8 *Ifr;
  UINTN IfrSize;
  if (!FormPackageIfr(Copy, Size, &Ifr, &IfrSize)) {
    Check(Status != EFI_SUCCESS && V.Fault == IFR_FAULT_BAD_PACKAGE);
    Ifr = Copy;  // walk the raw bytes anyway
    IfrSize = Size;
  }
  IfrWalker Walk(Ifr, IfrSize);
  IFR_OP Op;
  UINTN Walked = 0, Sum = 0;
  while (Walk.Next(&Op)) {
    Check(Op.Offset == Sum && Op.Length >= 2 && Op.Offset + Op.Length <= IfrSize);
    Sum += Op.Length;
    ++Walked;
    if (const EFI_IFR_VARSTORE *Vs = Op.As<EFI_IFR_VARSTORE>()) Check(Vs->Size == Op.U16At(20));
    if (const CHAR8 *Name = IfrVarstoreName(Op)) {
      const UINTN At = static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Name) - Op.Bytes);
      UINTN N = 0;
      while (Name[N] != 0) ++N;  // terminated inside the op-code
      Check(At + N < Op.Length);
    }
  }
  if (Status == EFI_SUCCESS) {
    Check(Walk.AtEnd() && Walk.Depth() == 0 && Sum == IfrSize && Walked == V.OpCodes);
    Check(V.FormSets >= 1 && V.Questions <= IFR_MAX_QUESTIONS);
  }
  return 0;
}
