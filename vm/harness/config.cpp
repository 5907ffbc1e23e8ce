// Parsing of the scenario file.
#include "vm/harness/config.h"

#include "platform/memory.h"
#include "vm/harness/esp.h"

namespace vm {
namespace {

// The key matches when both sides end together: for "boot", a line key "boo" stops with Key at 't'
// and "boots" stops with i at 4 of 5, so both are refused.
bool KeyIs(const UINT8 *Line, UINTN KeyLength, const CHAR8 *Key) {
  UINTN i = 0;
  for (; i < KeyLength && Key[i] != '\0'; ++i) {
    if (Line[i] != static_cast<UINT8>(Key[i])) return false;
  }
  return i == KeyLength && Key[i] == '\0';
}

}  // namespace

// The loop stops at the first difference or at A's end, so the last comparison is true just when
// both strings end there.
bool AsciiEqual(const CHAR8 *A, const CHAR8 *B) {
  for (; *A != '\0' && *A == *B; ++A, ++B) {
  }
  return *A == *B;
}

EFI_STATUS ParseScenarioConfig(const UINT8 *Data, UINTN Size, ScenarioConfig *Config) {
  ZeroMem(Config, sizeof(*Config));
  const CHAR8 kNone[] = "none";
  // Set before parsing, so that a file without a scenario line still leaves a terminated name.
  CopyMem(Config->Scenario, kNone, sizeof(kNone));
  UINTN Pos = 0;
  while (Pos < Size) {
    UINTN LineEnd = Pos;
    while (LineEnd < Size && Data[LineEnd] != '\n') ++LineEnd;
    UINTN Length = LineEnd - Pos;
    // For "boot=12\r\n" LineEnd is 8 and Length drops from 8 to 7; Equals is then 4 and
    // ValueLength 2.
    if (Length > 0 && Data[Pos + Length - 1] == '\r') --Length;
    const UINT8 *Line = Data + Pos;
    UINTN Equals = 0;
    while (Equals < Length && Line[Equals] != '=') ++Equals;
    if (Equals < Length) {
      const UINT8 *Value = Line + Equals + 1;
      UINTN ValueLength = Length - Equals - 1;
      if (KeyIs(Line, Equals, "scenario")) {
        // One of the 64 bytes is kept for the terminator: 63 characters fit, 64 are refused.
        if (ValueLength == 0 || ValueLength >= sizeof(Config->Scenario)) return EFI_BAD_BUFFER_SIZE;
        CopyMem(Config->Scenario, Value, ValueLength);
        Config->Scenario[ValueLength] = '\0';
      } else if (KeyIs(Line, Equals, "boot")) {
        // Four digits hold Boot to 9999, so the sum cannot overflow.
        if (ValueLength == 0 || ValueLength > 4) return EFI_INVALID_PARAMETER;
        UINT32 Boot = 0;
        for (UINTN i = 0; i < ValueLength; ++i) {
          if (Value[i] < '0' || Value[i] > '9') return EFI_INVALID_PARAMETER;
          Boot = Boot * 10 + static_cast<UINT32>(Value[i] - '0');
        }
        Config->Boot = Boot;
      }
    }
    Pos = LineEnd + 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadScenarioConfig(ScenarioConfig *Config) {
  PoolBuffer File;
  EFI_STATUS Status = ReadEspFile(u"\\zqvm\\scenario.txt", 4096, &File);
  if (EFI_ERROR(Status)) {
    // An empty parse fills in the defaults, since the caller reports Config even after an error.
    ParseScenarioConfig(nullptr, 0, Config);
    return Status;
  }
  return ParseScenarioConfig(File.Data(), File.Size(), Config);
}

}  // namespace vm
