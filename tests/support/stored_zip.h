// A zip of stored (uncompressed) entries, in the given order, as a client packs cookie files for
// a batch upload: local headers, the central directory, the end record; no comment, no extras.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvestra::testing {

inline std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string z, cd;
  auto put = [](std::string& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (const auto& [name, text] : entries) {
    const uint32_t crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), text.size());
    const auto local = static_cast<uint32_t>(z.size());
    put(z, 0x04034b50, 4), put(z, 10, 2), put(z, 0, 2), put(z, 0, 2), put(z, 0, 4), put(z, crc, 4);
    put(z, text.size(), 4), put(z, text.size(), 4), put(z, name.size(), 2), put(z, 0, 2);
    z += name + text;
    put(cd, 0x02014b50, 4), put(cd, 20, 2), put(cd, 10, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4);
    put(cd, crc, 4), put(cd, text.size(), 4), put(cd, text.size(), 4), put(cd, name.size(), 2);
    put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4), put(cd, local, 4);
    cd += name;
  }
  const auto at = static_cast<uint32_t>(z.size());
  z += cd;
  put(z, 0x06054b50, 4), put(z, 0, 2), put(z, 0, 2), put(z, entries.size(), 2), put(z, entries.size(), 2);
  put(z, cd.size(), 4), put(z, at, 4), put(z, 0, 2);
  return z;
}

inline std::vector<uint8_t> storedZipBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string z = storedZip(entries);
  return {z.begin(), z.end()};
}

// One Netscape cookie file named <number>.txt for each number 1 .. n, every one the same text.
inline std::vector<uint8_t> numberedZip(int n, const std::string& text) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int k = 1; k <= n; ++k) entries.emplace_back(std::to_string(k) + ".txt", text);
  return storedZipBytes(entries);
}

}  // namespace halvestra::testing
