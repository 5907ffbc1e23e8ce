// Gatekeeper's module state: the one record of what outlives a service call. Everything else is
// built for a screen and freed before the operation returns.
#pragma once

#include "interfaces/auth_components.h"
#include "interfaces/prompt_bracket.h"
#include "platform/uefi_hii_database.h"
#include "platform/uefi_smbios.h"

struct GATEKEEPER_STATE {
  // The registered string package list (its handle, kept from registration).
  EFI_HII_HANDLE Strings;
  // EFI_SMBIOS_PROTOCOL located at entry, and the Type 1 record found at first use.
  EFI_SMBIOS_PROTOCOL *Smbios;
  EFI_SMBIOS_TABLE_HEADER *SystemInformation;
  // AUDIO_ALERT_PROTOCOL and the copy of ZQ_AudioAlert (read at first use).
  BOOLEAN AudioLookedUp;
  AUDIO_ALERT_PROTOCOL *Audio;
  BOOLEAN AudioEnabled;
  // PROMPT_BRACKET_PROTOCOL, located at first use.
  BOOLEAN BracketLookedUp;
  PROMPT_BRACKET_PROTOCOL *Bracket;
  // FINGERPRINT_SENSOR_PROTOCOL, located at first use and kept once found.
  BOOLEAN SensorLookedUp;
  FINGERPRINT_SENSOR_PROTOCOL *Sensor;
  // The fingerprint screen whose capture is running (the sensor's progress callback draws it);
  // null outside a capture.
  VOID *ActiveCapture;
  // The fingerprint screens: the last status message shown (0 until one was), the picture copies, and whether a
  // fingerprint of this sign-in was verified.
  EFI_STRING_ID RememberedMessage;
  DIALOG_PICTURE AccountPicture;
  DIALOG_PICTURE FingerprintPicture;
  DIALOG_PICTURE *CurrentPicture;
  BOOLEAN FingerprintVerified;
};

// The driver's state (zero until the entry point runs; one per image).
GATEKEEPER_STATE &Gatekeeper();
// Back to the state of a freshly loaded image (tests that run the code twice in one process).
VOID ResetGatekeeperState();
