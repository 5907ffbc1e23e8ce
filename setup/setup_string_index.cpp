// The two published protocols: SETUP_FORM_HOST_PROTOCOL (where Sequencer inserts the boot-order
// lists) and SETUP_STRING_INDEX_PROTOCOL with its table of setup string indexes.
#include "setup/configurator.h"

namespace {

// The form-set pointer of an entry that belongs to no form set (its look-up finds no handle).
constexpr EFI_GUID kNoFormSet = {};

constexpr const EFI_GUID *M = &gSetupMainFormSetGuid;
constexpr const EFI_GUID *A = &gSetupAdvancedFormSetGuid;
constexpr const EFI_GUID *S = &gSetupSecurityFormSetGuid;

}  // namespace

// Searched in this order for the first entry with the index.
const SETUP_STRING_INDEX_ENTRY SETUP_STRING_INDEX_TABLE[SETUP_STRING_INDEX_TABLE_COUNT] = {
    {1, M, 457},   {2, M, 504},   {3, M, 429},   {4, M, 458},   {5, M, 441},   {6, M, 439},   {7, M, 443},
    {8, M, 459},   {9, M, 437},   {10, M, 460},  {11, M, 461},  {12, M, 462},  {13, M, 463},  {44, M, 448},
    {45, M, 449},  {42, M, 551},  {43, M, 552},  {46, M, 451},  {47, M, 452},  {50, M, 554},  {51, M, 555},
    {48, M, 557},  {49, M, 558},  {52, M, 560},  {14, M, 456},  {15, M, 540},  {16, M, 541},  {17, M, 542},
    {18, M, 543},  {19, M, 544},  {20, M, 431},  {21, M, 433},  {22, M, 435},  {23, &kNoFormSet, 229},
    {24, M, 464},  {25, M, 465},  {26, M, 466},  {27, M, 445},  {28, M, 468},  {29, M, 470},  {30, M, 471},
    {31, M, 472},  {32, M, 473},  {33, M, 474},
    // Memory slots: labels 53..68 on the even IDs 508..538, values 69..84 on the odd IDs 507..537.
    {53, M, 508},  {54, M, 510},  {55, M, 512},  {56, M, 514},  {57, M, 516},  {58, M, 518},  {59, M, 520},
    {60, M, 522},  {61, M, 524},  {62, M, 526},  {63, M, 528},  {64, M, 530},  {65, M, 532},  {66, M, 534},
    {67, M, 536},  {68, M, 538},  {69, M, 507},  {70, M, 509},  {71, M, 511},  {72, M, 513},  {73, M, 515},
    {74, M, 517},  {75, M, 519},  {76, M, 521},  {77, M, 523},  {78, M, 525},  {79, M, 527},  {80, M, 529},
    {81, M, 531},  {82, M, 533},  {83, M, 535},  {84, M, 537},
    {34, M, 569},  {35, M, 571},  {36, M, 562},  {37, M, 564},  {38, M, 447},  {106, M, 760}, {0, S, 739},
    {85, A, 284},  {86, A, 285},  {87, A, 286},  {88, A, 287},  {89, A, 288},  {90, A, 289},  {91, A, 290},
    {92, A, 291},  {93, A, 292},  {94, A, 293},  {95, A, 294},  {96, A, 295},  {97, A, 296},  {98, A, 297},
    {99, A, 298},  {39, M, 502},  {100, M, 413}, {101, M, 414}, {102, M, 415}, {103, M, 416}, {104, M, 417},
    {105, M, 418}, {40, M, 498},  {41, M, 500},  {107, M, 591}, {108, M, 483}, {109, M, 481}, {110, A, 251},
    {111, A, 252}, {112, A, 253}, {113, A, 255}, {114, A, 256}, {115, A, 257}, {116, M, 454}, {117, M, 455},
    {118, M, 566}, {119, A, 299},
};

EFI_HII_HANDLE EFIAPI GetFormSetHiiHandle(const EFI_GUID *FormSetGuid) {
  if (FormSetGuid == nullptr || gConfigurator.Instances == nullptr) return nullptr;
  for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I)
    if (gConfigurator.Instances[I].FormSetGuid == *FormSetGuid) return gConfigurator.Instances[I].HiiHandle;
  return nullptr;
}

EFI_STATUS EFIAPI GetSetupStringId(UINT32 Index, EFI_HII_HANDLE *Handle, EFI_STRING_ID *StringId) {
  if (Index > SETUP_STRING_INDEX_MAX || Handle == nullptr || StringId == nullptr) return EFI_INVALID_PARAMETER;
  for (const SETUP_STRING_INDEX_ENTRY &E : SETUP_STRING_INDEX_TABLE) {
    if (E.Index != Index) continue;
    EFI_HII_HANDLE H = GetFormSetHiiHandle(E.FormSet);
    if (H == nullptr) return EFI_NOT_FOUND;
    *Handle = H;
    *StringId = E.StringId;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;  // 120 to 126 among them: the table has no row for them
}

const SETUP_FORM_HOST_PROTOCOL gSetupFormHost = {
    GetFormSetHiiHandle,           SETUP_FORM_HOST_END_LABEL,          SETUP_FORM_HOST_BOOT_ORDER_FORM_ID,
    SETUP_FORM_HOST_LEGACY_START_LABEL, SETUP_FORM_HOST_LEGACY_VARSTORE_ID, SETUP_FORM_HOST_UEFI_START_LABEL,
    SETUP_FORM_HOST_UEFI_VARSTORE_ID};

const SETUP_STRING_INDEX_PROTOCOL gSetupStringIndex = {GetSetupStringId};
