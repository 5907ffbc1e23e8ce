// Graphics output on the console: EFI_GRAPHICS_OUTPUT_PROTOCOL installed on the system table's
// console-out handle, with the modes a machine describes. Host only.
//
// Machine file ("platform" object):
//   "graphics_modes": [[1024, 768], [1920, 1080], [800, 600]]   (width, height; the first entry is
//                                                                the current mode at the start of
//                                                                every boot; absent: no protocol)
// QueryMode hands out a pool copy of a mode's information (32 bits per pixel, blue-green-red);
// SetMode switches the current mode (EFI_UNSUPPORTED beyond MaxMode); Blt is not supported.
//
// Usage from C++:
//   M.Devices().Description().GraphicsModes = {{1024, 768}, {1920, 1080}};
//   M.BeginBoot();
//   ... driver code ...
//   std::optional<emu::GraphicsModeDesc> Now = M.Devices().CurrentGraphicsMode();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/emulator.h"

namespace emu {

struct GraphicsModeDesc {
  uint32_t Width = 0;
  uint32_t Height = 0;
};

// The protocol of one boot.
class GraphicsOutputDevice {
 public:
  GraphicsOutputDevice(Machine &M, std::vector<GraphicsModeDesc> Modes);
  ~GraphicsOutputDevice();
  GraphicsOutputDevice(const GraphicsOutputDevice &) = delete;
  GraphicsOutputDevice &operator=(const GraphicsOutputDevice &) = delete;

  // Installs the protocol on the console-out handle.
  void Install();
  GraphicsModeDesc Current() const;
  uint32_t CurrentMode() const;
  uint64_t SetModeCalls() const { return SetModeCalls_; }

  struct Instance;
  // Internal: the protocol functions.
  EFI_STATUS QueryMode(UINT32 Mode, UINTN *SizeOfInfo, VOID **Info);
  EFI_STATUS SetMode(UINT32 Mode);

 private:
  void Describe(UINT32 Mode);
  Machine &M_;
  std::vector<GraphicsModeDesc> Modes_;
  std::unique_ptr<Instance> I_;
  uint64_t SetModeCalls_ = 0;
};

}  // namespace emu
