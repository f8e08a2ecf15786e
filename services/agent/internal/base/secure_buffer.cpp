/*
 * Zeroes a byte range through explicit_bzero; a null pointer or zero size does nothing.
 */
#include "internal/base/secure_buffer.h"

#include <cstring>

namespace halvestra {

void secureWipe(void* data, size_t size) {
  if (data && size) explicit_bzero(data, size);
}

}  // namespace halvestra
