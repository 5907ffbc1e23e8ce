// Fixture for the freestanding-header check: a driver header that reaches hosted headers, directly
// and through a project header, which the check must refuse.
#pragma once

#include <stdint.h>
#include <vector>

#include "emulator/emulator.h"
