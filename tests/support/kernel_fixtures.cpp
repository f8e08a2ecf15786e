/*
 * Builds kernel manifests, file trees and zip archives in memory for tests. makeTestKernel hashes
 * the files into a manifest, and the same kernel can then be written to a folder or turned into
 * entries for makeTestZip. The zip writer appends each local record to the output while collecting
 * the matching central directory record, then adds the directory and the end records. All its
 * numbers go through the little-endian put helpers.
 */
#include "tests/support/kernel_fixtures.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvestra::testing {

namespace {

// Low byte first, as zip requires: the signature 0x04034b50 written through put32 becomes the
// bytes 50 4b 03 04.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// Negative window bits leave out the zlib header and checksum, since a zip entry holds a bare
// deflate stream. The output is sized from deflateBound so that one call can finish; anything
// short of the stream's end throws.
std::string deflateRaw(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Escapes quotes and backslashes only, so the text must contain no control characters.
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string upperSHA256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

// Creates missing parent folders and replaces an existing file. The final chmod sets the mode
// exactly, whereas the mode at creation is subject to the umask.
void writeFile(const std::string& path, const std::string& bytes, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("write " + path);
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TestKernel makeTestKernel(std::vector<TestKernelFile> files) {
  TestKernel k;
  k.files = std::move(files);
  std::string m = "{\"format\":1,\"id\":\"halvestra-chromium155\",\"version\":" + jsonText(k.version) +
                  ",\"sourceCommit\":" + jsonText(k.sourceCommit) +
                  ",\"platform\":\"linux-x64\",\"componentBuild\":false,\"entrypoint\":\"chrome\",\"files\":[";
  for (size_t i = 0; i < k.files.size(); ++i) {
    if (i) m += ",";
    m += "{\"path\":" + jsonText(k.files[i].path) + ",\"bytes\":" + std::to_string(k.files[i].content.size()) +
         ",\"sha256\":\"" + upperSHA256(k.files[i].content) + "\"}";
  }
  m += "]}";
  // The hash covers these exact bytes, so changing the manifest or a file's content afterwards
  // breaks the match.
  k.manifest = m;
  k.manifestSHA256 = upperSHA256(m);
  return k;
}

void writeTestKernelTree(const std::string& root, const TestKernel& kernel) {
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0755);
  writeFile(root + "/kernel-manifest.json", kernel.manifest);
  for (const auto& f : kernel.files) writeFile(root + "/" + f.path, f.content, f.executable ? 0755 : 0644);
}

std::vector<TestZipEntry> testKernelZipEntries(const TestKernel& kernel) {
  std::vector<TestZipEntry> out;
  out.push_back({"kernel-manifest.json", kernel.manifest});
  // The modes include the regular-file type bits (0100000) besides the permissions, because
  // makeTestZip copies them unchanged into the entry's attributes.
  for (const auto& f : kernel.files) out.push_back({f.path, f.content, 8, 0, f.executable ? 0100755u : 0100644u});
  return out;
}

std::string makeTestZip(const std::vector<TestZipEntry>& entries, bool zip64) {
  std::string out, central;
  for (const auto& e : entries) {
    // Any method but 8 stores the content as it is while the headers still name the given method,
    // which yields entries with an unsupported method.
    std::string data = e.method == 8 ? deflateRaw(e.content) : e.content;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    // Flipping one bit always gives a wrong value. Both headers receive it, so they agree with
    // each other and only the content disagrees.
    if (e.badCrc) crc ^= 1;
    // Taken before the local record is appended, so it points at that record's signature.
    uint64_t offset = out.size();
    std::string extra;
    if (zip64) {
      // Zip64 extra field: id 1, then 24 bytes for three 64-bit values. Their order is fixed as
      // size, compressed size and offset, and they stand in for the central fields set to
      // 0xFFFFFFFF below.
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, e.content.size());
      put64(extra, data.size());
      put64(extra, offset);
    }
    std::string local;
    put32(local, 0x04034b50);
    put16(local, zip64 ? 45 : 20);
    put16(local, e.flags);
    put16(local, e.method);
    put32(local, 0);
    put32(local, crc);
    put32(local, static_cast<uint32_t>(zip64 ? 0xFFFFFFFF : data.size()));
    put32(local, static_cast<uint32_t>(zip64 ? 0xFFFFFFFF : e.content.size()));
    put16(local, static_cast<uint32_t>(e.name.size()));
    put16(local, 0);
    out += local + e.name + data;
    put32(central, 0x02014b50);
    // The high byte 3 marks the entry as made on Unix, which tells readers to look for a file mode
    // in the external attributes; 45 means version 4.5.
    put16(central, (3 << 8) | 45);
    put16(central, zip64 ? 45 : 20);
    put16(central, e.flags);
    put16(central, e.method);
    put32(central, 0);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(zip64 ? 0xFFFFFFFF : data.size()));
    put32(central, static_cast<uint32_t>(zip64 ? 0xFFFFFFFF : e.content.size()));
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, static_cast<uint32_t>(extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode fills the upper 16 bits: 0100644 is 0x81A4, giving 0x81A40000.
    put32(central, e.unixMode << 16);
    put32(central, static_cast<uint32_t>(zip64 ? 0xFFFFFFFF : offset));
    central += e.name + extra;
  }
  uint64_t cdOffset = out.size();
  out += central;
  if (zip64) {
    uint64_t at = out.size();
    std::string r;
    put32(r, 0x06064b50);
    // The record's size leaves out its signature and this field: 2+2+4+4 bytes plus four 8-byte
    // values make 44.
    put64(r, 44);
    put16(r, 45);
    put16(r, 45);
    put32(r, 0);
    put32(r, 0);
    put64(r, entries.size());
    put64(r, entries.size());
    put64(r, central.size());
    put64(r, cdOffset);
    // The locator has a fixed size and sits directly before the end record, so a reader can find
    // it and follow the offset to the Zip64 record.
    put32(r, 0x07064b50);
    put32(r, 0);
    put64(r, at);
    put32(r, 1);
    out += r;
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // All ones in the counts, size and offset send the reader to the Zip64 record. Without zip64 the
  // values are narrowed, so the archive must fit the 16-bit and 32-bit fields.
  put16(end, zip64 ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put16(end, zip64 ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put32(end, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
  put32(end, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cdOffset));
  put16(end, 0);
  return out + end;
}

}  // namespace halvestra::testing
