// The credential store of the emulated platform: the stand-in of fakes/credential_store.h, filled
// from the machine file and kept across boots (its records persist, as in a real store). Host only.
//
// Machine file keys ("platform" object):
//   "credentials": [{"name": "PowerOnPW", "domain": "", "password": "secret", "role": 0, "layout": 0,
//                    "fingerprint": "right-index", "signed_in": false}, ...]
//       name        required, 1 to 20 characters
//       domain      default "" (the firmware's own records have none)
//       password    the account's password; absent = the record has none (it is hashed on load,
//                   and watched by the residue check of freed pool)
//       role        default 0 (2 = administrator rights)
//       layout      keyboard-layout index, default 0
//       fingerprint the name of an enrolled finger: its template is the name's bytes, zero-padded
//                   to 128 (the fingerprint sensor stand-in captures the same bytes)
//       signed_in   true: the account counts as signed in at the start of every boot
//   "credential_policy": {"min_length": 4}    shortest password the store accepts (default 4)
//
// The store is not installed by itself: the "credential_store" moment, or a test, installs it:
//   emu::InstallCredentialStore(M);          // CREDENTIAL_STORE_PROTOCOL on a new handle
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "fakes/credential_store.h"

namespace emu {

struct CredentialDescription {
  std::u16string Name;
  std::u16string Domain;
  bool HasPassword = false;
  std::u16string Password;
  uint32_t Role = 0;
  uint32_t Layout = 0;
  std::vector<uint8_t> Fingerprint;  // empty: none enrolled
  bool SignedIn = false;
};

struct CredentialsDescription {
  bool Described = false;  // "credentials" given
  std::vector<CredentialDescription> Records;
  unsigned MinimumLength = CredentialStore::kDefaultMinimumLength;
};

// Reads "credentials" and "credential_policy" of the "platform" object; false with the JSON path
// and the reason.
bool ParseCredentials(const nlohmann::json &Platform, CredentialsDescription *Out, std::string *Where,
                      std::string *What);

// The template bytes of a named finger (as enrolled and as the sensor stand-in captures it).
std::vector<uint8_t> FingerprintTemplate(const std::string &Finger);

// Replaces the records of the machine's store by the described ones and watches every password
// for the freed-pool residue check.
void ApplyCredentials(const CredentialsDescription &D, Machine &M);

// Installs the machine's store (CREDENTIAL_STORE_PROTOCOL on a new handle) in the current boot.
EFI_STATUS InstallCredentialStore(Machine &M);

}  // namespace emu
