/*
 * Puts a prepared browser-data directory in the place of a profile's live one, and settles
 * exchanges that were interrupted. The live directory is moved aside, the candidate is moved in,
 * and a commit marker renamed into place decides the outcome: before it a failure puts the old
 * data back, after it only clean-up is left. The intermediate directories and markers of one
 * exchange carry the same id in their names, so the repair functions can work from what lies on
 * disk. Publisher and repair must therefore agree on the names and on the order in which they are
 * removed.
 */
#include "profiledata/profile_data_publish.h"

#include <vector>

#include "core/data_root.h"
#include "core/ids.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/directory_names.h"
#include "internal/platform/paths.h"
#include "profiledata/byte_stream.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"

namespace halvestra {
namespace {

// This prefix also begins the committed and aborted names. They stay apart because
// profilePublicationID wants a bare id after the prefix: ".restore-committed-" plus an id leaves
// "committed-" in front, which is no id.
constexpr std::string_view kCandidatePrefix = ".restore-";
constexpr std::string_view kRollbackPrefix = ".rollback-";
constexpr std::string_view kCommittedPrefix = ".restore-committed-";
constexpr std::string_view kAbortedPrefix = ".restore-aborted-";
constexpr std::string_view kPendingSuffix = ".pending";
constexpr std::string_view kExchangePending = "环境有未完成的浏览数据交换，请先恢复核对";

// Thrown nowhere by the agent itself; an exception escaping a caller's stage callback is caught
// and reported as an abort of the publication.
struct StageFailure {
  Error error;
};

// A directory nothing has the name of lists as empty, with missing set.
Result<std::vector<std::string>> sortedEntries(const std::string& dir, bool& missing) {
  missing = false;
  auto names = platform::sortedEntryNames(dir);
  if (!names) {
    const platform::DirectoryMissing* absent = platform::directoryMissing(names.error());
    // Only a name that does not exist counts as empty. Something there that is not a directory
    // stays an error, since its content is unknown.
    if (absent && !absent->notDirectory) {
      missing = true;
      return std::vector<std::string>{};
    }
  }
  return names;
}

// The suffix has to go first: with ".pending" still behind the id, the name would not pass as an
// id. For the same reason a pending marker is not taken for a commit marker.
std::pair<std::string, bool> pendingMarkerID(std::string_view name) {
  if (!name.ends_with(kPendingSuffix)) return {"", false};
  return profilePublicationID(name.substr(0, name.size() - kPendingSuffix.size()), kCommittedPrefix);
}

Result<platform::EntryStatus> status(const std::string& path) { return platform::entryStatus(path); }

bool absent(const platform::EntryStatus& s) { return s.kind == platform::EntryKind::Absent; }

// A commit marker's content, and whether it is a credential (32 lowercase hex once the white
// space around it is taken off).
Result<std::pair<std::string, bool>> readMarker(const std::string& path) {
  auto f = platform::ReadOnlyFile::open(path);
  if (!f) return fail(f.error());
  std::string text;
  FileSource src(f->fd());
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    auto n = src.read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), *n);
    // Bounds the memory a wrong file can take. The test follows the append, so at most 65536 +
    // 4096 bytes are held.
    if (text.size() > 65536) break;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0;
  size_t e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  const std::string trimmed = text.substr(b, e - b);
  return std::pair<std::string, bool>(trimmed, isID(trimmed));
}

// The state of one exchange. D is the live directory, R the previous data set aside, A a candidate
// taken out again, C the commit marker and Cp its pending form. Each flag is set right after its
// move succeeds, so the caller can tell how far run() came, even after an exception. ctx and stage
// are references and must outlive the object.
struct Exchange {
  const Context& ctx;
  const PublicationStageCallback& stage;
  std::string D, R, A, C, Cp, candidate;
  bool originalMoved = false;
  bool candidateMoved = false;
  bool committed = false;

  // The context is asked on both sides of the callback, because it may be cancelled while the
  // callback runs.
  Result<void> reach(const std::string& name) {
    if (auto e = ctx.err()) return fail(*e);
    if (stage) {
      if (auto r = stage(name); !r) return r;
    }
    if (auto e = ctx.err()) return fail(*e);
    return {};
  }

  Result<void> run(const std::string& credential) {
    if (auto e = ctx.err()) return fail(*e);
    auto d = status(D);
    if (!d) return fail(d.error());
    // A profile without browser data gets an empty directory, so that there is something to move
    // to R. Undoing the exchange then puts back that empty directory rather than nothing. The
    // parent is synced so that the new name lasts.
    if (absent(*d)) {
      if (auto r = platform::createPrivateDirectories(D); !r) return r;
      if (auto r = profileFileOps().syncDirectory(parentOf(D)); !r) return r;
    }
    if (auto r = reach("before_original_move"); !r) return r;
    if (auto r = moveEntryDurably(D, R); !r) return r;
    originalMoved = true;
    if (auto r = reach("after_original_move"); !r) return r;
    if (auto r = moveEntryDurably(candidate, D); !r) return r;
    candidateMoved = true;
    if (auto r = reach("after_candidate_move"); !r) return r;
    if (auto r = reach("before_commit_marker"); !r) return r;
    // The marker is written in full under its pending name and only then renamed, so C does not
    // appear half written. A stop between the two steps leaves only Cp, which does not count as a
    // commit, and repair goes back to the old data.
    if (auto r = profileFileOps().writeDurableFile(Cp, credential + "\n"); !r) return r;
    if (auto r = reach("after_pending_marker"); !r) return r;
    if (auto e = ctx.err()) return fail(*e);
    if (auto r = moveEntryDurably(Cp, C); !r) return r;
    committed = true;
    if (auto r = reach("after_commit_marker"); !r) return r;
    if (auto r = reach("before_cleanup"); !r) return r;
    // The old data must go before the marker. If C went first and the process stopped there,
    // repair would find R without a marker and undo an exchange that was already committed.
    if (auto r = safeRemoveSnapshotTree(rootForRemoval, R); !r) return r;
    if (auto e = ctx.err()) return fail(*e);
    if (auto r = removeFileDurably(C); !r) return r;
    return reach("after_cleanup");
  }

  std::string rootForRemoval;
};

}  // namespace

// Gives the id and true only for the prefix followed by exactly an id; otherwise the text is empty
// and the flag false.
std::pair<std::string, bool> profilePublicationID(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return {"", false};
  const std::string_view rest = name.substr(prefix.size());
  if (!isID(rest)) return {"", false};
  return {std::string(rest), true};
}

// Checks first, then runs the exchange, then undoes it if it failed before the commit. The checks
// come before any move, so a refusal among them leaves the flags of the result as they began.
PublicationResult publishPreparedProfileDataWithCompensationCheckpoint(
    const Context& ctx, const std::string& root, const std::string& profileId, const std::string& candidate,
    const PublicationStageCallback& stage, const std::string& credential,
    const PublicationStageCallback& compensationStage) {
  PublicationResult out;
  auto refuse = [&](Error e) {
    out.error = std::move(e);
    return out;
  };
  // readMarker later recognises a commit only by a credential of this form. Any other text in the
  // marker would make repair treat a committed exchange as unfinished.
  if (!isID(credential) || candidate.empty() || candidate.front() != '/') {
    return refuse(Error::fromApi(bad("浏览数据发布凭据或目录无效")));
  }
  auto parent = restoreParent(root, profileId);
  if (!parent) return refuse(parent.error());
  auto cleaned = absoluteClean(candidate);
  if (!cleaned) return refuse(cleaned.error());
  const std::string name = cleaned->substr(cleaned->find_last_of('/') + 1);
  // The id in the candidate's name becomes the id of the whole exchange, and the names for R, A, C
  // and Cp are built from it below.
  auto [x, matched] = profilePublicationID(name, kCandidatePrefix);
  auto cleanParent = absoluteClean(*parent);
  // The candidate must lie directly in the restore directory, since that is the only place where
  // repair looks for leftovers.
  if (!matched || !cleanParent || !platform::samePathText(parentOf(*cleaned), *cleanParent)) {
    return refuse(Error::fromApi(bad("浏览数据发布目录必须属于当前环境")));
  }
  if (auto r = sameResolvedPath(*cleaned); !r) return refuse(r.error());
  auto cand = status(*cleaned);
  if (!cand) return refuse(cand.error());
  if (cand->kind != platform::EntryKind::Directory) return refuse(Error::fromApi(bad("浏览数据发布目录不可用")));
  if (auto r = scanProfileTree(ctx, *cleaned); !r) return refuse(r.error());
  if (auto r = ensureNoPendingProfilePublication(root, profileId); !r) return refuse(r.error());
  auto d = profileDataPath(root, profileId);
  if (!d) return refuse(d.error());

  Exchange ex{ctx, stage};
  ex.D = *d;
  ex.R = *cleanParent + "/" + std::string(kRollbackPrefix) + x;
  ex.A = *cleanParent + "/" + std::string(kAbortedPrefix) + x;
  ex.C = *cleanParent + "/" + std::string(kCommittedPrefix) + x;
  ex.Cp = ex.C + std::string(kPendingSuffix);
  ex.candidate = *cleaned;
  ex.rootForRemoval = root;
  for (const std::string* p : {&ex.D, &ex.R, &ex.A, &ex.C, &ex.Cp}) {
    if (auto r = sameResolvedPath(*p); !r) return refuse(r.error());
  }
  // These four names must be free, or this exchange would mix with the remains of another. A
  // status that cannot be read counts as taken. D is not in the list, because live data may well
  // exist.
  for (const std::string* p : {&ex.R, &ex.A, &ex.C, &ex.Cp}) {
    auto s = status(*p);
    if (!s || !absent(*s)) return refuse(Error::fromApi(conflict(std::string(kExchangePending))));
  }

  std::optional<Error> err;
  // ex lives outside the try block, so its flags are still there when a stage callback throws, and
  // the code below can choose the right way out.
  try {
    if (auto r = ex.run(credential); !r) err = r.error();
  } catch (...) {
    err = Error::fromApi(apiError{500, "profile_publication_failed",
                                  "浏览数据发布未正常完成，请保留数据根并核对恢复状态"});
  }
  // An error after the commit is no failure of the publication: the new data is in place. The
  // caller gets committed without an error text, and recoveryPending says that R or C may still
  // lie there for repair.
  if (ex.committed) {
    out.committed = true;
    out.recoveryPending = err.has_value();
    return out;
  }
  // No move to R was completed, so there is nothing to bring back. run() succeeds only after
  // committing, so err is set here.
  if (!ex.originalMoved) {
    out.error = err;
    return out;
  }

  // Not committed and the previous data moved aside: bring it back. The compensation ignores the
  // context, so a cancelled exchange is still undone to its end.
  std::vector<Error> errors;
  if (err) errors.push_back(*err);
  bool stopped = false;
  // A stage that fails or throws stops the undoing where it is. recoveryPending is set because
  // what remains on disk is then left to the repair functions.
  auto compensation = [&](const char* name) -> bool {
    if (!compensationStage) return true;
    try {
      if (auto r = compensationStage(name); !r) {
        errors.push_back(r.error());
        out.recoveryPending = true;
        return false;
      }
    } catch (...) {
      errors.push_back(Error("browser publication compensation interrupted"));
      out.recoveryPending = true;
      return false;
    }
    return true;
  };
  // The loop runs once; it is there so that break can leave the sequence at any step and still
  // reach the joining of errors below.
  do {
    // With the candidate in D, it must make room by moving to A first. If the exchange failed
    // between the two moves, D is already free and the candidate still has its own name, so this
    // step is skipped.
    if (ex.candidateMoved) {
      if (!compensation("before_compensation_candidate_move")) break;
      if (auto r = moveEntryDurably(ex.D, ex.A); !r) {
        errors.push_back(r.error());
        out.recoveryPending = true;
        break;
      }
      if (!compensation("after_compensation_candidate_move")) break;
    }
    if (!compensation("before_compensation_original_move")) break;
    // Looks again just before the move back, so that R is not moved onto something that has
    // appeared in D meanwhile.
    auto dNow = status(ex.D);
    if (!dNow || !absent(*dNow)) {
      errors.push_back(Error("browser publication rollback destination is not absent"));
      out.recoveryPending = true;
      break;
    }
    if (auto r = moveEntryDurably(ex.R, ex.D); !r) {
      errors.push_back(r.error());
      out.recoveryPending = true;
      break;
    }
    // Set as soon as the old data is back. Later steps only tidy up, so a result can have both
    // originalRestored and recoveryPending.
    out.originalRestored = true;
    if (!compensation("after_compensation_original_move")) break;
    if (auto r = profileFileOps().removeFile(ex.Cp); !r) {
      // A failed removal matters only if the marker is still there. An exchange that stopped
      // before writing Cp has nothing to remove, and that is not reported as an error.
      auto s = status(ex.Cp);
      if (!s || !absent(*s)) {
        errors.push_back(r.error());
        out.recoveryPending = true;
      }
    }
    if (ex.candidateMoved) {
      if (!compensation("before_compensation_cleanup")) break;
      // The rejected candidate is deleted only now, after the old data is back in D.
      if (auto r = safeRemoveSnapshotTree(root, ex.A); !r) {
        errors.push_back(r.error());
        out.recoveryPending = true;
      }
    }
    if (out.recoveryPending) break;
    // The return value is not needed at the last step, but a failure is still recorded by the
    // lambda in errors and recoveryPending.
    if (ex.candidateMoved) (void)compensation("after_compensation_cleanup");
  } while (false);
  (void)stopped;
  if (!errors.empty()) out.error = errors.size() == 1 ? errors.front() : join(errors);
  return out;
}

Result<void> ensureNoPendingProfilePublication(const std::string& root, const std::string& profileId) {
  if (auto r = ensureNoPendingClear(root, profileId); !r) return r;
  return ensureNoPendingProfilePublicationAfterCache(root, profileId);
}

Result<void> ensureNoPendingProfilePublicationAfterCache(const std::string& root, const std::string& profileId) {
  if (auto r = ensureNoPendingSnapshotBuild(root, profileId); !r) return r;
  auto parent = restoreParent(root, profileId);
  if (!parent) return fail(parent.error());
  bool missing = false;
  auto names = sortedEntries(*parent, missing);
  if (!names) return fail(names.error());
  for (const std::string& n : *names) {
    // A plain ".restore-" candidate is deliberately not among these: the publisher calls this
    // check while its own candidate already lies in the directory.
    if (profilePublicationID(n, kRollbackPrefix).second || profilePublicationID(n, kAbortedPrefix).second ||
        profilePublicationID(n, kCommittedPrefix).second || pendingMarkerID(n).second) {
      return fail(conflict("环境有未完成的浏览数据交换，请保留数据根并重启核对"));
    }
  }
  return {};
}

namespace {

// Settles the one rollback directory of an exchange by two facts: whether C holds a credential and
// whether D exists. Committed with D: delete R. Committed without D: stop. Not committed with D:
// move D to A, R back to D, and delete A. Not committed without D: move R back.
Result<void> repairRollback(const std::string& root, const std::string& P, const std::string& D,
                            const std::string& rollbackName, bool held) {
  if (held) return fail("browser process is live during restore recovery");
  const std::string x = profilePublicationID(rollbackName, kRollbackPrefix).first;
  const std::string R = P + "/" + rollbackName;
  const std::string C = P + "/" + std::string(kCommittedPrefix) + x;
  for (const std::string* p : {&R, &C, &D}) {
    if (auto r = sameResolvedPath(*p); !r) return r;
  }
  // Kept apart from committed: a marker without a credential does not prove a commit, but it is
  // still removed at the end.
  bool markerRead = false;
  bool committed = false;
  {
    auto cs = status(C);
    if (!cs) return fail(cs.error());
    if (!absent(*cs)) {
      auto marker = readMarker(C);
      if (!marker) return fail(marker.error());
      markerRead = true;
      committed = marker->second;
    }
  }
  auto ds = status(D);
  if (!ds) return fail(ds.error());
  const bool dPresent = !absent(*ds);
  if (dPresent && ds->kind != platform::EntryKind::Directory) return fail("restore destination is not a directory");

  if (committed && dPresent) {
    if (auto r = safeRemoveSnapshotTree(root, R); !r) return r;
  } else if (committed) {
    // The exchange was recorded as committed, but its new data is gone: moving the previous data
    // back would undo a commit that callers already reported, so a person must look first.
    return fail("committed restore destination is unavailable");
  } else if (dPresent) {
    const std::string A = P + "/" + std::string(kAbortedPrefix) + x;
    if (auto r = sameResolvedPath(A); !r) return r;
    auto as = status(A);
    if (!as) return fail(as.error());
    if (!absent(*as)) return fail("restore aborted destination already exists");
    // A stop after this move leaves R and A without D. The next pass then takes the branch for an
    // absent D, moves R back, and repairLeftovers deletes A.
    if (auto r = moveEntryDurably(D, A); !r) return r;
    if (auto r = moveEntryDurably(R, D); !r) return r;
    if (auto r = safeRemoveSnapshotTree(root, A); !r) return r;
  } else {
    if (auto r = moveEntryDurably(R, D); !r) return r;
  }
  // The marker goes last. If the pass stops earlier in a committed exchange, C is still there to
  // give the same answer next time.
  if (markerRead) {
    if (auto r = removeFileDurably(C); !r) return r;
  }
  return {};
}

// With `only`, the entries of other exchanges are left as they are.
Result<void> repairLeftovers(const std::string& root, const std::string& P, const std::string& D, bool held,
                             const std::set<std::string>* only = nullptr) {
  bool missing = false;
  auto names = sortedEntries(P, missing);
  if (!names) return fail(names.error());
  for (const std::string& n : *names) {
    const auto candidate = profilePublicationID(n, kCandidatePrefix);
    const auto aborted = profilePublicationID(n, kAbortedPrefix);
    const auto pendingMarker = pendingMarkerID(n);
    const auto marker = profilePublicationID(n, kCommittedPrefix);
    // Rollback directories and unknown names are passed over. This comes before the held test, so
    // a live profile fails only if there is something to clean up.
    if (!candidate.second && !aborted.second && !pendingMarker.second && !marker.second) continue;
    if (only) {
      const std::string& x = candidate.second  ? candidate.first
                             : aborted.second  ? aborted.first
                             : pendingMarker.second ? pendingMarker.first
                                                    : marker.first;
      if (!only->contains(x)) continue;
    }
    if (held) return fail("browser process is live during restore cleanup");
    const std::string path = P + "/" + n;
    if (candidate.second || aborted.second) {
      auto s = status(path);
      if (!s) return fail(s.error());
      if (absent(*s)) continue;
      if (s->kind != platform::EntryKind::Directory) return fail("restore cleanup target is not a directory");
      // An aborted directory is deleted only while D is a directory; otherwise it could be the
      // last copy of any data. A candidate that was never moved in needs no such check.
      if (aborted.second) {
        if (auto r = sameResolvedPath(D); !r) return r;
        auto ds = status(D);
        if (!ds) return fail(ds.error());
        if (ds->kind != platform::EntryKind::Directory) return fail("compensated restore destination is unavailable");
      }
      if (auto r = safeRemoveSnapshotTree(root, path); !r) return r;
      continue;
    }
    if (auto r = sameResolvedPath(path); !r) return r;
    auto s = status(path);
    if (!s) return fail(s.error());
    if (absent(*s)) continue;
    if (s->kind != platform::EntryKind::Regular) return fail("restore marker is not a regular file");
    // A pending marker never amounted to a commit, so it can go without looking at its content.
    if (pendingMarker.second) {
      if (auto r = removeFileDurably(path); !r) return r;
      continue;
    }
    auto content = readMarker(path);
    if (!content) return fail(content.error());
    if (!content->second) continue;  // not a credential: left for a person to inspect
    // A commit marker without a rollback means that the exchange stopped between deleting R and
    // deleting C. D must be present before this last record of the commit is dropped.
    if (auto r = sameResolvedPath(D); !r) return r;
    auto ds = status(D);
    if (!ds) return fail(ds.error());
    if (ds->kind != platform::EntryKind::Directory) return fail("committed restore destination is unavailable");
    if (auto r = removeFileDurably(path); !r) return r;
  }
  return {};
}

}  // namespace

// Goes through the profiles in name order and stops at the first error, leaving later profiles
// untouched. Entries whose name is not an id, or that are not directories, are skipped.
Result<void> recoverSnapshotSwapsWithCheckpoint(const std::string& root, const std::map<std::string, int64_t>& recovery) {
  const std::string profiles = root + "/profiles";
  bool missing = false;
  auto names = sortedEntries(profiles, missing);
  if (!names) return fail(names.error());
  for (const std::string& id : *names) {
    if (!isID(id)) continue;
    auto st = status(profiles + "/" + id);
    if (!st) return fail(st.error());
    if (st->kind != platform::EntryKind::Directory) continue;
    // The map has three meanings: an id that is absent has no live browser, one with 0 is skipped
    // entirely, and one with another value is live and may not have leftovers.
    auto held = recovery.find(id);
    if (held != recovery.end() && held->second == 0) continue;  // its own family resolves it
    const bool live = held != recovery.end();
    auto P = restoreParent(root, id);
    if (!P) return fail(P.error());
    auto D = profileDataPath(root, id);
    if (!D) return fail(D.error());
    auto entries = sortedEntries(*P, missing);
    if (!entries) return fail(entries.error());
    std::vector<std::string> rollbacks;
    for (const std::string& n : *entries) {
      if (profilePublicationID(n, kRollbackPrefix).second) rollbacks.push_back(n);
    }
    // All rollbacks are examined before anything is moved, so a wrong type or a second rollback is
    // refused with the profile unchanged.
    for (const std::string& n : rollbacks) {
      auto s = status(*P + "/" + n);
      if (!s) return fail(s.error());
      if (s->kind != platform::EntryKind::Directory) return fail("restore rollback is not a directory");
    }
    // Two rollbacks would each claim to be the previous data, and nothing here can choose between
    // them.
    if (rollbacks.size() > 1) return fail("multiple restore rollbacks require inspection");
    // The rollback must be settled before the leftovers. repairLeftovers deletes commit markers,
    // and without its marker a committed exchange would be undone. It lists the directory anew, so
    // it sees what this step has changed.
    if (rollbacks.size() == 1) {
      if (auto r = repairRollback(root, *P, *D, rollbacks.front(), live); !r) return r;
    }
    if (auto r = repairLeftovers(root, *P, *D, live); !r) return r;
  }
  return {};
}

// The same repair for one profile and the given exchange ids only. It passes false for held, so
// the caller must make sure that no browser is using the data.
Result<void> repairProfileExchanges(const std::string& root, const std::string& profileId,
                                    const std::set<std::string>& ids) {
  auto P = restoreParent(root, profileId);
  if (!P) return fail(P.error());
  auto D = profileDataPath(root, profileId);
  if (!D) return fail(D.error());
  bool missing = false;
  auto entries = sortedEntries(*P, missing);
  if (!entries) return fail(entries.error());
  std::vector<std::string> rollbacks;
  for (const std::string& n : *entries) {
    auto x = profilePublicationID(n, kRollbackPrefix);
    // Rollbacks of other exchanges are neither repaired nor counted, so they do not trigger the
    // refusal of more than one.
    if (x.second && ids.contains(x.first)) rollbacks.push_back(n);
  }
  for (const std::string& n : rollbacks) {
    auto s = status(*P + "/" + n);
    if (!s) return fail(s.error());
    if (s->kind != platform::EntryKind::Directory) return fail("restore rollback is not a directory");
  }
  if (rollbacks.size() > 1) return fail("multiple restore rollbacks require inspection");
  if (rollbacks.size() == 1) {
    if (auto r = repairRollback(root, *P, *D, rollbacks.front(), false); !r) return r;
  }
  return repairLeftovers(root, *P, *D, false, &ids);
}

}  // namespace halvestra
