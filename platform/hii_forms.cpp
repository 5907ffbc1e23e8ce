/*
 * Creates and changes HII strings, replaces part of a registered form at run time, and moves a
 * variable's data between a driver and the open form browser. String changes are applied to each
 * language the package lists. A form update exports the package list, finds two labels in the
 * op-codes and sends back a rebuilt form package. Browser transfers go through configuration
 * strings: a routing header built here is put before the browser's results on reading, and cut off
 * the routing protocol's answer on writing.
 */
#include "platform/hii_forms.h"

#include "platform/device_path.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"

namespace {

// A language list ("en-US;de-DE;...") is read up to this size.
inline constexpr UINTN HII_LANGUAGES_MAX_BYTES = 0x400;
// Largest configuration string read back from the browser (bytes).
inline constexpr UINTN BROWSER_RESULTS_MAX_BYTES = 0x20000;

EFI_HII_STRING_PROTOCOL *HiiString() {
  return LocateProtocolInterface<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
}

// The package list's languages as a new NUL-terminated ASCII string; null on failure.
CHAR8 *PackageLanguages(EFI_HII_STRING_PROTOCOL *Hii, EFI_HII_HANDLE PackageList) {
  if (Hii->GetLanguages == nullptr) return nullptr;
  UINTN Size = 0;
  CHAR8 Probe = 0;
  EFI_STATUS Status = Hii->GetLanguages(Hii, PackageList, &Probe, &Size);
  // The probe must fail with "too small" and give a size within the limit; other outcomes count as
  // no languages.
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0 || Size > HII_LANGUAGES_MAX_BYTES) return nullptr;
  const UINTN Room = Size;
  CHAR8 *Languages = static_cast<CHAR8 *>(AllocateZeroPool(Room + 1));
  if (Languages == nullptr) return nullptr;
  // An empty list is a failure too, so callers do not go on with nothing to walk.
  if (EFI_ERROR(Hii->GetLanguages(Hii, PackageList, Languages, &Size)) || Size > Room || Languages[0] == 0) {
    FreePool(Languages);
    return nullptr;
  }
  Languages[Room] = 0;
  return Languages;
}

// Walks "a;b;c": each call cuts the next tag out of the list in place; null after the last.
CHAR8 *NextLanguage(CHAR8 **Cursor) {
  // For "en-US;de-DE" the first call overwrites ';' with NUL and returns "en-US", the second
  // returns "de-DE", the third null. The tags point into the list, so it must outlive them.
  CHAR8 *Start = *Cursor;
  if (Start == nullptr || *Start == 0) return nullptr;
  CHAR8 *End = Start;
  while (*End != 0 && *End != ';') ++End;
  if (*End == ';') {
    *End = 0;
    *Cursor = End + 1;
  } else {
    *Cursor = End;
  }
  return Start;
}

// Valid has to be checked before Number, since a failed parse also leaves Number at 0.
struct IfrLabelView {
  BOOLEAN Valid;
  UINT16 Number;
};

// A label op-code at the start of Data (Size bytes available).
IfrLabelView LabelAt(const UINT8 *Data, UINTN Size) {
  IfrLabelView V = {FALSE, 0};
  if (Size < sizeof(EFI_IFR_GUID_LABEL) || Data[0] != EFI_IFR_GUID_OP) return V;
  // The low seven bits of the second header byte are the op-code's length; the top bit says that
  // it opens a scope.
  const UINT8 Length = Data[1] & 0x7F;
  if (Length < sizeof(EFI_IFR_GUID_LABEL) || Length > Size) return V;
  // GUID op-codes are an open extension point, so both the GUID and the extended op-code must
  // match before the bytes are read as a label.
  if (CompareMem(Data + offsetof(EFI_IFR_GUID_LABEL, Guid), &gIfrExtensionGuid, sizeof(EFI_GUID)) != 0) return V;
  if (Data[offsetof(EFI_IFR_GUID_LABEL, ExtendOpCode)] != EFI_IFR_EXTEND_OP_LABEL) return V;
  V.Valid = TRUE;
  // Op-codes are packed without padding, so the number may sit at an odd address.
  V.Number = ReadUnaligned16(Data + offsetof(EFI_IFR_GUID_LABEL, Number));
  return V;
}

// Where, inside one form package's op-codes [Begin, End), form FormId holds the start label and
// the first end label after it. FALSE when the form or a label is not there, or an op-code is
// malformed (a zero or overlong length).
BOOLEAN FindLabelsInForm(const UINT8 *Ops, UINTN Size, EFI_FORM_ID FormId, UINT16 StartLabel, UINT16 EndLabel,
                         UINTN *StartAt, UINTN *EndAt) {
  // Counts the scopes open before the current op-code. It tells the END that closes the form from
  // the END of a nested question or condition.
  UINTN Depth = 0;
  UINTN FormDepth = 0;  // depth inside the form's scope; 0 while outside it
  BOOLEAN InForm = FALSE;
  BOOLEAN HaveStart = FALSE;
  for (UINTN At = 0; At + sizeof(EFI_IFR_OP_HEADER) <= Size;) {
    const UINT8 OpCode = Ops[At];
    const UINT8 Length = Ops[At + 1] & 0x7F;
    const BOOLEAN Scope = (Ops[At + 1] & 0x80) != 0;
    // A length below the header size would stall the walk or misread it, and an overlong one would
    // run past the package, so the search gives up.
    if (Length < sizeof(EFI_IFR_OP_HEADER) || At + Length > Size) return FALSE;
    if (OpCode == EFI_IFR_FORM_OP && !InForm && Length >= sizeof(EFI_IFR_FORM) &&
        ReadUnaligned16(Ops + At + offsetof(EFI_IFR_FORM, FormId)) == FormId) {
      InForm = TRUE;
      // The form's own scope bit raises Depth further down, hence the + 1. With a form set open,
      // Depth is 1 and FormDepth becomes 2; a scoped question takes Depth to 3 and its END back to
      // 2, and the next END, at depth 2, closes the form.
      FormDepth = Depth + 1;
    } else if (InForm) {
      const IfrLabelView Label = LabelAt(Ops + At, Size - At);
      // The first matching start label counts, and an end label is ignored until it has been seen.
      // StartAt is written even if the search then fails, so the offsets mean something only on
      // TRUE.
      if (Label.Valid && !HaveStart && Label.Number == StartLabel) {
        HaveStart = TRUE;
        *StartAt = At;
      } else if (Label.Valid && HaveStart && Label.Number == EndLabel) {
        *EndAt = At;
        return TRUE;
      }
    }
    // Scopes are counted after the form and label checks, so those see the depth outside the
    // current op-code.
    if (Scope) ++Depth;
    if (OpCode == EFI_IFR_END_OP && Depth > 0) {
      if (InForm && Depth == FormDepth) return FALSE;  // the form ended without both labels
      --Depth;
    }
    At += Length;
  }
  return FALSE;
}

VOID AppendHex(CHAR16 *Out, UINTN *At, UINT64 Value, UINTN Digits) {
  static const CHAR16 kHex[] = u"0123456789abcdef";
  // Takes the highest digit first: 0x1F with four digits gives "001f". Higher digits that do not
  // fit are dropped, and no NUL is written, so the caller provides both room and terminator.
  for (UINTN i = 0; i < Digits; ++i) Out[(*At)++] = kHex[(Value >> (4 * (Digits - 1 - i))) & 0xF];
}

VOID AppendAscii(CHAR16 *Out, UINTN *At, const CHAR8 *Text) {
  while (*Text != 0) Out[(*At)++] = static_cast<CHAR16>(*Text++);
}

// A new pool string: A followed by B.
CHAR16 *Concatenate(const CHAR16 *A, const CHAR16 *B) {
  const UINTN LengthA = StrLen(A);
  const UINTN LengthB = StrLen(B);
  CHAR16 *S = static_cast<CHAR16 *>(AllocateZeroPool((LengthA + LengthB + 1) * sizeof(CHAR16)));
  if (S == nullptr) return nullptr;
  // Lengths are in characters but CopyMem takes bytes. The zeroed allocation already supplies the
  // final NUL.
  CopyMem(S, A, LengthA * sizeof(CHAR16));
  CopyMem(S + LengthA, B, LengthB * sizeof(CHAR16));
  return S;
}

struct BrowserServices {
  EFI_FORM_BROWSER2_PROTOCOL *Browser;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing;
};

BOOLEAN LocateBrowserServices(BrowserServices *S) {
  S->Browser = LocateProtocolInterface<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
  S->Routing = LocateProtocolInterface<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  // Checks just what both directions need; each caller tests its own conversion function in
  // Routing.
  return S->Browser != nullptr && S->Browser->BrowserCallback != nullptr && S->Routing != nullptr;
}

}  // namespace

EFI_STRING_ID HiiCreateString(EFI_HII_HANDLE PackageList, const CHAR16 *Text) {
  if (PackageList == nullptr || Text == nullptr) return 0;
  EFI_HII_STRING_PROTOCOL *Hii = HiiString();
  if (Hii == nullptr || Hii->NewString == nullptr || Hii->SetString == nullptr) return 0;
  PoolPtr<CHAR8> Languages(PackageLanguages(Hii, PackageList));
  if (!Languages) return 0;
  CHAR8 *Cursor = Languages.Get();
  // The first language is kept apart because NewString must assign the identifier before other
  // languages can be stored under it.
  const CHAR8 *First = NextLanguage(&Cursor);
  if (First == nullptr) return 0;
  EFI_STRING_ID Id = 0;
  if (EFI_ERROR(Hii->NewString(Hii, PackageList, &Id, First, nullptr, const_cast<CHAR16 *>(Text), nullptr)) ||
      Id == 0)
    return 0;
  while (const CHAR8 *Language = NextLanguage(&Cursor))
    Hii->SetString(Hii, PackageList, Id, Language, const_cast<CHAR16 *>(Text), nullptr);
  // A failure in a further language is not reported: the identifier is already valid for the first
  // one.
  return Id;
}

EFI_STATUS HiiSetStringText(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id, const CHAR16 *Text) {
  if (PackageList == nullptr || Id == 0 || Text == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HII_STRING_PROTOCOL *Hii = HiiString();
  if (Hii == nullptr || Hii->SetString == nullptr) return EFI_NOT_FOUND;
  PoolPtr<CHAR8> Languages(PackageLanguages(Hii, PackageList));
  if (!Languages) return EFI_NOT_FOUND;
  CHAR8 *Cursor = Languages.Get();
  EFI_STATUS Result = EFI_NOT_FOUND;
  while (const CHAR8 *Language = NextLanguage(&Cursor)) {
    const EFI_STATUS Status = Hii->SetString(Hii, PackageList, Id, Language, const_cast<CHAR16 *>(Text), nullptr);
    // Stops at the first failure; languages handled before it keep the new text.
    if (EFI_ERROR(Status)) return Status;
    Result = EFI_SUCCESS;
  }
  return Result;
}

EFI_STATUS HiiUpdateForm(EFI_HII_HANDLE PackageList, EFI_FORM_ID FormId, const IfrBuilder &Start,
                         const IfrBuilder &End) {
  // Both builders must have closed every scope they opened. An open one would shift the nesting of
  // the op-codes that follow in the form.
  if (PackageList == nullptr || EFI_ERROR(Start.Status()) || EFI_ERROR(End.Status()) || Start.Depth() != 0 ||
      End.Depth() != 0)
    return EFI_INVALID_PARAMETER;
  // Each builder has to begin with its label, since just its first op-code is examined. Start
  // supplies the new content as well, End no more than a label number.
  const IfrLabelView StartLabel = LabelAt(Start.Data(), Start.Size());
  const IfrLabelView EndLabel = LabelAt(End.Data(), End.Size());
  if (!StartLabel.Valid || !EndLabel.Valid) return EFI_INVALID_PARAMETER;
  EFI_HII_DATABASE_PROTOCOL *Database = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  if (Database == nullptr || Database->ExportPackageLists == nullptr || Database->UpdatePackageList == nullptr)
    return EFI_NOT_FOUND;

  UINTN Size = 0;
  EFI_STATUS Status = Database->ExportPackageLists(Database, PackageList, &Size, nullptr);
  // Success with a zero size would mean that nothing was exported, so it becomes "not found".
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  if (Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_NOT_FOUND;
  PoolBuffer Exported;
  if (!Exported.Allocate(Size)) return EFI_OUT_OF_RESOURCES;
  Status = Database->ExportPackageLists(Database, PackageList, &Size,
                                        reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.Data()));
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *List = Exported.Data();
  UINTN Total = ReadUnaligned32(List + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  // The length stored in the list is capped to the buffer, so the walk below stays inside it.
  if (Total > Exported.Size()) Total = Exported.Size();

  for (UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER); At + sizeof(EFI_HII_PACKAGE_HEADER) <= Total;) {
    const UINT32 Word = ReadUnaligned32(List + At);
    const UINTN Length = HiiPackageLength(Word);
    // A package shorter than its header would keep At from advancing properly, and one beyond
    // Total would be read past the end.
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || At + Length > Total) return EFI_NOT_FOUND;
    if (HiiPackageType(Word) == EFI_HII_PACKAGE_END) break;
    if (HiiPackageType(Word) == EFI_HII_PACKAGE_FORMS) {
      const UINT8 *Ops = List + At + sizeof(EFI_HII_PACKAGE_HEADER);
      const UINTN OpsSize = Length - sizeof(EFI_HII_PACKAGE_HEADER);
      UINTN StartAt = 0, EndAt = 0;
      if (FindLabelsInForm(Ops, OpsSize, FormId, StartLabel.Number, EndLabel.Number, &StartAt, &EndAt)) {
        // Start replaces everything from the old start label up to, but not including, the old end
        // label. With 200 bytes of op-codes, labels at 60 and 100 and a Start of 50 bytes, the
        // result is 60 + 50 + 100 = 210. Both labels survive, so the same update can be repeated.
        const UINTN NewOps = StartAt + Start.Size() + (OpsSize - EndAt);
        const UINTN NewPackage = sizeof(EFI_HII_PACKAGE_HEADER) + NewOps;
        if (NewPackage > HII_PACKAGE_LENGTH_MAX) return EFI_OUT_OF_RESOURCES;
        // The update carries one form package and the end marker. Package types it does not
        // contain, such as strings, are left alone by the database.
        const UINTN NewTotal = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + NewPackage + sizeof(EFI_HII_PACKAGE_HEADER);
        PoolBuffer Update;
        if (!Update.Allocate(NewTotal)) return EFI_OUT_OF_RESOURCES;
        UINT8 *U = Update.Data();
        // Copies just the list's GUID; the length after it differs from the exported one and is
        // written separately.
        CopyMem(U, List, sizeof(EFI_GUID));
        WriteUnaligned32(U + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), static_cast<UINT32>(NewTotal));
        UINT8 *P = U + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
        WriteUnaligned32(P, HiiPackageWord(static_cast<UINT32>(NewPackage), EFI_HII_PACKAGE_FORMS));
        UINT8 *O = P + sizeof(EFI_HII_PACKAGE_HEADER);
        CopyMem(O, Ops, StartAt);
        CopyMem(O + StartAt, Start.Data(), Start.Size());
        // The tail begins with the old end label and keeps the rest of the form and the closing
        // END op-codes.
        CopyMem(O + StartAt + Start.Size(), Ops + EndAt, OpsSize - EndAt);
        // The end package directly follows the form package and consists of a header alone.
        WriteUnaligned32(P + NewPackage, HiiPackageWord(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END));
        return Database->UpdatePackageList(Database, PackageList,
                                           reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(U));
      }
    }
    At += Length;
  }
  // Reached when no form package holds the form with both labels in order.
  return EFI_NOT_FOUND;
}

CHAR16 *HiiConstructConfigHeader(const EFI_GUID *VariableGuid, const CHAR16 *VariableName,
                                 const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (VariableGuid == nullptr || VariableName == nullptr) return nullptr;
  // Without a device path the header still needs a PATH value, so a lone end node is used and
  // appears as "7fff0400".
  static const UINT8 kEndNode[] = {0x7F, 0xFF, 0x04, 0x00};
  const UINT8 *Path = DevicePath != nullptr ? reinterpret_cast<const UINT8 *>(DevicePath) : kEndNode;
  const UINTN PathSize = DevicePath != nullptr ? DevicePathSize(DevicePath) : sizeof(kEndNode);
  // A size of zero means the path could not be measured, so no header is built.
  if (PathSize == 0) return nullptr;
  const UINTN NameChars = StrLen(VariableName);
  // "GUID=" 32 "&NAME=" 4n "&PATH=" 2p NUL
  const UINTN Chars = 5 + 32 + 6 + 4 * NameChars + 6 + 2 * PathSize + 1;
  // Must agree exactly with the appends below, which do no bounds checks. For the name "Setup" and
  // no device path: 5 + 32 + 6 + 20 + 6 + 8 + 1 = 78 characters.
  CHAR16 *Out = static_cast<CHAR16 *>(AllocateZeroPool(Chars * sizeof(CHAR16)));
  if (Out == nullptr) return nullptr;
  UINTN At = 0;
  AppendAscii(Out, &At, "GUID=");
  const UINT8 *G = reinterpret_cast<const UINT8 *>(VariableGuid);
  // Bytes go out in memory order, so the GUID's leading integer fields appear with their low byte
  // first.
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) AppendHex(Out, &At, G[i], 2);
  AppendAscii(Out, &At, "&NAME=");
  // Each character becomes its 16-bit value, high digit first: 'S' is "0053".
  for (UINTN i = 0; i < NameChars; ++i) AppendHex(Out, &At, VariableName[i], 4);
  AppendAscii(Out, &At, "&PATH=");
  for (UINTN i = 0; i < PathSize; ++i) AppendHex(Out, &At, Path[i], 2);
  Out[At] = 0;
  return Out;
}

EFI_STATUS HiiGetBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName, UINTN BlockSize,
                             UINT8 *Block) {
  if (VariableGuid == nullptr || VariableName == nullptr || Block == nullptr || BlockSize == 0)
    return EFI_INVALID_PARAMETER;
  // Cleared first, so an early failure leaves zeros and not stale data.
  ZeroMem(Block, BlockSize);
  BrowserServices S;
  if (!LocateBrowserServices(&S) || S.Routing->ConfigToBlock == nullptr) return EFI_NOT_FOUND;
  UINTN ResultsSize = 0;
  CHAR16 Probe = 0;
  // TRUE asks the browser for its current, possibly unsaved, values. This first call is made with
  // no room, to learn the size in bytes.
  EFI_STATUS Status = S.Browser->BrowserCallback(S.Browser, &ResultsSize, &Probe, TRUE, VariableGuid, VariableName);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  if (ResultsSize < sizeof(CHAR16) || ResultsSize > BROWSER_RESULTS_MAX_BYTES) return EFI_NOT_FOUND;
  const UINTN Room = ResultsSize;
  PoolPtr<CHAR16> Results(static_cast<CHAR16 *>(AllocateZeroPool(Room + sizeof(CHAR16))));
  if (!Results) return EFI_OUT_OF_RESOURCES;
  Status = S.Browser->BrowserCallback(S.Browser, &ResultsSize, Results.Get(), TRUE, VariableGuid, VariableName);
  if (EFI_ERROR(Status)) return Status;
  // The buffer has one extra character, so the results are terminated before Concatenate measures
  // them.
  Results.Get()[Room / sizeof(CHAR16)] = 0;

  // ConfigToBlock expects a full response, while the browser's results lack the routing header. It
  // is rebuilt here and joined to them with '&'.
  PoolPtr<CHAR16> Header(HiiConstructConfigHeader(VariableGuid, VariableName, nullptr));
  if (!Header) return EFI_OUT_OF_RESOURCES;
  PoolPtr<CHAR16> WithAmpersand(Concatenate(Header.Get(), u"&"));
  if (!WithAmpersand) return EFI_OUT_OF_RESOURCES;
  PoolPtr<CHAR16> Response(Concatenate(WithAmpersand.Get(), Results.Get()));
  if (!Response) return EFI_OUT_OF_RESOURCES;
  // ConfigToBlock takes the block's capacity in Size and overwrites it, so a local copy is passed.
  UINTN Size = BlockSize;
  EFI_STRING Progress = nullptr;
  return S.Routing->ConfigToBlock(S.Routing, Response.Get(), Block, &Size, &Progress);
}

EFI_STATUS HiiSetBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName, UINTN BlockSize,
                             const UINT8 *Block) {
  if (VariableGuid == nullptr || VariableName == nullptr || Block == nullptr || BlockSize == 0)
    return EFI_INVALID_PARAMETER;
  BrowserServices S;
  if (!LocateBrowserServices(&S) || S.Routing->BlockToConfig == nullptr) return EFI_NOT_FOUND;
  PoolPtr<CHAR16> Header(HiiConstructConfigHeader(VariableGuid, VariableName, nullptr));
  if (!Header) return EFI_OUT_OF_RESOURCES;
  // Zeroed, so the text is terminated after its 16 fixed characters and four digits.
  CHAR16 Element[32] = {};
  UINTN At = 0;
  AppendAscii(Element, &At, "&OFFSET=0&WIDTH=");
  // Requests the whole block as one element: a block of 0x120 bytes gives "&OFFSET=0&WIDTH=0120".
  AppendHex(Element, &At, BlockSize, 4);
  PoolPtr<CHAR16> Request(Concatenate(Header.Get(), Element));
  if (!Request) return EFI_OUT_OF_RESOURCES;
  EFI_STRING Config = nullptr;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = S.Routing->BlockToConfig(S.Routing, Request.Get(), Block, BlockSize, &Config, &Progress);
  if (EFI_ERROR(Status)) return Status;
  // The routing protocol allocated Config for the caller; owning it here frees it on every later
  // return.
  PoolPtr<CHAR16> Owned(Config);
  // The browser takes the elements without the routing header.
  const UINTN HeaderChars = StrLen(Header.Get());
  // The answer must hold the header, the '&' after it and at least one more character, or Body
  // would point at nothing useful.
  if (Config == nullptr || StrLen(Config) <= HeaderChars + 1) return EFI_DEVICE_ERROR;
  CHAR16 *Body = Config + HeaderChars + 1;
  UINTN BodySize = StrSize(Body);
  // FALSE sends the values to the browser. They change what the open form holds; the variable
  // itself is not written here.
  return S.Browser->BrowserCallback(S.Browser, &BodySize, Body, FALSE, VariableGuid, VariableName);
}
