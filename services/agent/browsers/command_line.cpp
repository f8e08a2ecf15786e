/*
 * Builds argument lists for starting Chromium-family browsers, one for a profile's window and one
 * for a headless run, both sharing the platform switches. A separate step gives a profile without
 * start pages a check page, whose URL fragment carries the profile's details as escaped JSON. That
 * step returns a changed copy, so its result has to be the profile passed on to the argument
 * builder for the page to open.
 */
#include "browsers/command_line.h"

#include <chrono>

#include "internal/base/json.h"
#include "internal/platform/socket_peer.h"

namespace halvestra {

namespace {

// Switches every browser of the agent gets right before its start pages.
void appendPlatformSwitches(std::vector<std::string>& args) {
  args.push_back("--password-store=basic");
  // Chromium refuses to start as root on Linux while its sandbox is on, so user 0 gets it switched
  // off.
  if (platform::currentUser() == 0) args.push_back("--no-sandbox");
}

std::string escapePathSegment(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Read as unsigned so that bytes from 0x80 up give c >> 4 between 8 and 15; a negative char
  // would index outside the table. UTF-8 text is escaped byte by byte: a quote becomes %22 and é
  // becomes %C3%A9.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
        plain = true;
        break;
      default:
        break;
    }
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> browserArgs(const std::string& userDataDir, const Proxy* proxy, const Profile& profile) {
  std::vector<std::string> args{
      "--user-data-dir=" + userDataDir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-mode",
      "--disable-sync",
      "--disable-features=msEdgeSidebarV2,msUndersideButton",
      "--lang=" + profile.locale,
      "--window-size=" + std::to_string(profile.windowWidth) + "," + std::to_string(profile.windowHeight),
      "--new-window",
  };
  if (profile.disableWebNotifications) args.push_back("--disable-notifications");
  if (!profile.preferredWebLanguage.empty()) args.push_back("--accept-lang=" + profile.preferredWebLanguage);
  // A null proxy adds none of these switches.
  if (proxy) {
    args.push_back("--proxy-server=" + proxy->URL());
    // Chromium bypasses the proxy for loopback addresses by default; this entry removes that
    // exception.
    args.push_back("--proxy-bypass-list=<-loopback>");
    // QUIC runs over UDP, outside an ordinary HTTP proxy tunnel.
    args.push_back("--disable-quic");
    args.push_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
    // Makes local lookups of every name fail, so that names are left for the SOCKS5 proxy to
    // resolve. The proxy's own host is excluded because the browser must still find it.
    if (proxy->scheme == "socks5") args.push_back("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE " + proxy->host);
  }
  appendPlatformSwitches(args);
  if (profile.startUrls.empty()) {
    args.push_back("about:blank");
  } else {
    args.insert(args.end(), profile.startUrls.begin(), profile.startUrls.end());
  }
  return args;
}

Profile defaultBrowserStartProfile(const std::string& checkPageURL, const std::string& proxyLabel,
                                   const Profile& profile) {
  if (!profile.startUrls.empty() || checkPageURL.empty()) return profile;
  // Any other label, an empty one included, is reported as "direct".
  std::string label = proxyLabel == "http" || proxyLabel == "https" || proxyLabel == "socks5" ? proxyLabel : "direct";
  auto started = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  json::Value doc = json::Value::object();
  doc.set("v", 1);
  doc.set("id", profile.id);
  doc.set("number", static_cast<long long>(profile.number));
  doc.set("name", profile.name);
  doc.set("group", profile.groupId);
  doc.set("proxy", label);
  doc.set("started", static_cast<long long>(started));
  Profile out = profile;
  // Escaping keeps quotes, braces and any # in a name from breaking the URL: {"v" becomes
  // %7B%22v%22. Browsers do not send the part after # to the server, so only the page itself can
  // read it.
  out.startUrls = {checkPageURL + "#" + escapePathSegment(json::write(doc))};
  return out;
}

std::vector<std::string> headlessBrowserArgs(const std::string& userDataDir, const std::string& browserID) {
  std::vector<std::string> args{
      "--user-data-dir=" + userDataDir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-mode",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-extensions",
      "--headless=new",
      "--enable-automation",
  };
  appendPlatformSwitches(args);
  args.push_back("about:blank");
  if (browserID == "edge") {
    args.push_back("--edge-skip-compat-layer-relaunch");
    // Chromium keeps the last value of a repeated switch, so a further --disable-features would
    // replace this one; more features belong in the same comma-separated list.
    args.push_back("--disable-features=AutoDeElevate");
  }
  return args;
}

}  // namespace halvestra
