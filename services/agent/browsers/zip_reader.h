// A strict reader of zip archives from a held file of known size: the central directory (Zip64
// included) and each entry read back stored or inflated, its size and CRC-32 checked when it is
// read to its end. Anything a well-formed archive would not contain is refused rather than
// worked around.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/kernel_files.h"

struct z_stream_s;

namespace halvestra {

struct zipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localOffset = 0;
  uint16_t madeBy = 0;        // the high byte is the system: 3 is Unix
  uint32_t externalAttributes = 0;
  // The Unix mode when the entry was made on Unix, else 0.
  uint32_t unixMode() const { return (madeBy >> 8) == 3 ? externalAttributes >> 16 : 0; }
  // A plain file: no directory, link, device, pipe or socket in either attribute form.
  bool regularFile() const;
  bool encrypted() const { return (flags & 1) != 0; }
};

// The central directory of the archive; more than maxEntries entries is an error.
Result<std::vector<zipEntry>> readZipDirectory(const platform::HeldItem& file, uint64_t size, size_t maxEntries);

// One entry's content. read returns 0 at the end, once the size and CRC-32 matched.
class zipEntryReader {
 public:
  static Result<std::unique_ptr<zipEntryReader>> open(const platform::HeldItem& file, uint64_t archiveSize,
                                                      const zipEntry& entry);
  ~zipEntryReader();
  zipEntryReader(const zipEntryReader&) = delete;
  zipEntryReader& operator=(const zipEntryReader&) = delete;
  Result<size_t> read(std::span<uint8_t> buf);
  Result<void> close();

 private:
  zipEntryReader() = default;
  Result<size_t> readRaw(std::span<uint8_t> buf);

  const platform::HeldItem* file_ = nullptr;
  zipEntry entry_;
  uint64_t dataOffset_ = 0;
  uint64_t rawRead_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool ended_ = false;
  z_stream_s* z_ = nullptr;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  size_t inLen_ = 0;
};

}  // namespace halvestra
