// A user-data folder whose cookie store Debian's Chromium wrote: a headless run, with test host
// names mapped to 127.0.0.1, loads pages of a loopback server that set cookies, waits until the
// browser has written every persistent row to disk and then closes the way Browser.close does.
// Each shape is made once per build tree and copied (tests/support/shared_trees.h). Failures
// throw std::runtime_error.
#pragma once

#include <string>

namespace halvestra::testing {

struct ChromiumCookieShape {
  // Pages that set a session, a persistent host-only and a domain cookie on a.test, a Secure
  // HttpOnly one on localhost and a Partitioned one from a cross-site frame.
  bool kinds = true;
  // Pages that set what an export reads: on e.test host-only cookies with Max-Age (SameSite
  // Lax), with Expires, HttpOnly, and a session cookie; on localhost a Secure SameSite=None one.
  bool exportKinds = false;
  // Hosts h0.test, h1.test, ... each setting perHost persistent cookies.
  int hosts = 10;
  int perHost = 150;
};

// Fills userDataDir (created when missing, else empty) with the store of that shape; an empty
// userDataDir only makes sure the shared one is there.
void writeChromiumCookieStore(const std::string& userDataDir, const ChromiumCookieShape& shape = {});

}  // namespace halvestra::testing
