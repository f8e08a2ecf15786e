// An agent's home (its LOCALAPPDATA and HOME: the data root, and the key its secrets are sealed
// with) whose profiles were created through the agent's routes and each given its cookie store
// by one visible run of Debian's Chromium on a cookie page (tests/support/cookie_pages.h, every
// answer setting "run=first" and the shape's extra cookies), on a private X display. The runs
// are stopped only once each profile's store holds those cookies on disk, and the agent then
// stops in order. Made once per build tree and copied (tests/support/shared_trees.h).
//
//   copyVisibleHome(agentProgram(), {.profiles = 3}, home.path());
//   start an agent on home.path(): GET /profiles lists p0, p1, p2
//
// The profiles' start page is the maker's page, gone by then: a test that starts them again
// gives them its own. Failures throw std::runtime_error.
#pragma once

#include <string>
#include <vector>

namespace halvestra::testing {

struct VisibleHomeShape {
  int profiles = 3;  // named p0, p1, ...
  // Set-Cookie values each page answer sends beside "run=first", as "name=value; attributes".
  std::vector<std::string> extraCookies;
};

// Copies the home of that shape into `home` (created when missing, else an empty directory); an
// empty `home` only makes sure the shared one is there.
void copyVisibleHome(const std::string& agentPath, const VisibleHomeShape& shape, const std::string& home);

}  // namespace halvestra::testing
