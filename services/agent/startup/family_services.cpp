#include "startup/family_services.h"

#include "cookiebatch/publication/cookie_batch_publication_phase.h"

namespace halvestra {

FamilyServices::FamilyServices(Manager& manager)
    : proxies(std::make_unique<ProxyService>(manager)),
      profileBatches(std::make_unique<ProfileBatchService>(manager)),
      profileExports(std::make_unique<ProfileExportService>(manager)),
      profileData(std::make_unique<ProfileDataService>(manager)),
      bookmarks(std::make_unique<BookmarkService>(manager)),
      history(std::make_unique<HistoryService>(manager)),
      cache(std::make_unique<CacheService>(manager)),
      windowLayout(std::make_unique<WindowLayoutService>(manager)),
      extensions(std::make_unique<ExtensionService>(manager)),
      cookieStore(std::make_unique<CookieStoreService>(manager)),
      cookieDocuments(std::make_unique<CookieDocumentService>(manager)),
      cookieRehearsals(std::make_unique<CookieRehearsalService>(manager)),
      cookieRehearsalTasks(std::make_unique<CookieRehearsalTaskService>(manager)),
      cookieImports(std::make_unique<CookieImportService>(manager)),
      cookieExports(std::make_unique<CookieExportService>(manager)),
      currentCookies(std::make_unique<CurrentCookieService>(manager)),
      batchCandidates(std::make_unique<BatchCandidateService>(manager)),
      batchPublicationTasks(std::make_unique<BatchPublicationTaskService>(manager)),
      batchGates(std::make_unique<BatchGateService>(manager)) {
  batchPublicationTasks->setPhases(batchPublicationPhases(*batchPublicationTasks, *batchCandidates));
  batchGates->parentTaskArmedLocked = [tasks = batchPublicationTasks.get()](const std::string& id) {
    return tasks->registeredLocked(id);
  };
}

void FamilyServices::attach(api::API& api) const {
  api.proxies = proxies.get();
  api.profileBatches = profileBatches.get();
  api.profileExports = profileExports.get();
  api.profileData = profileData.get();
  api.bookmarks = bookmarks.get();
  api.history = history.get();
  api.cache = cache.get();
  api.windowLayout = windowLayout.get();
  api.extensions = extensions.get();
  api.cookieStore = cookieStore.get();
  api.cookieDocuments = cookieDocuments.get();
  api.cookieRehearsals = cookieRehearsals.get();
  api.cookieRehearsalTasks = cookieRehearsalTasks.get();
  api.cookieImports = cookieImports.get();
  api.cookieExports = cookieExports.get();
}

void FamilyServices::release() {
  (void)batchCandidates.release();
  (void)batchPublicationTasks.release();
  (void)batchGates.release();
  (void)currentCookies.release();
  (void)cookieExports.release();
  (void)cookieImports.release();
  (void)cookieRehearsalTasks.release();
  (void)cookieRehearsals.release();
  (void)cookieDocuments.release();
  (void)cookieStore.release();
  (void)extensions.release();
  (void)windowLayout.release();
  (void)cache.release();
  (void)history.release();
  (void)bookmarks.release();
  (void)profileData.release();
  (void)profileExports.release();
  (void)profileBatches.release();
  (void)proxies.release();
}

}  // namespace halvestra
