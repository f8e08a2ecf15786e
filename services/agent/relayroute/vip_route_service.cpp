#include "relayroute/vip_route_service.h"

#include <utility>

namespace halvestra {

namespace {

constexpr int64_t revisionBound = 2147483647;

}  // namespace

vipRouteService::vipRouteService(RuntimeAuthority& manager, Store& store, std::shared_ptr<const accountClient> client,
                                 std::string specialRelayHost,
                                 std::function<bool(const vipRouteService&)> heldByManagerLocked)
    : manager_(manager),
      store_(store),
      client_(std::move(client)),
      specialRelayHost_(std::move(specialRelayHost)),
      heldByManagerLocked_(std::move(heldByManagerLocked)) {}

Result<vipRouteService::Admission> vipRouteService::begin(const Context& ctx) {
  if (ctx.done()) return fail(vipRouteUnconfirmed());
  std::lock_guard lock(mu_);
  if (closing_ || !client_) return fail(vipRouteUnconfirmed());
  auto [child, cancel] = withCancel(ctx);
  const uint64_t id = nextRequest_++;
  requests_[id] = cancel;
  Admission a;
  a.ctx = child;
  a.finish = [this, id, cancel] {
    cancel();
    std::shared_ptr<Latch> fire;
    {
      std::lock_guard lock(mu_);
      requests_.erase(id);
      if (closing_ && requests_.empty()) fire = done_;
    }
    if (fire) fire->trigger();
  };
  return a;
}

bool vipRouteService::active() const {
  std::lock_guard lock(mu_);
  return !closing_;
}

std::shared_ptr<Latch> vipRouteService::close() {
  std::shared_ptr<Latch> done;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    if (done_) return done_;
    closing_ = true;
    done_ = std::make_shared<Latch>();
    done = done_;
    for (const auto& [id, cancel] : requests_) cancels.push_back(cancel);
    if (requests_.empty()) done_->trigger();
  }
  for (const CancelFunc& cancel : cancels) cancel();
  return done;
}

bool vipRouteService::ownedLocked() const {
  return !manager_.closing && &manager_.store == &store_ && heldByManagerLocked_ && heldByManagerLocked_(*this);
}

vipRouteFacts vipRouteService::factsLocked() const {
  vipRouteFacts facts;
  facts.mode = modeLocked();
  facts.lineId = facts.mode == "vip" ? node_.id : "";
  facts.revision = revision_;
  return facts;
}

Result<vipRouteFacts> vipRouteService::read() {
  if (!active()) return fail(vipRouteUnconfirmed());
  std::lock_guard lock(manager_.mu);
  if (!ownedLocked()) return fail(vipRouteUnconfirmed());
  return factsLocked();
}

Result<vipCatalog> vipRouteService::loadCatalog(const Context& ctx) {
  auto body = client_->fetchCatalog(ctx);
  if (!body) return fail(vipRouteUnconfirmed());
  // The body is wiped when it goes out of scope, whatever the parse decided.
  auto catalog = parseVIPCatalog(body->view(), specialRelayHost_);
  if (!catalog) return fail(catalog.error());
  if (ctx.done()) return fail(vipRouteUnconfirmed());
  return catalog;
}

Result<vipPublicCatalog> vipRouteService::lines(const Context& ctx) {
  int64_t seen = 0;
  {
    std::lock_guard lock(manager_.mu);
    if (!ownedLocked()) return fail(vipRouteUnconfirmed());
    seen = revision_;
  }
  auto catalog = loadCatalog(ctx);
  if (!catalog) return fail(catalog.error());
  {
    std::lock_guard lock(manager_.mu);
    if (ctx.done() || !active() || !ownedLocked() || revision_ != seen) return fail(vipRouteUnconfirmed());
  }
  vipPublicCatalog out;
  for (const vipLine& line : catalog->lines) out.lines.push_back(vipPublicLine{line.id, line.name});
  return out;
}

Result<vipRouteFacts> vipRouteService::selectMode(const Context& ctx, const std::string& mode,
                                                  const std::string& lineId, int64_t revision) {
  const bool ordinary = mode == "ordinary" && lineId.empty();
  const bool vip = mode == "vip" && validVIPLineID(lineId);
  if ((!ordinary && !vip) || revision < 0 || revision >= revisionBound) return fail(vipRouteUnconfirmed());
  {
    std::lock_guard lock(manager_.mu);
    if (!ownedLocked() || revision != revision_) return fail(vipRouteUnconfirmed());
  }
  if (!active()) return fail(vipRouteUnconfirmed());

  vipLine found;
  std::optional<Error> outcome;
  if (vip) {
    auto catalog = loadCatalog(ctx);
    if (!catalog) return fail(catalog.error());
    bool present = false;
    for (const vipLine& line : catalog->lines) {
      if (line.id == lineId) {
        found = line;
        present = true;
      }
    }
    if (!present) {
      outcome = Error::fromApi(apiError{409, "vip_route_conflict", "线路目录已变化，请明确读取后再选择。"});
    }
  }
  if (ctx.done() || !active()) return fail(vipRouteUnconfirmed());

  std::lock_guard managerLock(manager_.mu);
  std::lock_guard serviceLock(mu_);
  if (ctx.done() || closing_ || !ownedLocked() || revision != revision_) return fail(vipRouteUnconfirmed());
  if (outcome) return fail(*outcome);
  mode_ = mode;
  node_ = vip ? found : vipLine{};
  ++revision_;
  return factsLocked();
}

Result<proxytunnel::Config> vipRouteSnapshot::bind(const Context& ctx, const RuntimeProxy& proxy) const {
  std::string scheme = proxy.proxy.scheme;
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mode != "vip" || !service || scheme != "socks5" || !validVIPLine(line, service->specialRelayHost())) {
    return fail(vipRouteUnconfirmed());
  }
  auto target = vipTarget(proxy.proxy.host, proxy.proxy.port);
  if (!target) return fail(target.error());
  auto authorize = accountClient::relayAuthorizer(service->sharedClient(), line, *target);
  // One authorization now, so that a line the account service will not serve fails the start
  // before anything is launched; the relay hop asks again for every connection it opens.
  if (auto first = authorize(ctx); !first || ctx.done()) return fail(vipRouteUnconfirmed());

  proxytunnel::Config c;
  c.Scheme = scheme;
  // The host part of the target: the lowercased name, or the canonical address without brackets.
  std::string host = target->substr(0, target->rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  c.Host = std::move(host);
  c.Port = proxy.proxy.port;
  c.Username = SecureBuffer(proxy.username.bytes());
  c.Password = SecureBuffer(proxy.password.bytes());
  c.Timeout = std::chrono::seconds(8);
  proxytunnel::RelayConfig relay;
  relay.Host = line.host;
  relay.Port = line.port;
  relay.Authorize = std::move(authorize);
  relay.Resolve = service->relayResolve;
  relay.DialTCP = service->relayDialTCP;
  c.Relay = std::move(relay);
  return c;
}

}  // namespace halvestra
