/*
 * Decides whether JSON describing relay lines is acceptable, and writes tunnel targets in one
 * canonical form. parseVIPCatalog checks the document's members and fixed values, then puts each
 * entry through the same member check and validVIPLine; a single bad entry rejects the whole
 * catalog. vipTarget works apart from that path and normalizes a host and port. Both report every
 * refusal as the same vipRouteUnconfirmed error, so callers cannot tell which rule failed.
 */
#include "relayroute/vip_lines.h"

#include <boost/asio/ip/address.hpp>

#include <set>

#include "core/strict_json.h"

namespace halvestra {

namespace {

constexpr size_t documentCap = 16384;
constexpr size_t maxLines = 16;
constexpr int64_t maxLineRevision = 2147483647;
constexpr std::string_view dnsRelayLine = "vip-dns1";

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Looks for a repeated name within one object at a time, at every depth: {"a":1,"a":2} is caught,
// while {"a":{"b":1},"b":2} passes. vipDocument parses with a depth limit of 8, which also bounds
// this recursion.
bool repeatsMember(const json::Value& v) {
  if (v.isObject()) {
    std::set<std::string_view> seen;
    for (const auto& [name, member] : v.members()) {
      if (!seen.insert(name).second || repeatsMember(member)) return true;
    }
  } else if (v.isArray()) {
    for (const json::Value& item : v.items()) {
      if (repeatsMember(item)) return true;
    }
  }
  return false;
}

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Labels of 1 to 63 bytes of a-z, 0-9 and "-", neither beginning nor ending with "-".
bool dnsLabels(std::string_view host) {
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty check must come before front() and back(). It also refuses "a..b" and a trailing
    // dot as in "a.b.". A single label such as "localhost" passes, so a caller that needs a dot
    // has to check for it.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!lowerAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<boost::asio::ip::address> ipLiteral(std::string_view host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// 1 to 64 code points of well-formed UTF-8, none of them a control character.
bool validLineName(std::string_view name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++chars) {
    const size_t n = json::measureUtf8Sequence(name, i);
    if (n == 0) return false;
    uint32_t cp = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(name.data() + i);
    switch (n) {
      case 1: cp = b[0]; break;
      // Decoded because U+0080 to U+009F are control characters of two bytes: C2 85 gives 0x85 and
      // is refused, C2 A0 gives 0xA0 and passes.
      case 2: cp = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu); break;
      default: cp = 0x800; break;  // three and four byte sequences lie above every control range
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  // Counts code points, not bytes, so 64 characters of three bytes each are still accepted.
  return chars >= 1 && chars <= 64;
}

struct catalogDocument {
  int64_t version = 0;
  std::string scope;
  json::Value lines;

  template <class F>
  void fields(F&& f) {
    f("version", version);
    f("scope", scope);
    f("lines", lines);
  }
};

}  // namespace

apiError vipRouteUnconfirmed() {
  return apiError{409, "vip_route_unconfirmed",
                  "中转线路尚未完全确认，请重新读取线路或明确重新选择；该选择只对新启动的普通 SOCKS5 "
                  "环境生效，不会自动切换回本地线路"};
}

bool validVIPLineID(std::string_view id) {
  // Five bytes is the prefix plus one, so rest is not empty when front() and back() are read.
  // "vip-a" and "vip-a--b" pass, "vip-a-" does not.
  if (id.size() < 5 || id.size() > 32 || !id.starts_with("vip-")) return false;
  std::string_view rest = id.substr(4);
  if (!lowerAlnum(rest.front()) || !lowerAlnum(rest.back())) return false;
  for (char c : rest) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

namespace detail {

std::optional<json::Value> vipDocument(std::string_view bytes, std::initializer_list<std::string_view> names) {
  if (bytes.size() > documentCap || !json::isValidUtf8(bytes)) return std::nullopt;
  size_t first = 0;
  while (first < bytes.size() && jsonSpace(bytes[first])) ++first;
  if (first == bytes.size() || bytes[first] != '{') return std::nullopt;
  json::ParseOptions options;
  options.maxDepth = 8;
  auto document = json::parse(bytes, options);
  if (!document || !document->isObject() || repeatsMember(*document)) return std::nullopt;
  // With duplicates already excluded, an equal count plus the presence of every distinct name
  // means the object has exactly these members; an unknown extra one is refused. A null member
  // counts as absent.
  if (document->members().size() != names.size()) return std::nullopt;
  for (std::string_view name : names) {
    const json::Value* member = nullptr;
    for (const auto& [n, v] : document->members()) {
      if (n == name) member = &v;
    }
    if (member == nullptr || member->isNull()) return std::nullopt;
  }
  return std::move(*document);
}

}  // namespace detail

bool validVIPLine(const vipLine& line, std::string_view specialRelayHost) {
  const bool dnsLine = line.id == dnsRelayLine;
  // Without a configured special host this line is refused, and with it any catalog that lists it.
  if (dnsLine && (specialRelayHost.empty() || line.host != specialRelayHost)) return false;
  // Port 443 is open to every line, 9988 to the DNS line alone.
  if (line.port != 443 && !(line.port == 9988 && dnsLine)) return false;
  if (!validVIPLineID(line.id) || line.revision < 1 || line.revision > maxLineRevision) return false;
  if (line.host.size() > 253) return false;
  for (char c : line.host) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  if (line.host.find('.') == std::string::npos || ipLiteral(line.host)) return false;
  if (!validLineName(line.name)) return false;
  if (!dnsLabels(line.host)) return false;
  for (char c : line.host) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

Result<vipCatalog> parseVIPCatalog(std::string_view bytes, std::string_view specialRelayHost) {
  if (!cookieImportLosslessJSON(bytes)) return fail(vipRouteUnconfirmed());
  catalogDocument document;
  if (!vipJSON(bytes, document, {"version", "scope", "lines"})) return fail(vipRouteUnconfirmed());
  // An empty list is accepted and yields a catalog without lines; 17 entries are refused.
  if (document.version != 2 || document.scope != "ordinary-socks5-relay" || !document.lines.isArray() ||
      document.lines.items().size() > maxLines) {
    return fail(vipRouteUnconfirmed());
  }
  vipCatalog catalog;
  catalog.version = document.version;
  catalog.scope = document.scope;
  // Catches an id used by two entries, which repeatsMember cannot see because it compares names
  // within one object.
  std::set<std::string> ids;
  for (const json::Value& entry : document.lines.items()) {
    vipLine line;
    // The entry is written back to text so that the exact-member check for whole documents also
    // applies to it.
    if (!vipJSON(json::write(entry), line, {"id", "name", "host", "port", "revision"})) {
      return fail(vipRouteUnconfirmed());
    }
    if (!validVIPLine(line, specialRelayHost) || !ids.insert(line.id).second) return fail(vipRouteUnconfirmed());
    catalog.lines.push_back(std::move(line));
  }
  return catalog;
}

Result<std::string> vipTarget(std::string_view host, int64_t port) {
  if (port < 1 || port > 65535 || host.empty() || host.size() > 253) return fail(vipRouteUnconfirmed());
  // The length is explicit because the set contains a NUL; a view built from the bare literal
  // would stop there and hold just CR and LF. Refusing "%" also keeps IPv6 zone suffixes away from
  // the literal parser.
  if (host.find_first_of(std::string_view("\r\n\0/%\\[]@", 10)) != std::string_view::npos) {
    return fail(vipRouteUnconfirmed());
  }
  const std::string portText = ":" + std::to_string(port);
  if (auto address = ipLiteral(host)) {
    if (address->is_v6() && address->to_v6().is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address->to_v6()).to_string() + portText;
    }
    // Brackets separate the address from the port: "2001:DB8::1" with 443 becomes
    // "[2001:db8::1]:443".
    if (address->is_v6()) return "[" + address->to_string() + "]" + portText;
    return address->to_string() + portText;
  }
  if (host.find(':') != std::string_view::npos) return fail(vipRouteUnconfirmed());
  std::string lowered(host);
  // Lowered before dnsLabels, which refuses capitals: "Example.COM" with 443 gives
  // "example.com:443".
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!dnsLabels(lowered)) return fail(vipRouteUnconfirmed());
  return lowered + portText;
}

}  // namespace halvestra
