// The relay lines: the catalog the account service provides, the strict reading of every relay
// route document, the rules of one line, and the target address a relay node tunnels to.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

// The one refusal of the relay route: the route, the catalog, a selection or a binding could not
// be confirmed.
apiError vipRouteUnconfirmed();

// One relay line.
struct vipLine {
  std::string id;
  std::string name;
  std::string host;
  int64_t port = 0;
  int64_t revision = 0;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("name", name);
    f("host", host);
    f("port", port);
    f("revision", revision);
  }
  friend bool operator==(const vipLine&, const vipLine&) = default;
};

// The catalog document: version 2, its scope, at most 16 lines with distinct ids.
struct vipCatalog {
  int64_t version = 0;
  std::string scope;
  std::vector<vipLine> lines;
};

// Whether the id has the line id form: "vip-" and 1 to 28 of a-z, 0-9 and "-", neither first
// nor last a hyphen.
bool validVIPLineID(std::string_view id);

namespace detail {
// The checks of vipJSON that do not depend on the target: size, one object holding exactly the
// named members, none of them null, well-formed text, no repeated member, nesting within 8
// levels. The decoded document, or nothing.
std::optional<json::Value> vipDocument(std::string_view bytes, std::initializer_list<std::string_view> names);
}  // namespace detail

// The strict reading of every relay route document (a selection body, the catalog, each line):
// at most 16384 bytes of one JSON object whose members are exactly the named ones (compared
// exactly), none null, no member repeated anywhere, no value more than 8 levels below the top,
// decoding into target with every member of its type.
template <class T>
bool vipJSON(std::string_view bytes, T& target, std::initializer_list<std::string_view> names) {
  auto document = detail::vipDocument(bytes, names);
  return document && json::decodeInto(*document, target).has_value();
}

// The catalog as the account service sent it; any fault of the document or of one line refuses
// the whole catalog with vipRouteUnconfirmed().
Result<vipCatalog> parseVIPCatalog(std::string_view bytes, std::string_view specialRelayHost);

// The rules of one line. The line "vip-dns1" must name the special relay host, which is a
// setting; without one it is never valid.
bool validVIPLine(const vipLine& line, std::string_view specialRelayHost);

// The address a relay node tunnels to for a proxy at host and port: a canonical IP text
// (IPv6 in brackets, an IPv4-mapped address as plain IPv4) or a lowercased DNS name, then ":"
// and the port. Anything else is vipRouteUnconfirmed().
Result<std::string> vipTarget(std::string_view host, int64_t port);

}  // namespace halvestra
