#include "core/row_checks.h"

namespace halvestra {

uint64_t rowBytes(const Row& row) {
  uint64_t bytes = 0;
  for (const SqlValue& v : row) {
    if (const auto* text = std::get_if<std::string>(&v)) bytes += text->size();
    else if (const auto* blob = std::get_if<Blob>(&v)) bytes += blob->size();
    else bytes += 8;
  }
  return bytes;
}

RowWindow::RowWindow(Flush onWindow, RowWindowLimits limits) : onWindow_(std::move(onWindow)), limits_(limits) {
  if (limits_.maxRows == 0) limits_.maxRows = 1;
}

Result<void> RowWindow::add(Row row) {
  if (!burst_) burst_.emplace();
  const uint64_t size = rowBytes(row);
  // A row that would take the window past its bytes goes into the next one; a first row always
  // fits, whatever its size.
  if (!rows_.empty() && bytes_ + size > limits_.maxBytes) {
    if (auto r = finish(); !r) return r;
  }
  rows_.push_back(std::move(row));
  bytes_ += size;
  if (rows_.size() >= limits_.maxRows) return finish();
  return {};
}

Result<void> RowWindow::finish() {
  if (rows_.empty()) return {};
  auto r = onWindow_(rows_);
  rows_.clear();
  bytes_ = 0;
  return r;
}

Result<void> forEachRowWindow(Database& db, std::string_view sql, std::span<const SqlValue> args,
                              const RowWindow::Flush& onWindow, RowWindowLimits limits) {
  RowWindow window(onWindow, limits);
  auto read = db.forEachRow(sql, args, [&](const Statement& st) { return window.add(st.currentRow()); });
  // A read that fails part way still reports the rows before it first, as one row at a time
  // would have. After a failure of onWindow itself the window is empty and this does nothing.
  if (auto rest = window.finish(); !rest) return rest;
  return read;
}

}  // namespace halvestra
