// Fingerprint sign-in: the sensor, the enrolled-fingerprint query, and the three fingerprint
// screens of the sign-in (the fingerprint-enabled account list, the credential choice of one
// account, the fingerprint-only screen). Each screen runs a capture loop: the sensor calls back
// with progress codes, the callback draws the screen through USER_LIST_DIALOG_PROTOCOL, and a
// pick on the screen ends the capture. Every capture buffer is wiped and freed before the next
// capture; platform boolean 61 is TRUE exactly while the sensor captures.
//
//   UINTN Chosen;  BOOLEAN Verified;
//   EFI_STATUS S = FingerprintAccountList(Store, Title, Names, Ids, Offered, Count, &Chosen, &Verified);
//   if (S == EFI_DEVICE_ERROR) ... the plain list ...
#pragma once

#include "interfaces/auth_components.h"
#include "interfaces/credential_store.h"
#include "platform/uefi_hii_database.h"

// The located sensor (looked up on first use and kept), or null: a sensor is present exactly when
// its protocol can be located.
FINGERPRINT_SENSOR_PROTOCOL *FingerprintSensor();

// TRUE when the account's credential types include a fingerprint.
BOOLEAN HasEnrolledFingerprint(CREDENTIAL_STORE_PROTOCOL *Store, UINT64 Id);

// The accounts a list offers: display names and record Ids, by account index; Offered[0..Count)
// are the account indexes shown, in order.
struct SIGN_IN_ACCOUNTS {
  CHAR16 *const *Names;
  const UINT64 *Ids;
  const UINTN *Offered;
  UINTN OfferedCount;
};

// The account list in list mode. EFI_SUCCESS with *Chosen (an account index) when the user picked
// an entry or a swipe identified and verified an offered account (then *Verified is TRUE);
// EFI_DEVICE_ERROR without a sensor or when it fails (the caller shows the plain list);
// EFI_ABORTED when the screen was left with Escape.
EFI_STATUS FingerprintAccountList(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Title,
                                  const SIGN_IN_ACCOUNTS &Accounts, UINTN *Chosen, BOOLEAN *Verified);

// The credential choice of one account: EFI_SUCCESS with *Type (kCredentialType*) when the user
// picked one, or with *Verified TRUE when a swipe verified the account; EFI_DEVICE_ERROR when the
// sensor fails; EFI_ABORTED on Escape.
EFI_STATUS FingerprintCredentialChoice(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Title, UINT64 Id, UINT32 *Type,
                                       BOOLEAN *Verified);

// The fingerprint-only screen: EFI_SUCCESS once a swipe verified the account; EFI_ABORTED on
// Escape; EFI_DEVICE_ERROR when the sensor fails.
EFI_STATUS FingerprintOnly(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Title, CHAR16 *Name, UINT64 Id);

// The status message of a progress code (the remembered message, string 26, 27, 28, 30, 31, 32 or
// 13), as the progress screens show it. PassedPicture: the sensor handed a picture with the code.
EFI_STRING_ID FingerprintProgressMessage(UINT8 ProgressCode, BOOLEAN PassedPicture);
