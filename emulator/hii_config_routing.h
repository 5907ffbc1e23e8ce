// EFI_HII_CONFIG_ROUTING_PROTOCOL for the emulator, installed at every BeginBoot. Host only.
//
//   BlockToConfig  <ConfigHdr>&OFFSET=o&WIDTH=w... and a block -> <ConfigHdr>&OFFSET=o&WIDTH=w&VALUE=v...
//                  (a request without elements asks for the whole block); an element past the block
//                  answers EFI_DEVICE_ERROR with Progress on it
//   ConfigToBlock  <ConfigResp> (header optional) -> the block; EFI_BUFFER_TOO_SMALL with the size
//                  needed when an element runs past *BlockSize
//   ExtractConfig / RouteConfig  split the string at each "&GUID=" into one request per varstore,
//                  find the handle whose device path is the header's PATH and that carries
//                  EFI_HII_CONFIG_ACCESS_PROTOCOL, and hand the piece to that instance; results are
//                  joined with '&'. No such handle: EFI_NOT_FOUND with Progress at the piece.
//   ExportConfig, GetAltConfig: EFI_UNSUPPORTED.
//
// VALUE carries the element's bytes last byte first, two lower-case hex digits each; parsing takes
// either case. Strings handed out are boot-services pool memory, freed by the caller with FreePool.
//
// The helpers below are shared with the form browser (emulator/form_browser.h) and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi_hii_config.h"

namespace emu {

class Machine;

struct ConfigHeader {
  EFI_GUID Guid = {};
  std::u16string Name;
  std::vector<uint8_t> Path;  // device-path bytes
};

struct ConfigElement {
  size_t Offset = 0;
  size_t Width = 0;
  std::vector<uint8_t> Value;  // in block order (first byte first); empty in a request
  bool HasValue = false;
};

// "GUID=...&NAME=...&PATH=..." of a varstore.
std::u16string BuildConfigHeader(const EFI_GUID &Guid, const std::u16string &Name, const std::vector<uint8_t> &Path);
// Elements "&OFFSET=..&WIDTH=..&VALUE=.." for Width bytes of Block from Offset.
std::u16string BuildConfigElement(size_t Offset, const uint8_t *Bytes, size_t Width);
// Parses a header at the start of S (up to the first element or the end); *Consumed = characters used.
bool ParseConfigHeader(const std::u16string &S, ConfigHeader *Out, size_t *Consumed);
// Parses "OFFSET=..&WIDTH=..[&VALUE=..]" elements separated by '&' from S[At]; *FailedAt = where a
// malformed element starts.
bool ParseConfigElements(const std::u16string &S, size_t At, std::vector<ConfigElement> *Out, size_t *FailedAt);
// Splits a multi-varstore string at each "&GUID=" (the '&' dropped).
std::vector<std::u16string> SplitConfigRequests(const std::u16string &S);

class HiiConfigRouting {
 public:
  HiiConfigRouting();
  HiiConfigRouting(const HiiConfigRouting &) = delete;
  HiiConfigRouting &operator=(const HiiConfigRouting &) = delete;

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol() { return &Table_.Protocol; }
  void Install(Machine &M);

  // The routing itself, for the form browser: the access instance of the handle whose device path
  // is Path; null when none.
  static const EFI_HII_CONFIG_ACCESS_PROTOCOL *FindAccess(const std::vector<uint8_t> &Path);

 private:
  struct TableWithOwner {
    EFI_HII_CONFIG_ROUTING_PROTOCOL Protocol;  // first member: the interface handed out
    HiiConfigRouting *Self;
  };
  TableWithOwner Table_;
};

// Called by Machine::BeginBoot.
void InstallHiiConfigRouting(Machine &M);

}  // namespace emu
