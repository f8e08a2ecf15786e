// The start-up checks of sealed rows, spread over the cores without changing what they report.
//
// The database has one connection and it never leaves the caller's thread: rows are read on it
// in order and gathered into windows, and only the work on the bytes already read (unsealing,
// the strict checks, digests) runs concurrently, on the shared bounded pool. A window holds at
// most maxRows rows and, past its first row, at most maxBytes bytes of row data, so a table of
// large receipts is never held whole.
//
// checkConcurrently keeps the answer of the serial loop: the values of the items before the first
// failure, in input order, and that failure. A caller that accepts the values in order on its
// own thread and then returns the failure reports exactly what checking and accepting one row
// after another would have reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/parallel.h"
#include "internal/platform/memory.h"

namespace halvestra {

struct RowWindowLimits {
  size_t maxRows = 512;
  uint64_t maxBytes = uint64_t{32} << 20;
};

// The bytes a row's values hold (texts and blobs by length, numbers as eight).
uint64_t rowBytes(const Row& row);

// Gathers rows into windows and hands each full window to onWindow on the caller's thread; the
// window is emptied after each hand-off. An error of onWindow is returned and ends the gathering.
// From its first row on, the allocator serves the concurrent checks of the windows as a burst.
class RowWindow {
 public:
  using Flush = std::function<Result<void>(std::vector<Row>& rows)>;
  explicit RowWindow(Flush onWindow, RowWindowLimits limits = {});

  Result<void> add(Row row);
  // Hands on what is gathered, if anything.
  Result<void> finish();

 private:
  std::optional<platform::AllocatorBurst> burst_;
  Flush onWindow_;
  RowWindowLimits limits_;
  std::vector<Row> rows_;
  uint64_t bytes_ = 0;
};

// Runs the query on db and hands its rows on in windows, in the query's order. onWindow runs while
// the query's statement still stands, so it may read further rows on the same connection (never
// from another thread).
Result<void> forEachRowWindow(Database& db, std::string_view sql, std::span<const SqlValue> args,
                              const RowWindow::Flush& onWindow, RowWindowLimits limits = {});

// The outcome of one concurrent check of n items.
template <class T>
struct CheckedItems {
  // The values of items 0 .. passed.size()-1, in input order.
  std::vector<T> passed;
  // The failure of item passed.size(), or the context's error when it ended first; empty when
  // every item passed.
  std::optional<Error> failure;
};

// check(i) for every i < n over the pool (parallelFor: the caller's thread works too, items start
// in index order, none outlives the call, nothing starts after a failure). Values of items after
// the first failure are dropped: a T that holds secrets wipes them when it is destroyed.
template <class T>
CheckedItems<T> checkConcurrently(const Context& ctx, size_t n, const std::function<Result<T>(size_t)>& check,
                                  const ParallelLimits& limits = {}) {
  std::vector<std::optional<T>> values(n);
  std::vector<std::optional<Error>> errors(n);
  auto ran = parallelFor(
      ctx, n,
      [&](size_t i) -> Result<void> {
        auto r = check(i);
        if (!r) {
          errors[i] = r.error();
          return std::unexpected(r.error());
        }
        values[i].emplace(std::move(*r));
        return {};
      },
      limits);
  CheckedItems<T> out;
  out.passed.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) {
      out.failure = errors[i];
      return out;
    }
    if (!values[i]) {
      // Not started: the call stopped before it, and says why.
      out.failure = ran ? Error("check stopped before every item ran") : ran.error();
      return out;
    }
    out.passed.push_back(std::move(*values[i]));
    values[i].reset();
  }
  return out;
}

}  // namespace halvestra
