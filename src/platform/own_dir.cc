#include "platform/own_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace qm::platform {
namespace {

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

}  // namespace

Status CheckOwnDir(int dir_fd, const std::string& path, DirOwner owner) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return Fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("not a directory");
  if (owner == DirOwner::kSelfOrRoot) {
    if (!TrustedOwner(st.st_uid)) {
      return Fail(fmt::format("owned by uid {}, not by this user or root", st.st_uid));
    }
    // A link planted in a shared parent (/run/lock is one) may point at a
    // directory root owns; the name itself must be ours too.
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !TrustedOwner(link.st_uid)) {
      return Fail(fmt::format("a symbolic link owned by uid {}", link.st_uid));
    }
  }
  if ((st.st_mode & S_IWOTH) != 0) return Fail("writable by every user");
  return Ok();
}

}  // namespace qm::platform
