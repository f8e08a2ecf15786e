// A store on a fresh database whose sealing key lives in a private home, with the proxy
// families' record rules installed, for the proxy family unit tests.
#pragma once

#include <gtest/gtest.h>

#include "core/migration_checks.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "proxies/proxy_families.h"

namespace halvestra::proxytest {

using platform::testing::ScopedEnv;

class ProxyStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    installProxyMigrationFamilies();
    StoreTest::SetUp();
  }
  void TearDown() override {
    StoreTest::TearDown();
    migrationFamilies() = defaultMigrationFamilies();
  }

  // A stored proxy as the proxy store writes it, without credentials.
  std::string addProxy(const std::string& name = "p", const std::string& createdAt = now()) {
    const std::string id = newID();
    exec("INSERT INTO proxies(id,name,scheme,host,port,created_at,updated_at,credentials) VALUES(?,?,?,?,?,?,?,NULL)",
         {id, name, std::string("http"), std::string("127.0.0.1"), int64_t{3128}, createdAt, createdAt});
    return id;
  }

  halvestra::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
};

}  // namespace halvestra::proxytest
