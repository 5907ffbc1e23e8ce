// The four form sets of Configurator as data, in installation order, and their IFR.
//
//   PoolBuffer Package;
//   EFI_STATUS Status = BuildFormPackage(*gSetupFormSets[1], &Package);   // "Advanced"
//
// Each form set is a FORM_ITEM table in its own file (setup/forms/<name>_form_set.cpp); the IDs
// they share with the code are in setup/forms/form_ids.h, the string IDs in setup_string_ids.h.
#pragma once

#include "platform/memory.h"
#include "setup/forms/form_ids.h"
#include "setup/forms/form_items.h"
#include "setup/forms/setup_string_ids.h"

extern const FORM_SET_DATA gUefiDriversFormSet;
extern const FORM_SET_DATA gAdvancedFormSet;
extern const FORM_SET_DATA gSecurityFormSet;
extern const FORM_SET_DATA gMainFormSet;

// In installation order: "UEFI Drivers", "Advanced", "Security", "Main".
extern const FORM_SET_DATA *const gSetupFormSets[SETUP_FORM_SET_COUNT];

// The defaults of one varstore of a form set (Size bytes, zero where no question has a default):
// each question's default option, check-box state or numeric default at its offset.
// EFI_BAD_BUFFER_SIZE when a question lies past Size.
EFI_STATUS BuildDefaultBlock(const FORM_SET_DATA &FormSet, EFI_VARSTORE_ID Store, UINT8 *Block, UINTN Size);

// The form package (package header + IFR) of one form set, in a new pool buffer.
EFI_STATUS BuildFormPackage(const FORM_SET_DATA &FormSet, PoolBuffer *Out);
