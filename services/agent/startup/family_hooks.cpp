#include "startup/family_hooks.h"

namespace halvestra {

RuntimeFamilyHooks familyHooks() {
  RuntimeFamilyHooks hooks;
  // Each family above the runtime adds its hooks here, in the order the runtime calls them.
  return hooks;
}

}  // namespace halvestra
