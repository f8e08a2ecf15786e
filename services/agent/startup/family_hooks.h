// The runtime's hooks into the families above it, filled from every family that is built.
#pragma once

#include "runtime/family_hooks.h"

namespace halvestra {

RuntimeFamilyHooks familyHooks();

}  // namespace halvestra
