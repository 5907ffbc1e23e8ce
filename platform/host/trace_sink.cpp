// The decision trace on the host: lines go to the emulator's decision trace, which bootsim's
// --trace prints. Looked up on every call (a configuration-table walk, no service call): the
// same driver code runs against many machines in one test process.
#include "emulator/hardware_protocol.h"
#include "platform/services.h"
#include "platform/trace.h"

namespace {
const EMULATED_TRACE_TABLE *TraceTable() {
  return static_cast<const EMULATED_TRACE_TABLE *>(FindConfigurationTable(gEmulatedTraceTableGuid));
}
}  // namespace

TraceLevel TraceSinkLevel() {
  const EMULATED_TRACE_TABLE *T = TraceTable();
  if (T == nullptr || T->WriteLine == nullptr) return TraceLevel::Off;
  return T->Level > static_cast<UINT32>(TraceLevel::Verbose) ? TraceLevel::Verbose : static_cast<TraceLevel>(T->Level);
}

VOID TraceSinkWrite(const CHAR8 *Line) {
  const EMULATED_TRACE_TABLE *T = TraceTable();
  if (T != nullptr && T->WriteLine != nullptr) T->WriteLine(Line);
}
