// The form-set list and the form package of a form set.
#include "setup/forms/form_sets.h"

#include "platform/ifr_builder.h"

// Lists the form sets and turns one table into a form package: the builder collects its op-codes,
// then wraps them up.
const FORM_SET_DATA *const gSetupFormSets[SETUP_FORM_SET_COUNT] = {&gUefiDriversFormSet, &gAdvancedFormSet,
                                                                   &gSecurityFormSet, &gMainFormSet};

EFI_STATUS BuildFormPackage(const FORM_SET_DATA &FormSet, PoolBuffer *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  IfrBuilder B;
  const EFI_STATUS Status = EmitFormSet(FormSet.Items, FormSet.Count, B);
  // A failed emit returns before Out is touched.
  if (EFI_ERROR(Status)) return Status;
  return B.FinishFormPackage(Out);
}
