// The platform components around a boot, as stand-ins a machine file (or a test) describes: the
// key prompt, the prompt bracket, the encrypted boot mode, the boot logo, the network boot
// preparation, and the timer at I/O port 0x408. Host only.
//
// Like the hardware, the description persists across boots; every BeginBoot installs fresh
// stand-ins. What they are asked shows in the boot's records (emulator/boot_records.h): the key
// prompt's screens in "screens", the other components' calls in "service_calls".
//
// Machine file ("platform" object; every key optional):
//   "key_prompt": true                   KEY_PROMPT_PROTOCOL (fakes/key_prompt.h): a "screens" entry
//                                        (component "key_prompt") per prompt; keys from "answers"
//   "prompt_bracket": true               PROMPT_BRACKET_PROTOCOL (fakes/prompt_bracket.h): service
//                                        calls "begin_prompt" / "end_prompt" (status "Success"; an
//                                        end without its begin is refused and not recorded)
//   "encrypted_boot_mode": {"mode": 0}   ENCRYPTED_BOOT_MODE_PROTOCOL with this initial mode: service
//                                        calls "get_boot_mode" / "set_boot_mode", status the mode
//   "boot_logo": true                    EFI_BOOT_LOGO_PROTOCOL (a logo is up): "drop_boot_logo"
//   "network_boot_prepare": true         NETWORK_BOOT_PREPARE_PROTOCOL: "prepare_network_boot"
//   "port_408": {"busy_reads": 3}        the first N reads of port 0x408 in every boot return a top
//                                        byte of 0xFF (the timer guard waits), later reads 0
//
//   emu::BootComponentsDescription D;
//   D.KeyPrompt = true;
//   M.BootComponents().SetDescription(D);
//   M.BeginBoot();                      // KEY_PROMPT_PROTOCOL is there
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"

class KeyPrompt;
class PromptBracket;
class EncryptedBootMode;
class BootLogo;
class NetworkBootPrepare;

namespace emu {

struct BootComponentsDescription {
  bool KeyPrompt = false;
  bool PromptBracket = false;
  bool EncryptedBootMode = false;
  uint32_t EncryptedBootModeInitial = 0;
  bool BootLogo = false;
  bool NetworkBootPrepare = false;
  bool Port408Described = false;
  uint64_t Port408BusyReads = 0;
};

// Reads the keys above from a "platform" object; false with *Where the JSON path and *What the
// problem.
bool ParseBootComponents(const nlohmann::json &Platform, BootComponentsDescription *Out, std::string *Where,
                         std::string *What);

class BootComponentsEmulation {
 public:
  explicit BootComponentsEmulation(Machine &M);
  ~BootComponentsEmulation();
  BootComponentsEmulation(const BootComponentsEmulation &) = delete;
  BootComponentsEmulation &operator=(const BootComponentsEmulation &) = delete;

  BootComponentsDescription &Description() { return Desc_; }
  void SetDescription(BootComponentsDescription D) { Desc_ = D; }
  // Installs fresh stand-ins for the described components into the current boot.
  void Install();

  // The stand-ins of the current boot (null when not described).
  ::KeyPrompt *KeyPromptFake() { return KeyPrompt_.get(); }
  ::PromptBracket *PromptBracketFake() { return Bracket_.get(); }
  ::EncryptedBootMode *EncryptedBootModeFake() { return Mode_.get(); }
  ::BootLogo *BootLogoFake() { return Logo_.get(); }
  ::NetworkBootPrepare *NetworkBootPrepareFake() { return Prepare_.get(); }
  // Reads of port 0x408 in the current boot (when "port_408" is described).
  uint64_t Port408Reads() const { return Port408Reads_; }

 private:
  Machine &M_;
  BootComponentsDescription Desc_;
  std::unique_ptr<::KeyPrompt> KeyPrompt_;
  std::unique_ptr<::PromptBracket> Bracket_;
  std::unique_ptr<::EncryptedBootMode> Mode_;
  std::unique_ptr<::BootLogo> Logo_;
  std::unique_ptr<::NetworkBootPrepare> Prepare_;
  uint64_t Port408Reads_ = 0;
};

// Called by Machine::BeginBoot.
void InstallBootComponents(Machine &M);

}  // namespace emu
