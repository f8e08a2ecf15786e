// The cookie store Debian's Chromium writes, made once per test program and copied into each
// test's user-data folder, with helpers that look at it from outside (sqlite3, sha256sum).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "tests/support/chromium_cookie_store.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace halvestra::cookietest {

namespace fs = std::filesystem;

// The user-data folder of one headless run: session, persistent, host-only, domain, Secure
// HttpOnly and Partitioned cookies and 150 cookies on each of ten hosts, in Default/Cookies.
inline const std::string& chromiumUserData() {
  static halvestra::testing::TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] { halvestra::testing::writeChromiumCookieStore(dir.path() + "/user-data"); });
  return dir.path();
}
inline std::string chromiumStore() { return chromiumUserData() + "/user-data/Default/Cookies"; }
// The user-data folder of one headless run that set persistent cookies only (three on one host),
// as a batch target needs.
inline const std::string& persistentCookiesUserData() {
  static halvestra::testing::TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    halvestra::testing::writeChromiumCookieStore(dir.path() + "/user-data",
                                                 {.kinds = false, .exportKinds = false, .hosts = 1, .perHost = 3});
  });
  static const std::string path = dir.path() + "/user-data";
  return path;
}

// One shell word.
inline std::string quoted(const std::string& s) { return halvestra::testing::shellWord(s); }
// What sqlite3 reads from the file, opened immutable so that it changes nothing.
inline std::string sqliteOut(const std::string& path, const std::string& sql) {
  std::string out = halvestra::testing::shellOutput("sqlite3 " + quoted("file:" + path + "?immutable=1") + " " +
                                                    quoted(sql) + " 2>&1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
// Runs statements that change the file.
inline void sqliteEdit(const std::string& path, const std::string& sql) {
  auto r = halvestra::testing::runShell("sqlite3 " + quoted(path) + " " + quoted(sql) + " 2>&1");
  ASSERT_EQ(r.status, 0) << sql << ": " << r.out;
}
inline std::string sha256File(const std::string& path) {
  return halvestra::testing::shellOutput("sha256sum " + quoted(path) + " | cut -c1-64 | tr -d '\\n'");
}
// Puts Chromium's store (without its companions) at the location below userData.
inline void placeStore(const std::string& userData, const std::string& location = "Default/Cookies") {
  const fs::path to = fs::path(userData) / location;
  fs::create_directories(to.parent_path());
  fs::copy_file(chromiumStore(), to, fs::copy_options::overwrite_existing);
}
inline void putText(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace halvestra::cookietest
