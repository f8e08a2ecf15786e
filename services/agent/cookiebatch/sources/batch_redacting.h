// The in-memory authority objects of the batch cookie family (files, permits, bindings, inputs)
// hold cookie values and sealed bytes. Each derives from batchRedacting, so the JSON binding and
// any stream a log line is formatted through show the two characters "{}" and nothing else.
#pragma once

#include <concepts>
#include <ostream>

#include "internal/base/json.h"

namespace halvestra {

struct batchRedacting {
  json::Value toJson() const { return json::Value::object(); }
};

template <class T>
  requires std::derived_from<T, batchRedacting>
std::ostream& operator<<(std::ostream& out, const T&) {
  return out << "{}";
}

}  // namespace halvestra
