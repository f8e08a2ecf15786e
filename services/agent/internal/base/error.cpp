/*
 * Builds error trees and turns them into text. Each builder fills the node of a fresh Error
 * through mutableNode before returning it; from then on handles share that node, so a later write
 * would show through all of them. Rendering and the identity search both recurse through the
 * causes.
 */
#include "internal/base/error.h"

#include <cstring>

namespace halvestra {

// The node is created non-const and only viewed as const through node_, which makes the const_cast
// in mutableNode legal.
Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}, false})) {}

std::string Error::message() const {
  const Node& n = *node_;
  if (n.joined) {
    std::string out;
    for (size_t i = 0; i < n.causes.size(); ++i) {
      if (i) out += '\n';
      out += n.causes[i].message();
    }
    return out;
  }
  if (n.paired) return n.causes[0].message() + ": " + n.causes[1].message();
  if (n.causes.empty()) return n.text;
  std::string out = n.text;
  for (const Error& c : n.causes) {
    out += ": ";
    out += c.message();
  }
  return out;
}

Error wrap(const Error& cause, std::string text) {
  Error e(std::move(text));
  e.mutableNode().causes.push_back(cause);
  return e;
}

Error join(std::vector<Error> errors) {
  // Returns the same handle, so sameAs still matches it. An empty list instead becomes a joined
  // node that renders as "".
  if (errors.size() == 1) return std::move(errors.front());
  Error e{std::string()};
  auto& n = e.mutableNode();
  n.causes = std::move(errors);
  n.joined = true;
  return e;
}

Error wrapBoth(const Error& first, const Error& second) {
  Error e{std::string()};
  auto& n = e.mutableNode();
  n.causes = {first, second};
  n.paired = true;
  return e;
}

bool isError(const Error& err, const Error& target) {
  if (err.sameAs(target)) return true;
  for (const Error& c : err.causes()) {
    if (isError(c, target)) return true;
  }
  return false;
}

Error systemError(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(what);
  text += ": ";
  text += msg;
  return Error::withPayload(SystemErrorCode{errnum}, std::move(text));
}

}  // namespace halvestra
