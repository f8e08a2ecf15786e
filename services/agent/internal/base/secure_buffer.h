// Holder of clear secrets: never copied, wiped on destruction and on every reassignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace halvestra {

// Overwrites memory with zeros in a way the optimiser cannot drop.
void secureWipe(void* data, size_t size);

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(size_t size) : bytes_(size) {}
  SecureBuffer(std::span<const uint8_t> data) : bytes_(data.begin(), data.end()) {}
  static SecureBuffer fromText(std::string_view text) {
    return SecureBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  SecureBuffer(SecureBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecureBuffer& operator=(SecureBuffer&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecureBuffer() { wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> bytes() const { return bytes_; }
  std::span<uint8_t> bytes() { return bytes_; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }
  // Growing would leave an unwiped copy behind, so the size is fixed once made; shrinking
  // wipes the tail first.
  void truncate(size_t size) {
    if (size >= bytes_.size()) return;
    secureWipe(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
  }
  void wipe() {
    if (!bytes_.empty()) secureWipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace halvestra
