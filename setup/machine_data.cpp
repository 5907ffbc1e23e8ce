// The machine data fields of the "Main" form set: the feature byte, the build ID, the five
// machine-unique-data strings and the two system tags. Each action edits the browser's pending
// copy of the variable that holds its field through a text-entry dialog; the browser's save stores
// it (RouteConfig), and the feature byte is checked by the factory-data handler before the browser
// takes it.
#include "interfaces/setup_smm_requests.h"
#include "platform/guids.h"
#include "platform/hii_forms.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "setup/configurator.h"
#include "setup/forms/setup_string_ids.h"
#include "setup/setup_dialogs.h"

namespace {

namespace q = question;

enum class FieldKind : UINT8 { FeatureByte, BuildId, MachineUniqueData, SystemTag };

// One editable field: where it lies in its variable (positions and capacities in characters, the
// capacity including the NUL), the dialog's title and whether a single space may clear it.
struct MACHINE_DATA_FIELD {
  EFI_QUESTION_ID Question;
  FieldKind Kind;
  const EFI_GUID *Guid;
  const CHAR16 *Variable;
  UINT16 VariableSize;  // bytes
  UINT16 Position;
  UINT16 Capacity;
  EFI_STRING_ID Title;
  BOOLEAN ClearAllowed;
};

constexpr MACHINE_DATA_FIELD kFields[] = {
    {q::FEATURE_BYTE, FieldKind::FeatureByte, &gFactoryVariableGuid, u"FactoryConfig", FACTORY_CONFIG_SIZE, 0, 250, STR_FEATURE_BYTE,
     FALSE},
    {q::BUILD_ID, FieldKind::BuildId, &gFactoryVariableGuid, u"BuildId", BUILD_ID_SIZE, 0, 55, STR_BUILD_ID, TRUE},
    {q::MUD_SERIAL, FieldKind::MachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", MUD_SIZE, 0, 33, STR_SERIAL_NUMBER,
     TRUE},
    {q::MUD_SKU, FieldKind::MachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", MUD_SIZE, 33, 49, STR_SKU_NUMBER, TRUE},
    {q::MUD_FAMILY, FieldKind::MachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", MUD_SIZE, 82, 49, STR_PRODUCT_FAMILY,
     TRUE},
    {q::MUD_BOARD_CT, FieldKind::MachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", MUD_SIZE, 131, 15,
     STR_SYSTEM_BOARD_CT_NUMBER, TRUE},
    {q::MUD_PRODUCT_NAME, FieldKind::MachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", MUD_SIZE, 146, 41,
     STR_PRODUCT_NAME, TRUE},
    {q::ASSET_TAG, FieldKind::SystemTag, &gVendorVariableGuid, u"ZQ_TAGS", TAGS_SIZE, 0, 81, STR_ASSET_TRACKING_NUMBER,
     TRUE},
    {q::OWNERSHIP_TAG, FieldKind::SystemTag, &gVendorVariableGuid, u"ZQ_TAGS", TAGS_SIZE, 81, 81, STR_OWNERSHIP_TAG, TRUE},
};

// Every field lies inside its variable.
constexpr bool FieldsFitTheirVariables() {
  for (const MACHINE_DATA_FIELD &F : kFields)
    if ((F.Position + F.Capacity) * sizeof(CHAR16) > F.VariableSize || F.Capacity == 0) return false;
  return true;
}
static_assert(FieldsFitTheirVariables());

// The row of the question among the rows of Kind; null for a null context or a foreign question.
const MACHINE_DATA_FIELD *FieldOf(const QUESTION_CALLBACK_CONTEXT *Context, FieldKind Kind) {
  if (Context == nullptr) return nullptr;
  for (const MACHINE_DATA_FIELD &F : kFields)
    if (F.Kind == Kind && F.Question == Context->QuestionId) return &F;
  return nullptr;
}

// The current value as the dialog shows it, in characters of Field: a value that fills its whole
// capacity (no NUL inside it) is cut to the capacity less one, a value of spaces only shows
// nothing.
UINTN ShownValueLength(const CHAR16 *Field, UINT16 Capacity) {
  const UINTN Length = StrnLen(Field, Capacity);
  if (Length >= Capacity) return Capacity - 1u;
  for (UINTN I = 0; I < Length; ++I)
    if (Field[I] != u' ') return Length;
  return 0;
}

// Longest line of the dialog's current-value text; a longer value is split over indented lines.
constexpr UINTN kLineChars = 90;
constexpr CHAR16 kIndent[] = u"    ";
constexpr UINTN kIndentChars = 4;
constexpr UINTN kPieceChars = kIndentChars + kLineChars + 1;  // one indented piece with its NUL

// The dialog's lines and the texts they point to; everything is freed with the record.
struct TextFieldLines {
  static constexpr UINTN kMaxPieces = 4;                // capacities up to 361 characters
  static constexpr UINTN kMaxLines = kMaxPieces + 5;    // name, empty, label, pieces, empty, hint
  DIALOG_LINE Lines[kMaxLines];
  DIALOG_LINE *List[kMaxLines + 1];
  UINTN Count = 0;
  PoolPtr<CHAR16> Texts[kMaxLines];

  TextFieldLines() { ZeroMem(Lines, sizeof Lines); }
  // Adds a line that owns Text; false when Text is null (out of memory).
  bool Add(CHAR16 *Text, UINT8 Marker = 0) {
    if (Text == nullptr || Count >= kMaxLines) {
      FreePool(Text);
      return false;
    }
    Texts[Count].Reset(Text);
    Lines[Count].Reserved[0] = Marker;
    Lines[Count].Text = Text;
    List[Count] = &Lines[Count];
    ++Count;
    List[Count] = nullptr;
    return true;
  }
};

}  // namespace

EFI_STATUS EditTextField(CHAR16 *Field, UINT16 Capacity, const CHAR16 *Name, BOOLEAN ClearAllowed) {
  if (Field == nullptr || Name == nullptr || Capacity < 2) return EFI_INVALID_PARAMETER;
  const UINTN ValueChars = ShownValueLength(Field, Capacity);
  const UINTN Pieces = (ValueChars + kLineChars - 1) / kLineChars;
  if (Pieces > TextFieldLines::kMaxPieces) return EFI_INVALID_PARAMETER;
  POST_DIALOG_PROTOCOL *Dialog = SetupDialog();
  if (Dialog == nullptr || Dialog->TextEntry == nullptr) return EFI_NOT_FOUND;

  TextFieldLines L;
  PoolPtr<CHAR16> Label(SetupText(STR_CURRENT_SETTING));
  if (!Label || !L.Add(StrDup(Name)) || !L.Add(SetupText(STR_EMPTY))) return EFI_OUT_OF_RESOURCES;

  // "Current Setting: " and the value, on one line while it fits.
  const UINTN LabelChars = StrLen(Label.Get()) + 1;
  const UINTN WorkChars = LabelChars + ValueChars + 1;
  PoolPtr<CHAR16> Work(static_cast<CHAR16 *>(AllocateZeroPool(WorkChars * sizeof(CHAR16))));
  if (!Work) return EFI_OUT_OF_RESOURCES;
  StrCpyS(Work.Get(), WorkChars, Label.Get());
  StrCatS(Work.Get(), WorkChars, u" ");
  if (LabelChars + ValueChars <= kLineChars || ValueChars == 0) {
    CopyMem(Work.Get() + LabelChars, Field, ValueChars * sizeof(CHAR16));
    if (!L.Add(Work.Release())) return EFI_OUT_OF_RESOURCES;
  } else {
    // The label alone, then the value in near-equal indented pieces (the first ones one longer).
    if (!L.Add(Work.Release())) return EFI_OUT_OF_RESOURCES;
    const UINTN Base = ValueChars / Pieces, Longer = ValueChars % Pieces;
    UINTN At = 0;
    for (UINTN P = 0; P < Pieces; ++P) {
      const UINTN Chars = Base + (P < Longer ? 1 : 0);
      auto *Piece = static_cast<CHAR16 *>(AllocateZeroPool(kPieceChars * sizeof(CHAR16)));
      if (Piece == nullptr) return EFI_OUT_OF_RESOURCES;
      CopyMem(Piece, kIndent, kIndentChars * sizeof(CHAR16));
      CopyMem(Piece + kIndentChars, Field + At, Chars * sizeof(CHAR16));
      At += Chars;
      if (!L.Add(Piece)) return EFI_OUT_OF_RESOURCES;
    }
  }
  if (!L.Add(SetupText(STR_EMPTY))) return EFI_OUT_OF_RESOURCES;
  if (!(ClearAllowed ? L.Add(SetupText(STR_CLEAR_HINT), kDialogLineClearHint) : L.Add(SetupText(STR_EMPTY))))
    return EFI_OUT_OF_RESOURCES;

  PoolPtr<CHAR16> Title(SetupText(STR_EMPTY));
  if (!Title) return EFI_OUT_OF_RESOURCES;
  UINT16 Length = 0;
  PoolPtr<CHAR16> Typed;
  const UINT16 MaxChars = static_cast<UINT16>(Capacity - 1);
  const EFI_STATUS Status = Dialog->TextEntry(Title.Get(), nullptr, L.List, FALSE, MaxChars, &Length, Typed.Out());
  if (EFI_ERROR(Status) || Length == 0 || !Typed) return Status;

  // A single space clears the field; anything else replaces it, cut to the capacity.
  const UINTN Chars = StrnLen(Typed.Get(), Length < MaxChars ? Length : MaxChars);
  ZeroMem(Field, Capacity * sizeof(CHAR16));
  if (!(Length == 1 && Typed[0] == u' ')) CopyMem(Field, Typed.Get(), Chars * sizeof(CHAR16));
  return Status;
}

namespace {

// The common frame: the browser's pending copy of the field's variable, the dialog on the field,
// the feature byte's check, and the copy handed back to the browser.
EFI_STATUS EditMachineDataField(const MACHINE_DATA_FIELD *F) {
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  PoolBuffer Copy;
  if (!Copy.Allocate(F->VariableSize)) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(HiiGetBrowserData(F->Guid, F->Variable, Copy.Size(), Copy.Data()))) return EFI_NOT_FOUND;
  PoolPtr<CHAR16> Title(SetupText(F->Title));
  if (!Title) return EFI_OUT_OF_RESOURCES;

  CHAR16 *Field = reinterpret_cast<CHAR16 *>(Copy.Data()) + F->Position;
  const EFI_STATUS Status = EditTextField(Field, F->Capacity, Title.Get(), F->ClearAllowed);
  if (EFI_ERROR(Status)) return Status;

  if (F->Kind == FieldKind::FeatureByte) {
    const UINTN TextBytes = StrnLen(Field, F->Capacity) * sizeof(CHAR16);
    if (FactoryDataRequest(FACTORY_DATA_CHECK_FEATURE_BYTE, Field, TextBytes) != EFI_SUCCESS) {
      ShowMessage(STR_FEATURE_BYTE, STR_OK, STR_FEATURE_BYTE_CRC);
      return EFI_CRC_ERROR;
    }
  }
  return EFI_ERROR(HiiSetBrowserData(F->Guid, F->Variable, Copy.Size(), Copy.Data())) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI EditFeatureByte(QUESTION_CALLBACK_CONTEXT *Context) {
  return EditMachineDataField(FieldOf(Context, FieldKind::FeatureByte));
}

EFI_STATUS EFIAPI EditBuildId(QUESTION_CALLBACK_CONTEXT *Context) {
  return EditMachineDataField(FieldOf(Context, FieldKind::BuildId));
}

EFI_STATUS EFIAPI EditMachineUniqueData(QUESTION_CALLBACK_CONTEXT *Context) {
  return EditMachineDataField(FieldOf(Context, FieldKind::MachineUniqueData));
}

EFI_STATUS EFIAPI EditSystemTag(QUESTION_CALLBACK_CONTEXT *Context) {
  return EditMachineDataField(FieldOf(Context, FieldKind::SystemTag));
}
