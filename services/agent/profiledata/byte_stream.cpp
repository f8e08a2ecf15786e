/*
 * Moves bytes between sources and sinks that may handle fewer bytes than asked, adding buffering
 * and SHA-256 hashing on the way. A read of 0 bytes for a non-empty buffer means the end of input,
 * and a write that takes 0 bytes is an error. writeAll and readFull loop over partial results, so
 * callers needing a complete transfer go through them.
 */
#include "profiledata/byte_stream.h"

#include <algorithm>
#include <cstring>

#include "internal/platform/handle_io.h"

namespace halvestra {

// Carries a typed payload, so isUnexpectedEnd can tell a truncated input from other errors without
// comparing text.
Error unexpectedEnd() { return Error::withPayload(UnexpectedEnd{}, "unexpected EOF"); }
Error endOfInput() { return Error("EOF"); }
bool isUnexpectedEnd(const Error& err) { return is<UnexpectedEnd>(err); }
Error shortWrite() { return Error("short write"); }

Result<void> writeAll(ByteSink& sink, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = sink.write(bytes);
    if (!n) return fail(n.error());
    // A sink that takes nothing would keep this loop running forever.
    if (*n == 0) return fail(shortWrite());
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

Result<void> readFull(ByteSource& source, std::span<uint8_t> buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    auto n = source.read(buffer.subspan(got));
    if (!n) return fail(n.error());
    // Ending before the first byte is a plain end of input; ending after 3 of 8 bytes is a
    // truncated one.
    if (*n == 0) return fail(got == 0 ? endOfInput() : unexpectedEnd());
    got += *n;
  }
  return {};
}

Result<void> FileSink::writeOut(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = platform::writeHandle(fd_, bytes);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(shortWrite());
    bytes = bytes.subspan(*n);
  }
  return {};
}

// The buffer's capacity is the limit, and it is never exceeded, so the vector does not grow.
// Success may mean that the bytes are only buffered; flush passes them on.
Result<size_t> FileSink::write(std::span<const uint8_t> bytes) {
  const size_t cap = buffer_.capacity();
  if (buffer_.size() + bytes.size() <= cap) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  // Older bytes go out first to keep the order. With capacity 10 and 6 held, 7 new bytes are
  // buffered after the flush, while 12 go straight to the handle.
  if (auto r = flush(); !r) return fail(r.error());
  if (bytes.size() >= cap) {
    if (auto r = writeOut(bytes); !r) return fail(r.error());
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  return bytes.size();
}

Result<void> FileSink::flush() {
  if (buffer_.empty()) return {};
  auto r = writeOut(buffer_);
  // Clears after a failure too, so unwritten bytes are dropped and not retried. The capacity
  // stays.
  buffer_.clear();
  return r;
}

Result<size_t> FileSource::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  return platform::readHandle(fd_, buffer);
}

Result<size_t> BufferedSource::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  if (pos_ == end_) {
    // With nothing buffered, a large read skips the extra copy.
    if (buffer.size() >= buffer_.size()) return inner_.read(buffer);
    auto n = inner_.read(buffer_);
    if (!n) return fail(n.error());
    pos_ = 0;
    end_ = *n;
    if (end_ == 0) return size_t{0};
  }
  // Hands out just what is buffered, so a read can be short before the end.
  const size_t n = std::min(buffer.size(), end_ - pos_);
  std::memcpy(buffer.data(), buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

Sha256Sink::Sha256Sink(ByteSink* next) : next_(next), ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

Sha256Sink::~Sha256Sink() { EVP_MD_CTX_free(ctx_); }

Result<size_t> Sha256Sink::write(std::span<const uint8_t> bytes) {
  if (!ctx_) return fail("digest unavailable");
  size_t n = bytes.size();
  if (next_) {
    // The next sink goes first and only the bytes it took are hashed, so bytes offered again after
    // a partial write are not counted twice.
    auto taken = next_->write(bytes);
    if (!taken) return fail(taken.error());
    n = *taken;
  }
  EVP_DigestUpdate(ctx_, bytes.data(), n);
  return n;
}

// Finalises the digest, so it belongs after the last write.
std::vector<uint8_t> Sha256Sink::finish() {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  if (ctx_) EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

Result<size_t> MemorySource::read(std::span<uint8_t> buffer) {
  const size_t n = std::min(buffer.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace halvestra
