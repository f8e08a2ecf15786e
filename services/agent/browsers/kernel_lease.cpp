/*
 * Proves an installed kernel tree and keeps it open while it is used. openBundledKernelFiles holds
 * the folders from / down to the root, reads the manifest against the pinned digest, hashes each
 * listed file through the handle it keeps, and finishes with verifyFileMap, which looks for
 * anything extra, missing or replaced. The resulting lease can recheck its tree in
 * prepareSandboxAccess and be attached to a process by bindBundledKernelProcess. Both need an open
 * lease: Close drops the handles for good, and its outcome is remembered.
 */
#include "browsers/kernel_lease.h"

#include <mutex>
#include <set>

#include "browsers/kernel_digest.h"

namespace halvestra {

namespace {

// Caps one listing and, in verifyFileMap, the entries of the whole tree together.
constexpr size_t maxListedEntries = 32768;

// Folds ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Absolute, no trailing separator, no empty, "." or ".." component.
bool cleanAbsolute(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t start = 1;
  for (;;) {
    size_t end = p.find('/', start);
    // In /a//b the second slash is found right at start, which makes the part empty and the path
    // unclean.
    std::string_view part = std::string_view(p).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Needs a clean absolute path. /opt/k gives /opt, /opt gives /, and / gives itself, so a loop over
// parents must stop at / by its own test.
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Every preparation of any lease runs alone.
std::mutex sandboxMu;

}  // namespace

Result<platform::HeldItem> kernelOpen(const std::string& path, bool directory, bool above) {
  auto item = platform::openHeld(path, directory, above ? platform::HeldOwner::AboveTree : platform::HeldOwner::Strict);
  if (!item) return fail(kernelUnverified(item.error()));
  return item;
}

bool kernelInside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  // The next character tells a child from a namesake: with root /k, /k/x is inside and /k2 is not.
  // Paths are compared as text, so both must be clean.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && (root == "/" || path[root.size()] == '/');
}

Result<std::string> bundledKernelRoot() {
  auto folder = platform::ownExecutableFolder();
  if (!folder) return fail(kernelUnverified(folder.error()));
  return joinPath(joinPath(*folder, kernelFolderName), bundledKernelFolderName);
}

// Hashes from the start of the item whatever was read before. It reads at most limit + 1 bytes:
// with limit 10 an 11th byte ends the loop and out.bytes says 11, so a longer file is noticed
// without being read to its end. The caller must compare bytes as well as the digest.
Result<kernelStreamed> kernelHashHeld(const Context& ctx, const platform::HeldItem& item, uint64_t limit) {
  if (auto r = platform::rewindHeld(item); !r) return fail(r.error());
  kernelSHA256 hash;
  std::vector<uint8_t> buf(1 << 20);
  kernelStreamed out;
  while (out.bytes <= limit) {
    if (ctx.done()) return fail(*ctx.err());
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit + 1 - out.bytes));
    auto n = platform::readHeld(item, std::span(buf.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.update(std::span(buf.data(), *n));
    out.bytes += *n;
  }
  out.sha256 = hash.finishHex();
  return out;
}

Result<std::shared_ptr<bundledKernelLease>> openBundledKernelFiles(const Context& ctx, const std::string& root,
                                                                  const std::string& pinnedDigest,
                                                                  const kernelBuild& expected) {
  if (ctx.done()) return fail(kernelUnverified(*ctx.err()));
  if (!cleanAbsolute(root) || root == "/") return fail(kernelUnverified("kernel root is not a clean absolute path"));
  auto lease = std::make_shared<bundledKernelLease>();
  lease->root = root;
  // Closes what is held so far. The close result is dropped so that the caller gets the error that
  // stopped the proof.
  auto failed = [&](const Error& e) {
    (void)lease->Close();
    return fail(e);
  };
  std::set<std::string> held;
  auto holdDirectory = [&](const std::string& path) -> Result<void> {
    auto item = kernelOpen(path, true, !kernelInside(root, path));
    if (!item) return fail(item.error());
    lease->directories.push_back({path, std::move(*item)});
    held.insert(path);
    return {};
  };
  // The volume root first, then each folder down to the kernel root.
  std::vector<std::string> chain;
  // For /opt/k the chain is /opt/k, /opt, /, and it is opened backwards so that each parent is
  // held before its child.
  for (std::string p = root;; p = parentOf(p)) {
    chain.push_back(p);
    if (p == "/") break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (auto r = holdDirectory(*it); !r) return failed(r.error());

  std::string manifestPath = joinPath(root, kernelManifestName);
  auto manifestItem = kernelOpen(manifestPath, false);
  if (!manifestItem) return failed(manifestItem.error());
  lease->files.push_back({manifestPath, std::move(*manifestItem)});
  // Refers into lease->files, where a later push_back may move the items, so mf must not be used
  // once the file loop begins.
  const platform::HeldItem& mf = lease->files.back().item;
  auto before = platform::heldIdentity(mf, false);
  if (!before) return failed(kernelUnverified(before.error()));
  std::string bytes;
  {
    if (before->size < 0 || static_cast<uint64_t>(before->size) > kernelManifestMaxBytes)
      return failed(kernelUnverified("kernel manifest too large"));
    // One byte of room beyond the maximum, so that a manifest which grew after the size check
    // shows up as too large instead of being cut.
    bytes.resize(kernelManifestMaxBytes + 1);
    size_t got = 0;
    for (;;) {
      if (ctx.done()) return failed(kernelUnverified(*ctx.err()));
      auto n = platform::readHeld(mf, std::span(reinterpret_cast<uint8_t*>(bytes.data()) + got, bytes.size() - got));
      if (!n) return failed(kernelUnverified(n.error()));
      if (*n == 0) break;
      got += *n;
      if (got > kernelManifestMaxBytes) return failed(kernelUnverified("kernel manifest too large"));
    }
    bytes.resize(got);
  }
  auto after = platform::heldIdentity(mf, false);
  if (!after || *after != *before) return failed(kernelUnverified("kernel manifest changed while it was read"));
  auto manifest = parseBundledKernelManifest(bytes, pinnedDigest, expected);
  if (!manifest) return failed(manifest.error());
  lease->manifest = std::move(*manifest);

  for (const auto& f : lease->manifest.Files) {
    if (ctx.done()) return failed(kernelUnverified(*ctx.err()));
    std::string full = joinPath(root, f.Path);
    std::vector<std::string> missing;
    // Climbs to the nearest held folder, at the latest the root, then opens downwards: for a/b/c
    // it holds a and then a/b.
    for (std::string p = parentOf(full); !held.contains(p); p = parentOf(p)) missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (auto r = holdDirectory(*it); !r) return failed(r.error());
    auto item = kernelOpen(full, false);
    if (!item) return failed(item.error());
    lease->files.push_back({full, std::move(*item)});
    const platform::HeldItem& held_ = lease->files.back().item;
    auto first = platform::heldIdentity(held_, false);
    if (!first) return failed(kernelUnverified(first.error()));
    if (first->size != f.Bytes) return failed(kernelUnverified(f.Path + ": size differs"));
    auto streamed = kernelHashHeld(ctx, held_, static_cast<uint64_t>(f.Bytes));
    if (!streamed) return failed(kernelUnverified(streamed.error()));
    if (streamed->bytes != static_cast<uint64_t>(f.Bytes) || streamed->sha256 != f.SHA256)
      return failed(kernelUnverified(f.Path + ": content differs"));
    auto second = platform::heldIdentity(held_, false);
    if (!second || *second != *first) return failed(kernelUnverified(f.Path + ": changed while it was read"));
  }
  // The loop proves the listed files; an extra file or folder is found just here.
  if (auto r = lease->verifyFileMap(ctx); !r) return failed(r.error());
  return lease;
}

Result<void> bundledKernelLease::verifyFileMap(const Context& ctx) {
  if (closed) return fail(kernelUnverified("kernel lease is closed"));
  if (ctx.done()) return fail(kernelUnverified(*ctx.err()));
  std::set<std::string> expected{kernelManifestName};
  for (const auto& f : manifest.Files) expected.insert(lower(f.Path));
  std::set<std::string> met;
  size_t total = 0;
  // Needs no recursion, because directories already contains the parent folders of the listed
  // files.
  for (const auto& dir : directories) {
    if (!kernelInside(root, dir.path)) continue;
    if (ctx.done()) return fail(kernelUnverified(*ctx.err()));
    auto a = platform::heldIdentity(dir.item, true);
    if (!a) return fail(kernelUnverified(a.error()));
    // A held handle stays with its folder even when the path is given to another one. Opening the
    // path again and comparing identities reveals the swap.
    auto again = kernelOpen(dir.path, true);
    if (!again) return fail(again.error());
    auto b = platform::heldIdentity(*again, true);
    if (!b || *b != *a) return fail(kernelUnverified(dir.path + ": replaced"));
    auto entries = platform::listHeld(*again, maxListedEntries);
    auto closedAgain = again->close();
    if (!entries) return fail(kernelUnverified(entries.error()));
    if (!closedAgain) return fail(kernelUnverified(closedAgain.error()));
    std::string prefix = dir.path == root ? "" : dir.path.substr(root.size() + 1) + "/";
    for (const auto& e : *entries) {
      if (++total > maxListedEntries) return fail(kernelUnverified("too many entries in the kernel tree"));
      std::string rel = prefix + e.name;
      if (e.kind == platform::ListedKind::Link) return fail(kernelUnverified(rel + ": a link in the kernel tree"));
      if (!validKernelRelativePath(rel)) return fail(kernelUnverified(rel + ": not a kernel path"));
      std::string key = lower(rel);
      if (e.kind == platform::ListedKind::Directory) {
        // The slash keeps the match to whole names: locales/ leads to locales/en-us.pak, loc/ does
        // not. An empty folder outside the listed paths is refused too.
        std::string folder = key + "/";
        bool leads = false;
        for (const auto& x : expected)
          if (x.starts_with(folder)) leads = true;
        if (!leads) return fail(kernelUnverified(rel + ": a folder the manifest does not list"));
        continue;
      }
      // insert fails for a second name that differs just in case, such as chrome beside Chrome.
      if (!expected.contains(key) || !met.insert(key).second)
        return fail(kernelUnverified(rel + ": a file the manifest does not list"));
    }
    auto c = platform::heldIdentity(dir.item, true);
    if (!c || *c != *a) return fail(kernelUnverified(dir.path + ": changed while it was listed"));
  }
  // met holds nothing but expected keys, so equal sizes mean equal sets.
  if (met.size() != expected.size()) return fail(kernelUnverified("a listed file is missing from the kernel tree"));
  return {};
}

// The map is checked before and after the access checks, so a tree altered meanwhile is refused.
// File contents are not hashed again here.
Result<void> bundledKernelLease::prepareSandboxAccess(const Context& ctx) {
  std::lock_guard lock(sandboxMu);
  if (auto r = verifyFileMap(ctx); !r) return r;
  bool rootHeld = false;
  for (const auto& d : directories) {
    if (!kernelInside(root, d.path)) continue;
    if (d.path == root) rootHeld = true;
    if (!platform::ownerCanAccess(d.item, false)) return fail(kernelUnverified(d.path + ": not readable"));
  }
  if (!rootHeld || ctx.done()) return fail(kernelUnverified("kernel root not held or request cancelled"));
  std::string entry = joinPath(root, manifest.Entrypoint);
  for (const auto& f : files)
    if (!platform::ownerCanAccess(f.item, f.path == entry)) return fail(kernelUnverified(f.path + ": not usable"));
  return verifyFileMap(ctx);
}

Result<void> bindBundledKernelProcess(const std::shared_ptr<ownedProcess>& process,
                                      const std::shared_ptr<bundledKernelLease>& lease) {
  // A closed lease has no handles left to keep on the files, so it is refused before attaching.
  if (!process || !lease || lease->isClosed()) return fail(kernelUnverified("no process or no open lease to bind"));
  if (auto r = process->attachKernelFiles(lease); !r) return fail(kernelUnverified(r.error()));
  return {};
}

// A second call returns the first outcome without closing again. Files go first, then the folders
// from the last opened back to /, and a failure does not stop the rest.
Result<void> bundledKernelLease::Close() {
  if (closed) return closeErr ? Result<void>(fail(*closeErr)) : Result<void>();
  closed = true;
  std::vector<Error> errors;
  for (auto it = files.rbegin(); it != files.rend(); ++it)
    if (auto r = it->item.close(); !r) errors.push_back(r.error());
  for (auto it = directories.rbegin(); it != directories.rend(); ++it)
    if (auto r = it->item.close(); !r) errors.push_back(r.error());
  files.clear();
  directories.clear();
  if (!errors.empty()) closeErr = kernelUnverified(join(errors));
  return closeErr ? Result<void>(fail(*closeErr)) : Result<void>();
}

}  // namespace halvestra
