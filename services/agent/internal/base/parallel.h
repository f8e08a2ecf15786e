// Independent work of one call spread over the machine's cores, bounded.
//
// parallelFor runs fn(i) for every i in [0, n) and returns once every item it started has
// ended: no item outlives the call. The calling thread always works on items itself; helper
// threads are added only while the process-wide helper budget (the core count less one) has room,
// so calls nested inside an item, or made by many requests at once, fall back to running on
// their own thread instead of multiplying threads. Items are claimed in increasing index order.
//
// Errors: the result is that of the lowest index that failed, exactly what a serial loop over the
// same independent items would return. Once an item fails, no item after it is started (those
// before it were already claimed and run to their end). A context that is done stops the claiming
// of further items; the call then returns the first failure among the items that ran, or the
// context's error when none failed.
//
// Bounds: at most maxItems items run at once (0: as many as the budget allows), and, when weight
// is given, the items in flight together weigh at most maxBytes, except that one item always
// runs alone whatever its weight, so that a large item cannot stall the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// The cores this process may run on: its affinity mask's count (a confined process, under taskset
// or in a container's cpuset, runs on fewer than the machine has), at least 1.
unsigned usableCores();

struct ParallelLimits {
  // Items in flight at once; 0 means as many as the core count allows.
  size_t maxItems = 0;
  // Bytes in flight at once, counted by weight; 0 means no byte bound.
  uint64_t maxBytes = 0;
  // The bytes item i holds while it runs (a file's size, an archive's length); empty: none.
  std::function<uint64_t(size_t)> weight;
};

Result<void> parallelFor(const Context& ctx, size_t n, const std::function<Result<void>(size_t)>& fn,
                         const ParallelLimits& limits = {});

// The same over a vector, keeping each item's value in input order.
template <class T>
Result<std::vector<T>> parallelMap(const Context& ctx, size_t n, const std::function<Result<T>(size_t)>& fn,
                                   const ParallelLimits& limits = {}) {
  std::vector<std::optional<T>> slots(n);
  auto ran = parallelFor(
      ctx, n,
      [&](size_t i) -> Result<void> {
        auto r = fn(i);
        if (!r) return std::unexpected(r.error());
        slots[i].emplace(std::move(*r));
        return {};
      },
      limits);
  if (!ran) return std::unexpected(ran.error());
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The helper threads the process may run beside the callers' own (the core count less one, at
// least one); tests may lower it to prove the fallback.
size_t parallelHelperBudget();
void setParallelHelperBudgetForTesting(size_t helpers);

}  // namespace halvestra
