// Variable dumps in the efivarfs layout: one file per variable, named "Name-guid" (the GUID in
// lower case, 8-4-4-4-12), holding the 4-byte little-endian attribute word and then the data, as
// Linux shows a machine's UEFI variables under /sys/firmware/efi/efivars. Host only.
//
//   std::vector<emu::StoredVariable> Vars;
//   std::vector<emu::DumpProblem> Skipped;   // bad files, reported by name and left out
//   std::string Error;
//   if (!emu::ReadVariableDump("dump/", &Vars, &Skipped, &Error)) ...   // a directory or a tar of one
//   emu::WriteVariableDump("out/", Vars, &Error);
#pragma once

#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace emu {

struct DumpProblem {
  std::string File;    // the file's name in the dump
  std::string Reason;  // "shorter than 4 bytes", "name without a GUID", ...
};

// The largest variable file read from a dump (attribute word and data).
constexpr size_t kMaxDumpFileBytes = 1024 * 1024 + 4;

// Reads every variable of a dump directory, or of a tar archive of one (ustar or GNU; the files'
// base names count, directories in it are ignored), sorted by GUID, then name. A file that is not
// a variable is reported in Skipped and left out; false only when Path cannot be read at all.
bool ReadVariableDump(const std::string &Path, std::vector<StoredVariable> *Vars, std::vector<DumpProblem> *Skipped,
                      std::string *Error);

// Writes each variable as a file of the efivarfs layout into Dir (created when missing; files of
// the same names are replaced, others are left alone). False with a reason on the first failure.
bool WriteVariableDump(const std::string &Dir, const std::vector<StoredVariable> &Vars, std::string *Error);

// "Name-guid" of a variable; empty when the name cannot be a file name (a '/' in it).
std::string DumpFileName(const StoredVariable &V);

}  // namespace emu
