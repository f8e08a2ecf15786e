// Small paired-kernel trees and zip archives for the kernel tests: a manifest over given files,
// the tree written to a folder, and a zip writer that can also make the entries a strict reader
// must refuse (folders, encryption, other methods, wrong CRC-32, Zip64 records).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra::testing {

struct TestKernelFile {
  std::string path;
  std::string content;
  bool executable = false;
};

struct TestKernel {
  std::vector<TestKernelFile> files;
  std::string sourceCommit = "0123456789abcdef0123456789abcdef01234567";
  std::string version = "155.0.8059.82";
  std::string manifest;        // the exact bytes of kernel-manifest.json
  std::string manifestSHA256;  // upper-case hexadecimal
};

// A kernel of the files given, with "chrome" as its entrypoint, and its manifest.
TestKernel makeTestKernel(std::vector<TestKernelFile> files);
// Writes the tree (manifest included) into root, which is created.
void writeTestKernelTree(const std::string& root, const TestKernel& kernel);

struct TestZipEntry {
  std::string name;
  std::string content;
  uint16_t method = 8;  // 0 stored, 8 deflated, anything else as given
  uint16_t flags = 0;
  uint32_t unixMode = 0100644;
  bool badCrc = false;
};
// The archive's bytes; zip64 writes the Zip64 end records and size fields.
std::string makeTestZip(const std::vector<TestZipEntry>& entries, bool zip64 = false);
// The kernel's files as entries: the manifest first, executables 0755, the rest 0644.
std::vector<TestZipEntry> testKernelZipEntries(const TestKernel& kernel);

std::string upperSHA256(const std::string& bytes);
void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string readFile(const std::string& path);

}  // namespace halvestra::testing
