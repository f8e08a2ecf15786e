// Templates behind json::toValue and json::decodeInto; included by json.h.
#pragma once

#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/text.h"

namespace halvestra::json {

// Field option: leave the member out of the output when its value is empty.
struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

namespace bind {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
// Any allocator matches, and a vector of bytes matches too, which is why the byte string branches
// have to be tested before this one.
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
// Only std::string keys match, since a JSON member name is a string; the comparator and allocator
// are free.
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// A visitor that takes a field with or without options and does nothing. It exists so that the
// Record concept can ask whether a type has a usable fields().
struct FieldProbe {
  template <class M, class... O>
  void operator()(std::string_view, M&, O...) const {}
};

// Asked of a non-const T because records declare fields() as a non-const member, so that the same
// declaration can also fill them.
template <class T>
concept Record = requires(T& t) { t.fields(FieldProbe{}); };

// The return type must be Value itself; a toJson() returning something merely convertible does not
// count.
template <class T>
concept WritesItself = requires(const T& t) {
  { t.toJson() } -> std::same_as<Value>;
};

template <class T>
concept ReadsItself = requires(const Value& v) {
  { T::fromJson(v) } -> std::same_as<Result<T>>;
};

// A byte vector travels as one base64 string instead of an array of numbers.
template <class T>
using Bytes = std::is_same<T, std::vector<uint8_t>>;

template <class T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Empty means no content of the member's own kind. A Value counts only when null, so one holding
// "" or [] is still written, and an optional holding 0 is not empty because only its presence is
// tested.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (requires { { v.empty() } -> std::convertible_to<bool>; }) {
    // A member type of its own that says when it has nothing to write.
    return v.empty();
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated for some type.
    static_assert(sizeof(T) == 0, "omitEmpty needs a member with an empty value");
    return false;
  }
}

}  // namespace bind

// The first matching branch decides, so the order carries meaning: a type with its own toJson()
// uses it even if it also has fields(), and bytes are caught before vectors in general.
template <class T>
Value toValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (bind::WritesItself<T>) {
    return v.toJson();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (bind::isInteger<T>) {
    // Widening by signedness gives each width one exact constructor, so UINT64_MAX does not turn
    // negative.
    if constexpr (std::is_signed_v<T>) return Value(static_cast<long long>(v));
    else return Value(static_cast<unsigned long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string_view(v));
  } else if constexpr (bind::IsOptional<T>::value) {
    return v ? toValue(*v) : Value();
  } else if constexpr (bind::Bytes<T>::value) {
    return Value(base64Encode(std::span<const uint8_t>(v)));
  } else if constexpr (bind::IsVector<T>::value) {
    Value out = Value::array();
    out.items().reserve(v.size());
    for (const auto& item : v) out.items().push_back(toValue(item));
    return out;
  } else if constexpr (bind::IsStringMap<T>::value) {
    Value out = Value::object();
    out.members().reserve(v.size());
    // The map already yields unique keys in its own order, so members are appended directly,
    // without the search for an existing name that set() makes.
    for (const auto& [key, item] : v) out.members().emplace_back(key, toValue(item));
    return out;
  } else if constexpr (bind::Record<T>) {
    Value out = Value::object();
    // fields() is declared once for reading and writing; this visitor only reads.
    const_cast<T&>(v).fields([&out](std::string_view name, const auto& member, auto... options) {
      // A fold over the options: with none given it is false, and the member is written whatever
      // its value.
      constexpr bool omit = (std::is_same_v<decltype(options), OmitEmpty> || ...);
      if constexpr (omit) {
        // This return leaves the visitor for one field only; fields() goes on to the next.
        if (bind::isEmpty(member)) return;
      }
      out.members().emplace_back(std::string(name), toValue(member));
    });
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

namespace bind {

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

inline const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

inline std::unexpected<Error> wrongKind(const Value& v, const char* want) {
  return fail(std::string("json: cannot decode ") + kindName(v.kind()) + " into " + want);
}

template <class T>
Result<void> decodeMember(const Value& v, T& target);

// Walks the document's members, not the record's, so a field the document lacks keeps its value.
// Members are decoded straight into the target in document order: a later repeat overwrites an
// earlier one, and a failure leaves the members before it already stored.
template <class T>
Result<void> decodeRecord(const Value& v, T& target) {
  if (!v.isObject()) return wrongKind(v, "object");
  for (const auto& [key, member] : v.members()) {
    // The exact name wins; otherwise the first declared name equal without regard to case.
    Result<void> result;
    bool found = false;
    // For the key "Name" and a field "name", pass 0 finds nothing and pass 1 takes the field.
    // Finishing the exact pass first keeps a differently cased field declared earlier from taking
    // the key.
    for (int pass = 0; pass < 2 && !found; ++pass) {
      target.fields([&](std::string_view name, auto& field, auto...) {
        // The visit cannot be stopped from inside, so the remaining fields are skipped by this
        // flag.
        if (found) return;
        if (pass == 0 ? name != key : !equalsIgnoringAsciiCase(name, key)) return;
        found = true;
        result = decodeMember(member, field);
      });
    }
    if (!found) return fail("json: unknown member " + quote(key));
    // Each enclosing record adds its own member name, so an error deep inside tells the path to
    // it.
    if (!result) return fail(wrap(result.error(), "json: member " + quote(key)));
  }
  return {};
}

template <class T>
Result<void> decodeMember(const Value& v, T& target) {
  if constexpr (ReadsItself<T>) {
    // Such a type decides for itself what null means.
    auto r = T::fromJson(v);
    if (!r) return std::unexpected(r.error());
    target = std::move(*r);
    return {};
  } else {
    // Null is dropped before the kind is looked at, so it also leaves a Value or an engaged
    // optional as it was. Inside an array or map it yields a value-initialised element, because
    // the element starts fresh.
    if (v.isNull()) return {};
    if constexpr (std::is_same_v<T, Value>) {
      target = v;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.isBool()) return wrongKind(v, "boolean");
      target = v.asBool();
    } else if constexpr (isInteger<T>) {
      if (!v.isNumber()) return wrongKind(v, "integer");
      if constexpr (std::is_signed_v<T>) {
        auto n = v.asInt64();
        // The 64-bit reading rejects fractions and exponents, then the limits of T reject what a
        // narrower type cannot hold.
        if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max())
          return fail("json: number " + v.numberText() + " is not an integer in range");
        target = static_cast<T>(*n);
      } else {
        auto n = v.asUint64();
        // For uint16_t, 65536 reads as 64 bits but exceeds 65535, while -1 has no unsigned reading
        // at all.
        if (!n || *n > std::numeric_limits<T>::max())
          return fail("json: number " + v.numberText() + " is not an integer in range");
        target = static_cast<T>(*n);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.isNumber()) return wrongKind(v, "number");
      auto d = v.asDouble();
      // The limits matter when T is narrower than double, where the cast below needs a value in
      // range.
      if (!d || *d > std::numeric_limits<T>::max() || *d < std::numeric_limits<T>::lowest())
        return fail("json: number " + v.numberText() + " is out of range");
      target = static_cast<T>(*d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.isString()) return wrongKind(v, "string");
      target = v.asString();
    } else if constexpr (IsOptional<T>::value) {
      // An optional that already holds a value is decoded in place, so a nested record keeps the
      // fields the document leaves out.
      if (!target) target.emplace();
      return decodeMember(v, *target);
    } else if constexpr (Bytes<T>::value) {
      if (!v.isString()) return wrongKind(v, "byte string");
      auto bytes = base64Decode(v.asString());
      if (!bytes) return fail("json: byte string is not padded standard base64");
      target = std::move(*bytes);
    } else if constexpr (IsVector<T>::value) {
      if (!v.isArray()) return wrongKind(v, "array");
      // Built aside and moved in at the end: the old elements are replaced, not extended, and a
      // bad element leaves the target untouched.
      T out;
      out.reserve(v.items().size());
      for (const Value& item : v.items()) {
        typename T::value_type elem{};
        if (auto r = decodeMember(item, elem); !r) return r;
        out.push_back(std::move(elem));
      }
      target = std::move(out);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.isObject()) return wrongKind(v, "object");
      // Unlike a vector, a map is merged into: keys the document does not name stay, and a
      // repeated name ends with its last value.
      for (const auto& [key, item] : v.members()) {
        typename T::mapped_type elem{};
        if (auto r = decodeMember(item, elem); !r) return fail(wrap(r.error(), "json: member " + quote(key)));
        target.insert_or_assign(key, std::move(elem));
      }
    } else if constexpr (Record<T>) {
      return decodeRecord(v, target);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
    return {};
  }
}

}  // namespace bind

template <class T>
Result<void> decodeInto(const Value& v, T& target) {
  return bind::decodeMember(v, target);
}

}  // namespace halvestra::json
