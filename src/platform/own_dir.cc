#include "platform/own_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace qm::platform {
namespace {

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The directory, and a symbolic link at its path, belong to this user or root.
Status CheckOwner(const struct stat& st, const std::string& path) {
  if (!TrustedOwner(st.st_uid)) {
    return Fail(fmt::format("owned by uid {}, not by this user or root", st.st_uid));
  }
  // A link planted in a shared parent (/run/lock is one) may point at a
  // directory root owns; the name itself must be ours too.
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !TrustedOwner(link.st_uid)) {
    return Fail(fmt::format("a symbolic link owned by uid {}", link.st_uid));
  }
  return Ok();
}

// Whether this process is in group `gid`, as its effective or a supplementary group.
bool InGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

}  // namespace

Status CheckOwnDir(int dir_fd, const std::string& path, DirOwner owner) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return Fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("not a directory");
  if (owner == DirOwner::kSelfOrRoot) {
    if (auto owned = CheckOwner(st, path); !owned) return owned;
  }
  if ((st.st_mode & S_IWOTH) != 0) return Fail("writable by every user");
  return Ok();
}

Status CheckSharedDir(int dir_fd, const std::string& path) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return Fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("not a directory");
  if (auto owned = CheckOwner(st, path); !owned) return owned;
  // Without the sticky bit whoever may write here may rename the agent's
  // directory away and put their own in its place.
  if ((st.st_mode & S_ISVTX) != 0) return Ok();
  if ((st.st_mode & S_IWOTH) != 0) return Fail("writable by every user without the sticky bit");
  if ((st.st_mode & S_IWGRP) != 0 && !InGroup(st.st_gid)) {
    return Fail(fmt::format("writable by group {} without the sticky bit", st.st_gid));
  }
  return Ok();
}

}  // namespace qm::platform
