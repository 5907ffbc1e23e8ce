// The little platform a fuzz target runs the driver code on: pool services over the C heap, a
// system table with optional configuration tables, and exactly sized heap copies of the fuzzer's
// bytes so that AddressSanitizer catches a read one byte past the input.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
//     fuzz::Platform &P = fuzz::StartPlatform();      // pool only; LocateProtocol finds nothing
//     P.BootServices.LocateProtocol = MyLocate;        // add what the target needs ...
//     fuzz::InstallTables(Tables, Count);              // ... and configuration tables
//     fuzz::Bytes Copy(Data, Size);                    // Copy.Data() holds exactly Size bytes
//     fuzz::Check(ParseSomething(Copy.Data(), Copy.Size()) ...);
//   }
//
// Every input starts from a fresh table (StartPlatform), so nothing leaks from one input into the
// next. Pool blocks still allocated when an input ends are reported by LeakSanitizer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/services.h"

namespace fuzz {

// A broken invariant stops the fuzzer with the input that broke it, naming the caller's line.
inline void Check(bool Condition, const char *File = __builtin_FILE(), int Line = __builtin_LINE()) {
  if (Condition) return;
  fprintf(stderr, "check failed at %s:%d\n", File, Line);
  __builtin_trap();
}

inline EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = malloc(Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

inline EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  free(Buffer);
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI LocateNothing(const EFI_GUID *, VOID *, VOID **Interface) {
  if (Interface != nullptr) *Interface = nullptr;
  return EFI_NOT_FOUND;
}

inline EFI_TPL EFIAPI RaiseTpl(EFI_TPL) { return TPL_APPLICATION; }
inline VOID EFIAPI RestoreTpl(EFI_TPL) {}

struct Platform {
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
};

inline Platform &ThePlatform() {
  static Platform P;
  return P;
}

// Resets the tables to pool services only (no runtime services, no configuration tables) and
// initialises the library with them.
inline Platform &StartPlatform() {
  Platform &P = ThePlatform();
  memset(&P, 0, sizeof(P));
  P.BootServices.AllocatePool = AllocatePool;
  P.BootServices.FreePool = FreePool;
  P.BootServices.LocateProtocol = LocateNothing;
  P.BootServices.RaiseTPL = RaiseTpl;
  P.BootServices.RestoreTPL = RestoreTpl;
  P.SystemTable.BootServices = &P.BootServices;
  InitializeLibrary(nullptr, &P.SystemTable);
  return P;
}

// Points the system table at Count configuration tables (and the runtime services, when the
// target filled any in) and initialises the library again, as an image entry would.
inline void InstallTables(EFI_CONFIGURATION_TABLE *Tables, UINTN Count) {
  Platform &P = ThePlatform();
  P.SystemTable.ConfigurationTable = Tables;
  P.SystemTable.NumberOfTableEntries = Count;
  P.SystemTable.RuntimeServices = &P.RuntimeServices;
  InitializeLibrary(nullptr, &P.SystemTable);
}

// An exactly sized heap copy of some bytes (one byte of room for an empty input, never read).
class Bytes {
 public:
  Bytes(const uint8_t *Data, size_t Size) : Size_(Size), Data_(static_cast<uint8_t *>(malloc(Size == 0 ? 1 : Size))) {
    if (Size != 0) memcpy(Data_, Data, Size);
  }
  ~Bytes() { free(Data_); }
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;
  uint8_t *Data() const { return Data_; }
  size_t Size() const { return Size_; }

 private:
  size_t Size_;
  uint8_t *Data_;
};

// Takes little-endian integers and byte runs off the front of the fuzzer's input.
class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  bool Take(size_t Count, const uint8_t **Out) {
    if (Count > Size_) return false;
    *Out = Data_;
    Data_ += Count;
    Size_ -= Count;
    return true;
  }
  template <typename T>
  T Int(T Default = 0) {
    const uint8_t *P = nullptr;
    if (!Take(sizeof(T), &P)) return Default;
    T Value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) Value = static_cast<T>(Value | (static_cast<T>(P[i]) << (8 * i)));
    return Value;
  }
  const uint8_t *Rest() const { return Data_; }
  size_t RestSize() const { return Size_; }

 private:
  const uint8_t *Data_;
  size_t Size_;
};

}  // namespace fuzz
