// The encrypted record stream every profile-data archive is stored in: a 16-byte header (the
// magic "HVSSNAP1" and an 8-byte random nonce prefix) followed by AES-256-GCM records of at most
// 1 MiB of plaintext each, ended by one empty record. Each record's nonce is the prefix and its
// number, and its 4-byte big-endian length is its additional data, so a reader notices any
// changed, reordered, repeated, foreign, missing or appended record before it hands out a byte
// it has not authenticated. The stream holds no key and never opens, syncs or closes the file
// beneath it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "internal/base/error.h"
#include "profiledata/byte_stream.h"

namespace halvestra {

inline constexpr size_t kSnapshotRecordLimit = 1048576;
inline constexpr size_t kSnapshotTagSize = 16;
inline constexpr size_t kSnapshotHeaderSize = 16;

// Writes all the bytes to the sink, repeating until every byte is taken.
Result<void> writeSnapshotBytes(ByteSink& sink, std::span<const uint8_t> bytes);

class snapshotEncryptWriter : public ByteSink {
 public:
  ~snapshotEncryptWriter() override;
  snapshotEncryptWriter(const snapshotEncryptWriter&) = delete;
  snapshotEncryptWriter& operator=(const snapshotEncryptWriter&) = delete;

  // Seals the bytes at once into records of at most 1 MiB; nothing is kept between calls. The
  // count is the bytes of the records written before a failure.
  Result<size_t> write(std::span<const uint8_t> bytes) override;
  // Writes the end record once; a second call does nothing.
  Result<void> close();

  // Only for tests: where the next record number stands.
  void setNextRecordForTesting(uint32_t n) { next_ = n; }

 private:
  friend Result<std::unique_ptr<snapshotEncryptWriter>> newSnapshotEncryptWriter(
      ByteSink& destination, std::span<const uint8_t> key);
  snapshotEncryptWriter(ByteSink& destination, EVP_CIPHER_CTX* ctx) : dest_(destination), ctx_(ctx) {}
  Result<void> sealRecord(std::span<const uint8_t> chunk);

  ByteSink& dest_;
  EVP_CIPHER_CTX* ctx_;
  std::array<uint8_t, 8> prefix_{};
  uint32_t next_ = 0;
  bool closed_ = false;
  std::vector<uint8_t> sealed_;
};

// Opens a writer on the destination and writes the stream header.
Result<std::unique_ptr<snapshotEncryptWriter>> newSnapshotEncryptWriter(ByteSink& destination,
                                                                      std::span<const uint8_t> key);

class snapshotDecryptReader : public ByteSource {
 public:
  ~snapshotDecryptReader() override;
  snapshotDecryptReader(const snapshotDecryptReader&) = delete;
  snapshotDecryptReader& operator=(const snapshotDecryptReader&) = delete;

  // Authenticated plaintext in order; 0 (end of input) only after the end record and a source
  // that ends right after it.
  Result<size_t> read(std::span<uint8_t> buffer) override;

  void setNextRecordForTesting(uint32_t n) { next_ = n; }

 private:
  friend Result<std::unique_ptr<snapshotDecryptReader>> newSnapshotDecryptReader(
      ByteSource& source, std::span<const uint8_t> key);
  snapshotDecryptReader(ByteSource& source, EVP_CIPHER_CTX* ctx) : src_(source), ctx_(ctx) {}
  Result<void> openRecord();

  ByteSource& src_;
  EVP_CIPHER_CTX* ctx_;
  std::array<uint8_t, 8> prefix_{};
  uint32_t next_ = 0;
  std::vector<uint8_t> sealed_;
  // The record's plaintext is plain_[plainPos_, plainEnd_); the buffer only grows, so that each
  // record is decrypted into it without clearing it first, and the used part is wiped once read.
  std::vector<uint8_t> plain_;
  size_t plainPos_ = 0;
  size_t plainEnd_ = 0;
  bool finished_ = false;
};

// Reads and checks the stream header; the magic is compared before the key is used.
Result<std::unique_ptr<snapshotDecryptReader>> newSnapshotDecryptReader(ByteSource& source,
                                                                      std::span<const uint8_t> key);

}  // namespace halvestra
