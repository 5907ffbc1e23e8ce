// Self-encrypting drives: EFI_STORAGE_SECURITY_COMMAND_PROTOCOL on an emulated disk, answering
// security-protocol IN commands from the disk's description. Host only.
//
//   security protocol 0x00, specific data 0     the supported-protocol list (length at bytes 6-7,
//                                               big-endian, the IDs from byte 8)
//   security protocol 0x01, ComID 0x0001        TCG Level 0 discovery: a 48-byte header (length at
//                                               byte 0, big-endian, not counting itself), the TPer
//                                               feature 0x0001, the Locking feature 0x0002 (bits
//                                               of its first data byte: 0 supported, 1 enabled,
//                                               2 locked) and the SSC feature (0x0203 unless set)
//   anything else                               EFI_UNSUPPORTED
// A MediaId other than the disk's gives EFI_MEDIA_CHANGED. SendData is not supported.
//
// Usage from C++:
//   emu::DiskDesc D; D.Id = "sed0";
//   D.SelfEncrypting.Present = true;
//   D.SelfEncrypting.LockingEnabled = true;
//   D.SelfEncrypting.FailOn = emu::SecurityFailure::Discovery;   // every discovery: EFI_DEVICE_ERROR
//   ... M.Devices().SecurityReceives("sed0") counts the ReceiveData calls of this boot.
//
// Machine file, on an entry of "disks":
//   "self_encrypting": true      the protocol with the defaults below
//   "self_encrypting": {"protocols": [0, 1],                    (the supported-protocol list)
//                       "locking": {"supported": true, "enabled": false, "locked": false},
//                       "ssc": 515,                             (SSC feature code; 0: none)
//                       "fail": "protocols" | "discovery",      (that command: EFI_DEVICE_ERROR)
//                       "protocols_hex": "...",                 (raw answers instead of the built
//                       "discovery_hex": "..."}                  ones, for hostile drives)
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

enum class SecurityFailure { None, Protocols, Discovery };

struct SelfEncryptingDesc {
  bool Present = false;  // installs the protocol
  std::vector<uint8_t> Protocols = {0x00, 0x01};
  uint16_t SscFeature = 0x0203;
  bool LockingSupported = true;
  bool LockingEnabled = false;
  bool Locked = false;
  SecurityFailure FailOn = SecurityFailure::None;
  std::optional<std::vector<uint8_t>> ProtocolListBytes;  // raw answer to the protocol-list query
  std::optional<std::vector<uint8_t>> DiscoveryBytes;     // raw answer to Level 0 discovery
};

// The answers as the drive builds them.
std::vector<uint8_t> BuildSupportedProtocolList(const SelfEncryptingDesc &D);
std::vector<uint8_t> BuildLevel0Discovery(const SelfEncryptingDesc &D);

}  // namespace emu
