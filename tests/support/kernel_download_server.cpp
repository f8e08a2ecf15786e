/*
 * Answers GET requests for a single path over HTTPS, from memory or from an open file, and bends
 * the answer according to the chosen fault. The constructor fixes the size and descriptor before
 * starting the loopback server, whose connection threads then call serve at the same time. Those
 * threads share only the request log under mu_; everything else they read stays unchanged until
 * the server has stopped.
 */
#include "tests/support/kernel_download_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace halvestra::testing {

KernelDownloadServer::KernelDownloadServer(Options options) : options_(std::move(options)) {
  if (!options_.contentFile.empty()) {
    fd_ = ::open(options_.contentFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw std::runtime_error("kernel download server: cannot open " + options_.contentFile);
    size_ = static_cast<uint64_t>(st.st_size);
  } else {
    size_ = options_.content.size();
  }
  // The process id and a running number keep certificate names distinct between parallel test
  // processes and between servers in one process.
  static int serial = 0;
  const TestCA& ca = options_.issuer ? *options_.issuer : processTestCA();
  auto tls = ca.issue("kernel-download-" + std::to_string(::getpid()) + "-" + std::to_string(serial++),
                                   options_.certificateNames, options_.certificateIPs);
  // Started last, because a request may arrive at once and serve reads size_ and fd_.
  server_ = LoopbackServer::startHttp({.tls = tls}, [this](HttpExchange& ex) { serve(ex); });
}

KernelDownloadServer::~KernelDownloadServer() {
  // Stopping joins the connection threads, so no pread can still be using fd_ when it is closed.
  stop();
  if (fd_ >= 0) ::close(fd_);
}

void KernelDownloadServer::stop() {
  if (server_) server_->stop();
}

std::string KernelDownloadServer::baseURL() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<std::string> KernelDownloadServer::ranges() const {
  std::lock_guard lock(mu_);
  return ranges_;
}

int KernelDownloadServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void KernelDownloadServer::serve(HttpExchange& ex) {
  ex.close = true;
  auto range = ex.header("Range");
  {
    // Logged before the path check, so refused requests count too. A request without Range adds an
    // empty string, keeping one entry per request.
    std::lock_guard lock(mu_);
    ++requests_;
    ranges_.push_back(range.value_or(""));
  }
  if (ex.method != "GET" || ex.target != options_.path) {
    ex.respond(404, "");
    return;
  }
  if (options_.fault == Fault::Redirect) {
    // The new target differs from the served path, so a client that follows it gets 404.
    ex.respond(302, "", {{"Location", options_.path + "?moved"}});
    return;
  }
  uint64_t first = 0, last = size_ == 0 ? 0 : size_ - 1;
  bool ranged = false;
  if (range && options_.fault != Fault::IgnoreRanges) {
    unsigned long long a = 0, b = 0;
    // Both ends are required: "bytes=5-" yields one number and, like a range past the end, gets
    // the whole content with 200.
    if (std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b && b < size_) {
      first = a;
      last = b;
      ranged = true;
    }
  }
  uint64_t length = last - first + 1;
  // With 600 bytes in six ranges of 100, this picks the one starting at 300.
  bool faulty = ranged && first > 0 && first == size_ * 3 / 6;  // the fourth of six ranges
  if (options_.fault == Fault::FailRange && faulty) {
    ex.respond(500, "");
    return;
  }
  std::string head = std::string("HTTP/1.1 ") + (ranged ? "206 Partial Content" : "200 OK") + "\r\n";
  head += "Content-Type: application/zip\r\nConnection: close\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (ranged) {
    uint64_t total = options_.fault == Fault::WrongTotal ? size_ + 1 : size_;
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total) + "\r\n";
  }
  if (options_.fault == Fault::ContentEncoding) head += "Content-Encoding: gzip\r\n";
  head += "\r\n";
  if (!ex.write(head)) return;
  uint64_t send = length;
  // The head has already promised the full length, so for a 100-byte range the client receives 50
  // bytes and waits for or misses the rest.
  if ((options_.fault == Fault::ShortBody || options_.fault == Fault::StallRange) && (faulty || !ranged)) send = length / 2;
  std::string buf;
  for (uint64_t at = first; at < first + send;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, first + send - at));
    if (fd_ >= 0) {
      buf.resize(n);
      // pread takes its own offset, so connections can share the descriptor without moving each
      // other's position.
      ssize_t got = ::pread(fd_, buf.data(), n, static_cast<off_t>(at));
      if (got <= 0) return;
      buf.resize(static_cast<size_t>(got));
    } else {
      buf = options_.content.substr(static_cast<size_t>(at), n);
    }
    // Only the first byte of the response changes; the length and headers stay right, so only a
    // check of the content can notice.
    if (options_.fault == Fault::WrongBytes && at == first) buf[0] = static_cast<char>(buf[0] ^ 0x5a);
    if (!ex.write(buf)) return;
    at += buf.size();
  }
  if (options_.fault == Fault::StallRange && (faulty || !ranged)) {
    // Holds the connection open until the client gives up or the server stops.
    while (!ex.connection->readSome().empty()) {
    }
  }
}

}  // namespace halvestra::testing
