// Trees that cost a browser's time to make (a cookie store Chromium wrote, an agent home whose
// profiles visible runs made) are made once per build tree and copied by every test that needs
// one: making one includes waiting for Chromium's own write of its cookie store to disk, which it
// does in batches up to half a minute apart, and that wait is then paid once, not per test.
//
// A tree lives in <build>/test-trees/<name>, beside <name>.made, written once the tree is
// complete, and <name>.lock, which a maker and every copier hold (flock) while they work. A tree
// is made again when it is missing, older than any program it comes from (the programs named and
// tests/e2e's make-shared-trees, which links every maker), or older than twelve hours: some
// cookies in the trees live a day.
//
//   copySharedTree("cookie-store-x", {kChromiumExecutable}, [](const std::string& dir) { ...make it in dir... }, to);
//
// Failures throw std::runtime_error.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace halvestra::testing {

// Copies the tree into `to` (created when missing, else an empty directory), with modes, times and
// links as they are; an empty `to` only makes sure the tree is there. `make` fills the empty
// directory it is given.
void copySharedTree(const std::string& name, const std::vector<std::string>& madeBy,
                    const std::function<void(const std::string& dir)>& make, const std::string& to);

}  // namespace halvestra::testing
