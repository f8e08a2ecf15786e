/*
 * Seals a byte stream into AES-256-GCM records and opens such a stream again. After a header of
 * magic and random prefix, a record is a four-byte big-endian length, the ciphertext and the tag;
 * a record of length zero ends the stream. Writer and reader each keep a running record number
 * that goes into the nonce but is not stored, so records that are reordered, repeated or dropped
 * fail authentication. A writer must be closed after its last write, or the reader reports the
 * stream as cut short.
 */
#include "profiledata/snapshot_crypto.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/base/secure_buffer.h"

namespace halvestra {
namespace {

constexpr std::string_view kMagic = "HVSSNAP1";
// Sealing and opening both stop before using this number, so the 32-bit counter cannot wrap to 0
// and repeat a nonce under the same key and prefix.
constexpr uint32_t kRecordNumberLimit = 0xFFFFFFFFu;

void putLength(uint8_t out[4], uint32_t n) {
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
}

// The stream's prefix fills bytes 0 to 7 and the record number, big-endian, bytes 8 to 11: record
// 258 ends in 00 00 01 02. Twelve bytes is the nonce length OpenSSL's GCM expects by default.
std::array<uint8_t, 12> nonceFor(const std::array<uint8_t, 8>& prefix, uint32_t n) {
  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), prefix.data(), 8);
  putLength(nonce.data() + 8, n);
  return nonce;
}

// Sets cipher and key but no nonce, which each record supplies later. The caller owns the returned
// context; here it goes straight to a writer or reader, whose destructor frees it.
Result<EVP_CIPHER_CTX*> cipherFor(std::span<const uint8_t> key, bool encrypt) {
  if (key.size() != 32) return fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail("cipher context unavailable");
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return fail("cipher initialisation failed");
  }
  return ctx;
}

}  // namespace

Result<void> writeSnapshotBytes(ByteSink& sink, std::span<const uint8_t> bytes) { return writeAll(sink, bytes); }

// ---- Writer -------------------------------------------------------------------------------------

Result<std::unique_ptr<snapshotEncryptWriter>> newSnapshotEncryptWriter(ByteSink& destination,
                                                                      std::span<const uint8_t> key) {
  auto ctx = cipherFor(key, true);
  if (!ctx) return fail(ctx.error());
  std::unique_ptr<snapshotEncryptWriter> w(new snapshotEncryptWriter(destination, *ctx));
  // A fresh prefix for each stream keeps nonces apart when one key seals several streams, since
  // record numbers alone would coincide.
  if (RAND_bytes(w->prefix_.data(), static_cast<int>(w->prefix_.size())) != 1) {
    return fail("random source failed");
  }
  std::array<uint8_t, kSnapshotHeaderSize> header{};
  std::memcpy(header.data(), kMagic.data(), 8);
  std::memcpy(header.data() + 8, w->prefix_.data(), 8);
  if (auto r = writeSnapshotBytes(destination, header); !r) return fail(r.error());
  return w;
}

snapshotEncryptWriter::~snapshotEncryptWriter() {
  EVP_CIPHER_CTX_free(ctx_);
  if (!sealed_.empty()) secureWipe(sealed_.data(), sealed_.size());
}

Result<void> snapshotEncryptWriter::sealRecord(std::span<const uint8_t> chunk) {
  if (next_ == kRecordNumberLimit) return fail("snapshot exceeds record limit");
  uint8_t length[4];
  putLength(length, static_cast<uint32_t>(chunk.size()));
  const auto nonce = nonceFor(prefix_, next_);
  // GCM ciphertext is as long as its plaintext, so the tag goes directly after chunk.size() bytes.
  sealed_.resize(chunk.size() + kSnapshotTagSize);
  int out = 0;
  // Null cipher and key keep the key already set and change only the nonce. The null output makes
  // the length associated data: it is sent in clear, but the tag covers it.
  bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx_, nullptr, &out, length, 4) == 1;
  int produced = 0;
  if (ok && !chunk.empty()) {
    ok = EVP_EncryptUpdate(ctx_, sealed_.data(), &produced, chunk.data(), static_cast<int>(chunk.size())) == 1;
  }
  int tail = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx_, sealed_.data() + produced, &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kSnapshotTagSize, sealed_.data() + chunk.size()) == 1;
  // The number is spent once the record is sealed, so that no nonce is ever used twice, even when
  // the write below fails.
  ++next_;
  if (!ok) return fail("snapshot record sealing failed");
  if (auto r = writeSnapshotBytes(dest_, std::span<const uint8_t>(length, 4)); !r) return r;
  return writeSnapshotBytes(dest_, sealed_);
}

Result<size_t> snapshotEncryptWriter::write(std::span<const uint8_t> bytes) {
  if (closed_) return fail("snapshot encryption already closed");
  size_t done = 0;
  // Input one byte over the record limit becomes two records, a full one and one of a single byte.
  // Empty input seals nothing, so a write cannot produce the end record by accident.
  while (done < bytes.size()) {
    const size_t n = std::min(kSnapshotRecordLimit, bytes.size() - done);
    if (auto r = sealRecord(bytes.subspan(done, n)); !r) return fail(r.error());
    done += n;
  }
  return done;
}

Result<void> snapshotEncryptWriter::close() {
  // Closing again adds no second end record, which the reader would refuse as trailing data.
  if (closed_) return {};
  closed_ = true;
  return sealRecord({});
}

// ---- Reader -------------------------------------------------------------------------------------

Result<std::unique_ptr<snapshotDecryptReader>> newSnapshotDecryptReader(ByteSource& source,
                                                                      std::span<const uint8_t> key) {
  std::array<uint8_t, kSnapshotHeaderSize> header{};
  if (auto r = readFull(source, header); !r) return fail(r.error());
  if (std::memcmp(header.data(), kMagic.data(), 8) != 0) return fail("invalid snapshot format");
  auto ctx = cipherFor(key, false);
  if (!ctx) return fail(ctx.error());
  std::unique_ptr<snapshotDecryptReader> r(new snapshotDecryptReader(source, *ctx));
  // The prefix has no tag of its own, but an altered one yields wrong nonces and the first record
  // fails to authenticate.
  std::memcpy(r->prefix_.data(), header.data() + 8, 8);
  return r;
}

snapshotDecryptReader::~snapshotDecryptReader() {
  EVP_CIPHER_CTX_free(ctx_);
  if (!plain_.empty()) secureWipe(plain_.data(), plain_.size());
}

Result<void> snapshotDecryptReader::openRecord() {
  if (next_ == kRecordNumberLimit) return fail("snapshot record limit exceeded");
  uint8_t length[4];
  if (auto r = readFull(src_, std::span<uint8_t>(length, 4)); !r) {
    // Only the end record ends a stream: input that stops at a record boundary is cut short.
    return fail(isUnexpectedEnd(r.error()) || r.error().text() == "EOF" ? unexpectedEnd() : r.error());
  }
  const uint32_t n = (uint32_t(length[0]) << 24) | (uint32_t(length[1]) << 16) | (uint32_t(length[2]) << 8) |
                     uint32_t(length[3]);
  // The length is not yet authenticated here, so it is bounded before it sizes a buffer.
  if (n > kSnapshotRecordLimit) return fail("snapshot record too large");
  sealed_.resize(n + kSnapshotTagSize);
  if (auto r = readFull(src_, sealed_); !r) {
    return fail(isUnexpectedEnd(r.error()) || r.error().text() == "EOF" ? unexpectedEnd() : r.error());
  }
  const auto nonce = nonceFor(prefix_, next_);
  // The buffer only grows, and read() has wiped the previous record by now, so a reallocation
  // leaves no plaintext behind in freed memory.
  if (plain_.size() < n) plain_.resize(n);
  plainPos_ = 0;
  plainEnd_ = 0;
  int out = 0;
  bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx_, nullptr, &out, length, 4) == 1;
  int produced = 0;
  if (ok && n > 0) ok = EVP_DecryptUpdate(ctx_, plain_.data(), &produced, sealed_.data(), static_cast<int>(n)) == 1;
  // The expected tag has to be set before the final call, which does the comparison.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kSnapshotTagSize, sealed_.data() + n) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx_, plain_.data() + produced, &tail) == 1;
  if (!ok) {
    // Decryption has already written plaintext that failed its check; it is wiped, and plainEnd_
    // is still 0, so read() cannot hand it out.
    secureWipe(plain_.data(), plain_.size());
    return fail("snapshot authentication failed");
  }
  plainEnd_ = n;
  ++next_;
  if (n > 0) return {};
  // The end record: nothing may follow it.
  uint8_t extra = 0;
  auto more = src_.read(std::span<uint8_t>(&extra, 1));
  if (!more || *more != 0) return fail("snapshot trailing data");
  finished_ = true;
  return {};
}

// Serves at most one record's remaining bytes per call, so a short count is normal. With a
// non-empty buffer, 0 means the end record was authenticated and nothing followed it.
Result<size_t> snapshotDecryptReader::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  while (plainPos_ >= plainEnd_) {
    if (finished_) return size_t{0};
    if (auto r = openRecord(); !r) return fail(r.error());
    if (finished_) return size_t{0};
  }
  const size_t n = std::min(buffer.size(), plainEnd_ - plainPos_);
  std::memcpy(buffer.data(), plain_.data() + plainPos_, n);
  plainPos_ += n;
  if (plainPos_ == plainEnd_) {
    secureWipe(plain_.data(), plainEnd_);
    plainPos_ = 0;
    plainEnd_ = 0;
  }
  return n;
}

}  // namespace halvestra
