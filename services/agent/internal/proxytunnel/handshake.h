// Pieces shared by the handshakes of the dialer and the relay hop: reading a reply header line by
// line through one fixed buffer, and parsing it. Internal to the proxy component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/proxytunnel/conn.h"

namespace halvestra::proxytunnel {

// Reads through one buffer of a fixed size, like a buffered reader's slice up to a delimiter: the
// bytes read past the last slice stay in the buffer, for the tunnel's first reads.
class LineReader {
 public:
  LineReader(Conn& c, size_t size) : c_(c), buf_(size) {}
  // The next piece up to and including LF. When the buffer fills without one, the whole buffer is
  // returned and full is set. A read failure (the end of the stream included) is returned.
  Result<std::string_view> readSlice(bool& full);
  // What was read past the last slice.
  std::vector<uint8_t> rest() const;

 private:
  Conn& c_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

struct ConnectReply {
  int status = 0;
  std::optional<uint64_t> contentLength;
  bool transferEncoding = false;
  bool contentEncoding = false;
};

// Parses the header text of an HTTP/1.x reply to a CONNECT request (status line, header lines,
// the blank line). Empty on anything unparsable.
std::optional<ConnectReply> parseConnectReply(std::string_view header);

}  // namespace halvestra::proxytunnel
