// A store and a manager on a fresh data root, with the user's sealing key in a folder of the
// test's own, for the profile data unit tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/profiles.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "profiledata/bookmark_service.h"
#include "profiledata/history_service.h"
#include "profiledata/profile_data_service.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"

namespace halvestra {

// An answer's status and message, or the plain text of an error that carries none.
inline std::string messageOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Message : "plain: " + e.message();
}

class ProfileDataTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
    addProfileDataGateGuards(manager->steps);
    profileData = std::make_unique<ProfileDataService>(*manager);
    bookmarks = std::make_unique<BookmarkService>(*manager);
    historyService = std::make_unique<HistoryService>(*manager);
  }

  Profile createProfile(const std::string& browser = "chrome") {
    ProfileInput in;
    in.name = "p";
    in.browser = browser;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Profile{};
  }
  // The runtime record a run of that browser leaves.
  void setRuntime(const std::string& id, const std::string& product, const std::string& version) {
    exec("INSERT INTO profile_runtime_versions(profile_id,browser_product,browser_version,data_format_version,"
         "last_used_at) VALUES(?,?,?,1,'2026-01-02T03:04:05Z')",
         {id, product, version});
  }
  std::string userData(const std::string& id) const { return root.path() + "/profiles/" + id + "/user-data"; }
  static void put(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  halvestra::testing::TempDir home;
  platform::testing::ScopedEnv homeVar{"HOME", home.path()};
  platform::testing::ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  std::unique_ptr<Manager> manager;
  // The profile data family's services on the manager, freed before it.
  std::unique_ptr<ProfileDataService> profileData;
  std::unique_ptr<BookmarkService> bookmarks;
  std::unique_ptr<HistoryService> historyService;
};

}  // namespace halvestra
