/*
 * Seals and opens byte strings with AES-256-GCM under a per-user key file. Both directions get the
 * key from loadKey, which finds the folder, checks it through an open descriptor and reads the key
 * relative to that descriptor. Only sealing lets loadKey create the folder and the key; opening
 * fails when either is missing. The key is read from disk on each call and held in a SecureBuffer,
 * so no state is shared between calls, and concurrent first seals are settled by the file system.
 */
#include "internal/platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/paths.h"

namespace halvestra::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyName = "data-protection.key";

// Sole owner of a descriptor. A move leaves -1 behind, so the descriptor is closed once, and -1
// also stands for a failed open.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer is null when allocation fails; callers test it before the first cipher call.
CipherCtx newCipherCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Only absolute locations count: a relative one would move the key with the working directory.
std::optional<std::string> absoluteVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// A relative XDG_CONFIG_HOME is passed over like an unset one. With HOME=/home/u the result is
// then /home/u/.config/halvestra.
Result<std::string> keyDirectory() {
  if (auto cfg = absoluteVariable("XDG_CONFIG_HOME")) return *cfg + "/halvestra";
  if (auto home = absoluteVariable("HOME")) return *home + "/.config/halvestra";
  return fail("no folder for the data protection key: neither XDG_CONFIG_HOME nor HOME is an absolute path");
}

// The key folder must be a real directory of this user that nobody else can enter.
Result<Fd> openKeyDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing folder reads the same as a missing key, since to a caller that is opening data
    // both mean there is no key.
    if (errno == ENOENT) return fail("data protection key not found");
    return fail(systemError("open data protection key folder " + dir, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat " + dir, errno));
  // The checks look at the open descriptor, which the later openat calls also use, so the folder
  // checked is the folder used. The mode must match exactly: 02700 is refused too.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return fail("data protection key folder " + dir + " must be a directory owned by the current user with mode 0700");
  }
  return fd;
}

Result<void> readFully(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read data protection key", errno));
    }
    // readKey has already checked the size, so an early end means the file shrank since then.
    if (n == 0) return fail("data protection key is truncated");
    done += static_cast<size_t>(n);
  }
  return {};
}

// A write may take only part of the data; the loop goes on from where the last one stopped.
Result<void> writeFully(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write data protection key", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The key in the folder, or nothing when there is no key file yet.
Result<std::optional<SecureBuffer>> readKey(int dirfd) {
  Fd fd(::openat(dirfd, kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing name counts as no key yet. A link or an unreadable file is an error, so
    // loadKey does not go on to create a key in its place.
    if (errno == ENOENT) return std::optional<SecureBuffer>();
    return fail(systemError("open data protection key", errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat data protection key", errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    return fail("data protection key must be a regular file owned by the current user with mode 0600");
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) return fail("data protection key has the wrong size");
  SecureBuffer key(kKeySize);
  if (auto ok = readFully(fd.get(), key.data(), key.size()); !ok) return fail(ok.error());
  return std::optional<SecureBuffer>(std::move(key));
}

// Writes a fresh key under a temporary name and links it into place. The link never replaces
// an existing key, so when two processes create a key at once exactly one wins and both then
// read the winner's key, which is complete on disk before it becomes visible.
Result<void> createKey(int dirfd) {
  SecureBuffer key(kKeySize);
  // Eight random bytes give the temporary name 16 hex digits, which keeps concurrent writers
  // apart; this is not the GCM tag.
  std::array<uint8_t, 8> tag{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
      RAND_bytes(tag.data(), static_cast<int>(tag.size())) != 1) {
    return fail("random source failed while creating the data protection key");
  }
  std::string tmp = ".data-protection.key.";
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : tag) {
    // High half first: 0xa7 becomes "a7".
    tmp += kHex[b >> 4];
    tmp += kHex[b & 0x0f];
  }
  // The lambda gathers every early return in one place, so the temporary name is unlinked whether
  // the steps succeeded or failed.
  Result<void> written = [&]() -> Result<void> {
    Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(systemError("create data protection key", errno));
    // The umask can take bits away from the mode given to openat, while readKey accepts exactly
    // 0600.
    if (::fchmod(fd.get(), 0600) != 0) return fail(systemError("chmod data protection key", errno));
    if (auto ok = writeFully(fd.get(), key.data(), key.size()); !ok) return ok;
    if (::fsync(fd.get()) != 0) return fail(systemError("fsync data protection key", errno));
    // EEXIST means another writer linked its key first. That counts as success, because loadKey
    // reads whichever key is in place.
    if (::linkat(dirfd, tmp.c_str(), dirfd, kKeyName, 0) != 0 && errno != EEXIST) {
      return fail(systemError("link data protection key", errno));
    }
    return {};
  }();
  ::unlinkat(dirfd, tmp.c_str(), 0);
  if (!written) return written;
  // Makes the new name itself durable. The loser of a race flushes too, so the winner's link is on
  // disk before anything is sealed under that key.
  if (::fsync(dirfd) != 0) return fail(systemError("fsync data protection key folder", errno));
  return {};
}

Result<SecureBuffer> loadKey(bool create) {
  auto dir = keyDirectory();
  if (!dir) return fail(dir.error());
  if (create) {
    if (auto ok = createPrivateDirectories(*dir); !ok) return fail(ok.error());
  }
  auto dirfd = openKeyDirectory(*dir);
  if (!dirfd) return fail(dirfd.error());
  auto key = readKey(dirfd->get());
  if (!key) return fail(key.error());
  if (*key) return std::move(**key);
  if (!create) return fail("data protection key not found");
  if (auto ok = createKey(dirfd->get()); !ok) return fail(ok.error());
  // Read back instead of returning the generated bytes, since another process's key may have won.
  key = readKey(dirfd->get());
  if (!key) return fail(key.error());
  if (!*key) return fail("data protection key vanished after it was created");
  return std::move(**key);
}

}  // namespace

Result<std::vector<uint8_t>> protectData(std::span<const uint8_t> plain) {
  // The EVP calls take int lengths. Leaving room for the extra 28 bytes keeps the sealed value
  // within INT_MAX, the limit unprotectData accepts.
  if (plain.size() > static_cast<size_t>(INT_MAX) - kNonceSize - kTagSize) return fail("data too large to seal");
  auto key = loadKey(true);
  if (!key) return fail(key.error());

  // For 8 bytes of input the buffer has 36: nonce at 0, ciphertext at 12, tag at 20.
  std::vector<uint8_t> out(kNonceSize + plain.size() + kTagSize);
  uint8_t* nonce = out.data();
  uint8_t* body = nonce + kNonceSize;
  uint8_t* tag = body + plain.size();
  // GCM loses its protection when a nonce repeats under one key, so each seal draws a new one.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail("random source failed while sealing");

  CipherCtx ctx = newCipherCtx();
  int len = 0;
  int finalLen = 0;
  // The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
  // set, and the tag exists only after the final call. Empty input skips the update and leaves len
  // at 0.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) != 1 ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return fail("sealing failed");
  }
  return out;
}

Result<SecureBuffer> unprotectData(std::span<const uint8_t> sealed) {
  // Exactly 28 bytes is valid and is the sealed form of empty input.
  if (sealed.size() < kNonceSize + kTagSize) return fail("sealed data is too short");
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return fail("sealed data is too large");
  auto key = loadKey(false);
  if (!key) return fail(key.error());

  const uint8_t* nonce = sealed.data();
  const size_t bodySize = sealed.size() - kNonceSize - kTagSize;
  const uint8_t* body = nonce + kNonceSize;
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::array<uint8_t, kTagSize> tag{};
  std::copy_n(body + bodySize, kTagSize, tag.begin());

  SecureBuffer plain(bodySize);
  // Room for the final block, which GCM never fills; keeps the pointer valid for an empty body.
  std::array<uint8_t, 16> finalBlock{};
  CipherCtx ctx = newCipherCtx();
  int len = 0;
  int finalLen = 0;
  // Decryption fills plain before the tag has been checked. The expected tag must be set before
  // the final call, which compares it, and plain is returned only if that call succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) != 1 ||
      (bodySize > 0 &&
       EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(bodySize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), finalBlock.data(), &finalLen) != 1) {
    // plain is wiped when it goes out of scope.
    return fail("sealed data does not open with the current user's key");
  }
  return plain;
}

}  // namespace halvestra::platform
