// The bodies of the cache clear, original restore and gate resolution requests that the
// black-box tests post to a profile's cache-recovery routes.
#pragma once

#include <string>

namespace halvestra::testing {

// categories: the JSON list of the caches to clear, e.g. R"(["http_cache"])".
inline std::string cacheClearBody(const std::string& id, const std::string& op, const std::string& categories) {
  return R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + id + R"(","operationId":")" + op +
         R"(","categories":)" + categories +
         R"(,"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
}

inline std::string cacheRestoreBody(const std::string& id, const std::string& clearOp, const std::string& op) {
  return R"({"format":"halvestra.cache-original-restore-request","version":1,"profileId":")" + id +
         R"(","clearOperationId":")" + clearOp + R"(","operationId":")" + op + R"(","confirmRestoreOriginal":true})";
}

inline std::string cacheResolveBody(const std::string& id, const std::string& clearOp, const std::string& restoreOp,
                                    const std::string& op) {
  return R"({"format":"halvestra.cache-restore-terminal-request","version":1,"profileId":")" + id +
         R"(","clearOperationId":")" + clearOp + R"(","restoreOperationId":")" + restoreOp + R"(","operationId":")" +
         op + R"(","confirmResolveRestoredGate":true})";
}

}  // namespace halvestra::testing
