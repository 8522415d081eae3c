#pragma once
// Files of another user, for the tests of what trusts only the user's own files and root's. Only root can make them:
// elsewhere the cases that need one are left out.
#include <unistd.h>

#include <filesystem>

namespace qel::test {

inline bool can_give_away() { return ::geteuid() == 0; }

// Gives `p` itself (a link is not followed) to the user "nobody"; false when that cannot be done here.
inline bool give_away(const std::filesystem::path& p) {
  return can_give_away() && ::lchown(p.c_str(), 65534, 65534) == 0;
}

}  // namespace qel::test
