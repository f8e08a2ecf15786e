// The create binding: what a capability binds once its preparation is ready (the authority id,
// the registered create request and a deep copy of the preparation's binding), and the binding
// type the seal engine takes to seal and open the create permit. Written as JSON it is "{}";
// its wire form exists only inside a sealed permit or task association.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cookiebatch/fronts/batch_creation_hooks.h"
#include "cookiebatch/fronts/batch_creation_requests.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "cookiebatch/sources/batch_sealed.h"

namespace halvestra {

namespace detail {
inline void wipeBindingText(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}
}  // namespace detail

// The create binding of a capability: the authority id, the registered request and a deep copy
// of its preparation's binding. Written as JSON it is "{}"; its wire form lives only inside a
// sealed permit or association.
template <class W>
struct batchCreateBinding : batchRedacting {
  std::string AgentID;
  W Request;
  batchFrontPreparationBinding Prep;
  std::function<bool(const Context&, int64_t, const batchFrontPreparationBinding&)> familyValid;

  struct Wire {
    std::string agentInstanceId;
    W request;
    json::Value prep;
    template <class F>
    void fields(F&& f) {
      f("agentInstanceId", agentInstanceId);
      f("request", request);
      f(W::kind == batchFrontKind::recovery ? "recovery" : "gate", prep);
    }
    friend bool operator==(const Wire& a, const Wire& b) {
      return a.agentInstanceId == b.agentInstanceId && a.request == b.request && a.prep == b.prep;
    }
    void clear() {
      detail::wipeBindingText(agentInstanceId);
      request.clear();
      wipeBatchJson(prep);
      prep = json::Value();
    }
  };

  Wire wire() const { return Wire{AgentID, Request, Prep.wire}; }
  const std::string& bindingRoot() const { return Prep.root; }
  int64_t createdUnix() const { return Prep.createdUnix; }
  int64_t expiresUnix() const { return Prep.expiresUnix; }
  bool valid(const Context& ctx, int64_t moment) const {
    if (!batchCreateWireValid(Request) || AgentID != Request.AgentID) return false;
    if (!(Prep.intent == Request.intent())) return false;
    if (Prep.createdUnix <= 0 || Prep.expiresUnix != Prep.createdUnix + batchWindowSeconds) return false;
    if (moment < Prep.createdUnix || moment >= Prep.expiresUnix) return false;
    return familyValid && familyValid(ctx, moment, Prep);
  }
  bool empty() const { return AgentID.empty() && Request.zero() && Prep.empty(); }
  void clear() {
    detail::wipeBindingText(AgentID);
    Request.clear();
    Prep.clear();
  }
};

using batchRecoveryCreateBinding = batchCreateBinding<batchRecoveryCreateWire>;
using batchGateCreateBinding = batchCreateBinding<batchGateCreateWire>;

}  // namespace halvestra
