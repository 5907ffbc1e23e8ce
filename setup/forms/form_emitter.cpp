// Turns a form-set table into IFR op-codes.
#include "platform/ifr_builder.h"
#include "setup/forms/form_items.h"
#include "setup/forms/setup_string_ids.h"

namespace {

// Carries only the fields common to all questions; width, limits and default are passed separately
// by each case of EmitFormSet.
IFR_QUESTION QuestionOf(const FORM_ITEM &I) { return {I.Prompt, I.Help, I.Id, I.VarStore, I.Offset, I.Flags}; }

// Masks off everything but the size bits, so display flags do not matter: 0x12 leaves 0x02, the
// 4-byte width, and gives EFI_IFR_TYPE_NUM_SIZE_32.
UINT8 ValueTypeOfWidth(UINT8 WidthFlags) {
  switch (WidthFlags & EFI_IFR_NUMERIC_SIZE) {
    case EFI_IFR_NUMERIC_SIZE_1: return EFI_IFR_TYPE_NUM_SIZE_8;
    case EFI_IFR_NUMERIC_SIZE_2: return EFI_IFR_TYPE_NUM_SIZE_16;
    case EFI_IFR_NUMERIC_SIZE_4: return EFI_IFR_TYPE_NUM_SIZE_32;
    default: return EFI_IFR_TYPE_NUM_SIZE_64;
  }
}

}  // namespace

// Walks the rows once, in order, so scopes nest as the table lists them and FORM_ITEM_END rows
// close them. On failure, B keeps what was already emitted.
EFI_STATUS EmitFormSet(const FORM_ITEM *Items, UINTN Count, IfrBuilder &B) {
  if (Items == nullptr) return EFI_INVALID_PARAMETER;
  // The width of the innermost open one-of, for the type of its options.
  UINT8 OneOfWidth = EFI_IFR_NUMERIC_SIZE_1;
  for (UINTN N = 0; N < Count; ++N) {
    const FORM_ITEM &I = Items[N];
    switch (I.Kind) {
      case FORM_ITEM_FORM_SET:
        B.FormSet(*I.Guid, I.Prompt, I.Help, &gEfiHiiPlatformSetupFormsetGuid);
        break;
      case FORM_ITEM_CLASS:
        B.Class(I.Id);
        B.Subclass(I.Offset);
        break;
      case FORM_ITEM_DEFAULT_STORES:
        B.DefaultStore(STR_DEFAULT_STANDARD, EFI_HII_DEFAULT_CLASS_STANDARD);
        B.DefaultStore(STR_DEFAULT_MANUFACTURING, EFI_HII_DEFAULT_CLASS_MANUFACTURING);
        break;
      case FORM_ITEM_VARSTORE:
        B.Varstore(I.Id, *I.Guid, static_cast<UINT16>(I.Max), I.Name);
        break;
      case FORM_ITEM_FORM:
        B.Form(I.Id, I.Prompt);
        break;
      case FORM_ITEM_END:
        // An END row with nothing open is refused before it reaches the builder.
        if (B.Depth() == 0) return EFI_INVALID_PARAMETER;
        B.End();
        break;
      case FORM_ITEM_SUBTITLE:
        B.Subtitle(I.Prompt, STR_EMPTY);
        break;
      case FORM_ITEM_TEXT:
        B.Text(I.Prompt, I.Help, static_cast<EFI_STRING_ID>(I.Min));
        break;
      case FORM_ITEM_REF:
        B.Ref(QuestionOf(I), static_cast<EFI_FORM_ID>(I.Min));
        break;
      case FORM_ITEM_ACTION:
        B.Action(QuestionOf(I));
        break;
      case FORM_ITEM_ONE_OF:
        // Option rows hold option flags in Size, not a width, so they must follow their one-of
        // before another one replaces this value.
        OneOfWidth = I.Size;
        B.OneOf(QuestionOf(I), I.Size);
        break;
      case FORM_ITEM_OPTION:
        B.OneOfOption(I.Prompt, I.Size, ValueTypeOfWidth(OneOfWidth), I.Min);
        break;
      case FORM_ITEM_CHECKBOX:
        B.CheckBox(QuestionOf(I), I.Size);
        break;
      case FORM_ITEM_NUMERIC: {
        // The step is fixed at 1 because the row's Step field holds the default value, as
        // BuildDefaultBlock also reads it. Both default classes get that value, and the numeric
        // closes its own scope, so the table must not add an END row for it.
        B.Numeric(QuestionOf(I), I.Size, I.Min, I.Max, 1);
        const UINT8 Type = ValueTypeOfWidth(I.Size);
        B.Default(EFI_HII_DEFAULT_CLASS_STANDARD, Type, I.Step);
        B.Default(EFI_HII_DEFAULT_CLASS_MANUFACTURING, Type, I.Step);
        B.End();
        break;
      }
      case FORM_ITEM_STRING:
        B.String(QuestionOf(I), static_cast<UINT8>(I.Min), static_cast<UINT8>(I.Max), 0);
        break;
      case FORM_ITEM_DATE:
        B.Date(QuestionOf(I), I.Size);
        break;
      case FORM_ITEM_TIME:
        B.Time(QuestionOf(I), I.Size);
        break;
      case FORM_ITEM_DEFAULT:
        // Here Size is already the value type and Id the default class, so no width conversion
        // applies.
        B.Default(I.Id, I.Size, I.Min);
        break;
      case FORM_ITEM_SUPPRESS_IF_EQ:
        B.SuppressIf();
        B.EqIdVal(I.Id, static_cast<UINT16>(I.Min));
        break;
      case FORM_ITEM_GRAY_OUT_IF_EQ:
        B.GrayOutIf();
        B.EqIdVal(I.Id, static_cast<UINT16>(I.Min));
        break;
      case FORM_ITEM_SUPPRESS_IF_LIST: {
        UINT16 Values[32];
        // The list holds the values below Min: 3 gives 0, 1 and 2. The cap keeps the loop inside
        // the array, so a Min of 40 lists 0 to 31.
        const UINT16 Below = I.Min > 32 ? 32 : static_cast<UINT16>(I.Min);
        for (UINT16 V = 0; V < Below; ++V) Values[V] = V;
        B.SuppressIf();
        B.EqIdValList(I.Id, Values, Below);
        break;
      }
      case FORM_ITEM_SUPPRESS_IF_TRUE:
        B.SuppressIf();
        B.True();
        break;
      case FORM_ITEM_LABEL:
        B.Label(I.Id);
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }
    // Stops at the first row the builder rejects.
    if (EFI_ERROR(B.Status())) return B.Status();
  }
  // A scope still open after the last row makes the table invalid.
  return B.Depth() == 0 ? B.Status() : EFI_INVALID_PARAMETER;
}
