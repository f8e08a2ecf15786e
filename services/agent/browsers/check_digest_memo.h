// The digests one check pass has taken of files it holds open, so that a file named by many
// targets (every target of a batch usually runs the same browser) is read once per pass.
//
// A memo lives for one pass: made where the pass starts, dropped where it ends, never handed to
// the next pass, which hashes again. A digest is kept under the identity the held descriptor's
// file had while it was read (device, inode, size, and the modification and change times to the
// nanosecond), and given again only while the descriptor still shows that identity: a file that
// was replaced, rewritten, or even re-attributed is read again. Safe to use from the items of one
// parallel pass at once; a second ask for an identity being hashed waits for that hash.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/parallel.h"

namespace halvestra {

struct HeldFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSeconds = 0, mtimeNanoseconds = 0;
  int64_t ctimeSeconds = 0, ctimeNanoseconds = 0;

  friend bool operator==(const HeldFileIdentity&, const HeldFileIdentity&) = default;
};

// The identity of the file the descriptor holds now.
Result<HeldFileIdentity> heldFileIdentity(int fd);

class CheckDigestMemo {
 public:
  using Hash = std::function<Result<std::string>()>;

  CheckDigestMemo() = default;
  CheckDigestMemo(const CheckDigestMemo&) = delete;
  CheckDigestMemo& operator=(const CheckDigestMemo&) = delete;

  // The digest of the file fd holds: the one kept for its current identity, or else what hash
  // gives, kept only when the file had the same identity before and after hash read it. A file
  // whose identity moved while it was hashed fails the ask; a failed hash is not kept, so a later
  // ask hashes again.
  Result<std::string> digest(int fd, const Hash& hash);

 private:
  struct Entry {
    bool ready = false;
    std::string digest;
  };
  std::mutex mu_;
  std::condition_variable settled_;
  std::vector<std::pair<HeldFileIdentity, std::shared_ptr<Entry>>> entries_;
};

// A held file a pass will ask the memo for, and how to hash it.
struct HeldRead {
  int fd = -1;
  CheckDigestMemo::Hash hash;
};

// Runs fn(i) for every i in [0, n) on the bounded parallel loop (first failure in input order,
// as parallelFor), side by side with a first read of each distinct file in ahead, so that one
// large file every target names (a browser executable) is read while the targets' other proofs
// run rather than before them; a target that asks the memo for it meanwhile waits for that read.
// A read ahead never fails the pass: a failed one is not kept, and the target that asks for the
// file reads it itself. limits apply to the targets; each read ahead adds one item in flight.
Result<void> parallelForReadingAhead(const Context& ctx, CheckDigestMemo& pass, const std::vector<HeldRead>& ahead,
                                     size_t n, const std::function<Result<void>(size_t)>& fn,
                                     const ParallelLimits& limits = {});

}  // namespace halvestra
