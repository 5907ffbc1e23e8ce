// The decision trace: one line per decision a driver takes (the start-up decision and its reason,
// each option created, deleted, taken over or moved, each list written, each recovery target
// tried, each prompt's outcome), for the engineer who reads a serial log.
//
//   TraceInfo("take-over: Boot%04x \"%s\" becomes Boot%04x (same device)", From, Desc, Number);
//   return TraceStatus(Status, "write %s", Name);        // an error line, and the status back
//
// Each line reads "[<Driver>] <text>" (errors "[<Driver>] error: <text>: <status name>"). Where
// the lines go is per target: the serial port COM1 in firmware, where the vendor variable
// `ZQ_TraceLevel` (one byte, a TraceLevel) or the build's ZQ_TRACE_LEVEL turns them on (off in a
// release image); the emulator's decision trace on the host (`bootsim run --trace`).
// Never pass a typed password, or anything derived from one, to these calls.
#pragma once

#include <stdarg.h>

#include "platform/uefi_base.h"

enum class TraceLevel : UINT8 { Off = 0, Error = 1, Info = 2, Verbose = 3 };

// TRUE when lines of Level reach the sink (the level in force is read once per image).
BOOLEAN TraceEnabled(TraceLevel Level);

// One line at Level. Format is ASCII with the firmware conventions (%s UCS-2, %a ASCII, %g GUID,
// %r status); the text is cut at 255 characters, control characters become '?'.
VOID TraceLine(TraceLevel Level, const CHAR8 *Format, ...);
VOID TraceLineV(TraceLevel Level, const CHAR8 *Format, va_list Args);

// The usual decision line (Info) and its finer detail (Verbose).
VOID TraceInfo(const CHAR8 *Format, ...);
VOID TraceVerbose(const CHAR8 *Format, ...);

// A decision line ending in " at <device path text>" (Info). The text is made only when the line
// is written.
VOID TraceInfoAtPath(const EFI_DEVICE_PATH_PROTOCOL *Path, const CHAR8 *Format, ...);

// An error line ending in ": <status name>", at Error level; returns Status unchanged, so that a
// failure is reported where it is handed back.
EFI_STATUS TraceStatus(EFI_STATUS Status, const CHAR8 *Format, ...);

// "0001,0003,..." of Count option numbers (read unaligned) into Buffer, cut to fit; for lines
// that name a list.
VOID FormatOptionNumbers(CHAR8 *Buffer, UINTN BufferChars, const VOID *Numbers, UINTN Count);
inline constexpr UINTN TRACE_NUMBERS_CHARS = 128;

// The per-target sink (platform/firmware/trace_sink.cpp, platform/host/trace_sink.cpp).
TraceLevel TraceSinkLevel();
VOID TraceSinkWrite(const CHAR8 *Line);
