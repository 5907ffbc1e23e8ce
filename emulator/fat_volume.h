// The files of a FAT volume image, as a file-system description: the emulator serves a
// partition's own FAT volume (made by mkfs.fat and mtools) instead of a list of files.
//
//   FileSystemDesc Fs;
//   std::string Why;
//   if (!ReadFatVolume(PartitionBytes, &Fs, &Why)) Fail("not a readable FAT volume: " + Why);
#pragma once

#include <string>
#include <vector>

#include "emulator/devices.h"

namespace emu {

// Reads every directory and file of a FAT12, FAT16 or FAT32 volume whose boot sector is the first
// byte of Volume, in directory order (parents before children). Names are the long names where
// the volume has them (a long name whose checksum does not match its short entry is ignored), else
// the short name with its lower-case flags; the volume label entry of the root becomes the label.
// Returns false, with the reason in *Why, for a volume that cannot be read whole: a boot sector
// with an impossible geometry, a volume larger than Volume, a cluster outside the volume, a chain
// that loops, ends early or runs into a free or bad cluster, directories nested too deep.
bool ReadFatVolume(const std::vector<uint8_t> &Volume, FileSystemDesc *Out, std::string *Why);

}  // namespace emu
