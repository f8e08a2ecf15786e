/*
 * Runs fn over the indices 0 to n-1 on the calling thread plus helper threads, whose number is
 * bounded by process-wide slots. parallelFor takes whatever slots are free without waiting; each
 * thread then loops in Run::work, claiming the next index under the mutex and running it unlocked.
 * Once an item fails or the context is seen to be done, no further index is claimed, but items
 * already running finish. Helpers are joined before parallelFor returns, because they use the Run
 * on its stack.
 */
#include "internal/base/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace halvestra {
namespace {

size_t defaultHelpers() {
  const unsigned cores = usableCores();
  // The calling thread works too, so 8 cores give 7 helpers; a single core still gets 1.
  return cores > 1 ? cores - 1 : 1;
}

std::atomic<size_t>& helperSlots() {
  static std::atomic<size_t> slots{defaultHelpers()};
  return slots;
}

std::atomic<size_t>& helperBudget() {
  static std::atomic<size_t> budget{defaultHelpers()};
  return budget;
}

// Takes up to `want` helper slots without waiting; returns how many it got.
size_t takeHelperSlots(size_t want) {
  auto& slots = helperSlots();
  size_t have = slots.load();
  while (want > 0 && have > 0) {
    const size_t take = std::min(want, have);
    // A failed exchange reloads `have`, so the next pass works out `take` from the current count.
    if (slots.compare_exchange_weak(have, have - take)) return take;
  }
  return 0;
}

}  // namespace

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {

void giveHelperSlots(size_t n) {
  if (n > 0) helperSlots().fetch_add(n);
}

// The state one call shares between its own thread and its helpers.
struct Run {
  const Context& ctx;
  const size_t n;
  const std::function<Result<void>(size_t)>& fn;
  const ParallelLimits& limits;

  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;
  // Weight of item `next`, kept across waits so that it is asked for once per item; claiming the
  // item clears it.
  std::optional<uint64_t> nextWeight;
  size_t inFlight = 0;
  uint64_t bytesInFlight = 0;
  bool stopped = false;
  bool cancelled = false;
  std::optional<size_t> failedAt;
  std::optional<Error> failure;

  void work() {
    for (;;) {
      size_t i = 0;
      uint64_t w = 0;
      {
        std::unique_lock lock(mu);
        for (;;) {
          if (stopped || next >= n) return;
          if (ctx.done()) {
            cancelled = true;
            stopped = true;
            cv.notify_all();
            return;
          }
          if (!nextWeight) nextWeight = limits.weight ? limits.weight(next) : 0;
          const bool itemsFit = limits.maxItems == 0 || inFlight < limits.maxItems;
          // With maxBytes 100 and 60 in flight, an item of 50 waits. One of 150 runs only when
          // nothing else does; without that exception it would never start.
          const bool bytesFit = limits.maxBytes == 0 || inFlight == 0 || bytesInFlight + *nextWeight <= limits.maxBytes;
          if (itemsFit && bytesFit) break;
          cv.wait(lock);
        }
        i = next++;
        w = *nextWeight;
        nextWeight.reset();
        ++inFlight;
        bytesInFlight += w;
      }
      Result<void> r;
      try {
        r = fn(i);
      } catch (const std::exception& e) {
        r = fail(std::string("parallel item failed: ") + e.what());
      } catch (...) {
        r = fail("parallel item failed");
      }
      std::lock_guard lock(mu);
      --inFlight;
      bytesInFlight -= w;
      if (!r) {
        // Items can fail out of order; if 5 fails and then 3, the error of 3 is kept.
        if (!failedAt || i < *failedAt) {
          failedAt = i;
          failure = r.error();
        }
        stopped = true;
      }
      cv.notify_all();
    }
  }
};

}  // namespace

Result<void> parallelFor(const Context& ctx, size_t n, const std::function<Result<void>(size_t)>& fn,
                         const ParallelLimits& limits) {
  if (n == 0) return {};
  Run run{ctx, n, fn, limits};
  // The caller takes one share: n = 10 with maxItems 4 asks for 3 helpers.
  size_t want = n - 1;
  if (limits.maxItems > 0) want = std::min(want, limits.maxItems - 1);
  const size_t slots = takeHelperSlots(want);
  std::vector<std::thread> helpers;
  helpers.reserve(slots);
  for (size_t k = 0; k < slots; ++k) {
    try {
      helpers.emplace_back([&run] { run.work(); });
    } catch (const std::exception&) {
      break;  // fewer helpers: the items still run, on the threads that exist
    }
  }
  giveHelperSlots(slots - helpers.size());
  run.work();
  for (std::thread& t : helpers) t.join();
  giveHelperSlots(helpers.size());
  // An item still running at cancellation can fail afterwards; its error then wins.
  if (run.failure) return fail(*run.failure);
  if (run.cancelled) return fail(*ctx.err());
  return {};
}

size_t parallelHelperBudget() { return helperBudget().load(); }

void setParallelHelperBudgetForTesting(size_t helpers) {
  // Only called while no parallel call runs, so every slot is home.
  helperBudget().store(helpers);
  helperSlots().store(helpers);
}

}  // namespace halvestra
