// Form data as tables: a form set is a constexpr array of FORM_ITEMs, one per op-code (or per small
// group of op-codes, such as a condition with its test), in the order the IFR holds them. The
// emitter (EmitFormSet) turns a table into IFR through IfrBuilder; nothing here is code.
//
//   using namespace forms;
//   constexpr FORM_ITEM kExample[] = {
//       FormSetBegin(gExampleGuid, STR_FS_TITLE, STR_FS_HELP),
//       ClassSubclass(),
//       DefaultStores(),
//       Varstore(1, gVendorVariableGuid, 6, "ZQ_BootOptions"),
//       FormBegin(1, STR_FORM_TITLE),
//         GrayOutIfEq(HIDDEN_QUESTION, 1),
//           OneOf(0x3002, STR_FAST_BOOT, STR_FAST_BOOT_HELP, 1, 2, EFI_IFR_FLAG_CALLBACK),
//             Option(STR_DISABLE, 0, DEFAULT), Option(STR_ENABLE, 1),
//           End(),
//         End(),
//       End(),
//       End(),
//   };
//
// Scopes: FormSetBegin, FormBegin, the conditions and OneOf open a scope that an End() item closes;
// Numeric writes its own scope with its defaults. The emitter checks the balance (the IFR validator
// checks the rest).
#pragma once

#include "platform/uefi_ifr.h"

enum FORM_ITEM_KIND : UINT8 {
  FORM_ITEM_FORM_SET,       // Guid, Prompt = title, Help
  FORM_ITEM_CLASS,          // Id = class, Offset = subclass
  FORM_ITEM_DEFAULT_STORES, // the standard and manufacturing default stores
  FORM_ITEM_VARSTORE,       // Id, Guid, Size (in Max), Name
  FORM_ITEM_FORM,           // Id = form ID, Prompt = title
  FORM_ITEM_END,
  FORM_ITEM_SUBTITLE,       // Prompt
  FORM_ITEM_TEXT,           // Prompt, Help, Min = second text
  FORM_ITEM_REF,            // Id = question, Prompt, Help, Min = form ID, Flags
  FORM_ITEM_ACTION,         // Id = question, Prompt, Help, Flags
  FORM_ITEM_ONE_OF,         // question fields, Size = storage width flags
  FORM_ITEM_OPTION,         // Prompt = option text, Min = value, Size = option flags
  FORM_ITEM_CHECKBOX,       // question fields, Size = check-box flags
  FORM_ITEM_NUMERIC,        // question fields, Size = width/display flags, Min, Max, Step = default
  FORM_ITEM_STRING,         // question fields, Min, Max (characters)
  FORM_ITEM_DATE,           // question fields (no storage: the real-time clock)
  FORM_ITEM_TIME,
  FORM_ITEM_DEFAULT,        // Id = default store, Size = value type, Min = value
  FORM_ITEM_SUPPRESS_IF_EQ, // Id = question tested, Min = value
  FORM_ITEM_GRAY_OUT_IF_EQ, // Id = question tested, Min = value
  FORM_ITEM_SUPPRESS_IF_LIST,  // Id = question tested, Min = how many values from 0 (0 .. Min-1)
  FORM_ITEM_SUPPRESS_IF_TRUE,
  FORM_ITEM_LABEL,          // Id = label number
};

struct FORM_ITEM {
  FORM_ITEM_KIND Kind;
  UINT16 Id;
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
  EFI_VARSTORE_ID VarStore;
  UINT16 Offset;
  UINT8 Flags;   // question flags
  UINT8 Size;    // kind-specific flags (storage width, option or check-box flags, value type)
  UINT64 Min;
  UINT64 Max;
  UINT64 Step;
  const EFI_GUID *Guid;
  const CHAR8 *Name;
};

// The helpers that write the table entries; a form-set file says `using namespace forms;`.
namespace forms {

// Option flags and question flags as table words.
inline constexpr UINT8 DEFAULT = EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG;
inline constexpr UINT8 CALLBACK = EFI_IFR_FLAG_CALLBACK;
inline constexpr UINT8 READ_ONLY = EFI_IFR_FLAG_READ_ONLY;

constexpr FORM_ITEM FormSetBegin(const EFI_GUID &Guid, EFI_STRING_ID Title, EFI_STRING_ID Help) {
  return {FORM_ITEM_FORM_SET, 0, Title, Help, 0, 0, 0, 0, 0, 0, 0, &Guid, nullptr};
}
constexpr FORM_ITEM ClassSubclass(UINT16 Class = EFI_NON_DEVICE_CLASS, UINT16 Subclass = EFI_SETUP_APPLICATION_SUBCLASS) {
  return {FORM_ITEM_CLASS, Class, 0, 0, 0, Subclass, 0, 0, 0, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM DefaultStores() { return {FORM_ITEM_DEFAULT_STORES, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr}; }
constexpr FORM_ITEM Varstore(EFI_VARSTORE_ID Id, const EFI_GUID &Guid, UINT16 Size, const CHAR8 *Name) {
  return {FORM_ITEM_VARSTORE, Id, 0, 0, Id, 0, 0, 0, 0, Size, 0, &Guid, Name};
}
constexpr FORM_ITEM FormBegin(EFI_FORM_ID Id, EFI_STRING_ID Title) {
  return {FORM_ITEM_FORM, Id, Title, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM End() { return {FORM_ITEM_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr}; }
constexpr FORM_ITEM Subtitle(EFI_STRING_ID Prompt) {
  return {FORM_ITEM_SUBTITLE, 0, Prompt, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID Value) {
  return {FORM_ITEM_TEXT, 0, Prompt, Help, 0, 0, 0, 0, Value, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM Ref(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_FORM_ID Form,
                        UINT8 Flags = 0) {
  return {FORM_ITEM_REF, Id, Prompt, Help, 0, 0, Flags, 0, Form, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM Action(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags = CALLBACK) {
  return {FORM_ITEM_ACTION, Id, Prompt, Help, 0, 0, Flags, 0, 0, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM OneOf(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_VARSTORE_ID Store,
                          UINT16 Offset, UINT8 Flags = 0, UINT8 Width = EFI_IFR_NUMERIC_SIZE_1) {
  return {FORM_ITEM_ONE_OF, Id, Prompt, Help, Store, Offset, Flags, Width, 0, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM Option(EFI_STRING_ID Text, UINT64 Value, UINT8 OptionFlags = 0) {
  return {FORM_ITEM_OPTION, 0, Text, 0, 0, 0, 0, OptionFlags, Value, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM CheckBox(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_VARSTORE_ID Store,
                             UINT16 Offset, bool DefaultOn, UINT8 Flags = 0) {
  return {FORM_ITEM_CHECKBOX, Id, Prompt, Help, Store, Offset, Flags,
          static_cast<UINT8>(DefaultOn ? (EFI_IFR_CHECKBOX_DEFAULT | EFI_IFR_CHECKBOX_DEFAULT_MFG) : 0), 0, 0, 0,
          nullptr, nullptr};
}
// A numeric question with its default (standard and manufacturing) in its own scope.
constexpr FORM_ITEM Numeric(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_VARSTORE_ID Store,
                            UINT16 Offset, UINT8 Width, UINT64 Min, UINT64 Max, UINT64 Default, UINT8 Flags = 0) {
  return {FORM_ITEM_NUMERIC, Id, Prompt, Help, Store, Offset, Flags,
          static_cast<UINT8>(Width | EFI_IFR_DISPLAY_UINT_DEC), Min, Max, Default, nullptr, nullptr};
}
constexpr FORM_ITEM String(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_VARSTORE_ID Store,
                           UINT16 Offset, UINT8 MinChars, UINT8 MaxChars, UINT8 Flags = 0) {
  return {FORM_ITEM_STRING, Id, Prompt, Help, Store, Offset, Flags, 0, MinChars, MaxChars, 0, nullptr, nullptr};
}
constexpr FORM_ITEM Date(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help) {
  return {FORM_ITEM_DATE, Id, Prompt, Help, 0, 0, 0, QF_DATE_STORAGE_TIME, 0, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM Time(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help) {
  return {FORM_ITEM_TIME, Id, Prompt, Help, 0, 0, 0, QF_TIME_STORAGE_TIME, 0, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM SuppressIfEq(EFI_QUESTION_ID Tested, UINT16 Value) {
  return {FORM_ITEM_SUPPRESS_IF_EQ, Tested, 0, 0, 0, 0, 0, 0, Value, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM GrayOutIfEq(EFI_QUESTION_ID Tested, UINT16 Value) {
  return {FORM_ITEM_GRAY_OUT_IF_EQ, Tested, 0, 0, 0, 0, 0, 0, Value, 0, 0, nullptr, nullptr};
}
// Suppressed while the tested question's value is below Count (one of 0 .. Count - 1).
constexpr FORM_ITEM SuppressIfBelow(EFI_QUESTION_ID Tested, UINT16 Count) {
  return {FORM_ITEM_SUPPRESS_IF_LIST, Tested, 0, 0, 0, 0, 0, 0, Count, 0, 0, nullptr, nullptr};
}
constexpr FORM_ITEM SuppressIfTrue() { return {FORM_ITEM_SUPPRESS_IF_TRUE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr}; }
constexpr FORM_ITEM Label(UINT16 Number) { return {FORM_ITEM_LABEL, Number, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr}; }

}  // namespace forms

// One form set as the driver installs it.
struct FORM_SET_DATA {
  const EFI_GUID *Guid;
  const FORM_ITEM *Items;
  UINTN Count;
};

class IfrBuilder;
// Writes the table's op-codes. EFI_INVALID_PARAMETER for an unbalanced or unknown item; otherwise
// the builder's status.
EFI_STATUS EmitFormSet(const FORM_ITEM *Items, UINTN Count, IfrBuilder &B);
