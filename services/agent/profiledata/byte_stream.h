// Byte sinks and sources: what the record stream, the tar writer and reader and the file copies
// are stacked from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "internal/base/error.h"

namespace halvestra {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes some or all of the bytes; the count taken.
  virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Delivers up to buffer.size() bytes; 0 for a non-empty buffer means end of input.
  virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
};

// The payload of the error for input that ends before its structure says it should.
struct UnexpectedEnd {};
Error unexpectedEnd();
// The error for a plain end of input where some bytes were required.
Error endOfInput();
bool isUnexpectedEnd(const Error& err);
// A sink that took no bytes and reported nothing.
Error shortWrite();

// Writes every byte, repeating the sink's write until all are taken.
Result<void> writeAll(ByteSink& sink, std::span<const uint8_t> bytes);
// Reads exactly buffer.size() bytes: a source that ends before any byte gives endOfInput(), one
// that ends part way unexpectedEnd().
Result<void> readFull(ByteSource& source, std::span<uint8_t> buffer);

// An open file descriptor as a sink, buffered so that small writes (tar headers, record length
// fields) do not each cost a system call. flush() hands the buffer to the file; the owner of the
// descriptor syncs and closes it.
class FileSink : public ByteSink {
 public:
  explicit FileSink(int fd, size_t bufferSize = 1 << 20) : fd_(fd) { buffer_.reserve(bufferSize); }
  Result<size_t> write(std::span<const uint8_t> bytes) override;
  Result<void> flush();

 private:
  Result<void> writeOut(std::span<const uint8_t> bytes);
  int fd_;
  std::vector<uint8_t> buffer_;
};

// An open file descriptor as a source (not closed by it).
class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Result<size_t> read(std::span<uint8_t> buffer) override;

 private:
  int fd_;
};

// A source in front of another that serves small reads (record length fields, tar headers) from
// a buffer and hands large ones straight through.
class BufferedSource : public ByteSource {
 public:
  explicit BufferedSource(ByteSource& inner, size_t bufferSize = 1 << 20) : inner_(inner), buffer_(bufferSize) {}
  Result<size_t> read(std::span<uint8_t> buffer) override;

 private:
  ByteSource& inner_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Passes everything to the next sink and digests what that sink took (SHA-256).
class Sha256Sink : public ByteSink {
 public:
  explicit Sha256Sink(ByteSink* next = nullptr);
  ~Sha256Sink() override;
  Sha256Sink(const Sha256Sink&) = delete;
  Sha256Sink& operator=(const Sha256Sink&) = delete;
  Result<size_t> write(std::span<const uint8_t> bytes) override;
  // The digest of every byte taken so far; the sink is spent after it.
  std::vector<uint8_t> finish();

 private:
  ByteSink* next_;
  EVP_MD_CTX* ctx_;
};

// A source reading a byte vector (tests and small documents).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<size_t> read(std::span<uint8_t> buffer) override;

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// A sink appending to a byte vector.
class MemorySink : public ByteSink {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::vector<uint8_t> data;
};

}  // namespace halvestra
