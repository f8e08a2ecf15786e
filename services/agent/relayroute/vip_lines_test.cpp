#include "relayroute/vip_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvestra {
namespace {

const std::string relayHost = "dns.relay.example";

std::string lineJson(const std::string& id, const std::string& host, int port = 443, const std::string& name = "东京 1",
                     const std::string& revision = "1") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","host":")" + host + R"(","port":)" + std::to_string(port) +
         R"(,"revision":)" + revision + "}";
}

std::string catalogJson(const std::vector<std::string>& lines, const std::string& head = R"("version":2,"scope":"ordinary-socks5-relay")") {
  std::string out = "{" + head + R"(,"lines":[)";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "," : "") + lines[i];
  return out + "]}";
}

TEST(ParseVIPCatalog, TakesASoundCatalogInOrder) {
  auto c = parseVIPCatalog(catalogJson({lineJson("vip-tokyo-1", "tokyo.relay.example"),
                                        lineJson("vip-dns1", relayHost, 9988, "DNS"),
                                        lineJson("vip-a", "a1.example", 443, std::string(64, 'x'), "2147483647")}),
                           relayHost);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->lines.size(), 3u);
  EXPECT_EQ(c->lines[0].id, "vip-tokyo-1");
  EXPECT_EQ(c->lines[1].port, 9988);
  EXPECT_EQ(c->lines[2].revision, 2147483647);
  EXPECT_TRUE(parseVIPCatalog(catalogJson({}), relayHost).value().lines.empty());
}

TEST(ParseVIPCatalog, RefusesTheWholeCatalogForAnyFault) {
  const std::string good = lineJson("vip-ok", "ok.relay.example");
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(lineJson("vip-" + std::to_string(i), "n.relay.example"));
  struct Case {
    std::string name, text;
    std::string host = relayHost;
  };
  const std::vector<Case> cases = {
      {"17 lines", catalogJson(seventeen)},
      {"repeated id", catalogJson({good, good})},
      {"9988 on another line", catalogJson({lineJson("vip-x", "x.relay.example", 9988)})},
      {"dns line on another host", catalogJson({lineJson("vip-dns1", "other.relay.example", 9988)})},
      {"dns line without the setting", catalogJson({lineJson("vip-dns1", relayHost, 9988)}), ""},
      {"port 8443", catalogJson({lineJson("vip-x", "x.relay.example", 8443)})},
      {"name of 65 characters", catalogJson({lineJson("vip-x", "x.relay.example", 443, std::string(65, 'n'))})},
      {"empty name", catalogJson({lineJson("vip-x", "x.relay.example", 443, "")})},
      {"control character in name", catalogJson({lineJson("vip-x", "x.relay.example", 443, "a\\u0085b")})},
      {"capital in host", catalogJson({lineJson("vip-x", "X.relay.example")})},
      {"host without a dot", catalogJson({lineJson("vip-x", "localhost")})},
      {"IP address as host", catalogJson({lineJson("vip-x", "203.0.113.9")})},
      {"digits and dots only", catalogJson({lineJson("vip-x", "1.2.3.4.5")})},
      {"label ending in a hyphen", catalogJson({lineJson("vip-x", "x-.relay.example")})},
      {"underscore in host", catalogJson({lineJson("vip-x", "x_y.relay.example")})},
      {"bare prefix id", catalogJson({lineJson("vip-", "x.relay.example")})},
      {"id ending in a hyphen", catalogJson({lineJson("vip-x-", "x.relay.example")})},
      {"revision 0", catalogJson({lineJson("vip-x", "x.relay.example", 443, "n", "0")})},
      {"revision too large", catalogJson({lineJson("vip-x", "x.relay.example", 443, "n", "2147483648")})},
      {"revision with fraction", catalogJson({lineJson("vip-x", "x.relay.example", 443, "n", "1.0")})},
      {"line with an extra member", catalogJson({good.substr(0, good.size() - 1) + R"(,"extra":1})"})},
      {"line member null", catalogJson({R"({"id":"vip-x","name":null,"host":"x.relay.example","port":443,"revision":1})"})},
      {"version 1", catalogJson({good}, R"("version":1,"scope":"ordinary-socks5-relay")")},
      {"another scope", catalogJson({good}, R"("version":2,"scope":"all")")},
      {"member in other case", catalogJson({good}, R"("Version":2,"scope":"ordinary-socks5-relay")")},
      {"repeated member", catalogJson({good}, R"("version":2,"version":2,"scope":"ordinary-socks5-relay")")},
      {"lines not a list", R"({"version":2,"scope":"ordinary-socks5-relay","lines":{}})"},
      {"trailing value", catalogJson({good}) + "{}"},
      {"unpaired surrogate", catalogJson({lineJson("vip-x", "x.relay.example", 443, "\\ud800")})},
      {"over 16384 bytes", catalogJson({good}) + std::string(16384, ' ')},
      {"nested too deep", R"({"version":2,"scope":"ordinary-socks5-relay","lines":[[[[[[[[[]]]]]]]]]})"},
  };
  for (const Case& c : cases) {
    auto r = parseVIPCatalog(c.text, c.host);
    ASSERT_FALSE(r) << c.name;
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Status, 409) << c.name;
    EXPECT_EQ(e->Code, "vip_route_unconfirmed") << c.name;
  }
}

TEST(VIPTarget, CanonicalAddressesAndLowercaseNames) {
  struct Case {
    std::string host;
    int64_t port;
    std::string target;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"Proxy.Example.COM", 1080, "proxy.example.com:1080"},
      {"203.0.113.7", 1, "203.0.113.7:1"},
      {"::ffff:198.51.100.4", 65535, "198.51.100.4:65535"},
      {"2001:DB8:0:0:0:0:0:1", 1080, "[2001:db8::1]:1080"},
      {"2001:db8:0:1:0:0:0:0", 1080, "[2001:db8:0:1::]:1080"},
      {"2001:db8:0:0:1:0:0:1", 1080, "[2001:db8::1:0:0:1]:1080"},
      {"2001:db8:0:1:1:1:1:1", 1080, "[2001:db8:0:1:1:1:1:1]:1080"},
      {"2001:db8::0:1:1:1:1", 1080, "[2001:db8::1:1:1:1]:1080"},
      {"proxy_1.example", 1080, ""},
      {"user@proxy.example", 1080, ""},
      {"proxy.example.", 1080, ""},
      {"-proxy.example", 1080, ""},
      {"proxy.example", 0, ""},
      {"proxy.example", 65536, ""},
      {"", 1080, ""},
      {"[2001:db8::1]", 1080, ""},
      {"fe80::1%eth0", 1080, ""},
      {"a:b", 1080, ""},
      {std::string(254, 'a'), 1080, ""},
  };
  for (const Case& c : cases) {
    auto t = vipTarget(c.host, c.port);
    if (c.target.empty()) {
      EXPECT_FALSE(t) << c.host << " gave " << (t ? *t : "");
    } else {
      ASSERT_TRUE(t) << c.host;
      EXPECT_EQ(*t, c.target) << c.host;
    }
  }
}

struct Selection {
  std::string mode;
  std::string lineId;
  int64_t revision = 0;
  template <class F>
  void fields(F&& f) {
    f("mode", mode);
    f("lineId", lineId);
    f("revision", revision);
  }
};

TEST(VIPJSON, NeedsExactlyTheNamedMembersOfTheirTypes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"mode":"vip","lineId":"vip-a","revision":3})", true},
      {R"(  {"revision":3,"lineId":"","mode":"ordinary"}  )", true},
      {R"({"mode":"vip","lineId":"vip-a"})", false},
      {R"({"mode":"vip","lineId":"vip-a","revision":3,"x":1})", false},
      {R"({"mode":"vip","lineId":null,"revision":3})", false},
      {R"({"mode":"vip","lineid":"vip-a","revision":3})", false},
      {R"({"mode":"vip","lineId":"vip-a","revision":3.0})", false},
      {R"({"mode":"vip","lineId":"vip-a","revision":"3"})", false},
      {R"({"mode":"vip","lineId":"vip-a","revision":9223372036854775808})", false},
      {R"({"mode":"vip","mode":"vip","lineId":"vip-a","revision":3})", false},
      {R"({"mode":"vip","lineId":"vip-a","revision":3} x)", false},
      {R"(["mode"])", false},
      {"   ", false},
  };
  for (const auto& [text, ok] : cases) {
    Selection s;
    EXPECT_EQ(vipJSON(text, s, {"mode", "lineId", "revision"}), ok) << text;
  }
}

}  // namespace
}  // namespace halvestra
