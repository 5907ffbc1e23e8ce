// Default contents of a varstore, taken from the form data: for every question stored there, its
// default option (one-of), default state (check box) or default value (numeric).
#include "platform/memory.h"
#include "setup/forms/form_sets.h"

EFI_STATUS BuildDefaultBlock(const FORM_SET_DATA &FormSet, EFI_VARSTORE_ID Store, UINT8 *Block, UINTN Size) {
  if (Block == nullptr || FormSet.Items == nullptr || Store == 0) return EFI_INVALID_PARAMETER;
  ZeroMem(Block, Size);
  const FORM_ITEM *OneOf = nullptr;  // the open one-of whose options follow
  for (UINTN N = 0; N < FormSet.Count; ++N) {
    const FORM_ITEM &I = FormSet.Items[N];
    if (I.Kind != FORM_ITEM_OPTION) OneOf = nullptr;
    if (I.Kind == FORM_ITEM_ONE_OF) OneOf = I.VarStore == Store ? &I : nullptr;
    if (I.VarStore != Store && I.Kind != FORM_ITEM_OPTION) continue;
    UINT64 Value;
    UINTN Width;
    UINT16 Offset;
    switch (I.Kind) {
      case FORM_ITEM_OPTION:
        if (OneOf == nullptr || (I.Size & EFI_IFR_OPTION_DEFAULT) == 0) continue;
        Value = I.Min;
        Width = IfrNumericSize(OneOf->Size);
        Offset = OneOf->Offset;
        break;
      case FORM_ITEM_CHECKBOX:
        Value = (I.Size & EFI_IFR_CHECKBOX_DEFAULT) != 0 ? 1 : 0;
        Width = 1;
        Offset = I.Offset;
        break;
      case FORM_ITEM_NUMERIC:
        Value = I.Step;
        Width = IfrNumericSize(I.Size);
        Offset = I.Offset;
        break;
      default:
        continue;
    }
    if (Offset + Width > Size) return EFI_BAD_BUFFER_SIZE;
    for (UINTN B = 0; B < Width; ++B) Block[Offset + B] = static_cast<UINT8>(Value >> (8 * B));
  }
  return EFI_SUCCESS;
}
