// The relay route: a choice the agent keeps in memory for the life of its process, either the
// "ordinary" route (every start reaches its upstream proxy directly through its local adapter)
// or the "vip" route with one relay line (new ordinary starts of SOCKS5 profiles reach their
// proxy through that line's relay node). A change applies from the next start on and never falls
// back by itself: a start the route cannot bind fails.
//
// Locks: the manager's mutex first, then the service's own; the selection (mode, node,
// revision) is written only with both held and read under the manager's mutex. No lock is held
// while the account client works.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/proxies.h"
#include "core/runtime_authority.h"
#include "internal/proxytunnel/dialer.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "relayroute/account_client.h"
#include "relayroute/vip_lines.h"

namespace halvestra {

class vipRouteService;

// The route as the client reads it.
struct vipRouteFacts {
  std::string mode;
  std::string lineId;
  int64_t revision = 0;
  bool sessionOnly = true;
  std::string scope = "new-ordinary-socks5-starts";
  std::string effect = "next-start";

  template <class F>
  void fields(F&& f) {
    f("mode", mode);
    f("lineId", lineId);
    f("revision", revision);
    f("sessionOnly", sessionOnly);
    f("scope", scope);
    f("effect", effect);
  }
};

// A line as the client sees it: no host, port or revision.
struct vipPublicLine {
  std::string id;
  std::string name;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("name", name);
  }
};

struct vipPublicCatalog {
  std::string scope = "session-vip-lines";
  std::vector<vipPublicLine> lines;

  template <class F>
  void fields(F&& f) {
    f("scope", scope);
    f("lines", lines);
  }
};

// The route as one start saw it when it began.
struct vipRouteSnapshot {
  std::shared_ptr<vipRouteService> service;
  std::string mode = "ordinary";
  int64_t revision = 0;
  vipLine line;

  // The adapter configuration of a start in "vip" mode: the profile's SOCKS5 proxy (credentials
  // opened) reached through the snapshot's line, whose authorizer has answered once. Anything
  // else is vipRouteUnconfirmed(): a start the route cannot bind is never moved to the ordinary
  // route. Called without locks.
  Result<proxytunnel::Config> bind(const Context& ctx, const RuntimeProxy& proxy) const;
};

class vipRouteService {
 public:
  // heldByManagerLocked answers, under the manager's mutex, whether the manager still holds
  // this service as its relay route.
  vipRouteService(RuntimeAuthority& manager, Store& store, std::shared_ptr<const accountClient> client,
                  std::string specialRelayHost,
                  std::function<bool(const vipRouteService&)> heldByManagerLocked);
  vipRouteService(const vipRouteService&) = delete;
  vipRouteService& operator=(const vipRouteService&) = delete;

  // Admits one request: a child of ctx that close() cancels, and the finish to run once its
  // answer is written. Refused once closing, for a token that already ended, or when the
  // manager or store is gone.
  struct Admission {
    Context ctx;
    std::function<void()> finish;
  };
  Result<Admission> begin(const Context& ctx);
  // Not closing.
  bool active() const;
  // The first call refuses every later request and cancels those in flight; the latch fires
  // once the last of them has finished. Every call returns the same latch.
  std::shared_ptr<Latch> close();

  Result<vipRouteFacts> read();
  // The catalog freshly fetched, as the client may see it.
  Result<vipPublicCatalog> lines(const Context& ctx);
  // Accepts a selection made against the current revision: "ordinary" with no line, or "vip"
  // with a line the catalog fetched for it holds (else 409 "vip_route_conflict").
  Result<vipRouteFacts> selectMode(const Context& ctx, const std::string& mode, const std::string& lineId,
                                   int64_t revision);
  // The catalog from the account service, checked; its body is wiped once parsed.
  Result<vipCatalog> loadCatalog(const Context& ctx);

  // The caller holds the manager's mutex.
  vipRouteFacts factsLocked() const;
  std::string modeLocked() const { return mode_.empty() ? "ordinary" : mode_; }
  const vipLine& nodeLocked() const { return node_; }
  int64_t revisionLocked() const { return revision_; }

  Store& store() const { return store_; }
  const accountClient& client() const { return *client_; }
  const std::shared_ptr<const accountClient>& sharedClient() const { return client_; }
  const std::string& specialRelayHost() const { return specialRelayHost_; }

  // Seams for tests, which must never reach a public address: the relay hop of every start bound
  // here looks the node up and dials it through these. Set before the first start; the agent
  // leaves both empty (the system resolver and a plain TCP dial).
  decltype(proxytunnel::RelayConfig::Resolve) relayResolve;
  decltype(proxytunnel::RelayConfig::DialTCP) relayDialTCP;

 private:
  // The manager is not closing, still holds this service, and still has this store.
  bool ownedLocked() const;

  RuntimeAuthority& manager_;
  Store& store_;
  std::shared_ptr<const accountClient> client_;
  const std::string specialRelayHost_;
  std::function<bool(const vipRouteService&)> heldByManagerLocked_;

  // The selection: written with the manager's mutex and the service lock held.
  std::string mode_ = "ordinary";
  vipLine node_;
  int64_t revision_ = 0;

  mutable std::mutex mu_;
  bool closing_ = false;
  uint64_t nextRequest_ = 0;
  std::map<uint64_t, CancelFunc> requests_;
  std::shared_ptr<Latch> done_;
};

}  // namespace halvestra
