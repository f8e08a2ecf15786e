// A loopback HTTPS server for the kernel download: serves one file at one path with byte
// ranges, under a certificate of the process's throwaway CA, or misbehaves in one chosen way
// (ignores ranges, names another total, compresses, sends another length, redirects, fails or
// stalls one range, sends wrong bytes). Records every Range header it was sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace halvestra::testing {

class KernelDownloadServer {
 public:
  enum class Fault { None, IgnoreRanges, WrongTotal, ContentEncoding, ShortBody, Redirect, FailRange, StallRange, WrongBytes };
  struct Options {
    std::string path;      // the one path served
    std::string content;   // or contentFile
    std::string contentFile;
    Fault fault = Fault::None;
    // The certificate names 127.0.0.1 unless another name is given (a misnamed certificate).
    std::vector<std::string> certificateIPs = {"127.0.0.1"};
    std::vector<std::string> certificateNames;
    // Another authority than the process's trusted one (an untrusted certificate).
    const TestCA* issuer = nullptr;
  };
  explicit KernelDownloadServer(Options options);
  ~KernelDownloadServer();

  // https://127.0.0.1:PORT
  std::string baseURL() const;
  std::vector<std::string> ranges() const;
  int requests() const;
  void stop();

 private:
  void serve(HttpExchange& ex);
  Options options_;
  uint64_t size_ = 0;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> ranges_;
  int requests_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace halvestra::testing
