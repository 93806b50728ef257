#include "diag/process_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "log/log.h"
#include "platform/fd.h"
#include "platform/lock_file.h"
#include "platform/own_dir.h"

namespace qm::diag {
namespace {

// Kept open for the life of the process: closing it would drop the lock.
std::mutex lock_file_mu;
int lock_file = -1;

std::string ErrnoText(int err) { return std::strerror(err); }

// mkdir -p with an explicit mode for every directory it creates.
Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Fail("mkdir " + part + ": " + ErrnoText(err));
  }
  return Ok();
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Opens the lock directory without following a symbolic link at its own name, so
// that the directory checked is the one the lock file is created in: a link
// followed by one open and looked at by a later lstat can be swapped in between
// (in a test, a quarter of the tries created the lock file in the link's target).
// A link there (-lock-dir=/var/lock) is still followed when nobody but this user
// or root made it or can swap it: it belongs to them, and so does the directory
// holding it, which nobody else can write to unless it is sticky.
Result<int> OpenLockDir(const std::string& d) {
  const std::string path = d.empty() ? "." : d;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  auto failed = [&](int e) {
    return Fail(fmt::format("error opening locking directory ({}): {}", d, ErrnoText(e)));
  };
  if (err != ENOTDIR && err != ELOOP) return failed(err);
  const std::filesystem::path p(path);
  const std::string parent = p.has_parent_path() ? p.parent_path().string() : ".";
  const std::string name = p.filename().string();
  platform::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat link {};
  struct stat holder {};
  if (parent_fd.get() < 0 ||
      ::fstatat(parent_fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(link.st_mode) || ::fstat(parent_fd.get(), &holder) != 0) {
    return failed(err);
  }
  auto unsafe = [&](const std::string& what) {
    return Fail(fmt::format("unsafe locking directory ({}): {}", d, what));
  };
  if (!TrustedOwner(link.st_uid))
    return unsafe(fmt::format("a symbolic link owned by uid {}", link.st_uid));
  const bool others_write = (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!TrustedOwner(holder.st_uid) || (others_write && (holder.st_mode & S_ISVTX) == 0)) {
    return unsafe("a symbolic link in a directory other users can change");
  }
  const int linked = ::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (linked < 0) return failed(errno);
  return linked;
}

// The nearest existing directory at or above `dir`, for a directory still to be
// made: this user must be able to create names in it.
Status CheckMakeable(const std::string& dir) {
  std::filesystem::path p = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
  while (::access(p.c_str(), F_OK) != 0 && p.has_parent_path() && p != p.parent_path()) {
    p = p.parent_path();
  }
  if (::access(p.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("error creating locking directory ({}): mkdir under {}: {}", dir,
                            p.string(), ErrnoText(errno)));
  }
  return Ok();
}

}  // namespace

Status ProbeLock(std::string_view dir, std::string_view baseName) {
  const std::string d(dir);
  struct stat dir_st {};
  if (!d.empty() && ::lstat(d.c_str(), &dir_st) != 0 && errno == ENOENT) return CheckMakeable(d);
  auto opened = OpenLockDir(d);
  if (!opened) return Fail(opened.error());
  const platform::Fd dir_fd(*opened);
  if (auto st = platform::CheckOwnDir(dir_fd.get(), d, platform::DirOwner::kSelfOrRoot); !st) {
    return Fail(fmt::format("unsafe locking directory ({}): {}", d, st.error().message()));
  }
  const std::string path = Join(dir, baseName);
  const std::string base(baseName);
  platform::Fd fd(
      ::openat(dir_fd.get(), base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) {
      if (::faccessat(dir_fd.get(), ".", W_OK | X_OK, 0) == 0) return Ok();
      return Fail("open " + path + ": " + ErrnoText(errno));
    }
    if (err == ELOOP) return Fail("open " + path + ": is a symbolic link");
    return Fail("open " + path + ": " + ErrnoText(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("open " + path + ": not a regular file");
  }
  if (!TrustedOwner(st.st_uid)) {
    return Fail(fmt::format("open {}: owned by uid {}, not by this user or root", path, st.st_uid));
  }
  // Closing `fd` on return drops the lock again.
  return platform::LockFile_NoBlock(fd.get());
}

Status LockProcess(std::string_view dir, std::string_view baseName) {
  std::string d(dir);
  if (auto st = MakeDirs(d, 0755); !st) {
    log::Fatal("error creating locking directory ({}): {}", d, st.error().message());
  }
  // The lock file is created through a descriptor of the checked directory, so the
  // directory cannot be swapped between the check and the open.
  auto opened = OpenLockDir(d);
  if (!opened) return Fail(opened.error());
  const int dir_fd = *opened;
  if (auto st = platform::CheckOwnDir(dir_fd, d, platform::DirOwner::kSelfOrRoot); !st) {
    ::close(dir_fd);
    return Fail(fmt::format("unsafe locking directory ({}): {}", d, st.error().message()));
  }
  std::string path = Join(dir, baseName);
  const std::string base(baseName);
  int fd;
  do {
    // Never through a symbolic link; O_NONBLOCK keeps a planted FIFO from hanging
    // the open (it is refused below as not a regular file).
    fd = ::openat(dir_fd, base.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0400);
  } while (fd < 0 && errno == EINTR);
  const int open_err = errno;
  ::close(dir_fd);
  if (fd < 0 && open_err == ELOOP) return Fail("open " + path + ": is a symbolic link");
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(open_err));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file");
  }
  // A lock file made by someone else could be held by them to keep the agent from
  // starting.
  if (!TrustedOwner(st.st_uid)) {
    ::close(fd);
    return Fail(fmt::format("open {}: owned by uid {}, not by this user or root", path, st.st_uid));
  }
  {
    std::lock_guard lock(lock_file_mu);
    // A second call keeps the earlier descriptor open (and any lock it holds).
    if (lock_file < 0) lock_file = fd;
  }
  return platform::LockFile_NoBlock(fd);
}

}  // namespace qm::diag
