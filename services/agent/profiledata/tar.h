// The project's own strict tar writer and reader, for archives of profile trees.
//
// The writer emits ustar headers; a name longer than 100 bytes or holding a byte outside ASCII
// gets a PAX "x" header in front of it with exactly one "path" record, and no other entry gets
// one. Only regular files (type "0") and directories (type "5", name ending in "/") are
// written. The archive ends with exactly two zero blocks and nothing after them.
//
// The reader takes ustar headers (POSIX and GNU magic), PAX "x" headers (their "path" and "size"
// records apply to the next entry, others are passed over), "g" headers (passed over), and hands
// out every other entry with its type byte for the caller to judge. A zero block is the end of
// the archive; what follows it is not read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "profiledata/byte_stream.h"

namespace halvestra {

// The strict form of the cache backups: names without a trailing "/" ("x" headers only for names
// that neither fit the name field nor split into prefix and name), on reading only ustar headers
// of POSIX form, types '0' and '5', "x" headers with exactly one "path" record, no link names, and
// an end of exactly two zero blocks, read in full, with nothing read beyond them.
enum class TarMode { general, cache };

struct TarEntry {
  std::string name;
  char type = '0';  // '0' (or NUL) regular file, '5' directory, anything else as read
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;
};

class TarWriter {
 public:
  explicit TarWriter(ByteSink& sink, TarMode mode = TarMode::general) : sink_(sink), mode_(mode) {}
  // Writes the header of an entry; a regular file's content follows through writeData.
  Result<void> writeHeader(const TarEntry& entry);
  // Content of the current file: exactly the size its header gave, in as many calls as needed.
  Result<void> writeData(std::span<const uint8_t> bytes);
  // The padding of the last file and the two zero blocks.
  Result<void> finish();

 private:
  Result<void> pad();
  ByteSink& sink_;
  TarMode mode_;
  int64_t remaining_ = 0;
  int64_t written_ = 0;
  bool finished_ = false;
};

class TarReader {
 public:
  explicit TarReader(ByteSource& source, TarMode mode = TarMode::general) : source_(source), mode_(mode) {}
  // The next entry, or none at the end-of-archive marker. Unread content of the entry before is
  // skipped.
  Result<std::optional<TarEntry>> next();
  // Content of the current entry: up to the bytes that remain of it; 0 when none remain.
  Result<size_t> readData(std::span<uint8_t> buffer);

 private:
  Result<void> skipRest();
  ByteSource& source_;
  TarMode mode_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  bool ended_ = false;
};

// The data of the current tar entry as a source, for copies.
class TarEntrySource : public ByteSource {
 public:
  explicit TarEntrySource(TarReader& reader) : reader_(reader) {}
  Result<size_t> read(std::span<uint8_t> buffer) override { return reader_.readData(buffer); }

 private:
  TarReader& reader_;
};

}  // namespace halvestra
