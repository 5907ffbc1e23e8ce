// Variable dumps in the efivarfs layout: reading a directory or a tar of one, and writing one.
#include "emulator/efivarfs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emulator/machine_file.h"

namespace emu {

namespace {

// Converts between lists of variables and files named by variable and GUID. Reading takes two
// paths, a directory listing or a walk over tar headers, and both hand name and bytes to Add,
// which sorts each file into the variables or the skipped list. The combined result is then sorted
// and checked for duplicates. Writing reverses the decoding, with DumpFileName building the names
// for it and for the duplicate message.
std::string LowerGuid(const EFI_GUID &G) {
  std::string S = GuidToString(G);
  for (char &C : S)
    if (C >= 'A' && C <= 'F') C = static_cast<char>(C - 'A' + 'a');
  return S;
}

// One file of a dump to a variable; false with the reason it is not one.
bool DecodeDumpFile(const std::string &File, const std::string &Bytes, StoredVariable *V, std::string *Reason) {
  // The GUID takes the last 36 characters and the dash before it one more, so 38 is the shortest
  // name that leaves one character for the variable. Searching for the first dash would fail,
  // since names and GUIDs can contain dashes themselves.
  if (File.size() < 38 || File[File.size() - 37] != '-' || !ParseGuid(File.substr(File.size() - 36), &V->Guid)) {
    *Reason = "name without a GUID (expected Name-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)";
    return false;
  }
  const std::string Name = File.substr(0, File.size() - 37);
  // Bytes F0 to F7 lead four-byte UTF-8 sequences, which encode characters above U+FFFF that do
  // not fit one UCS-2 unit.
  for (unsigned char C : Name)
    if ((C & 0xF8) == 0xF0) {
      *Reason = "name with a character outside UCS-2";
      return false;
    }
  V->Name = Widen(Name);
  if (Bytes.size() < 4) {
    *Reason = "shorter than 4 bytes (no attribute word)";
    return false;
  }
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Bytes.data());
  // Little-endian: 07 00 00 00 gives 7. The top byte is widened to unsigned first, because
  // shifting it as an int could reach the sign bit.
  V->Attributes = P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24);
  // A file of exactly 4 bytes gives a variable with empty data.
  V->Data.assign(P + 4, P + Bytes.size());
  return true;
}

void Add(const std::string &File, const std::string &Bytes, std::vector<StoredVariable> *Vars,
         std::vector<DumpProblem> *Skipped) {
  StoredVariable V;
  std::string Reason;
  if (DecodeDumpFile(File, Bytes, &V, &Reason))
    Vars->push_back(std::move(V));
  else
    Skipped->push_back({File, Reason});
}

// Stops at a NUL, a space or the field's end: "644" gives (6*8+4)*8+4 = 420. UINT64_MAX marks a
// non-octal digit; 12 digits hold at most 36 bits, so a real size cannot collide with it.
uint64_t Octal(const char *Field, size_t Size) {
  uint64_t N = 0;
  for (size_t i = 0; i < Size && Field[i] != 0 && Field[i] != ' '; ++i) {
    if (Field[i] < '0' || Field[i] > '7') return UINT64_MAX;
    N = N * 8 + static_cast<uint64_t>(Field[i] - '0');
  }
  return N;
}

// Tar text that fills its field has no terminating NUL, so the length is bounded by the field
// width.
std::string Field(const char *P, size_t Size) { return std::string(P, strnlen(P, Size)); }

bool ReadTar(const std::string &Archive, std::vector<StoredVariable> *Vars, std::vector<DumpProblem> *Skipped,
             std::string *Error) {
  size_t At = 0;
  std::string LongName;
  while (At + 512 <= Archive.size()) {
    const char *H = Archive.data() + At;
    if (std::all_of(H, H + 512, [](char C) { return C == 0; })) return true;  // end of archive
    uint64_t Size = Octal(H + 124, 12);
    // The loop condition guarantees a whole header, so this subtraction cannot wrap.
    if (Size == UINT64_MAX || Size > Archive.size() - At - 512) {
      *Error = "tar entry at byte " + std::to_string(At) + " has a bad size";
      return false;
    }
    const char Type = H[156];
    std::string Name = Field(H, 100);
    if (memcmp(H + 257, "ustar", 5) == 0 && H[345] != 0) Name = Field(H + 345, 155) + "/" + Name;
    const std::string Data = Archive.substr(At + 512, static_cast<size_t>(Size));
    // Data is padded to whole 512-byte blocks: size 5 advances 1024 bytes with the header, size 0
    // only 512. If the last padding is missing, At passes the archive's end and the check after
    // the loop reports it.
    At += 512 + static_cast<size_t>((Size + 511) / 512 * 512);
    if (Type == 'L') {  // GNU long name of the next entry
      LongName = Field(Data.data(), Data.size());
      continue;
    }
    if (!LongName.empty()) Name = LongName;
    // Cleared before the type check, so a long name given to a directory does not carry over to a
    // later file.
    LongName.clear();
    if (Type != '0' && Type != 0) continue;  // directories, links, extended headers
    std::string Base = Name.substr(Name.find_last_of('/') == std::string::npos ? 0 : Name.find_last_of('/') + 1);
    if (Base.empty()) continue;
    if (Data.size() > kMaxDumpFileBytes) {
      Skipped->push_back({Base, "larger than " + std::to_string(kMaxDumpFileBytes) + " bytes"});
      continue;
    }
    Add(Base, Data, Vars, Skipped);
  }
  // An archive ending exactly on an entry boundary is accepted without zero blocks.
  if (At != Archive.size()) {
    *Error = "tar archive cut off at byte " + std::to_string(At);
    return false;
  }
  return true;
}

}  // namespace

std::string DumpFileName(const StoredVariable &V) {
  std::string Name = Narrow(V.Name);
  if (Name.empty() || Name.find('/') != std::string::npos || Name.find('\0') != std::string::npos) return {};
  return Name + "-" + LowerGuid(V.Guid);
}

bool ReadVariableDump(const std::string &Path, std::vector<StoredVariable> *Vars, std::vector<DumpProblem> *Skipped,
                      std::string *Error) {
  Vars->clear();
  Skipped->clear();
  struct stat St {};
  if (stat(Path.c_str(), &St) != 0) {
    *Error = Path + ": cannot read";
    return false;
  }
  if (S_ISDIR(St.st_mode)) {
    DIR *D = opendir(Path.c_str());
    if (D == nullptr) {
      *Error = Path + ": cannot read";
      return false;
    }
    std::vector<std::string> Names;
    while (dirent *E = readdir(D))
      if (strcmp(E->d_name, ".") != 0 && strcmp(E->d_name, "..") != 0) Names.push_back(E->d_name);
    closedir(D);
    // readdir promises no order; sorting keeps the order of Skipped repeatable.
    std::sort(Names.begin(), Names.end());
    for (const std::string &N : Names) {
      std::string Bytes, Reason;
      if (!ReadRegularFile(Path + "/" + N, kMaxDumpFileBytes, &Bytes, &Reason)) {
        Skipped->push_back({N, Reason});
        continue;
      }
      Add(N, Bytes, Vars, Skipped);
    }
  } else {
    std::string Archive, Reason;
    if (!ReadRegularFile(Path, kMaxHostFileBytes, &Archive, &Reason)) {
      *Error = Path + ": " + Reason;
      return false;
    }
    if (!ReadTar(Archive, Vars, Skipped, Error)) {
      *Error = Path + ": " + *Error;
      return false;
    }
  }
  std::sort(Vars->begin(), Vars->end(), [](const StoredVariable &A, const StoredVariable &B) {
    if (A.Guid != B.Guid) return GuidLess()(A.Guid, B.Guid);
    return A.Name < B.Name;
  });
  // Equal keys are neighbours after the sort, so comparing adjacent entries suffices. Duplicates
  // can come from a tar holding the same base name in two directories, or from GUIDs differing
  // only in letter case.
  for (size_t i = 1; i < Vars->size(); ++i)
    if ((*Vars)[i].Guid == (*Vars)[i - 1].Guid && (*Vars)[i].Name == (*Vars)[i - 1].Name) {
      *Error = Path + ": " + DumpFileName((*Vars)[i]) + " given twice";
      return false;
    }
  return true;
}

bool WriteVariableDump(const std::string &Dir, const std::vector<StoredVariable> &Vars, std::string *Error) {
  // An existing directory is fine; missing parents are not created.
  if (mkdir(Dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *Error = Dir + ": cannot create the directory";
    return false;
  }
  // A failure stops the loop and leaves the files already written in place.
  for (const StoredVariable &V : Vars) {
    const std::string Name = DumpFileName(V);
    if (Name.empty()) {
      *Error = "variable \"" + Narrow(V.Name) + "\" cannot be a file name";
      return false;
    }
    const std::string File = Dir + "/" + Name;
    FILE *F = fopen(File.c_str(), "wb");
    if (F == nullptr) {
      *Error = File + ": cannot write";
      return false;
    }
    const uint8_t Attr[4] = {static_cast<uint8_t>(V.Attributes), static_cast<uint8_t>(V.Attributes >> 8),
                             static_cast<uint8_t>(V.Attributes >> 16), static_cast<uint8_t>(V.Attributes >> 24)};
    bool Ok = fwrite(Attr, 1, 4, F) == 4 && (V.Data.empty() || fwrite(V.Data.data(), 1, V.Data.size(), F) == V.Data.size());
    // fclose comes first so that it runs even after a failed write; it also flushes, so a full
    // disk may only show here.
    Ok = (fclose(F) == 0) && Ok;
    if (!Ok) {
      *Error = File + ": cannot write";
      return false;
    }
  }
  return true;
}

}  // namespace emu
