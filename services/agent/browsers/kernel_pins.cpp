#include "browsers/kernel_manifest.h"

namespace halvestra {

// The values come from the pins file the build was configured with; a build without one carries
// none, so no kernel is ever trusted or installed by it.
const kernelPins& builtInKernelPins() {
  static const kernelPins pins{
#include "kernel_pins_values.inc"
  };
  return pins;
}

}  // namespace halvestra
