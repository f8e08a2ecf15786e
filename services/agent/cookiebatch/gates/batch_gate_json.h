// A read-only walk over a decoded task record: a missing member or a value of the wrong kind
// clears the walk's verdict instead of answering a default, so a record that lacks what a rule
// reads can never pass that rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace halvestra {

class gateJSON {
 public:
  gateJSON(const json::Value* v, bool& ok) : v_(v), ok_(&ok) {}
  gateJSON operator[](std::string_view key) const {
    const json::Value* m = v_ && v_->isObject() ? v_->find(key) : nullptr;
    return gateJSON(m, *ok_);
  }
  gateJSON operator[](size_t i) const {
    const json::Value* m = v_ && v_->isArray() && i < v_->items().size() ? &v_->items()[i] : nullptr;
    return gateJSON(m, *ok_);
  }
  // Asks without clearing the verdict.
  bool present() const { return v_ != nullptr; }
  const std::string& s() const {
    static const std::string none;
    if (v_ && v_->isString()) return v_->asString();
    *ok_ = false;
    return none;
  }
  bool b() const {
    if (v_ && v_->isBool()) return v_->asBool();
    *ok_ = false;
    return false;
  }
  int64_t i() const {
    if (v_ && v_->isNumber()) {
      if (auto n = v_->asInt64()) return *n;
    }
    *ok_ = false;
    return 0;
  }
  size_t size() const {
    if (v_ && v_->isArray()) return v_->items().size();
    *ok_ = false;
    return 0;
  }
  const json::Value& raw() const {
    static const json::Value none;
    if (v_) return *v_;
    *ok_ = false;
    return none;
  }

 private:
  const json::Value* v_;
  bool* ok_;
};

}  // namespace halvestra
