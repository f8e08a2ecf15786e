#include "cache/cache_digest.h"

#include <cstring>
#include <system_error>

namespace halvestra {

BackgroundSha256::BackgroundSha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (!ctx_) return;
  // Staging slots are always written before they are digested: no need to clear them.
  for (auto& slot : slots_) slot = std::make_unique_for_overwrite<uint8_t[]>(kSlotSize);
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No worker: ready() stays false and the streams report the digest unavailable.
  }
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  EVP_MD_CTX_free(ctx_);
}

void BackgroundSha256::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || pending_ != kNone; });
    // Everything handed over is digested before a stop is honoured; a stop only comes from the
    // destructor, after which nobody reads the digest.
    if (pending_ == kNone) return;
    const int slot = pending_;
    const size_t size = pendingSize_;
    pending_ = kNone;
    hashing_ = slot;
    lock.unlock();
    cv_.notify_all();
    EVP_DigestUpdate(ctx_, slots_[slot].get(), size);
    lock.lock();
    hashing_ = kNone;
    cv_.notify_all();
  }
}

void BackgroundSha256::handOver() {
  const int next = current_ ^ 1;
  {
    std::unique_lock lock(mu_);
    // The worker takes one slot at a time; the slot written next must be neither waiting for it
    // nor under its digest.
    cv_.wait(lock, [&] { return pending_ == kNone && hashing_ != next; });
    pending_ = current_;
    pendingSize_ = fill_;
  }
  cv_.notify_all();
  current_ = next;
  fill_ = 0;
}

void BackgroundSha256::update(std::span<const uint8_t> bytes) {
  if (!ready()) return;
  while (!bytes.empty()) {
    const size_t n = std::min(kSlotSize - fill_, bytes.size());
    std::memcpy(slots_[current_].get() + fill_, bytes.data(), n);
    fill_ += n;
    bytes = bytes.subspan(n);
    if (fill_ == kSlotSize) handOver();
  }
}

std::vector<uint8_t> BackgroundSha256::finish() {
  std::vector<uint8_t> out(32);
  if (!ready()) return out;
  if (fill_ > 0) handOver();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == kNone && hashing_ == kNone; });
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

Result<size_t> BackgroundSha256Sink::write(std::span<const uint8_t> bytes) {
  if (!digest_.ready()) return fail("digest unavailable");
  auto taken = next_.write(bytes);
  if (!taken) return fail(taken.error());
  digest_.update(bytes.first(std::min(*taken, bytes.size())));
  return taken;
}

Result<size_t> BackgroundSha256Source::read(std::span<uint8_t> buffer) {
  if (!digest_.ready()) return fail("digest unavailable");
  auto n = inner_.read(buffer);
  if (!n) return n;
  digest_.update(buffer.first(std::min(*n, buffer.size())));
  return n;
}

}  // namespace halvestra
