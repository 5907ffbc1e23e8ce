// Sequencer's module state: the record of the boot, the context of the running pass, and the one
// reset that brings every piece of the driver back to the state of a freshly loaded image.
//
// The record is plain data, zero with the image (no constructor runs). It holds
//   - the boot's flags: whether the first reconciliation pass (with the UEFI option refresh) has
//     run, and whether a legacy pass found the CSM's BBS table;
//   - the pass context: while a full pass runs (BeginSequencerPass .. EndSequencerPass) the
//     outside services it needs are located once and handed to every step from here, instead of
//     each step (and each option of each step) asking the protocol database again.
// The larger working sets keep their homes next to the code that owns them (the kind's arrays and
// tracked devices in device_inventory, the device run in device_options, the setup pages, the
// disk-0 maps, the string marshals, the notifications of boot_order_pass); ResetSequencerState
// resets them all.
//
// Typical use (the full pass):
//   BeginSequencerPass();
//   PLATFORM_SERVICES_PROTOCOL *Services = PassPlatformServices();   // located once per pass
//   ...
//   EndSequencerPass();
#pragma once

#include "interfaces/platform_services.h"
#include "platform/uefi_base.h"

// The services of one pass, located at its first use.
struct SEQUENCER_PASS_CONTEXT {
  BOOLEAN Active;                               // between BeginSequencerPass and EndSequencerPass
  BOOLEAN PlatformServicesLocated;              // PlatformServices holds the answer of this pass
  PLATFORM_SERVICES_PROTOCOL *PlatformServices;  // null when not installed
};

struct SEQUENCER_STATE {
  BOOLEAN FirstPassDone;    // the first reconciliation pass of this boot ran (with the refresh)
  BOOLEAN LegacyAvailable;  // GetBbsInfo succeeded in a legacy pass of this boot
  SEQUENCER_PASS_CONTEXT Pass;
};

SEQUENCER_STATE &SequencerState();

// Opens and closes the pass context (nesting is not needed: a pass does not start a pass).
VOID BeginSequencerPass();
VOID EndSequencerPass();

// PLATFORM_SERVICES_PROTOCOL: inside a pass located once and kept until its end; outside a pass
// located at each call.
PLATFORM_SERVICES_PROTOCOL *PassPlatformServices();

// Every piece of Sequencer's state back to that of a freshly loaded image: this record, the
// pass-state of boot_order_pass and the setup pages, the reconciliation arrays and tracked devices,
// an open device run, the label numbering, the disk-0 maps, the string marshals and the variable
// snapshot (for tests and a host process that runs several boots).
VOID ResetSequencerState();
