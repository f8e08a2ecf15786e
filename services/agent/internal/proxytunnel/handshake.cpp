/*
 * Reads the header of a proxy reply through one fixed buffer and turns the collected text into the
 * few facts a handshake checks. A caller takes slices until the blank line, passes the joined text
 * to the parser, and then collects the bytes already read beyond it, which belong to the tunnel.
 */
#include "internal/proxytunnel/handshake.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

namespace halvestra::proxytunnel {

namespace http = boost::beast::http;

Result<std::string_view> LineReader::readSlice(bool& full) {
  full = false;
  size_t scanned = start_;
  for (;;) {
    const uint8_t* lf =
        static_cast<const uint8_t*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (lf != nullptr) {
      size_t stop = static_cast<size_t>(lf - buf_.data()) + 1;
      // The view points into the buffer, so the next call may overwrite it; copy it first.
      std::string_view piece(reinterpret_cast<const char*>(buf_.data() + start_), stop - start_);
      start_ = stop;
      return piece;
    }
    // Only a buffer filled from its first byte is reported as full; if earlier slices were taken,
    // sliding makes room instead.
    if (start_ == 0 && end_ == buf_.size()) {
      full = true;
      std::string_view piece(reinterpret_cast<const char*>(buf_.data()), end_);
      start_ = end_ = 0;
      return piece;
    }
    scanned = end_;
    if (end_ == buf_.size()) {
      // Slide what is left to the front to make room.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    auto n = c_.read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("EOF");
    end_ += *n;
  }
}

std::vector<uint8_t> LineReader::rest() const {
  return std::vector<uint8_t>(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                              buf_.begin() + static_cast<std::ptrdiff_t>(end_));
}

std::optional<ConnectReply> parseConnectReply(std::string_view header) {
  http::response_parser<http::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(header.size() + 1));
  p.eager(false);
  // A reply to CONNECT carries no body of its own; what follows belongs to the tunnel.
  p.skip(true);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(header.data(), header.size()), ec);
  if (ec && ec != http::error::need_more) return std::nullopt;
  // need_more alone is not treated as a failure above, so this check refuses a header without its
  // blank line.
  if (!p.is_header_done()) return std::nullopt;
  const auto& m = p.get();
  if (m.version() != 10 && m.version() != 11) return std::nullopt;
  ConnectReply r;
  r.status = static_cast<int>(m.result_int());
  if (auto it = m.find(http::field::content_length); it != m.end()) {
    // std::stoull throws on text without digits or on a value too large; both become an empty
    // result.
    try {
      r.contentLength = std::stoull(std::string(it->value()));
    } catch (...) {
      return std::nullopt;
    }
  }
  r.transferEncoding = m.find(http::field::transfer_encoding) != m.end();
  r.contentEncoding = m.find(http::field::content_encoding) != m.end();
  return r;
}

}  // namespace halvestra::proxytunnel
