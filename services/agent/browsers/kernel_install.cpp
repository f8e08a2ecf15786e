/*
 * Finds the kernel that belongs to this agent, or downloads, unpacks, checks and moves it into
 * place. ensurePairedKernelWith drives the work: it takes a slot shared by callers in this
 * process, then a lock file that turns away other installers, and keeps both until the end.
 * Archive and tree are built in a temporary folder and renamed to names taken from the pinned
 * digests once their checks have passed. extractKernelArchive proves the archive against the pins
 * before unpacking it. If the held folders and lock cannot be closed, a shared flag stops later
 * installations.
 */
#include "browsers/kernel_install.h"

#include <openssl/rand.h>

#include <map>

#include "browsers/kernel_digest.h"
#include "browsers/kernel_download.h"
#include "browsers/zip_reader.h"
#include "core/operation_stage.h"
#include "internal/base/fault_point.h"
#include "internal/platform/data_tree.h"

namespace halvestra {

namespace {

// Covers download, extraction and verification together; the wait for the slot is not counted.
constexpr auto installLimit = std::chrono::seconds(1800);
constexpr size_t maxArchiveEntries = 8193;

Error cancelled() { return Error::fromApi({408, "request_cancelled", "启动请求已取消，环境未继续启动"}); }
Error diskLow() {
  return Error::fromApi({422, "kernel_disk_low", "下载内核需要至少约 800 MB 可用空间，请释放空间后明确重新启动"});
}
Error installBusy() {
  return Error::fromApi({409, "kernel_install_busy", "另一个客户端正在准备内核，请等待其完成后明确重新启动"});
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // The root already ends in a slash: joining "/" and "a" gives "/a" and not "//a".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Changes ASCII letters only, whatever the locale, which keeps the archive's lookup keys
// predictable.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The name follows the manifest digest, so other pins lead to another folder and an installed
// kernel is not overwritten by a different one.
std::string installedRootName(const kernelPins& pins) { return "chromium155-" + pins.manifestSHA256.substr(0, 16); }
std::string archiveCacheName(const kernelPins& pins) { return "chromium155-" + pins.archiveSHA256.substr(0, 16) + ".zip"; }

// The handles an installation holds: the folders from the volume root down to the data root,
// the kernels folder and the lock file, in that order.
struct kernelInstallGuard {
  // The order matters twice: kernels() counts from the end, and Close goes backwards, so the lock
  // file is closed first and the volume root last.
  std::vector<platform::HeldItem> files;
  std::string kernelsPath;
  // Goes on after a failed close so that the remaining handles are still released, and reports one
  // error at the end. The list is emptied, so a second call has nothing left to close.
  Result<void> Close() {
    bool failed = false;
    for (auto it = files.rbegin(); it != files.rend(); ++it)
      if (!it->close()) failed = true;
    files.clear();
    if (failed) return fail(kernelUnverified("kernel install guard did not close"));
    return {};
  }
  // Valid only once the lock has been added, because it takes the last item but one.
  const platform::HeldItem& kernels() const { return files[files.size() - 2]; }
};

// Needs an absolute path, since the walk upwards ends at "/". For "/a/b" it collects "/a/b", "/a"
// and "/", then opens them in reverse, which leaves the data root as the last item. On failure the
// handles opened so far stay in out for the caller to close.
Result<void> holdChain(const std::string& path, std::vector<platform::HeldItem>& out) {
  std::vector<std::string> chain;
  for (std::string p = path;;) {
    chain.push_back(p);
    if (p == "/") break;
    auto slash = p.rfind('/');
    // For "/a" the slash is at 0, and cutting there would leave an empty string instead of the
    // root.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto item = kernelOpen(*it, true, true);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

// Builds the guard step by step; each item is added as soon as it is open, so an error at any
// later step closes all that was gathered.
Result<kernelInstallGuard> kernelDownloadGuard(const std::string& dataRoot, const std::string& kernelsPath) {
  kernelInstallGuard g;
  g.kernelsPath = kernelsPath;
  // The result of Close is dropped so that the error that caused the failure is the one returned.
  auto failed = [&](Error e) {
    (void)g.Close();
    return fail(std::move(e));
  };
  if (auto r = holdChain(dataRoot, g.files); !r) return failed(r.error());
  if (auto r = platform::ensureDirAt(g.files.back(), kernelFolderName); !r) return failed(kernelUnverified(r.error()));
  auto kernels = kernelOpen(kernelsPath, true);
  if (!kernels) return failed(kernels.error());
  g.files.push_back(std::move(*kernels));
  auto lock = platform::lockFileAt(g.files.back(), kernelInstallLockName);
  if (!lock) return failed(kernelUnverified(lock.error()));
  // Another holder is reported at once instead of being waited for; only callers inside this
  // process queue.
  if (lock->busy) return failed(installBusy());
  g.files.push_back(std::move(lock->item));
  auto id = platform::heldIdentity(g.files.back(), false);
  if (!id) return failed(kernelUnverified(id.error()));
  if (id->size != 0) return failed(kernelUnverified("kernel install lock is not empty"));
  auto final = platform::heldPath(g.files.back());
  // The lock counts only if the opened file really sits at the expected path; a lock held on some
  // other file would not exclude an installer using this one.
  if (!final || *final != joinPath(kernelsPath, kernelInstallLockName)) return failed(kernelUnverified("kernel install lock elsewhere"));
  return g;
}

// Removes the temporary folders of earlier attempts inside the held kernels folder.
void removeTemporariesIn(const platform::HeldItem& kernels, const std::string& kernelsPath) {
  // Cleaning is done as far as it goes, and errors are ignored. The caller must hold the install
  // lock, otherwise the folder of a running installation could be removed.
  auto entries = platform::listHeld(kernels, 1 << 16);
  if (!entries) return;
  for (const auto& e : *entries)
    if (e.name.starts_with(kernelTemporaryPrefix)) (void)platform::removeTreeOnDevice(joinPath(kernelsPath, e.name));
}

std::string randomDigits() {
  unsigned char bytes[8];
  // An empty string means that no random bytes were available; the caller tests for it before
  // making a folder.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  uint64_t v = 0;
  // Puts the bytes together with the highest first: six zero bytes followed by 1 and 2 give 258.
  for (unsigned char b : bytes) v = (v << 8) | b;
  return std::to_string(v);
}

// One file of the archive written into a new file of the held folder and proven.
Result<void> extractKernelFile(const Context& ctx, const platform::HeldItem& archive, uint64_t archiveSize,
                               const zipEntry& entry, const platform::HeldItem& dir, const std::string& leaf,
                               int64_t bytes, const std::string& sha256) {
  auto reader = zipEntryReader::open(archive, archiveSize, entry);
  if (!reader) return fail(reader.error());
  // Only the owner's execute bit of the archive's mode is kept: 0755 becomes 0700 and 0644 becomes
  // 0600.
  uint32_t mode = (entry.unixMode() & 0100) ? 0700 : 0600;
  auto target = platform::createFileAt(dir, leaf, mode);
  if (!target) return fail(target.error());
  kernelSHA256 hash;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t got = 0;
  // The extra byte exposes an entry that is too long. With 10 bytes listed the limit is 11: after
  // 10 bytes one more is asked for, and a read of 0 ends the loop, while an eleventh byte makes
  // want 0 and fails.
  uint64_t limit = static_cast<uint64_t>(bytes) + 1;
  for (;;) {
    if (ctx.done()) return fail(*ctx.err());
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - got));
    if (want == 0) return fail(entry.name + ": longer than listed");
    auto n = (*reader)->read(std::span(buf.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = platform::writeHeld(*target, std::span<const uint8_t>(buf.data(), *n)); !w) return w;
    hash.update(std::span(buf.data(), *n));
    got += *n;
  }
  // The target was written before this check, so on a mismatch the wrong file stays in the
  // temporary folder until that folder is removed.
  if (got != static_cast<uint64_t>(bytes) || hash.finishHex() != sha256) return fail(entry.name + ": content differs");
  if (auto r = platform::flushHeld(*target); !r) return r;
  if (auto r = target->close(); !r) return r;
  return (*reader)->close();
}

}  // namespace

kernelInstallPlan builtInKernelPlan(const std::string& dataRoot, const std::string& downloadBaseURL) {
  kernelInstallPlan plan;
  plan.dataRoot = dataRoot;
  // An error is stored instead of returned, so building a plan does not fail; pairedKernelRootFor
  // reports it when the root is needed.
  auto beside = bundledKernelRoot();
  if (beside) plan.besideAgentRoot = *beside;
  else plan.besideAgentErr = beside.error();
  plan.pins = builtInKernelPins();
  plan.build = builtInKernelBuild();
  plan.downloadBaseURL = downloadBaseURL;
  return plan;
}

// Waits until the slot is free or the context ends. When both hold, cancellation wins and the slot
// stays free. Each success must be matched by one release().
Result<void> kernelInstallSlotQueue::acquire(const Context& ctx) {
  std::function<bool()> stop = afterFunc(ctx, [this] {
    // Taking the mutex before notifying prevents a lost wake-up: without it the context could end
    // after a waiter tested its condition but before it slept.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_ || ctx.done(); });
  bool got = !held_ && !ctx.done();
  if (got) held_ = true;
  // Unlocked before stop(), so a callback already waiting for the mutex can run to its end.
  lock.unlock();
  stop();
  if (!got) return fail(cancelled());
  return {};
}

void kernelInstallSlotQueue::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  // Wakes all waiters, because a single wake-up could go to one that is cancelled and leaves
  // without taking the slot.
  cv_.notify_all();
}

Browser bundledKernelPlaceholder() { return Browser{"chromium", bundledKernelName, "", false, ""}; }

Browser bundledKernelVerified(const std::string& root, const std::string& version) {
  return Browser{"chromium", bundledKernelName, joinPath(root, kernelEntrypoint), true, version};
}

// Only chooses the path; nothing is verified here, and the path under the data root need not exist
// yet.
Result<std::string> pairedKernelRootFor(const kernelInstallPlan& plan) {
  if (plan.besideAgentErr) return fail(kernelUnverified(*plan.besideAgentErr));
  auto st = platform::entryStatus(plan.besideAgentRoot);
  if (!st) return fail(kernelUnverified(st.error()));
  // Any entry beside the agent takes precedence, whatever its kind, so a damaged copy there is not
  // passed over in favour of the data root.
  if (st->kind != platform::EntryKind::Absent) return plan.besideAgentRoot;
  return joinPath(joinPath(plan.dataRoot, kernelFolderName), installedRootName(plan.pins));
}

// Looks without installing: each failure turns into the placeholder, and nothing is downloaded. It
// runs under the background context, so no caller's cancellation cuts it short.
Browser discoverPairedKernelWith(const kernelInstallPlan& plan) {
  if (!plan.pins.present()) return bundledKernelPlaceholder();
  auto root = pairedKernelRootFor(plan);
  if (!root) return bundledKernelPlaceholder();
  auto lease = openBundledKernelFiles(Context::background(), *root, plan.pins.manifestSHA256, plan.build);
  if (!lease) return bundledKernelPlaceholder();
  if (!(*lease)->Close()) return bundledKernelPlaceholder();
  return bundledKernelVerified(*root, plan.pins.version);
}

Result<void> removeStaleKernelTemporaries(const std::string& dataRoot) {
  std::string kernelsPath = joinPath(dataRoot, kernelFolderName);
  auto st = platform::entryStatus(kernelsPath);
  if (!st) return fail(st.error());
  // No kernels folder means that nothing was left behind, which counts as success.
  if (st->kind != platform::EntryKind::Directory) return {};
  auto kernels = platform::openHeld(kernelsPath, true, platform::HeldOwner::Strict);
  if (!kernels) return fail(kernels.error());
  auto entries = platform::listHeld(*kernels, 1 << 16);
  if (!entries) return fail(entries.error());
  bool any = false;
  for (const auto& e : *entries) any = any || e.name.starts_with(kernelTemporaryPrefix);
  // Ends before the lock is touched, so the usual case of nothing to remove does not get in an
  // installer's way.
  if (!any) return {};
  // Only when no installation runs elsewhere; a lock file that is a link or not empty is left
  // for the installation to refuse.
  if (auto ex = platform::existsAt(*kernels, kernelInstallLockName); !ex) return fail(ex.error());
  auto lockPath = joinPath(kernelsPath, kernelInstallLockName);
  auto lst = platform::entryStatus(lockPath);
  if (!lst) return fail(lst.error());
  if (lst->kind == platform::EntryKind::Link || (lst->kind == platform::EntryKind::Regular && lst->size != 0)) return {};
  auto lock = platform::lockFileAt(*kernels, kernelInstallLockName);
  if (!lock) return fail(lock.error());
  // The temporary folders may belong to the installation that holds the lock, so they are left
  // alone.
  if (lock->busy) return {};
  removeTemporariesIn(*kernels, kernelsPath);
  return {};
}

Result<void> extractKernelArchive(const Context& ctx, const std::string& archivePath, const platform::HeldItem& temp,
                                  const std::string& tempPath, const std::string& payloadName, int64_t size,
                                  const std::string& archiveDigest, const std::string& manifestDigest,
                                  const kernelBuild& build) {
  auto archive = kernelOpen(archivePath, false);
  if (!archive) return fail(archive.error());
  // The work sits in a lambda so that the archive is closed below whichever check ends it.
  auto body = [&]() -> Result<void> {
    auto id = platform::heldIdentity(*archive, false);
    if (!id) return fail(kernelUnverified(id.error()));
    if (id->size != size) return fail(kernelUnverified("the archive has another size"));
    // Hashed again even right after a download, because the archive may equally be a cached one
    // from an earlier run. Its directory is parsed only after the digest matches.
    auto streamed = kernelHashHeld(ctx, *archive, static_cast<uint64_t>(size));
    if (!streamed) return fail(kernelUnverified(streamed.error()));
    if (streamed->bytes != static_cast<uint64_t>(size) || streamed->sha256 != archiveDigest)
      return fail(kernelUnverified("the archive's digest differs"));
    auto entries = readZipDirectory(*archive, static_cast<uint64_t>(size), maxArchiveEntries);
    if (!entries) return fail(kernelUnverified(entries.error()));
    // The map points into entries, which must therefore stay unchanged while the map is in use.
    std::map<std::string, const zipEntry*> byName;
    for (const auto& e : *entries) {
      // Methods 0 and 8 are stored and deflated data. Folder entries are refused as well; folders
      // are made from the file paths further down.
      if (!validKernelRelativePath(e.name) || e.encrypted() || (e.method != 0 && e.method != 8) || !e.regularFile())
        return fail(kernelUnverified("archive entry " + e.name + " refused"));
      // Names are compared without regard to case, so "Lib/a" and "lib/A" count as a repeat.
      if (!byName.emplace(lower(e.name), &e).second) return fail(kernelUnverified("archive entry " + e.name + " repeated"));
    }
    // The keys are lower-cased and this name is used as it stands, so the constant has to be
    // lower-case to be found.
    auto m = byName.find(kernelManifestName);
    if (m == byName.end() || m->second->size > kernelManifestMaxBytes)
      return fail(kernelUnverified("archive manifest missing or too large"));
    std::string manifestBytes;
    {
      auto reader = zipEntryReader::open(*archive, static_cast<uint64_t>(size), *m->second);
      if (!reader) return fail(kernelUnverified(reader.error()));
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        auto n = (*reader)->read(buf);
        if (!n) return fail(kernelUnverified(n.error()));
        if (*n == 0) break;
        manifestBytes.append(reinterpret_cast<const char*>(buf.data()), *n);
        // The size tested above is only what the directory declares; this bounds what is really
        // unpacked.
        if (manifestBytes.size() > kernelManifestMaxBytes) return fail(kernelUnverified("archive manifest too large"));
      }
      if (auto r = (*reader)->close(); !r) return fail(kernelUnverified(r.error()));
    }
    auto manifest = parseBundledKernelManifest(manifestBytes, manifestDigest, build);
    if (!manifest) return fail(manifest.error());
    // One more entry than the listed files, for the manifest itself: 3 files need 4 entries. With
    // the lookups below, this refuses an entry that the manifest does not list.
    if (entries->size() != manifest->Files.size() + 1) return fail(kernelUnverified("archive entry count differs"));
    struct Item {
      std::string path;
      int64_t bytes;
      std::string sha256;
      const zipEntry* entry;
    };
    std::vector<Item> items;
    // The manifest does not list itself, so it is added by hand, proven by its pinned digest and
    // written like the other files.
    items.push_back({kernelManifestName, static_cast<int64_t>(manifestBytes.size()), manifestDigest, m->second});
    for (const auto& f : manifest->Files) {
      auto it = byName.find(lower(f.Path));
      // The lookup ignores case but the name must then match exactly, so a file listed as "lib/a"
      // is not satisfied by "Lib/a".
      if (it == byName.end() || it->second->name != f.Path || it->second->size != static_cast<uint64_t>(f.Bytes))
        return fail(kernelUnverified("archive entry for " + f.Path + " missing or different"));
      items.push_back({f.Path, f.Bytes, f.SHA256, it->second});
    }
    if (auto r = platform::makeDirAt(temp, payloadName); !r) return fail(kernelUnverified(r.error()));
    auto payload = platform::openHeldAt(temp, payloadName, true);
    if (!payload) return fail(kernelUnverified(payload.error()));
    // Folders by relative path ("" is the payload itself), kept open to flush them at the end.
    std::map<std::string, platform::HeldItem> folders;
    folders.emplace("", std::move(*payload));
    std::vector<std::string> made;
    for (const auto& item : items) {
      if (ctx.done()) return fail(cancelled());
      std::string parent;
      size_t start = 0;
      // Walks the path one folder at a time. For "a/b/c.txt" it makes "a" in the payload, then "b"
      // inside "a" under the key "a/b", and start ends at 4, leaving "c.txt" as the leaf. Folders
      // met before are reused through the map.
      for (size_t slash; (slash = item.path.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string next = item.path.substr(0, slash);
        if (!folders.contains(next)) {
          const platform::HeldItem& above = folders.at(parent);
          std::string name = item.path.substr(start, slash - start);
          // Made and opened relative to the parent's handle, so the path is not looked up again
          // from the root.
          if (auto r = platform::makeDirAt(above, name); !r) return fail(kernelUnverified(r.error()));
          auto d = platform::openHeldAt(above, name, true);
          if (!d) return fail(kernelUnverified(d.error()));
          folders.emplace(next, std::move(*d));
          // Parents are added before their children, which is what lets the reverse walk below
          // flush "a/b" before "a".
          made.push_back(next);
        }
        parent = next;
      }
      std::string leaf = item.path.substr(start);
      if (auto r = extractKernelFile(ctx, *archive, static_cast<uint64_t>(size), *item.entry, folders.at(parent), leaf,
                                     item.bytes, item.sha256);
          !r) {
        // An interrupted extraction is reported as cancelled; otherwise the caller would be told
        // that the kernel failed its check.
        if (ctx.done()) return fail(cancelled());
        return fail(kernelUnverified(r.error()));
      }
      faultPoint("kernel_extracting");
    }
    // The folders' own entries reach the disk before the tree is moved into place: deepest first,
    // the payload last.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (auto r = platform::flushHeld(folders.at(*it)); !r) return fail(kernelUnverified(r.error()));
    if (auto r = platform::flushHeld(folders.at("")); !r) return fail(kernelUnverified(r.error()));
    // Close errors count too, so success means that each folder was flushed and closed without a
    // complaint.
    for (auto& [_, f] : folders)
      if (auto r = f.close(); !r) return fail(kernelUnverified(r.error()));
    return {};
  };
  auto r = body();
  if (auto c = archive->close(); !c && r) r = fail(kernelUnverified(c.error()));
  (void)tempPath;
  return r;
}

// Returns the root of the kernel, installing it if nothing is there. slotField and blockedField
// belong to the caller and are touched only inside locked, which is not held during the long work.
Result<std::string> ensurePairedKernelWith(const Context& ctx, const kernelInstallPlan& plan,
                                           std::shared_ptr<kernelInstallSlotQueue>& slotField, bool& blockedField,
                                           const kernelUnderLock& locked) {
  bool blocked = false;
  std::shared_ptr<kernelInstallSlotQueue> slot;
  // The slot is copied as a shared pointer, so it stays alive here even if the caller's field
  // changes. The first caller creates it.
  locked([&] {
    blocked = blockedField;
    if (!slotField) slotField = std::make_shared<kernelInstallSlotQueue>();
    slot = slotField;
  });
  // Without pins nothing can be proven: refuse before touching the disk or the network.
  if (blocked || !plan.pins.present()) return fail(kernelUnverified(blocked ? "kernel installation blocked" : "no kernel pins"));
  operationStage(ctx, "waiting_kernel");
  if (auto r = slot->acquire(ctx); !r) return fail(r.error());
  // Frees the slot on every return below. It is declared after slot and so runs while the queue
  // still exists.
  struct SlotRelease {
    kernelInstallSlotQueue& s;
    ~SlotRelease() { s.release(); }
  } slotRelease{*slot};
  // Asked a second time because the previous holder of the slot may have set the flag while this
  // caller waited.
  locked([&] { blocked = blockedField; });
  if (blocked) return fail(kernelUnverified("kernel installation blocked"));
  if (ctx.done()) return fail(cancelled());

  auto root = pairedKernelRootFor(plan);
  if (!root) return fail(root.error());
  auto st = platform::entryStatus(*root);
  if (!st) return fail(kernelUnverified(st.error()));
  // Whatever already stands at the root is returned as it is; its files are not opened here.
  if (st->kind != platform::EntryKind::Absent) return *root;

  std::string kernelsPath = joinPath(plan.dataRoot, kernelFolderName);
  std::string rootName = installedRootName(plan.pins);
  auto guard = kernelDownloadGuard(plan.dataRoot, kernelsPath);
  if (!guard) return fail(guard.error());
  auto install = [&]() -> Result<std::string> {
    const platform::HeldItem& kernels = guard->kernels();
    // What interrupted attempts left; no other installer can hold them now.
    removeTemporariesIn(kernels, kernelsPath);
    // Another process may have finished the same installation between the first look and the
    // taking of the lock. With the lock held, this answer stays valid against other installers.
    auto again = platform::existsAt(kernels, rootName);
    if (!again) return fail(kernelUnverified(again.error()));
    if (*again) return *root;
    // The plan can supply its own measurement. A failed measurement is treated like too little
    // space, and the test comes before a folder is made.
    auto freeBytes = plan.freeBytes ? plan.freeBytes(kernelsPath) : platform::freeDiskBytes(kernelsPath);
    if (!freeBytes || *freeBytes < kernelDiskFloor) return fail(diskLow());

    std::string digits = randomDigits();
    std::string tempName = kernelTemporaryPrefix + digits;
    if (digits.empty()) return fail(kernelDownloadFailed(Error("no random source")));
    if (auto r = platform::makeDirAt(kernels, tempName); !r) return fail(kernelDownloadFailed(r.error()));
    std::string tempPath = joinPath(kernelsPath, tempName);
    // A lambda again, so that each return after the folder was made passes the removal below.
    auto steps = [&]() -> Result<std::string> {
      auto temp = platform::openHeldAt(kernels, tempName, true);
      if (!temp) return fail(kernelDownloadFailed(temp.error()));
      auto [derived, cancelDerived] = withTimeout(ctx, installLimit);
      struct CancelAtEnd {
        CancelFunc& f;
        ~CancelAtEnd() { f(); }
      } cancelAtEnd{cancelDerived};
      std::string cacheName = archiveCacheName(plan.pins);
      auto cached = platform::existsAt(kernels, cacheName);
      if (!cached) return fail(kernelUnverified(cached.error()));
      // An archive under the cache name spares the download, for example after an attempt that
      // failed during extraction. Its content is still hashed when it is unpacked.
      if (!*cached) {
        operationStage(derived, "downloading_kernel_0");
        if (plan.downloadBaseURL.empty()) return fail(kernelDownloadFailed(Error("no kernel download address is configured")));
        // Zero was announced just above, so the callback's first 0 is not repeated.
        int last = 0;
        auto r = downloadKernelArchive(derived, *temp, "package.zip", kernelDownloadAddress(plan.downloadBaseURL, plan.pins.manifestSHA256),
                                       plan.pins.archiveBytes, plan.pins.archiveSHA256, [&](int pct) {
                                         if (pct == last) return;
                                         last = pct;
                                         operationStage(derived, "downloading_kernel_" + std::to_string(pct));
                                         faultPoint("kernel_downloading");
                                       });
        if (!r) {
          // Tested on the derived context, so running out of the time limit is reported as
          // cancelled too.
          if (derived.done()) return fail(cancelled());
          return fail(r.error());
        }
        // The archive gets its cache name only after its size and digest were proven, so a partial
        // download does not appear under it. Flushing the folder afterwards makes the rename
        // itself durable.
        if (auto m = platform::moveNewAt(*temp, "package.zip", kernels, cacheName); !m) return fail(kernelUnverified(m.error()));
        if (auto f = platform::flushHeld(kernels); !f) return fail(kernelUnverified(f.error()));
      }
      if (derived.done()) return fail(cancelled());
      operationStage(derived, "extracting_kernel");
      if (auto r = extractKernelArchive(derived, joinPath(kernelsPath, cacheName), *temp, tempPath, "payload",
                                        plan.pins.archiveBytes, plan.pins.archiveSHA256, plan.pins.manifestSHA256, plan.build);
          !r)
        return fail(r.error());
      operationStage(derived, "verifying_kernel");
      faultPoint("kernel_verifying");
      {
        // The unpacked tree is opened against the pinned manifest while it is still in the
        // temporary folder. The lease is closed before the move, so no handle from this check
        // stays open across it.
        auto lease = openBundledKernelFiles(derived, joinPath(tempPath, "payload"), plan.pins.manifestSHA256, plan.build);
        if (!lease) return fail(lease.error());
        if (auto c = (*lease)->Close(); !c) return fail(c.error());
      }
      if (derived.done()) return fail(cancelled());
      // The rename puts the whole tree in place at once; an interruption before it leaves no
      // half-filled folder under the final name.
      if (auto m = platform::moveNewAt(*temp, "payload", kernels, rootName); !m) return fail(kernelUnverified(m.error()));
      if (auto f = platform::flushHeld(kernels); !f) return fail(kernelUnverified(f.error()));
      {
        // Opened once more at the path that callers will use, so the answer rests on the tree in
        // its final place.
        auto lease = openBundledKernelFiles(derived, *root, plan.pins.manifestSHA256, plan.build);
        if (!lease) return fail(lease.error());
        if (auto c = (*lease)->Close(); !c) return fail(c.error());
      }
      return *root;
    };
    auto r = steps();
    // Success leaves the folder empty; a failure leaves whatever it held. Either way it goes
    // before the lock does, so failed attempts never pile up.
    (void)platform::removeTreeOnDevice(tempPath);
    return r;
  };
  auto result = install();
  // A failed close overrides even a successful installation. The flag then makes later calls fail
  // at their first check, since the state of the lock and folders is no longer known.
  if (auto c = guard->Close(); !c) {
    locked([&] { blockedField = true; });
    return fail(c.error());
  }
  return result;
}

}  // namespace halvestra
