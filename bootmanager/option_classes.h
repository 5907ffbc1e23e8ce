// Classes of load options that the boot policies of every driver linking the library share.
#pragma once

#include "bootmanager/load_options.h"

// TRUE for a BBS option whose index (the first 16 bits of its optional data) is 18, 19 or 20, and
// for an option whose path holds a USB (3/5) or USB-class (3/15) node. FALSE for null.
BOOLEAN IsUsbOption(const BOOT_LOAD_OPTION *Option);
