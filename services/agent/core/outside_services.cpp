/*
 * Reads an optional JSON settings file from the data root that names the outside services to use.
 * readOutsideServices checks what kind of file it is and how large before reading it, then hands
 * the text to parseOutsideServices, which matches each member to a field and validates its value.
 * The result is all or nothing: one unknown or invalid member refuses the whole file. Only a
 * missing file counts as no settings.
 */
#include "core/outside_services.h"

#include <boost/url/parse.hpp>
#include <set>
#include <string_view>

#include "core/strict_json.h"
#include "internal/base/json.h"
#include "internal/platform/data_tree.h"
#include "internal/proxytunnel/host.h"

namespace halvestra {

namespace {

// Far more than five addresses ever need; a larger file is not a settings file.
constexpr size_t maxFileBytes = 64 * 1024;

// Puts the file name before every reason, so that a message makes sense without its context.
Error fileError(std::string reason) { return Error(std::string(outsideServicesFileName) + ": " + reason); }

enum class UrlKind { Https, LookupRoot, CheckPage };

// An absolute https URL with a host and no user info, query or fragment. The lookup service has
// no path but "/"; the check page may also be a plain http page on 127.0.0.1.
bool validServiceURL(std::string_view text, UrlKind kind) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.has_userinfo() || u.has_query() || u.has_fragment() || !u.has_authority()) return false;
  if (u.host().empty()) return false;
  if (u.has_port()) {
    // Refuses a port that is written but empty, as well as port zero.
    if (u.port().empty() || u.port_number() == 0) return false;
    // port_number() is 0 for anything past 65535.
  }
  std::string_view scheme = u.scheme();
  bool https = scheme == "https";
  if (kind == UrlKind::CheckPage && scheme == "http") {
    // The host is compared as text, so plain http is refused for the name localhost and for other
    // loopback addresses.
    if (u.host_type() != boost::urls::host_type::ipv4 || u.host() != "127.0.0.1") return false;
  } else if (!https) {
    return false;
  }
  if (kind == UrlKind::LookupRoot && !(u.encoded_path().empty() || u.encoded_path() == "/")) return false;
  if (u.host_type() == boost::urls::host_type::name) {
    return proxytunnel::validHost(u.encoded_host());
  }
  // Only the two IP address forms remain acceptable here; any other kind of host is refused.
  return u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
}

}  // namespace

Result<OutsideServices> parseOutsideServices(std::string_view text) {
  // Repeated members and trailing values first: the reader below would keep one of two
  // members silently.
  if (!cookieImportUniqueJSON(text)) return fail(fileError("not one JSON object with unique members"));
  auto parsed = json::parse(text, json::ParseOptions{.maxDepth = 2});
  if (!parsed || !parsed->isObject()) return fail(fileError("not one JSON object"));

  OutsideServices out;
  // Ties each JSON name to the field it fills. A member added here without its own branch in the
  // loop is validated as a general https URL.
  struct Member {
    std::string_view name;
    std::string OutsideServices::*field;
  } members[] = {
      {"addressLookupURL", &OutsideServices::addressLookupURL},
      {"accountServiceURL", &OutsideServices::accountServiceURL},
      {"kernelDownloadURL", &OutsideServices::kernelDownloadURL},
      {"checkPageURL", &OutsideServices::checkPageURL},
      {"vipDNSRelayHost", &OutsideServices::vipDNSRelayHost},
  };
  // Members may come in any order and may be left out; the field of an absent one keeps its
  // default.
  for (const json::Value::Member& m : parsed->members()) {
    const Member* known = nullptr;
    for (const Member& k : members) {
      if (k.name == m.first) known = &k;
    }
    if (known == nullptr) return fail(fileError("unknown member " + json::quote(m.first)));
    if (!m.second.isString()) return fail(fileError(std::string(known->name) + " is not a string"));
    const std::string& value = m.second.asString();
    bool ok = false;
    if (known->name == "addressLookupURL") {
      ok = validServiceURL(value, UrlKind::LookupRoot);
    } else if (known->name == "checkPageURL") {
      ok = validServiceURL(value, UrlKind::CheckPage);
    } else if (known->name == "vipDNSRelayHost") {
      // This member must be a host name: an IP address is refused, and so is a full URL.
      ok = proxytunnel::validHost(value) && !proxytunnel::isIPLiteral(value);
    } else {
      ok = validServiceURL(value, UrlKind::Https);
    }
    if (!ok) return fail(fileError(std::string(known->name) + " is not valid"));
    out.*(known->field) = value;
  }
  return out;
}

Result<OutsideServices> readOutsideServices(const std::string& dataRoot) {
  std::string path = dataRoot + "/" + outsideServicesFileName;
  auto file = platform::ReadOnlyFile::open(path, {"open", "stat"});
  if (!file) {
    // The file is optional, so its absence gives the defaults. Any other failure to open it is an
    // error and does not fall back to them.
    if (platform::isFileNotFound(file.error())) return OutsideServices{};
    if (is<platform::LinkRefused>(file.error())) return fail(fileError("is a link"));
    return fail(fileError(file.error().message()));
  }
  if (file->status().kind != platform::EntryKind::Regular) return fail(fileError("is not a regular file"));
  // The cast turns a negative size into a huge one, which is then refused as well.
  if (static_cast<uint64_t>(file->status().size) > maxFileBytes) return fail(fileError("is too large"));
  auto text = file->readAtMost(maxFileBytes);
  if (!text) return fail(fileError(text.error().message()));
  // Checked again on what was actually read, because the file can grow after its status was taken.
  if (text->size() > maxFileBytes) return fail(fileError("is too large"));
  return parseOutsideServices(*text);
}

}  // namespace halvestra
