/*
 * Keeps digests of open files under the identity fstat reports, in one list shared by all callers.
 * The first ask for an identity adds an unready entry and hashes outside the lock, while later
 * asks for it wait on that entry. The outcome either readies the entry or removes it, then wakes
 * every waiter. The parallel loop puts first reads of distinct files in front of the targets, so
 * both go through the same entries.
 */
#include "browsers/check_digest_memo.h"

#include <algorithm>

#include "internal/platform/data_tree.h"

namespace halvestra {

Result<HeldFileIdentity> heldFileIdentity(int fd) {
  auto st = platform::handleStatus(fd, "stat a held file");
  if (!st) return fail(st.error());
  return HeldFileIdentity{st->device, st->inode, st->size, st->mtime, st->mtimeNsec, st->ctime, st->ctimeNsec};
}

Result<std::string> CheckDigestMemo::digest(int fd, const Hash& hash) {
  auto before = heldFileIdentity(fd);
  if (!before) return fail(before.error());
  std::shared_ptr<Entry> mine;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // Searched afresh after each wait, since other threads may have added or erased entries
      // while the lock was released.
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == *before; });
      if (it == entries_.end()) break;
      if (it->second->ready) return it->second->digest;
      // Another item of the pass is reading this very file: its digest, or its failure, settles
      // the entry; after a failure this ask hashes for itself.
      settled_.wait(lock);
    }
    mine = std::make_shared<Entry>();
    entries_.emplace_back(*before, mine);
  }
  auto settle = [&](bool keep, std::string value) {
    std::lock_guard lock(mu_);
    if (keep) {
      mine->digest = std::move(value);
      mine->ready = true;
    } else {
      // Matched by pointer, because positions shift as others append and erase.
      std::erase_if(entries_, [&](const auto& e) { return e.second == mine; });
    }
    settled_.notify_all();
  };
  // An exception must become a failure here: if it escaped, the entry would stay unready and its
  // waiters would never return.
  Result<std::string> hashed = [&]() -> Result<std::string> {
    try {
      return hash();
    } catch (...) {
      return fail("hashing a held file failed");
    }
  }();
  if (!hashed) {
    settle(false, {});
    return fail(hashed.error());
  }
  auto after = heldFileIdentity(fd);
  if (!after || !(*after == *before)) {
    settle(false, {});
    return fail("a held file changed while it was hashed");
  }
  settle(true, *hashed);
  return hashed;
}

Result<void> parallelForReadingAhead(const Context& ctx, CheckDigestMemo& pass, const std::vector<HeldRead>& ahead,
                                     size_t n, const std::function<Result<void>(size_t)>& fn,
                                     const ParallelLimits& limits) {
  // One read ahead for each identity: two holds of one file share its read.
  std::vector<const HeldRead*> distinct;
  std::vector<HeldFileIdentity> seen;
  for (const HeldRead& r : ahead) {
    if (r.fd < 0 || !r.hash) continue;
    auto id = heldFileIdentity(r.fd);
    if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
    seen.push_back(*id);
    distinct.push_back(&r);
  }
  const size_t k = n == 0 ? 0 : distinct.size();
  ParallelLimits shifted;
  // With maxItems 4 and two distinct files the loop gets 6; a limit of 0 stays 0.
  shifted.maxItems = limits.maxItems == 0 ? 0 : limits.maxItems + k;
  shifted.maxBytes = limits.maxBytes;
  if (limits.weight) shifted.weight = [&](size_t i) -> uint64_t { return i < k ? 0 : limits.weight(i - k); };
  return parallelFor(
      ctx, k + n,
      [&](size_t i) -> Result<void> {
        // With k = 2, items 0 and 1 are reads ahead and item 2 is target 0.
        if (i >= k) return fn(i - k);
        (void)pass.digest(distinct[i]->fd, distinct[i]->hash);
        return {};
      },
      shifted);
}

}  // namespace halvestra
