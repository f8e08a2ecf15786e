/*
 * Keeps the route table and picks a handler for each request. handle parses a pattern into
 * segments once and aborts on a bad or clashing one; match scans the table, and serve either calls
 * the chosen handler or lets answerUnmatched reply. Nothing locks the table, so registration has
 * to be finished before requests are served from other threads.
 */
#include "api/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "api/escape.h"

namespace halvestra::api {

namespace {

struct Segment {
  bool named = false;
  std::string text;  // the literal, or the name of a named segment
};

struct Route {
  std::string pattern;
  std::string method;  // empty: every method
  std::vector<Segment> segments;
  Handler handler;
  bool nonBlocking = false;
};

[[noreturn]] void badPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "router: pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()),
               pattern.data(), why);
  std::abort();
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  // The path must begin with a slash, which start skips; the result then has at least one element.
  std::vector<std::string_view> out;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// How well the route's method fits the request's: 0 not at all, then rising.
int methodRank(const Route& r, std::string_view method) {
  // For a HEAD request a HEAD route ranks 3, a GET route 2 and one without a method 1.
  if (r.method.empty()) return 1;
  if (r.method == method) return 3;
  if (r.method == "GET" && method == "HEAD") return 2;
  return 0;
}

// True when a beats b for a request both match.
bool moreSpecific(const Route& a, int rankA, const Route& b, int rankB) {
  // Both routes match the same path, so they have equally many segments and only literal against
  // named can differ. The leftmost difference decides: for /a/b, /a/{x} beats /{y}/b. The method
  // is only a tie-break, so /a/b without a method beats GET /a/{x}.
  for (size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].named != b.segments[i].named) return !a.segments[i].named;
  }
  return rankA > rankB;
}

bool sameShape(const Route& a, const Route& b) {
  // Segment names are ignored, so GET /a/{x} clashes with GET /a/{y}; GET /a and /a do not clash,
  // because methodRank separates them.
  if (a.method != b.method || a.segments.size() != b.segments.size()) return false;
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if (x.named != y.named) return false;
    if (!x.named && x.text != y.text) return false;
  }
  return true;
}

}  // namespace

struct Router::Impl {
  // Routes are held by pointer so that Match::handler stays valid when the vector grows.
  std::vector<std::unique_ptr<Route>> routes;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::handleNonBlocking(std::string_view pattern, Handler h) {
  handle(pattern, std::move(h));
  // handle appends the new route last or aborts, so back() is that route.
  impl_->routes.back()->nonBlocking = true;
}

void Router::handle(std::string_view pattern, Handler h) {
  auto route = std::make_unique<Route>();
  route->pattern.assign(pattern);
  route->handler = std::move(h);
  std::string_view path = pattern;
  if (size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    route->method.assign(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
    if (route->method.empty()) badPattern(pattern, "empty method");
  }
  if (path.empty() || path.front() != '/') badPattern(pattern, "path must begin with a slash");
  std::set<std::string, std::less<>> names;
  for (std::string_view seg : splitPath(path)) {
    Segment s;
    bool opens = !seg.empty() && seg.front() == '{';
    bool closes = !seg.empty() && seg.back() == '}';
    if (opens || closes) {
      std::string_view name = seg.size() >= 2 ? seg.substr(1, seg.size() - 2) : std::string_view();
      if (!opens || !closes || name.empty() ||
          name.find_first_of("{}") != std::string_view::npos) {
        badPattern(pattern, "a named segment is a whole segment \"{name}\"");
      }
      if (!names.emplace(name).second) badPattern(pattern, "a name is used twice");
      s.named = true;
      s.text.assign(name);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        badPattern(pattern, "braces inside a literal segment");
      }
      s.text.assign(seg);
    }
    route->segments.push_back(std::move(s));
  }
  for (const auto& other : impl_->routes) {
    if (sameShape(*other, *route)) {
      std::fprintf(stderr, "router: pattern \"%s\" conflicts with \"%s\"\n", route->pattern.c_str(),
                   other->pattern.c_str());
      std::abort();
    }
  }
  impl_->routes.push_back(std::move(route));
}

Router::Match Router::match(std::string_view method, std::string_view path,
                            std::string_view rawQuery) const {
  Match m;
  if (path.empty() || path.front() != '/') return m;  // 404
  std::vector<std::string_view> raw = splitPath(path);
  std::vector<std::string> decoded;
  decoded.reserve(raw.size());
  bool unclean = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Segments are decoded after the split. One that cannot be decoded is kept as it arrived. Dots
    // are tested in decoded form, so %2e%2e counts as .. here.
    std::optional<std::string> d = unescape(raw[i], false);
    decoded.push_back(d ? std::move(*d) : std::string(raw[i]));
    const std::string& s = decoded.back();
    // A trailing slash is kept by cleaning, so only an inner empty segment counts.
    if ((s.empty() && i + 1 < raw.size()) || s == "." || s == "..") unclean = true;
  }

  if (unclean) {
    // Segments are judged decoded but copied raw, which keeps their escapes in the redirect.
    // /a//b/../c/ keeps a and b, drops b at .., adds c and gets its trailing slash back: /a/c/. A
    // .. at the root is ignored.
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < raw.size(); ++i) {
      const std::string& s = decoded[i];
      if (s.empty() || s == ".") continue;
      if (s == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(raw[i]);
    }
    std::string clean;
    for (std::string_view s : kept) {
      clean += '/';
      clean += s;
    }
    if (clean.empty()) {
      clean = "/";
    } else if (path.back() == '/') {
      clean += '/';
    }
    if (!rawQuery.empty()) {
      clean += '?';
      clean += rawQuery;
    }
    m.redirect = std::move(clean);
    return m;
  }

  const Route* best = nullptr;
  int bestRank = 0;
  std::set<std::string, std::less<>> methods;
  for (const auto& r : impl_->routes) {
    if (r->segments.size() != decoded.size()) continue;
    bool ok = true;
    for (size_t i = 0; ok && i < decoded.size(); ++i) {
      const Segment& s = r->segments[i];
      // A named segment never takes an empty value, so a path ending in a slash does not match a
      // final {id}.
      ok = s.named ? !decoded[i].empty() : s.text == decoded[i];
    }
    if (!ok) continue;
    int rank = methodRank(*r, method);
    // The path fits but the method does not: the method is noted for Allow and the scan goes on,
    // as a later route may still fit. A route without a method ranks 1 and never gets here.
    if (rank == 0) {
      methods.insert(r->method);
      continue;
    }
    // No two candidates can tie, since handle refuses equal shapes, so registration order does not
    // matter.
    if (!best || moreSpecific(*r, rank, *best, bestRank)) {
      best = r.get();
      bestRank = rank;
    }
  }

  if (best) {
    m.handler = &best->handler;
    m.nonBlocking = best->nonBlocking;
    m.pattern = best->pattern;
    for (size_t i = 0; i < decoded.size(); ++i) {
      if (best->segments[i].named) m.pathValues.emplace(best->segments[i].text, std::move(decoded[i]));
    }
    return m;
  }
  if (!methods.empty()) {
    if (methods.contains("GET")) methods.insert("HEAD");
    for (const std::string& name : methods) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += name;
    }
  }
  return m;
}

void Router::answerUnmatched(const Match& m, ResponseWriter& w) {
  // match returns a redirect before it collects methods, so at most one of redirect and allow is
  // set.
  if (!m.redirect.empty()) {
    w.setHeader("Location", m.redirect);
    w.write(301, "");
    return;
  }
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  if (!m.allow.empty()) {
    w.setHeader("Allow", m.allow);
    w.write(405, "Method Not Allowed\n");
    return;
  }
  w.write(404, "404 page not found\n");
}

void Router::serve(Request& req, ResponseWriter& w) const {
  Match m = match(req.method, req.escapedPath(), req.rawQuery);
  if (!m.handler) return answerUnmatched(m, w);
  // Set before the handler runs, since handlers read path values from the request.
  req.pattern = std::move(m.pattern);
  req.pathValues = std::move(m.pathValues);
  (*m.handler)(req, w);
}

}  // namespace halvestra::api
