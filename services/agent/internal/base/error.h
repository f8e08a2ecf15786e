// Failures as values: a cheap shared handle to an immutable error node.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvestra {

// The error every request path returns when it must fail with a particular HTTP status.
// Its text is Message alone.
struct apiError {
  int Status = 500;
  std::string Code;
  std::string Message;
};

// The failure of a start-up step that the desktop client must be able to tell apart.
// Its text is Message alone.
struct StartupError {
  std::string Code;
  std::string Message;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // An error that carries a typed payload; its own text is given separately.
  template <class P>
  static Error withPayload(P payload, std::string text) {
    Error e(std::move(text));
    e.mutableNode().payload = std::move(payload);
    return e;
  }
  static Error fromApi(apiError e) {
    std::string text = e.Message;
    return withPayload(std::move(e), std::move(text));
  }
  static Error fromStartup(StartupError e) {
    std::string text = e.Message;
    return withPayload(std::move(e), std::move(text));
  }

  // This node's own text, without causes.
  const std::string& text() const { return node_->text; }
  // The full rendering: "text: cause" for a wrap, causes one per line for a join.
  std::string message() const;
  const std::any& payload() const { return node_->payload; }
  const std::vector<Error>& causes() const { return node_->causes; }

  // Whether both handles name the same error value (not merely the same text).
  bool sameAs(const Error& o) const { return node_ == o.node_; }

  // Wrapping and joining build new nodes; the originals stay untouched.
  friend Error wrap(const Error& cause, std::string text);
  friend Error join(std::vector<Error> errors);
  friend Error wrapBoth(const Error& first, const Error& second);

 private:
  struct Node {
    std::string text;
    std::any payload;
    std::vector<Error> causes;
    bool joined = false;
    bool paired = false;
  };
  Node& mutableNode() { return const_cast<Node&>(*node_); }
  std::shared_ptr<const Node> node_;
};

Error wrap(const Error& cause, std::string text);
Error join(std::vector<Error> errors);
inline Error join(Error a, Error b) { return join(std::vector<Error>{std::move(a), std::move(b)}); }
// Both errors under one: reads "first: second", and isError and is<P> find either of them. For
// fixed error values that must stay recognisable beside the cause that ended the work.
Error wrapBoth(const Error& first, const Error& second);

// Whether err is the error value target, or wraps, joins or pairs it at any depth. The test for
// error values that callers recognise by identity rather than by text.
bool isError(const Error& err, const Error& target);

// The first payload of type P found depth first (this node, then each cause in order).
template <class P>
const P* findPayload(const Error& err) {
  if (const P* p = std::any_cast<P>(&err.payload())) return p;
  for (const Error& c : err.causes()) {
    if (const P* p = findPayload<P>(c)) return p;
  }
  return nullptr;
}

// True when the error is, or wraps, a payload of type P.
template <class P>
bool is(const Error& err) {
  return findPayload<P>(err) != nullptr;
}

inline const apiError* findApiError(const Error& err) { return findPayload<apiError>(err); }
inline const StartupError* findStartupError(const Error& err) {
  return findPayload<StartupError>(err);
}

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("text");` or `return fail(err);`.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(apiError e) {
  return std::unexpected<Error>(Error::fromApi(std::move(e)));
}
inline std::unexpected<Error> fail(StartupError e) {
  return std::unexpected<Error>(Error::fromStartup(std::move(e)));
}

// The system's own code of a failed call (errno), kept on the error systemError builds so that
// a caller can tell a cause apart without reading its text.
struct SystemErrorCode {
  int value = 0;
};

// The error text of errno, for wrapping system call failures; it carries the code as its
// SystemErrorCode payload.
Error systemError(std::string_view what, int errnum);

}  // namespace halvestra
