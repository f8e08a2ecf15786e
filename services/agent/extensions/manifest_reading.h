// The reading steps every manifest and Preferences pass is made of: one token of an expected
// kind, the members of an object with their names checked for repeats, the elements of an
// array. Every failure is the inventory error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "extensions/extension_manifest.h"

namespace halvestra::manifestreading {

inline std::unexpected<Error> refuse() { return fail(extensionInventoryError()); }

#define EXT_TRY(expr)                                      \
  do {                                                     \
    if (auto ext_try_r = (expr); !ext_try_r) return refuse(); \
  } while (0)

inline Result<json::Token> token(json::TokenReader& r) {
  auto t = r.next();
  if (!t) return refuse();
  return t;
}

inline Result<json::Token> tokenOf(json::TokenReader& r, json::TokenKind kind) {
  auto t = r.next();
  if (!t || t->kind != kind) return refuse();
  return t;
}

inline Result<std::string> stringToken(json::TokenReader& r) {
  auto t = tokenOf(r, json::TokenKind::String);
  if (!t) return refuse();
  return std::move(t->text);
}

inline Result<bool> boolToken(json::TokenReader& r) {
  auto t = tokenOf(r, json::TokenKind::Bool);
  if (!t) return refuse();
  return t->boolean;
}

// The loop's end test: the next byte closes a container, or nothing is left.
inline bool closingNext(json::TokenReader& r) {
  auto c = r.peek();
  return !c || *c == '}' || *c == ']';
}

// The members of an object whose "{" has been read: each name, unique after decoding, goes to
// member(name); the object must then close with "}". beforeMember runs before each name is read
// (the place of per-object limits).
template <class Member, class Before>
Result<void> members(json::TokenReader& r, Member&& member, Before&& beforeMember) {
  std::unordered_set<std::string> seen;
  while (!closingNext(r)) {
    EXT_TRY(beforeMember());
    auto name = stringToken(r);
    if (!name) return refuse();
    if (!seen.insert(*name).second) return refuse();
    EXT_TRY(member(*name));
  }
  return consumeExtensionInventoryObjectEnd(r);
}

template <class Member>
Result<void> members(json::TokenReader& r, Member&& member) {
  return members(r, std::forward<Member>(member), []() -> Result<void> { return {}; });
}

// An object value: "{" first, then its members.
template <class Member>
Result<void> object(json::TokenReader& r, Member&& member) {
  EXT_TRY(tokenOf(r, json::TokenKind::BeginObject));
  return members(r, std::forward<Member>(member));
}

// The elements of an array whose "[" has been read: element() reads each one; at most limit.
template <class Element>
Result<void> elements(json::TokenReader& r, size_t limit, Element&& element) {
  size_t n = 0;
  while (!closingNext(r)) {
    if (n >= limit) return refuse();
    ++n;
    EXT_TRY(element());
  }
  return consumeExtensionInventoryArrayEnd(r);
}

template <class Element>
Result<void> array(json::TokenReader& r, size_t limit, Element&& element) {
  EXT_TRY(tokenOf(r, json::TokenKind::BeginArray));
  return elements(r, limit, std::forward<Element>(element));
}

// A string that is clean text of at most maxBytes (and, when given, maxChars code points).
inline Result<std::string> cleanText(json::TokenReader& r, size_t maxBytes, size_t maxChars = SIZE_MAX) {
  auto s = stringToken(r);
  if (!s) return refuse();
  if (s->size() > maxBytes || !extensionInventoryCleanText(*s)) return refuse();
  if (maxChars != SIZE_MAX && extensionInventoryCharacters(*s) > maxChars) return refuse();
  return s;
}

// A string under the text rule, charged to the budget.
inline Result<std::string> declared(json::TokenReader& r, int64_t& budget) {
  auto s = stringToken(r);
  if (!s) return refuse();
  if (s->size() > kExtensionStringBytes || !extensionInventoryCleanText(*s)) return refuse();
  budget += static_cast<int64_t>(s->size());
  if (budget > kExtensionDeclarationBudget) return refuse();
  return s;
}

bool localizedMessage(std::string_view text);

// The whole-input checks of a manifest pass: size, UTF-8, no byte-order mark, sound escapes.
bool manifestInputSound(std::string_view bytes);

// The projection method: a fresh reader over the manifest, one top-level object whose names do
// not repeat; onKey(name, reader) reads a member it owns and answers true, or false to have it
// passed over at depth 1; then only white space.
template <class OnKey>
Result<void> project(std::string_view bytes, OnKey&& onKey) {
  if (!manifestInputSound(bytes)) return refuse();
  json::TokenReader r(bytes);
  EXT_TRY(tokenOf(r, json::TokenKind::BeginObject));
  EXT_TRY(members(r, [&](const std::string& name) -> Result<void> {
    auto owned = onKey(name, r);
    if (!owned) return refuse();
    if (!*owned) return skipExtensionInventoryValue(r, 1);
    return {};
  }));
  EXT_TRY(tokenOf(r, json::TokenKind::End));
  return {};
}

}  // namespace halvestra::manifestreading
